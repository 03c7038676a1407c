// WebSocketConnection: one client on the HTTP port after its WebSocket
// handshake, seen by the server exactly like a pooled TCP connection. Each
// binary WebSocket message carries one whole protocol message: Read hands the
// next one received to the reader's buffer, as the TCP stream would deliver
// its bytes, and Send queues one message to go out as one binary WebSocket
// message. The WebPort owns the object; the Link it is given does what needs
// the library (ask for a write, pause or resume reading, close).
//
//   state     entered by                      left by
//   open      handshake done                  Close() -> closing; peer closed -> ended
//   closing   Close(): close frame queued     the library reports it closed -> ended
//   ended     the link is gone                (final) Read gives ErrNet once drained
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "foundation/error_codes.h"
#include "foundation/net_buffer.h"
#include "net/tcp_socket.h"

namespace kest::net {

class WebSocketConnection : public TCPSocket {
 public:
  // Bytes kept free before each queued message for the library's frame header.
  static constexpr std::int32_t kWriteHeadroom = 16;

  class Link {
   public:
    virtual ~Link() = default;
    virtual void WantWrite(WebSocketConnection& connection) = 0;
    virtual void SetReceiving(WebSocketConnection& connection, bool on) = 0;
  };

  WebSocketConnection(Link& link, SocketHandle handle, std::uint32_t address);

  // The next whole message received, appended to dest; 0 with dest unchanged
  // when none is waiting; ErrNet once the connection has ended and every
  // message received before has been read.
  [[nodiscard]] Code Read(NetBuffer& dest) override;
  // Queues a normal close (code 1000); the library sends it when it may write.
  [[nodiscard]] Code Close() override;
  // Queues message as one binary WebSocket message. The first message waiting
  // is always taken; those behind it count against the send overflow limit,
  // and one that would bring them to the limit or past it is discarded whole
  // (logged, still 0), as on TCP. ErrConnectionLost once the link has ended.
  [[nodiscard]] Code Send(const NetBuffer& message) override;
  // The library writes when the socket can take more; nothing to do here.
  [[nodiscard]] Code FlushOverflow() override { return kOk; }
  // Queues buffer whole, as Send does; sent is its length when queued.
  [[nodiscard]] Code RawSend(const NetBuffer& buffer, std::int32_t& sent) override;
  bool PeerGone() const override { return ended; }
  // The port tells the host when a message arrives; a Read finds something
  // only then, or once the connection has ended.
  bool ReportsReadiness() const override { return true; }
  bool WantsRead() const override { return ended || !received.empty(); }
  void SetHandle(SocketHandle newHandle) override { handle = newHandle; }
  SocketHandle GetHandle() const override { return handle; }

  // ---- The port's side ----
  // A whole message arrived; reading pauses while one waits unread, so a fast
  // sender cannot make the queue grow.
  void Received(std::vector<std::uint8_t> message);
  // The message to write next (kWriteHeadroom free bytes, then the message),
  // or null when none waits.
  std::vector<std::uint8_t>* NextToWrite();
  void Written();
  // The close code to send now, or 0 when no close was asked for.
  std::int32_t CloseCode() const { return closeCode; }
  void RequestClose(std::int32_t code);
  // The library no longer has this connection.
  void Ended();
  bool HasEnded() const { return ended; }
  // Set by the port when the owner handed the connection back.
  bool released = false;

 private:
  Link& link;
  SocketHandle handle;
  std::deque<std::vector<std::uint8_t>> received;
  std::deque<std::vector<std::uint8_t>> toWrite;
  std::int64_t queuedBytes = 0;  // of toWrite, the first message excluded
  std::int32_t closeCode = 0;
  bool ended = false;
};

}  // namespace kest::net
