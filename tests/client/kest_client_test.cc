#include "client/kest_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/loopback_server.h"
#include "client/value_print.h"
#include "protocol/logon_request.h"
#include "protocol/wire_bytes.h"
#include "protocol/wire_message.h"
#include "support/wait_until.h"

namespace kest::client {
namespace {

using protocol::WireMessage;
using protocol::testing::Bytes;
using protocol::testing::Concat;
using protocol::testing::Hex;
using testing::LoopbackServer;
using Clock = std::chrono::steady_clock;

// Encodes the content first, because BuildInto takes it as finished bytes. A failed step marks the
// test as failed but does not stop it, so the bytes returned may then be incomplete.
Bytes MessageBytes(Code code, const char* subject, const char* sender,
                   const std::vector<BString>& recipients, const Value& content) {
  NetBuffer body;
  EXPECT_EQ(content.Encode(body), kOk);
  NetBuffer out;
  EXPECT_EQ(WireMessage::BuildInto(out, code, subject, sender, recipients, body), kOk);
  return Bytes(out.Data(), out.Data() + out.Length());
}

// The user travels as the only recipient. The refused row passes an empty name, which makes one
// empty recipient, not an empty list.
Bytes LogonReply(Code code, const char* user) {
  return MessageBytes(code, "Logon", "System", {user}, Value::String("chat"));
}

// What the stand-in server read, as the server's own parser sees it.
struct Received {
  Code errorCode = 0;
  std::string subject, sender;
  std::vector<std::string> recipients;
  Bytes content;
};

// Returns false with out unchanged when the bytes do not parse. Recipients are appended, so out
// must be a fresh Received, or those of an earlier message would stay in front.
bool ParseReceived(const Bytes& bytes, Received& out) {
  auto buffer =
      std::make_unique<NetBuffer>(bytes.data(), static_cast<std::int32_t>(bytes.size()), false);
  std::unique_ptr<WireMessage> message;
  if (WireMessage::Parse(std::move(buffer), message) != kOk) return false;
  out.errorCode = message->ErrorCode();
  BString field;
  message->GetSubject(field);
  out.subject = field.Text();
  message->GetSender(field);
  out.sender = field.Text();
  for (std::int32_t i = 0; i < message->RecipientCount(); ++i) {
    message->GetRecipient(i, field);
    out.recipients.push_back(field.Text());
  }
  // The bytes are copied because message is destroyed on return, while out lives on in the test.
  WireMessage::Content content = message->ContentBytes();
  out.content.assign(content.data, content.data + content.length);
  return true;
}

// The cast drops the fraction, so 149.9 ms counts as 149. The steady clock keeps a change of the
// system time out of the result.
std::int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(KestClient, LogonSendsEncipheredCredentialsAndReturnsTheReplyCode) {
  struct Row {
    const char* name;
    const char* key;
    Code replyCode;
  };
  const Row rows[] = {
      {"accepted, default key", protocol::kDefaultEncryptionKey, kOk},
      {"accepted, own key", "another shared key", kOk},
      {"refused", protocol::kDefaultEncryptionKey, ErrBadUser},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The handler fills these two in, so they are read only after server.Join() below.
    Received request;
    bool gotRequest = false;
    const Bytes notice = MessageBytes(kOk, "Notice", "alice", {"bob"}, Value::Integer(7));
    LoopbackServer server([&](int fd) {
      Bytes bytes;
      gotRequest = LoopbackServer::ReadMessage(fd, bytes) && ParseReceived(bytes, request);
      // Something else first; then the reply, cut inside its header and its content.
      Bytes reply = LogonReply(row.replyCode, row.replyCode == kOk ? "bob" : "");
      // The cuts count from the start of both messages. The first piece carries the whole notice
      // and one byte of the reply; the second ends at byte 7 of the reply, one byte past its
      // six-byte frame header.
      LoopbackServer::WriteInPieces(fd, Concat({notice, reply}),
                                    {notice.size() + 1, notice.size() + 7, notice.size() + 30});
      LoopbackServer::WaitForClose(fd);
    });

    KestClient client;
    ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), kOk) << client.LastError();
    EXPECT_EQ(client.Logon("chat", "bob", "secret", row.key), row.replyCode);
    // A refusal is still an answer, so the reply is kept with its code and value. Only a logon
    // that got no answer leaves LogonReply() empty, as the time-out test shows.
    ASSERT_TRUE(client.LogonReply().has_value());
    EXPECT_EQ(client.LogonReply()->errorCode, row.replyCode);
    EXPECT_EQ(client.LogonReply()->value, Value::String("chat"));
    EXPECT_EQ(client.UserName(), row.replyCode == kOk ? "bob" : "");

