// A request naming a hundred thousand groups or users, seen by its sender and
// by another user of the movie: the other user is served while it is under
// way, what the other user does meanwhile shows in its later answers, its
// sender's answers are all there in order with its next request answered
// after them, and a sender that goes half-way leaves nothing behind. Real
// server object and sockets; the test polls the server itself, so "meanwhile"
// means "between two polls", not a time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/kest_client.h"
#include "foundation/log_message.h"
#include "foundation/net_buffer.h"
#include "net/tcp_socket.h"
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
using Clock = std::chrono::steady_clock;

constexpr int kNames = 100000;
// Enough for many turns; fewer than kNames, as the listings only read.
constexpr int kListingNames = 20000;
constexpr const char* kMarker = "GetServerTicks";

Value NameList(const std::vector<std::string>& names) {
  std::vector<Value> items;
  items.reserve(names.size());
  for (const std::string& name : names) items.push_back(Value::String(name));
  return Value::List(std::move(items));
}

std::vector<std::string> Numbered(const std::string& stem, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(stem + std::to_string(i));
  return names;
}

// The name an answer is about: the String itself, a list's first item, or
// the first property's value.
std::string AnsweredName(const Message& reply) {
  const Value& v = reply.value;
  if (v.Is(Value::Kind::List)) return v.Items().empty() ? "" : v.Items().front().Text();
  if (v.Is(Value::Kind::PropList)) {
    return v.Properties().empty() ? "" : v.Properties().front().value.Text();
  }
  return v.Text();
}

class LongRequestTest : public LiveServerTest {
 protected:
  void SetUp() override {
    // Every answer is kept for its reader, however many: the test reads them
    // all and counts them.
    StartServer(
        "sendoverflowbuffersize = 268435456\nshowjoingroupmessages = 0\n"
        "maxmessagesize = 4194304\nuserlevel for GetUserIPAddress = 20\n");
    big = LogOn("chat", "big");
    quiet = LogOn("chat", "quiet");
    ASSERT_NE(big, nullptr);
    ASSERT_NE(quiet, nullptr);
  }
  void TearDown() override {
    net::TCPSocket::SetSendOverflowLimit(net::TCPSocket::kDefaultSendOverflowLimit);
  }

