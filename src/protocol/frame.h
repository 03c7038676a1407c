// The frame check: what the bytes at the front of a receive buffer are, for
// the server's connections and the client alike. It reads only the header
// (the marks and the declared length, see foundation/net_buffer.h) and never
// looks beyond the buffer's length.
#pragma once

#include <cstdint>

#include "foundation/net_buffer.h"

namespace kest::protocol {

enum class FrameState : std::uint8_t {
  kNeedMore,   // nothing wrong so far; the frame is not whole yet
  kComplete,   // one whole message stands at the front
  kBadMark,    // malformed: the bytes do not start with the frame mark
  kBadLength,  // malformed: the declared length is negative or over the limit
};

inline bool IsMalformed(FrameState state) {
  return state == FrameState::kBadMark || state == FrameState::kBadLength;
}

// Judges the front of buffer against limit, the most body bytes a frame may
// declare. Each mark byte is judged as soon as it has arrived, the length as
// soon as the whole header has: a stream that can never make a message is
// known as early as it can be, before the buffer grows to hold more of it.
FrameState CheckFrame(const NetBuffer& buffer, std::int32_t limit);

}  // namespace kest::protocol
