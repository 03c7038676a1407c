// Several real kest-server nodes sharing their movies through a real
// redis-server, driven by real clients on 127.0.0.1: what users on different
// nodes see of each other, and what a dead node or a lost Redis does to them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/kest_client.h"
#include "cluster/cluster_test_support.h"  // tests/cluster
#include "e2e/server_process_support.h"
#include "support/server_scope.h"

namespace kest::server {
namespace {

using client::KestClient;
using client::Message;
using client::Value;

const char* kBinary = KEST_BINARY_DIR "/apps/kest-server/kest-server";

struct Node {
  std::string name;
  int port = 0;
  std::unique_ptr<testing::TempFolder> folder;
  std::unique_ptr<testing::ServerChild> process;
};

// What a node's Ambly.cfg says of the cluster beyond its name.
struct NodeKeys {
  std::string redisHost = "127.0.0.1";  // an address or a name
  std::string extra;                    // further lines
  bool joins = true;                    // wait until it is in the cluster
};

class ClusterE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis.Start()) << "redis-server must be installed (tools/prereqs.sh)";
  }

  // A node with the movie files every node shares: "chat" tells "@watch" of
  // disconnections, "small" admits two users, "seats" has a group of one seat.
  Node& StartNode(const std::string& name, const NodeKeys& keys = {}) {
    auto node = std::make_unique<Node>();
    node->name = name;
    node->folder = std::make_unique<testing::TempFolder>();
    node->folder->Write("chat.cfg", "notifydisconnect = @watch\n");
    node->folder->Write("small.cfg", "connectionlimit = 2\n");
    node->folder->Write("seats.cfg", "groupsizelimits = @one 1\n");
    // A port found free may be taken by another process before the node binds
    // it: the node is then started again on another.
    for (int attempt = 0; attempt < 3; ++attempt) {
      node->port = testing::FreeLoopbackPort();
      node->folder->Write("Ambly.cfg",
                          "serverport = " + std::to_string(node->port) +
                              "\nbindaddress = 127.0.0.1\nclusterredis = " + keys.redisHost + ":" +
                              std::to_string(redis.Port()) + "\nclusternode = " + name +
                              "\nuserlevel for GetUserIPAddress = 20\n"
                              "userlevel for GetListOfAllMovies = 20\n"
                              "userlevel for DisableMovie = 20\n" +
                              keys.extra);
      node->process =
          std::make_unique<testing::ServerChild>(kBinary, node->folder->Path().string());
      if (!CouldNotBind(*node->process)) break;
      node->process->Stop(SIGKILL, 5000);
    }
    EXPECT_TRUE(node->process->WaitFor("Listening on")) << node->process->Output();
    if (keys.joins) {
      EXPECT_TRUE(node->process->WaitFor("Cluster node " + name + " restored"))
          << node->process->Output();
    }
    nodes.push_back(std::move(node));
    return *nodes.back();
  }

  // True when the process could not bind its port; false once it listens (or
  // when neither shows within the usual wait).
  static bool CouldNotBind(testing::ServerChild& process) {
    for (int waited = 0; waited < 10000; waited += 50) {
      if (process.WaitFor("Listening on", 50)) return false;
      if (process.Output().find("bind() error: 98") != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<KestClient> LogOn(Node& node, const std::string& movie, const std::string& user,
                                    Code expected = kOk) {
    auto client = std::make_unique<KestClient>();
    EXPECT_EQ(client->Connect("127.0.0.1", static_cast<std::uint16_t>(node.port)), kOk);
    EXPECT_EQ(client->Logon(movie, user, "pw"), expected) << user << "@" << node.name;
    return client;
  }

  Message Ask(KestClient& client, const std::string& subject, const Value& value = Value()) {
    Message reply;
    EXPECT_EQ(client.Command(subject, value), kOk);
    EXPECT_EQ(client.Await(subject, 10000, reply, "System"), kOk) << subject;
    return reply;
  }

  // The next message that is no server reply, within a few seconds.
  Message Next(KestClient& client) {
    Message got;
    EXPECT_EQ(client.Receive(10000, got), kOk);
    return got;
  }

  // Nothing more arrives within quietMs.
  void ExpectQuiet(KestClient& client, int quietMs = 300) {
    std::vector<Message> extra;
    (void)client.ReceiveAll(quietMs, extra);
    for (const Message& m : extra) ADD_FAILURE() << "unexpected: " << m.Describe();
  }

  cluster::testing::RedisProcess redis;
  std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(ClusterE2ETest, UsersOnTwoNodesChatInOneMovieAndOneGroup) {
  Node& one = StartNode("one");
  Node& two = StartNode("two");
  auto bob = LogOn(one, "chat", "bob");
  auto alice = LogOn(two, "chat", "alice");
  EXPECT_EQ(Ask(*bob, "JoinGroup", Value::String("@team")).errorCode, kOk);
  EXPECT_EQ(Ask(*alice, "JoinGroup", Value::String("@team")).errorCode, kOk);

  ASSERT_EQ(alice->Send({"@team"}, "Hello", Value::String("hi all")), kOk);
  EXPECT_EQ(Next(*bob).Describe(), "<- alice Hello [@team] code 0 (ok): \"hi all\"");
  EXPECT_EQ(Next(*alice).Describe(), "<- alice Hello [@team] code 0 (ok): \"hi all\"");
  // A message sent right behind a command that asks the cluster waits for its
  // answer, then goes on: nothing is left behind in the node.
  ASSERT_EQ(bob->Command("GetGroupMembers", Value::String("@team")), kOk);
  ASSERT_EQ(bob->Send({"@team"}, "Behind", Value::Integer(1)), kOk);
  EXPECT_EQ(Next(*alice).subject, "Behind");
  EXPECT_EQ(Next(*bob).subject, "GetGroupMembers") << "the answer comes first";
  EXPECT_EQ(Next(*bob).subject, "Behind");

  // A named user on the other node, and everyone: one sender's order is kept.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(alice->Send({i % 2 == 0 ? "bob" : "@AllUsers"}, "n", Value::Integer(i)), kOk);
  }
  for (int i = 0; i < 20; ++i) {
    Message got = Next(*bob);
    EXPECT_EQ(got.value.AsInteger(), i);
  }
  // bob named twice and reached through a group: once per time, as on one server.
  ASSERT_EQ(alice->Send({"bob", "@team", "bob"}, "Thrice", Value::Integer(3)), kOk);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Next(*bob).subject, "Thrice");
  ExpectQuiet(*bob);
}

// A node may name Redis's host by name: it is looked up without holding up the
// node, which then joins the cluster like the others.
TEST_F(ClusterE2ETest, ANodeFindsRedisByHostName) {
  Node& one = StartNode("one");
  NodeKeys byName;
  byName.redisHost = "localhost";
  Node& two = StartNode("two", byName);
  EXPECT_EQ(two.process->Count("finds no address"), 0u) << two.process->Output();
  auto bob = LogOn(one, "chat", "bob");
  auto alice = LogOn(two, "chat", "alice");
  ASSERT_EQ(alice->Send({"bob"}, "Hello", Value::Integer(1)), kOk);
  EXPECT_EQ(Next(*bob).Describe(), "<- alice Hello [bob] code 0 (ok): 1");
}

// A Redis that asks for a password: nodes that give it join, a node that gives
// another serves its own users alone and says so once, and no line of any
// node shows a password.
TEST_F(ClusterE2ETest, NodesGiveRedisItsPasswordAndNeverShowIt) {
  cluster::testing::RedisCli(redis.Port(), "CONFIG SET requirepass 'fish-and-chips'");
  const auto password = [](const std::string& word, bool joins) {
    NodeKeys keys;
    keys.extra = "clusterpassword = " + word + "\n";
    keys.joins = joins;
    return keys;
  };
  Node& one = StartNode("one", password("fish-and-chips", true));
  Node& two = StartNode("two", password("fish-and-chips", true));
  Node& three = StartNode("three", password("fish-and-rice", false));
  auto bob = LogOn(one, "chat", "bob");
  auto alice = LogOn(two, "chat", "alice");
  ASSERT_EQ(alice->Send({"bob"}, "Hello", Value::Integer(1)), kOk);
  EXPECT_EQ(Next(*bob).Describe(), "<- alice Hello [bob] code 0 (ok): 1");

  EXPECT_TRUE(three.process->WaitFor("refused the cluster password")) << three.process->Output();
  auto carol = LogOn(three, "chat", "carol");
  ASSERT_EQ(carol->Send({"carol", "bob"}, "Alone", Value::Integer(2)), kOk);
  EXPECT_EQ(Next(*carol).subject, "Alone") << "served as a single server";
  EXPECT_EQ(three.process->Count("refused the cluster password"), 1u);
  for (Node* node : {&one, &two, &three}) {
    EXPECT_EQ(node->process->Output().find("fish-and"), std::string::npos) << node->name;
  }
  ExpectQuiet(*bob, 100);
}

// The group commands answer for the users of every node, in the orders a
// single server gives, and a group's last seat goes to one node only.
TEST_F(ClusterE2ETest, GroupCommandsAnswerForTheWholeCluster) {
  Node& one = StartNode("one");
  Node& two = StartNode("two");
  auto bob = LogOn(one, "seats", "bob");
  auto alice = LogOn(two, "seats", "alice");
  EXPECT_EQ(Ask(*bob, "JoinGroup", Value::String("@team")).errorCode, kOk);
  EXPECT_EQ(Ask(*alice, "JoinGroup", Value::List({Value::String("@b"), Value::String("@TEAM")}))
                .errorCode,
            kOk);
  Message ignored;
  ASSERT_EQ(alice->Await("JoinGroup", 10000, ignored, "System"), kOk) << "one answer per name";

  struct Row {
    KestClient* client;
    const char* subject;
    Value value;
    const char* answer;
  } rows[] = {
      {bob.get(), "GetGroupMembers", Value::String("@Team"),
       "<- System GetGroupMembers [bob] code 0 (ok): [\"@Team\", \"bob\", \"alice\"]"},
      {alice.get(), "GetGroupMembers", Value::String("@AllUsers"),
       "<- System GetGroupMembers [alice] code 0 (ok): [\"@AllUsers\", \"bob\", \"alice\"]"},
      {bob.get(), "GetGroupList", Value(),
       "<- System GetGroupList [bob] code 0 (ok): [\"@AllUsers\", \"@one\", \"@team\", \"@b\"]"},
      {bob.get(), "GetNewGroupName", Value(),
       "<- System GetNewGroupName [bob] code 0 (ok): \"@RndGroup0\""},
      {alice.get(), "GetNewGroupName", Value(),
       "<- System GetNewGroupName [alice] code 0 (ok): \"@RndGroup1\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.subject);
    EXPECT_EQ(Ask(*row.client, row.subject, row.value).Describe(), row.answer);
  }
  Message count = Ask(*alice, "GetNumberOfMembers", Value::String("@team"));
  EXPECT_EQ(count.Describe(),
            "<- System GetNumberOfMembers [alice] code 0 (ok): [#groupName: \"@team\", "
            "#numberMembers: 2]");

  EXPECT_EQ(Ask(*bob, "JoinGroup", Value::String("@one")).errorCode, kOk);
  EXPECT_EQ(Ask(*alice, "JoinGroup", Value::String("@one")).errorCode, ErrJoinGroup)
      << "the seat is bob's";
  EXPECT_EQ(Ask(*bob, "LeaveGroup", Value::String("@one")).errorCode, kOk);
  EXPECT_EQ(Ask(*alice, "JoinGroup", Value::String("@one")).errorCode, kOk);
}

TEST_F(ClusterE2ETest, AddressesAndMoviesOfEveryNodeAreFound) {
  Node& one = StartNode("one");
  Node& two = StartNode("two");
  auto bob = LogOn(one, "chat", "bob");
  auto alice = LogOn(two, "chat", "alice");
  auto zed = LogOn(two, "zoo", "zed");
  EXPECT_EQ(
      Ask(*bob, "GetUserIPAddress", Value::List({Value::String("alice"), Value::String("nobody")}))
          .Describe(),
      "<- System GetUserIPAddress [bob] code 0 (ok): [#userID: \"alice\", #ipAddress: "
      "\"127.0.0.1\"]");
  Message second;
  ASSERT_EQ(bob->Await("GetUserIPAddress", 10000, second, "System"), kOk);
  EXPECT_EQ(second.Describe(),
            "<- System GetUserIPAddress [bob] code ErrBadUser 0x800414A3: [#userID: \"nobody\", "
            "#ipAddress: \"\"]");
  EXPECT_EQ(Ask(*bob, "GetListOfAllMovies").Describe(),
            "<- System GetListOfAllMovies [bob] code 0 (ok): [\"chat\", \"zoo\"]");
}

// Three nodes: a group message crosses to each other node once, however many
// members are there, and every member gets it once.
TEST_F(ClusterE2ETest, AGroupMessageCrossesToEachOtherNodeOnce) {
  // Redis lists no count for a command it has not run yet.
  const auto publishes = [this] {
    return std::max(0LL, cluster::testing::RedisInfoNumber(redis.Port(), "commandstats",
                                                           "cmdstat_publish:calls="));
  };
  Node& one = StartNode("one");
  Node& two = StartNode("two");
  Node& three = StartNode("three");
  auto sender = LogOn(one, "chat", "sender");
  std::vector<std::unique_ptr<KestClient>> members;
  for (Node* node : {&two, &two, &three, &three}) {
    members.push_back(LogOn(*node, "chat", "m" + std::to_string(members.size())));
    EXPECT_EQ(Ask(*members.back(), "JoinGroup", Value::String("@team")).errorCode, kOk);
  }
  const long long before = publishes();
  ASSERT_EQ(sender->Send({"@team"}, "Once", Value::Integer(7)), kOk);
  for (auto& member : members) {
    EXPECT_EQ(Next(*member).Describe(), "<- sender Once [@team] code 0 (ok): 7");
    ExpectQuiet(*member, 100);
  }
  EXPECT_EQ(publishes() - before, 1) << "one publish for two nodes of four members";
}

// A message to named users crosses only to the nodes that hold them, once per
// node however many of its users are named, and not at all when no other node
// holds one; a group among the recipients takes it to every node of the movie.
TEST_F(ClusterE2ETest, AMessageToNamedUsersCrossesOnlyToTheNodesHoldingThem) {
  Node& one = StartNode("one");
  Node& two = StartNode("two");
  Node& three = StartNode("three");
  auto sender = LogOn(one, "chat", "sender");
  auto near = LogOn(one, "chat", "near");
  auto b1 = LogOn(two, "chat", "b1");
  auto b2 = LogOn(two, "chat", "b2");
  auto c = LogOn(three, "chat", "c");
  const std::map<std::string, KestClient*> users{{"sender", sender.get()},
                                                 {"near", near.get()},
                                                 {"b1", b1.get()},
                                                 {"b2", b2.get()},
                                                 {"c", c.get()}};
  cluster::testing::RedisMonitor monitor(redis.Port());
  ASSERT_TRUE(monitor.Connected());
  std::vector<std::string> lines;
  ASSERT_TRUE(monitor.Drain(lines));

  struct Row {
    std::vector<std::string> to;
    std::map<std::string, int> receives;  // user -> copies
    int toTwo, toThree, toMovie;          // publishes on each channel
  } rows[] = {
      {{"b1"}, {{"b1", 1}}, 1, 0, 0},
      {{"b1", "c"}, {{"b1", 1}, {"c", 1}}, 1, 1, 0},
      {{"b1", "b2", "b1"}, {{"b1", 2}, {"b2", 1}}, 1, 0, 0},
      {{"near", "c"}, {{"near", 1}, {"c", 1}}, 0, 1, 0},
      {{"near"}, {{"near", 1}}, 0, 0, 0},
      {{"nobody", "near"}, {{"near", 1}}, 0, 0, 0},
      {{"b2", "@AllUsers"}, {{"sender", 1}, {"near", 1}, {"b1", 1}, {"b2", 2}, {"c", 1}}, 0, 0, 1},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.to));
    ASSERT_EQ(sender->Send(row.to, "Named", Value::Integer(++n)), kOk);
    for (const auto& [user, copies] : row.receives) {
      for (int i = 0; i < copies; ++i) {
        Message got = Next(*users.at(user));
        EXPECT_EQ(got.subject, "Named") << user;
        EXPECT_EQ(got.value.AsInteger(), n) << user;
      }
    }
    for (const auto& [user, client] : users) ExpectQuiet(*client, 50);
    ASSERT_TRUE(monitor.Drain(lines));
    EXPECT_EQ(cluster::testing::RedisMonitor::Publishes(lines, "{kest}:to:two"), row.toTwo);
    EXPECT_EQ(cluster::testing::RedisMonitor::Publishes(lines, "{kest}:to:three"), row.toThree);
    EXPECT_EQ(cluster::testing::RedisMonitor::Publishes(lines, "{kest}:to:one"), 0u);
    EXPECT_EQ(cluster::testing::RedisMonitor::Publishes(lines, "{kest:chat}:chan"), row.toMovie);
  }
  // The bytes that cross are the sender's own: a recipient on another node
  // reads exactly what one on the sender's node reads.
  ASSERT_EQ(sender->Send({"near", "c"}, "Bytes", Value::String("a\tb\xff")), kOk);
  EXPECT_EQ(Next(*c).Describe(), Next(*near).Describe());
}

