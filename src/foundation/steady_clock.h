// SteadyMilliseconds: milliseconds on the system's monotonic clock, from an
// arbitrary start; never steps back, never wraps in practice. The one reading
// of it that the server, its network layer and its host share.
// SteadyMicroseconds: the same clock to the microsecond, for spans shorter
// than a millisecond.
#pragma once

#include <chrono>
#include <cstdint>

namespace kest {

inline std::int64_t SteadyMilliseconds() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

inline std::int64_t SteadyMicroseconds() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

}  // namespace kest
