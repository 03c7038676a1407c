/*
 * Moves bytes between one non-blocking socket and the connection layer, with two flags deciding
 * whether a read touches the socket at all. A readiness report passes through OnReady to the
 * manager, which sets the flags back on this object; Read clears the readable one when the socket
 * runs dry. Sends give their progress in the sent argument, so kOk alone does not mean that bytes
 * left.
 */
#include "net/platform/tcp_socket_posix.h"

#include <algorithm>

#include "foundation/b_string.h"
#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "net/platform/end_one_socket.h"
#include "net/platform/socket_call.h"
#include "net/platform/tcp_manager_posix.h"

namespace kest::net {

TCPSocketPosix::TCPSocketPosix() : handle(kNoHandle), readable(0), finished(0) {}

TCPSocketPosix::~TCPSocketPosix() {
  // The manager closes connections before destroying them; this only keeps a
  // descriptor from leaking when it did not.
  if (handle > 0) (void)SocketCall::CloseHandle(handle);
}

Code TCPSocketPosix::Read(NetBuffer& dest) {
  if (handle <= 0 || !readable) return kOk;
  NetBuffer* scratch = ReceiveScratch();
  if (scratch == nullptr) return ErrNoMemory;
  const std::int32_t asked = scratch->Capacity();
  SocketCall::Result r = SocketCall::Receive(handle, scratch->Data(), asked);
  if (!r.Ok()) {
    switch (r.outcome) {
      case SocketCall::Outcome::kWouldBlock:
        // Once finished, the socket is no longer watched: clearing the flag here would leave
        // nothing to set it again, and the end would go unread.
        if (!finished) readable = 0;
        return kOk;
      case SocketCall::Outcome::kMessageTooLong:
        return kOk;
      default:
        return ErrNet;
    }
  }
  // Zero bytes means the peer ended the stream, which callers get as the same ErrNet as a failed
  // receive.
  if (r.count == 0) return ErrNet;
  // A short receive emptied the socket; the event loop reports the next bytes.
  // A full one may have left more behind, so the next poll asks again.
  if (r.count < asked && !finished) readable = 0;
  return AppendReceived(dest, scratch->Data(), static_cast<std::int32_t>(r.count));
}

Code TCPSocketPosix::Close() {
  if (handle != kNoHandle) EndOneSocket(handle);
  readable = 0;
  finished = 0;
  SetConnected(false);
  return kOk;
}

namespace {

// What a send's outcome means to the connection layer; sent is set on success.
Code SendOutcome(const SocketCall::Result& r, std::int32_t& sent) {
  if (r.Ok()) {
    sent = static_cast<std::int32_t>(r.count);
    return kOk;
  }
  switch (r.outcome) {
    case SocketCall::Outcome::kReset:
    case SocketCall::Outcome::kAborted:
      return ErrConnectionLost;
    case SocketCall::Outcome::kWouldBlock:
      return kOk;
    default:
      // Logged but not returned: sent stays 0, so the caller sees the same result as for a full
      // socket.
      LogMessage(kMsgConnectionFunctionError, BString("send()"), r.error);
      return kOk;
  }
}

}  // namespace

Code TCPSocketPosix::RawSend(const NetBuffer& buffer, std::int32_t& sent) {
  sent = 0;
  if (!IsConnected() || handle <= 0 || buffer.Length() <= 0) return kOk;
  return SendOutcome(SocketCall::Send(handle, buffer.Data(), buffer.Length()), sent);
}

Code TCPSocketPosix::RawSendRuns(const OutputQueue::Run* runs, std::size_t count,
                                 std::int32_t& sent) {
  sent = 0;
  if (!IsConnected() || handle <= 0 || count == 0) return kOk;
  if (count == 1) return SendOutcome(SocketCall::Send(handle, runs[0].data, runs[0].length), sent);
  iovec pieces[kMaxRuns];
  // Runs past kMaxRuns are left out of this call, and sent counts only bytes from the first n.
  const std::size_t n = std::min(count, kMaxRuns);
  for (std::size_t i = 0; i < n; ++i) {
    pieces[i].iov_base = const_cast<std::uint8_t*>(runs[i].data);
    pieces[i].iov_len = static_cast<std::size_t>(runs[i].length);
  }
  return SendOutcome(SocketCall::SendGathered(handle, pieces, static_cast<int>(n)), sent);
}

void TCPSocketPosix::OnReady(std::uint32_t events) {
  if (manager != nullptr) manager->ConnectionReported(*this, events);
}

void TCPSocketPosix::OverflowWaiting(bool waiting) {
  if (manager != nullptr) manager->WatchWriting(*this, waiting);
}

void TCPSocketPosix::SetHandle(SocketHandle newHandle) {
  handle = newHandle;
  readable = newHandle > 0 ? 1 : 0;
  // The object is pooled, so the previous peer's end must not carry over: PeerGone would stop the
  // manager watching for room to write.
  finished = 0;
}

}  // namespace kest::net
