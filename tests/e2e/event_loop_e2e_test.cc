// The real kest-server program on 127.0.0.1, for what its loop makes of
// arriving input: it is handled when it arrives, not on a tick, so one
// sender is not held to one message per tick, and a client that floods the
// server does not hold up another client's command.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/kest_client.h"
#include "e2e/server_process_support.h"
#include "support/live_server.h"
#include "support/server_scope.h"

namespace kest::server {
namespace {

using client::KestClient;
using client::Message;
using client::Value;
using testing::ServerChild;
using testing::TempFolder;
using Clock = std::chrono::steady_clock;

const char* kServer = KEST_BINARY_DIR "/apps/kest-server/kest-server";

double MsSince(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

class EventLoopProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = testing::FreeLoopbackPort();
    ASSERT_GT(port, 0);
    folder.Write("Ambly.cfg", "serverport = " + std::to_string(port) +
                                  "\nbindaddress = 127.0.0.1\nconnectionlimit = 20\n"
                                  "sendoverflowbuffersize = 1048576\n");
    server = std::make_unique<ServerChild>(kServer, folder.Path().string());
    ASSERT_TRUE(server->WaitFor("# Listening on ")) << server->Output();
  }
  void TearDown() override {
    const int status = server->Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server->Output();
    EXPECT_EQ(server->Output().find("Sanitizer"), std::string::npos) << server->Output();
  }
  // A logged-on client; the test fails (and it is null) otherwise.
  std::unique_ptr<KestClient> LogOn(const std::string& user) {
    auto client = std::make_unique<KestClient>();
    Code code = ErrNet;
    for (int attempt = 0; attempt < 50 && code != kOk; ++attempt) {
      code = client->Connect("127.0.0.1", static_cast<std::uint16_t>(port));
      if (code != kOk) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(code, kOk) << client->LastError();
    if (code != kOk) return nullptr;
    code = client->Logon("game", user, "pw");
    EXPECT_EQ(code, kOk) << server->Output();
    return code == kOk ? std::move(client) : nullptr;
  }

  TempFolder folder;
  int port = 0;
  std::unique_ptr<ServerChild> server;
};

// One sender, messages to itself as fast as it can write them: all arrive,
// in order, at far more than one per 10 ms.
TEST_F(EventLoopProgramTest, OneSenderGetsWellOverAHundredMessagesASecondThroughInOrder) {
  auto alice = LogOn("alice");
  ASSERT_NE(alice, nullptr);
  constexpr int kMessages = 2000;
  const Clock::time_point start = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_EQ(alice->Send({"alice"}, "n", Value::Integer(i)), kOk);
    }
  });
  std::vector<Message> got;
  const Code received = alice->ReceiveCount(kMessages, 20000, got);
  sender.join();
  const double ms = MsSince(start);
  ASSERT_EQ(received, kOk) << got.size() << " arrived";
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(got[static_cast<size_t>(i)].value.AsInteger(), i) << "out of order at " << i;
  }
  const double perSecond = kMessages / (ms / 1000.0);
  std::printf("one sender: %d messages in %.0f ms, %.0f a second\n", kMessages, ms, perSecond);
  // A tick-bound loop manages 100 a second at best, 20 s for these; the
  // margin here is wide enough for a loaded machine and a sanitized build.
  EXPECT_GT(perSecond, 400.0);
}

// Several senders flood one group wider than a stretch of the turn's sending,
// so input keeps arriving while a fan-out is being sent and is taken part-way
// through it: every member still gets every message once, each sender's in
// the order sent.
TEST_F(EventLoopProgramTest, FloodsFannedOutToAWideGroupArriveWholeAndInOrder) {
  constexpr int kSenders = 3, kMembers = 16, kMessages = 300;
  std::vector<std::unique_ptr<KestClient>> members;
  for (int i = 0; i < kMembers; ++i) {
    members.push_back(LogOn("m" + std::to_string(i)));
    ASSERT_NE(members.back(), nullptr);
    ASSERT_EQ(members.back()->Command("JoinGroup", Value::String("@fan")), kOk);
    Message joined;
    ASSERT_EQ(members.back()->Await("JoinGroup", 10000, joined, "System"), kOk);
    ASSERT_EQ(joined.errorCode, kOk);
  }
  std::vector<std::unique_ptr<KestClient>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(LogOn("s" + std::to_string(i)));
    ASSERT_NE(senders.back(), nullptr);
  }
  std::vector<std::thread> sending;
  for (auto& sender : senders) {
    sending.emplace_back([&sender] {
      for (int n = 0; n < kMessages; ++n) {
        if (sender->Send({"@fan"}, "n", Value::Integer(n)) != kOk) return;
      }
    });
  }
  std::vector<std::vector<Message>> got(kMembers);
  std::vector<Code> received(kMembers, ErrNet);
  std::vector<std::thread> receiving;
  for (int i = 0; i < kMembers; ++i) {
    receiving.emplace_back([&, i] {
      received[static_cast<size_t>(i)] = members[static_cast<size_t>(i)]->ReceiveCount(
          kSenders * kMessages, 30000, got[static_cast<size_t>(i)]);
    });
  }
  for (std::thread& t : sending) t.join();
  for (std::thread& t : receiving) t.join();
  for (int i = 0; i < kMembers; ++i) {
    SCOPED_TRACE("member " + std::to_string(i));
    ASSERT_EQ(received[static_cast<size_t>(i)], kOk) << got[static_cast<size_t>(i)].size();
    std::map<std::string, std::int64_t> next;
    for (const Message& m : got[static_cast<size_t>(i)]) {
      ASSERT_EQ(m.value.AsInteger(), next[m.senderID]++) << "from " << m.senderID;
    }
    for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next["s" + std::to_string(s)], kMessages);
  }
}

