// Disabling a movie as a client sees it (live_commands_support.h): from inside,
// from another movie, while its users are busy or already queued to go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "movies/live_commands_support.h"
#include "support/loopback.h"

namespace kest::movies {
namespace {

using namespace live;  // NOLINT: the helpers of these tests

// A movie disabled from inside, or while its users are busy, goes with its
// users at the end of the poll; whoever asked keeps getting its answers.
class DisableMovieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<BackgroundLiveServer>(kAdminAtTwenty);
    ASSERT_TRUE(server->Listening());
  }
  // The server still serves: a new user of the movie finds it made afresh.
  void ExpectMovieMadeAfresh(const std::string& movie) {
    auto fresh = LogOn(*server, movie, "fresh");
    ASSERT_NE(fresh, nullptr);
    ExpectExchange(*fresh, "GetGroupMembers", R"("@AllUsers")",
                   {{kOk, R"(["@AllUsers", "fresh"])"}});
    ExpectExchange(*fresh, "GetGroupList", "0", {{kOk, R"(["@AllUsers"])"}});
  }
  std::unique_ptr<BackgroundLiveServer> server;
};

TEST_F(DisableMovieTest, OwnMovieAnswersEveryNameThenDisconnects) {
  auto self = LogOn(*server, "own", "self");
  auto mate = LogOn(*server, "own", "mate");
  auto watcher = LogOn(*server, "lobby", "watcher");
  ASSERT_TRUE(self && mate && watcher);
  ExpectExchange(*mate, "JoinGroup", R"("@team")", {{kOk, R"("@team")"}});
  ASSERT_EQ(self->Command("DisableMovie", V(R"(["own", "elsewhere", "own"])")), kOk);
  for (const char* name : {"own", "elsewhere", "own"}) {
    SCOPED_TRACE(name);
    Message m;
    ASSERT_EQ(self->Receive(kWaitMs, m), kOk);
    EXPECT_EQ(m.subject, "DisableMovie");
    EXPECT_EQ(m.errorCode, kOk);
    EXPECT_EQ(m.content, Bytes(Value::String(name)));
  }
  ExpectDropped(*self);
  ExpectDropped(*mate);
  EXPECT_EQ(MovieList(*watcher), std::vector<std::string>{"lobby"});
  ExpectMovieMadeAfresh("own");
}

TEST_F(DisableMovieTest, AnotherMovieLosesItsUsersWithoutAWord) {
  auto one = LogOn(*server, "victim", "one");
  auto two = LogOn(*server, "victim", "two");
  auto admin = LogOn(*server, "lobby", "admin");
  ASSERT_TRUE(one && two && admin);
  ExpectExchange(*admin, "DisableMovie", R"("victim")", {{kOk, R"("victim")"}});
  ExpectDropped(*one);
  ExpectDropped(*two);
  EXPECT_EQ(MovieList(*admin), std::vector<std::string>{"lobby"});
  ExpectExchange(*admin, "GetUserIPAddress", R"("one")",
                 {{ErrBadUser, R"([#userID: "one", #ipAddress: ""])"}});
  ExpectMovieMadeAfresh("victim");
}

TEST_F(DisableMovieTest, MovieWithAMemberAlreadyQueuedForDeletion) {
  // The victim's movie comes before the admin's, so in the poll below the
  // departing member is serviced, fails and is queued before the command runs.
  auto leaving = LogOn(*server, "victim", "leaving");
  auto staying = LogOn(*server, "victim", "staying");
  auto admin = LogOn(*server, "zadmin", "admin");
  ASSERT_TRUE(leaving && staying && admin);
  {
    // Both the end and the command wait at the server before its next poll.
    auto paused = server->Pause();
    const int leavingPort = kest::testing::LocalPort(leaving->Descriptor());
    leaving->Close();
    ASSERT_EQ(admin->Command("DisableMovie", V(R"("victim")")), kOk);
    ASSERT_TRUE(kest::testing::WaitUntilEndArrives(server->Port(), leavingPort));
    ASSERT_TRUE(kest::testing::WaitUntilDelivered(admin->Descriptor()));
  }
  Message m;
  ASSERT_EQ(admin->Receive(kWaitMs, m), kOk);
  EXPECT_EQ(m.subject, "DisableMovie");
  EXPECT_EQ(m.errorCode, kOk);
  EXPECT_EQ(m.content, Bytes(Value::String("victim")));
  ExpectDropped(*staying);
  EXPECT_EQ(MovieList(*admin), std::vector<std::string>{"zadmin"});
  ExpectMovieMadeAfresh("victim");
}

TEST_F(DisableMovieTest, TwoRequestsForOneMovieInOnePoll) {
  auto first = LogOn(*server, "twice", "first");
  auto second = LogOn(*server, "twice", "second");
  auto outsider = LogOn(*server, "zadmin", "outsider");
  ASSERT_TRUE(first && second && outsider);
  {
    auto paused = server->Pause();
    for (KestClient* client : {first.get(), second.get(), outsider.get()}) {
      ASSERT_EQ(client->Command("DisableMovie", V(R"("twice")")), kOk);
    }
    // All three wait at the server before its next poll.
    for (KestClient* client : {first.get(), second.get(), outsider.get()}) {
      ASSERT_TRUE(kest::testing::WaitUntilDelivered(client->Descriptor()));
    }
  }
  // The first requester is answered; the second may be answered in the same
  // walk or dropped first, but never answered with anything else.
  Message m;
  ASSERT_EQ(first->Receive(kWaitMs, m), kOk);
  EXPECT_EQ(m.errorCode, kOk);
  EXPECT_EQ(m.content, Bytes(Value::String("twice")));
  ExpectDropped(*first);
  if (second->Receive(kWaitMs, m) == kOk) {
    EXPECT_EQ(m.subject, "DisableMovie");
    EXPECT_EQ(m.errorCode, kOk);
    EXPECT_EQ(m.content, Bytes(Value::String("twice")));
    ExpectDropped(*second);
  }
  ASSERT_EQ(outsider->Receive(kWaitMs, m), kOk);
  EXPECT_EQ(m.subject, "DisableMovie");
  EXPECT_EQ(m.errorCode, kOk);
  EXPECT_EQ(m.content, Bytes(Value::String("twice")));
  EXPECT_EQ(MovieList(*outsider), std::vector<std::string>{"zadmin"});
  ExpectMovieMadeAfresh("twice");
}

}  // namespace
}  // namespace kest::movies