    // The message that came before the reply was held back, not lost.
    Message held;
    ASSERT_EQ(client.Receive(1000, held), kOk);
    EXPECT_EQ(held.subject, "Notice");
    EXPECT_EQ(held.value, Value::Integer(7));
    // The client closes before the Join because the handler is still in WaitForClose; the other
    // way round, the Join would wait for a close that comes after it.
    client.Close();
    server.Join();

    ASSERT_TRUE(gotRequest);
    EXPECT_EQ(request.subject, "Logon");
    EXPECT_EQ(request.sender, "bob");
    EXPECT_EQ(request.recipients, std::vector<std::string>{"System"});
    Bytes plain = request.content;
    // Applying the cipher with the row's key to the received bytes gives the plain value back, so
    // the same call enciphers and deciphers.
    protocol::ApplyLogonCipher(row.key, plain.data(), static_cast<std::int32_t>(plain.size()));
    // Shows that the content really was enciphered: had the client sent it plain, the call above
    // would have had to leave it unchanged to pass here.
    EXPECT_NE(plain, request.content);
    Value credentials;
    ASSERT_EQ(Value::FromBytes(plain.data(), static_cast<std::int32_t>(plain.size()), credentials),
              kOk);
    EXPECT_EQ(credentials,
              Value::List({Value::String("chat"), Value::String("bob"), Value::String("secret")}));
  }
}

// Two messages go out as one run of bytes, cut at different places. Each row must give the same
// two messages, since TCP keeps no message boundaries.
TEST(KestClient, MessagesAreCutFromTheStreamHoweverTheyArrive) {
  const Bytes first = MessageBytes(kOk, "Chat", "alice", {"bob", "@team"},
                                   Value::PropList({{"text", Value::String("hello")}}));
  const Bytes second =
      MessageBytes(ErrBadGroupName, "JoinGroup", "System", {"bob"}, Value::String("@x"));
  const Bytes both = Concat({first, second});
  // Cuts at 1 up to size - 1 leave pieces of one byte each. Neither 0 nor the full size is listed,
  // as those would make an empty piece.
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < both.size(); ++i) everyByte.push_back(i);
  struct Row {
    const char* name;
    std::vector<std::size_t> cuts;
  };
  // A frame header is six bytes long, so a cut at 3 halves the first one, and first.size() + 4
  // delivers the first message together with four bytes of the second header.
  const Row rows[] = {
      {"both in one write", {}},
      {"every byte apart", everyByte},
      {"cut inside the frame header", {3}},
      {"cut at the boundary", {first.size()}},
      {"second header with the first", {first.size() + 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackServer server([&](int fd) {
      LoopbackServer::WriteInPieces(fd, both, row.cuts, row.cuts.size() > 10 ? 1 : 20);
      LoopbackServer::WaitForClose(fd);
    });
    KestClient client;
    // Connects by name where the other tests use the dotted address, so the client's name lookup
    // is covered too.
    ASSERT_EQ(client.Connect("localhost", server.Port()), kOk) << client.LastError();
    std::vector<Message> got;
    ASSERT_EQ(client.ReceiveCount(2, 5000, got), kOk);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].senderID, "alice");
    EXPECT_EQ(got[0].recipients, (std::vector<std::string>{"bob", "@team"}));
    EXPECT_EQ(got[0].value, Value::PropList({{"text", Value::String("hello")}}));
    EXPECT_EQ(got[1].errorCode, ErrBadGroupName);
    EXPECT_EQ(got[1].Describe(),
              "<- System JoinGroup [bob] code ErrBadGroupName 0x800414BE: \"@x\"");
    // Nothing may stay behind once both messages are taken; a leftover byte would shift the start
    // of the next frame.
    EXPECT_EQ(client.BufferedBytes(), 0);
  }
}

