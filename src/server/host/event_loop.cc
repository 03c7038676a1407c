/*
 * One epoll set gathers the stop signals, a periodic timer, typed input, a source descriptor and
 * the watchers' descriptors, and Run waits on it and makes the callbacks from its own thread.
 * Without a delay function the timerfd paces onTick; after WakeWhenDue a turn runs when an event
 * or an expired wait has set the due flag. Open has to succeed before Run, and the signal mask it
 * sets lasts until destruction.
 */
#include "server/host/event_loop.h"

#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace kest::server {

namespace {

static_assert(sizeof(sigset_t) <= 128, "the saved signal mask must fit");

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

constexpr std::int64_t kHourUs = 3600LL * 1000 * 1000;

// epoll_pwait to the microsecond where the kernel offers it (epoll_pwait2),
// otherwise to the millisecond, rounded up so that nothing is woken early.
int WaitForEvents(int epollFd, epoll_event* events, int count, std::int64_t waitUs,
                  const sigset_t* mask) {
  // Kept across calls: after one ENOSYS the finer call is not tried again.
  static bool microseconds = true;
  if (microseconds && waitUs >= 0) {
    // 1,500,000 us becomes 1 s and 500,000,000 ns.
    const timespec timeout{static_cast<time_t>(waitUs / 1000000),
                           static_cast<long>(waitUs % 1000000) * 1000};
    const int n = epoll_pwait2(epollFd, events, count, &timeout, mask);
    if (n >= 0 || errno != ENOSYS) return n;
    microseconds = false;
  }
  // 1 us becomes 1 ms and 1001 us becomes 2 ms; rounding down would turn a short wait into 0 and
  // make the loop spin.
  const int waitMs = waitUs < 0 ? -1 : static_cast<int>((waitUs + 999) / 1000);
  return epoll_pwait(epollFd, events, count, waitMs, mask);
}

bool AddToEpoll(int epollFd, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

EventLoop::~EventLoop() {
  CloseFd(signalFd);
  CloseFd(timerFd);
  CloseFd(epollFd);
  // A stop signal already read from the signalfd is no longer pending, so restoring the mask does
  // not deliver it a second time.
  if (signalsBlocked) {
    sigset_t old;
    std::memcpy(&old, oldMask, sizeof(old));
    sigprocmask(SIG_SETMASK, &old, nullptr);
  }
}

Code EventLoop::Open(std::int32_t tickMilliseconds) {
  tickMs = tickMilliseconds;
  // A write to a closed connection then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop = StopSignals();
  sigset_t old;
  // A signalfd receives only signals that are blocked; left unblocked, they would take their usual
  // action.
  if (sigprocmask(SIG_BLOCK, &stop, &old) != 0) return ErrInternal;
  std::memcpy(oldMask, &old, sizeof(old));
  signalsBlocked = true;

  signalFd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  epollFd = epoll_create1(EPOLL_CLOEXEC);
  // Whatever was opened stays in the members, and the destructor closes it and restores the mask.
  if (signalFd < 0 || timerFd < 0 || epollFd < 0) return ErrInternal;

  itimerspec spec{};
  spec.it_interval.tv_sec = tickMilliseconds / 1000;
  spec.it_interval.tv_nsec = static_cast<long>(tickMilliseconds % 1000) * 1000000L;
  // The first expiry needs a value of its own, since zero would leave the timer disarmed. A tick
  // of 10 ms gives 10,000,000 ns in both fields.
  spec.it_value = spec.it_interval;
  if (timerfd_settime(timerFd, 0, &spec, nullptr) != 0) return ErrInternal;
  if (!AddToEpoll(epollFd, timerFd) || !AddToEpoll(epollFd, signalFd)) return ErrInternal;
  return kOk;
}

void EventLoop::WatchInput(int fd) {
  StopWatchingInput();
  inputFd = fd;
  // epoll refuses descriptors that are always ready (EPERM).
  inputPolledOnTick = !AddToEpoll(epollFd, fd);
}

void EventLoop::StopWatchingInput() {
  if (inputFd >= 0 && !inputPolledOnTick) epoll_ctl(epollFd, EPOLL_CTL_DEL, inputFd, nullptr);
  inputFd = -1;
  inputPolledOnTick = false;
}

// The signal is blocked while callbacks run and let through only by the mask used during the wait.
// The kernel swaps the masks atomically, so a signal that arrives between turns interrupts the
// next wait instead of being slept through.
void EventLoop::InterruptOn(int signal) {
  sigset_t wait;
  // A further call builds on the saved mask, so signals named earlier still interrupt the wait.
  if (waitMaskSet) {
    std::memcpy(&wait, waitMask, sizeof(wait));
  } else if (sigprocmask(SIG_BLOCK, nullptr, &wait) != 0) {
    return;
  }
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  if (sigprocmask(SIG_BLOCK, &one, nullptr) != 0) return;
  sigdelset(&wait, signal);
  std::memcpy(waitMask, &wait, sizeof(wait));
  waitMaskSet = true;
}

void EventLoop::WatchSource(int fd) {
  if (sourceFd >= 0) epoll_ctl(epollFd, EPOLL_CTL_DEL, sourceFd, nullptr);
  // A descriptor epoll refuses is kept as -1, which no event can match.
  sourceFd = fd >= 0 && AddToEpoll(epollFd, fd) ? fd : -1;
}

void EventLoop::WakeWhenDue(std::function<std::int64_t()> nextDelayUs) {
  nextDelay = std::move(nextDelayUs);
  // The periodic tick ends; from here the timer is armed for what is due.
  itimerspec off{};
  (void)timerfd_settime(timerFd, 0, &off, nullptr);
}

void EventLoop::Run(const std::function<void()>& onTick, const std::function<void()>& onInput) {
  running = true;
  bool due = static_cast<bool>(nextDelay);  // the first turn comes at once
  while (running) {
    if (nextDelay && due) {
      due = false;
      if (inputPolledOnTick && inputFd >= 0) onInput();
      if (running) onTick();
      if (!running) break;
    }
    // The cluster's timers bound the wait; so does the server's next work.
    const int timersMs = WaitMs();
    // -1 means no limit. With a timer due in 40 ms and a turn due in 2,500 us, the wait becomes
    // 2,500 us.
    std::int64_t waitUs = timersMs < 0 ? -1 : std::int64_t{timersMs} * 1000;
    if (nextDelay) {
      const std::int64_t delay = nextDelay();
      // The cap of an hour keeps the later conversion to milliseconds within an int.
      const std::int64_t turnUs = delay < 0 ? -1 : std::min<std::int64_t>(delay, kHourUs);
      if (turnUs >= 0 && (waitUs < 0 || turnUs < waitUs)) waitUs = turnUs;
      // Input that cannot be waited on is still offered once a tick.
      const std::int64_t tickUs = std::int64_t{tickMs} * 1000;
      if (inputPolledOnTick && inputFd >= 0 && (waitUs < 0 || waitUs > tickUs)) waitUs = tickUs;
    }
    epoll_event events[16];
    sigset_t wait;
    if (waitMaskSet) std::memcpy(&wait, waitMask, sizeof(wait));
    const int n = WaitForEvents(epollFd, events, 16, waitUs, waitMaskSet ? &wait : nullptr);
    if (n < 0) {
      if (errno == EINTR) {
        due = true;  // a signal's flag is taken by the next turn
        continue;
      }
      break;  // the loop cannot wait any more: treated as a stop
    }
    // A wait that ran out means that a turn, a timer or polled input may be due.
    if (n == 0) due = true;
    // Once a callback or a signal stops the loop, the rest of the batch is left alone.
    for (int i = 0; i < n && running; ++i) {
      const int fd = events[i].data.fd;
      if (fd == sourceFd) {
        due = true;
      } else if (fd == signalFd) {
        signalfd_siginfo info{};
        if (read(signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
          stopSignal = static_cast<int>(info.ssi_signo);
          running = false;
        }
      } else if (fd == timerFd) {
        std::uint64_t expirations = 0;
        // One read clears the whole count, so several missed expirations give a single tick.
        if (read(timerFd, &expirations, sizeof(expirations)) > 0) {
          if (inputPolledOnTick && inputFd >= 0) onInput();
          if (running) onTick();
        }
      } else if (fd == inputFd) {
        onInput();
        due = true;
      } else {
        Dispatch(fd, events[i].events);
        // What the cluster delivered may have work for the server.
        due = true;
      }
    }
    if (running && RunDueTimers()) due = true;
  }
}

void EventLoop::WatchDescriptor(int fd, bool read, bool write, Watcher* watcher) {
  auto it = watches.find(fd);
  // Wanting neither direction drops the watch; otherwise the call replaces what was stored for the
  // descriptor.
  if (!read && !write) {
    if (it == watches.end()) return;
    watches.erase(it);
    epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    return;
  }
  epoll_event event{};
  event.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  event.data.fd = fd;
  const bool known = it != watches.end();
  watches[fd] = Watch{read, write, watcher};
  if (epoll_ctl(epollFd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0 && !known) {
    // A descriptor number reused after a close the set did not see.
    epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event);
  }
}

// A handler may change or drop any watch, so each step looks the watch up again.
void EventLoop::Dispatch(int fd, std::uint32_t events) {
  // A hang-up or error can come without EPOLLIN or EPOLLOUT. It goes to each direction being
  // watched, so the handler meets it in its own read or write.
  const bool failed = (events & (EPOLLHUP | EPOLLERR)) != 0;
  auto it = watches.find(fd);
  if (it != watches.end() && it->second.read && ((events & EPOLLIN) != 0 || failed)) {
    it->second.watcher->OnReadable();
  }
  it = watches.find(fd);
  if (it != watches.end() && it->second.write && ((events & EPOLLOUT) != 0 || failed)) {
    it->second.watcher->OnWritable();
  }
}

cluster::EventLoopSeam::TimerId EventLoop::StartTimer(std::int64_t delayMs,
                                                      std::function<void()> callback) {
  const TimerId id = nextTimer++;
  // The callback runs once, from RunDueTimers and not from here, even with a delay of 0.
  timers[id] = Timer{NowMs() + delayMs, std::move(callback)};
  return id;
}

void EventLoop::CancelTimer(TimerId id) { timers.erase(id); }

std::int64_t EventLoop::NowMs() {
  timespec now{};
  // The monotonic clock keeps due times steady when the system time is changed.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int EventLoop::WaitMs() {
  if (timers.empty()) return -1;
  std::int64_t next = timers.begin()->second.due;
  for (const auto& [id, timer] : timers) next = std::min(next, timer.due);
  const std::int64_t wait = next - NowMs();
  // Timers due in 250 and 4000 ms give 250; the second alone gives 1000, after which the loop
  // looks again. An overdue timer gives 0.
  return wait <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(wait, 1000));
}

bool EventLoop::RunDueTimers() {
  const std::int64_t now = NowMs();
  // The ids are collected first because callbacks may start or cancel timers. One started by a
  // callback waits for the next pass.
  std::vector<TimerId> due;
  for (const auto& [id, timer] : timers) {
    if (timer.due <= now) due.push_back(id);
  }
  if (due.empty()) return false;
  for (TimerId id : due) {
    auto it = timers.find(id);
    if (it == timers.end()) continue;  // cancelled by an earlier callback
    // Moved out and erased before the call, so the callback can cancel its own id or start timers
    // without destroying the function that is running.
    std::function<void()> callback = std::move(it->second.callback);
    timers.erase(it);
    callback();
  }
  return true;
}

}  // namespace kest::server
