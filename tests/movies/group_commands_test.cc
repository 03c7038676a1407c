// The group commands as a client sees them (live_commands_support.h): joining,
// leaving, naming, counting and listing the groups of a movie.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "movies/live_commands_support.h"
#include "support/wait_until.h"

namespace kest::movies {
namespace {

using namespace live;  // NOLINT: the helpers of these tests

// ---- Groups ----

TEST(GroupCommandsTest, JoinGroupCreatesTheGroupOnceAndAddsTheUserOnce) {
  // The default levels would keep these users, who log on at level 20, from GetUserGroups, so the
  // server is set up with that command lowered.
  BackgroundLiveServer server(kAdminAtTwenty);
  ASSERT_TRUE(server.Listening());
  auto client = LogOn(server, "m", "u");
  ASSERT_NE(client, nullptr);
  ExpectExchange(*client, "JoinGroup", R"("@chat")", {{kOk, R"("@chat")"}});
  // A list gets one answer for each name, in list order and in the spelling of the request. A name
  // written with # is taken like a string and answered as one.
  ExpectExchange(*client, "JoinGroup", R"(["@chat", #"@CHAT"])",
                 {{kOk, R"("@chat")"}, {kOk, R"("@CHAT")"}});
  // The answer repeats the spelling asked for and not the stored one, and u is listed once after
  // three joins.
  ExpectExchange(*client, "GetGroupMembers", R"("@Chat")", {{kOk, R"(["@Chat", "u"])"}});
  ExpectExchange(*client, "GetGroupList", "0", {{kOk, R"(["@AllUsers", "@chat"])"}});
  // The group kept the spelling it was created with.
  const std::string log = server.Log();
  // Three joins under two spellings leave one line for the creation and one for the membership, so
  // joining again succeeds without a trace in the log.
  EXPECT_EQ(Count(log, "Created group @chat in movie m."), 1u) << log;
  EXPECT_EQ(Count(log, "User u joined group @chat."), 1u) << log;
  // A failed name in a list does not stop the names after it.
  ExpectExchange(*client, "JoinGroup", R"(["bad", "@next"])",
                 {{ErrJoinGroup, R"("bad")"}, {kOk, R"("@next")"}});
  ExpectExchange(*client, "GetUserGroups", "0", {{kOk, R"(["@AllUsers", "@chat", "@next"])"}});
}

// A list holding anything but names is refused as a whole, with one error that carries the
// request's own bytes instead of an answer for each name. The queries at the end show that the
// readable name in front of the bad item had no effect either.
TEST(GroupCommandsTest, UnreadableJoinListJoinsNothing) {
  BackgroundLiveServer server(kAdminAtTwenty);
  ASSERT_TRUE(server.Listening());
  auto client = LogOn(server, "m", "u");
  ASSERT_NE(client, nullptr);
  ExpectExchange(*client, "JoinGroup", R"(["@a", 7])", {{ErrJoinGroup, kReceived}});
  ExpectExchange(*client, "LeaveGroup", R"(["@AllUsers", [1]])", {{ErrLeaveGroup, kReceived}});
  ExpectExchange(*client, "GetGroupList", "0", {{kOk, R"(["@AllUsers"])"}});
  ExpectExchange(*client, "GetUserGroups", "0", {{kOk, R"(["@AllUsers"])"}});
}

TEST(GroupCommandsTest, LeaveGroupDeletesOnlyAnEmptiedGroupThatIsNotConfigured) {
  // The movie file creates @kept and @pair before anyone joins, with room for five members and
  // one.
  BackgroundLiveServer server(kAdminAtTwenty, {{"m", "groupsizelimits = @kept 5 @pair 1\n"}});
  ASSERT_TRUE(server.Listening());
  auto one = LogOn(server, "m", "one");
  auto two = LogOn(server, "m", "two");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  ExpectExchange(*one, "JoinGroup", R"(["@made", "@kept", "@pair"])",
                 {{kOk, R"("@made")"}, {kOk, R"("@kept")"}, {kOk, R"("@pair")"}});
  // The full group is recognised whatever the case: @pair has a limit of 1 and already holds one,
  // so two is refused.
  ExpectExchange(*two, "JoinGroup", R"(["@made", "@PAIR"])",
                 {{kOk, R"("@made")"}, {ErrJoinGroup, R"("@PAIR")"}});

  // Another member is left: the group stays.
  ExpectExchange(*one, "LeaveGroup", R"("@made")", {{kOk, R"("@made")"}});
  // The group still exists because two is in it. This fails because one is no longer a member.
  ExpectExchange(*one, "LeaveGroup", R"("@made")", {{ErrLeaveGroup, R"("@made")"}});
  ExpectExchange(*one, "GetGroupMembers", R"("@made")", {{kOk, R"(["@made", "two"])"}});
  // The last member leaves: the group goes, but not the configured ones.
  ExpectExchange(*two, "LeaveGroup", R"(#"@MADE")", {{kOk, R"("@MADE")"}});
  ExpectExchange(*one, "LeaveGroup", R"(["@kept", "@pair"])",
                 {{kOk, R"("@kept")"}, {kOk, R"("@pair")"}});
  ExpectExchange(*one, "GetGroupList", "0", {{kOk, R"(["@AllUsers", "@kept", "@pair"])"}});
  // A deleted group is counted as 0 with kOk, just like an empty one, so only the group list above
  // can tell the two apart.
  ExpectExchange(*one, "GetNumberOfMembers", R"(["@kept", "@made"])",
                 {{kOk, R"([#groupName: "@kept", #numberMembers: 0])"},
                  {kOk, R"([#groupName: "@made", #numberMembers: 0])"}});

  const std::string log = server.Log();
  const std::size_t left = log.find("User two left group @made.");
  const std::size_t deleted = log.find("Deleted group @made from movie m.");
  ASSERT_NE(left, std::string::npos) << log;
  // Both positions must be checked first: npos is the largest size_t, so a missing deletion line
  // would pass the comparison below.
  ASSERT_NE(deleted, std::string::npos) << log;
  EXPECT_LT(left, deleted);
  EXPECT_EQ(log.find("Deleted group @kept"), std::string::npos) << log;
  EXPECT_EQ(log.find("Deleted group @pair"), std::string::npos) << log;
  // A group deleted by leaving can be made again.
  ExpectExchange(*two, "JoinGroup", R"("@made")", {{kOk, R"("@made")"}});
  ExpectExchange(*two, "GetUserGroups", "0", {{kOk, R"(["@AllUsers", "@made"])"}});
}

// The movie's counter moves past each name it gives out, even if nobody creates that group, and
// past names in use in any case. Here 0 is taken, 1 is given, 2 is taken, 3 is given, 4 has been
// joined and 5 is given.
TEST(GroupCommandsTest, NewGroupNameSkipsTakenNamesAndKeepsCountingPerMovie) {
  BackgroundLiveServer server(kAdminAtTwenty,
                              {{"m", "groupsizelimits = @rndgroup0 9 @RNDGROUP2 9\n"}});
  ASSERT_TRUE(server.Listening());
  auto client = LogOn(server, "m", "u");
  auto other = LogOn(server, "n", "u");
  ASSERT_NE(client, nullptr);
  ASSERT_NE(other, nullptr);
  ExpectExchange(*client, "GetNewGroupName", "0", {{kOk, R"("@RndGroup1")"}});
  ExpectExchange(*client, "GetNewGroupName", "0", {{kOk, R"("@RndGroup3")"}});
  // Nothing is reserved: a user may take the next name before asking.
  ExpectExchange(*client, "JoinGroup", R"("@RndGroup4")", {{kOk, R"("@RndGroup4")"}});
  ExpectExchange(*client, "GetNewGroupName", "0", {{kOk, R"("@RndGroup5")"}});
  // Movie n has its own counter and no configured groups, so it starts at 0.
  ExpectExchange(*other, "GetNewGroupName", "0", {{kOk, R"("@RndGroup0")"}});
  // Names 1, 3 and 5 were given out but never joined, so no such groups exist.
  ExpectExchange(*client, "GetGroupList", "0",
                 {{kOk, R"(["@AllUsers", "@rndgroup0", "@RNDGROUP2", "@RndGroup4"])"}});
}

// Users log on in an order that is not alphabetical, so a sorted answer would fail. User names are
// matched with their case, unlike group names: bob is found and Bob is not.
TEST(GroupCommandsTest, MembersAndCountsFollowLogonOrder) {
  BackgroundLiveServer server(kAdminAtTwenty);
  ASSERT_TRUE(server.Listening());
  auto carol = LogOn(server, "m", "carol");
  auto alice = LogOn(server, "m", "alice");
  auto bob = LogOn(server, "m", "bob");
  auto stranger = LogOn(server, "elsewhere", "dave");
  ASSERT_TRUE(carol && alice && bob && stranger);
  ExpectExchange(*alice, "GetGroupMembers", R"("@AllUsers")",
                 {{kOk, R"(["@AllUsers", "carol", "alice", "bob"])"}});
  ExpectExchange(*bob, "GetNumberOfMembers", R"(#"@allusers")",
                 {{kOk, R"([#groupName: "@allusers", #numberMembers: 3])"}});
  // Each movie has its own @AllUsers, so dave counts only himself.
  ExpectExchange(*stranger, "GetNumberOfMembers", R"("@AllUsers")",
                 {{kOk, R"([#groupName: "@AllUsers", #numberMembers: 1])"}});
  // Addresses come from the requester's movie only.
  ExpectExchange(*alice, "GetUserIPAddress", R"(["bob", "dave", "Bob"])",
                 {{kOk, R"([#userID: "bob", #ipAddress: "127.0.0.1"])"},
                  {ErrBadUser, R"([#userID: "dave", #ipAddress: ""])"},
                  {ErrBadUser, R"([#userID: "Bob", #ipAddress: ""])"}});
  // Leaving reorders nothing for the others.
  alice->Close();
  // The server learns of the closed connection on its own thread, so the count is asked for again
  // until it falls from 3 to 2. Asking for the members at once could still list alice.
  ASSERT_TRUE(kest::testing::WaitUntil([&] {
    Answers answers = Ask(*bob, "GetNumberOfMembers", R"("@AllUsers")");
    // Anything but a single answer counts as not yet, which also keeps the index below within the
    // vector.
    if (answers.messages.size() != 1) return false;
    const Value* n = answers.messages[0].value.Find("numberMembers");
    return n != nullptr && n->AsInteger() == 2;
  })) << "alice is still a member";
  ExpectExchange(*bob, "GetGroupMembers", R"("@AllUsers")",
                 {{kOk, R"(["@AllUsers", "carol", "bob"])"}});
}

TEST(GroupCommandsTest, UserGroupsFollowTheMoviesGroupOrder) {
  BackgroundLiveServer server(kAdminAtTwenty);
  ASSERT_TRUE(server.Listening());
  auto first = LogOn(server, "m", "first");
  auto second = LogOn(server, "m", "second");
  ASSERT_TRUE(first && second);
  ExpectExchange(*second, "JoinGroup", R"("@a")", {{kOk, R"("@a")"}});
  // The joins run against the order of creation: @b is new, while @a already exists through
  // second. The answers below must still put @a first.
  ExpectExchange(*first, "JoinGroup", R"(["@b", "@A"])", {{kOk, R"("@b")"}, {kOk, R"("@A")"}});
  // The content of this request plays no part in the answer.
  ExpectExchange(*first, "GetUserGroups", R"("ignored")", {{kOk, R"(["@AllUsers", "@a", "@b"])"}});
  ExpectExchange(*second, "GetUserGroups", "0", {{kOk, R"(["@AllUsers", "@a"])"}});
  ExpectExchange(*second, "GetGroupList", "0", {{kOk, R"(["@AllUsers", "@a", "@b"])"}});
}

}  // namespace
}  // namespace kest::movies
