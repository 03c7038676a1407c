// WaitUntil: the way a test waits for something another thread or process
// makes true: the condition is checked every millisecond until it holds or the
// deadline passes. The deadline is generous on purpose (a loaded machine, a
// sanitized build); a test that passes never waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kest::testing {

inline constexpr int kWaitDeadlineMs = 10000;

// True as soon as done() holds; false when it still does not after timeoutMs.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = kWaitDeadlineMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kest::testing
