/*
 * Runs several cluster nodes in one process against a real Redis server and checks what they agree
 * on: user names, groups, seats, messages, allowed movies and recovery after a loss. Each node is
 * a ClusterState paired with a recording event sink, and they share one poll loop, so nothing is
 * sent or answered unless a test runs that loop. The fixture's helpers start an operation and run
 * the loop until its callback has come. Notices between nodes arrive later than the answer to the
 * operation that caused them, so tests wait for those separately.
 */
#include "cluster/cluster_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster_envelope.h"
#include "cluster/cluster_keys.h"
#include "cluster_test_support.h"

namespace kest::cluster {
namespace {

using testing::LogCapture;
using testing::PollLoop;
using testing::RedisProcess;
using testing::RedisSubscribers;

// One node as the cluster sees it: its snapshot is whatever the test puts in,
// and everything the cluster tells it is recorded.
struct FakeNode : ClusterEvents {
  // Read again when the node comes up, so a test changes it to decide what the node puts back into
  // Redis. Nothing here follows claims or joins; the test must keep it in step with them.
  ClusterSnapshot snapshot;
  int ups = 0;
  int downs = 0;
  // Pairs of movie and message bytes, or movie and user, in the order of arrival.
  std::vector<std::pair<std::string, std::string>> relayed, gone, replaced;
  std::vector<std::string> disabled, enabled;

