// EventLoop: the host's one loop on the one thread. It waits on an epoll set
// holding a timer (the poll tick, periodic or armed for when work is due), the
// server's readiness source, a signalfd for the stop signals
// (SIGTERM, SIGINT, SIGHUP, blocked while the loop exists so they arrive as
// events, never as interruptions) and optionally one input descriptor. SIGPIPE
// is ignored for the life of the process. The loop owns its descriptors and
// restores the signal mask when destroyed.
//
// It is also the cluster link's loop (EventLoopSeam): further descriptors join
// the same epoll set and are handled the moment they are ready, and one-shot
// timers bound how long the loop waits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "cluster/event_loop_seam.h"
#include "foundation/error_codes.h"

namespace kest::server {

class EventLoop : public cluster::EventLoopSeam {
 public:
  EventLoop() = default;
  ~EventLoop() override;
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

  // A signal whose handler only sets a flag for the next turn: blocked while
  // the loop works and let through only while it waits, so it always ends a
  // wait and a turn follows (never a flag set just before a long wait).
  void InterruptOn(int signal);
  // Also wakes when fd is readable (a readiness source of the server's).
  void WatchSource(int fd);
  // From now on the loop runs onTick when there is something to do rather
  // than on every tick: after each onTick, nextDelayUs says in how many
  // microseconds it is next wanted (0 at once, -1 only when a watched
  // descriptor wakes the loop), and a readable source, typed input or an
  // interrupted wait (a signal) bring it at once.
  void WakeWhenDue(std::function<std::int64_t()> nextDelayUs);

  // Runs until Stop() or a stop signal. onTick runs once per elapsed tick,
  // however many ticks passed while the loop was busy (or when due, see
  // WakeWhenDue).
  void Run(const std::function<void()>& onTick, const std::function<void()>& onInput);
  void Stop() { running = false; }
  // The signal that ended Run, or 0.
  int StopSignal() const { return stopSignal; }

  // Requires: Open succeeded.
  void WatchDescriptor(int fd, bool read, bool write, Watcher* watcher) override;
  TimerId StartTimer(std::int64_t delayMs, std::function<void()> callback) override;
  void CancelTimer(TimerId id) override;
  std::int64_t NowMs() override;

 private:
  struct Watch {
    bool read;
    bool write;
    Watcher* watcher;
  };
  struct Timer {
    std::int64_t due;
    std::function<void()> callback;
  };

  void Dispatch(int fd, std::uint32_t events);
  // Runs the cluster timers that are due; whether there were any.
  bool RunDueTimers();
  int WaitMs();

  std::map<int, Watch> watches;
  std::map<TimerId, Timer> timers;
  TimerId nextTimer = 1;

  int epollFd = -1;
  int timerFd = -1;
  int signalFd = -1;
  int inputFd = -1;
  int sourceFd = -1;
  std::int32_t tickMs = 10;
  std::function<std::int64_t()> nextDelay;
  bool inputPolledOnTick = false;
  bool running = false;
  bool signalsBlocked = false;
  int stopSignal = 0;
  unsigned char oldMask[128] = {};   // the caller's sigset_t, restored at the end
  unsigned char waitMask[128] = {};  // the mask during a wait
  bool waitMaskSet = false;
};

}  // namespace kest::server
