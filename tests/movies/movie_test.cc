// Movies and groups on their own: the movie file, group names and limits,
// membership messages, destruction order and the shared command table.
#include "movies/movie.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/s_exception.h"
#include "movies/command_table.h"
#include "movies/group.h"
#include "movies/movies_test_support.h"
#include "server/comrade.h"
#include "server/log_text_support.h"

namespace kest::movies {
namespace {

using server::Comrade;
using server::testing::Unstamped;

class MovieTest : public ::testing::Test, public testing::MovieTestBase {};

// A comrade with a name and no connection.
std::unique_ptr<Comrade> Named(const char* name) {
  // The caller owns the comrade, while movies and groups keep plain pointers to it. It must be
  // taken out of them before it is destroyed.
  auto comrade = std::make_unique<Comrade>();
  comrade->SetUserName(name);
  return comrade;
}

TEST_F(MovieTest, NewMovieHoldsOnlyAnEmptyPersistentAllUsers) {
  Movie movie(*server, "chat", false);
  ASSERT_EQ(movie.Groups().size(), 1u);
  EXPECT_EQ(movie.AllUsers().Name(), BString("@AllUsers"));
  EXPECT_TRUE(movie.AllUsers().Persistent());
  EXPECT_EQ(movie.UserCount(), 0);
  // Without a movie file the limit is the largest 32-bit signed value, and the idle timeout below
  // is 0.
  EXPECT_EQ(movie.ConnectionLimit(), 0x7fffffff);
  EXPECT_EQ(movie.IdleTimeout(), 0u);
  EXPECT_EQ(Unstamped(capture.Text()), "+ T Created group @AllUsers in movie chat.\n");
}

TEST_F(MovieTest, GroupNamesIgnoreCaseAndKeepTheirFirstSpelling) {
  Movie movie(*server, "chat", false);
  capture.Clear();
  EXPECT_EQ(movie.FindGroup("@allusers"), &movie.AllUsers());
  EXPECT_FALSE(IsUserGroupName("@allusers"));
  Group* first = nullptr;
  Group* second = nullptr;
  // The second call finds the group made by the first, so both pointers are the same and only one
  // creation is logged.
  ASSERT_EQ(movie.FindOrCreateGroup("@Chat", first), kOk);
  ASSERT_EQ(movie.FindOrCreateGroup("@CHAT", second), kOk);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->Name(), BString("@Chat"));
  EXPECT_FALSE(first->Persistent());
  EXPECT_EQ(Unstamped(capture.Text()), "+ T Created group @Chat in movie chat.\n");
  // A name needs the leading @, and the built-in group is refused in either spelling although it
  // exists, so this call cannot be used to reach it.
  for (const char* bad : {"Chat", "", "@ALLUSERS", "@AllUsers"}) {
    SCOPED_TRACE(bad);
    Group* none = nullptr;
    EXPECT_EQ(movie.FindOrCreateGroup(bad, none), ErrBadGroupName);
  }
  EXPECT_EQ(movie.Groups().size(), 2u);
}

TEST_F(MovieTest, GroupSizeLimitsMakePersistentGroupsComparedUnsigned) {
  // The key takes pairs of a name and a limit. The -1 is kept as 0xFFFFFFFF, which leaves @blue
  // practically without a limit, whereas a signed comparison would refuse its first member. @green
  // has no number and is dropped without an error.
  Write("chat.cfg", "groupsizelimits = @red 2 @blue -1 @green\n");
  Movie movie(*server, "chat", false);
  Group* red = movie.FindGroup("@red");
  Group* blue = movie.FindGroup("@blue");
  ASSERT_NE(red, nullptr);
  ASSERT_NE(blue, nullptr);
  EXPECT_EQ(movie.FindGroup("@green"), nullptr);
  EXPECT_TRUE(red->Persistent());
  EXPECT_TRUE(blue->Persistent());
  EXPECT_EQ(blue->SizeLimit(), 0xFFFFFFFFu);

  std::vector<std::unique_ptr<Comrade>> users;
  for (const char* name : {"a", "b", "c", "d", "e"}) users.push_back(Named(name));
  // With a limit of 2, members are accepted at counts 0 and 1 and the third is refused at count 2.
  EXPECT_EQ(red->AddMember(users[0].get()), kOk);
  EXPECT_EQ(red->AddMember(users[1].get()), kOk);
  capture.Clear();
  EXPECT_EQ(red->AddMember(users[2].get()), ErrJoinGroup);
  EXPECT_EQ(red->MemberCount(), 2);
  EXPECT_EQ(capture.Text(), "");  // a refused member is not logged
  for (auto& user : users) EXPECT_EQ(blue->AddMember(user.get()), kOk);
  EXPECT_EQ(blue->MemberCount(), 5);
  // The users are declared after the movie and so are destroyed before it. Without this the groups
  // would be left holding pointers to freed comrades.
  for (auto& user : users) movie.RemoveUserFromAllGroups(user.get());
}

TEST_F(MovieTest, MovieFileKeys) {
  struct Row {
    const char* file;
    Code result;
    const char* log;  // what the file itself logs
  };
  // Limits of 0 and below are passed over without an error and leave the default in place. Command
  // names must match in case, and server keys such as serverport are unknown in a movie file. A
  // bad group name fails the movie without a log line from the file.
  const Row rows[] = {
      {"connectionlimit = 5\n", kOk, ""},
      {"connectionlimit = 0\nconnectionlimit = -3\n", kOk, ""},
      {"idletimeout = 60\nnotifydisconnect = @AllUsers\n", kOk, ""},
      {"echo Hello world\n", kOk, "Hello world \n"},
      {"userlevel for GetGroupList = 10\n", kOk, ""},
      {"userlevel for getgrouplist = 10\n", ErrConfig,
       "* Unreadable UserLevel command in config file.\n"},
      {"groupsizelimits = red 2\n", ErrBadGroupName, ""},
      {"groupsizelimits = @allusers 2\n", ErrBadGroupName, ""},
      {"serverport = 4000\n", ErrConfig, "* Unknown tag in .CFG file: serverport.\n"},
      {"allowmovies = x\n", ErrConfig, "* Unknown tag in .CFG file: allowmovies.\n"},
  };
  // Level 50 on the server can be told from the 10 that a movie file sets. Turning off the
  // creation messages keeps the line for @AllUsers out of the text compared with row.log.
  ASSERT_EQ(ReadServerFile("userlevel for GetGroupList = 50\nshowcreategroupmessages = 0\n"), kOk);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    Write("chat.cfg", row.file);
    capture.Clear();
    // Declared inside the loop, so that each movie is gone before the next row starts. The check
    // for a missing command table depends on no earlier movie being alive.
    std::unique_ptr<Movie> movie;
    // A constructor cannot return a code, so Guarded turns the exception of an unreadable file
    // into one.
    const Code code =
        Guarded(ErrInternal, [&] { movie = std::make_unique<Movie>(*server, "chat", false); });
    EXPECT_EQ(code, row.result);
    EXPECT_EQ(capture.Text(), row.log);
    if (code != kOk) {
      // A movie that never came into being holds no command table.
      EXPECT_EQ(CommandTable::Instance(), nullptr);
      continue;
    }
    const std::string file = row.file;
    // The expected values are worked out from the text of the row, so a new row must not contain
    // these fragments by chance: "= 50" would also match "= 5".
    EXPECT_EQ(movie->ConnectionLimit(), file.find("= 5") != std::string::npos ? 5 : 0x7fffffff);
    EXPECT_EQ(movie->IdleTimeout(), file.find("idle") != std::string::npos ? 60u : 0u);
    EXPECT_EQ(movie->NotifyGroup(),
              BString(file.find("notify") != std::string::npos ? "@AllUsers" : ""));
    // The movie starts from the server's levels; its own lines stay its own.
    EXPECT_EQ(movie->CommandLevels().At(kCmdGetGroupList).level,
              file.find("= 10") != std::string::npos ? 10 : 50);
    // The server's own level stays at 50 even after a movie has set 10 for itself.
    EXPECT_EQ(server->CommandLevels().At(kCmdGetGroupList).level, 50);
  }
}