  ClusterSnapshot Snapshot() override { return snapshot; }
  void OnClusterUp() override { ++ups; }
  void OnClusterDown() override { ++downs; }
  void OnRelayedMessage(const std::string& movie, const std::string& bytes) override {
    relayed.emplace_back(movie, bytes);
  }
  void OnUserGone(const std::string& movie, const std::string& user) override {
    gone.emplace_back(movie, user);
  }
  void OnUserReplaced(const std::string& movie, const std::string& user) override {
    replaced.emplace_back(movie, user);
  }
  void OnMovieDisabled(const std::string& movie) override { disabled.push_back(movie); }
  void OnMovieEnabled(const std::string& movie) override { enabled.push_back(movie); }
};

// The state is given a reference to events, so events stands first: members are destroyed in
// reverse order and the state must go before what it reports to.
struct Node {
  FakeNode events;
  std::unique_ptr<ClusterState> state;
};

class ClusterStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis.Start()) << "redis-server must be installed (tools/prereqs.sh)";
  }

  // Starts a node and waits until it is up. The node lives behind a unique_ptr, so the returned
  // reference and the events address held by the state stay valid when later nodes make the vector
  // grow. The short default times let presence be renewed three times within its lifetime without
  // slowing the tests.
  Node& AddNode(const std::string& name, std::int64_t ttlMs = 600, std::int64_t refreshMs = 200) {
    auto node = std::make_unique<Node>();
    ClusterConfig config;
    config.host = "127.0.0.1";
    config.port = redis.Port();
    config.node = name;
    config.presenceTtlMs = ttlMs;
    config.refreshMs = refreshMs;
    node->state = std::make_unique<ClusterState>(loop, config, node->events);
    node->state->Start();
    nodes.push_back(std::move(node));
    Node& added = *nodes.back();
    // EXPECT rather than ASSERT, since a function with a return value cannot use the latter; a
    // node that fails to come up is reported and the test goes on.
    EXPECT_TRUE(loop.RunUntil([&] { return added.state->IsUp(); }));
    return added;
  }

  // Runs one operation to its answer.
  template <class Call>
  void Wait(Call call) {
    // The code returned by the call says whether the operation could be started; its result comes
    // later through the callback, which must set done.
    bool done = false;
    ASSERT_EQ(call(done), kOk);
    ASSERT_TRUE(loop.RunUntil([&] { return done; }));
  }

  Code Claim(Node& node, const std::string& movie, const std::string& user, const std::string& ip,
             std::int64_t limit = 1000) {
    // Starts as an error so that a claim without an answer cannot pass for kOk. The comma in the
    // callback stores the code and marks the operation done in one statement.
    Code got = ErrInternal;
    Wait([&](bool& done) {
      return node.state->ClaimUser(movie, user, ip, limit, [&](Code c) { got = c, done = true; });
    });
    return got;
  }

  // The default limit is far above what these tests reach, so just the tests that pass a limit can
  // meet a full group.
  Code Join(Node& node, const std::string& movie, const std::string& user, const std::string& group,
            std::uint32_t limit = 0x7fffffff) {
    Code got = ErrInternal;
    Wait([&](bool& done) {
      return node.state->JoinGroup(movie, user, group, limit,
                                   [&](Code c) { got = c, done = true; });
    });
    return got;
  }

  // persistent tells the cluster that the group is to stay when its last member leaves.
  Code Leave(Node& node, const std::string& movie, const std::string& user,
             const std::string& group, bool persistent = false) {
    Code got = ErrInternal;
    Wait([&](bool& done) {
      return node.state->LeaveGroup(movie, user, group, persistent,
                                    [&](Code c) { got = c, done = true; });
    });
    return got;
  }

  std::vector<std::string> Members(Node& node, const std::string& movie, const std::string& group) {
    std::vector<std::string> got;
    Wait([&](bool& done) {
      return node.state->GroupMembers(movie, group,
                                      [&](Code c, const std::vector<std::string>& list) {
                                        // A group that does not exist must also answer kOk, with
                                        // an empty list.
                                        EXPECT_EQ(c, kOk);
                                        got = list, done = true;
                                      });
    });
    return got;
  }

  std::vector<std::string> Groups(Node& node, const std::string& movie) {
    std::vector<std::string> got;
    Wait([&](bool& done) {
      // The code is ignored here, so a failed query shows up through the list that the caller
      // compares.
      return node.state->GroupList(
          movie, [&](Code, const std::vector<std::string>& list) { got = list, done = true; });
    });
    return got;
  }

  using Names = std::vector<std::string>;

  // Destruction runs from the bottom up: the nodes go first, while the loop they are registered
  // with and the Redis server they talk to still exist.
  LogCapture log;
  PollLoop loop;
  RedisProcess redis;
  std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(ClusterStateTest, UserNamesAreUniqueAndCountedAcrossNodes) {
  Node& a = AddNode("a");
  Node& b = AddNode("b");
  // The limit travels with each claim instead of being stored. With 3, bob, carol and Bob fill
  // chat across the two nodes, and dave is the fourth; the bob of movie "other" is not counted.
  EXPECT_EQ(Claim(a, "chat", "bob", "10.0.0.1", 3), kOk);
  EXPECT_EQ(Claim(b, "chat", "bob", "10.0.0.2", 3), ErrBadUser) << "held from another address";
  EXPECT_EQ(Claim(b, "chat", "carol", "10.0.0.2", 3), kOk);
  EXPECT_EQ(Claim(b, "other", "bob", "10.0.0.2", 3), kOk) << "names are per movie";
  EXPECT_EQ(Claim(b, "chat", "Bob", "10.0.0.2", 3), kOk) << "names compare with case";
  EXPECT_EQ(Claim(a, "chat", "dave", "10.0.0.1", 3), ErrMovieFull) << "three users on two nodes";
  EXPECT_EQ(Members(a, "chat", "@AllUsers"), (Names{"bob", "carol", "Bob"}));

  // The same name from the same address replaces the user on its node, which
  // is told, and the replacement comes last in logon order.
  EXPECT_EQ(Claim(b, "chat", "bob", "10.0.0.1", 3), ErrMovieFull)
      << "a full movie refuses even a replacement";
  // Three users are held and the limit is now 4, so the claim passes. The replacement takes over
  // the old entry, leaving three users and not four.
  EXPECT_EQ(Claim(b, "chat", "bob", "10.0.0.1", 4), kOk);
  // The answer to b's claim does not wait for a to hear of it, so the notice needs its own wait.
  ASSERT_TRUE(loop.RunUntil([&] { return !a.events.replaced.empty(); }));
  EXPECT_EQ(a.events.replaced[0], (std::pair<std::string, std::string>{"chat", "bob"}));
  EXPECT_TRUE(b.events.replaced.empty());
  EXPECT_EQ(Members(a, "chat", "@AllUsers"), (Names{"carol", "Bob", "bob"}));

  // The replaced node's late release does not undo the replacement.
  Code released = kOk;
  Wait([&](bool& done) {
    return a.state->ReleaseUser("chat", "bob", false, true,
                                [&](Code c) { released = c, done = true; });
  });
  // Node a no longer holds the name, so its release is refused. Had it been carried out, it would
  // have logged off the user now on b.
  EXPECT_EQ(released, ErrBadUser);
  std::string ip;
  // That the address can still be looked up shows the name is held after the refused release.
  Wait([&](bool& done) {
    return b.state->UserAddress("chat", "bob", [&](Code c, const std::string& t) {
      EXPECT_EQ(c, kOk);
      ip = t, done = true;
    });
  });
  EXPECT_EQ(ip, "10.0.0.1");
  Code missing = kOk;
  Wait([&](bool& done) {
    return a.state->UserAddress("chat", "nobody",
                                [&](Code c, const std::string&) { missing = c, done = true; });
  });
  EXPECT_EQ(missing, ErrBadUser);
}

