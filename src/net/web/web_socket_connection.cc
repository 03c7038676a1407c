#include "net/web/web_socket_connection.h"

#include <utility>

#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"

namespace kest::net {

WebSocketConnection::WebSocketConnection(Link& link, SocketHandle handle, std::uint32_t address)
    : link(link), handle(handle) {
  SetIPAddress(address);
  SetConnected(true);
}

Code WebSocketConnection::Read(NetBuffer& dest) {
  return Guarded(ErrNet, [&]() -> Code {
    if (received.empty()) return ended ? ErrNet : kOk;
    const std::vector<std::uint8_t>& next = received.front();
    ThrowIfFailed(dest.PutBytes(next.data(), static_cast<std::int32_t>(next.size())));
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
  if (ended || closeCode != 0) return;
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
    if (!toWrite.empty() && queuedBytes + n >= SendOverflowLimit()) {
      LogMessage(kMsgDataLostSending);
      return kOk;
    }
    std::vector<std::uint8_t> framed(static_cast<std::size_t>(kWriteHeadroom + n));
    std::copy(buffer.Data(), buffer.Data() + n, framed.begin() + kWriteHeadroom);
    if (!toWrite.empty()) queuedBytes += n;
    toWrite.push_back(std::move(framed));
    sent = n;
    if (toWrite.size() == 1) link.WantWrite(*this);
    return kOk;
  });
}

void WebSocketConnection::Received(std::vector<std::uint8_t> message) {
  received.push_back(std::move(message));
  if (received.size() == 1) link.SetReceiving(*this, false);
}

std::vector<std::uint8_t>* WebSocketConnection::NextToWrite() {
  return toWrite.empty() ? nullptr : &toWrite.front();
}

void WebSocketConnection::Written() {
  if (toWrite.empty()) return;
  toWrite.pop_front();
  if (!toWrite.empty()) {
    queuedBytes -= static_cast<std::int64_t>(toWrite.front().size()) - kWriteHeadroom;
    link.WantWrite(*this);
  }
}

void WebSocketConnection::Ended() {
  ended = true;
  SetConnected(false);
  toWrite.clear();
  queuedBytes = 0;
}

}  // namespace kest::net
