// EventLoopSeam: what the cluster layer needs of whatever loop runs the server:
// readiness of a descriptor (read and write, separately) and one-shot timers on a
// monotonic millisecond clock. The loop owns nothing of ours; a watcher or a timer
// callback stays registered until it is withdrawn (WatchDescriptor with neither
// direction, CancelTimer) or, for a timer, has fired. Every call, and every
// callback, runs on the loop's one thread; callbacks may call back into the seam.
#pragma once

#include <cstdint>
#include <functional>

namespace kest::cluster {

class EventLoopSeam {
 public:
  // Told when a watched descriptor is ready. A watcher may change or withdraw
  // any watch, its own included, from inside these calls.
  class Watcher {
   public:
    virtual ~Watcher() = default;
    virtual void OnReadable() = 0;
    virtual void OnWritable() = 0;
  };

  using TimerId = std::uint64_t;  // never 0

  virtual ~EventLoopSeam() = default;

  // Watches fd for the directions given; read and write both false stops
  // watching it. A later call for the same fd replaces the earlier one.
  virtual void WatchDescriptor(int fd, bool read, bool write, Watcher* watcher) = 0;
  // Calls callback once, no earlier than delayMs from now.
  virtual TimerId StartTimer(std::int64_t delayMs, std::function<void()> callback) = 0;
  // No effect for a timer that has fired or was cancelled.
  virtual void CancelTimer(TimerId id) = 0;
  // Monotonic milliseconds.
  virtual std::int64_t NowMs() = 0;
};

}  // namespace kest::cluster