TEST_F(ClusterStateTest, GroupsAreSharedInCreationAndJoinOrder) {
  Node& a = AddNode("a");
  Node& b = AddNode("b");
  // Claiming a name also makes the user a member of @AllUsers, which is why that group appears
  // below without a join.
  ASSERT_EQ(Claim(a, "chat", "alice", "10.0.0.1"), kOk);
  ASSERT_EQ(Claim(b, "chat", "bob", "10.0.0.2"), kOk);
  EXPECT_EQ(Join(a, "chat", "alice", "@Team"), kOk);
  EXPECT_EQ(Join(b, "chat", "bob", "@b"), kOk);
  EXPECT_EQ(Join(b, "chat", "bob", "@TEAM"), kOk) << "names fold; the first spelling stays";
  EXPECT_EQ(Join(b, "chat", "bob", "@team"), kOk) << "a member already";
  // Three spellings of one name give a single group, listed as alice first wrote it.
  EXPECT_EQ(Groups(b, "chat"), (Names{"@AllUsers", "@Team", "@b"}));
  EXPECT_EQ(Members(a, "chat", "@team"), (Names{"alice", "bob"}));
  // Asking about an unknown group is no error and, as the later lists show, does not create it.
  EXPECT_EQ(Members(a, "chat", "@nothing"), Names{});

  // Starts at -1 so that a missing answer cannot be taken for a real count.
  std::int64_t count = -1;
  Wait([&](bool& done) {
    return b.state->MemberCount("chat", "@team",
                                [&](Code, std::int64_t n) { count = n, done = true; });
  });
  EXPECT_EQ(count, 2);
  Names groups;
  Wait([&](bool& done) {
    return a.state->UserGroups("chat", "bob",
                               [&](Code, const Names& list) { groups = list, done = true; });
  });
  // A user's groups come in the order the groups were created, not the order joined: bob joined @b
  // before @Team, yet @Team is listed first because alice had made it earlier.
  EXPECT_EQ(groups, (Names{"@AllUsers", "@Team", "@b"}));

  // Leaving: a non-persistent group left empty goes, a persistent one stays.
  EXPECT_EQ(Leave(b, "chat", "bob", "@b"), kOk);
  // The first leave removed both the membership and the empty group, so a second one has nothing
  // to leave.
  EXPECT_EQ(Leave(b, "chat", "bob", "@b"), ErrLeaveGroup);
  ASSERT_EQ(b.state->RegisterGroup("chat", "@Lobby"), kOk);
  EXPECT_EQ(Members(b, "chat", "@Lobby"), Names{}) << "registered, with no member";
  EXPECT_EQ(Join(a, "chat", "alice", "@lobby"), kOk);
  EXPECT_EQ(Leave(a, "chat", "alice", "@lobby", true), kOk);
  // @b went with its last member while @Lobby stayed, in its registered spelling although alice
  // joined and left it as @lobby.
  EXPECT_EQ(Groups(a, "chat"), (Names{"@AllUsers", "@Team", "@Lobby"}));

  // A released user leaves every group; the movie's last release ends its groups.
  Wait([&](bool& done) {
    return b.state->ReleaseUser("chat", "bob", false, false, [&](Code) { done = true; });
  });
  // bob was released without leaving @Team himself, so the release must have taken him out of it.
  EXPECT_EQ(Members(a, "chat", "@team"), Names{"alice"});
  Wait([&](bool& done) {
    return a.state->ReleaseUser("chat", "alice", false, false, [&](Code) { done = true; });
  });
  // Even the persistent @Lobby ends with the movie's last user; @AllUsers is still listed for a
  // movie without users.
  EXPECT_EQ(Groups(a, "chat"), Names{"@AllUsers"});
}

