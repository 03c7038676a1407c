#include "net/platform/tcp_manager_posix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/steady_clock.h"
#include "foundation/string_ids.h"
#include "net/connection_host.h"
#include "net/platform/end_one_socket.h"
#include "net/platform/epoll_readiness_posix.h"
#include "net/platform/socket_call.h"
#include "net/platform/tcp_socket_posix.h"

namespace kest::net {

namespace {

// Reports are level triggered: a socket with unread bytes keeps reporting, so
// a reader that stopped short is never starved; a connection's reports stop
// when its peer closes (it is unwatched then) or when it is closed.
constexpr std::int32_t kMaxEventsPerWait = 1024;
// Accepting is bounded per poll so that a crowd at the door cannot hold up
// the clients already in; more waiting clients are accepted on the next poll
// (the listener reports again).
constexpr std::int32_t kMaxAcceptsPerPoll = 256;

// The log names the arming of the listener's reports and the host-name lookup
// as operators and their log watchers know these steps, whatever does the work
// underneath (epoll_ctl and getaddrinfo_a here).
constexpr const char* kArmCall = "WSAAsyncSelect()";
constexpr const char* kLookupCall = "WSAAsyncGetHostByName()";

void LogCallFailure(const char* call, std::int32_t error) {
  LogMessage(kMsgConnectionFunctionError, BString(call), error);
}

}  // namespace

void TCPManagerPosix::ListenerClient::OnReady(std::uint32_t events) {
  if (events & Readiness::kError) {
    LogCallFailure("FD_ACCEPT", 0);
  } else if (events & Readiness::kReadable) {
    manager.SetAcceptPending();
  }
}

TCPManagerPosix::TCPManagerPosix(ConnectionHost& host, std::int32_t connectionLimit,
                                 std::int32_t port, const BString& bindAddress,
                                 std::unique_ptr<Readiness> source)
    : TCPManager(host, connectionLimit),
      readiness(std::move(source)),
      listenerClient{*this},
      listenHandle(kNoHandle),
      port(port),
      bindAddressText(bindAddress),
      bindIp(0),
      acceptPending(false),
      resolution(Resolution::kNone),
      lookupStartMs(0) {}

TCPManagerPosix::~TCPManagerPosix() {
  if (listenHandle > 0) (void)SocketCall::CloseHandle(listenHandle);
}

Code TCPManagerPosix::MapSocketError(std::int32_t) const { return ErrNet; }

Code TCPManagerPosix::Start() {
  return Guarded(ErrFailed, [&]() -> Code {
    // A second Start must not disturb a listener that is already up (or on
    // its way), so it is refused before anything is reset.
    if (listenHandle != kNoHandle) return ErrNoMemory;
    acceptPending = false;
    SetState(kIdle);
    if (!readiness) {
      auto made = std::make_unique<EpollReadinessPosix>();
      if (!made->Open()) return ErrNoMemory;
      readiness = std::move(made);
    }

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) fd = SocketCall::AvoidZero(fd);
    if (fd < 0) {
      SocketCall::Result failure = SocketCall::Failure();
      LogCallFailure("socket()", failure.error);
      return MapSocketError(failure.error);
    }
    listenHandle = fd;
    // A restarted server can bind again while old connections of the port sit
    // in TIME_WAIT; a port that another program listens on is still refused.
    int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    if (readiness->Watch(fd, Readiness::kReadable, &listenerClient) != kOk) {
      SocketCall::Result failure = SocketCall::Failure();
      LogCallFailure(kArmCall, failure.error);
      return MapSocketError(failure.error);
    }
    SetState(kCreated);
    return kOk;
  });
}

std::int64_t TCPManagerPosix::NowMs() const { return SteadyMilliseconds(); }

Code TCPManagerPosix::Service() {
  return Guarded(ErrFailed, [&]() -> Code {
    CollectEvents();
    CheckResolution();
    if (acceptPaused || acceptErrors.HeldBack() > 0) {
      const std::int64_t now = NowMs();
      ResumeAcceptingWhenDue(now);
      acceptErrors.Flush(now);
    }
    return TCPManager::Service();
  });
}

