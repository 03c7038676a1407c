/*
 * Feeds lists of configuration entries to a key table bound to one holder, then checks the
 * returned code, the log text and the databases, levels and user table that result. Read is the
 * path through the fixture: it resets the reading state, applies the entries in order and, if they
 * succeed, applies the user field names. The opened tables and the command levels are not reset,
 * so a second Read in one test builds on what the first left. The captured log also grows until a
 * test clears it.
 */
#include "db/database_config_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_key_table.h"
#include "db/kest_database_cb.h"
#include "db/user_control_database.h"
#include "db_test_support.h"

namespace kest::db {
namespace {

using config::ConfigEntry;
using testing::LogCapture;
using testing::TempFolder;

// These are whole log texts with their line end, compared for equality, so an extra message fails
// a test as surely as a wrong one.
constexpr const char* kUnreadable = "* Unreadable UserLevel command in config file.\n";
constexpr const char* kNoCurrent =
    "* Current database not set for UserLevel command in the config file.\n";

// An empty args gives an entry without arguments, which is how the bare "userlevel" line is made.
// Texts pass through c_str(), so one with an embedded null would end there.
ConfigEntry Entry(const std::string& tag, const std::vector<std::string>& args) {
  ConfigEntry entry;
  entry.tag = tag.c_str();
  for (const std::string& a : args) entry.arguments.emplace_back(a.c_str());
  return entry;
}

// A holder with a server-like command table (one entry, GetGroupList) and the
// database keys, as a configuration file reads them.
class DatabaseConfigKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One slot at level 20, so index 0 is the whole range. Tests that expect an untouched level
    // compare with this 20.
    ASSERT_EQ(commandLevels.Resize(1, 20), kOk);
    commandLevels.Set(0, 20, "GetGroupList");
    AddDatabaseKeys(table, holder);
    people = dir.File("people.dbf");
    // Zero-based positions matter to Field(): NAME is 0 and AGE is 1. The files are created here
    // but not opened; a test's entries do that.
    testing::CreateTable(people, {{"NAME", 'C', 10, 0}, {"AGE", 'N', 3, 0}}, {}, {{"carol", "30"}});
    users = dir.File("c:\\data\\users.dbf");
    // The file name itself holds a DOS path. The tests expect GetName() to give "users.dbf", the
    // part after the last backslash, and "databaseuserlevels" finds the table by that short name.
    testing::CreateUserTable(users, {{"bob", "Secret", "50"}});
  }
  // Closes the tables while the temporary folder still exists, because TearDown runs before the
  // members are destroyed.
  void TearDown() override {
    for (auto& db : databases) (void)db->Close();
  }

  // Applies the lines as one file and finishes it as the holders do.
  Code Read(std::vector<ConfigEntry> entries) {
    // Assigned in place, since holder was built on this object. Without the reset, field names or
    // a current database from an earlier Read would leak into this one.
    state = DatabaseReadingState();
    const Code code = table.Apply(entries);
    // The names can stand before the table they describe, so they are applied after the last
    // entry. A failed reading skips this step and returns its error.
    if (code == kOk) ApplyUserControlFieldNames(holder);
    return code;
  }
  // Neither index is checked. database counts across every Read of the test, and the user control
  // table is not reachable here.
  const FieldInfo& Field(std::size_t database, std::size_t field) {
    return databases[database]->FieldInfos()[field];
  }

  // Declared first and so destroyed last, after the tables that have files in it.
  TempFolder dir;
  std::string people, users;
  std::vector<std::unique_ptr<KestDatabaseCB>> databases;
  std::unique_ptr<UserControlDatabase> userControlDb;
  config::CommandLevelTable commandLevels;
  DatabaseReadingState state;
  // Members are initialised in declaration order, so the four objects named here must stay above
  // this line.
  DatabaseKeyHolder holder{databases, userControlDb, commandLevels, state};
  config::ConfigKeyTable table;
  LogCapture sink;
};