// Both nodes ask for the last seat at once; the scripts make one of them win.
TEST_F(ClusterStateTest, TwoNodesCannotBothTakeTheLastSeat) {
  Node& a = AddNode("a");
  Node& b = AddNode("b");
  // Each round uses a new group with one seat and two new users, so an earlier winner cannot
  // affect it. Repeating gives the two requests a chance to reach Redis in either order.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::string group = "@seat" + std::to_string(round);
    ASSERT_EQ(Claim(a, "m", "a" + std::to_string(round), "1.1.1.1"), kOk);
    ASSERT_EQ(Claim(b, "m", "b" + std::to_string(round), "1.1.1.2"), kOk);
    // ErrInternal stands for "not answered yet" and is what the wait below looks for.
    Code ca = ErrInternal, cb = ErrInternal;
    ASSERT_EQ(
        a.state->JoinGroup("m", "a" + std::to_string(round), group, 1, [&](Code c) { ca = c; }),
        kOk);
    ASSERT_EQ(
        b.state->JoinGroup("m", "b" + std::to_string(round), group, 1, [&](Code c) { cb = c; }),
        kOk);
    ASSERT_TRUE(loop.RunUntil([&] { return ca != ErrInternal && cb != ErrInternal; }));
    EXPECT_TRUE((ca == kOk && cb == ErrJoinGroup) || (ca == ErrJoinGroup && cb == kOk));
    // The group is counted as well, since two correct looking answers would not reveal a second
    // member.
    EXPECT_EQ(Members(a, "m", group).size(), 1u);
  }
}

TEST_F(ClusterStateTest, NewGroupNamesAreUniqueAcrossNodesAndSkipTakenNames) {
  Node& a = AddNode("a");
  Node& b = AddNode("b");
  ASSERT_EQ(Claim(a, "m", "u", "1.1.1.1"), kOk);
  // Written in lower case on purpose: group names fold, so this takes @RndGroup1 too.
  ASSERT_EQ(Join(a, "m", "u", "@rndgroup1"), kOk);
  Names got;
  for (int i = 0; i < 4; ++i) {
    // The nodes take turns, a, b, a, b. They receive 0, 2, 3 and 4: the number 1 is skipped as
    // taken, and neither node repeats a number given to the other, so the counter is shared.
    Node& asker = i % 2 == 0 ? a : b;
    Wait([&](bool& done) {
      return asker.state->NewGroupName("m", [&](Code c, const std::string& name) {
        EXPECT_EQ(c, kOk);
        got.push_back(name), done = true;
      });
    });
  }
  EXPECT_EQ(got, (Names{"@RndGroup0", "@RndGroup2", "@RndGroup3", "@RndGroup4"}));
}

TEST_F(ClusterStateTest, MessagesCrossToWatchingNodesOnceInOrder) {
  Node& a = AddNode("a");
  Node& b = AddNode("b");
  Node& c = AddNode("c");
  ASSERT_EQ(Claim(a, "chat", "alice", "1.1.1.1"), kOk);
  ASSERT_EQ(Claim(b, "chat", "bob", "1.1.1.2"), kOk);
  // Node c has a user in another movie only, so it must hear nothing of chat but can still be
  // addressed by its node name.
  ASSERT_EQ(Claim(c, "elsewhere", "carl", "1.1.1.3"), kOk);
  ClusterKeys keys("kest");
  // Redis does not keep a published message for later subscribers, so publishing before the
  // subscriptions stand would lose messages. chat has two subscribers because a listens to its own
  // movie as well.
  ASSERT_TRUE(loop.RunUntil([&] {
    return RedisSubscribers(redis.Port(), keys.MovieChannel("chat")) == 2 &&
           RedisSubscribers(redis.Port(), keys.NodeChannel("c")) == 1;
  })) << "the subscriptions are confirmed";

  // Eleven bytes with NULs and a line end inside. The length is given because a string built from
  // the bare literal would stop at the first NUL, after one byte.
  std::string binary("\x61\x00\x00\x00\x00\x10zz\0\r\n", 11);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(a.state->PublishToMovie("chat", binary + std::to_string(i)), kOk);
  // Goes to one node by name, whatever movies that node watches.
  ASSERT_EQ(a.state->PublishToNode("c", "elsewhere", "direct"), kOk);
  ASSERT_TRUE(loop.RunUntil(
      [&] { return b.events.relayed.size() == 100 && c.events.relayed.size() == 1; }));
  // Leaves time for duplicates or echoes to turn up before the counts are checked again.
  loop.RunFor(50);
  EXPECT_TRUE(a.events.relayed.empty()) << "a node ignores what it published";
  ASSERT_EQ(b.events.relayed.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    // The number at the end of each message shows both that none is missing and that the order was
    // kept.
    EXPECT_EQ(b.events.relayed[static_cast<std::size_t>(i)].second, binary + std::to_string(i));
  }
  ASSERT_EQ(c.events.relayed.size(), 1u) << "c watches no chat";
  EXPECT_EQ(c.events.relayed[0], (std::pair<std::string, std::string>{"elsewhere", "direct"}));

  // A node that forgets a movie no longer gets its traffic.
  b.state->ForgetMovie("chat");
  // Unsubscribing takes time; without this wait the late message could still reach b and fail the
  // test by chance.
  ASSERT_TRUE(loop.RunUntil([&] {
    return RedisSubscribers(redis.Port(), keys.MovieChannel("chat")) == 1;
  })) << "b no longer listens";
  ASSERT_EQ(a.state->PublishToMovie("chat", "late"), kOk);
  // That nothing arrives can be shown only by letting some time pass.
  loop.RunFor(100);
  EXPECT_EQ(b.events.relayed.size(), 100u);

  // A release with notice reaches the other nodes of the movie as "gone".
  ASSERT_EQ(Claim(b, "chat", "bert", "1.1.1.2"), kOk);
  loop.RunFor(50);
  Wait([&](bool& done) {
    return b.state->ReleaseUser("chat", "bert", false, true, [&](Code) { done = true; });
  });
  ASSERT_TRUE(loop.RunUntil([&] { return !a.events.gone.empty(); }));
  // Node a still has alice in chat and so still listens to the movie, which is how it hears of
  // bert.
  EXPECT_EQ(a.events.gone[0], (std::pair<std::string, std::string>{"chat", "bert"}));
}

