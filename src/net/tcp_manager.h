// TCPManager: owns every client connection. It fills a fixed pool in one
// step before it listens, brings the listener up through the state machine below,
// lends a pooled connection to each accepted client (turning clients away when
// the pool is empty), takes connections back when their owners go, and passes
// peer-closed reports to the host. The platform binding supplies everything
// that touches the network. CloseAll destroys every connection it ever lent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "foundation/error_codes.h"
#include "net/tcp_socket.h"

namespace kest::net {

class Readiness;

class ConnectionHost;

// The listener's start-up, one transition per Service() unless marked:
//
//   state            entered by                         left by (operation)
//   0  Idle          construction, the start of Start   Start succeeds            -> 6
//   6  Created       Start: listener made and watched   log "allocating",
//                                                       ResolveHostName           -> 7
//                                                       (cannot start: logged     -> 2)
//   7  Resolving     the host-name lookup started       platform: lookup done     -> 13
//                                                       platform: lookup failed   -> 2
//   13 Resolved      lookup completed                   Bind                      -> 10 | 2
//   10 Allocating    listener bound (not listening:     AllocatePool: the whole
//                    clients are refused meanwhile)     pool, log count           -> 19
//   19 Allocated     pool full                          log file on, log
//                                                       "waiting", Listen         -> 20 | 2
//   20 Listening     listening began                    (final) AcceptPending each poll
//   2  CommError     bind, listen or lookup failed      log lastError             -> 1
//   1  Stopped       after a communications error       (final) no clients ever accepted
class TCPManager {
 public:
  static constexpr std::int32_t kIdle = 0;
  static constexpr std::int32_t kStopped = 1;
  static constexpr std::int32_t kCommError = 2;
  static constexpr std::int32_t kCreated = 6;
  static constexpr std::int32_t kResolving = 7;
  static constexpr std::int32_t kAllocating = 10;
  static constexpr std::int32_t kResolved = 13;
  static constexpr std::int32_t kAllocated = 19;
  static constexpr std::int32_t kListening = 20;

  // Acquires the shared receive scratch buffer; throws SException(ErrNoMemory)
  // when it cannot be made. No connection is allocated here.
  TCPManager(ConnectionHost& host, std::int32_t connectionLimit);
  TCPManager(const TCPManager&) = delete;
  TCPManager& operator=(const TCPManager&) = delete;
  // Frees whatever CloseAll has not; the host calls CloseAll first.
  virtual ~TCPManager();

  // Closes the connections in use (ascending handle order), destroys every
  // connection object and releases the receive scratch buffer. Connections
  // lent out are invalid afterwards.
  virtual void CloseAll();
  [[nodiscard]] virtual Code Start() = 0;
  // Once per poll: Step, then at most one peer-closed report, newest first.
  // Nonzero only when something unexpected failed (ErrFailed).
  [[nodiscard]] virtual Code Service();

  // Milliseconds until Service has work that no readiness report announces
  // (the start-up steps, a queued close report): 0 for at once, -1 for none.
  static constexpr std::int64_t kStartUpTickMs = 10;
  virtual std::int64_t ServiceDelayMs() const;
  // The readiness source the connections wait on, on which other endpoints of
  // the server may wait too; null when the platform has none (or before
  // Start). Its reports are collected by Service.
  virtual Readiness* ReadinessSource() const { return nullptr; }
  // Takes what the readiness source reports now (owners that want service
  // are told), without the rest of Service: between stretches of a turn's
  // sending. Nothing without a source.
  virtual void CollectReports() {}

  std::int32_t GetState() const { return state; }
  void SetState(std::int32_t newState) { state = newState; }
  std::int32_t GetConnectionLimit() const { return connectionLimit; }
  std::int32_t AvailableCount() const { return static_cast<std::int32_t>(available.size()); }
  std::int32_t InUseCount() const { return static_cast<std::int32_t>(inUse.size()); }

  // Takes back a connection lent out by this manager: closes it, clears its
  // overflow and pushes it on the free stack, so it is the next one handed out.
  // Requires: connection came from this manager and CloseAll has not run. A
  // connection that is not in use (recycled twice) is refused: logged, ErrFailed.
  [[nodiscard]] virtual Code Recycle(TCPSocket* connection);
  void SetLastError(Code code) { lastError = code; }
  Code GetLastError() const { return lastError; }
  // The status line: connections available and in use.
  void LogStatus() const;

  // Records that the peer of handle closed its connection; acted on by a later
  // Service, one report per poll, the newest first.
  void QueueClosed(SocketHandle handle);
  std::int32_t ClosedReportCount() const { return static_cast<std::int32_t>(closedHandles.size()); }

 protected:
  // Accepts every client waiting now and hands each out (HandOut).
  [[nodiscard]] virtual Code AcceptPending() = 0;
  // Sets state 7 and starts the lookup of the host's own address; its
  // completion later sets 13 or 2. A nonzero result means the lookup could not
  // start (the binding has logged why): the manager goes to state 2.
  [[nodiscard]] virtual Code ResolveHostName() = 0;
  // Fills the pool (ShowProgress after each connection); when it is full logs
  // the count and sets state 19. A connection that cannot be made is logged,
  // and the rest is tried again on the next poll.
  virtual void AllocatePool();
  // Bind: state 10 on success, 2 on failure. Listen: state 20 or 2.
  virtual void Bind() = 0;
  virtual void Listen() = 0;
  // A dot after every 5 connections, an empty line after every 200.
  virtual void ShowProgress();
  // One transition of the state machine. The results of the operations it
  // calls are not examined: each reports its own failures by logging and by
  // the state it sets.
  [[nodiscard]] virtual Code Step();

  // The platform's kind of connection object, not yet attached to a socket.
  virtual std::unique_ptr<TCPSocket> NewConnection() = 0;
  // Ends the platform socket of a client that is turned away.
  virtual void EndRejected(SocketHandle handle) = 0;
  // Starts the platform's reports for a connection just handed out; nonzero
  // ends and recycles it before the host sees it.
  [[nodiscard]] virtual Code WatchConnection(TCPSocket& connection);

  // Gives an accepted client (its new handle, its IPv4 address with the first
  // octet most significant) a pooled connection and a user object from the
  // host. Pool empty, or the limit reached with the host's connections of other
  // transports: logged, the client's socket ended. The connection handed
  // out, or null when the client was turned away or the host refused it.
  TCPSocket* HandOut(SocketHandle handle, std::uint32_t address);
  // One peer-closed report: the owner of handle's connection goes to the host.
  void HandleClosed(SocketHandle handle);
  TCPSocket* FindInUse(SocketHandle handle) const;
  ConnectionHost& Host() { return host; }

 private:
  // Removes connection from inUse and returns its ownership; null if absent.
  std::unique_ptr<TCPSocket> TakeFromInUse(TCPSocket* connection);

  ConnectionHost& host;
  Code lastError;
  std::int32_t state;
  std::int32_t connectionLimit;
  std::vector<std::unique_ptr<TCPSocket>> available;         // a stack: back is next
  std::map<SocketHandle, std::unique_ptr<TCPSocket>> inUse;  // by platform handle
  std::vector<SocketHandle> closedHandles;                   // a stack: back is newest
  // Keys for entries whose descriptor number was reused (see HandOut): below
  // every real handle.
  SocketHandle staleKey = kNoHandle;
  bool holdsScratch;
};

}  // namespace kest::net
