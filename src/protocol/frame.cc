/*
 * Classifies the front of a receive buffer, testing the marks, then the header's size, then the
 * declared length.
 */
#include "protocol/frame.h"

namespace kest::protocol {

FrameState CheckFrame(const NetBuffer& buffer, std::int32_t limit) {
  const std::int32_t length = buffer.Length();
  const std::uint8_t* data = buffer.Data();
  if (length >= 1 && data[0] != NetBuffer::kFrameMark0) return FrameState::kBadMark;
  if (length >= 2 && data[1] != NetBuffer::kFrameMark1) return FrameState::kBadMark;
  if (length < NetBuffer::kHeaderSize) return FrameState::kNeedMore;
  const std::int32_t declared = buffer.DeclaredMessageLength();
  // A length equal to limit passes; a bad one is refused before completeness is asked.
  if (declared < 0 || declared > limit) return FrameState::kBadLength;
  return buffer.HasCompleteMessage() ? FrameState::kComplete : FrameState::kNeedMore;
}

}  // namespace kest::protocol
