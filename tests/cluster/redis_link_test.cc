/*
 * Runs RedisLink against a real redis-server child, with a PollLoop standing in for the event
 * loop. Links, timers and replies move only while a test is inside the loop, so a test makes its
 * calls, then runs the loop until the effect shows, then checks. The fixture gives each test its
 * own server, a link reports to a Recorder, and Ask turns an asynchronous command into a plain
 * call. Lost connections are real ones: the child is killed and later started again on the same
 * port.
 */
#include "cluster/redis_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cluster_test_support.h"

namespace kest::cluster {
namespace {

using testing::LogCapture;
using testing::PollLoop;
using testing::RedisProcess;

// Counts what a link reports and keeps the channel messages in arrival order. A link is handed a
// raw pointer to its recorder, so each test declares the recorder before the link and destruction
// runs the other way round.
struct Recorder : RedisLink::Listener {
  int ups = 0;
  int downs = 0;
  int lookupFailures = 0;
  int authRefusals = 0;
  std::vector<std::pair<std::string, std::string>> messages;
  void OnLinkUp(RedisLink&) override { ++ups; }
  void OnLinkDown(RedisLink&) override { ++downs; }
  void OnLookupFailed(RedisLink&) override { ++lookupFailures; }
  void OnAuthRefused(RedisLink&) override { ++authRefusals; }
  void OnChannelMessage(const std::string& channel, const std::string& payload) override {
    messages.emplace_back(channel, payload);
  }
};

// Links are locals of the test bodies, so they are gone before the loop and the server here are
// destroyed.
class RedisLinkTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a server.
  void SetUp() override {
    ASSERT_TRUE(redis.Start()) << "redis-server must be installed (tools/prereqs.sh)";
  }

  // Returns with the connection still to be made: the caller has to run the loop until IsUp()
  // before a command is accepted.
  std::unique_ptr<RedisLink> Link(Recorder& recorder, RedisLinkLimits limits = {}) {
    auto link = std::make_unique<RedisLink>(loop, "127.0.0.1", redis.Port(), limits, &recorder);
    link->Start();
    return link;
  }

  // The callback stores the reply and sets done, and the loop runs until that is seen. The link
  // must be up already, or Command is refused and the first check fails.
  RedisReply Ask(RedisLink& link, const std::vector<std::string>& argv) {
    RedisReply got;
    bool done = false;
    EXPECT_EQ(link.Command(argv, [&](const RedisReply& r) { got = r, done = true; }), kOk);
    EXPECT_TRUE(loop.RunUntil([&] { return done; }));
    return got;
  }