// The spellings differ on purpose: key names and field names must both match in any case. Both
// rows run on one fixture, so the second also replaces the first row's user table.
TEST_F(DatabaseConfigKeysTest, UserFieldNamesMayStandBeforeOrAfterTheTable) {
  struct Row {
    const char* name;
    std::vector<ConfigEntry> entries;
  } rows[] = {
      {"names after",
       {Entry("UserControlDatabase", {users}), Entry("useridfield", {"userid"}),
        Entry("USERPASSWORDFIELD", {"password"}), Entry("userlevelfield", {"level"})}},
      {"names before",
       {Entry("useridfield", {"USERID"}), Entry("userpasswordfield", {"PASSWORD"}),
        Entry("userlevelfield", {"LEVEL"}), Entry("usercontroldatabase", {users})}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(Read(row.entries), kOk);
    ASSERT_NE(userControlDb, nullptr);
    EXPECT_EQ(userControlDb->Table()->GetName(), BString("users.dbf"));
    // Starts away from the expected value, so that the 50 must come from bob's record.
    std::int8_t level = 20;
    EXPECT_EQ(userControlDb->VerifyUser("bob", "Secret", level), kOk);
    EXPECT_EQ(level, 50);
    // Unlike the names, passwords are compared with case.
    EXPECT_EQ(userControlDb->VerifyUser("bob", "secret"), ErrBadPassword);
    // Field 1 is PASSWORD, which the reading marks once its name is applied.
    EXPECT_TRUE(userControlDb->Table()->FieldInfos()[1].neverReadable);
  }
  EXPECT_EQ(sink.Text(), "");
}

TEST_F(DatabaseConfigKeysTest, TablesThatDoNotOpenFailTheReading) {
  const std::string missing = dir.File("nosuch.dbf");
  EXPECT_EQ(Read({Entry("usercontroldatabase", {missing})}), ErrDatabase);
  EXPECT_EQ(sink.Text(), "* Problems opening database " + missing + ".\n");
  sink.Clear();
  // Each argument of "databases" is one table; the first failure stops.
  EXPECT_EQ(Read({Entry("databases", {people, missing, users})}), ErrDatabase);
  EXPECT_EQ(sink.Text(), "* Problems opening database " + missing + ".\n");
  // people.dbf was opened before the failure and stays open; users.dbf came after the missing file
  // and was not reached.
  ASSERT_EQ(databases.size(), 1u);
  EXPECT_EQ(databases[0]->GetName(), BString("people.dbf"));
  // Later lines add more.
  ASSERT_EQ(Read({Entry("databases", {users}), Entry("Databases", {people})}), kOk);
  // One table remains from the failed reading and the two lines add one each: 1 + 1 + 1 = 3.
  // people.dbf is held twice, which is allowed.
  ASSERT_EQ(databases.size(), 3u);
  EXPECT_EQ(databases[1]->GetName(), BString("users.dbf"));
}

TEST_F(DatabaseConfigKeysTest, FieldLevelsOfTheChosenDatabase) {
  ASSERT_EQ(Read({Entry("databases", {people}), Entry("databaseuserlevels", {"PEOPLE.DBF"}),
                  Entry("userlevel", {"reading", "name", "=", "30"}),
                  Entry("userlevel", {"WRITING", "AGE", "to", "45"})}),
            kOk);
  // Each line changes one level of one field and leaves its partner at 20: reading NAME gives
  // 30/20, writing AGE gives 20/45. Both "=" and "to" are accepted.
  EXPECT_EQ(Field(0, 0).readLevel, 30);
  EXPECT_EQ(Field(0, 0).writeLevel, 20);
  EXPECT_EQ(Field(0, 1).readLevel, 20);
  EXPECT_EQ(Field(0, 1).writeLevel, 45);
  EXPECT_EQ(sink.Text(), "");
}

TEST_F(DatabaseConfigKeysTest, DatabaseUserLevelsPrefersTheUserTable) {
  // A configured database with the user table's name: the user table wins.
  ASSERT_EQ(Read({Entry("databases", {users}), Entry("usercontroldatabase", {users}),
                  Entry("useridfield", {"USERID"}), Entry("databaseuserlevels", {"users.dbf"}),
                  Entry("userlevel", {"reading", "LEVEL", "=", "60"})}),
            kOk);
  // Both tables are opened on the same file, so the level of LEVEL, field 2, is what tells which
  // one the line reached.
  EXPECT_EQ(userControlDb->Table()->FieldInfos()[2].readLevel, 60);
  EXPECT_EQ(Field(0, 2).readLevel, 20);
}

TEST_F(DatabaseConfigKeysTest, AWritingLineDecidesWhoWritesTheUserTablesAccountFields) {
  // Without a line of its own an account field takes the administrative
  // level; a "userlevel writing" line wins, even one that names 20, and
  // wherever the field names stand.
  const std::vector<ConfigEntry> names = {Entry("useridfield", {"USERID"}),
                                          Entry("userpasswordfield", {"PASSWORD"}),
                                          Entry("userlevelfield", {"LEVEL"})};
  const std::vector<ConfigEntry> lines = {Entry("usercontroldatabase", {users}),
                                          Entry("databaseuserlevels", {"users.dbf"}),
                                          Entry("userlevel", {"writing", "password", "=", "20"}),
                                          Entry("userlevel", {"writing", "LEVEL", "to", "90"})};
  struct Row {
    const char* name;
    bool namesFirst;
  } rows[] = {{"names before the table", true}, {"names at the end", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The level lines are the same in both rows; the position of the field names is the one
    // difference.
    std::vector<ConfigEntry> entries = row.namesFirst ? names : std::vector<ConfigEntry>{};
    entries.insert(entries.end(), lines.begin(), lines.end());
    if (!row.namesFirst) entries.insert(entries.end(), names.begin(), names.end());
    ASSERT_EQ(Read(entries), kOk);
    const std::vector<FieldInfo>& fields = userControlDb->Table()->FieldInfos();
    // USERID has no line of its own and rises from 20 to 80.
    EXPECT_EQ(fields[0].writeLevel, 80);
    // 20 is also the default, so the value cannot show that a line was given. Raising whatever
    // still stands at 20 would turn this into 80.
    EXPECT_EQ(fields[1].writeLevel, 20);
    EXPECT_EQ(fields[2].writeLevel, 90);
    EXPECT_TRUE(fields[1].neverReadable);
  }
  // Only the user table's account fields: another table keeps every default.
  ASSERT_EQ(Read({Entry("databases", {users}), Entry("useridfield", {"USERID"}),
                  Entry("usercontroldatabase", {people})}),
            kOk);
  // The table in databases does have a USERID field, but the user table is now people.dbf, so
  // nothing is raised. That people.dbf lacks the field does not fail the reading.
  EXPECT_EQ(Field(0, 0).writeLevel, 20);
}

TEST_F(DatabaseConfigKeysTest, CommandLevelsGoToTheHolderFirstThenTheChosenDatabase) {
  ASSERT_EQ(
      Read({Entry("userlevel", {"GetGroupList", "=", "50"}), Entry("databases", {people}),
            Entry("databaseuserlevels", {"people.dbf"}), Entry("userlevel", {"Pack", "to", "90"}),
            Entry("userlevel", {"GetGroupList", "=", "55"})}),
      kOk);
  // The second GetGroupList line comes while a database is current and still goes to the holder's
  // table, where 55 replaces 50.
  EXPECT_EQ(commandLevels.At(0).level, 55);
  // A level is an inclusive minimum: with Pack at 90, user level 89 is refused and 90 is allowed.
  EXPECT_FALSE(databases[0]->GetLevels().IsAllowed(89, KestDatabase::kPack));
  EXPECT_TRUE(databases[0]->GetLevels().IsAllowed(90, KestDatabase::kPack));
  EXPECT_TRUE(databases[0]->GetLevels().IsAllowed(20, KestDatabase::kSkip));
}

TEST_F(DatabaseConfigKeysTest, BadLevelLinesLogAndFail) {
  const std::vector<ConfigEntry> choose = {Entry("databases", {people}),
                                           Entry("databaseuserlevels", {"people.dbf"})};
  struct Row {
    const char* name;
    bool chosen;  // after "databaseuserlevels"
    ConfigEntry line;
    const char* log;
  } rows[] = {
      {"field form before any database", false, Entry("userlevel", {"reading", "NAME", "=", "30"}),
       kNoCurrent},
      {"field form, short", true, Entry("userlevel", {"reading", "NAME", "30"}), kUnreadable},
      {"field form, level above 100", true, Entry("userlevel", {"writing", "NAME", "=", "101"}),
       kUnreadable},
      {"field form, negative level", true, Entry("userlevel", {"reading", "NAME", "=", "-1"}),
       kUnreadable},
      {"field form, unknown field", true, Entry("userlevel", {"reading", "NOSUCH", "=", "30"}),
       kUnreadable},
      {"command form, short", true, Entry("userlevel", {"Pack", "50"}), kUnreadable},
      {"command form, level above 100", false, Entry("userlevel", {"GetGroupList", "=", "101"}),
       kUnreadable},
      {"command form, name in another case", true, Entry("userlevel", {"getgrouplist", "=", "50"}),
       kUnreadable},
      {"command form, database command without a database", false,
       Entry("userlevel", {"Pack", "=", "50"}), kUnreadable},
      {"an empty line", false, Entry("userlevel", {}), kUnreadable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Tables opened by earlier rows stay in databases. Rows without choose still have no current
    // database, because Read resets the state.
    std::vector<ConfigEntry> entries = row.chosen ? choose : std::vector<ConfigEntry>{};
    entries.push_back(row.line);
    sink.Clear();
    EXPECT_EQ(Read(entries), ErrConfig);
    EXPECT_EQ(sink.Text(), row.log);
  }
  // A refused line must change nothing. The six rows that choose a database have each opened
  // people.dbf again, so the loop below checks six tables.
  EXPECT_EQ(commandLevels.At(0).level, 20);
  for (const auto& db : databases) {
    EXPECT_EQ(db->FieldInfos()[0].readLevel, 20);
    EXPECT_EQ(db->FieldInfos()[0].writeLevel, 20);
  }
}

TEST_F(DatabaseConfigKeysTest, DatabaseUserLevelsMustNameADatabaseOfTheHolder) {
  EXPECT_EQ(Read({Entry("databases", {people}), Entry("databaseuserlevels", {"nosuch.dbf"})}),
            ErrConfig);
  EXPECT_EQ(
      sink.Text(),
      "* Error with DatabaseUserLevels in config file; can't match database name nosuch.dbf.\n");
  // The failed line leaves no current database behind it.
  sink.Clear();
  EXPECT_EQ(Read({Entry("databases", {people}), Entry("databaseuserlevels", {"people.dbf"}),
                  Entry("databaseuserlevels", {"nosuch.dbf"})}),
            ErrConfig);
  // The first "databaseuserlevels" line had made people.dbf current, so null here shows that the
  // failed one cleared it.
  EXPECT_EQ(state.currentDatabase, nullptr);
}

TEST_F(DatabaseConfigKeysTest, ASecondUserTableReplacesTheFirst) {
  const std::string second = dir.File("staff.dbf");
  // Same fields as users.dbf but another account, so a login tells which table is in use.
  testing::CreateUserTable(second, {{"ann", "pw", "70"}});
  // The level lines may not go on naming the table that was replaced.
  EXPECT_EQ(Read({Entry("usercontroldatabase", {users}), Entry("databaseuserlevels", {"users.dbf"}),
                  Entry("usercontroldatabase", {second}),
                  Entry("userlevel", {"reading", "LEVEL", "=", "30"})}),
            ErrConfig);
  // The new table has a LEVEL field too, so silently moving on to it would have succeeded. The
  // message shows that replacing the table clears the choice.
  EXPECT_EQ(sink.Text(), kNoCurrent);
  ASSERT_EQ(Read({Entry("useridfield", {"USERID"}), Entry("userpasswordfield", {"PASSWORD"}),
                  Entry("usercontroldatabase", {users}), Entry("usercontroldatabase", {second})}),
            kOk);
  // The names were read before either table and must end up applied to the last one.
  EXPECT_EQ(userControlDb->VerifyUser("ann", "pw"), kOk);
  EXPECT_EQ(userControlDb->VerifyUser("bob", "Secret"), ErrBadUser);
}

}  // namespace
}  // namespace kest::db