TEST_F(ClusterStateTest, AllowedMoviesAreTheClustersAndDisablingReachesEveryNode) {
  Node& a = AddNode("a");
  Node& b = AddNode("b");
  // Each node allows one movie and b then reads both, so the set is shared. lobby was added first
  // but chat is listed first: the names come back sorted.
  Wait([&](bool& done) {
    return a.state->SetMovieAllowed("lobby", true, [&](Code) { done = true; });
  });
  Wait([&](bool& done) {
    return b.state->SetMovieAllowed("chat", true, [&](Code) { done = true; });
  });
  Names allowed;
  Wait([&](bool& done) {
    return b.state->AllowedMovies([&](Code, const Names& list) { allowed = list, done = true; });
  });
  EXPECT_EQ(allowed, (Names{"chat", "lobby"}));
  Wait([&](bool& done) {
    return a.state->SetMovieAllowed("chat", false, [&](Code) { done = true; });
  });
  // Waits for b alone; a made the change itself and must get no event for it.
  ASSERT_TRUE(loop.RunUntil([&] { return !b.events.disabled.empty(); }));
  EXPECT_EQ(b.events.disabled, Names{"chat"});
  EXPECT_TRUE(a.events.disabled.empty()) << "the disabling node acts on its own";

  ASSERT_EQ(Claim(a, "lobby", "x", "1.1.1.1"), kOk);
  // chat is no longer allowed, yet the claim succeeds: ClaimUser does not consult the allowed
  // movies, so that check belongs to its caller.
  ASSERT_EQ(Claim(b, "chat", "y", "1.1.1.2"), kOk);
  Names movies;
  Wait([&](bool& done) {
    return a.state->MovieList([&](Code, const Names& list) { movies = list, done = true; });
  });
  // The list covers movies with users on either node, since a holds a user in lobby only and b in
  // chat only.
  EXPECT_EQ(movies, (Names{"chat", "lobby"}));
}