TEST_F(MovieTest, MovieFileNameFollowsTheConfiguredPath) {
  ASSERT_EQ(ReadServerFile("moviecfgpath = movies/\n"), kOk);
  // Both files exist with different limits, so the value read tells which one was used: 7 from the
  // configured folder, 9 from outside it.
  Write("movies/chat.cfg", "connectionlimit = 7\n");
  Write("chat.cfg", "connectionlimit = 9\n");
  Movie chat(*server, "chat", false);
  EXPECT_EQ(chat.ConfigFileName(), BString("movies/chat.cfg"));
  EXPECT_EQ(chat.ConnectionLimit(), 7);
  // Names that could leave the folder are configured as if they had no file.
  for (const char* name : {"../chat", "a\\b", "c:d"}) {
    SCOPED_TRACE(name);
    Movie movie(*server, name, false);
    EXPECT_EQ(movie.ConfigFileName(), BString(""));
    // The name ../chat would lead from movies/ back to the chat.cfg with limit 9, so the default
    // shows that the file was not read.
    EXPECT_EQ(movie.ConnectionLimit(), 0x7fffffff);
  }
}

// Records the order in which comrades go.
std::vector<std::string>* gGone = nullptr;

class TracedComrade : public Comrade {
 public:
  // The name can still be read here, because the Comrade part is destroyed only after this body
  // has run.
  ~TracedComrade() override {
    if (gGone != nullptr) gGone->push_back(UserName().Text());
  }
};

