// The user tables at logon and the levels they give, as clients see them:
// the server's table, a movie's own (which decides even the logon that
// creates the movie), the level field reaching command and field checks,
// where SelectDatabase finds a name, and configurations that stop start-up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/kest_client.h"
#include "movies/movie.h"
#include "server/comrade.h"
#include "server/table_file_support.h"
#include "support/live_server.h"
#include "support/server_scope.h"

namespace kest::server {
namespace {

using client::KestClient;
using testing::CreateTable;
using testing::CreateUserTable;
using testing::LiveServerTest;

// Spliced in after a usercontroldatabase line, in the server's file as well as in a movie's. The
// names are the columns of the tables that CreateUserTable writes, and the closing newline lets a
// test append further keys directly.
constexpr const char* kUserKeys =
    "useridfield = USERID\nuserpasswordfield = PASSWORD\nuserlevelfield = LEVEL\n";

// Tests first write their tables and configuration files and then start the server, because the
// server's own tables are opened during start-up and a missing one ends it. A movie's file is read
// later, when a logon creates the movie, so errors in it show up as logon results. Table names
// without a folder lie in the working directory, which is also where std::remove and the index
// tool look for them.
class LogonDatabaseTest : public LiveServerTest {
 protected:
  // The server's user table, users.dbf.
  void CreateServerUsers() {
    // Each record is ID, password, level. The later tests lean on three of them as fixed points:
    // admin at 80, carol at 30, and alice, whose blank level leaves her at the default of 20.
    // Changing one of these moves the thresholds checked there.
    CreateUserTable("users.dbf", {{"admin", "admin-pw", "80"},
                                  {"alice", "Secret", ""},
                                  {"carol", "c", "30"},
                                  {"padded", "pw  ", ""},
                                  {"star", "*", "150"},
                                  {"neg", "n", "-5"},
                                  {"text", "t", "abc"},
                                  {"empty", "", "40"}});
  }
  // The text in more goes behind the user keys as it stands, so it must consist of whole lines, in
  // the order the server is to read them.
  void StartWithServerUsers(const std::string& more = "") {
    CreateServerUsers();
    StartServer(std::string("usercontroldatabase = users.dbf\n") + kUserKeys + more);
  }
  // The level of a logged-on user, -1 when there is none of that name.
  int LevelOf(const std::string& movie, const std::string& user) {
    Comrade* comrade = server->FindUser(movie.c_str(), user.c_str());
    // Zero is a real level, which a negative table entry produces, so a missing user needs the
    // distinct answer -1.
    return comrade != nullptr ? comrade->UserLevel() : -1;
  }
  // Gives up silently after 100 polls, so a caller that depends on the movie being gone must check
  // FindMovie itself afterwards.
  void PollUntilNoMovie(const std::string& movie) {
    for (int i = 0; i < 100 && server->FindMovie(movie.c_str()) != nullptr; ++i) Poll();
  }
};

TEST_F(LogonDatabaseTest, TheServersUserTableChecksEveryLogonAndGivesItsLevel) {
  StartWithServerUsers();
  struct Row {
    const char* name;
    const char* user;
    const char* password;
    Code code;
    int level;  // when admitted
  };
  // Refused rows carry 0 as a filler, since the level is compared for admitted users only. No ID
  // is admitted twice, so the rows don't depend on what a second logon under a name still in use
  // would do.
  const Row rows[] = {
      {"the right password, level from the table", "admin", "admin-pw", kOk, 80},
      {"a password in another case", "alice", "secret", ErrBadPassword, 0},
      {"a blank level keeps the default", "alice", "Secret", kOk, 20},
      {"a level below 80", "carol", "c", kOk, 30},
      {"the stored password loses its trailing blanks", "padded", "pw", kOk, 20},
      {"the given one keeps them", "padded", "pw ", ErrBadPassword, 0},
      {"a stored * admits any password; a level above 100 is 100", "star", "anything", kOk, 100},
      {"a negative level is 0", "neg", "n", kOk, 0},
      {"a level that is no number keeps the default", "text", "t", kOk, 20},
      {"an empty stored password refuses any other", "empty", "x", ErrBadPassword, 0},
      {"and admits the empty one", "empty", "", kOk, 40},
      {"an unknown user without a wildcard record", "zed", "x", ErrBadUser, 0},
      {"an ID that only begins a stored one", "adm", "admin-pw", ErrBadUser, 0},
      {"an ID in another case", "ADMIN", "admin-pw", ErrBadUser, 0},
  };
  // Keeps every client alive past its own row, so admitted users aren't dropped while the later
  // rows run.
  std::vector<std::unique_ptr<KestClient>> clients;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto client = Connect();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(TryLogOn(*client, "lobby", row.user, row.password), row.code);
    if (row.code == kOk) {
      EXPECT_EQ(LevelOf("lobby", row.user), row.level);
    }
    clients.push_back(std::move(client));
  }
}

TEST_F(LogonDatabaseTest, AUserTableWhoseIndexWasLostServesLogonsOnceTheToolMakesANewOne) {
  CreateServerUsers();
  // Without users.cdx the table has lost the tag by which IDs are looked up. It has to be rebuilt
  // before StartServer opens the table.
  ASSERT_EQ(std::remove("users.cdx"), 0);
  const std::string tool = std::string(KEST_BINARY_DIR) + "/apps/kest-dbf/kest-dbf";
  // The new tag is called USERID because the server looks for one named like the ID field;
  // MovieUserTablesAsTheirFilesConfigureThem shows that a table without it refuses everybody. The
  // tool inherits the working directory and so finds the same users.dbf.
  ASSERT_EQ(std::system((tool + " tag add users.dbf USERID USERID unique").c_str()), 0);
  StartServer(std::string("usercontroldatabase = users.dbf\n") + kUserKeys);
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(TryLogOn(*client, "lobby", "admin", "admin-pw"), kOk);
  EXPECT_EQ(LevelOf("lobby", "admin"), 80);
  auto other = Connect();
  ASSERT_NE(other, nullptr);
  // ErrBadPassword rather than ErrBadUser proves that carol's record was found through the new
  // index, so the index covers more than the first record.
  EXPECT_EQ(TryLogOn(*other, "lobby", "carol", "wrong"), ErrBadPassword);
}

TEST_F(LogonDatabaseTest, ARefusedLogonIsAnsweredLoggedWithoutThePasswordAndMayBeRetried) {
  StartWithServerUsers();
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  // The refusal must leave the connection open, because the same client logs on again below
  // without reconnecting.
  ASSERT_EQ(TryLogOn(*client, "lobby", "admin", "wrong-pw"), ErrBadPassword);
  ASSERT_TRUE(client->LogonReply().has_value());
  EXPECT_EQ(client->LogonReply()->recipients, std::vector<std::string>{""});
  EXPECT_EQ(client->LogonReply()->value.Text(), "lobby");
  EXPECT_NE(capture.Text().find("admin (127.0.0.1) was rejected connecting to movie lobby using "
                                "password ********."),
            std::string::npos)
      << capture.Text();
  // Searches the entire captured text, so the password may not appear in any other log line
  // either. This works because "wrong-pw" is no part of the other names and passwords used here.
  EXPECT_EQ(capture.Text().find("wrong-pw"), std::string::npos);

  EXPECT_EQ(TryLogOn(*client, "lobby", "admin", "admin-pw"), kOk);
  EXPECT_EQ(LevelOf("lobby", "admin"), 80);
}

TEST_F(LogonDatabaseTest, AMoviesOwnTableDecidesEvenTheLogonThatCreatesTheMovie) {
  // The ID alice is in both tables with different passwords, "Secret" at the server and "club-pw"
  // here, so the result of a logon tells which table was asked.
  CreateUserTable("club.dbf", {{"alice", "club-pw", "55"}});
  folder.Write("club.cfg", std::string("usercontroldatabase = club.dbf\n") + kUserKeys);
  StartWithServerUsers();

  auto alice = Connect();
  ASSERT_NE(alice, nullptr);
  // The movie has to be created before its table can be consulted, so even this refused logon
  // leaves an empty movie behind for a moment, as the two log lines checked below confirm.
  EXPECT_EQ(TryLogOn(*alice, "club", "alice", "Secret"), ErrBadPassword)
      << "the server's password is not the club's";
  PollUntilNoMovie("club");
  EXPECT_EQ(server->FindMovie("club"), nullptr) << "the empty movie goes at the end of the poll";
  EXPECT_NE(capture.Text().find("Created movie club."), std::string::npos);
  EXPECT_NE(capture.Text().find("Deleted movie club."), std::string::npos);

  // The first club is gone by now, so this logon creates the movie a second time and reads its
  // file again.
  EXPECT_EQ(TryLogOn(*alice, "club", "alice", "club-pw"), kOk);
  EXPECT_EQ(LevelOf("club", "alice"), 55) << "the first user's level comes from the club too";

  auto admin = Connect();
  ASSERT_NE(admin, nullptr);
  // A fallback to the server's table would admit admin here, as these are the right credentials
  // there. The logon to lobby that follows, on the same connection, shows that they are.
  EXPECT_EQ(TryLogOn(*admin, "club", "admin", "admin-pw"), ErrBadUser)
      << "the club's table decides alone";
  EXPECT_EQ(TryLogOn(*admin, "lobby", "admin", "admin-pw"), kOk);
  EXPECT_EQ(LevelOf("lobby", "admin"), 80);
  EXPECT_NE(server->FindMovie("club"), nullptr);
}

TEST_F(LogonDatabaseTest, MovieUserTablesAsTheirFilesConfigureThem) {
  // The wildcard record stores an empty password, yet zed gets in with "any": an unknown user's
  // password isn't held against it. An ordinary record with an empty password refuses such a
  // logon.
  CreateUserTable("open.dbf", {{"*", "", "45"}, {"known", "k", "60"}});
  CreateUserTable("untagged.dbf", {{"known", "k", "60"}}, false);
  CreateUserTable("plain.dbf", {{"known", "k", "60"}});
  folder.Write("open.cfg", std::string("usercontroldatabase = open.dbf\n") + kUserKeys);
  folder.Write("notag.cfg", std::string("usercontroldatabase = untagged.dbf\n") + kUserKeys);
  folder.Write("nopass.cfg",
               "useridfield = USERID\nuserpasswordfield = NOSUCH\n"
               "usercontroldatabase = plain.dbf\n");
  folder.Write("nolevel.cfg",
               "usercontroldatabase = plain.dbf\n"
               "useridfield = USERID\nuserpasswordfield = PASSWORD\n");
  folder.Write("lower.cfg",
               "usercontroldatabase = plain.dbf\n"
               "useridfield = userid\nuserpasswordfield = password\n"
               "userlevelfield = level\n");
  // The file missing.dbf is deliberately not created. The server still starts, because this
  // configuration is read only when somebody logs on to the movie.
  folder.Write("broken.cfg", "databases = missing.dbf\n");
  StartServer();
  struct Row {
    const char* name;
    const char* movie;
    const char* user;
    const char* password;
    Code code;
    int level;
  };
  // The user "known" is admitted three times, each time in another movie, so the earlier clients
  // may stay logged on.
  const Row rows[] = {
      {"the wildcard record admits an unknown user at its level", "open", "zed", "any", kOk, 45},
      {"a known user still needs the password", "open", "known", "x", ErrBadPassword, 0},
      {"and gets the record's level", "open", "known", "k", kOk, 60},
      {"no tag named like the ID field refuses everybody", "notag", "known", "k", ErrBadUser, 0},
      {"a password field the table lacks refuses everybody", "nopass", "known", "k", ErrNoMemory,
       0},
      {"without a level field every user is at 20", "nolevel", "known", "k", kOk, 20},
      {"field names match without regard to case", "lower", "known", "k", kOk, 60},
      {"a movie whose file fails is refused", "broken", "known", "k", ErrMovieRefused, 0},
  };
  std::vector<std::unique_ptr<KestClient>> clients;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto client = Connect();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(TryLogOn(*client, row.movie, row.user, row.password), row.code);
    if (row.code == kOk) {
      EXPECT_EQ(LevelOf(row.movie, row.user), row.level);
    }
    clients.push_back(std::move(client));
  }
  EXPECT_NE(capture.Text().find("* Problems opening database missing.dbf.\n"), std::string::npos);
  PollUntilNoMovie("notag");
  // Only movies whose logons were all refused belong in this list; open, nolevel and lower still
  // hold users.
  for (const char* gone : {"notag", "nopass", "broken"}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(server->FindMovie(gone), nullptr);
  }
}