TEST(KestClient, SendFramesMessagesAsTheServerReadsThem) {
  std::vector<Received> seen;
  LoopbackServer server([&](int fd) {
    Bytes bytes;
    if (!LoopbackServer::ReadMessage(fd, bytes)) return;
    Bytes reply = LogonReply(kOk, "bob");
    LoopbackServer::WriteAll(fd, reply.data(), reply.size());
    // Reads the four messages sent below and then returns without waiting for a close, which is
    // why server.Join() works here while the client is still connected. A failed read ends the
    // loop early, and the size check then fails.
    for (int i = 0; i < 4 && LoopbackServer::ReadMessage(fd, bytes); ++i) {
      Received r;
      if (ParseReceived(bytes, r)) seen.push_back(r);
    }
  });
  KestClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), kOk);
  // The logon has to succeed first: the name it sets is the sender of the later messages that give
  // none of their own.
  ASSERT_EQ(client.Logon("chat", "bob", "pw"), kOk);
  const Value chat = Value::List({Value::Integer(1), Value::Symbol("b")});
  EXPECT_EQ(client.Send({"alice", "@team"}, "Chat", chat), kOk);
  EXPECT_EQ(client.Command("JoinGroup", Value::String("@team")), kOk);
  EXPECT_EQ(client.Command("GetGroupList"), kOk);
  // The explicit sender and error code replace the defaults, and the three bytes go out as they
  // are, without being encoded as a value.
  EXPECT_EQ(client.SendContent({"alice"}, "Raw", {0xDE, 0xAD, 0xBE}, "mallory", ErrNet), kOk);
  server.Join();

  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].subject, "Chat");
  EXPECT_EQ(seen[0].sender, "bob");
  EXPECT_EQ(seen[0].recipients, (std::vector<std::string>{"alice", "@team"}));
  Value content;
  ASSERT_EQ(Value::FromBytes(seen[0].content.data(),
                             static_cast<std::int32_t>(seen[0].content.size()), content),
            kOk);
  EXPECT_EQ(content, chat);

  EXPECT_EQ(seen[1].recipients, std::vector<std::string>{"System"});
  EXPECT_EQ(seen[1].sender, "bob");
  // Two bytes of type, a four-byte length of 5, the five characters of "@team" and a pad byte that
  // the length does not count. The pad brings the text to an even size.
  EXPECT_EQ(seen[1].content, Hex("00 03 00 00 00 05 40 74 65 61 6D 00"));
  // A command without an argument carries the empty string.
  EXPECT_EQ(seen[2].subject, "GetGroupList");
  // The same type with length 0: no characters, and so no pad byte.
  EXPECT_EQ(seen[2].content, Hex("00 03 00 00 00 00"));

  EXPECT_EQ(seen[3].sender, "mallory");
  EXPECT_EQ(seen[3].errorCode, ErrNet);
  EXPECT_EQ(seen[3].content, Hex("DE AD BE"));
}

TEST(KestClient, ClosedConnectionIsReportedAfterWhatArrivedWhole) {
  const Bytes whole = MessageBytes(kOk, "Last", "System", {"bob"}, Value::Integer(1));
  LoopbackServer server([&](int fd) {
    // Nine bytes are a full six-byte frame header and three bytes of what it announces, so this
    // second message has begun but can never be completed.
    Bytes halfOfAnother(whole.begin(), whole.begin() + 9);
    LoopbackServer::WriteAll(fd, whole.data(), whole.size());
    LoopbackServer::WriteAll(fd, halfOfAnother.data(), halfOfAnother.size());
  });
  KestClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), kOk);
  server.Join();  // the server has closed its end

  Message m;
  ASSERT_EQ(client.Receive(2000, m), kOk);
  EXPECT_EQ(m.subject, "Last");
  Message untouched;
  // A marker to show that a failed Receive leaves the caller's message as it was.
  untouched.subject = "untouched";
  EXPECT_EQ(client.Receive(2000, untouched), ErrConnectionLost);
  // The loss is lasting: asking again without any wait gives the same code, not a time-out.
  EXPECT_EQ(client.Receive(0, untouched), ErrConnectionLost);
  EXPECT_EQ(untouched.subject, "untouched");

  // Writes into the closed connection fail once the peer's reset is back.
  Code sent = kOk;
  int i = 0;
  (void)kest::testing::WaitUntil([&] {
    // An early send can still return kOk, because the system accepts the bytes before the peer has
    // answered. WaitUntil's own result is dropped, as the check on sent also catches a wait that
    // ran out.
    sent = client.Send({"alice"}, "Hello", Value::Integer(i++));
    return sent != kOk;
  });
  EXPECT_EQ(sent, ErrConnectionLost);
}

