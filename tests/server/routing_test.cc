// Routing as clients see it: who receives a message, how often, and that what
// arrives is exactly what was sent. Real server object, real sockets.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/kest_client.h"
#include "movies/group.h"
#include "movies/movie.h"
#include "protocol/wire_message.h"
#include "server/comrade.h"
#include "support/live_server.h"

namespace kest::server {
namespace {

using client::KestClient;
using client::Message;
using client::Value;
using testing::LiveServerTest;
using testing::MessageBytes;
using testing::StringContent;
using Bytes = std::vector<std::uint8_t>;

// chat: alice, bob, carol, with bob and carol in @team; other: dave.
class RoutingTest : public LiveServerTest {
 protected:
  void SetUp() override {
    StartServer();
    for (const char* name : {"alice", "bob", "carol"}) clients[name] = LogOn("chat", name);
    clients["dave"] = LogOn("other", "dave");
    movies::Movie* chat = server->FindMovie("chat");
    movies::Group* team = nullptr;
    ASSERT_EQ(chat->FindOrCreateGroup("@team", team), kOk);
    ASSERT_EQ(team->AddMember(chat->FindUser("bob")), kOk);
    ASSERT_EQ(team->AddMember(chat->FindUser("carol")), kOk);
    for (auto& [name, client] : clients) ASSERT_NE(client, nullptr) << name;
  }
  // What each client received, by name.
  std::map<std::string, std::vector<Message>> Collect() {
    std::map<std::string, std::vector<Message>> got;
    for (auto& [name, client] : clients) got[name] = Drain(*client, 40);
    return got;
  }

