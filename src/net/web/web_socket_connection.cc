/*
 * Moves whole messages between the server and the library that runs the socket. Incoming ones wait
 * in a queue that Read empties one at a time, and the link's reading is paused while any wait.
 * Outgoing ones are framed into one batch that Flush hands over, at once when the batch is large,
 * otherwise when the port calls. The flags libraryHolds, closeCode and ended decide whether a send
 * is collected, dropped or refused.
 */
#include "net/web/web_socket_connection.h"

#include <utility>

#include "foundation/s_exception.h"

namespace kest::net {

namespace {

// The final-fragment bit 0x80 plus opcode 2, binary: every message leaves as a single frame.
constexpr std::uint8_t kFinalBinaryFrame = 0x82;

// The header of one unmasked frame carrying n bytes.
void AppendFrameHeader(std::vector<std::uint8_t>& out, std::size_t n) {
  out.push_back(kFinalBinaryFrame);
  // The shortest length form is used, high byte first: 125 is the one byte 125, 300 becomes 126,
  // 1, 44, and 65536 takes 127 and eight bytes.
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> shift));
    }
  }
}

}  // namespace

WebSocketConnection::WebSocketConnection(Link& link, SocketHandle handle, std::uint32_t address)
    : link(link), handle(handle) {
  SetIPAddress(address);
  SetConnected(true);
}

Code WebSocketConnection::Read(NetBuffer& dest) {
  return Guarded(ErrNet, [&]() -> Code {
    if (received.empty()) return ended ? ErrNet : kOk;
    const std::vector<std::uint8_t>& next = received.front();
    // A failed append throws before the pop, so the message stays queued and counted in
    // unreadBytes.
    ThrowIfFailed(dest.PutBytes(next.data(), static_cast<std::int32_t>(next.size())));
    unreadBytes -= next.size();
    received.pop_front();
    if (received.empty() && !ended) link.SetReceiving(*this, true);
    return kOk;
  });
}

Code WebSocketConnection::Close() {
  RequestClose(1000);
  SetConnected(false);
  return kOk;
}

void WebSocketConnection::RequestClose(std::int32_t code) {
  // The first close code stands; a later request changes nothing.
  if (ended || closeCode != 0) return;
  // What was sent before the close leaves before it.
  Flush();
  closeCode = code;
  link.WantWrite(*this);
}

Code WebSocketConnection::Send(const NetBuffer& message) {
  std::int32_t sent = 0;
  return RawSend(message, sent);
}

Code WebSocketConnection::RawSend(const NetBuffer& buffer, std::int32_t& sent) {
  return Guarded(ErrFailed, [&]() -> Code {
    sent = 0;
    if (ended) return ErrConnectionLost;
    const std::int32_t n = buffer.Length();
    if (n <= 0 || closeCode != 0) return kOk;
    // Taken before anything is collected, so the limit check, the count and the early flush below
    // agree on one answer.
    const bool behind = libraryHolds;
    if (behind && waitingBytes + n >= SendOverflowLimit()) {
      CountDroppedMessage(Transport::kWebSocket);
      LogDataLost();
      return kOk;
    }
    // Only the first frame of a batch asks for a flush; later ones ride along with it.
    if (collected.empty() && !flushListed) link.WantFlush(*this);
    AppendFrameHeader(collected, static_cast<std::size_t>(n));
    collected.insert(collected.end(), buffer.Data(), buffer.Data() + n);
    if (behind) waitingBytes += n;
    sent = n;
    // While the library holds bytes Flush would return at once, so it isn't tried.
    if (!behind && collected.size() >= static_cast<std::size_t>(kBatchLimit)) Flush();
    return kOk;
  });
}

void WebSocketConnection::Flush() {
  if (collected.empty() || ended || libraryLink == nullptr) return;
  // Writable follows once the library has written what it holds.
  if (libraryHolds) return;
  // A failed write ends the connection; the library reports it closed.
  (void)link.Write(*this, collected.data(), collected.size());
  collected.clear();
  waitingBytes = 0;
  // A large batch is not kept for the next one.
  if (collected.capacity() > 2 * static_cast<std::size_t>(kBatchLimit)) {
    collected.shrink_to_fit();
  }
}

void WebSocketConnection::Received(std::vector<std::uint8_t> message) {
  unreadBytes += message.size();
  received.push_back(std::move(message));
  // Only the step from empty to one message pauses reading; Read resumes it on draining the queue.
  if (received.size() == 1) link.SetReceiving(*this, false);
}

void WebSocketConnection::Ended() {
  ended = true;
  // With the handle null, a later Flush does nothing.
  libraryLink = nullptr;
  libraryHolds = false;
  SetConnected(false);
  collected.clear();
  collected.shrink_to_fit();
  waitingBytes = 0;
  // What the data-lost line held back is counted now.
  ClearOverflow();
}

}  // namespace kest::net
