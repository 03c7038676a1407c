// EpollReadinessPosix: the readiness source over one epoll instance, level
// triggered: a descriptor with unread bytes (or room to write, when asked)
// keeps reporting, so a reader that stopped short is never starved. Owns the
// epoll descriptor; WaitHandle is that descriptor, readable while reports wait.
#pragma once

#include <sys/epoll.h>

#include <vector>

#include "net/platform/readiness.h"

namespace kest::net {

class EpollReadinessPosix : public Readiness {
 public:
  EpollReadinessPosix() = default;
  ~EpollReadinessPosix() override;
  EpollReadinessPosix(const EpollReadinessPosix&) = delete;
  EpollReadinessPosix& operator=(const EpollReadinessPosix&) = delete;

  // Makes the epoll instance; false when the system refuses.
  bool Open();
  [[nodiscard]] Code Watch(int fd, std::uint32_t interest, ReadinessClient* client) override;
  void Unwatch(int fd) override;
  int Dispatch(int timeoutMs, int maxEvents) override;
  int WaitHandle() const override { return handle; }
  // errno of the last failed wait, for the log.
  int LastError() const { return lastError; }

 private:
  int handle = -1;
  int lastError = 0;
  std::vector<epoll_event> events;
};

}  // namespace kest::net