// A node that stops without a word (its process killed) is gone within 5 s with
// the default timing: its users leave their groups, the others hear they are
// gone, and the names are free again.
TEST_F(ClusterStateTest, ADeadNodeDisappearsWithinFiveSeconds) {
  Node& a = AddNode("a", 3000, 1000);
  Node& b = AddNode("b", 3000, 1000);
  ASSERT_EQ(Claim(a, "chat", "alice", "1.1.1.1"), kOk);
  ASSERT_EQ(Claim(b, "chat", "bob", "1.1.1.2"), kOk);
  ASSERT_EQ(Join(b, "chat", "bob", "@team"), kOk);
  ASSERT_EQ(Join(a, "chat", "alice", "@team"), kOk);
  loop.RunFor(50);

  std::int64_t killed = loop.NowMs();
  b.state.reset();  // closes its connections and sends nothing more
  // Waits up to 6000 ms, longer than the 5000 allowed, so a slightly late removal fails below with
  // the measured time instead of as a plain timeout. A mark renewed every 1000 ms and lasting 3000
  // runs out at most about three seconds after the kill, leaving about two for a to notice.
  ASSERT_TRUE(loop.RunUntil([&] { return !a.events.gone.empty(); }, 6000));
  EXPECT_LE(loop.NowMs() - killed, 5000);
  EXPECT_EQ(a.events.gone[0], (std::pair<std::string, std::string>{"chat", "bob"}));
  EXPECT_EQ(Members(a, "chat", "@team"), Names{"alice"});
  EXPECT_EQ(Members(a, "chat", "@AllUsers"), Names{"alice"});
  // The address differs from bob's old one, so this claim would get ErrBadUser if the name were
  // still held.
  EXPECT_EQ(Claim(a, "chat", "bob", "9.9.9.9"), kOk) << "the name is free";
  // The log line is waited for because it may be written after the first event.
  ASSERT_TRUE(loop.RunUntil(
      [&] { return log.Count("Cluster node b has gone; 1 of its users were removed.") == 1; }));
}

// Redis goes and comes back empty: every node logs the loss once, and once
// Redis is back each puts its own users and groups in again.
TEST_F(ClusterStateTest, RedisLossIsSurvivedAndEachNodeRestoresItsOwnState) {
  Node& a = AddNode("a");
  Node& b = AddNode("b");
  // Set after AddNode, so the first start restored nothing. The users must match the claims and
  // joins below. @lobby and the allowed movie are given to Redis nowhere else in this test, so
  // finding them later proves that they came from the snapshot.
  a.events.snapshot.users = {{"chat", "alice", "1.1.1.1", {"@team"}}};
  a.events.snapshot.persistentGroups = {{"chat", "@lobby"}};
  a.events.snapshot.allowedMovies = {"chat"};
  b.events.snapshot.users = {{"chat", "bob", "1.1.1.2", {"@team", "@b"}},
                             {"other", "bea", "1.1.1.2", {}}};
  ASSERT_EQ(Claim(a, "chat", "alice", "1.1.1.1"), kOk);
  ASSERT_EQ(Claim(b, "chat", "bob", "1.1.1.2"), kOk);
  ASSERT_EQ(Claim(b, "other", "bea", "1.1.1.2"), kOk);
  ASSERT_EQ(Join(a, "chat", "alice", "@team"), kOk);
  ASSERT_EQ(Join(b, "chat", "bob", "@team"), kOk);
  ASSERT_EQ(Join(b, "chat", "bob", "@b"), kOk);

  redis.Kill();
  ASSERT_TRUE(loop.RunUntil([&] { return a.events.downs == 1 && b.events.downs == 1; }));
  EXPECT_FALSE(a.state->IsUp());
  // A publish during the outage fails at once and is not queued, so the caller learns that the
  // message went nowhere.
  EXPECT_EQ(a.state->PublishToMovie("chat", "x"), ErrNet) << "nothing waits for Redis";
  // Gives the nodes time to retry; repeated failures must not add to the one line each has logged.
  loop.RunFor(500);
  EXPECT_EQ(log.Count("Cluster node a lost Redis at"), 1u);
  EXPECT_EQ(log.Count("Cluster node b lost Redis at"), 1u);

  ASSERT_TRUE(redis.Start());
  // Being up must mean that the restore is complete, because the queries below follow without
  // another wait.
  ASSERT_TRUE(loop.RunUntil([&] { return a.state->IsUp() && b.state->IsUp(); }, 5000));
  EXPECT_EQ(a.events.ups, 2) << "up at the start and again after the outage";
  EXPECT_EQ(log.Count("Cluster node b restored 2 users in Redis."), 1u) << log.Text();
  EXPECT_EQ(Members(a, "chat", "@AllUsers").size(), 2u);
  EXPECT_EQ(Members(a, "chat", "@team").size(), 2u);
  EXPECT_EQ(Members(a, "other", "@AllUsers"), Names{"bea"});
  Names groups = Groups(b, "chat");
  // These are @AllUsers, @team, @b and @lobby. Their order depends on which node restored first,
  // so just the number is checked.
  EXPECT_EQ(groups.size(), 4u);
  Names allowed;
  Wait([&](bool& done) {
    return b.state->AllowedMovies([&](Code, const Names& l) { allowed = l, done = true; });
  });
  EXPECT_EQ(allowed, Names{"chat"});
  // Claimed from another address, as the same address would count as a replacement and succeed.
  EXPECT_EQ(Claim(b, "chat", "alice", "7.7.7.7"), ErrBadUser) << "restored names are held again";

  // Traffic flows again on the restored subscriptions.
  ASSERT_EQ(a.state->PublishToMovie("chat", "after"), kOk);
  ASSERT_TRUE(loop.RunUntil([&] { return !b.events.relayed.empty(); }));
}

