// EventLoop: the host's one loop on the one thread. It waits on an epoll set
// holding a periodic timer (the poll tick), a signalfd for the stop signals
// (SIGTERM, SIGINT, SIGHUP, blocked while the loop exists so they arrive as
// events, never as interruptions) and optionally one input descriptor. SIGPIPE
// is ignored for the life of the process. The loop owns its descriptors and
// restores the signal mask when destroyed.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/error_codes.h"

namespace kest::server {

class EventLoop {
 public:
  EventLoop() = default;
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Blocks the stop signals and creates the descriptors; ErrInternal when the
  // platform refuses one of them.
  [[nodiscard]] Code Open(std::int32_t tickMilliseconds);
  // Calls onInput whenever fd is readable. A descriptor that cannot be waited
  // on (a regular file, /dev/null) is offered to onInput on every tick instead:
  // reading it never blocks.
  void WatchInput(int fd);
  void StopWatchingInput();

  // Runs until Stop() or a stop signal. onTick runs once per elapsed tick,
  // however many ticks passed while the loop was busy.
  void Run(const std::function<void()>& onTick, const std::function<void()>& onInput);
  void Stop() { running = false; }
  // The signal that ended Run, or 0.
  int StopSignal() const { return stopSignal; }

 private:
  int epollFd = -1;
  int timerFd = -1;
  int signalFd = -1;
  int inputFd = -1;
  bool inputPolledOnTick = false;
  bool running = false;
  bool signalsBlocked = false;
  int stopSignal = 0;
  unsigned char oldMask[128] = {};  // the caller's sigset_t, restored at the end
};

}  // namespace kest::server
