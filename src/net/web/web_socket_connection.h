// WebSocketConnection: one client on the HTTP port after its WebSocket
// handshake, seen by the server exactly like a pooled TCP connection. Each
// binary WebSocket message carries one whole protocol message: Read hands the
// next one received to the reader's buffer, as the TCP stream would deliver
// its bytes, and Send queues one message to go out as one binary WebSocket
// message. The WebPort owns the object; the Link it is given does what needs
// the library (write, ask to be told when writing may go on, pause or resume
// reading).
//
// Sending works like a TCP connection's turn: the frames sent are collected
// (each framed here: a server's frames are not masked, so the header is a few
// bytes before the message's own) and handed to the library in one write per
// connection at the end of the server's turn, or sooner once kBatchLimit
// bytes are collected. What the socket does not take at once the library
// keeps and writes when it can; while it holds such bytes, the frames
// collected behind them count against the send overflow limit, and one that
// would bring them to the limit or past it is discarded whole (logged), as on
// TCP. A frame that has begun to leave always leaves whole.
//
//   state     entered by                      left by
//   open      handshake done                  Close() -> closing; peer closed -> ended
//   closing   Close(): what was sent is       the library reports it closed -> ended
//             written, then the close frame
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
  // Frames collected beyond this many bytes are handed to the library at once
  // rather than at the end of the turn.
  static constexpr std::int32_t kBatchLimit = TCPSocket::kTurnBatchLimit;

  class Link {
   public:
    virtual ~Link() = default;
    // Hands bytes (whole frames) to the library to write and sets
    // libraryHolds; false when the connection failed (it is then closed by
    // the library).
    virtual bool Write(WebSocketConnection& connection, std::uint8_t* bytes, std::size_t n) = 0;
    // Frames wait to be handed over at the end of the turn.
    virtual void WantFlush(WebSocketConnection& connection) = 0;
    // Asks to be called (the port's Writable) when the socket can take more.
    virtual void WantWrite(WebSocketConnection& connection) = 0;
    virtual void SetReceiving(WebSocketConnection& connection, bool on) = 0;
  };

  WebSocketConnection(Link& link, SocketHandle handle, std::uint32_t address);

  // The next whole message received, appended to dest; 0 with dest unchanged
  // when none is waiting; ErrNet once the connection has ended and every
  // message received before has been read.
  [[nodiscard]] Code Read(NetBuffer& dest) override;
  // Queues a normal close (code 1000) behind what was sent before.
  [[nodiscard]] Code Close() override;
  // Collects message as one binary WebSocket message (see the top). 0 also
  // when it was discarded; ErrConnectionLost once the link has ended.
  [[nodiscard]] Code Send(const NetBuffer& message) override;
  // The library writes when the socket can take more; nothing to do here.
  [[nodiscard]] Code FlushOverflow() override { return kOk; }
  // Collects buffer whole, as Send does; sent is its length when collected.
  [[nodiscard]] Code RawSend(const NetBuffer& buffer, std::int32_t& sent) override;
  bool PeerGone() const override { return ended; }
  // The port tells the host when a message arrives; a Read finds something
  // only then, or once the connection has ended.
  bool ReportsReadiness() const override { return true; }
  bool WantsRead() const override { return ended || !received.empty(); }
  void SetHandle(SocketHandle newHandle) override { handle = newHandle; }
  SocketHandle GetHandle() const override { return handle; }
  Transport GetTransport() const override { return Transport::kWebSocket; }

  // ---- The port's side ----
  // A whole message arrived; reading pauses while one waits unread, so a fast
  // sender cannot make the queue grow.
  void Received(std::vector<std::uint8_t> message);
  // Hands the frames collected to the library, unless it still holds bytes
  // of an earlier write (its Writable, once they are written, flushes again).
  void Flush();
  // The close code to send once what was sent is written, or 0.
  std::int32_t CloseCode() const { return closeCode; }
  void RequestClose(std::int32_t code);
  // The library no longer has this connection.
  void Ended();
  bool HasEnded() const { return ended; }
  // Bytes collected and not yet handed to the library.
  std::size_t Collected() const { return collected.size(); }
  // The bytes of the messages received and not read yet.
  std::size_t Unread() const { return unreadBytes; }
  // The library's handle for this connection (null once it has gone).
  void* libraryLink = nullptr;
  // The connection speaks TLS (the library encrypts what is written).
  bool tls = false;
  // The library holds bytes of an earlier write that the socket has not
  // taken yet; kept by the port.
  bool libraryHolds = false;
  // Set by the port when the owner handed the connection back.
  bool released = false;
  // Listed by the port for the flush at the end of the turn.
  bool flushListed = false;

 private:
  // What sending a message and the flush at the end of the turn look at
  // comes first, next to the flags above: a message fanned out to many
  // connections touches each of them once more in the flush.
  Link& link;
  SocketHandle handle;
  std::vector<std::uint8_t> collected;  // whole frames, in order
  // Of collected, the bytes of the messages (headers excluded) collected
  // while the library held unsent bytes: what the overflow limit counts.
  std::int64_t waitingBytes = 0;
  std::int32_t closeCode = 0;
  bool ended = false;
  std::deque<std::vector<std::uint8_t>> received;
  std::size_t unreadBytes = 0;  // of the messages in received
};

}  // namespace kest::net
