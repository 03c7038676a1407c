// The hostile-client suite: one test per scenario of the table at the end.
// For each, while the attack runs: the server stays up, a well-behaved client
// in a movie of its own gets its answers (its round trips are measured and
// printed; the target is 50 ms, the assertion only a generous bound, since a
// loaded machine must not fail the build), and the server's peak memory stays
// within the scenario's bound. At the end the server stops cleanly on SIGTERM
// and its output holds no sanitizer report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/kest_client.h"
#include "e2e/hostile/hostile_support.h"
#include "e2e/server_process_support.h"
#include "support/server_scope.h"

namespace kest::hostile {
namespace {

using client::KestClient;
using client::Message;
using client::Value;
using server::testing::ServerChild;

#if defined(__SANITIZE_ADDRESS__)
constexpr long kRssScale = 4;
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kRssScale = 4;
constexpr bool kSanitized = true;
#else
constexpr long kRssScale = 1;
constexpr bool kSanitized = false;
#endif
#else
constexpr long kRssScale = 1;
constexpr bool kSanitized = false;
#endif

const char* kServer = KEST_BINARY_DIR "/apps/kest-server/kest-server";
const char* kListening = " Waiting for incoming connections.\n";
// What a round trip of the well-behaved client should take, and the bound the
// test holds it to (a loaded, sanitized machine is slow; a stall is not).
constexpr long kTargetMs = 50;
constexpr long kBoundMs = kSanitized ? 5000 : 2000;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::string Pad(std::uint32_t i) { return std::to_string(i); }

// ---- The attacks ----

void RandomBytes(Attack& a) {
  std::mt19937 random(20261221);
  Bytes noise(65536);
  auto user = LogOn(a, "game", "noisy");
  for (int round = 0; a.TimeLeft(); ++round) {
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    noise[0] = 0x13;  // never a frame mark
    if (round % 10 == 0 && user) {
      (void)user->SendRaw(noise);  // a logged-on client goes the same way
      user = LogOn(a, "game", "noisy" + Pad(static_cast<std::uint32_t>(round)));
      continue;
    }
    const int fd = Connect(a.port);
    if (fd < 0) continue;
    (void)WriteAllBytes(fd, noise);
    close(fd);
  }
}

void TruncatedAndSplitFrames(Attack& a) {
  auto splitter = LogOn(a, "game", "splitter");
  auto reader = LogOn(a, "game", "reader");
  if (!splitter || !reader) return;
  const Bytes message = Frame(kOk, "Note", "splitter", {"reader"}, StringValue("split"));
  std::mt19937 random(5);
  int sent = 0;
  while (a.TimeLeft()) {
    // A whole message in pieces of 1 to 7 bytes, a moment between them.
    for (std::size_t at = 0; at < message.size();) {
      const std::size_t n = std::min<std::size_t>(1 + random() % 7, message.size() - at);
      (void)splitter->SendRaw(Bytes(message.begin() + static_cast<long>(at),
                                    message.begin() + static_cast<long>(at + n)));
      at += n;
      usleep(500);
    }
    ++sent;
    // A connection that ends inside a frame: header only, or half a message.
    const int fd = Connect(a.port);
    if (fd >= 0) {
      const Bytes logon = LogonRequest("game", "cut", "pw");
      (void)WriteAllBytes(
          fd, Bytes(logon.begin(), logon.begin() + static_cast<long>(logon.size() / 2)));
      if (sent % 2) {
        CloseWithReset(fd);
      } else {
        close(fd);
      }
    }
  }
  // Everything split arrives, whole and in order.
  std::vector<Message> got;
  (void)reader->ReceiveAll(300, got);
  int whole = 0;
  for (const Message& m : got) whole += m.subject == "Note" && m.value == Value::String("split");
  if (whole != sent) {
    a.Problem("split messages: sent " + std::to_string(sent) + ", arrived " +
              std::to_string(whole));
  }
}

void HugeDeclaredLength(Attack& a) {
  const Bytes headers[] = {
      {0x61, 0x00, 0x7f, 0xff, 0xff, 0xff},  // 2 GB
      {0x61, 0x00, 0x80, 0x00, 0x00, 0x00},  // negative
      {0x61, 0x00, 0x40, 0x00, 0x00, 0x00},  // 1 GB
  };
  const Bytes filler(65536, 0x41);
  for (int round = 0; a.TimeLeft(); ++round) {
    const Bytes& header = headers[round % 3];
    if (round % 4 == 0) {
      if (auto user = LogOn(a, "game", "huge" + Pad(static_cast<std::uint32_t>(round)))) {
        (void)user->SendRaw(Concat(header, filler));
        if (!server::testing::PeerClosesWithin(user->Descriptor(), 3000)) {
          a.Problem("a logged-on 2 GB frame was kept");
        }
      }
      continue;
    }
    const int fd = Connect(a.port);
    if (fd < 0) continue;
    (void)WriteAllBytes(fd, Concat(header, filler));
    if (!server::testing::PeerClosesWithin(fd, 3000)) a.Problem("a 2 GB frame was kept");
    close(fd);
  }
}

// Connections that trickle a logon one byte a second: none finishes within
// the logon time-out, and all of them together must not slow anybody.
void SlowConnections(Attack& a) {
  const int count = a.Size(150, 1000);
  const Bytes logon = LogonRequest("game", "slow", "pw");
  std::vector<int> fds;
  for (int i = 0; i < count && a.TimeLeft(); ++i) {
    const int fd = Connect(a.port);
    if (fd >= 0) fds.push_back(fd);
    usleep(2000);  // what the listen backlog takes
  }
  for (std::size_t at = 0; a.TimeLeft(); ++at) {
    for (int& fd : fds) {
      if (fd < 0) continue;
      std::size_t offset = 0;
      const Bytes one{logon[at % logon.size()]};
      if (!WriteSome(fd, one, offset)) {
        close(fd);
        fd = -1;
      }
    }
    sleep(1);
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

// More connections than the pool holds, none of which ever logs on.
void IdleBeyondTheLimit(Attack& a) {
  std::vector<int> fds;
  while (a.TimeLeft()) {
    if (fds.size() < 80) {
      const int fd = Connect(a.port, 500);
      if (fd >= 0) fds.push_back(fd);
    }
    usleep(5000);
  }
  for (int fd : fds) close(fd);
}

// Many connections, each refused logon after logon (a movie that is not
// allowed), pipelined without waiting for the answers.
void LogonFlood(Attack& a) {
  std::mt19937 random(7);
  Bytes burst;
  for (int k = 0; k < 12; ++k) {
    burst = Concat(burst, LogonRequest("closed" + std::to_string(random()), "guess", "pw"));
  }
  std::vector<int> fds;
  while (a.TimeLeft()) {
    const int fd = Connect(a.port, 500);
    if (fd >= 0) {
      (void)WriteAllBytes(fd, burst);
      fds.push_back(fd);
    }
    if (fds.size() >= 30) {
      for (int old : fds) CloseWithReset(old);
      fds.clear();
    }
    usleep(3000);
  }
  for (int fd : fds) CloseWithReset(fd);
}

// A logged-on client that sends commands as fast as it can and never reads a
// single answer.
void FastSenderNeverReads(Attack& a) {
  auto sender = LogOn(a, "game", "deaf");
  if (!sender) return;
  int small = 4096;
  (void)setsockopt(sender->Descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Bytes burst;
  for (int i = 0; i < 200; ++i) {
    burst = Concat(burst, Frame(kOk, "GetGroupList", "deaf", {"System"}, StringValue("")));
  }
  std::size_t offset = 0;
  while (a.TimeLeft()) {
    if (offset == burst.size()) offset = 0;
    if (!WriteSome(sender->Descriptor(), burst, offset)) break;
    usleep(1000);
  }
}

// A member of @AllUsers that reads one byte a second while another member
// keeps sending 16 KiB messages to everybody.
void SlowReaderDuringFanOut(Attack& a) {
  auto slow = LogOn(a, "game", "slow");
  auto sender = LogOn(a, "game", "sender");
  std::vector<std::unique_ptr<KestClient>> others;
  for (int i = 0; i < 5; ++i) others.push_back(LogOn(a, "game", "other" + Pad(i)));
  if (!slow || !sender) return;
  int small = 4096;
  (void)setsockopt(slow->Descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      std::uint8_t byte = 0;
      (void)recv(slow->Descriptor(), &byte, 1, MSG_DONTWAIT);
      sleep(1);
    }
  });
  const Bytes message =
      Frame(kOk, "Fan", "sender", {"@AllUsers"}, StringValue(std::string(16384, 'f')));
  while (a.TimeLeft()) {
    (void)sender->SendRaw(message);
    (void)DrainNow(sender->Descriptor());
    for (auto& other : others) {
      if (other) (void)DrainNow(other->Descriptor());
    }
    usleep(5000);
  }
  done = true;
  trickle.join();
}

// Connect and close at once, as fast as the listener takes them, aiming at
// 1,000 a second.
void ConnectCloseChurn(Attack& a) {
  long made = 0;
  const auto start = Clock::now();
  while (a.TimeLeft()) {
    const int fd = Connect(a.port, 1000);
    if (fd >= 0) {
      ++made;
      if (made % 2) {
        CloseWithReset(fd);
      } else {
        close(fd);
      }
    }
    const long due = made;  // one per millisecond at most
    const long elapsed = ElapsedMs(start);
    if (due > elapsed) usleep(static_cast<useconds_t>((due - elapsed) * 1000));
  }
  std::printf("[ hostile ] churn: %ld connections in %ld ms\n", made, ElapsedMs(start));
}

void NestedAndHugeLists(Attack& a) {
  auto attacker = LogOn(a, "game", "lists");
  if (!attacker) return;
  Bytes deep;
  const Bytes level = ListHeader(1);
  for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), level.begin(), level.end());
  Bytes huge = ListHeader(150000);
  for (int i = 0; i < 150000; ++i) huge = Concat(std::move(huge), {0x00, 0x01, 0, 0, 0, 1});
  const Bytes claims[] = {ListHeader(0x7fffffffu),
                          ListHeader(0x80000000u),
                          {0x00, 0x0a, 0x7f, 0xff, 0xff, 0xff},
                          deep,
                          huge};
  const char* subjects[] = {"JoinGroup",          "LeaveGroup",       "GetGroupMembers",
                            "GetNumberOfMembers", "GetUserIPAddress", "SetFields",
                            "DisableMovie"};
  for (int round = 0; a.TimeLeft(); ++round) {
    for (const char* subject : subjects) {
      const Bytes& content = claims[static_cast<std::size_t>(round) % std::size(claims)];
      (void)attacker->SendRaw(Frame(kOk, subject, "lists", {"System"}, content));
    }
    (void)DrainNow(attacker->Descriptor());
    usleep(20000);
  }
}

// Names of a megabyte: groups to join and leave, members to list, a user to
// send to, and (before logon, where frames are small) a long user name.
void MegabyteNames(Attack& a) {
  auto attacker = LogOn(a, "game", "names");
  if (!attacker) return;
  const std::string name = "@" + std::string(1 << 20, 'n');
  const Bytes join = Frame(kOk, "JoinGroup", "names", {"System"}, StringValue(name));
  const Bytes leave = Frame(kOk, "LeaveGroup", "names", {"System"}, StringValue(name));
  const Bytes members = Frame(kOk, "GetGroupMembers", "names", {"System"}, StringValue(name));
  const Bytes toUser = Frame(kOk, "Note", "names", {name.substr(1)}, StringValue("x"));
  while (a.TimeLeft()) {
    for (const Bytes* message : {&join, &members, &toUser, &leave}) {
      (void)attacker->SendRaw(*message);
      std::vector<Message> got;
      (void)attacker->ReceiveAll(50, got);
    }
    const int fd = Connect(a.port);
    if (fd >= 0) {
      (void)WriteAllBytes(fd, LogonRequest("game", std::string(15000, 'u'), "pw"));
      close(fd);
    }
  }
}

void JoinGroupHundredThousand(Attack& a) {
  auto attacker = LogOn(a, "game", "joiner");
  if (!attacker) return;
  std::vector<std::string> names;
  for (int i = 0; i < 100000; ++i) names.push_back("@g" + std::to_string(i));
  const Bytes list = ListOfStrings(names);
  while (a.TimeLeft()) {
    for (const char* subject : {"JoinGroup", "LeaveGroup"}) {
      (void)attacker->SendRaw(Frame(kOk, subject, "joiner", {"System"}, list));
      // The answers are many; most are lost to the send overflow.
      std::vector<Message> got;
      (void)attacker->ReceiveAll(500, got);
    }
  }
}

// One message naming a user that never reads about 174,000 times.
void Amplification(Attack& a) {
  auto victim = LogOn(a, "game", "v");
  auto attacker = LogOn(a, "game", "amp");
  if (!victim || !attacker) return;
  int small = 4096;
  (void)setsockopt(victim->Descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::vector<std::string> recipients(174000, "v");
  const Bytes message = Frame(kOk, "Amp", "amp", recipients, StringValue(std::string(64, 'a')));
  while (a.TimeLeft()) {
    (void)attacker->SendRaw(message);
    std::vector<Message> got;
    (void)attacker->ReceiveAll(200, got);
  }
}

// ---- The suite ----

constexpr const char* kAnyPending = "maxpendingperaddress = 0\n";

const Scenario kScenarios[] = {
    // name, config, long-form config, seconds short and long, growth bound, attack.
    // Every attacker shares the loopback address; where an attack needs more
    // connections awaiting logon from it than the per-address limit admits,
    // the limit is off (it has a scenario of its own, IdleBeyondTheLimit).
    {"RandomBytes", kAnyPending, "", 3, 30, 8 * 1024, RandomBytes},
    {"TruncatedAndSplitFrames", kAnyPending, "", 3, 30, 4 * 1024, TruncatedAndSplitFrames},
    {"HugeDeclaredLength", kAnyPending, "", 3, 30, 8 * 1024, HugeDeclaredLength},
    {"SlowConnections", std::string(kAnyPending) + "connectionlimit = 200\n",
     "connectionlimit = 1050\n", 5, 40, 16 * 1024, SlowConnections},
    {"IdleBeyondTheLimit", "connectionlimit = 40\n", "", 3, 30, 4 * 1024, IdleBeyondTheLimit},
    {"LogonFlood", "allowmovies = game watch\n", "", 4, 60, 8 * 1024, LogonFlood},
    {"FastSenderNeverReads", "", "", 3, 30, 8 * 1024, FastSenderNeverReads},
    {"SlowReaderDuringFanOut", "", "", 3, 30, 8 * 1024, SlowReaderDuringFanOut},
    {"ConnectCloseChurn", "", "", 4, 30, 8 * 1024, ConnectCloseChurn},
    {"NestedAndHugeLists", "", "", 3, 30, 16 * 1024, NestedAndHugeLists},
    {"MegabyteNames", std::string(kAnyPending) + "maxmessagesize = 4194304\n", "", 3, 30, 24 * 1024,
     MegabyteNames},
    {"JoinGroupHundredThousand", "maxmessagesize = 4194304\nshowcreategroupmessages = 0\n", "", 4,
     60, 40 * 1024, JoinGroupHundredThousand},
    {"Amplification", "", "", 3, 30, 8 * 1024, Amplification},
};

class HostileSuite : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    // Some attacks hold a thousand sockets; the server is started after this
    // and inherits the same limit.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      (void)setrlimit(RLIMIT_NOFILE, &files);
    }
    port = server::testing::FreeLoopbackPort();
  }

  // How long the well-behaved client waits for GetServerTime; -1 when the
  // answer does not come within 10 s.
  long RoundTripMs(KestClient& client) {
    const auto start = Clock::now();
    Message reply;
    if (client.Command("GetServerTime") != kOk) return -1;
    if (client.Await("GetServerTime", 10000, reply, "System") != kOk) return -1;
    return ElapsedMs(start);
  }

  server::testing::TempFolder folder;
  int port = -1;
};