// A restore leaves stale entries of the node behind no more, and a name that
// another node took meanwhile stays there: the restoring node ends its user.
TEST_F(ClusterStateTest, RestoreDropsStaleEntriesAndYieldsNamesTakenMeanwhile) {
  Node& a = AddNode("a");
  Node& b = AddNode("b");
  // Leaves an entry in Redis under node a that a's next snapshot does not contain.
  ASSERT_EQ(Claim(a, "chat", "ghost", "1.1.1.1"), kOk);  // not in a's snapshot
  ASSERT_EQ(Claim(b, "chat", "zed", "1.1.1.2"), kOk);
  // a believes it has zed, whom b holds in Redis, and amy, whom Redis does not know: one name to
  // give up and one to put in.
  a.events.snapshot.users = {{"chat", "zed", "1.1.1.1", {}}, {"chat", "amy", "1.1.1.1", {}}};
  b.events.snapshot.users = {{"chat", "zed", "1.1.1.2", {}}};
  // Only a's connections drop, as when a alone was cut off from Redis.
  ClusterConfig config;
  config.host = "127.0.0.1";
  config.port = redis.Port();
  config.node = "a";
  // The old state is destroyed before a new one is made under the same node name. The events
  // object stays, so the replacement works with the snapshot set above and records into the same
  // lists.
  a.state.reset();
  a.state = std::make_unique<ClusterState>(loop, config, a.events);
  a.state->Start();
  ASSERT_TRUE(loop.RunUntil([&] { return a.state->IsUp(); }));
  // The name stays with b, and a is told through the same event as for an ordinary replacement.
  EXPECT_EQ(a.events.replaced, (std::vector<std::pair<std::string, std::string>>{{"chat", "zed"}}));
  EXPECT_EQ(
      log.Count(
          "User zed of movie chat logged on at another node while Redis was away; ended here."),
      1u);
  // ghost was dropped as stale, zed kept the place b's claim gave him, and amy was added behind
  // him.
  EXPECT_EQ(Members(b, "chat", "@AllUsers"), (Names{"zed", "amy"}));
}

TEST(ClusterEnvelopeTest, RoundTripsAndRefusesCutShortOrForeignBytes) {
  ClusterEnvelope sent{ClusterEnvelope::kMessage, "node-1", "chat", std::string("a\0b", 3)};
  std::string bytes = sent.Encode();
  ClusterEnvelope got;
  ASSERT_TRUE(ClusterEnvelope::Decode(bytes, got));
  EXPECT_EQ(got.kind, ClusterEnvelope::kMessage);
  EXPECT_EQ(got.origin, "node-1");
  EXPECT_EQ(got.movie, "chat");
  EXPECT_EQ(got.body, std::string("a\0b", 3));
  // Fourteen is four fixed bytes, six for "node-1" and four for "chat"; a shorter piece cannot
  // hold the complete header and names. Cuts inside the body are not tried.
  for (std::size_t cut = 0; cut < 4 + 6 + 4; ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(ClusterEnvelope::Decode(bytes.substr(0, cut), got));
  }
  std::string foreign = bytes;
  // The first byte marks the format, so another value there must be refused although the rest is
  // intact.
  foreign[0] = 'X';
  EXPECT_FALSE(ClusterEnvelope::Decode(foreign, got));
  std::string noOrigin = bytes;
  // The second byte is the length of the origin. A message without an origin is refused, since a
  // node could not tell whether it had sent it itself.
  noOrigin[1] = 0;
  EXPECT_FALSE(ClusterEnvelope::Decode(noOrigin, got));
}

}  // namespace
}  // namespace kest::cluster