TEST_F(MovieTest, DestructionDeletesGroupsLastFirstThenItsUsers) {
  std::vector<std::string> gone;
  gGone = &gone;
  {
    auto movie = std::make_unique<Movie>(*server, "chat", false);
    Group* a = nullptr;
    ASSERT_EQ(movie->FindOrCreateGroup("@a", a), kOk);
    for (const char* name : {"ann", "ben", "cat"}) {
      // Not deleted by the test: the movie takes over its users with AddUser and deletes them when
      // it is destroyed.
      auto* user = new TracedComrade;
      user->SetUserName(name);
      ASSERT_EQ(movie->AddUser(user), kOk);
      // A user in two groups must still be deleted once, which the three names in gone confirm.
      if (std::string(name) == "ben") {
        ASSERT_EQ(a->AddMember(user), kOk);
      }
    }
    // Silences the lines for joining and leaving, so the captured text holds just the deletions of
    // the groups.
    server->SetShown(kShowGroupJoined | kShowGroupLeft, false);
    capture.Clear();
    movie.reset();
  }
  // The vector ends with this test, so the global pointer is cleared before it can dangle.
  gGone = nullptr;
  EXPECT_EQ(Unstamped(capture.Text()),
            "- T Deleted group @a from movie chat.\n"
            "- T Deleted group @AllUsers from movie chat.\n");
  // The users go in the reverse of the order in which they were added.
  EXPECT_EQ(gone, (std::vector<std::string>{"cat", "ben", "ann"}));
}

