// KestClient: one client connection to a Kest server: connect, log on, send
// messages and server commands, receive what arrives. It owns its socket, its
// receive buffer and a queue of messages held back by Await; every wait is
// bounded by a time-out. Single-threaded: one thread uses one client.
// Outcomes: kOk, kTimedOut (= ErrFailed, produced for nothing else), ErrNet
// (network failure), ErrConnectionLost (closed or never connected), ErrBadMessage.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "client/client_socket.h"
#include "client/message.h"
#include "client/value.h"
#include "foundation/error_codes.h"
#include "foundation/net_buffer.h"
#include "protocol/logon_request.h"

namespace kest::client {

class KestClient {
 public:
  static constexpr int kDefaultTimeoutMs = 3000;
  // A frame that declares more than this is taken for a broken stream.
  static constexpr std::int32_t kMaxMessageBytes = 16 * 1024 * 1024;

  KestClient() = default;
  KestClient(const KestClient&) = delete;
  KestClient& operator=(const KestClient&) = delete;
  ~KestClient() = default;

  // ErrNet when the host cannot be resolved or reached in time; LastError()
  // says why. A previous connection is closed first.
  [[nodiscard]] Code Connect(const std::string& host, std::uint16_t port,
                             int timeoutMs = kDefaultTimeoutMs);

  // Sends the enciphered logon request and waits for the "Logon" reply, holding
  // back anything else that arrives meanwhile. Returns the reply's errorCode,
  // or the outcome of the wait when no reply came; LogonReply() tells the two
  // apart. On success UserName() becomes user.
  [[nodiscard]] Code Logon(const std::string& movie, const std::string& user,
                           const std::string& password,
                           const std::string& key = protocol::kDefaultEncryptionKey,
                           int timeoutMs = kDefaultTimeoutMs);
  // The reply to the last Logon, if one arrived.
  const std::optional<Message>& LogonReply() const { return logonReply; }
  // The logged-on name; empty before a successful Logon.
  const std::string& UserName() const { return userName; }

  // Sends a message with value as its content. senderID empty means the own
  // user name (the server relays only messages that carry it).
  [[nodiscard]] Code Send(const std::vector<std::string>& recipients, const std::string& subject,
                          const Value& value, const std::string& senderID = "",
                          Code errorCode = kOk);
  // The same with content given as raw bytes, sent exactly as they are.
  [[nodiscard]] Code SendContent(const std::vector<std::string>& recipients,
                                 const std::string& subject,
                                 const std::vector<std::uint8_t>& content,
                                 const std::string& senderID = "", Code errorCode = kOk);
  // A server command: subject to the one recipient "System", from the own user
  // name; without a value the content is the empty String.
  [[nodiscard]] Code Command(const std::string& subject, const Value& value = Value());
  // Bytes put on the stream unchanged, framed or not: for feeding a server
  // malformed input.
  [[nodiscard]] Code SendRaw(const std::vector<std::uint8_t>& bytes);

  // The next message: one held back by Await first, then the stream. kOk with
  // out filled; kTimedOut when none is complete within timeoutMs (0: only what
  // has already arrived); ErrConnectionLost once the peer has closed and every
  // complete message has been taken; ErrNet on a read failure; ErrBadMessage
  // for a message whose fields do not fit (it is dropped, the next call goes
  // on) and for a stream without a valid frame mark or with a frame longer than
  // kMaxMessageBytes (the stream cannot be followed further; every later call
  // gives ErrBadMessage). out is untouched unless the result is kOk.
  [[nodiscard]] Code Receive(int timeoutMs, Message& out);
  // Appends messages to out until count have been appended or timeoutMs is
  // spent in all; kOk when count arrived, otherwise the outcome that ended it.
  [[nodiscard]] Code ReceiveCount(std::size_t count, int timeoutMs, std::vector<Message>& out);
  // Appends every message that arrives until none comes for quietMs. kOk when
  // the line fell quiet; ErrConnectionLost, ErrNet or ErrBadMessage otherwise
  // (what arrived before is in out).
  [[nodiscard]] Code ReceiveAll(int quietMs, std::vector<Message>& out);
  // Waits for a message with this subject (and this sender, unless empty);
  // other messages are held back, in order, for Receive. Outcomes as Receive.
  [[nodiscard]] Code Await(const std::string& subject, int timeoutMs, Message& out,
                           const std::string& sender = "");

  // Half-closes the connection: the server sees the end of the stream.
  void ShutdownWrite() { socket.ShutdownWrite(); }
  // Closes the connection and forgets buffered bytes, held messages and the
  // user name.
  void Close();
  bool IsConnected() const { return socket.IsOpen(); }
  // For waiting on the connection next to other sources (the terminal).
  int Descriptor() const { return socket.Descriptor(); }
  // Reason of the last ErrNet from Connect.
  const std::string& LastError() const { return lastError; }
  // True once the stream lost its framing (see Receive); only Close clears it.
  bool StreamBroken() const { return streamBroken; }
  // Bytes received and not yet cut into messages (a partial message).
  std::int32_t BufferedBytes() const { return receiveBuffer.Length(); }

  // Send time-out for every write (default kDefaultTimeoutMs).
  void SetSendTimeout(int ms) { sendTimeoutMs = ms; }

 private:
  // A complete message from receiveBuffer, if one is there; needMore, and
  // nothing taken, while the frame at the front is not whole yet.
  Code TakeBuffered(Message& out, bool& needMore);
  // Reads once, waiting at most timeoutMs, into receiveBuffer.
  Code ReadMore(int timeoutMs);
  // Receive without looking at the held-back queue.
  Code ReceiveFromStream(int timeoutMs, Message& out);
  Code WriteAll(const NetBuffer& bytes);

  ClientSocket socket;
  NetBuffer receiveBuffer;
  std::deque<Message> held;
  std::optional<Message> logonReply;
  std::string userName;
  std::string lastError;
  bool peerClosed = false;
  bool streamBroken = false;
  int sendTimeoutMs = kDefaultTimeoutMs;
};

}  // namespace kest::client
