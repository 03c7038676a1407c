/*
 * Translates between the layer's readiness flags and epoll's, and delivers each report to the
 * client whose pointer was stored with the descriptor. Open must succeed first: until then Watch
 * fails and Dispatch reports nothing. Watch registers or updates a descriptor, and Dispatch waits
 * and calls the clients directly, on the caller's thread.
 */
#include "net/platform/epoll_readiness_posix.h"

#include <cerrno>

#include "net/platform/socket_call.h"

namespace kest::net {

namespace {

std::uint32_t ToEpoll(std::uint32_t interest) {
  std::uint32_t events = 0;
  // A peer's half-close is reported only when asked for, so it goes with read interest. epoll
  // reports EPOLLHUP and EPOLLERR unasked, so a client can hear of those even with interest 0.
  if (interest & Readiness::kReadable) events |= EPOLLIN | EPOLLRDHUP;
  if (interest & Readiness::kWritable) events |= EPOLLOUT;
  return events;
}

std::uint32_t FromEpoll(std::uint32_t events) {
  std::uint32_t ready = 0;
  if (events & EPOLLIN) ready |= Readiness::kReadable;
  if (events & EPOLLOUT) ready |= Readiness::kWritable;
  if (events & (EPOLLHUP | EPOLLRDHUP)) ready |= Readiness::kHangUp;
  if (events & EPOLLERR) ready |= Readiness::kError;
  return ready;
}

}  // namespace

EpollReadinessPosix::~EpollReadinessPosix() {
  if (handle > 0) (void)SocketCall::CloseHandle(handle);
}

bool EpollReadinessPosix::Open() {
  if (handle > 0) return true;
  handle = SocketCall::AvoidZero(::epoll_create1(EPOLL_CLOEXEC));
  return handle > 0;
}

Code EpollReadinessPosix::Watch(int fd, std::uint32_t interest, ReadinessClient* client) {
  if (handle <= 0) return ErrNet;
  epoll_event watch{};
  watch.events = ToEpoll(interest);
  watch.data.ptr = client;
  // Modifying first suits the common change of interest; ENOENT means the descriptor is not
  // registered yet, and only then is it added.
  if (::epoll_ctl(handle, EPOLL_CTL_MOD, fd, &watch) == 0) return kOk;
  if (errno == ENOENT && ::epoll_ctl(handle, EPOLL_CTL_ADD, fd, &watch) == 0) return kOk;
  return ErrNet;
}

void EpollReadinessPosix::Unwatch(int fd) {
  if (handle > 0) (void)::epoll_ctl(handle, EPOLL_CTL_DEL, fd, nullptr);
}

int EpollReadinessPosix::Dispatch(int timeoutMs, int maxEvents) {
  if (handle <= 0 || maxEvents <= 0) return 0;
  // The buffer only grows, so repeated calls with the same maxEvents do not allocate again.
  if (events.size() < static_cast<size_t>(maxEvents)) events.resize(static_cast<size_t>(maxEvents));
  int n;
  do {
    n = ::epoll_wait(handle, events.data(), maxEvents, timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    lastError = errno;
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = events[static_cast<size_t>(i)];
    if (e.data.ptr != nullptr)
      static_cast<ReadinessClient*>(e.data.ptr)->OnReady(FromEpoll(e.events));
  }
  return n;
}

}  // namespace kest::net