// While one client floods the server with messages, another's command is
// answered about as fast as on an idle server: the flood waits its turn,
// one message per pass, behind everybody else.
TEST_F(EventLoopProgramTest, FloodingClientDoesNotHoldUpAQuietClientsReply) {
  auto flooder = LogOn("flooder");
  auto quiet = LogOn("quiet");
  ASSERT_TRUE(flooder && quiet);
  const std::vector<std::uint8_t> content = testing::StringContent(std::string(2000, 'x'));
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    while (flooding) {
      if (flooder->SendContent({"nobody"}, "flood", content) != kOk) break;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the flood is under way
  std::vector<double> rounds;
  for (int i = 0; i < 30; ++i) {
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(quiet->Command("GetServerTicks"), kOk);
    Message reply;
    ASSERT_EQ(quiet->Await("GetServerTicks", 10000, reply, "System"), kOk);
    rounds.push_back(MsSince(start));
  }
  flooding = false;
  flooder->ShutdownWrite();
  flood.join();
  std::sort(rounds.begin(), rounds.end());
  const double median = rounds[rounds.size() / 2];
  std::printf("quiet client under a flood: median %.2f ms, worst %.2f ms\n", median, rounds.back());
  // Generous: a reply waits for at most one message of the flooder's per
  // pass; a few milliseconds even on a loaded machine.
  EXPECT_LT(median, 25.0);
}

// The times the process has been switched out since it started (it sleeps in
// its wait, or the system took the processor); -1 when it cannot be read.
long ContextSwitches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long total = -1;
  std::string line;
  while (std::getline(status, line)) {
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      if (line.rfind(key, 0) == 0)
        total = (total < 0 ? 0 : total) + std::stol(line.substr(std::string(key).size()));
    }
  }
  return total;
}

// With the HTTP port open and a WebSocket client connected, a server with
// nothing to do sleeps in its wait: the port's sockets wake it when they have
// something, nothing wakes it on a timer (a port polled every 2 ms would be
// woken some 500 times a second), and everything runs on one thread.
TEST(EventLoopWebPortTest, IdleServerWithTheHttpPortOpenIsNotWokenOnATimer) {
  TempFolder folder;
  const int port = testing::FreeLoopbackPort();
  const int webPort = testing::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  ASSERT_GT(webPort, 0);
  folder.Write("Ambly.cfg", "serverport = " + std::to_string(port) +
                                "\nwebsocketport = " + std::to_string(webPort) +
                                "\nbindaddress = 127.0.0.1\nconnectionlimit = 20\n");
  ServerChild server(kServer, folder.Path().string());
  ASSERT_TRUE(server.WaitFor("# Listening on ")) << server.Output();
  const int fd = testing::ConnectLoopback(webPort);
  ASSERT_GE(fd, 0);
  const std::string upgrade =
      "GET /kest HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_TRUE(
      testing::WriteAllBytes(fd, std::vector<std::uint8_t>(upgrade.begin(), upgrade.end())));
  std::string response;
  char buffer[512];
  while (response.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << "no handshake answer: " << response;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(response.rfind("HTTP/1.1 101 ", 0), 0u) << response;

  // A quiet second, looked at once the start-up and the handshake are over.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = ContextSwitches(server.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after = ContextSwitches(server.Pid());
  ASSERT_GE(before, 0);
  std::printf("idle server with a WebSocket client: %ld wake-ups in a second\n", after - before);
  EXPECT_LT(after - before, 50);
  const auto tasks = std::filesystem::path("/proc") / std::to_string(server.Pid()) / "task";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tasks),
                          std::filesystem::directory_iterator()),
            1);
  ::close(fd);
  const int status = server.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.Output();
}

}  // namespace
}  // namespace kest::server