TEST_F(LogonDatabaseTest, LevelsFromTheTableReachCommandAndFieldChecks) {
  CreateTable("people.dbf", {{"NAME", 'C', 10}, {"AGE", 'N', 3}}, {}, {{"carol", "30"}});
  folder.Write("strict.cfg", "userlevel for SelectDatabase = 30\n");
  // Order matters: databaseuserlevels makes people.dbf the current database, to which the
  // "userlevel = ... to" lines after it apply. Without one, such a line stops start-up. The
  // "userlevel for" form names a command and needs no current database.
  StartWithServerUsers(
      "databases = people.dbf\n"
      "databaseuserlevels = people.dbf\n"
      "userlevel = reading AGE to 30\n"
      "userlevel = writing NAME to 80\n"
      "userlevel = IsRecordDeleted to 30\n"
      "userlevel for GetServerTicks = 30\n");
  auto admin = LogOn("lobby", "admin", "admin-pw");
  auto carol = LogOn("lobby", "carol", "c");
  auto alice = LogOn("lobby", "alice", "Secret");
  ASSERT_TRUE(admin && carol && alice);
  // A selection belongs to one user, so each of them must make it before the field and database
  // commands below. Alice succeeding at 20 is also the contrast to the strict movie at the end.
  for (KestClient* user : {admin.get(), carol.get(), alice.get()}) {
    ASSERT_EQ(AskText(*user, "SelectDatabase", "\"people.dbf\""), "0 (ok): \"people.dbf\"");
  }

  struct Row {
    const char* name;
    KestClient* user;
    const char* command;
    const char* value;
    const char* reply;
  };
  // A level equal to the limit is enough: carol at 30 reads AGE, limited to 30, while alice at 20
  // doesn't. NAME has no read limit and AGE no write limit, which is why alice still sees NAME and
  // carol may write AGE. These rows must run before the strict movie is created, since the first
  // expects lobby alone in the list.
  const Row rows[] = {
      {"an administrative command at 80", admin.get(), "GetListOfAllMovies", "",
       "0 (ok): [\"lobby\"]"},
      {"refused at 30", carol.get(), "GetListOfAllMovies", "", "ErrLevel 0x800414C0: []"},
      {"a field read at 30 is listed", carol.get(), "GetReadableFieldList", "",
       "0 (ok): [#NAME, #AGE]"},
      {"and hidden at 20", alice.get(), "GetReadableFieldList", "", "0 (ok): [#NAME]"},
      {"and unreadable at 20", alice.get(), "GetFields", "#AGE", "ErrLevel 0x800414C0: #AGE"},
      {"a field written at 80 is not writeable at 30", carol.get(), "GetWriteableFieldList", "",
       "0 (ok): [#AGE]"},
      {"a database command at 30", carol.get(), "IsRecordDeleted", "", "0 (ok): 0"},
      {"refused at 20 without content", alice.get(), "IsRecordDeleted", "",
       "ErrLevel 0x800414C0: (no content)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(AskText(*row.user, row.command, row.value), row.reply);
  }
  EXPECT_EQ(Ask(*alice, "GetServerTicks").errorCode, ErrLevel) << "a server command raised to 30";
  EXPECT_EQ(Ask(*carol, "GetServerTicks").errorCode, kOk);
  for (KestClient* user : {admin.get(), carol.get()}) {
    // All three users are on the same single record, so each turn must end with the unlock or the
    // next user couldn't take the lock. A refused SetFields leaves the lock with its holder, and
    // the unlock succeeds for carol too.
    ASSERT_EQ(AskText(*user, "LockRecord"), "0 (ok): \"\"");
    const bool isAdmin = user == admin.get();
    EXPECT_EQ(AskText(*user, "SetFields", "[#NAME: \"x\"]"),
              isAdmin ? "0 (ok): [#NAME: \"x\"]" : "ErrLevel 0x800414C0: [#NAME: \"x\"]");
    ASSERT_EQ(AskText(*user, "UnlockRecord"), "0 (ok): \"\"");
  }

  // A movie's file raises SelectDatabase for that movie alone.
  auto carolStrict = LogOn("strict", "carol", "c");
  // Alice and carol are still logged on to lobby; the same ID may be in two movies at once. The
  // strict file names no user table, so their levels again come from the server's.
  auto aliceStrict = LogOn("strict", "alice", "Secret");
  ASSERT_TRUE(carolStrict && aliceStrict);
  EXPECT_EQ(AskText(*carolStrict, "SelectDatabase", "\"people.dbf\""), "0 (ok): \"people.dbf\"");
  EXPECT_EQ(AskText(*aliceStrict, "SelectDatabase", "\"people.dbf\""),
            "ErrLevel 0x800414C0: \"people.dbf\"");
}

TEST_F(LogonDatabaseTest, SelectDatabaseLooksInTheMovieThenItsUsersThenTheServer) {
  auto people = [](const std::string& path, int count) {
    std::vector<std::vector<std::string>> records(static_cast<std::size_t>(count), {"x"});
    CreateTable(path, {{"NAME", 'C', 10}}, {}, records);
  };
  // Told apart by their record counts. Paths with "\" are plain file names
  // here; the database's name is what follows the last "\".
  people("movie\\people.dbf", 1);
  // Shares the name people.dbf with the movie's table but has two records instead of one, so the
  // count shows which was selected. The tables here have 1, 2, 3, 4 and 5 records; keep the counts
  // distinct when adding any.
  people("c:\\data\\people.dbf", 2);
  CreateUserTable("c:\\data\\users.dbf", {{"a", "", ""}, {"b", "", ""}, {"c", "", ""}});
  CreateUserTable("club.dbf", {{"*", "*", ""}, {"a", "", ""}, {"b", "", ""}, {"c", "", ""}});
  // The wildcard record lets amy into "other" at the default level. The order of records matters:
  // d is the fifth, which GoToRecord relies on below, and c holds the level of 80 needed for the
  // administrative writes.
  CreateUserTable("srvusers.dbf",
                  {{"*", "*", ""}, {"a", "", ""}, {"b", "", ""}, {"c", "", "80"}, {"d", "", ""}});
  folder.Write("m.cfg", std::string("databases = movie\\people.dbf\n"
                                    "usercontroldatabase = club.dbf\n") +
                            kUserKeys);
  StartServer(std::string("databases = c:\\data\\users.dbf c:\\data\\people.dbf\n"
                          "usercontroldatabase = srvusers.dbf\n") +
              kUserKeys);
  auto inMovie = LogOn("m", "amy");
  auto elsewhere = LogOn("other", "amy");
  ASSERT_TRUE(inMovie && elsewhere);

  struct Row {
    const char* name;
    KestClient* user;
    const char* database;
    Code code;
    const char* count;  // GetRecordCount's reply after a selection
  };
  // Database names match without regard to case. The last row must follow the one before it: its
  // selection fails and the user keeps people.dbf, hence the count of 2 again.
  const Row rows[] = {
      {"the movie's database before the server's", inMovie.get(), "PEOPLE.DBF", kOk, "1"},
      {"the movie's user table", inMovie.get(), "Club.dbf", kOk, "4"},
      {"a server database named after its last backslash", inMovie.get(), "USERS.DBF", kOk, "3"},
      {"the server's user table", inMovie.get(), "srvusers.dbf", kOk, "5"},
      {"the server's database in another movie", elsewhere.get(), "people.dbf", kOk, "2"},
      {"another movie's tables are out of reach", elsewhere.get(), "club.dbf", ErrDatabase, "2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const client::Message reply =
        Ask(*row.user, "SelectDatabase", client::Value::String(row.database));
    EXPECT_EQ(reply.errorCode, row.code);
    // The reply repeats the name as the client spelled it, "PEOPLE.DBF" for instance, on failure
    // as well as on success.
    EXPECT_EQ(reply.value.Text(), row.database);
    EXPECT_EQ(AskText(*row.user, "GetRecordCount"), std::string("0 (ok): ") + row.count);
  }

  // The password field of a user table is readable by nobody; its ID,
  // password and level fields are written from the administrative level
  // only, and the logon check reads what was written.
  ASSERT_EQ(AskText(*inMovie, "SelectDatabase", "\"srvusers.dbf\""), "0 (ok): \"srvusers.dbf\"");
  EXPECT_EQ(AskText(*inMovie, "GetReadableFieldList"), "0 (ok): [#USERID, #LEVEL]");
  EXPECT_EQ(AskText(*inMovie, "GetWriteableFieldList"), "0 (ok): []");
  EXPECT_EQ(AskText(*inMovie, "GetFields", "#PASSWORD"), "ErrLevel 0x800414C0: #PASSWORD");
  ASSERT_EQ(AskText(*inMovie, "GoToRecord", "5"), "0 (ok): 5");
  ASSERT_EQ(AskText(*inMovie, "GetFields", "#USERID"), "0 (ok): [#USERID: \"d\"]");
  // With the lock held, the refusal that follows can only be put down to the level, not to a
  // missing lock.
  ASSERT_EQ(AskText(*inMovie, "LockRecord"), "0 (ok): \"\"");
  EXPECT_EQ(AskText(*inMovie, "SetFields", "[#LEVEL: \"100\"]"),
            "ErrLevel 0x800414C0: [#LEVEL: \"100\"]");
  // Frees record 5, which admin locks next from another movie.
  ASSERT_EQ(AskText(*inMovie, "UnlockRecord"), "0 (ok): \"\"");
  auto admin = LogOn("other", "c", "");
  ASSERT_NE(admin, nullptr);
  ASSERT_EQ(LevelOf("other", "c"), 80);
  ASSERT_EQ(AskText(*admin, "SelectDatabase", "\"srvusers.dbf\""), "0 (ok): \"srvusers.dbf\"");
  EXPECT_EQ(AskText(*admin, "GetWriteableFieldList"), "0 (ok): [#USERID, #PASSWORD, #LEVEL]");
  ASSERT_EQ(AskText(*admin, "GoToRecord", "5"), "0 (ok): 5");
  ASSERT_EQ(AskText(*admin, "LockRecord"), "0 (ok): \"\"");
  ASSERT_EQ(AskText(*admin, "SetFields", "[#PASSWORD: \"new-pw\", #LEVEL: \"70\"]"),
            "0 (ok): [#PASSWORD: \"new-pw\", #LEVEL: \"70\"]");
  ASSERT_EQ(AskText(*admin, "UnlockRecord"), "0 (ok): \"\"");
  auto d = Connect();
  ASSERT_NE(d, nullptr);
  // The old empty password failing and the new one working on the same connection shows that the
  // logon reads the table's current record, not a copy taken at start-up.
  EXPECT_EQ(TryLogOn(*d, "other", "d", ""), ErrBadPassword);
  EXPECT_EQ(TryLogOn(*d, "other", "d", "new-pw"), kOk);
  EXPECT_EQ(LevelOf("other", "d"), 70);
}

// Start-up with a configuration that the database keys refuse: the message
// of the key, then the initialization error, and no server.
TEST(DatabaseConfigurationTest, ABadDatabaseKeyStopsStartUp) {
  struct Row {
    const char* name;
    const char* config;
    const char* message;
    Code code;
  };
  // Limits are stricter here than in a user table: 101 stops start-up, while a stored level of 150
  // is merely lowered to 100. Command names must match in case, unlike field and database names.
  const Row rows[] = {
      {"a user table that cannot be opened", "usercontroldatabase = missing.dbf\n",
       "* Problems opening database missing.dbf.\n", ErrDatabase},
      {"a database that cannot be opened", "databases = people.dbf missing.dbf\n",
       "* Problems opening database missing.dbf.\n", ErrDatabase},
      {"databaseuserlevels naming no database",
       "databases = people.dbf\ndatabaseuserlevels = nosuch.dbf\n",
       "* Error with DatabaseUserLevels in config file; can't match database name nosuch.dbf.\n",
       ErrConfig},
      {"a field level without a current database", "userlevel = reading NAME to 30\n",
       "* Current database not set for UserLevel command in the config file.\n", ErrConfig},
      {"a field level above 100",
       "databases = people.dbf\ndatabaseuserlevels = people.dbf\nuserlevel = writing NAME to "
       "101\n",
       "* Unreadable UserLevel command in config file.\n", ErrConfig},
      {"a field the database lacks",
       "databases = people.dbf\ndatabaseuserlevels = people.dbf\nuserlevel = reading NOSUCH to "
       "30\n",
       "* Unreadable UserLevel command in config file.\n", ErrConfig},
      {"a command name in another case", "userlevel for getservertime = 30\n",
       "* Unreadable UserLevel command in config file.\n", ErrConfig},
      {"a command no table knows",
       "databases = people.dbf\ndatabaseuserlevels = people.dbf\nuserlevel = Nosuch to 30\n",
       "* Unreadable UserLevel command in config file.\n", ErrConfig},
  };
  testing::TempFolder folder;
  // Created once, so in the rows that name people.dbf the failure comes from the key under test
  // and not from that table.
  CreateTable("people.dbf", {{"NAME", 'C', 10}}, {}, {});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared before the server and therefore destroyed after it, so the capture is still in
    // place while the server is torn down.
    testing::LogCapture capture;
    testing::ServerScope<> server;
    folder.Write("Ambly.cfg", row.config);
    EXPECT_EQ(server->Start(), row.code);
    const std::string& log = capture.Text();
    const std::size_t message = log.find(row.message);
    EXPECT_NE(message, std::string::npos) << log;
    // Searching from the position of the first message checks the order of the two as well. If the
    // first is absent, the position is npos and this search fails too.
    EXPECT_NE(log.find("* Error during initialization: ", message), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace kest::server