TEST(KestClient, SilenceIsATimeOutNotAFailure) {
  LoopbackServer server([](int fd) {
    Bytes bytes;
    LoopbackServer::ReadMessage(fd, bytes);  // the logon, left unanswered
    LoopbackServer::WaitForClose(fd);
  });
  KestClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), kOk);

  Clock::time_point start = Clock::now();
  Message m;
  EXPECT_EQ(client.Receive(150, m), kTimedOut);
  // The lower bound allows 10 ms for rounding and timer grain; the upper one is wide so that a
  // slow machine does not fail the test.
  EXPECT_GE(MillisecondsSince(start), 140);
  EXPECT_LT(MillisecondsSince(start), 2000);

  // A logon that times out sets neither reply nor user name, yet it keeps the connection open, and
  // the next Receive reports silence again, not a loss.
  EXPECT_EQ(client.Logon("chat", "bob", "pw", protocol::kDefaultEncryptionKey, 150), kTimedOut);
  EXPECT_FALSE(client.LogonReply().has_value());
  EXPECT_EQ(client.UserName(), "");
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.Receive(0, m), kTimedOut);
}

TEST(KestClient, UnreadableStreamsAreRefused) {
  const Bytes good = MessageBytes(kOk, "After", "System", {"bob"}, Value::Integer(2));
  // Frame right, fields wrong: a recipient count that cannot fit.
  Bytes misfit = MessageBytes(kOk, "S", "x", {}, Value::Integer(1));
  // The offset is 22: six bytes of frame header, four more, and six each for the one-letter
  // subject and sender (length, letter, pad). The frame's own length stays right, so the client
  // can still find where the next message starts.
  protocol::testing::PatchInt32(misfit, 6 + 4 + 6 + 6, 0x7FFFFFFF);
  struct Row {
    const char* name;
    Bytes bytes;
    bool goesOn;  // the stream can be followed after the bad message
  };
  // Where the frame header itself is wrong, the end of the message is unknown and the stream
  // cannot be followed, even with a good message behind it. The two length rows carry hardly
  // anything after the header, so the refusal must come from the header alone; FF FF FF F0 is -16
  // as a signed number.
  const Row rows[] = {
      {"not a frame mark", Concat({Hex("48 54 54 50 2F 31"), good}), false},
      {"second frame mark wrong", Concat({Hex("61 01 00 00 00 00"), good}), false},
      {"declared length beyond the cap", Hex("61 00 7F FF FF FF 00 00"), false},
      {"negative declared length", Hex("61 00 FF FF FF F0"), false},
      {"fields that do not fit", Concat({misfit, good}), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackServer server([&](int fd) {
      LoopbackServer::WriteAll(fd, row.bytes.data(), row.bytes.size());
      LoopbackServer::WaitForClose(fd);
    });
    KestClient client;
    ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), kOk);
    Message m;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(client.Receive(3000, m), ErrBadMessage);
    EXPECT_LT(MillisecondsSince(start), 2000);  // known at once, no waiting for more
    EXPECT_EQ(client.StreamBroken(), !row.goesOn);
    if (row.goesOn) {
      ASSERT_EQ(client.Receive(3000, m), kOk);
      EXPECT_EQ(m.subject, "After");
    } else {
      // A broken stream stays broken: the good message behind the first two rows is never
      // delivered.
      EXPECT_EQ(client.Receive(0, m), ErrBadMessage);
    }
  }
}

