// Clients that misbehave against the real kest-server program on 127.0.0.1:
// garbage, impossible lengths, byte-at-a-time logons, floods, readers that
// never read, connection churn, an exhausted pool, absurd command content and
// connections that end half-way. Whatever they do, the server stays up, keeps
// serving a well-behaved client promptly, keeps its memory bounded, and stops
// cleanly (exit 0, no sanitizer report) at the end of every test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/kest_client.h"
#include "e2e/server_process_support.h"
#include "foundation/net_buffer.h"
#include "protocol/logon_request.h"
#include "protocol/value_encoding.h"
#include "support/live_server.h"
#include "support/server_scope.h"

namespace kest::server {
namespace {

using client::KestClient;
using client::Message;
using client::Value;
using testing::ConnectLoopback;
using testing::MessageBytes;
using testing::PeerClosesWithin;
using testing::ServerChild;
using testing::StringContent;
using testing::WriteAllBytes;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Memory and time bounds are for the plain build; a sanitized server needs
// room for its red zones and shadow memory, and runs several times slower
// (one JoinGroup of 40000 names takes over a second there on a busy machine).
#if defined(__SANITIZE_ADDRESS__)
constexpr long kRssScale = 4;
constexpr long kTimeScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kRssScale = 4;
constexpr long kTimeScale = 4;
#else
constexpr long kRssScale = 1;
constexpr long kTimeScale = 1;
#endif
#else
constexpr long kRssScale = 1;
constexpr long kTimeScale = 1;
#endif

const char* kServer = KEST_BINARY_DIR "/apps/kest-server/kest-server";
const char* kListening = " Waiting for incoming connections.\n";
const char* kDataLost = "* Data lost sending to a connection.\n";

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void PutInt16(Bytes& out, std::int16_t v) {
  out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void PutInt32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A List header claiming count elements; the elements (if any) follow.
Bytes ListHeader(std::uint32_t count) {
  Bytes out;
  PutInt16(out, static_cast<std::int16_t>(protocol::ValueType::List));
  PutInt32(out, count);
  return out;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The enciphered logon request as a client puts it on the wire.
Bytes LogonBytes(const std::string& movie, const std::string& user, const std::string& key) {
  NetBuffer out;
  EXPECT_EQ(protocol::BuildLogonRequest(out, movie.c_str(), user.c_str(), "pw", key.c_str()), kOk);
  return {out.Data(), out.Data() + out.Length()};
}

class HostileClientsTest : public ::testing::Test {
 protected:
  static constexpr int kWaitMs = 3000;
  // A command's reply to a well-behaved client, however busy the server is
  // with others: generous, so that a loaded test machine does not fail it.
  static constexpr long kPromptMs = 1000 * kTimeScale;

  void SetUp() override { port = testing::FreeLoopbackPort(); }

  void TearDown() override {
    if (!server) return;
    // Whatever the test did, the server is still running and stops cleanly.
    EXPECT_TRUE(server->Running()) << "the server died\n" << server->Output();
    const int status = server->Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << server->Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << server->Output();
    const std::string output = server->Output();
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
      EXPECT_EQ(output.find(report), std::string::npos) << output;
    }
  }

  // Writes the configuration (port and loopback address first) and starts
  // the real program, waiting until it listens.
  void StartServer(const std::string& extra = "") {
    folder.Write("Ambly.cfg", "serverport = " + std::to_string(port) +
                                  "\nbindaddress = 127.0.0.1\nconnectionlimit = 40\n" + extra);
    server = std::make_unique<ServerChild>(kServer, folder.Path().string());
    ASSERT_TRUE(server->WaitFor(kListening)) << server->Output();
  }

  std::unique_ptr<KestClient> Connect() {
    auto client = std::make_unique<KestClient>();
    Code code = ErrNet;
    for (int attempt = 0; attempt < 50 && code != kOk; ++attempt) {
      code = client->Connect("127.0.0.1", static_cast<std::uint16_t>(port));
      if (code != kOk) usleep(20 * 1000);
    }
    EXPECT_EQ(code, kOk) << client->LastError();
    return code == kOk ? std::move(client) : nullptr;
  }

  std::unique_ptr<KestClient> LogOn(const std::string& user, const std::string& movie = "game") {
    auto client = Connect();
    if (!client) return nullptr;
    const Code code = client->Logon(movie, user, "pw");
    EXPECT_EQ(code, kOk) << user << "\n" << server->Output();
    return code == kOk ? std::move(client) : nullptr;
  }

  // Sends a command and waits for its reply; fails the test when none comes.
  Message Ask(KestClient& client, const std::string& subject, const Value& value = Value(),
              int timeoutMs = kWaitMs) {
    Message reply;
    EXPECT_EQ(client.Command(subject, value), kOk) << subject;
    EXPECT_EQ(client.Await(subject, timeoutMs, reply, "System"), kOk) << subject;
    return reply;
  }

  // How long a well-behaved client waits for the answer to GetServerTime.
  long RoundTripMs(KestClient& client) {
    const auto start = Clock::now();
    Message reply;
    if (client.Command("GetServerTime") != kOk) return 1000000;
    if (client.Await("GetServerTime", 10000, reply, "System") != kOk) return 1000000;
    return ElapsedMs(start);
  }

  // The status report, once the server shows no connection in use beyond
  // inUse (bounded).
  bool ConnectionsInUseBecome(int inUse, int milliseconds = 5000) {
    const std::string line = " " + std::to_string(inUse) + " in use.\n";
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (Clock::now() < deadline) {
      const std::size_t mark = server->OutputSize();
      server->Type("R");
      for (int i = 0; i < 20; ++i) {
        usleep(10 * 1000);
        const std::string after = server->OutputFrom(mark);
        if (after.find("# Number of connections:") != std::string::npos) {
          if (after.find(line) != std::string::npos) return true;
          break;
        }
      }
    }
    return false;
  }

  testing::TempFolder folder;
  int port = -1;
  std::unique_ptr<ServerChild> server;
};

// ---- Streams that are not the protocol ----

TEST_F(HostileClientsTest, MalformedStreamsAreDroppedWhileOthersAreServed) {
  StartServer();
  auto watcher = LogOn("watcher");
  ASSERT_NE(watcher, nullptr);

  std::mt19937 random(20261221);
  Bytes noise(8192);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  noise[0] = 0x13;  // never a frame mark
  struct Row {
    const char* name;
    Bytes bytes;
    bool logOnFirst;
  };
  const Row rows[] = {
      {"random bytes", noise, false},
      {"frame mark, then a length of 2^31-1", Concat({0x61, 0x00, 0x7f, 0xff, 0xff, 0xff}, noise),
       false},
      {"frame mark, then a negative length", {0x61, 0x00, 0xff, 0xff, 0xff, 0xfe, 0, 0}, false},
      {"a length of 16 MiB before logon", {0x61, 0x00, 0x01, 0x00, 0x00, 0x00, 0, 0}, false},
      {"a length of 2^31-1 after logon", {0x61, 0x00, 0x7f, 0xff, 0xff, 0xff, 0, 0}, true},
      {"random bytes after logon", noise, true},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<KestClient> hostile =
        row.logOnFirst ? LogOn("hostile" + std::to_string(index++)) : Connect();
    ASSERT_NE(hostile, nullptr);
    const long before = server->RssKb();
    ASSERT_EQ(hostile->SendRaw(row.bytes), kOk);
    // The connection cannot be followed any further: the server ends it
    // instead of collecting its bytes.
    EXPECT_TRUE(PeerClosesWithin(hostile->Descriptor(), 3000)) << server->Output();
    EXPECT_LT(server->RssKb() - before, kRssScale * 8 * 1024);
    EXPECT_LT(RoundTripMs(*watcher), kPromptMs);
  }
}

TEST_F(HostileClientsTest, ByteAtATimeLogonSucceeds) {
  StartServer();
  auto slow = Connect();
  ASSERT_NE(slow, nullptr);
  const Bytes request = LogonBytes("game", "slow", protocol::kDefaultEncryptionKey);
  for (std::uint8_t byte : request) {
    ASSERT_EQ(slow->SendRaw({byte}), kOk);
    usleep(2 * 1000);
  }
  Message reply;
  ASSERT_EQ(slow->Await("Logon", kWaitMs, reply, "System"), kOk) << server->Output();
  EXPECT_EQ(reply.errorCode, kOk);
  EXPECT_EQ(reply.recipients, std::vector<std::string>{"slow"});
}

// ---- Floods ----

TEST_F(HostileClientsTest, BurstOfTinyMessagesDoesNotDelayAnotherClient) {
  StartServer();
  auto flooder = LogOn("flooder");
  auto watcher = LogOn("watcher");
  ASSERT_NE(flooder, nullptr);
  ASSERT_NE(watcher, nullptr);

  // 20000 tiny messages to a user that does not exist, in one write.
  const Bytes one = MessageBytes(kOk, "x", "flooder", {"nobody"}, StringContent(""));
  Bytes burst;
  burst.reserve(one.size() * 20000);
  for (int i = 0; i < 20000; ++i) burst.insert(burst.end(), one.begin(), one.end());
  std::thread sender([&] { (void)WriteAllBytes(flooder->Descriptor(), burst); });

  long worst = 0;
  for (int i = 0; i < 10; ++i) worst = std::max(worst, RoundTripMs(*watcher));
  EXPECT_LT(worst, kPromptMs);
  // The flooder goes away with most of its burst unhandled.
  shutdown(flooder->Descriptor(), SHUT_RDWR);
  sender.join();
  flooder.reset();
  EXPECT_LT(RoundTripMs(*watcher), kPromptMs);
}

TEST_F(HostileClientsTest, ReaderThatNeverReadsLosesDataInsteadOfGrowingTheServer) {
  StartServer("sendoverflowbuffersize = 4096\n");
  auto sink = LogOn("sink");  // never reads from here on
  auto sender = LogOn("sender");
  ASSERT_NE(sink, nullptr);
  ASSERT_NE(sender, nullptr);
  // The kernel lets the sink fall behind soon.
  int small = 4096;
  (void)setsockopt(sink->Descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  // Each message names the sink 100 times: 100 deliveries of 16 KiB per poll.
  const std::vector<std::string> recipients(100, "sink");
  const Bytes message =
      MessageBytes(kOk, "bulk", "sender", recipients, StringContent(std::string(16384, 'z')));
  const long before = server->RssKb();
  for (int i = 0; i < 40; ++i) ASSERT_EQ(sender->SendRaw(message), kOk);

  ASSERT_TRUE(server->WaitFor(kDataLost, 10000)) << server->Output();
  // 40 x 100 x 16 KiB = 64 MiB offered to the sink; what is held for it is
  // capped at 4 KiB, so the server grows by far less than that.
  EXPECT_LT(RoundTripMs(*sender), kPromptMs);
  const long grown = server->RssKb() - before;
  EXPECT_LT(grown, kRssScale * 16 * 1024) << "KiB grown: " << grown;
}

TEST_F(HostileClientsTest, LogonFloodWithWrongKeysLeavesTheServerUsable) {
  // Every client here shares one address, which the flood would make wait
  // for its logons; that delay has tests of its own.
  StartServer("allowmovies = game\naddresslogonfailures = 0\n");
  std::mt19937 random(7);
  const long before = server->RssKb();
  for (int round = 0; round < 3; ++round) {
    std::vector<int> fds;
    for (int c = 0; c < 20; ++c) {
      const int fd = ConnectLoopback(port);
      ASSERT_GE(fd, 0);
      usleep(3 * 1000);  // within what a backlog of 5 takes per poll
      Bytes requests;
      for (int k = 0; k < 10; ++k) {
        // Wrong keys, and with the right key movies that are not allowed.
        const bool rightKey = (k % 2) == 0;
        const std::string movie = rightKey ? "m" + std::to_string(random()) : "game";
        const std::string key =
            rightKey ? protocol::kDefaultEncryptionKey : "wrong key " + std::to_string(random());
        requests = Concat(requests, LogonBytes(movie, "u" + std::to_string(c), key));
      }
      ASSERT_TRUE(WriteAllBytes(fd, requests));
      fds.push_back(fd);
    }
    usleep(300 * 1000);
    for (int fd : fds) testing::CloseWithReset(fd);
  }
  auto good = LogOn("good");
  ASSERT_NE(good, nullptr);
  EXPECT_LT(RoundTripMs(*good), kPromptMs);
  EXPECT_TRUE(ConnectionsInUseBecome(1)) << server->Output();
  EXPECT_LT(server->RssKb() - before, kRssScale * 16 * 1024);
}

// ---- Connections ----

TEST_F(HostileClientsTest, RapidConnectionChurnReturnsEveryConnection) {
  StartServer();
  long afterFirstRound = 0;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 50; ++i) {
      const int fd = ConnectLoopback(port);
      ASSERT_GE(fd, 0);
      // The listen backlog is 5 and the server accepts once per 10 ms poll;
      // faster connects than that only wait in the client's kernel.
      usleep(3 * 1000);
      if (i % 3 == 0) (void)WriteAllBytes(fd, {0x61, 0x00, 0x00});  // a partial header
      if (i % 2 == 0) {
        testing::CloseWithReset(fd);
      } else {
        close(fd);
      }
    }
    ASSERT_TRUE(ConnectionsInUseBecome(0)) << "round " << round << "\n" << server->Output();
    if (round == 0) afterFirstRound = server->RssKb();
  }
  // 200 connections later the memory of the first 50 is all it holds.
  EXPECT_LT(server->RssKb() - afterFirstRound, kRssScale * 4 * 1024);
  auto user = LogOn("after-churn");
  ASSERT_NE(user, nullptr);
  EXPECT_LT(RoundTripMs(*user), kPromptMs);
  EXPECT_EQ(server->Output().find("recycle"), std::string::npos) << server->Output();
}

TEST_F(HostileClientsTest, ExhaustedPoolTurnsClientsAwayAndRecovers) {
  folder.Write("Ambly.cfg", "serverport = " + std::to_string(port) +
                                "\nbindaddress = 127.0.0.1\nconnectionlimit = 5\n");
  server = std::make_unique<ServerChild>(kServer, folder.Path().string());
  ASSERT_TRUE(server->WaitFor(kListening)) << server->Output();

  std::vector<int> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(ConnectLoopback(port));
    ASSERT_GE(held.back(), 0);
  }
  ASSERT_TRUE(ConnectionsInUseBecome(5)) << server->Output();
  const int extra = ConnectLoopback(port);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(PeerClosesWithin(extra, 2000));
  EXPECT_TRUE(
      server->WaitFor("* Connection rejected since server has no more connections.\n", kWaitMs))
      << server->Output();
  close(extra);