  // One poll, then whatever each client has been sent by then.
  void Step() {
    Poll();
    for (auto [client, into] : {std::pair{big.get(), &toBig}, std::pair{quiet.get(), &toQuiet}}) {
      Message m;
      while (client != nullptr && client->IsConnected() && client->Receive(0, m) == kOk) {
        into->push_back(m);
      }
    }
  }
  // Steps until done holds; false when it does not within a minute.
  bool StepUntil(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (Clock::now() > deadline) return false;
      Step();
    }
    return true;
  }
  std::size_t AnswersTo(const std::vector<Message>& got, const std::string& subject) const {
    std::size_t n = 0;
    for (const Message& m : got) n += m.subject == subject ? 1 : 0;
    return n;
  }

  // The server's end of user's connection; -1 when the user is not there.
  int ServerSide(const std::string& user) {
    Comrade* comrade = server->FindUser("chat", BString(user.c_str()));
    return comrade != nullptr && comrade->Socket() != nullptr ? comrade->Socket()->GetHandle() : -1;
  }
  // Sends a command and waits, without polling, until all its bytes are on
  // the server's end of the connection, so the next poll reads them.
  void Deliver(KestClient& client, const std::string& user, const std::string& subject,
               const Value& value) {
    const int fd = ServerSide(user);
    ASSERT_GE(fd, 0);
    int before = 0;
    ASSERT_EQ(::ioctl(fd, FIONREAD, &before), 0);
    ASSERT_EQ(client.Command(subject, value), kOk);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    int unread = 0;
    while (::ioctl(fd, FIONREAD, &unread) == 0 && unread <= before && Clock::now() < deadline) {
      usleep(1000);
    }
    ASSERT_GT(unread, before) << "the server never got " << subject;
  }
  // Closes the client and waits, without polling, until the server's end sees
  // the end of the stream.
  void CloseAndDeliver(std::unique_ptr<KestClient>& client, const std::string& user) {
    const int fd = ServerSide(user);
    ASSERT_GE(fd, 0);
    client->Close();
    pollfd watch{fd, POLLIN | POLLRDHUP, 0};
    ASSERT_EQ(::poll(&watch, 1, 20000), 1) << "the server never saw the close";
  }

  // The long request from big, then its next request (the marker); returns
  // once big has its first answer. All but the request's last byte is
  // written while the server polls, the rest with the marker after that, so
  // no part of the request is handled before the test steps.
  void StartLongRequest(const std::string& subject, const std::vector<std::string>& names) {
    NetBuffer content;
    ASSERT_EQ(NameList(names).Encode(content), kOk);
    Bytes request = MessageBytes(kOk, subject, "big", {"System"},
                                 Bytes(content.Data(), content.Data() + content.Length()));
    Bytes tail(request.end() - 1, request.end());
    request.pop_back();
    const Bytes marker = MessageBytes(kOk, kMarker, "big", {"System"}, StringContent(""));
    tail.insert(tail.end(), marker.begin(), marker.end());
    ASSERT_EQ(Run([&] { return big->SendRaw(request); }), kOk);
    ASSERT_EQ(big->SendRaw(tail), kOk);
    ASSERT_TRUE(StepUntil([&] { return AnswersTo(toBig, subject) > 0; }))
        << "no answer to " << subject;
  }
  // Steps until big's marker is answered; then big's answers are checked to
  // be one per name, in order, all before the marker's. They are left in
  // toBig, the marker's taken off.
  void FinishLongRequest(const std::string& subject, const std::vector<std::string>& names) {
    ASSERT_TRUE(StepUntil([&] { return AnswersTo(toBig, kMarker) > 0; }));
    ASSERT_EQ(toBig.size(), names.size() + 1);
    EXPECT_EQ(toBig.back().subject, kMarker);
    toBig.pop_back();
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_EQ(toBig[i].subject, subject) << i;
      ASSERT_EQ(AnsweredName(toBig[i]), names[i]) << i;
    }
  }

  std::unique_ptr<KestClient> big;
  std::unique_ptr<KestClient> quiet;
  std::vector<Message> toBig;
  std::vector<Message> toQuiet;
};

// Joining or leaving a hundred thousand groups: a user asking meanwhile sees
// the work half done, and the sender's answers are those of one walk over the
// names (the group limit, 10000 by default, counted across the turns).
TEST_F(LongRequestTest, OthersAreAnsweredWhileALongJoinOrLeaveIsUnderWay) {
  // The join makes the groups the leave then leaves, and deletes.
  struct Row {
    const char* subject;
    Code failure;                 // the answer past the 10000th name
    std::int32_t firstMeanwhile;  // members of the first and of the 10000th
    std::int32_t lastMeanwhile;   // group while the request is under way
  };
  const Row rows[] = {
      {"JoinGroup", ErrJoinGroup, 1, 0},
      {"LeaveGroup", ErrLeaveGroup, 0, 1},
  };
  constexpr int kSucceeding = 10000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.subject);
    toBig.clear();
    toQuiet.clear();
    const std::vector<std::string> names = Numbered("@g", kNames);
    StartLongRequest(row.subject, names);
    const std::string last = "@g" + std::to_string(kSucceeding - 1);
    Deliver(*quiet, "quiet", "GetNumberOfMembers", NameList({"@g0", last}));
    ASSERT_TRUE(StepUntil([&] { return AnswersTo(toQuiet, "GetNumberOfMembers") == 2; }));
    // Answered before big's request was through: the first group is done
    // with, the last not yet reached.
    EXPECT_LT(AnswersTo(toBig, row.subject), names.size());
    EXPECT_EQ(toQuiet[0].value.Find("numberMembers")->AsInteger(), row.firstMeanwhile);
    EXPECT_EQ(toQuiet[1].value.Find("numberMembers")->AsInteger(), row.lastMeanwhile);

    FinishLongRequest(row.subject, names);
    for (int i = 0; i < kNames; ++i) {
      ASSERT_EQ(toBig[static_cast<std::size_t>(i)].errorCode, i < kSucceeding ? kOk : row.failure)
          << i;
    }
    Deliver(*quiet, "quiet", "GetNumberOfMembers", NameList({last}));
    ASSERT_TRUE(StepUntil([&] { return AnswersTo(toQuiet, "GetNumberOfMembers") == 3; }));
    EXPECT_EQ(toQuiet[2].value.Find("numberMembers")->AsInteger(), row.lastMeanwhile == 0 ? 1 : 0);
  }
}

