// SteadyMilliseconds: milliseconds on the system's monotonic clock, from an
// arbitrary start; never steps back, never wraps in practice. The one reading
// of it that the server, its network layer and its host share.
#pragma once

#include <chrono>
#include <cstdint>

namespace kest {

inline std::int64_t SteadyMilliseconds() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace kest