  LogCapture log;
  PollLoop loop;
  RedisProcess redis;
};

TEST_F(RedisLinkTest, CommandsAreAnsweredInOrderAndBinarySafe) {
  Recorder recorder;
  auto link = Link(recorder);
  EXPECT_EQ(link->Command({"PING"}, nullptr), ErrNet) << "nothing is sent before the link is up";
  ASSERT_TRUE(loop.RunUntil([&] { return link->IsUp(); }));
  EXPECT_EQ(recorder.ups, 1);

  // The length is given because a plain literal would stop at the NUL and test only "a". The six
  // bytes include CR LF, which also ends lines in the Redis protocol, so a reply cut at a line end
  // instead of by its length would come back short.
  std::string binary("a\0b\r\n\xff", 6);
  EXPECT_EQ(Ask(*link, {"SET", "k", binary}).text, "OK");
  RedisReply value = Ask(*link, {"GET", "k"});
  EXPECT_EQ(value.kind, RedisReply::Kind::kString);
  EXPECT_EQ(value.text, binary);
  EXPECT_EQ(Ask(*link, {"GET", "missing"}).kind, RedisReply::Kind::kNil);
  EXPECT_EQ(Ask(*link, {"NOSUCHCOMMAND"}).kind, RedisReply::Kind::kError);

  // All 50 commands are queued before the loop runs again, so they are in flight together. INCR on
  // a missing key gives 1, then 2, up to 50; a reply handed to the wrong callback would break
  // order[i] == i + 1.
  std::vector<std::int64_t> order;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(
        link->Command({"INCR", "n"}, [&](const RedisReply& r) { order.push_back(r.integer); }),
        kOk);
  }
  ASSERT_TRUE(loop.RunUntil([&] { return order.size() == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i + 1);
  EXPECT_EQ(link->CommandsInFlight(), 0);
}

// A resolver that plays one answer per lookup: fail at once, never answer, or
// answer the address after some checks.
struct ScriptedResolver : HostResolver {
  enum Play { kFail, kHang, kAnswer };
  // One play for each lookup in turn; the last one repeats once the script has run out.
  std::vector<Play> plays;
  std::vector<std::string> names;
  int checks = 0;
  int abandoned = 0;
  std::string address;

  // Restarts the count, so each answered lookup needs its own three checks.
  bool Start(const std::string& name) override {
    names.push_back(name);
    checks = 0;
    return true;
  }
  Status Check(std::string& dotted) override {
    // Start has already added the name, so names.size() is the number of this lookup. With three
    // plays, lookup 1 takes index 0 and lookup 4 takes min(4, 3) - 1 = 2. There must be at least
    // one play and one Start before this runs.
    const Play play = plays[std::min(names.size(), plays.size()) - 1];
    if (play == kFail) return Status::kFailed;
    // For kAnswer the first two checks are pending and the third gives the address; a hanging play
    // returns before the count is touched.
    if (play == kHang || ++checks < 3) return Status::kPending;
    dotted = address;
    return Status::kDone;
  }
  void Abandon() override { ++abandoned; }
};

// A name is looked up through the resolver before each attempt, the loop going
// on meanwhile; a failed lookup, or one that outlasts the connect time-out,
// is a failed attempt followed by a retry.
TEST_F(RedisLinkTest, AHostNameIsLookedUpBeforeEachAttemptWithoutWaiting) {
  auto owned = std::make_unique<ScriptedResolver>();
  // Ownership moves into the link below; this reference stays good for as long as the link lives.
  ScriptedResolver& resolver = *owned;
  resolver.plays = {ScriptedResolver::kFail, ScriptedResolver::kHang, ScriptedResolver::kAnswer};
  resolver.address = "127.0.0.1";
  Recorder recorder;
  RedisLinkLimits limits;
  // The first lookup fails, the retry comes about 10 ms later, and that second lookup hangs until
  // its 200 ms are over. The 50 ms timer set below therefore falls due while it hangs.
  limits.connectTimeoutMs = 200;
  limits.backoffFirstMs = 10;
  RedisLink link(loop, "redis.test", redis.Port(), limits, &recorder, std::move(owned));
  link.Start();
  // The loop has not run yet, so Start itself must have asked the resolver and reported the
  // failure.
  EXPECT_EQ(recorder.lookupFailures, 1) << "the first lookup fails at once";
  EXPECT_FALSE(link.IsUp());
  bool ticked = false;
  loop.StartTimer(50, [&] { ticked = true; });
  ASSERT_TRUE(loop.RunUntil([&] { return link.IsUp(); }));
  EXPECT_TRUE(ticked) << "timers ran while the lookup hung";
  EXPECT_EQ(recorder.lookupFailures, 2) << "the hanging lookup timed out";
  // Only the lookup that timed out is abandoned; the failed and the answered one had already
  // ended.
  EXPECT_EQ(resolver.abandoned, 1);
  EXPECT_EQ(resolver.names, std::vector<std::string>(3, "redis.test"));
  EXPECT_EQ(Ask(link, {"PING"}).text, "PONG");
  EXPECT_EQ(link.Address(), "redis.test:" + std::to_string(redis.Port()));
}

// With credentials a link sends AUTH first and is up only once Redis took
// them (a password, or a user and its password); credentials refused are
// told, never shown, and tried again until Redis takes them.
TEST_F(RedisLinkTest, ALinkAuthenticatesFirstAndTriesAgainWhenRefused) {
  // The user is created before the password is required, because redis-cli gives no password here
  // and would be refused afterwards. The inner quotes keep the shell from acting on >, ~, & and *.
  testing::RedisCli(redis.Port(), "ACL SETUSER kest on '>user-secret' '~*' '&*' '+@all'");
  testing::RedisCli(redis.Port(), "CONFIG SET requirepass secret");
  const std::vector<std::string> accepted[] = {{"secret"}, {"kest", "user-secret"}};
  for (const auto& credentials : accepted) {
    SCOPED_TRACE(credentials.back());
    Recorder recorder;
    RedisLink link(loop, "127.0.0.1", redis.Port(), {}, &recorder);
    link.SetCredentials(credentials);
    link.Start();
    ASSERT_TRUE(loop.RunUntil([&] { return link.IsUp(); }));
    EXPECT_EQ(Ask(link, {"PING"}).text, "PONG");
  }

  Recorder recorder;
  RedisLinkLimits limits;
  // With waits held between 5 and 20 ms, three refusals fit easily into the 5000 ms that RunUntil
  // allows.
  limits.backoffFirstMs = 5;
  limits.backoffMaxMs = 20;
  RedisLink link(loop, "127.0.0.1", redis.Port(), limits, &recorder);
  link.SetCredentials({"not-the-password"});
  link.Start();
  ASSERT_TRUE(loop.RunUntil([&] { return recorder.authRefusals >= 3; })) << "tried again";
  EXPECT_FALSE(link.IsUp());
  EXPECT_EQ(recorder.ups, 0) << "nothing is sent to a Redis that refused";
  EXPECT_EQ(log.Text().find("not-the-password"), std::string::npos) << "never shown";

  // The server has required "secret" since the start of the test, so redis-cli must now give it.
  // The link is left alone: its next retry sends the same credentials and this time they match.
  testing::RedisCli(redis.Port(),
                    "-a secret --no-auth-warning CONFIG SET requirepass not-the-password");
  ASSERT_TRUE(loop.RunUntil([&] { return link.IsUp(); })) << "taken once Redis has the password";
}

TEST_F(RedisLinkTest, SubscriberGetsOneSendersPublishesInOrder) {
  Recorder pubRecorder, subRecorder;
  auto publisher = Link(pubRecorder);
  auto subscriber = Link(subRecorder);
  // Asked for before the link is up, so the link has to keep the channel and subscribe once it is
  // connected.
  subscriber->Subscribe("chan");
  ASSERT_TRUE(loop.RunUntil([&] { return publisher->IsUp() && subscriber->IsUp(); }));
  EXPECT_EQ(subscriber->Command({"PING"}, nullptr), ErrNet) << "a subscriber sends no commands";
  // The subscription is confirmed once a publish reaches it.
  ASSERT_TRUE(loop.RunUntil([&] {
    (void)publisher->Publish("chan", "hello");
    // Redis drops a publish that has no subscriber, so "hello" is sent again on each pass until
    // one arrives. Several may get through, which is why they are filtered out below.
    loop.RunOnce(10);
    return !subRecorder.messages.empty();
  }));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(publisher->Publish("chan", std::to_string(i)), kOk);
  // Sent between the numbers and "end", so if it were delivered by mistake it would already be in
  // messages when the channels are checked.
  ASSERT_EQ(publisher->Publish("other", "not for us"), kOk);
  ASSERT_EQ(publisher->Publish("chan", "end"), kOk);
  ASSERT_TRUE(loop.RunUntil([&] { return subRecorder.messages.back().second == "end"; }));
  std::vector<std::string> got;
  for (const auto& [channel, payload] : subRecorder.messages) {
    EXPECT_EQ(channel, "chan");
    if (payload != "hello" && payload != "end") got.push_back(payload);
  }
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST_F(RedisLinkTest, LostRedisIsRetriedAndSubscriptionsComeBack) {
  Recorder pubRecorder, subRecorder;
  auto publisher = Link(pubRecorder);
  auto subscriber = Link(subRecorder);
  subscriber->Subscribe("chan");
  ASSERT_TRUE(loop.RunUntil([&] { return publisher->IsUp() && subscriber->IsUp(); }));

  bool lost = false;
  // BLPOP with time-out 0 on a list nobody fills blocks for good, so the command is still
  // unanswered when the server dies.
  ASSERT_EQ(
      publisher->Command({"BLPOP", "never", "0"},
                         [&](const RedisReply& r) { lost = r.kind == RedisReply::Kind::kLost; }),
      kOk);
  // Gives the loop time to send the command before the kill.
  loop.RunFor(50);
  redis.Kill();
  ASSERT_TRUE(loop.RunUntil([&] { return !publisher->IsUp() && !subscriber->IsUp(); }));
  EXPECT_TRUE(lost) << "a command waiting when the connection goes is answered kLost";
  EXPECT_EQ(pubRecorder.downs, 1);
  // While the link is down a publish is refused, not kept for later, so the "again" below is the
  // first message the subscriber can see.
  EXPECT_EQ(publisher->Publish("chan", "x"), ErrNet);
  loop.RunFor(600);  // a few failed attempts, backing off
  EXPECT_EQ(pubRecorder.downs, 1) << "failed retries are not reported again";

  // Subscribe is not called a second time: a message arriving after this shows that the link
  // renewed the subscription itself.
  ASSERT_TRUE(redis.Start());
  ASSERT_TRUE(loop.RunUntil([&] { return publisher->IsUp() && subscriber->IsUp(); }, 5000));
  EXPECT_EQ(pubRecorder.ups, 2);
  ASSERT_TRUE(loop.RunUntil([&] {
    (void)publisher->Publish("chan", "again");
    loop.RunOnce(10);
    return !subRecorder.messages.empty();
  }));
  EXPECT_EQ(subRecorder.messages.back().first, "chan");
}

TEST_F(RedisLinkTest, ConnectsOnceRedisAppearsAfterTheStart) {
  // Killed before the link exists, so the first attempts find nothing listening on the port.
  redis.Kill();
  Recorder recorder;
  auto link = Link(recorder);
  loop.RunFor(300);
  EXPECT_FALSE(link->IsUp());
  ASSERT_TRUE(redis.Start());
  EXPECT_TRUE(loop.RunUntil([&] { return link->IsUp(); }, 5000));
}

// A full queue refuses rather than grows, says so once, and says when it has
// room again with the number refused.
TEST_F(RedisLinkTest, FullQueuesRefuseWithOneLogLineEach) {
  Recorder recorder;
  RedisLinkLimits limits;
  limits.commandLimit = 8;
  limits.publishLimit = 1000;
  limits.publishBytesLimit = 4000;
  auto link = Link(recorder, limits);
  ASSERT_TRUE(loop.RunUntil([&] { return link->IsUp(); }));

  int answered = 0;
  int refused = 0;
  // The loop does not run in here, so no reply can free a place: 8 commands are taken and the
  // other 12 refused.
  for (int i = 0; i < 20; ++i) {
    Code sent = link->Command({"PING"}, [&](const RedisReply&) { ++answered; });
    if (sent == ErrBufferFull) ++refused;
  }
  EXPECT_EQ(refused, 12);
  EXPECT_EQ(log.Count("Cluster commands to Redis at 127.0.0.1:" + std::to_string(redis.Port()) +
                      " are backed up; dropping cluster traffic."),
            1u);
  ASSERT_TRUE(loop.RunUntil([&] { return answered == 8; }));
  EXPECT_EQ(log.Count("has room again; 12 dropped."), 1u) << log.Text();
  EXPECT_EQ(link->Command({"PING"}, nullptr), kOk);

  std::string big(1000, 'x');
  int published = 0;
  // Channel and payload both count, 1 + 1000 bytes. Three make 3003 and a fourth would need 4004,
  // so 7 of the 10 are refused, well before the limit of 1000 messages matters.
  for (int i = 0; i < 10; ++i) published += link->Publish("c", big) == kOk;
  EXPECT_EQ(published, 3) << "bounded by bytes: 3 x 1001 fit in 4000";
  EXPECT_EQ(log.Count("Cluster messages to Redis"), 1u);
  // One running total for both queues, while each log line gives the number for its own queue.
  EXPECT_EQ(link->Refused(), 12u + 7u);
  ASSERT_TRUE(loop.RunUntil([&] { return link->PublishesInFlight() == 0; }));
  EXPECT_EQ(log.Count("has room again; 7 dropped."), 1u);
}

TEST_F(RedisLinkTest, StopAnswersPendingCommandsWithoutCallingBack) {
  Recorder recorder;
  auto link = Link(recorder);
  ASSERT_TRUE(loop.RunUntil([&] { return link->IsUp(); }));
  bool called = false;
  ASSERT_EQ(link->Command({"BLPOP", "never", "0"}, [&](const RedisReply&) { called = true; }), kOk);
  // Lets the command go out, so that Stop finds one waiting for its reply.
  loop.RunFor(20);
  link->Stop();
  EXPECT_FALSE(called);
  // A stop asked for by the owner is not reported as a lost link.
  EXPECT_EQ(recorder.downs, 0);
  EXPECT_EQ(loop.Watched(), 0u) << "the descriptor is no longer watched";
  link.reset();
  // A timer left behind would call into the destroyed link during this wait.
  loop.RunFor(100);  // no timer of the link fires after it is gone
}

}  // namespace
}  // namespace kest::cluster