void TCPManagerPosix::CollectEvents() {
  if (!readiness) return;
  const std::int32_t limit = std::max(GetConnectionLimit(), 0);
  const int capacity = std::min(limit + 1, kMaxEventsPerWait);
  // Ready sockets beyond one batch come in the next one; the number of
  // batches is bounded by what can possibly be ready.
  const int batches = InUseCount() / capacity + 1;
  for (int batch = 0; batch < batches; ++batch) {
    const int n = readiness->Dispatch(0, capacity);
    if (n < 0) {
      LogCallFailure("epoll_wait()", errno);
      return;
    }
    if (n < capacity) return;
  }
}

void TCPManagerPosix::ConnectionReported(TCPSocketPosix& connection, std::uint32_t events) {
  if (events & (Readiness::kHangUp | Readiness::kError)) {
    // The socket will never block again: its reads see the rest of the
    // stream, its end or its error, and it stops reporting.
    readiness->Unwatch(connection.GetHandle());
    connection.MarkFinished();
    // A close that comes with an error (a reset) is not passed on as a close:
    // the connection's next read reports the failure.
    if (!(events & Readiness::kError)) QueueClosed(connection.GetHandle());
  } else if (events & Readiness::kReadable) {
    connection.MarkReadable();
  }
  // Its owner is serviced now: it reads, or (writable) sends what waits.
  if (SocketOwner* owner = connection.GetOwner()) Host().ConnectionReady(owner);
}

void TCPManagerPosix::WatchWriting(TCPSocketPosix& connection, bool on) {
  if (!readiness || connection.GetHandle() <= 0 || connection.PeerGone()) return;
  const std::uint32_t interest = Readiness::kReadable | (on ? Readiness::kWritable : 0u);
  (void)readiness->Watch(connection.GetHandle(), interest, &connection);
}

std::int64_t TCPManagerPosix::ServiceDelayMs() const {
  std::int64_t delay = TCPManager::ServiceDelayMs();
  auto sooner = [&](std::int64_t d) {
    if (d < 0) d = 0;
    if (delay < 0 || d < delay) delay = d;
  };
  const std::int64_t now = NowMs();
  if (acceptPaused) sooner(acceptResumeMs - now);
  if (acceptErrors.HeldBack() > 0) sooner(acceptErrors.DueMs() - now);
  if (resolution != Resolution::kNone) sooner(kStartUpTickMs);
  return delay;
}

int TCPManagerPosix::ReadinessHandle() const { return readiness ? readiness->WaitHandle() : -1; }

void TCPManagerPosix::CheckResolution() {
  if (resolution == Resolution::kNone || GetState() != kResolving) return;
  switch (resolution) {
    case Resolution::kGivenAddress:
      resolution = Resolution::kNone;
      SetState(kResolved);
      return;
    case Resolution::kBadAddress:
      resolution = Resolution::kNone;
      LogCallFailure("inet_pton()", 0);
      SetState(kCommError);
      return;
    case Resolution::kLookup:
      switch (lookup.Check()) {
        case HostLookup::Status::kDone:
          resolution = Resolution::kNone;
          bindIp = lookup.Address();
          SetState(kResolved);
          return;
        case HostLookup::Status::kPending:
          if (NowMs() - lookupStartMs < kLookupTimeoutMs) return;
          lookup.Abandon();
          [[fallthrough]];
        default:
          resolution = Resolution::kNone;
          LogCallFailure(kLookupCall, 0);
          SetState(kCommError);
          return;
      }
    case Resolution::kNone:
      return;
  }
}

std::int32_t TCPManagerPosix::GetHostName(BString& out) {
  char name[128] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return SocketCall::Failure().error;
  name[sizeof name - 1] = '\0';
  out.Assign(name);
  return 0;
}

Code TCPManagerPosix::ResolveHostName() {
  SetState(kResolving);
  resolution = Resolution::kNone;
  if (bindAddressText.Length() > 0) {
    // A configured address needs no lookup, but its answer still comes on the
    // next poll, like a lookup's would.
    in_addr parsed{};
    if (::inet_pton(AF_INET, bindAddressText.Text(), &parsed) == 1) {
      bindIp = ntohl(parsed.s_addr);
      resolution = Resolution::kGivenAddress;
    } else {
      resolution = Resolution::kBadAddress;
    }
    return kOk;
  }
  BString name;
  if (std::int32_t error = GetHostName(name); error != 0) {
    LogCallFailure("gethostname()", error);
    return MapSocketError(error);
  }
  if (!lookup.Start(name.Text())) {
    LogCallFailure(kLookupCall, lookup.Error());
    return MapSocketError(lookup.Error());
  }
  resolution = Resolution::kLookup;
  lookupStartMs = NowMs();
  return kOk;
}

