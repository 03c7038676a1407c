// Sending with the overflow buffer, and the small conversions of a connection,
// over a scripted network.
#include "net/tcp_socket.h"

#include <gtest/gtest.h>

#include "net/platform/tcp_socket_posix.h"
#include "net_test_support.h"

namespace kest::net {
namespace {

using testing::BufferText;
using testing::FakeConnection;
using testing::LogCapture;
using testing::Pattern;
using testing::PutText;

const char kDataLost[] = "* Data lost sending to a connection.\n";

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override { connection.SetConnected(true); }
  void TearDown() override {
    TCPSocket::SetSendOverflowLimit(TCPSocket::kDefaultSendOverflowLimit);
  }

  Code SendText(const std::string& bytes) {
    NetBuffer message;
    PutText(message, bytes);
    return connection.Send(message);
  }

  LogCapture log;
  FakeConnection connection;
};

TEST_F(SendTest, UnsentRemainderIsBufferedWholeOrDiscardedWhole) {
  struct Row {
    const char* name;
    std::int32_t limit;
    std::int32_t preload;  // bytes already waiting in the overflow
    std::int32_t size;     // the new message; the network takes none of it
    std::int32_t overflowAfter;
    bool lost;
  };
  const Row rows[] = {
      {"4095 bytes stay under the default limit", 4096, 0, 4095, 4095, false},
      {"4096 bytes would reach the limit", 4096, 0, 4096, 0, true},
      {"200 more behind 4000 would pass it", 4096, 4000, 200, 4000, true},
      {"95 more behind 4000 make 4095", 4096, 4000, 95, 4095, false},
      {"96 more behind 4000 make 4096", 4096, 4000, 96, 4000, true},
      {"limit 0 buffers nothing", 0, 0, 1, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeConnection c;
    c.SetConnected(true);
    c.takes = 0;
    NetBuffer preload;
    PutText(preload, Pattern(static_cast<size_t>(row.preload), 1));
    TCPSocket::SetSendOverflowLimit(1 << 20);
    ASSERT_EQ(c.Send(preload), kOk);
    ASSERT_EQ(c.OverflowLength(), row.preload);

    TCPSocket::SetSendOverflowLimit(row.limit);
    log.Clear();
    const std::uint64_t dropped = TCPSocket::DroppedMessages(Transport::kTcp);
    NetBuffer message;
    PutText(message, Pattern(static_cast<size_t>(row.size), 2));
    EXPECT_EQ(c.Send(message), kOk);
    EXPECT_EQ(c.OverflowLength(), row.overflowAfter);
    EXPECT_EQ(log.Count(kDataLost), row.lost ? 1 : 0);
    EXPECT_EQ(TCPSocket::DroppedMessages(Transport::kTcp) - dropped, row.lost ? 1u : 0u);
  }
}

TEST_F(SendTest, PartlyTakenMessageWaitsAndLaterMessagesQueueBehindIt) {
  const std::string first = Pattern(100, 3);
  const std::string second = Pattern(30, 4);
  connection.takes = 40;
  ASSERT_EQ(SendText(first), kOk);
  EXPECT_EQ(connection.wire, first.substr(0, 40));
  EXPECT_EQ(connection.OverflowLength(), 60);

  // The network is full now: the flush takes nothing, and the second message
  // must not be offered ahead of the 60 waiting bytes.
  connection.takes = 0;
  int sendsBefore = connection.rawSends;
  ASSERT_EQ(SendText(second), kOk);
  EXPECT_EQ(connection.rawSends, sendsBefore + 1);  // the flush only
  EXPECT_EQ(connection.OverflowLength(), 90);

  connection.takes = 1 << 30;
  ASSERT_EQ(connection.FlushOverflow(), kOk);
  EXPECT_EQ(connection.OverflowLength(), 0);
  EXPECT_EQ(connection.wire, first + second);
  EXPECT_EQ(log.Count(kDataLost), 0);
}

// A peer must never get part of a message: once a message has begun to leave,
// its rest is kept even past the limit; the limit turns away only messages
// that have not begun.
TEST_F(SendTest, MessageTheNetworkTookInPartIsKeptWholePastTheLimit) {
  const std::string big = Pattern(5000, 5);
  const std::string next = Pattern(30, 6);
  connection.takes = 40;
  ASSERT_EQ(SendText(big), kOk);
  EXPECT_EQ(connection.OverflowLength(), 4960);
  EXPECT_EQ(log.Count(kDataLost), 0);

  connection.takes = 0;
  ASSERT_EQ(SendText(next), kOk);  // not begun, and the overflow is past the limit
  EXPECT_EQ(connection.OverflowLength(), 4960);
  EXPECT_EQ(log.Count(kDataLost), 1);

  connection.takes = 1 << 30;
  ASSERT_EQ(connection.FlushOverflow(), kOk);
  EXPECT_EQ(connection.wire, big);
}

TEST(ReceiveBufferTest, GrowsByDoublingAndGivesMemoryBackAfterALargeMessage) {
  // A 1 MiB message arriving in receives of 8 KiB, as a connection reads it.
  const std::int32_t body = 1 << 20;
  std::string frame = std::string("\x61\x00", 2);
  for (int shift = 24; shift >= 0; shift -= 8)
    frame.push_back(static_cast<char>((body >> shift) & 0xFF));
  frame += Pattern(static_cast<size_t>(body), 8);
  NetBuffer received;
  int growths = 0;
  for (size_t at = 0; at < frame.size(); at += 8192) {
    const std::int32_t before = received.Capacity();
    const std::string piece = frame.substr(at, 8192);
    ASSERT_EQ(
        TCPSocket::AppendReceived(received, reinterpret_cast<const std::uint8_t*>(piece.data()),
                                  static_cast<std::int32_t>(piece.size())),
        kOk);
    if (received.Capacity() != before) ++growths;
  }
  // Exact growth would reallocate (and copy everything so far) on each of
  // the 129 receives.
  EXPECT_LE(growths, 12);
  ASSERT_TRUE(received.HasCompleteMessage());

  // While the message is in the buffer nothing is given back; once it is out,
  // the buffer returns to the size of a small one.
  TCPSocket::GiveBackReceiveMemory(received);
  EXPECT_GE(received.Capacity(), body);
  ASSERT_NE(received.TakeMessage(), nullptr);
  TCPSocket::GiveBackReceiveMemory(received);
  EXPECT_LE(received.Capacity(), TCPSocket::kReceiveKeep);

  // A large message already on its way keeps the room it needs.
  NetBuffer partial;
  const std::string head = frame.substr(0, 100000);
  ASSERT_EQ(TCPSocket::AppendReceived(partial, reinterpret_cast<const std::uint8_t*>(head.data()),
                                      static_cast<std::int32_t>(head.size())),
            kOk);
  TCPSocket::GiveBackReceiveMemory(partial);
  EXPECT_EQ(partial.Length(), 100000);
  EXPECT_EQ(BufferText(partial), head);
}

// Three messages of 100 bytes in one turn to a network that takes 150: what
// the overflow holds afterwards and how many messages are lost, by limit.
struct TurnOverflowRow {
  const char* name;
  std::int32_t limit;
  std::int32_t overflowAfter;
  int lost;
};
const TurnOverflowRow kTurnOverflowRows[] = {
    {"room for everything not taken", 4096, 150, 0},
    // The second message has begun: its rest stays. The third has not, and
    // its 100 bytes behind those 50 reach the limit.
    {"the message not begun is left out", 120, 50, 1},
};

// Within a turn a connection's messages leave together at its end, in one
// call, and what the network does not take is judged message by message as
// if each had been sent alone.
TEST_F(SendTest, MessagesOfOneTurnLeaveInOneCallWithTheOverflowRulesPerMessage) {
  for (const TurnOverflowRow& row : kTurnOverflowRows) {
    SCOPED_TRACE(row.name);
    FakeConnection c;
    c.SetConnected(true);
    c.takes = 150;
    TCPSocket::SetSendOverflowLimit(row.limit);
    log.Clear();
    const std::uint64_t dropped = TCPSocket::DroppedMessages(Transport::kTcp);
    const std::string a = Pattern(100, 1), b = Pattern(100, 2), d = Pattern(100, 3);
    TCPSocket::BeginTurn();
    for (const std::string* text : {&a, &b, &d}) {
      NetBuffer message;
      PutText(message, *text);
      ASSERT_EQ(c.Send(message), kOk);
    }
    EXPECT_EQ(c.rawSends, 0);
    TCPSocket::EndTurn();
    EXPECT_EQ(c.rawSends, 1);
    EXPECT_EQ(c.wire, (a + b).substr(0, 150));
    EXPECT_EQ(c.OverflowLength(), row.overflowAfter);
    EXPECT_EQ(log.Count(kDataLost), row.lost);
    EXPECT_EQ(TCPSocket::DroppedMessages(Transport::kTcp) - dropped,
              static_cast<std::uint64_t>(row.lost));
    c.takes = 1 << 30;
    ASSERT_EQ(c.FlushOverflow(), kOk);
    EXPECT_EQ(c.wire, row.lost == 0 ? a + b + d : a + b);
  }
}

// A turn's sending may stop part-way to take new input: a connection already
// sent begins a new batch with what comes next, one not yet sent carries old
// and new in its one call, and one that goes away mid-turn is simply left out.
TEST_F(SendTest, TurnSentInPartsAddsLaterMessagesToTheBatchesNotYetSent) {
  const std::string first = Pattern(30, 1), second = Pattern(30, 2);
  auto make = [] {
    auto c = std::make_unique<FakeConnection>();
    c->SetConnected(true);
    return c;
  };
  auto send = [](FakeConnection& c, const std::string& text) {
    NetBuffer message;
    PutText(message, text);
    ASSERT_EQ(c.Send(message), kOk);
  };
  std::unique_ptr<FakeConnection> a = make(), b = make(), gone = make(), requeued = make(),
                                  d = make();
  TCPSocket::BeginTurn();
  for (FakeConnection* c : {a.get(), requeued.get(), b.get(), gone.get(), d.get()}) send(*c, first);
  EXPECT_TRUE(TCPSocket::SendPartOfTurn(2));
  EXPECT_EQ(a->rawSends, 1);
  EXPECT_EQ(requeued->rawSends, 1);
  EXPECT_EQ(b->rawSends, 0);
  for (FakeConnection* c : {a.get(), requeued.get(), b.get(), d.get()}) send(*c, second);
  gone.reset();
  requeued.reset();
  EXPECT_TRUE(TCPSocket::SendPartOfTurn(1));
  EXPECT_EQ(b->rawSends, 1);
  EXPECT_EQ(b->wire, first + second);
  EXPECT_EQ(d->rawSends, 0);
  TCPSocket::EndTurn();
  EXPECT_EQ(a->rawSends, 2);
  EXPECT_EQ(a->wire, first + second);
  EXPECT_EQ(b->rawSends, 1);
  EXPECT_EQ(d->rawSends, 1);
  EXPECT_EQ(d->wire, first + second);
  EXPECT_FALSE(TCPSocket::SendPartOfTurn(5));
}

// The operator sees one line for a burst of losses; the count for monitoring
// has every message.
TEST_F(SendTest, EveryDiscardedMessageIsCountedThoughItsLogLinesCollapse) {
  TCPSocket::SetSendOverflowLimit(50);
  connection.takes = 0;
  ASSERT_EQ(SendText(Pattern(40, 1)), kOk);
  const std::uint64_t dropped = TCPSocket::DroppedMessages(Transport::kTcp);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(SendText(Pattern(20, 2)), kOk);
  EXPECT_EQ(connection.OverflowLength(), 40);
  // Lines within a second collapse (a stall of a second would show one more).
  EXPECT_GE(log.Count(kDataLost), 1);
  EXPECT_LT(log.Count(kDataLost), 5);
  EXPECT_EQ(TCPSocket::DroppedMessages(Transport::kTcp) - dropped, 5u);
}

// A connection whose binding sends gathered bytes: shared messages are queued
// by reference, and every run offered to the network is recorded before the
// scripted network takes its share of them.
class SharingConnection : public FakeConnection {
 public:
  Code SendShared(const SharedBytes& message) override { return QueueShared(message); }
  Code RawSendRuns(const OutputQueue::Run* runs, std::size_t count, std::int32_t& sent) override {
    for (std::size_t i = 0; i < count; ++i) runStarts.push_back(runs[i].data);
    return TCPSocket::RawSendRuns(runs, count, sent);
  }
  std::vector<const std::uint8_t*> runStarts;
};

SharedBytes SharedText(const std::string& text) {
  auto buffer = std::make_shared<NetBuffer>();
  PutText(*buffer, text);
  return buffer;
}

// A message fanned out in a turn is one buffer for every recipient: each
// connection's one send points at those very bytes, beside its own reply.
TEST_F(SendTest, SharedMessageOfATurnIsSentFromOneBufferByEveryRecipient) {
  const SharedBytes shared = SharedText(Pattern(300, 9));
  const std::string reply = Pattern(20, 10);
  SharingConnection recipients[3];
  TCPSocket::BeginTurn();
  for (SharingConnection& c : recipients) {
    c.SetConnected(true);
    ASSERT_EQ(c.SendShared(shared), kOk);
    NetBuffer own;
    PutText(own, reply);
    ASSERT_EQ(c.Send(own), kOk);
  }
  EXPECT_EQ(shared.use_count(), 4);
  TCPSocket::EndTurn();
  for (SharingConnection& c : recipients) {
    EXPECT_EQ(c.rawSends, 1);
    ASSERT_EQ(c.runStarts.size(), 2u);
    EXPECT_EQ(c.runStarts[0], shared->Data());
    EXPECT_EQ(c.wire, Pattern(300, 9) + reply);
  }
  EXPECT_EQ(shared.use_count(), 1);
}

// The overflow rules are the same for shared messages, counted in bytes: what
// the network did not take is kept by reference, a message begun is kept
// whole, and one not begun is left out when it would reach the limit.
TEST_F(SendTest, SharedMessagesTheNetworkDidNotTakeWaitByReferenceUnderTheSameRules) {
  for (const TurnOverflowRow& row : kTurnOverflowRows) {
    SCOPED_TRACE(row.name);
    SharingConnection c;
    c.SetConnected(true);
    c.takes = 150;
    TCPSocket::SetSendOverflowLimit(row.limit);
    log.Clear();
    const SharedBytes a = SharedText(Pattern(100, 1)), b = SharedText(Pattern(100, 2)),
                      d = SharedText(Pattern(100, 3));
    TCPSocket::BeginTurn();
    for (const SharedBytes* message : {&a, &b, &d}) ASSERT_EQ(c.SendShared(*message), kOk);
    TCPSocket::EndTurn();
    EXPECT_EQ(c.rawSends, 1);
    EXPECT_EQ(c.OverflowLength(), row.overflowAfter);
    EXPECT_EQ(log.Count(kDataLost), row.lost);
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(b.use_count(), 2);  // its last 50 bytes wait in the overflow
    EXPECT_EQ(d.use_count(), row.lost == 0 ? 2 : 1);

    // Outside a turn the overflow is offered first, and the new message,
    // shared too, waits behind it.
    const SharedBytes e = SharedText(Pattern(30, 4));
    c.takes = 0;
    ASSERT_EQ(c.SendShared(e), kOk);
    c.takes = 1 << 30;
    ASSERT_EQ(c.FlushOverflow(), kOk);
    EXPECT_EQ(c.OverflowLength(), 0);
    const std::string sent =
        Pattern(100, 1) + Pattern(100, 2) + (row.lost == 0 ? Pattern(100, 3) : "") + Pattern(30, 4);
    EXPECT_EQ(c.wire, sent);
    EXPECT_EQ(b.use_count(), 1);
    EXPECT_EQ(e.use_count(), 1);
  }
}

std::int64_t gFakeMicroseconds = 0;
std::int64_t FakeMicroseconds() { return gFakeMicroseconds; }

// Fan-out coalescing, on a clock of the test's own: in a wide turn, relayed
// messages for a connection sent to less than the window ago wait, collecting
// later turns' messages, until the window has passed; a reply takes what is
// held with it at once; a narrow turn or a window of 0 holds nothing.
class CoalescingTest : public SendTest {
 protected:
  static constexpr std::int64_t kWindow = 2000;
  void SetUp() override {
    SendTest::SetUp();
    gFakeMicroseconds = 1000000;
    TCPSocket::SetMicrosecondClock(FakeMicroseconds);
    TCPSocket::SetFanOutWindow(kWindow);
    for (auto& c : group) {
      c = std::make_unique<SharingConnection>();
      c->SetConnected(true);
    }
  }
  void TearDown() override {
    TCPSocket::SetFanOutWindow(TCPSocket::kDefaultFanOutWindowUs);
    TCPSocket::SetFanOutHolding(true);
    TCPSocket::SetMicrosecondClock(nullptr);
    SendTest::TearDown();
  }
  // One turn in which text is relayed to the first `width` members.
  void Relay(const std::string& text, std::size_t width = kWide) {
    const SharedBytes message = SharedText(text);
    TCPSocket::BeginTurn();
    for (std::size_t i = 0; i < width; ++i) ASSERT_EQ(group[i]->SendShared(message), kOk);
    TCPSocket::EndTurn();
  }
  static constexpr std::size_t kWide = TCPSocket::kWideTurn;
  std::unique_ptr<SharingConnection> group[kWide];
};

TEST_F(CoalescingTest, WideFanOutsWithinTheWindowShareOneSendPerMember) {
  const std::string m1 = Pattern(40, 1), m2 = Pattern(40, 2), m3 = Pattern(40, 3);
  Relay(m1);  // nobody was sent anything lately: it leaves at once
  for (auto& c : group) EXPECT_EQ(c->rawSends, 1);
  EXPECT_EQ(TCPSocket::HeldDelayMicroseconds(), -1);

  gFakeMicroseconds += 500;
  Relay(m2);
  for (auto& c : group) EXPECT_EQ(c->wire, m1);
  EXPECT_EQ(TCPSocket::HeldDelayMicroseconds(), kWindow - 500);

  // A reply to a member takes its held message along, in that turn.
  const auto reply = [](SharingConnection& c) {
    TCPSocket::BeginTurn();
    NetBuffer text;
    PutText(text, "reply");
    ASSERT_EQ(c.Send(text), kOk);
    TCPSocket::EndTurn();
  };
  gFakeMicroseconds += 500;
  reply(*group[3]);
  EXPECT_EQ(group[3]->rawSends, 2);
  EXPECT_EQ(group[3]->wire, m1 + m2 + "reply");
  gFakeMicroseconds += 500;
  reply(*group[4]);
  EXPECT_EQ(TCPSocket::HeldDelayMicroseconds(), kWindow - 1500);

  // Due: the next turn sends everything held, with its own message, in one
  // call each. Member 3, sent to half a window ago, goes along to stay in
  // step; member 4, sent to more lately, waits on.
  gFakeMicroseconds += kWindow - 1500;
  EXPECT_EQ(TCPSocket::HeldDelayMicroseconds(), 0);
  Relay(m3);
  for (std::size_t i = 0; i < kWide; ++i) {
    SCOPED_TRACE(i);
    if (i == 3 || i == 4) continue;
    EXPECT_EQ(group[i]->rawSends, 2);
    EXPECT_EQ(group[i]->wire, m1 + m2 + m3);
  }
  EXPECT_EQ(group[3]->wire, m1 + m2 + "reply" + m3);
  EXPECT_EQ(group[4]->wire, m1 + m2 + "reply");
  EXPECT_EQ(TCPSocket::HeldDelayMicroseconds(), 1500);
  gFakeMicroseconds += 1500;
  TCPSocket::BeginTurn();
  TCPSocket::EndTurn();
  EXPECT_EQ(group[4]->wire, m1 + m2 + "reply" + m3);
  EXPECT_EQ(TCPSocket::HeldDelayMicroseconds(), -1);
}

// A long turn (input taken between stretches of its sending) does not keep
// what has come due: the next stretch sends it, and held batches do not use
// up a stretch.
TEST_F(CoalescingTest, HeldBatchThatComesDueMidTurnLeavesWithTheNextStretch) {
  const SharedBytes m1 = SharedText("1"), m2 = SharedText("2"), m3 = SharedText("3");
  TCPSocket::BeginTurn();
  for (auto& c : group) ASSERT_EQ(c->SendShared(m1), kOk);
  EXPECT_FALSE(TCPSocket::SendPartOfTurn(kWide));
  gFakeMicroseconds += 10;
  for (auto& c : group) ASSERT_EQ(c->SendShared(m2), kOk);
  EXPECT_FALSE(TCPSocket::SendPartOfTurn(1));  // every one held, none sent
  for (auto& c : group) EXPECT_EQ(c->wire, "1");
  gFakeMicroseconds += kWindow;
  for (auto& c : group) ASSERT_EQ(c->SendShared(m3), kOk);
  EXPECT_TRUE(TCPSocket::SendPartOfTurn(1));
  EXPECT_EQ(group[0]->wire, "123");
  EXPECT_EQ(group[1]->wire, "1");
  TCPSocket::EndTurn();
  for (auto& c : group) {
    EXPECT_EQ(c->wire, "123");
    EXPECT_EQ(c->rawSends, 2);
  }
}

TEST_F(CoalescingTest, NarrowTurnsAndAWindowOfZeroHoldNothing) {
  struct Row {
    const char* name;
    std::int64_t window;
    std::size_t width;
    bool holding;
  };
  const Row rows[] = {
      {"a turn one connection short of wide", kWindow, kWide - 1, true},
      {"a window of 0", 0, kWide, true},
      {"a host with time to spare", kWindow, kWide, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TCPSocket::SetFanOutWindow(row.window);
    TCPSocket::SetFanOutHolding(row.holding);
    for (auto& c : group) c->rawSends = 0;
    Relay("a", row.width);
    gFakeMicroseconds += 10;
    Relay("b", row.width);
    for (std::size_t i = 0; i < row.width; ++i) EXPECT_EQ(group[i]->rawSends, 2);
    EXPECT_EQ(TCPSocket::HeldDelayMicroseconds(), -1);
    gFakeMicroseconds += 2 * kWindow;
  }
}

// Held batches are not kept waiting once the host says holding no longer
// pays: the next stretch of sending takes them, and the held count stays.
TEST_F(CoalescingTest, HeldBatchesLeaveOnceHoldingStops) {
  Relay("a");
  gFakeMicroseconds += 10;
  const std::uint64_t heldBefore = TCPSocket::HeldBatches();
  Relay("b");
  EXPECT_EQ(TCPSocket::HeldBatches() - heldBefore, kWide);
  TCPSocket::SetFanOutHolding(false);
  EXPECT_EQ(TCPSocket::HeldDelayMicroseconds(), 0);
  TCPSocket::BeginTurn();
  TCPSocket::EndTurn();
  for (auto& c : group) EXPECT_EQ(c->wire, "ab");
  EXPECT_EQ(TCPSocket::HeldDelayMicroseconds(), -1);
}

// A connection that goes away while its batch is held is forgotten: the
// next turn sends the others' and touches nothing freed.
TEST_F(CoalescingTest, ConnectionDestroyedWhileHeldIsLeftOut) {
  Relay("a");
  gFakeMicroseconds += 10;
  Relay("b");
  group[5].reset();
  gFakeMicroseconds += kWindow;
  TCPSocket::BeginTurn();
  TCPSocket::EndTurn();
  for (std::size_t i = 0; i < kWide; ++i) {
    if (i == 5) continue;
    EXPECT_EQ(group[i]->wire, "ab");
  }
  EXPECT_EQ(TCPSocket::HeldDelayMicroseconds(), -1);
}

TEST_F(SendTest, LostConnectionDuringFlushFailsTheSendAndKeepsNothingNew) {
  connection.takes = 10;
  ASSERT_EQ(SendText(Pattern(50)), kOk);
  ASSERT_EQ(connection.OverflowLength(), 40);
  connection.sendFails = ErrConnectionLost;
  EXPECT_EQ(SendText(Pattern(20)), ErrConnectionLost);
  EXPECT_EQ(connection.OverflowLength(), 40);
  EXPECT_EQ(connection.FlushOverflow(), ErrConnectionLost);
}

TEST_F(SendTest, EmptyMessageSendsNothing) {
  EXPECT_EQ(SendText(""), kOk);
  EXPECT_EQ(connection.rawSends, 0);
}

TEST_F(SendTest, ClearOverflowDropsWaitingBytes) {
  connection.takes = 0;
  ASSERT_EQ(SendText(Pattern(10)), kOk);
  connection.ClearOverflow();
  EXPECT_EQ(connection.OverflowLength(), 0);
  connection.takes = 1 << 30;
  ASSERT_EQ(connection.FlushOverflow(), kOk);
  EXPECT_EQ(connection.wire, "");
}

TEST(SendOverflowLimitTest, NegativeValueLeavesTheLimitAlone) {
  TCPSocket::SetSendOverflowLimit(100);
  TCPSocket::SetSendOverflowLimit(-1);
  EXPECT_EQ(TCPSocket::SendOverflowLimit(), 100);
  TCPSocket::SetSendOverflowLimit(TCPSocket::kDefaultSendOverflowLimit);
}

TEST(TCPSocketTest, FormatsTheAddressMostSignificantOctetFirst) {
  struct Row {
    std::uint32_t address;
    const char* text;
  };
  const Row rows[] = {{0x0A000001u, "10.0.0.1"},
                      {0u, "0.0.0.0"},
                      {0x7F000001u, "127.0.0.1"},
                      {0xFFFFFFFFu, "255.255.255.255"},
                      {0xC0A80A64u, "192.168.10.100"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    FakeConnection c;
    c.SetIPAddress(row.address);
    BString out("stale");
    c.FormatIPAddress(out);
    EXPECT_STREQ(out.Text(), row.text);
  }
}

TEST(TCPSocketTest, LogsItsConnectedFlag) {
  LogCapture log;
  FakeConnection c;
  c.LogStatus();
  c.SetConnected(true);
  c.LogStatus();
  EXPECT_EQ(log.Text(), "#     Socket connected: 0.\n#     Socket connected: 1.\n");
}

TEST(TCPSocketPosixTest, WithoutASocketNothingIsReadOrSentAndCloseOnlyClearsTheFlag) {
  LogCapture log;
  TCPSocketPosix c;
  NetBuffer dest;
  EXPECT_EQ(c.Read(dest), kOk);
  EXPECT_EQ(dest.Length(), 0);

  // Not connected: the bytes wait in the overflow, up to the limit.
  NetBuffer message;
  PutText(message, Pattern(100));
  EXPECT_EQ(c.Send(message), kOk);
  EXPECT_EQ(c.OverflowLength(), 100);

  c.SetConnected(true);  // still no socket: nothing may reach descriptor 0
  std::int32_t sent = -1;
  EXPECT_EQ(c.RawSend(message, sent), kOk);
  EXPECT_EQ(sent, 0);

  EXPECT_EQ(c.Close(), kOk);
  EXPECT_FALSE(c.IsConnected());
  EXPECT_EQ(c.GetHandle(), kNoHandle);
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace kest::net