TEST(KestClient, ContentThatIsNoValueIsKeptRaw) {
  LoopbackServer server([](int fd) {
    NetBuffer out;
    NetBuffer content;
    (void)content.PutBytes(Hex("00 05 01 02").data(), 4);
    (void)WireMessage::BuildInto(out, kOk, "Odd", "alice", {"bob"}, content);
    // Built into the same buffer behind the first message, so both leave in one write. This relies
    // on BuildInto appending to what out already holds.
    NetBuffer empty;
    (void)WireMessage::BuildInto(out, kOk, "Empty", "alice", {"bob"}, empty);
    LoopbackServer::WriteAll(fd, out.Data(), static_cast<std::size_t>(out.Length()));
    LoopbackServer::WaitForClose(fd);
  });
  KestClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), kOk);
  std::vector<Message> got;
  ASSERT_EQ(client.ReceiveCount(2, 3000, got), kOk);
  // Content that does not decode is no error for Receive: the message arrives with its header
  // fields and raw bytes, and only valueDecoded tells the difference.
  EXPECT_FALSE(got[0].valueDecoded);
  EXPECT_EQ(got[0].content, Hex("00 05 01 02"));
  EXPECT_EQ(got[0].Describe(),
            "<- alice Odd [bob] code 0 (ok): <4 bytes not a value: 00 05 01 02>");
  EXPECT_FALSE(got[1].valueDecoded);
  EXPECT_EQ(got[1].Describe(), "<- alice Empty [bob] code 0 (ok): (no content)");
}

TEST(KestClient, DescribeQuotesHeaderFieldsThatWouldBlurTheLine) {
  struct Row {
    const char* name;
    std::string sender, subject;
    std::vector<std::string> recipients;
    const char* line;
  };
  // A blank, comma, bracket or quote would read as part of the line's own layout, so a field
  // holding one is quoted and escaped. Each field is judged alone: in the second row only the
  // subject gets quotes.
  const Row rows[] = {
      {"plain names stay bare",
       "alice",
       "Chat",
       {"bob", "@team"},
       "<- alice Chat [bob, @team] code 0 (ok): 1"},
      {"blank in the subject",
       "alice",
       "Hi there",
       {"bob"},
       "<- alice \"Hi there\" [bob] code 0 (ok): 1"},
      {"comma and bracket in recipients",
       "alice",
       "Chat",
       {"a,b", "x]"},
       "<- alice Chat [\"a,b\", \"x]\"] code 0 (ok): 1"},
      {"control bytes never reach the terminal raw",
       "al\x1b[2Jice",
       "S\tx",
       {"b\nob"},
       "<- \"al\\x1B[2Jice\" \"S\\tx\" [\"b\\nob\"] code 0 (ok): 1"},
      {"a quote in the sender", "a\"b", "Chat", {"bob"}, "<- \"a\\\"b\" Chat [bob] code 0 (ok): 1"},
      {"an empty recipient stays empty",
       "System",
       "Logon",
       {""},
       "<- System Logon [] code 0 (ok): 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Message m;
    m.senderID = row.sender;
    m.subject = row.subject;
    m.recipients = row.recipients;
    m.value = Value::Integer(1);
    // Set by hand because nothing was received; when it is false, Describe writes about the raw
    // content and not the value.
    m.valueDecoded = true;
    EXPECT_EQ(m.Describe(), row.line);
  }
}

TEST(KestClient, NoServerIsANetworkFailure) {
  KestClient client;
  // Nobody listens on the port, so the system refuses at once and the limit of 1000 is not what
  // ends the attempt.
  EXPECT_EQ(client.Connect("127.0.0.1", LoopbackServer::UnusedPort(), 1000), ErrNet);
  EXPECT_NE(client.LastError().find("refused"), std::string::npos) << client.LastError();
  EXPECT_FALSE(client.IsConnected());
  Message m;
  // Without a connection, receiving and sending both report ErrConnectionLost; ErrNet is the
  // answer of the failed Connect alone.
  EXPECT_EQ(client.Receive(0, m), ErrConnectionLost);
  EXPECT_EQ(client.Command("GetServerTime"), ErrConnectionLost);
}

}  // namespace
}  // namespace kest::client