  std::map<std::string, std::unique_ptr<KestClient>> clients;
};

TEST_F(RoutingTest, RecipientsAreReachedAsTheRulesSay) {
  struct Row {
    const char* name;
    std::vector<std::string> recipients;
    std::string senderID;
    std::map<std::string, int> copies;  // by receiver; absent means 0
  };
  const Row rows[] = {
      {"@AllUsers reaches the sender too",
       {"@AllUsers"},
       "alice",
       {{"alice", 1}, {"bob", 1}, {"carol", 1}}},
      {"named and in a named group", {"bob", "@team"}, "alice", {{"bob", 2}, {"carol", 1}}},
      {"named twice", {"bob", "bob"}, "alice", {{"bob", 2}}},
      {"group names ignore case", {"@TEAM"}, "alice", {{"bob", 1}, {"carol", 1}}},
      {"a group needs no membership", {"@team"}, "alice", {{"bob", 1}, {"carol", 1}}},
      {"user names keep their case", {"Bob"}, "alice", {}},
      {"System among others is a user name", {"System", "bob"}, "alice", {{"bob", 1}}},
      {"other movies are not searched", {"dave"}, "alice", {}},
      {"unknown names are skipped",
       {"nobody", "@nogroup", "@", "", "carol"},
       "alice",
       {{"carol", 1}}},
      {"no recipients", {}, "alice", {}},
      {"another user's senderID", {"@AllUsers"}, "bob", {}},
      {"senderID in another case", {"bob"}, "Alice", {}},
      {"senderID with more after a NUL", {"bob"}, std::string("alice\0x", 7), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string& senderID = row.senderID;
    const Bytes content = StringContent(row.name);
    ASSERT_EQ(clients["alice"]->SendRaw(MessageBytes(7, "Note", senderID, row.recipients, content)),
              kOk);
    auto got = Collect();
    for (auto& [name, messages] : got) {
      SCOPED_TRACE(name);
      const int expected = row.copies.count(name) ? row.copies.at(name) : 0;
      ASSERT_EQ(static_cast<int>(messages.size()), expected);
      for (const Message& m : messages) {
        // Exactly what alice sent, errorCode and recipient list included.
        EXPECT_EQ(m.errorCode, 7);
        EXPECT_EQ(m.subject, "Note");
        EXPECT_EQ(m.senderID, senderID);
        EXPECT_EQ(m.recipients, row.recipients);
        EXPECT_EQ(m.content, content);
      }
    }
  }
  // Nothing that was dropped cost anybody the connection.
  for (auto& [name, client] : clients) {
    EXPECT_NE(server->FindUser(name == "dave" ? "other" : "chat", name.c_str()), nullptr) << name;
  }
}

TEST_F(RoutingTest, NothingIsRelayedBeforeLogon) {
  auto stranger = Connect();
  ASSERT_NE(stranger, nullptr);
  PollUntilAwaiting(1);
  // Its senderID is its (still empty) name, so only the missing movie stops it.
  ASSERT_EQ(
      stranger->SendRaw(MessageBytes(0, "Note", "", {"bob", "@AllUsers"}, StringContent("x"))),
      kOk);
  for (auto& [name, messages] : Collect()) EXPECT_TRUE(messages.empty()) << name;
  EXPECT_TRUE(Drain(*stranger).empty());
  // Dropped without a word; the connection may still log on.
  EXPECT_EQ(Run([&] { return stranger->Logon("chat", "erin", "pw"); }), kOk);
}

TEST_F(RoutingTest, OnlySystemAloneGoesToTheDispatcher) {
  // Content of any type comes back byte for byte with an unknown subject.
  NetBuffer encoded;
  ASSERT_EQ(
      Value::PropList({{"n", Value::Float(2.5)}, {"s", Value::String("odd")}}).Encode(encoded),
      kOk);
  const Bytes content(encoded.Data(), encoded.Data() + encoded.Length());
  ASSERT_EQ(
      clients["alice"]->SendRaw(MessageBytes(0, "getservertime", "alice", {"System"}, content)),
      kOk);
  auto got = Collect();
  ASSERT_EQ(got["alice"].size(), 1u);
  const Message& reply = got["alice"][0];
  EXPECT_EQ(reply.errorCode, ErrUnknownCommand);
  EXPECT_EQ(reply.subject, "getservertime");
  EXPECT_EQ(reply.senderID, "System");
  EXPECT_EQ(reply.recipients, (std::vector<std::string>{"alice"}));
  EXPECT_EQ(reply.content, content);
  EXPECT_TRUE(got["bob"].empty());
}

TEST_F(RoutingTest, SeveralSessionsTalkAndLeaveCleanly) {
  ASSERT_EQ(clients["bob"]->Send({"alice", "@team"}, "Hello", Value::String("hi all")), kOk);
  ASSERT_EQ(clients["carol"]->Send({"bob"}, "Reply", Value::Integer(42)), kOk);
  auto got = Collect();
  ASSERT_EQ(got["alice"].size(), 1u);
  EXPECT_EQ(got["alice"][0].value, Value::String("hi all"));
  ASSERT_EQ(got["bob"].size(), 2u);  // his own via @team, then carol's
  EXPECT_EQ(got["bob"][1].value, Value::Integer(42));
  EXPECT_EQ(got["carol"].size(), 1u);
  EXPECT_TRUE(got["dave"].empty());
  for (auto& [name, client] : clients) client->Close();
  for (int i = 0; i < 200 && !server->Movies().empty(); ++i) Poll();
  EXPECT_TRUE(server->Movies().empty());
  EXPECT_EQ(server->ConnectionManager()->InUseCount(), 0);
}

// One message may name only so many recipients: past the limit it is relayed
// to nobody and its sender is told, the connection kept.
TEST_F(LiveServerTest, MessageNamingMoreThanTheLimitIsRefused) {
  StartServer("maxrecipients = 3\n");
  auto alice = LogOn("chat", "alice");
  auto bob = LogOn("chat", "bob");
  ASSERT_NE(alice, nullptr);
  ASSERT_NE(bob, nullptr);
  struct Row {
    const char* name;
    std::vector<std::string> recipients;
    std::size_t bobGets;
  };
  const Row rows[] = {
      {"at the limit", {"bob", "bob", "@AllUsers"}, 3},
      {"one over", {"bob", "bob", "bob", "bob"}, 0},
      {"one over, groups", {"@AllUsers", "@AllUsers", "@AllUsers", "@AllUsers"}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(alice->SendRaw(MessageBytes(0, "Note", "alice", row.recipients, StringContent("x"))),
              kOk);
    const std::vector<Message> toAlice = Drain(*alice, 40);
    EXPECT_EQ(Drain(*bob, 40).size(), row.bobGets);
    if (row.bobGets > 0) {
      EXPECT_EQ(toAlice.size(), 1u);  // her own copy, through @AllUsers
      continue;
    }
    ASSERT_EQ(toAlice.size(), 1u);
    EXPECT_EQ(toAlice[0].errorCode, ErrNoMemory);
    EXPECT_EQ(toAlice[0].subject, "Note");
    EXPECT_EQ(toAlice[0].senderID, "System");
    EXPECT_EQ(toAlice[0].recipients, (std::vector<std::string>{"alice"}));
    EXPECT_EQ(toAlice[0].value, Value::Integer(3));
  }
  EXPECT_NE(server->FindUser("chat", "alice"), nullptr);
}

}  // namespace
}  // namespace kest::server
