/*
 * Feeds CheckFrame partial, whole and overfull buffers and checks the state it reports, with
 * IsMalformed true for the two bad states alone. A frame is the mark 61 00, a four-byte big-endian
 * body length and then the body.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "protocol/wire_bytes.h"

namespace kest::protocol {
namespace {

using testing::Bytes;
using testing::Hex;

TEST(FrameCheck, JudgesTheFrontOfABufferAgainstTheLimit) {
  struct Row {
    const char* name;
    const char* bytes;
    std::int32_t limit;
    FrameState expected;
  };
  // A verdict comes as soon as the bytes allow it. At limit 10 a length of 0A is accepted and
  // waits for its ten bytes, while 0B is refused without waiting. Bytes after a whole frame do not
  // disturb it.
  const Row rows[] = {
      {"nothing yet", "", 10, FrameState::kNeedMore},
      {"the first mark", "61", 10, FrameState::kNeedMore},
      {"a wrong first byte is known at once", "62", 10, FrameState::kBadMark},
      {"a wrong second byte", "61 01", 10, FrameState::kBadMark},
      {"a header cut short", "61 00 00 00 00", 10, FrameState::kNeedMore},
      {"an empty body is whole", "61 00 00 00 00 00", 10, FrameState::kComplete},
      {"a body on its way", "61 00 00 00 00 04 01 02 03", 10, FrameState::kNeedMore},
      {"a whole body", "61 00 00 00 00 04 01 02 03 04", 10, FrameState::kComplete},
      {"a whole body and more", "61 00 00 00 00 02 01 02 61 00", 10, FrameState::kComplete},
      {"exactly the limit", "61 00 00 00 00 0A", 10, FrameState::kNeedMore},
      {"one over the limit", "61 00 00 00 00 0B", 10, FrameState::kBadLength},
      {"a negative length", "61 00 FF FF FF FF", 10, FrameState::kBadLength},
      {"marks before length", "62 00 FF FF FF FF", 10, FrameState::kBadMark},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes bytes = Hex(row.bytes);
    NetBuffer buffer(bytes.data(), static_cast<std::int32_t>(bytes.size()), false);
    const FrameState state = CheckFrame(buffer, row.limit);
    EXPECT_EQ(state, row.expected);
    // Too few bytes is a reason to wait, not an error.
    EXPECT_EQ(IsMalformed(state),
              row.expected == FrameState::kBadMark || row.expected == FrameState::kBadLength);
  }
}

}  // namespace
}  // namespace kest::protocol