// A user that logs on at another node, replacing itself, gets there every
// message sent to it after that logon was answered, in the order sent, while
// one sender keeps sending: the node that holds a name is read at the moment
// each message is published.
TEST_F(ClusterE2ETest, AUserMovedToAnotherNodeGetsWhatFollowsInOrder) {
  Node& one = StartNode("one");
  Node& two = StartNode("two");
  Node& three = StartNode("three");
  auto sender = LogOn(one, "chat", "sender");
  auto before = LogOn(two, "chat", "u");
  constexpr int kCount = 300;
  std::atomic<int> sending{-1};
  std::thread pump([&] {
    for (int i = 0; i < kCount; ++i) {
      sending.store(i);
      if (sender->Send({"u"}, "Seq", Value::Integer(i)) != kOk) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Message first;
  EXPECT_EQ(before->Receive(5000, first), kOk) << "the stream reaches u on two";
  auto after = LogOn(three, "chat", "u");
  // Every message begun after this point follows the logon's answer.
  const int startedBefore = sending.load();
  pump.join();

  std::vector<std::int32_t> got;
  Message m;
  while ((got.empty() || got.back() != kCount - 1) && after->Receive(5000, m) == kOk) {
    got.push_back(m.value.AsInteger());
  }
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) &&
              std::adjacent_find(got.begin(), got.end()) == got.end())
      << "one sender's order";
  const auto missed =
      kCount - 1 - startedBefore -
      std::count_if(got.begin(), got.end(), [&](std::int32_t v) { return v > startedBefore; });
  EXPECT_EQ(missed, 0) << "nothing begun after the logon is lost; " << got.size() << " received, "
                       << "first " << got.front() << ", logon answered at " << startedBefore;
  // The replaced connection saw its part in order too, then was closed.
  std::vector<std::int32_t> old{first.value.AsInteger()};
  Code end = kOk;
  while ((end = before->Receive(5000, m)) == kOk) old.push_back(m.value.AsInteger());
  EXPECT_TRUE(std::is_sorted(old.begin(), old.end()));
  EXPECT_EQ(end, ErrConnectionLost);
}

TEST_F(ClusterE2ETest, NamesAndConnectionLimitsHoldForTheWholeCluster) {
  Node& one = StartNode("one");
  Node& two = StartNode("two");
  auto a = LogOn(one, "small", "a");
  auto b = LogOn(two, "small", "b");
  auto c = LogOn(one, "small", "c", ErrMovieFull);
  // The same name from the same address on another node replaces the user.
  auto again = LogOn(two, "chat", "x");
  auto elsewhere = LogOn(one, "chat", "x");
  Message ignored;
  EXPECT_EQ(again->Receive(10000, ignored), ErrConnectionLost) << "the replaced connection ends";
  ASSERT_EQ(elsewhere->Send({"x"}, "Self", Value::Integer(1)), kOk);
  EXPECT_EQ(Next(*elsewhere).subject, "Self");
}

// DisableMovie on one node ends the movie on every node, and the cluster
// forgets its users: their names and seats are free again.
TEST_F(ClusterE2ETest, DisablingAMovieEndsItOnEveryNode) {
  Node& one = StartNode("one");
  Node& two = StartNode("two");
  auto a = LogOn(one, "small", "a");
  auto b = LogOn(two, "small", "b");
  auto admin = LogOn(one, "lobby", "admin");
  EXPECT_EQ(Ask(*admin, "DisableMovie", Value::String("small")).errorCode, kOk);
  Message ignored;
  EXPECT_EQ(a->Receive(10000, ignored), ErrConnectionLost);
  EXPECT_EQ(b->Receive(10000, ignored), ErrConnectionLost) << "ended on the other node too";
  auto c = LogOn(one, "small", "c");
  auto d = LogOn(two, "small", "d");
}

TEST_F(ClusterE2ETest, AKilledNodesUsersAreGoneWithinFiveSeconds) {
  Node& one = StartNode("one");
  Node& two = StartNode("two");
  auto watcher = LogOn(two, "chat", "watcher");
  EXPECT_EQ(Ask(*watcher, "JoinGroup", Value::String("@watch")).errorCode, kOk);
  EXPECT_EQ(Ask(*watcher, "JoinGroup", Value::String("@team")).errorCode, kOk);
  auto bob = LogOn(one, "chat", "bob");
  EXPECT_EQ(Ask(*bob, "JoinGroup", Value::String("@team")).errorCode, kOk);

  one.process->Stop(SIGKILL, 5000);
  Message notice;
  ASSERT_EQ(watcher->Receive(6000, notice), kOk) << "within 5 s of the kill";
  EXPECT_EQ(notice.Describe(), "<- System Disconnected [@watch] code 0 (ok): \"bob\"");
  EXPECT_EQ(Ask(*watcher, "GetGroupMembers", Value::String("@team")).Describe(),
            "<- System GetGroupMembers [watcher] code 0 (ok): [\"@team\", \"watcher\"]");
  auto bobAgain = LogOn(two, "chat", "bob");
  ExpectQuiet(*watcher);
}

// A node stopped cleanly leaves at once: the notices come well before its
// presence could have expired, and it still exits cleanly.
TEST_F(ClusterE2ETest, AStoppedNodeLeavesAtOnce) {
  Node& one = StartNode("one");
  Node& two = StartNode("two");
  auto watcher = LogOn(two, "chat", "watcher");
  EXPECT_EQ(Ask(*watcher, "JoinGroup", Value::String("@watch")).errorCode, kOk);
  auto bob = LogOn(one, "chat", "bob");
  EXPECT_EQ(Ask(*bob, "JoinGroup", Value::String("@watch")).errorCode, kOk);

  const int status = one.process->Stop(SIGTERM, 5000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Message notice;
  ASSERT_EQ(watcher->Receive(1500, notice), kOk) << "before the 3 s expiry";
  EXPECT_EQ(notice.Describe(), "<- System Disconnected [@watch] code 0 (ok): \"bob\"");
  EXPECT_EQ(Ask(*watcher, "GetGroupMembers", Value::String("@watch")).Describe(),
            "<- System GetGroupMembers [watcher] code 0 (ok): [\"@watch\", \"watcher\"]");
  ExpectQuiet(*watcher);
}

TEST_F(ClusterE2ETest, NodesServeTheirOwnUsersWhileRedisIsAwayAndRestoreItAfter) {
  Node& one = StartNode("one");
  Node& two = StartNode("two");
  auto bob = LogOn(one, "chat", "bob");
  auto alice = LogOn(two, "chat", "alice");
  EXPECT_EQ(Ask(*bob, "JoinGroup", Value::String("@team")).errorCode, kOk);
  EXPECT_EQ(Ask(*alice, "JoinGroup", Value::String("@team")).errorCode, kOk);

  redis.Kill();
  EXPECT_TRUE(one.process->WaitFor("Cluster node one lost Redis at"));
  EXPECT_TRUE(two.process->WaitFor("Cluster node two lost Redis at"));
  // Each node goes on as a single server for its own users.
  ASSERT_EQ(alice->Send({"@team"}, "Local", Value::Integer(1)), kOk);
  EXPECT_EQ(Next(*alice).subject, "Local");
  auto carol = LogOn(two, "chat", "carol");
  EXPECT_EQ(Ask(*carol, "JoinGroup", Value::String("@team")).errorCode, kOk);

  ASSERT_TRUE(redis.Start());
  EXPECT_TRUE(one.process->WaitFor("Cluster node one restored 1 users in Redis."));
  EXPECT_TRUE(two.process->WaitFor("Cluster node two restored 2 users in Redis."));
  EXPECT_EQ(one.process->Count("lost Redis"), 1u) << "the loss is logged once";
  ExpectQuiet(*bob, 100);
  EXPECT_EQ(
      Ask(*bob, "GetNumberOfMembers", Value::String("@team")).Describe(),
      "<- System GetNumberOfMembers [bob] code 0 (ok): [#groupName: \"@team\", #numberMembers: 3]")
      << "every node's groups are back";
  ASSERT_EQ(carol->Send({"@team"}, "Back", Value::Integer(2)), kOk);
  EXPECT_EQ(Next(*bob).Describe(), "<- carol Back [@team] code 0 (ok): 2");
  EXPECT_TRUE(bob->IsConnected());
}

}  // namespace
}  // namespace kest::server
