// Time limits of the client's waits: a deadline some milliseconds from now,
// and how much of it is left (never negative), for poll() and for the next
// wait of a loop that must end by the same deadline.
#pragma once

#include <chrono>

namespace kest::client {

using Clock = std::chrono::steady_clock;

inline Clock::time_point DeadlineIn(int ms) {
  return Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
}

inline int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace kest::client
