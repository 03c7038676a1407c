// TCPManagerPosix: the connection manager over POSIX sockets and one readiness
// source (epoll unless one is given). It owns the listening socket (made by
// Start, closed when the manager goes) and the source, on which other kinds of
// endpoint may register too. Nothing waits inside: the host waits on the
// source's descriptor, and each Service first collects what the source and the
// host-name lookup reported (a client is waiting, data arrived or room to
// write, a peer closed, the lookup finished), telling the host which owners
// want service, and then runs the manager's step. Connections it hands out are
// TCPSocketPosix objects.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/b_string.h"
#include "net/log_repeat.h"
#include "net/platform/host_lookup.h"
#include "net/platform/readiness.h"
#include "net/tcp_manager.h"

namespace kest::net {

class TCPSocketPosix;

class TCPManagerPosix : public TCPManager {
 public:
  // Clients connecting at once (every reconnect after a restart) wait in the
  // backlog, not in the retries of their connect: the system's maximum, to
  // which it lowers any larger number.
  static constexpr std::int32_t kBacklog = 65535;
  // A lookup that has not answered after this long is given up (state 2).
  static constexpr std::int32_t kLookupTimeoutMs = 10000;
  // Out of descriptors (or memory), accepting is paused for this long: the
  // waiting clients stay in the backlog instead of waking every poll.
  static constexpr std::int32_t kAcceptBackoffMs = 100;

  // port: the port to listen on (0 lets the system choose; see ListeningPort).
  // bindAddress: empty binds the first IPv4 address of this host's own name;
  // otherwise an IPv4 address in dotted form, "0.0.0.0" meaning every address.
  // readiness: the source to wait on; none makes an epoll one at Start.
  TCPManagerPosix(ConnectionHost& host, std::int32_t connectionLimit, std::int32_t port,
                  const BString& bindAddress, std::unique_ptr<Readiness> readiness = nullptr);
  ~TCPManagerPosix() override;

  // Makes the poller and the non-blocking listening socket (state 6).
  // ErrNoMemory when started twice or when the poller cannot be made; ErrNet
  // (logged) when the socket cannot be made or watched.
  [[nodiscard]] Code Start() override;
  [[nodiscard]] Code Service() override;

  // Every platform socket error is reported as ErrNet; the number is logged.
  Code MapSocketError(std::int32_t error) const;
  void SetAcceptPending() { acceptPending = true; }
  // The port the listener is bound to, 0 until it is bound.
  std::int32_t ListeningPort() const;
  // The IPv4 address bound or to be bound (first octet most significant),
  // known once the address has been resolved.
  std::uint32_t BindIp() const { return bindIp; }
  // The system's error number of a failed bind or listen, 0 before one.
  std::int32_t ListenError() const { return listenError; }
  std::int64_t ServiceDelayMs() const override;

  // The readiness source every endpoint of this server registers on (null
  // before Start), and its descriptor for a host that waits on more.
  Readiness* ReadinessSource() const override { return readiness.get(); }
  void CollectReports() override { CollectEvents(); }
  int ReadinessHandle() const;
  // From a connection's readiness report: marks it, queues a peer's close,
  // and tells the host that its owner wants service.
  void ConnectionReported(TCPSocketPosix& connection, std::uint32_t events);
  // A connection whose overflow holds bytes is watched for room to write.
  void WatchWriting(TCPSocketPosix& connection, bool on);

 protected:
  [[nodiscard]] Code AcceptPending() override;
  [[nodiscard]] Code ResolveHostName() override;
  void Bind() override;
  void Listen() override;
  std::unique_ptr<TCPSocket> NewConnection() override;
  void EndRejected(SocketHandle handle) override;
  [[nodiscard]] Code WatchConnection(TCPSocket& connection) override;
  // This host's name (at most 127 characters): 0, or the errno of the failure.
  virtual std::int32_t GetHostName(BString& out);
  // Milliseconds of the system's monotonic clock.
  virtual std::int64_t NowMs() const;

 private:
  // How the address to bind is being found: delivered on the next Service,
  // never inside ResolveHostName itself.
  enum class Resolution { kNone, kLookup, kGivenAddress, kBadAddress };

  void CollectEvents();
  void CheckResolution();
  // Stops and restarts the listener's reports (accept back-off).
  void PauseAccepting(std::int64_t now);
  void ResumeAcceptingWhenDue(std::int64_t now);

  struct ListenerClient : ReadinessClient {
    explicit ListenerClient(TCPManagerPosix& m) : manager(m) {}
    void OnReady(std::uint32_t events) override;
    TCPManagerPosix& manager;
  };

  std::unique_ptr<Readiness> readiness;
  ListenerClient listenerClient;
  SocketHandle listenHandle;
  std::int32_t port;
  BString bindAddressText;
  std::uint32_t bindIp;  // host byte order
  std::int32_t listenError = 0;
  bool acceptPending;
  Resolution resolution;
  HostLookup lookup;
  std::int64_t lookupStartMs;
  bool acceptPaused = false;
  std::int64_t acceptResumeMs = 0;
  LogRepeat acceptErrors;
};

}  // namespace kest::net