  for (int fd : held) close(fd);
  ASSERT_TRUE(ConnectionsInUseBecome(0)) << server->Output();
  std::vector<std::unique_ptr<KestClient>> users;
  for (int i = 0; i < 5; ++i) {
    users.push_back(LogOn("again" + std::to_string(i)));
    ASSERT_NE(users.back(), nullptr);
  }
  EXPECT_LT(RoundTripMs(*users.front()), kPromptMs);
}

TEST_F(HostileClientsTest, ConnectionEndingInsideAMessageIsDropped) {
  StartServer();
  auto watcher = LogOn("watcher");
  ASSERT_NE(watcher, nullptr);
  const Bytes whole =
      MessageBytes(kOk, "x", "cut", {"watcher"}, StringContent(std::string(999, 'q')));
  struct Row {
    const char* name;
    bool reset;
  };
  for (const Row& row : {Row{"orderly close", false}, Row{"reset", true}}) {
    SCOPED_TRACE(row.name);
    auto cut = LogOn("cut");
    ASSERT_NE(cut, nullptr);
    const Bytes half(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
    ASSERT_EQ(cut->SendRaw(half), kOk);
    usleep(50 * 1000);
    if (row.reset) {
      const linger hard{1, 0};  // the close below then resets the connection
      (void)setsockopt(cut->Descriptor(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    cut->Close();
    ASSERT_TRUE(ConnectionsInUseBecome(1)) << server->Output();
    // Nothing of the half message reached anybody.
    std::vector<Message> got;
    (void)watcher->ReceiveAll(100, got);
    EXPECT_TRUE(got.empty());
    EXPECT_LT(RoundTripMs(*watcher), kPromptMs);
  }
}

TEST_F(HostileClientsTest, HalfClosedClientIsTakenForGone) {
  StartServer();
  auto watcher = LogOn("watcher");
  auto half = LogOn("half");
  ASSERT_NE(watcher, nullptr);
  ASSERT_NE(half, nullptr);
  half->ShutdownWrite();
  EXPECT_TRUE(server->WaitFor("half disconnected from movie game.", kWaitMs)) << server->Output();
  EXPECT_TRUE(PeerClosesWithin(half->Descriptor(), kWaitMs));
  EXPECT_LT(RoundTripMs(*watcher), kPromptMs);
}

// ---- Command content ----

TEST_F(HostileClientsTest, AbsurdCommandContentIsAnsweredOrIgnoredSafely) {
  StartServer();
  auto attacker = LogOn("attacker");
  auto watcher = LogOn("watcher");
  ASSERT_NE(attacker, nullptr);
  ASSERT_NE(watcher, nullptr);

  Bytes deep;
  const Bytes level = ListHeader(1);
  for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), level.begin(), level.end());
  struct Row {
    const char* name;
    const char* subject;
    Bytes content;
  };
  const Row rows[] = {
      {"list claiming 2^31-1 names", "GetGroupMembers", ListHeader(0x7fffffffu)},
      {"list claiming 2^31 names", "GetGroupMembers", ListHeader(0x80000000u)},
      {"list claiming 2^31-1 names", "JoinGroup", ListHeader(0x7fffffffu)},
      {"list claiming 2^31-1 names", "GetNumberOfMembers", ListHeader(0x7fffffffu)},
      {"string claiming 2^31-1 bytes", "JoinGroup", {0x00, 0x03, 0x7f, 0xff, 0xff, 0xff}},
      {"100000 nested lists", "JoinGroup", deep},
      {"100000 nested lists", "GetGroupMembers", deep},
      {"property list claiming 2^31-1 pairs", "SetFields", {0x00, 0x0a, 0x7f, 0xff, 0xff, 0xff}},
      {"no content at all", "JoinGroup", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.subject) + ": " + row.name);
    ASSERT_EQ(attacker->SendContent({"System"}, row.subject, row.content), kOk);
    // Some of these get no answer at all; the connection stays usable.
    std::vector<Message> got;
    (void)attacker->ReceiveAll(100, got);
    EXPECT_LT(RoundTripMs(*attacker), kPromptMs) << server->Output();
    EXPECT_LT(RoundTripMs(*watcher), kPromptMs);
  }
}

TEST_F(HostileClientsTest, JoinGroupWithTenThousandNames) {
  StartServer("showcreategroupmessages = 0\nshowjoingroupmessages = 0\n");
  auto attacker = LogOn("attacker");
  auto watcher = LogOn("watcher");
  ASSERT_NE(attacker, nullptr);
  ASSERT_NE(watcher, nullptr);

  std::vector<Value> names;
  for (int i = 0; i < 10000; ++i) names.push_back(Value::String("@g" + std::to_string(i)));
  const Value list = Value::List(names);
  const long before = server->RssKb();
  ASSERT_EQ(attacker->Command("JoinGroup", list), kOk);
  // One reply per name.
  std::vector<Message> replies;
  EXPECT_EQ(attacker->ReceiveCount(10000, 20000, replies), kOk) << replies.size();
  EXPECT_LT(RoundTripMs(*watcher), kPromptMs);
  EXPECT_EQ(Ask(*watcher, "GetGroupList").value.Items().size(), 10001u);
  // Leaving them all gives the memory back to where it was, near enough.
  ASSERT_EQ(attacker->Command("LeaveGroup", list), kOk);
  replies.clear();
  EXPECT_EQ(attacker->ReceiveCount(10000, 20000, replies), kOk) << replies.size();
  EXPECT_EQ(Ask(*watcher, "GetGroupList").value.Items().size(), 1u);
  // A sanitized allocator keeps the many small blocks of 10000 groups in its
  // caches after they are freed (about 190 MB here), so only the plain build
  // can say whether they were given back.
  if (kRssScale == 1) {
    EXPECT_LT(server->RssKb() - before, 16 * 1024);
  }
}

// The server handles a message within one poll, and JoinGroup and LeaveGroup
// look every name up among the movie's groups: one message of 40000 new names
// (600 KB, well within the message size limit) must not keep every other
// client waiting.
TEST_F(HostileClientsTest, OneMessageWithManyGroupNamesDoesNotStallOthers) {
  StartServer("showcreategroupmessages = 0\nshowjoingroupmessages = 0\n");
  auto attacker = LogOn("attacker");
  auto watcher = LogOn("watcher");
  ASSERT_NE(attacker, nullptr);
  ASSERT_NE(watcher, nullptr);
  std::vector<Value> names;
  for (int i = 0; i < 40000; ++i) names.push_back(Value::String("@g" + std::to_string(i)));
  for (const char* subject : {"JoinGroup", "LeaveGroup"}) {
    SCOPED_TRACE(subject);
    ASSERT_EQ(attacker->Command(subject, Value::List(names)), kOk);
    // The first reply comes while the server is still working through the
    // names; the watcher asks now.
    std::vector<Message> replies;
    ASSERT_EQ(attacker->ReceiveCount(1, 10000, replies), kOk);
    EXPECT_LT(RoundTripMs(*watcher), kPromptMs);
    // Not every reply arrives: those beyond the send overflow are dropped.
    (void)attacker->ReceiveAll(1000, replies);
  }
}

// ---- Names a client chooses ----

// User and movie names go into console and log-file lines; a name with a line
// end must not let a client forge lines of its own (an error, a logon) in what
// the operator reads, not even with a refused logon.
TEST_F(HostileClientsTest, NamesCannotForgeConsoleLines) {
  StartServer("allowmovies = game\n");
  const std::string forged = "* Error during initialization: 0.";
  struct Row {
    const char* name;
    std::string movie;
    std::string user;
  };
  const Row rows[] = {
      {"accepted logon, user name", "game", "eve\n" + forged + "\n+ x"},
      {"refused logon, user name", "other", "eve\r\n" + forged + "\n- x"},
      {"refused logon, movie name", "other\n" + forged + "\n- x", "eve"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto client = Connect();
    ASSERT_NE(client, nullptr);
    (void)client->Logon(row.movie, row.user, "pw");
  }
  server->Type("R");
  ASSERT_TRUE(server->WaitFor("# Number of connections:", kWaitMs));
  const std::string output = "\n" + server->Output();
  EXPECT_EQ(output.find("\n" + forged), std::string::npos) << output;
}

}  // namespace
}  // namespace kest::server
