/*
 * Turns a byte stream into messages and outgoing values into frames. Sending goes from Send
 * through SendContent, which builds the frame, to WriteAll and the socket. Receiving goes through
 * ReceiveFromStream, which alternates TakeBuffered, cutting one frame from receiveBuffer, with
 * ReadMore, which appends bytes to it. Await sets aside messages it was not asked for in held, and
 * Receive empties that queue before it turns to the stream. The flags peerClosed and streamBroken
 * outlast single calls and are reset by Close, which Connect runs first.
 */
#include "client/kest_client.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "client/deadline.h"
#include "foundation/b_string.h"
#include "foundation/s_exception.h"
#include "protocol/frame.h"
#include "protocol/wire_message.h"

namespace kest::client {
namespace {

// Bytes read from the socket in one call.
constexpr std::size_t kReadChunk = 16 * 1024;

}  // namespace

Code KestClient::Connect(const std::string& host, std::uint16_t port, int timeoutMs) {
  Close();
  return socket.Connect(host, port, timeoutMs, lastError);
}

void KestClient::Close() {
  socket.Close();
  // Leftover bytes must go together with the two flags below, or the next connection's first frame
  // would be read from the middle of an old one. logonReply and lastError are kept.
  receiveBuffer.Consume(receiveBuffer.Length());
  held.clear();
  userName.clear();
  peerClosed = false;
  streamBroken = false;
}

Code KestClient::Logon(const std::string& movie, const std::string& user,
                       const std::string& password, const std::string& key, int timeoutMs) {
  // Cleared before anything can fail, so an empty logonReply afterwards means that this attempt
  // got no reply.
  logonReply.reset();
  NetBuffer request;
  if (Code c = protocol::BuildLogonRequest(request, movie.c_str(), user.c_str(), password.c_str(),
                                           key.c_str());
      c != kOk) {
    return c;
  }
  // The write is limited by sendTimeoutMs; timeoutMs applies only to the wait for the reply.
  if (Code c = WriteAll(request); c != kOk) return c;
  Message reply;
  // Requiring the system sender keeps another user's message with the same subject from being
  // taken for the reply.
  if (Code c = Await(protocol::kLogonSubject, timeoutMs, reply, protocol::kSystemName); c != kOk) {
    return c;
  }
  Code result = reply.errorCode;
  logonReply = std::move(reply);
  // A refused logon leaves userName as it was.
  if (result == kOk) userName = user;
  return result;
}

Code KestClient::Send(const std::vector<std::string>& recipients, const std::string& subject,
                      const Value& value, const std::string& senderID, Code errorCode) {
  NetBuffer content;
  if (Code c = value.Encode(content); c != kOk) return c;
  return SendContent(recipients, subject,
                     std::vector<std::uint8_t>(content.Data(), content.Data() + content.Length()),
                     senderID, errorCode);
}

Code KestClient::SendContent(const std::vector<std::string>& recipients, const std::string& subject,
                             const std::vector<std::uint8_t>& content, const std::string& senderID,
                             Code errorCode) {
  NetBuffer message;
  Code built = Guarded(ErrFailed, [&]() -> Code {
    NetBuffer body;
    // Checked before the size is narrowed to 32 bits for PutBytes.
    if (content.size() > static_cast<std::size_t>(kMaxMessageBytes)) return ErrNoMemory;
    ThrowIfFailed(body.PutBytes(content.data(), static_cast<std::int32_t>(content.size())));
    std::vector<BString> to;
    to.reserve(recipients.size());
    for (const std::string& r : recipients) to.emplace_back(r.c_str());
    const std::string& sender = senderID.empty() ? userName : senderID;
    return protocol::WireMessage::BuildInto(message, errorCode, subject.c_str(), sender.c_str(), to,
                                            body);
  });
  // The frame is complete before any byte is written, so a failed build leaves the stream
  // untouched.
  if (built != kOk) return built;
  return WriteAll(message);
}

Code KestClient::Command(const std::string& subject, const Value& value) {
  return Send({protocol::kSystemName}, subject, value);
}

Code KestClient::SendRaw(const std::vector<std::uint8_t>& bytes) {
  return socket.Write(bytes.data(), bytes.size(), sendTimeoutMs);
}

Code KestClient::WriteAll(const NetBuffer& bytes) {
  return socket.Write(bytes.Data(), static_cast<std::size_t>(bytes.Length()), sendTimeoutMs);
}

Code KestClient::Receive(int timeoutMs, Message& out) {
  if (!held.empty()) {
    out = std::move(held.front());
    held.pop_front();
    return kOk;
  }
  return ReceiveFromStream(timeoutMs, out);
}

Code KestClient::ReceiveCount(std::size_t count, int timeoutMs, std::vector<Message>& out) {
  // One deadline is shared by all count messages. Once it has passed, messages that have already
  // arrived are still taken, because Receive then runs with a wait of 0.
  Clock::time_point deadline = DeadlineIn(timeoutMs);
  for (std::size_t i = 0; i < count; ++i) {
    Message m;
    if (Code c = Receive(MillisecondsLeft(deadline), m); c != kOk) return c;
    out.push_back(std::move(m));
  }
  return kOk;
}

Code KestClient::ReceiveAll(int quietMs, std::vector<Message>& out) {
  while (true) {
    Message m;
    Code c = Receive(quietMs, m);
    // The quiet time starts afresh for each message. A partial message that does not complete
    // within it also counts as quiet, and its bytes stay buffered for a later call.
    if (c == kTimedOut) return kOk;
    if (c != kOk) return c;
    out.push_back(std::move(m));
  }
}

Code KestClient::Await(const std::string& subject, int timeoutMs, Message& out,
                       const std::string& sender) {
  auto matches = [&](const Message& m) {
    return m.subject == subject && (sender.empty() || m.senderID == sender);
  };
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (matches(*it)) {
      out = std::move(*it);
      held.erase(it);
      return kOk;
    }
  }
  Clock::time_point deadline = DeadlineIn(timeoutMs);
  while (true) {
    Message m;
    // Reads the stream directly: Receive would hand back the messages just put in held, and the
    // loop would circle on them. An error, including ErrBadMessage for one dropped message, ends
    // the wait, while messages already held remain.
    if (Code c = ReceiveFromStream(MillisecondsLeft(deadline), m); c != kOk) return c;
    if (matches(m)) {
      out = std::move(m);
      return kOk;
    }
    held.push_back(std::move(m));
  }
}

