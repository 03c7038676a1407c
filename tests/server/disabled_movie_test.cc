// Disabling a movie from inside the handling of one of its own users' messages:
// the movie leaves the list at once and is destroyed with its users at the end
// of the poll, silently, whatever else was queued. Run under ASan this shows
// that nothing destroyed is touched afterwards.
#include <gtest/gtest.h>
#include <poll.h>

#include <map>
#include <memory>
#include <regex>
#include <string>

#include "client/kest_client.h"
#include "movies/movie.h"
#include "protocol/wire_message.h"
#include "server/comrade.h"
#include "support/live_server.h"

namespace kest::server {
namespace {

using client::KestClient;
using client::Message;
using client::Value;
using testing::LiveServer;
using testing::LiveServerTest;

// A comrade for which the subject "Disable" disables the movie its content
// names, from inside its own message handling, as a command would.
class DisablingComrade : public Comrade {
 public:
  Code HandleMessage(std::unique_ptr<NetBuffer> bytes) override {
    auto copy = std::make_unique<NetBuffer>(bytes->Data(), bytes->Length(), false);
    std::unique_ptr<protocol::WireMessage> message;
    if (protocol::WireMessage::Parse(std::move(copy), message) == kOk &&
        message->SubjectEquals("Disable")) {
      NetBuffer content(message->ContentBytes().data, message->ContentLength(), true);
      BString name;
      content.SetReadPos(2);
      (void)content.GetString(name);
      return TheServer()->SetMovieAllowed(name, false);
    }
    return Comrade::HandleMessage(std::move(bytes));
  }
};

class DisablingServer : public LiveServer {
 public:
  Code AcceptClient(net::TCPSocket& socket) override {
    auto comrade = std::make_unique<DisablingComrade>();
    Code code = comrade->Attach(&socket, true);
    if (code != kOk) {
      RemoveAwaitingLogon(comrade.get());
      comrade->ReleaseSocket();
      return code;
    }
    comrade.release();
    return kOk;
  }
};

class DisabledMovieTest : public LiveServerTest {
 protected:
  void SetUp() override {
    // The fixture's server makes way for the disabling one.
    server.Destroy();
    server2 = std::make_unique<testing::ServerScope<DisablingServer>>();
    folder.Write("chat.cfg", "notifydisconnect = @AllUsers\n");
    folder.Write("lobby.cfg", "notifydisconnect = @AllUsers\n");
    StartOn();
  }
  void StartOn() {
    folder.Write("Ambly.cfg", "connectionlimit = 16\nallowmovies = chat lobby after\n");
    ASSERT_EQ((*server2)->Start(), kOk);
    for (int i = 0; i < 200 && !(*server2)->IsListening(); ++i) PollIt();
  }
  void PollIt() {
    (*server2)->clock += 10;
    ASSERT_EQ((*server2)->Poll(), kOk);
  }
  template <class Call>
  auto RunIt(Call call) -> decltype(call()) {
    auto done = std::async(std::launch::async, call);
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) PollIt();
    return done.get();
  }
  std::unique_ptr<KestClient> Join(const char* movie, const char* user) {
    auto c = std::make_unique<KestClient>();
    EXPECT_EQ(c->Connect("127.0.0.1", (*server2)->ListeningPort()), kOk);
    EXPECT_EQ(RunIt([&] { return c->Logon(movie, user, "pw"); }), kOk);
    return c;
  }
  // Waits until what user's client sent, or its close, has reached the server:
  // its connection there is readable.
  void WaitArrived(const char* movie, const char* user) {
    Comrade* comrade = (*server2)->FindUser(movie, user);
    ASSERT_TRUE(comrade != nullptr && comrade->Socket() != nullptr) << user;
    pollfd ready{comrade->Socket()->GetHandle(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1) << user;
  }
  bool Closed(KestClient& c) {
    Message m;
    Code code = kOk;
    do {
      code = RunIt([&] { return c.Receive(200, m); });
    } while (code == kOk);
    return code == ErrConnectionLost || code == ErrNet;
  }

  std::unique_ptr<testing::ServerScope<DisablingServer>> server2;
};

TEST_F(DisabledMovieTest, OwnMovieWithQueuedMembersGoesSilentlyAtTheEndOfThePoll) {
  auto lobbyUser = Join("lobby", "lena");
  auto alice = Join("chat", "alice");  // the requester
  auto bob = Join("chat", "bob");      // disconnects in the same poll
  auto carol = Join("chat", "carol");  // serviced after the request
  auto after = Join("after", "zed");
  movies::Movie* chat = (*server2)->FindMovie("chat");
  ASSERT_NE(chat, nullptr);

  // Everything lands before the next poll: bob's close, alice's request,
  // carol's message to the movie and zed's to himself.
  bob->Close();
  NetBuffer content;
  ASSERT_EQ(Value::String("chat").Encode(content), kOk);
  ASSERT_EQ(alice->SendContent(
                {"System"}, "Disable",
                std::vector<std::uint8_t>(content.Data(), content.Data() + content.Length())),
            kOk);
  ASSERT_EQ(carol->Send({"@AllUsers"}, "Still here", Value::Integer(1)), kOk);
  ASSERT_EQ(after->Send({"zed"}, "Mine", Value::Integer(2)), kOk);
  for (const char* user : {"alice", "bob", "carol"}) WaitArrived("chat", user);
  WaitArrived("after", "zed");
  capture.Clear();
  for (int i = 0; i < 5 && (*server2)->FindMovie("chat") != nullptr; ++i) PollIt();

  EXPECT_EQ((*server2)->FindMovie("chat"), nullptr);
  EXPECT_TRUE((*server2)->DisabledMovies().empty());
  EXPECT_EQ((*server2)->AllowedMovies().count("chat"), 0u);
  EXPECT_TRUE((*server2)->PendingDeletion().empty());
  // No disconnection, no notice, no movie deletion line for it.
  EXPECT_EQ(capture.Text().find("disconnected"), std::string::npos) << capture.Text();
  EXPECT_EQ(capture.Text().find("Deleted movie"), std::string::npos) << capture.Text();
  for (KestClient* c : {alice.get(), carol.get()}) {
    std::vector<Message> got;
    (void)RunIt([&] { return c->ReceiveAll(100, got); });
    for (const Message& m : got) EXPECT_NE(m.subject, "Disconnected");
  }
  EXPECT_TRUE(Closed(*alice));
  EXPECT_TRUE(Closed(*carol));
  // The movies around it were served in the same poll and stay.
  Message mine;
  EXPECT_EQ(RunIt([&] { return after->Receive(1000, mine); }), kOk);
  EXPECT_EQ(mine.subject, "Mine");
  EXPECT_NE((*server2)->FindUser("lobby", "lena"), nullptr);
  EXPECT_NE((*server2)->FindUser("after", "zed"), nullptr);
  EXPECT_EQ((*server2)->ConnectionManager()->InUseCount(), 2);

  // The name is free again for a movie of its own once allowed.
  ASSERT_EQ((*server2)->SetMovieAllowed("chat", true), kOk);
  auto again = Join("chat", "alice");
  ASSERT_NE((*server2)->FindMovie("chat"), nullptr);
  EXPECT_EQ((*server2)->FindMovie("chat")->UserCount(), 1);
}

TEST_F(DisabledMovieTest, AnotherMovieLaterInTheListIsSkippedAndTeardownIsClean) {
  auto lena = Join("lobby", "lena");
  auto zed = Join("after", "zed");
  NetBuffer content;
  ASSERT_EQ(Value::String("after").Encode(content), kOk);
  ASSERT_EQ(lena->SendContent(
                {"System"}, "Disable",
                std::vector<std::uint8_t>(content.Data(), content.Data() + content.Length())),
            kOk);
  ASSERT_EQ(zed->Send({"zed"}, "Lost", Value::Integer(3)), kOk);
  WaitArrived("lobby", "lena");
  WaitArrived("after", "zed");
  for (int i = 0; i < 5 && (*server2)->FindMovie("after") != nullptr; ++i) PollIt();
  EXPECT_EQ((*server2)->FindMovie("after"), nullptr);
  EXPECT_TRUE(Closed(*zed));
  // A disabled movie not yet destroyed when the server goes is destroyed with it.
  auto mia = Join("chat", "mia");
  ASSERT_EQ((*server2)->SetMovieAllowed("chat", false), kOk);
  EXPECT_EQ((*server2)->DisabledMovies().size(), 1u);
  server2.reset();
}

}  // namespace
}  // namespace kest::server
