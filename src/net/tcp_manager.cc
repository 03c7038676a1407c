#include "net/tcp_manager.h"

#include <algorithm>
#include <utility>

#include "foundation/b_string.h"
#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "net/connection_host.h"

namespace kest::net {

namespace {

// The free stack and the closed-report stack are reserved up front so that
// start-up and a burst of reports do not reallocate; beyond this the vectors
// simply grow, so an absurd limit cannot fail construction.
constexpr std::int32_t kMaxReserve = 1 << 16;

void ReserveUpTo(std::vector<SocketHandle>& v, std::int32_t n) {
  if (n > 0) v.reserve(static_cast<size_t>(std::min(n, kMaxReserve)));
}

}  // namespace

TCPManager::TCPManager(ConnectionHost& host, std::int32_t connectionLimit)
    : host(host),
      lastError(kOk),
      state(kIdle),
      connectionLimit(connectionLimit),
      holdsScratch(false) {
  if (connectionLimit > 0)
    available.reserve(static_cast<size_t>(std::min(connectionLimit, kMaxReserve)));
  ReserveUpTo(closedHandles, connectionLimit);
  TCPSocket::AcquireReceiveScratch();
  holdsScratch = true;
}

TCPManager::~TCPManager() {
  if (holdsScratch) TCPSocket::ReleaseReceiveScratch();
}

void TCPManager::CloseAll() {
  for (auto& [handle, connection] : inUse) {
    (void)connection->Close();
    connection.reset();
  }
  inUse.clear();
  available.clear();
  closedHandles.clear();
  if (holdsScratch) {
    TCPSocket::ReleaseReceiveScratch();
    holdsScratch = false;
  }
}

Code TCPManager::Service() {
  return Guarded(ErrFailed, [&]() -> Code {
    Code result = Step();
    if (result == kOk && !closedHandles.empty()) {
      SocketHandle handle = closedHandles.back();
      closedHandles.pop_back();
      HandleClosed(handle);
    }
    return result;
  });
}

std::int64_t TCPManager::ServiceDelayMs() const {
  if (!closedHandles.empty()) return 0;
  switch (state) {
    case kIdle:
    case kListening:
    case kStopped:
      return -1;
    default:
      return kStartUpTickMs;
  }
}

Code TCPManager::Step() {
  return Guarded(ErrFailed, [&] {
    switch (state) {
      case kCommError:
        LogMessage(kMsgCommunicationsError, lastError);
        state = kStopped;
        break;
      case kCreated:
        LogMessage(kMsgAllocatingConnections);
        // A lookup that cannot even start would otherwise leave the manager
        // resolving for ever without a word; the binding has logged the call
        // that failed.
        if (ResolveHostName() != kOk) state = kCommError;
        break;
      case kAllocating:
        AllocatePool();
        break;
      case kResolved:
        Bind();
        break;
      case kAllocated: {
        host.EnableLogFile(true);
        BString stamp;
        host.TimeStamp(stamp);
        LogMessage(kMsgWaitingForConnections, stamp);
        Listen();
        break;
      }
      case kListening:
        (void)AcceptPending();
        break;
      default:
        break;
    }
  });
}

void TCPManager::AllocatePool() {
  // The whole pool in one step: a connection costs no system call, so even
  // ten thousand take milliseconds, and the listener is up polls earlier
  // than one connection per poll would allow. The dots come as before.
  if (connectionLimit > 0 && available.capacity() < static_cast<size_t>(connectionLimit)) {
    (void)Guarded(ErrNoMemory, [&] { available.reserve(static_cast<size_t>(connectionLimit)); });
  }
  while (AvailableCount() < connectionLimit) {
    Code made = Guarded(ErrNoMemory, [&] {
      std::unique_ptr<TCPSocket> connection = NewConnection();
      if (!connection) throw SException(ErrNoMemory);
      available.push_back(std::move(connection));
    });
    if (made != kOk) {
      // Tried again on the next poll, from where it stopped.
      LogMessage(kMsgAddEndpointError);
      return;
    }
    ShowProgress();
  }
  // Checked after the pushes, so the poll that adds the last connection also
  // reports the count; a limit of 0 or less allocates nothing at all.
  if (AvailableCount() >= connectionLimit) {
    LogMessage(kMsgAllocatedConnections, connectionLimit);
    state = kAllocated;
  }
}

void TCPManager::ShowProgress() {
  const std::int32_t count = AvailableCount();
  if (count % 5 != 0) return;
  LogMessage(kMsgProgressDot);
  if (count % 200 == 0) LogMessage(kMsgBlankLine);
}

Code TCPManager::WatchConnection(TCPSocket&) { return kOk; }

TCPSocket* TCPManager::HandOut(SocketHandle handle, std::uint32_t address) {
  // The host's other connections take seats of the same limit.
  if (available.empty() || InUseCount() + host.ConnectionsElsewhere() >= connectionLimit) {
    LogMessage(kMsgRejectedNoConnections);
    EndRejected(handle);
    return nullptr;
  }
  if (auto held = inUse.find(handle); held != inUse.end()) {
    if (held->second->GetHandle() == handle) {
      // Two live sockets never share a descriptor; should the platform say so
      // anyway, one socket is never handed to two owners (and ending this
      // "new" one would end the old one's).
      return nullptr;
    }
    // The entry's connection was closed early and the platform has reused its
    // number for this client: the entry moves aside under a key no socket
    // has, and the new client is served (it used to be neither served nor
    // closed, and its descriptor was lost).
    std::unique_ptr<TCPSocket> stale = std::move(held->second);
    inUse.erase(held);
    inUse.emplace(--staleKey, std::move(stale));
  }
  std::unique_ptr<TCPSocket> pooled = std::move(available.back());
  available.pop_back();
  TCPSocket* connection = pooled.get();
  connection->SetHandle(handle);
  connection->SetConnected(true);
  connection->SetIPAddress(address);
  inUse.emplace(handle, std::move(pooled));

  Code code = WatchConnection(*connection);
  if (code == kOk) code = Guarded(ErrFailed, [&] { return host.AcceptClient(*connection); });
  if (code != kOk) {
    // No user object took the connection, so nobody else will give it back.
    connection->SetOwner(nullptr);
    (void)Recycle(connection);
    return nullptr;
  }
  return connection;
}

void TCPManager::QueueClosed(SocketHandle handle) { closedHandles.push_back(handle); }

void TCPManager::HandleClosed(SocketHandle handle) {
  TCPSocket* connection = FindInUse(handle);
  if (connection == nullptr) return;
  if (SocketOwner* owner = connection->GetOwner()) {
    host.ConnectionClosed(owner);
  } else {
    // Lent out but owned by nobody: nothing would ever give it back.
    (void)Recycle(connection);
  }
}

TCPSocket* TCPManager::FindInUse(SocketHandle handle) const {
  auto it = inUse.find(handle);
  return it == inUse.end() ? nullptr : it->second.get();
}

std::unique_ptr<TCPSocket> TCPManager::TakeFromInUse(TCPSocket* connection) {
  auto it = inUse.find(connection->GetHandle());
  if (it == inUse.end() || it->second.get() != connection) {
    // Its handle may have been cleared (closed early): look for the object.
    it = std::find_if(inUse.begin(), inUse.end(),
                      [&](const auto& entry) { return entry.second.get() == connection; });
    if (it == inUse.end()) return nullptr;
  }
  // A report still queued for this handle would otherwise be taken for the
  // next client that the platform gives the same handle.
  std::erase(closedHandles, it->first);
  std::unique_ptr<TCPSocket> owned = std::move(it->second);
  inUse.erase(it);
  return owned;
}

Code TCPManager::Recycle(TCPSocket* connection) {
  if (connection == nullptr) return kOk;
  Code result = Guarded(ErrFailed, [&]() -> Code {
    std::unique_ptr<TCPSocket> owned = TakeFromInUse(connection);
    if (!owned) return ErrFailed;
    // What its owner sent in this turn still leaves before the close.
    (void)owned->SendTurnBatch();
    // A connection that cannot be closed is not lent out again.
    ThrowIfFailed(owned->Close());
    owned->ClearOverflow();
    available.push_back(std::move(owned));
    return kOk;
  });
  if (result != kOk) LogMessage(kMsgRecycleError);
  return result;
}

void TCPManager::LogStatus() const {
  LogMessage(kMsgConnectionCounts, AvailableCount(), InUseCount());
}

}  // namespace kest::net