TEST_P(HostileSuite, ServerStaysUpAndServesOthers) {
  const Scenario& scenario = GetParam();
  folder.Write("Ambly.cfg", "serverport = " + std::to_string(port) +
                                "\nbindaddress = 127.0.0.1\nshowjoingroupmessages = 0\n" +
                                scenario.config + (LongForm() ? scenario.longConfig : ""));
  ServerChild server(kServer, folder.Path().string());
  // The pool is made one connection a poll: a thousand take ten seconds.
  ASSERT_TRUE(server.WaitFor(kListening, 30000)) << server.Output();

  Attack attack;
  attack.port = port;
  attack.longForm = LongForm();
  auto watcher = LogOn(attack, "watch", "watcher");
  ASSERT_NE(watcher, nullptr) << server.Output();
  ASSERT_GE(RoundTripMs(*watcher), 0);
  const long rssBefore = server.RssKb();

  const int seconds = attack.longForm ? scenario.longSeconds : scenario.shortSeconds;
  attack.deadline = Clock::now() + std::chrono::seconds(seconds);
  std::thread attacker([&] { scenario.run(attack); });

  std::vector<long> trips;
  while (Clock::now() < attack.deadline) {
    trips.push_back(RoundTripMs(*watcher));
    if (trips.back() < 0) break;
    usleep(50 * 1000);
  }
  attacker.join();
  trips.push_back(RoundTripMs(*watcher));

  ASSERT_TRUE(server.Running()) << "the server died\n" << server.Output();
  const long peak = server.PeakRssKb();
  const long bound = scenario.rssGrowthKb * kRssScale;
  std::vector<long> sorted = trips;
  std::sort(sorted.begin(), sorted.end());
  const long worst = sorted.back() < 0 || sorted.front() < 0 ? -1 : sorted.back();
  const long median = sorted[sorted.size() / 2];
  std::printf(
      "[ hostile ] %s (%s form, %d s): round trip median %ld ms, worst %ld ms over %zu "
      "(target %ld ms); peak memory +%ld KiB (bound %ld KiB); log %zu bytes\n",
      scenario.name, attack.longForm ? "long" : "short", seconds, median, worst, trips.size(),
      kTargetMs, peak - rssBefore, bound, server.OutputSize());
  RecordProperty("worst_round_trip_ms", static_cast<int>(worst));
  RecordProperty("median_round_trip_ms", static_cast<int>(median));
  RecordProperty("peak_rss_growth_kb", static_cast<int>(peak - rssBefore));

  for (const std::string& problem : attack.problems) ADD_FAILURE() << problem;
  EXPECT_GE(sorted.front(), 0) << "the well-behaved client got no answer\n" << server.Output();
  EXPECT_LT(worst, kBoundMs);
  EXPECT_LT(peak - rssBefore, bound);

  watcher.reset();
  const int status = server.Stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << server.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << server.Output();
  const std::string output = server.Output();
  for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    EXPECT_EQ(output.find(report), std::string::npos) << output.substr(0, 20000);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, HostileSuite, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace kest::hostile