// Asking many times about a group or a user: what another user
// does after the first answer shows in the later ones, once, and stays.
TEST_F(LongRequestTest, ALongListingSeesWhatOthersDidMeanwhile) {
  struct Row {
    const char* subject;
    const char* asked;
    // What the other user does once the first answer has come.
    std::function<void()> meanwhile;
    // What an answer tells: the state before and after that.
    std::function<int(const Message&)> state;
    int before;
    int after;
  };
  const auto joinX = [&] { Deliver(*quiet, "quiet", "JoinGroup", Value::String("@x")); };
  const Row rows[] = {
      {"GetNumberOfMembers", "@x", joinX,
       [](const Message& m) { return m.value.Find("numberMembers")->AsInteger(); }, 0, 1},
      {"GetGroupMembers", "@x", joinX,
       [](const Message& m) { return static_cast<int>(m.value.Items().size()) - 1; }, 0, 1},
      {"GetUserIPAddress", "quiet", [&] { CloseAndDeliver(quiet, "quiet"); },
       [](const Message& m) { return m.errorCode == kOk ? 1 : 0; }, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.subject);
    if (quiet == nullptr || !quiet->IsConnected()) quiet = LogOn("chat", "quiet");
    ASSERT_NE(quiet, nullptr);
    toBig.clear();
    const std::vector<std::string> names(kListingNames, row.asked);
    StartLongRequest(row.subject, names);
    row.meanwhile();
    FinishLongRequest(row.subject, names);
    // One change, somewhere after the first answer and before the last.
    std::size_t changes = 0;
    for (std::size_t i = 1; i < toBig.size(); ++i) {
      changes += row.state(toBig[i]) != row.state(toBig[i - 1]) ? 1 : 0;
    }
    EXPECT_EQ(row.state(toBig.front()), row.before);
    EXPECT_EQ(row.state(toBig.back()), row.after);
    EXPECT_EQ(changes, 1u);
    // Leave @x for the next row.
    if (quiet != nullptr && quiet->IsConnected()) {
      EXPECT_EQ(Ask(*quiet, "LeaveGroup", Value::String("@x")).errorCode, kOk);
    }
  }
}

// A sender that goes half-way through joining a hundred thousand groups: the
// rest of its request goes with it, and so do the groups it had made.
TEST_F(LongRequestTest, ASenderGoneHalfWayLeavesNothingBehind) {
  server->SetShown(kShowGroupCreated, true);
  StartLongRequest("JoinGroup", Numbered("@g", kNames));
  CloseAndDeliver(big, "big");
  ASSERT_TRUE(StepUntil([&] { return server->FindUser("chat", "big") == nullptr; }));
  Poll(3);

  const Message groups = Ask(*quiet, "GetGroupList");
  ASSERT_EQ(groups.value.Items().size(), 1u);
  EXPECT_EQ(groups.value.Items()[0].Text(), "@AllUsers");
  // The groups made before it went, and no more: far fewer than the limit.
  const std::string log = capture.Text();
  std::size_t created = 0;
  for (std::size_t at = log.find("Created group"); at != std::string::npos;
       at = log.find("Created group", at + 1)) {
    ++created;
  }
  EXPECT_GT(created, 0u);
  EXPECT_LT(created, 10000u);
  // The movie goes on as before.
  EXPECT_EQ(Ask(*quiet, "JoinGroup", Value::String("@g0")).errorCode, kOk);
}

}  // namespace
}  // namespace kest::server