void TCPManagerPosix::Bind() {
  if (listenHandle <= 0) {
    SetLastError(ErrNetStart);
    SetState(kCommError);
    return;
  }
  if (port < 0 || port > 65535) {
    listenError = EINVAL;
    LogCallFailure("bind()", EINVAL);
    SetState(kCommError);
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(bindIp);
  if (::bind(listenHandle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    listenError = SocketCall::Failure().error;
    LogCallFailure("bind()", listenError);
    SetState(kCommError);
    return;
  }
  SetState(kAllocating);
}

void TCPManagerPosix::Listen() {
  if (listenHandle <= 0) {
    SetLastError(ErrNetStart);
    SetState(kCommError);
    return;
  }
  if (::listen(listenHandle, kBacklog) != 0) {
    listenError = SocketCall::Failure().error;
    LogCallFailure("listen()", listenError);
    SetState(kCommError);
    return;
  }
  SetState(kListening);
}

std::int32_t TCPManagerPosix::ListeningPort() const {
  if (listenHandle <= 0) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(listenHandle, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

Code TCPManagerPosix::AcceptPending() {
  if (!acceptPending) return kOk;
  acceptPending = false;
  SocketCall::Result failure{0, SocketCall::Outcome::kWouldBlock, 0};
  for (int accepted = 0; accepted < kMaxAcceptsPerPoll; ++accepted) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd;
    do {
      fd = ::accept4(listenHandle, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) fd = SocketCall::AvoidZero(fd);
    if (fd < 0) {
      failure = SocketCall::Failure();
      break;
    }
    // Every send is a whole message (or the rest of one) that the client
    // waits for: holding small ones back for an acknowledgement only delays
    // them.
    int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)HandOut(fd, ntohl(peer.sin_addr.s_addr));
  }
  if (failure.outcome != SocketCall::Outcome::kWouldBlock) {
    // A failure that persists (no descriptor left) would otherwise be logged
    // on every poll: the line is collapsed, and accepting pauses a moment.
    const std::int64_t now = NowMs();
    BString number;
    number.SetNumber(failure.error, 10);
    const BString args[] = {BString("accept()"), number};
    acceptErrors.Log(now, FormatMessage(kMsgConnectionFunctionError, args, 2));
    if (failure.outcome == SocketCall::Outcome::kNoResources) PauseAccepting(now);
  }
  return kOk;
}

void TCPManagerPosix::PauseAccepting(std::int64_t now) {
  if (!readiness || listenHandle <= 0) return;
  if (readiness->Watch(listenHandle, 0, &listenerClient) != kOk) return;
  acceptPaused = true;
  acceptResumeMs = now + kAcceptBackoffMs;
}

void TCPManagerPosix::ResumeAcceptingWhenDue(std::int64_t now) {
  if (!acceptPaused || now < acceptResumeMs) return;
  if (readiness->Watch(listenHandle, Readiness::kReadable, &listenerClient) != kOk) return;
  acceptPaused = false;
  // Clients that arrived meanwhile are waiting: try at once.
  acceptPending = true;
}

std::unique_ptr<TCPSocket> TCPManagerPosix::NewConnection() {
  auto connection = std::make_unique<TCPSocketPosix>();
  connection->SetManager(this);
  return connection;
}

void TCPManagerPosix::EndRejected(SocketHandle handle) { EndOneSocket(handle); }

Code TCPManagerPosix::WatchConnection(TCPSocket& connection) {
  if (!readiness) return ErrNet;
  auto& posix = static_cast<TCPSocketPosix&>(connection);
  if (readiness->Watch(posix.GetHandle(), Readiness::kReadable, &posix) != kOk) {
    SocketCall::Result failure = SocketCall::Failure();
    LogCallFailure("epoll_ctl()", failure.error);
    return MapSocketError(failure.error);
  }
  return kOk;
}

}  // namespace kest::net