Code KestClient::ReceiveFromStream(int timeoutMs, Message& out) {
  Clock::time_point deadline = DeadlineIn(timeoutMs);
  while (true) {
    bool needMore = false;
    // The buffer is tried before the socket, so several messages from one read come out one per
    // call, and complete ones are still delivered after the peer has closed.
    Code c = TakeBuffered(out, needMore);
    if (!needMore) return c;
    // Only a partial message (or nothing) is buffered: more bytes are needed.
    if (peerClosed || !socket.IsOpen()) return ErrConnectionLost;
    c = ReadMore(MillisecondsLeft(deadline));
    if (c == ErrConnectionLost) {
      peerClosed = true;
      continue;
    }
    if (c != kOk) return c;
  }
}

// Receive buffer states, checked before each cut:
//   first bytes are not 61 00           -> broken stream, ErrBadMessage for good
//   declared length < 0 or over the cap -> broken stream, ErrBadMessage for good
//   frame not yet complete              -> needMore (read more)
//   complete frame whose fields misfit  -> that message dropped, ErrBadMessage
//   complete, well-formed frame         -> kOk
Code KestClient::TakeBuffered(Message& out, bool& needMore) {
  needMore = false;
  if (streamBroken) return ErrBadMessage;
  const protocol::FrameState state =
      protocol::CheckFrame(receiveBuffer, kMaxMessageBytes - NetBuffer::kHeaderSize);
  // The length limit passed above leaves out the header, so header and body together stay within
  // kMaxMessageBytes. A malformed frame gives no reliable place to find the next one, hence the
  // lasting flag.
  if (protocol::IsMalformed(state)) {
    streamBroken = true;
    return ErrBadMessage;
  }
  if (state != protocol::FrameState::kComplete) {
    needMore = true;
    return kOk;
  }
  // The frame leaves the buffer before it is parsed, so a message that fails to parse is already
  // gone and the next call starts at the following frame.
  std::unique_ptr<NetBuffer> bytes = receiveBuffer.TakeMessage();
  if (bytes == nullptr) return ErrNoMemory;
  std::unique_ptr<protocol::WireMessage> wire;
  if (protocol::WireMessage::Parse(std::move(bytes), wire) != kOk) return ErrBadMessage;
  return Guarded(ErrNoMemory, [&] { out = Message::From(*wire); });
}

Code KestClient::ReadMore(int timeoutMs) {
  std::uint8_t chunk[kReadChunk];
  std::size_t got = 0;
  if (Code c = socket.Read(chunk, sizeof chunk, timeoutMs, got); c != kOk) return c;
  // Grow geometrically: a large message arrives in many reads, and exact
  // growth would copy it again on each one.
  std::int64_t need = static_cast<std::int64_t>(receiveBuffer.Length()) + got;
  // With capacity 16384, 10000 bytes buffered and 16384 read, need is 26384 and the buffer grows
  // to 32768. Doubling stops at kMaxMessageBytes unless need itself is larger, as when the last
  // chunk of a big frame also carries the start of the next. The sums are 64-bit so that doubling
  // cannot overflow.
  if (need > receiveBuffer.Capacity()) {
    std::int64_t grown = std::max<std::int64_t>(need, 2 * std::int64_t{receiveBuffer.Capacity()});
    grown = std::min<std::int64_t>(grown, std::max<std::int64_t>(need, kMaxMessageBytes));
    if (Code c = receiveBuffer.Reserve(static_cast<std::int32_t>(grown)); c != kOk) return c;
  }
  return receiveBuffer.PutBytes(chunk, static_cast<std::int32_t>(got));
}

}  // namespace kest::client