// A user who goes leaves every group it is in, in group order; a group it
// leaves empty goes with it, as LeaveGroup would take it, unless persistent.
TEST_F(MovieTest, LeavingEveryGroupDeletesTheGroupsItEmpties) {
  Write("chat.cfg", "groupsizelimits = @kept 5\n");
  Movie movie(*server, "chat", false);
  auto ann = Named("ann");
  auto ben = Named("ben");
  Group* a = nullptr;
  Group* shared = nullptr;
  // The group order is @AllUsers, @kept from the file, @a, @shared. Ann joins @shared, @kept and
  // @a in that order, so the log below shows which of the two orders her departure follows.
  ASSERT_EQ(movie.FindOrCreateGroup("@a", a), kOk);
  ASSERT_EQ(movie.FindOrCreateGroup("@shared", shared), kOk);
  ASSERT_EQ(movie.AddUser(ann.get()), kOk);
  ASSERT_EQ(movie.AddUser(ben.get()), kOk);
  ASSERT_EQ(shared->AddMember(ann.get()), kOk);
  ASSERT_EQ(movie.FindGroup("@kept")->AddMember(ann.get()), kOk);
  ASSERT_EQ(a->AddMember(ann.get()), kOk);
  ASSERT_EQ(shared->AddMember(ben.get()), kOk);
  capture.Clear();
  // Removing someone who is not a member returns false, logs nothing and leaves the group in
  // place.
  EXPECT_FALSE(a->RemoveMember(ben.get()));
  EXPECT_EQ(capture.Text(), "");
  movie.RemoveUserFromAllGroups(ann.get());
  EXPECT_EQ(Unstamped(capture.Text()),
            "- T User ann left group @AllUsers.\n"
            "- T User ann left group @kept.\n"
            "- T User ann left group @a.\n"
            "- T Deleted group @a from movie chat.\n"
            "- T User ann left group @shared.\n");
  // The pointer a is no longer valid after the deletion, so the group is looked up by name. The
  // pointer shared may still be compared, since ben keeps that group alive.
  EXPECT_EQ(movie.FindGroup("@a"), nullptr);
  ASSERT_NE(movie.FindGroup("@kept"), nullptr);
  EXPECT_EQ(movie.FindGroup("@kept")->MemberCount(), 0);
  EXPECT_EQ(movie.FindGroup("@shared"), shared);
  EXPECT_EQ(movie.FindUser("ann"), nullptr);
  EXPECT_EQ(movie.FindUser("ben"), ben.get());
  movie.RemoveUserFromAllGroups(ben.get());  // the test owns its users
}

// The movie finds users and a user's groups through indexes kept by the
// groups themselves. Against a model that walks every group and member the
// way the lookups once did, under seeded random joins, leaves and departures.
TEST_F(MovieTest, IndexesAnswerAsAWalkOfEveryGroupWould) {
  // The seed is fixed and the generator's raw output is used, so a failing step comes back on
  // every run. The standard defines the sequence of mt19937, but not the results of its
  // distributions.
  const unsigned seed = 20261221;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  Movie movie(*server, "chat", false);
  server->SetShown(kShowAll, false);
  // Two names differ only in case and one is empty, to try the index by name on keys that are
  // easily confused.
  const char* names[] = {"ann", "Ann", "ben", "cat", "dan", "eve", "", "fay"};
  std::vector<std::unique_ptr<Comrade>> users;
  // Tracks who has been added, so that nobody is added twice and nobody outside the movie joins a
  // group.
  std::vector<bool> inMovie;
  for (const char* name : names) {
    users.push_back(Named(name));
    inMovie.push_back(false);
  }
  const char* groupNames[] = {"@a", "@B", "@c", "@d", "@E"};
  for (int step = 0; step < 4000; ++step) {
    const std::size_t u = random() % users.size();
    Comrade* user = users[u].get();
    switch (random() % 4) {
      case 0:  // logs on
        if (!inMovie[u]) {
          ASSERT_EQ(movie.AddUser(user), kOk);
          inMovie[u] = true;
        }
        break;
      case 1: {  // joins a group, once
        if (!inMovie[u]) break;
        Group* group = nullptr;
        ASSERT_EQ(movie.FindOrCreateGroup(groupNames[random() % 5], group), kOk);
        // A group created by the call above is empty, so the user always joins it here and no
        // empty group is left behind.
        if (!movie.IsMember(*group, user)) {
          ASSERT_EQ(group->AddMember(user), kOk);
        }
        break;
      }
      case 2: {  // leaves a group, as LeaveGroup does
        Group* group = movie.FindGroup(groupNames[random() % 5]);
        // The order of the tests matters: the group may not exist, and it is deleted only if this
        // very removal emptied it.
        if (group != nullptr && group->RemoveMember(user) && group->MemberCount() == 0) {
          movie.DeleteGroup(group);
        }
        break;
      }
      case 3:  // goes
        // This can also be drawn for a user who is not in the movie, so the call has to cope with
        // someone who is in no group.
        movie.RemoveUserFromAllGroups(user);
        inMovie[u] = false;
        break;
    }
    // Everyone is checked after each step, not just the user who moved, so damage to another
    // user's entry shows at the step that caused it.
    for (std::size_t i = 0; i < users.size(); ++i) {
      const Comrade* someone = users[i].get();
      std::vector<const Group*> walked;
      for (const auto& group : movie.Groups()) {
        if (group->Contains(someone)) walked.push_back(group.get());
      }
      const std::vector<Group*> indexed = movie.GroupsOf(someone);
      // The copy only adds const so that the vectors can be compared. The comparison includes the
      // order, so the index must give the groups in the movie's order.
      ASSERT_EQ(std::vector<const Group*>(indexed.begin(), indexed.end()), walked)
          << "step " << step << ", user " << i;
      // The reference is a search through the members of @AllUsers, and both sides must be null
      // for a user who is away.
      ASSERT_EQ(movie.FindUser(someone->UserName()),
                movie.AllUsers().FindMemberByName(someone->UserName()))
          << "step " << step << ", user " << i;
    }
  }
  for (auto& user : users) movie.RemoveUserFromAllGroups(user.get());
}

TEST_F(MovieTest, CommandTableLivesAsLongAsSomeMovie) {
  // Holds only if no movie from an earlier test is still alive, since the table is shared by the
  // whole process.
  EXPECT_EQ(CommandTable::Instance(), nullptr);
  auto one = std::make_unique<Movie>(*server, "one", false);
  const CommandTable* table = CommandTable::Instance();
  ASSERT_NE(table, nullptr);
  // Copied now, because the table itself is gone by the time the size is compared with that of its
  // successor.
  const std::int32_t size = table->Size();
  auto two = std::make_unique<Movie>(*server, "two", false);
  // The movie that brought the table into being goes first, and the other one must keep the same
  // table alive.
  one.reset();
  EXPECT_EQ(CommandTable::Instance(), table);
  two.reset();
  EXPECT_EQ(CommandTable::Instance(), nullptr);
  Movie three(*server, "three", false);
  ASSERT_NE(CommandTable::Instance(), nullptr);
  // The size is compared and not the address, since a table built anew may lie anywhere.
  EXPECT_EQ(CommandTable::Instance()->Size(), size);
}

TEST_F(MovieTest, CommandTableKnowsEveryCommandByItsExactName) {
  // Not used directly, but without a living movie there would be no table to look at.
  Movie movie(*server, "chat", false);
  const CommandTable* table = CommandTable::Instance();
  ASSERT_NE(table, nullptr);
  // The 32 commands, by their exact names.
  std::istringstream names(
      "DisableMovie DisableUser EnableMovie EnableUser GetGroupList GetGroupMembers "
      "GetNewGroupName GetListOfAllMovies GetNumberOfMembers GetServerTicks GetServerTime "
      "GetUserGroups GetUserIPAddress JoinGroup LeaveGroup GetReadableFieldList "
      "GetWriteableFieldList SelectDatabase GetFields SetFields GetRecords AppendRecord "
      "DeleteRecord IsRecordDeleted RecallRecord Pack LockRecord UnlockRecord GetRecordCount "
      "GoToRecord Skip SelectTag");
  std::int32_t count = 0;
  for (std::string name; names >> name; ++count) {
    SCOPED_TRACE(name);
    EXPECT_NE(table->Find(name.c_str()), nullptr);
  }
  // Checks the list in this test itself. With 32 different names found and a table size of 32, the
  // table can hold no further command.
  ASSERT_EQ(count, 32);
  EXPECT_EQ(table->Size(), 32);
  // Both commands share one handler, so a change to it affects disabling and enabling alike.
  EXPECT_EQ(table->Find("DisableUser")->handler, table->Find("EnableUser")->handler);
  // Near misses must not be found: another case, a trailing space, a word that is no command in
  // this table, and the empty name.
  for (const char* near : {"getservertime", "GetServerTime ", "Logon", ""}) {
    SCOPED_TRACE(near);
    EXPECT_EQ(table->Find(near), nullptr);
  }
}

}  // namespace
}  // namespace kest::movies
