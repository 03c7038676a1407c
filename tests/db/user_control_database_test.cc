/*
 * Runs logons against small user tables and checks the code and level UserControlDatabase answers
 * with. A user is looked up through the ID field's tag and must match exactly with a live record;
 * if none does, a record with the ID "*" can admit the user at its own level. OpenTable comes
 * first, while the field names may follow through SetFieldNames, which also moves the guards on
 * the account fields. Later tests look at those guards through the table handle underneath.
 */
#include "db/user_control_database.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/engine/engine_result.h"
#include "db/engine/table.h"
#include "db_test_support.h"

namespace kest::db {
namespace {

using testing::CreateUserTable;
using testing::LogCapture;
using testing::TempFolder;

// name only labels the row in failure output; the user looked up is id.
struct LogonRow {
  const char* name;
  const char* id;
  const char* password;
  Code code;
  std::int8_t level;  // after a call that starts at 20
};

void ExpectLogons(UserControlDatabase& users, const std::vector<LogonRow>& rows) {
  for (const LogonRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Reset for each row, so a 20 coming back means the call left the level alone, as refused
    // logons must.
    std::int8_t level = 20;
    EXPECT_EQ(users.VerifyUser(row.id, row.password, level), row.code);
    EXPECT_EQ(level, row.level);
  }
}

class UserControlDatabaseTest : public ::testing::Test {
 protected:
  // The counter gives each call a new file, users1.dbf, users2.dbf and so on, so one test can make
  // several tables without overwriting one still open.
  std::string MakeTable(const std::vector<std::vector<std::string>>& records, bool withTag = true) {
    const std::string path = dir.File("users" + std::to_string(++tables) + ".dbf");
    CreateUserTable(path, records, withTag);
    return path;
  }
  // A failed ASSERT here returns from this helper only; the test goes on and its logons then fail
  // too.
  void Open(const std::string& path, const char* id = "USERID", const char* password = "PASSWORD",
            const char* level = "LEVEL") {
    ASSERT_EQ(users.OpenTable(path.c_str(), id, password, level), kOk);
  }

  TempFolder dir;
  int tables = 0;
  UserControlDatabase users;
};

TEST_F(UserControlDatabaseTest, KnownUsersNeedTheirExactPassword) {
  // Levels are held between 0 and 100: pat's 150 comes back as 100, fay's -5 as 0. ann's blank and
  // dan's "abc" are no numbers, so both log on with the caller's 20.
  Open(MakeTable({{"bob", "Secret", "50"},
                  {"ann", "*", ""},
                  {"dan", "", "abc"},
                  {"pat", "pw  ", "150"},
                  {"fay", "x", "-5"},
                  {"gus", "x", "7.9"}}));
  // Trailing blanks are cut from the stored password but not from the given one, so pat gets in
  // with "pw" alone. A stored "*" accepts any password for that one user, which is a different
  // rule from a record whose ID is "*".
  ExpectLogons(users,
               {
                   {"right password, level from the table", "bob", "Secret", kOk, 50},
                   {"letter case of the password counts", "bob", "secret", ErrBadPassword, 20},
                   {"a given trailing blank counts", "bob", "Secret ", ErrBadPassword, 20},
                   {"wildcard password, empty given", "ann", "", kOk, 20},
                   {"wildcard password, any given", "ann", "whatever", kOk, 20},
                   {"empty stored password, empty given", "dan", "", kOk, 20},
                   {"empty stored password, other given", "dan", "x", ErrBadPassword, 20},
                   {"stored blanks are trimmed", "pat", "pw", kOk, 100},
                   {"given blanks are not", "pat", "pw  ", ErrBadPassword, 20},
                   {"negative level clamps to 0", "fay", "x", kOk, 0},
                   {"fraction is cut", "gus", "x", kOk, 7},
                   {"unknown user", "zed", "Secret", ErrBadUser, 20},
               });
}

TEST_F(UserControlDatabaseTest, OnlyAnExactIdFindsARecord) {
  // The engine's seek would land on "bob" for "bo"; the logon must not.
  Open(MakeTable({{"bob", "Secret", "50"}, {"", "blank", "60"}, {"*admin", "x", "90"}}));
  // "bobbybobbyX" must be refused, not shortened to the field's width, or it could match someone
  // else's ID. Of the stored IDs only a lone "*" is a wildcard; "*admin" is an ordinary one.
  ExpectLogons(users, {
                          {"prefix of a stored ID", "bo", "Secret", ErrBadUser, 20},
                          {"stored ID plus a blank", "bob ", "Secret", ErrBadUser, 20},
                          {"longer than the field", "bobbybobbyX", "Secret", ErrBadUser, 20},
                          {"a '*...' record is no wildcard", "zed", "x", ErrBadUser, 20},
                          {"the exact ID", "bob", "Secret", kOk, 50},
                      });
  // A blank stored ID is the empty ID's own record, and nobody else's.
  std::int8_t level = 20;
  EXPECT_EQ(users.VerifyUser("", "blank", level), kOk);
  EXPECT_EQ(level, 60);
}

TEST_F(UserControlDatabaseTest, AnExactIdIsFoundBehindKeysThatShareItsPrefix) {
  // "bob\t" sorts before "bob " in the tag, so the seek for "bob" lands on it.
  Open(MakeTable({{"bob\t", "tab", "10"}, {"bob", "pw", "30"}, {"bobby", "y", "40"}}));
  // A tab sorts before the blank that pads "bob". Judging only the first record the seek lands on
  // would turn bob away, so the lookup has to go on to the following keys.
  ExpectLogons(users, {
                          {"behind a longer ID", "bob", "pw", kOk, 30},
                          {"the longer ID itself", "bob\t", "tab", kOk, 10},
                          {"still no prefix match", "bo", "pw", ErrBadUser, 20},
                      });
}

TEST_F(UserControlDatabaseTest, ADeletedRecordAdmitsNobody) {
  const std::string path =
      MakeTable({{"dan", "pw", "50"}, {"dan", "old", "90"}, {"eve", "pw", "50"}, {"*", "", "5"}});
  {
    // Marked deleted, not yet packed: the second "dan", then the wildcard.
    engine::Context ctx;
    // The records are marked through the engine in a block of its own, so this table object is
    // gone before users opens the same file.
    int rc;
    auto t = engine::Table::Open(ctx, path, &rc);
    ASSERT_TRUE(t);
    // Record numbers count from 1: record 1 is the dan whose password is "pw", record 4 is the "*"
    // one.
    for (long recno : {1L, 4L}) {
      ASSERT_EQ(engine::kOk, t->Go(recno));
      // Delete needs the record to be current and locked, hence this order. Unlock then frees it
      // before the next one is taken.
      ASSERT_EQ(engine::kOk, t->Lock(recno));
      ASSERT_EQ(engine::kOk, t->Delete());
      ASSERT_EQ(engine::kOk, t->Unlock());
    }
  }
  Open(path);
  // "pw" is answered with ErrBadPassword, not ErrBadUser: the search passes over the deleted
  // record and compares against the live dan, whose password is "old".
  ExpectLogons(users, {
                          {"deleted record's password", "dan", "pw", ErrBadPassword, 20},
                          {"the live record with that ID", "dan", "old", kOk, 90},
                          {"deleted wildcard", "zed", "", ErrBadUser, 20},
                          {"a live user", "eve", "pw", kOk, 50},
                      });
}

TEST_F(UserControlDatabaseTest, TheWildcardRecordAdmitsUnknownUsersAtItsLevel) {
  Open(MakeTable({{"bob", "Secret", "50"}, {"*", "ignored", "30"}}));
  // The wildcard is tried only when the ID has no record, so bob cannot get round his password
  // through it. Its own password, "ignored", is not compared. The empty ID lands here too, since
  // this table has no record with a blank ID.
  ExpectLogons(users,
               {
                   {"unknown user, any password", "zed", "anything", kOk, 30},
                   {"unknown user, empty password", "zed", "", kOk, 30},
                   {"prefix of a known user", "bo", "nothing", kOk, 30},
                   {"empty user ID", "", "", kOk, 30},
                   {"known user still needs the password", "bob", "wrong", ErrBadPassword, 20},
                   {"known user", "bob", "Secret", kOk, 50},
               });
}

TEST_F(UserControlDatabaseTest, WithoutTheIdTagNobodyIsFound) {
  Open(MakeTable({{"bob", "Secret", "50"}, {"*", "", "30"}}, /*withTag=*/false));
  // Even the "*" record is out of reach, so the wildcard is looked up through the tag as well.
  ExpectLogons(users, {{"known user", "bob", "Secret", ErrBadUser, 20},
                       {"unknown user", "zed", "", ErrBadUser, 20}});
}

TEST_F(UserControlDatabaseTest, FieldNamesMatchWithoutCaseAndMayArriveLater) {
  const std::string path = MakeTable({{"bob", "Secret", "50"}});
  // The configuration may name the fields after the table line.
  ASSERT_EQ(users.OpenTable(path.c_str(), "", "", ""), kOk);
  // Opening without names succeeds, and index 0 means the field is not known yet.
  EXPECT_EQ(users.IdFieldIndex(), 0);
  // Names given later are looked up at once in the table already open, without another OpenTable.
  users.SetFieldNames("userid", "Password", "level");
  EXPECT_EQ(users.IdFieldIndex(), 1);
  EXPECT_EQ(users.PasswordFieldIndex(), 2);
  EXPECT_EQ(users.LevelFieldIndex(), 3);
  ExpectLogons(users, {{"lower-case names", "bob", "Secret", kOk, 50}});
  // An empty name keeps the index found before.
  users.SetFieldNames("", "", "");
  EXPECT_EQ(users.PasswordFieldIndex(), 2);
  // The name is now empty while its index is still in use, so a field's name does not tell whether
  // the field was found.
  EXPECT_EQ(users.IdField(), BString(""));
}

TEST_F(UserControlDatabaseTest, AMissingPasswordFieldRefusesKnownUsers) {
  Open(MakeTable({{"bob", "Secret", "50"}, {"*", "", "30"}}), "USERID", "NOSUCH", "LEVEL");
  EXPECT_EQ(users.PasswordFieldIndex(), 0);
  // The table opens although the password field is missing. bob's logon then ends in ErrNoMemory,
  // the code GetText gives for field 0, while the wildcard works because it needs no password.
  ExpectLogons(users, {
                          {"known user", "bob", "Secret", ErrNoMemory, 20},
                          {"unknown user through the wildcard", "zed", "", kOk, 30},
                      });
}

TEST_F(UserControlDatabaseTest, WithoutALevelFieldTheLevelIsLeftAlone) {
  for (const char* levelField : {"", "NOSUCH"}) {
    SCOPED_TRACE(levelField);
    // A fresh object for each round: since an empty name keeps an older index, a reused one could
    // carry over a level field.
    UserControlDatabase table;
    ASSERT_EQ(table.OpenTable(MakeTable({{"bob", "Secret", "50"}}).c_str(), "USERID", "PASSWORD",
                              levelField),
              kOk);
    // 77 is neither bob's stored 50 nor the usual 20, so any write to it would show.
    std::int8_t level = 77;
    EXPECT_EQ(table.VerifyUser("bob", "Secret", level), kOk);
    EXPECT_EQ(level, 77);
    EXPECT_EQ(table.VerifyUser("bob", "Secret"), kOk);
  }
}

TEST_F(UserControlDatabaseTest, ALevelFieldThatHoldsNoNumberKeepsTheDefault) {
  // The level kept in a text field: digits count, anything else does not.
  const std::string path = dir.File("textlevels.dbf");
  testing::CreateTable(
      path, {{"USERID", 'C', 10, 0}, {"PASSWORD", 'C', 10, 0}, {"RANK", 'C', 6, 0}},
      {{"USERID", "USERID"}},
      {{"a", "p", "45"}, {"b", "p", "4x"}, {"c", "p", "high"}, {"d", "p", "+60"}, {"e", "p", "-"}});
  Open(path, "USERID", "PASSWORD", "RANK");
  // The whole text has to be a number: "4x" is not read as 4 but ignored. Such a level does not
  // refuse the logon; the caller's 20 stands.
  ExpectLogons(users, {{"digits", "a", "p", kOk, 45},
                       {"digits then letters", "b", "p", kOk, 20},
                       {"letters", "c", "p", kOk, 20},
                       {"signed", "d", "p", kOk, 60},
                       {"a lone sign", "e", "p", kOk, 20}});
}

TEST_F(UserControlDatabaseTest, NobodyCanReadThePasswordField) {
  Open(MakeTable({{"bob", "Secret", "50"}}));
  KestDatabaseCB* table = users.Table();
  ASSERT_NE(table, nullptr);
  // Entry 1 of this list is field 2, PASSWORD.
  EXPECT_TRUE(table->FieldInfos()[1].neverReadable);
  std::vector<BString> names;
  ASSERT_EQ(table->GetReadableFieldList(100, names), kOk);
  EXPECT_EQ(names, (std::vector<BString>{"USERID", "LEVEL"}));
  // Writing the account fields takes the administrative level.
  ASSERT_EQ(table->GetWriteableFieldList(79, names), kOk);
  // The call itself is allowed at 79, so it returns kOk, but each of the three fields asks for 80
  // and the list is empty.
  EXPECT_EQ(names, (std::vector<BString>{}));
  ASSERT_EQ(table->GetWriteableFieldList(80, names), kOk);
  EXPECT_EQ(names, (std::vector<BString>{"USERID", "PASSWORD", "LEVEL"}));
  std::int32_t index = 0;
  EXPECT_EQ(table->CheckFieldReadable(100, "password", index), ErrLevel);
  // A clone made for a user keeps the mark.
  std::unique_ptr<KestDatabase> clone = table->Clone();
  ASSERT_NE(clone, nullptr);
  // A clone keeps the field settings it was made with, so the mark has to be set before any clone
  // is handed out.
  EXPECT_EQ(clone->CheckFieldReadable(100, "PASSWORD", index), ErrLevel);
  (void)clone->Close();
}

TEST_F(UserControlDatabaseTest, OnlyTheFieldsNamedLastAreGuardedAgainstWriting) {
  // Another field, NOTE, stands in for a field an earlier name pointed at.
  const std::string path = dir.File("people.dbf");
  testing::CreateTable(path,
                       {{"USERID", 'C', 10, 0},
                        {"PASSWORD", 'C', 10, 0},
                        {"LEVEL", 'N', 3, 0},
                        {"NOTE", 'C', 10, 0}},
                       {{"USERID", "USERID"}}, {{"bob", "Secret", "50", ""}});
  ASSERT_EQ(users.OpenTable(path.c_str(), "USERID", "PASSWORD", "NOTE"), kOk);
  auto writeLevels = [&] {
    std::vector<std::int32_t> out;
    // Levels are listed in table order, so the places stand for USERID, PASSWORD, LEVEL and NOTE.
    for (const FieldInfo& f : users.Table()->FieldInfos()) out.push_back(f.writeLevel);
    return out;
  };
  // NOTE was named as the level field and is raised to 80; the field called LEVEL stays at 20,
  // since its own name carries no weight.
  EXPECT_EQ(writeLevels(), (std::vector<std::int32_t>{80, 80, 20, 80}));
  users.SetFieldNames("USERID", "PASSWORD", "LEVEL");
  // Naming LEVEL moves the guard: it rises to 80 and NOTE drops back to 20.
  EXPECT_EQ(writeLevels(), (std::vector<std::int32_t>{80, 80, 80, 20}));
  // An empty name keeps its field, and its guard.
  users.SetFieldNames("", "", "");
  EXPECT_EQ(writeLevels(), (std::vector<std::int32_t>{80, 80, 80, 20}));
}

TEST_F(UserControlDatabaseTest, AFailedOpenKeepsItsTableAndRefusesEveryLogon) {
  LogCapture sink;
  const std::string path = dir.File("nosuch.dbf");
  EXPECT_EQ(users.OpenTable(path.c_str(), "USERID", "PASSWORD", "LEVEL"), ErrDatabase);
  EXPECT_EQ(sink.Text(), "* Problems opening database " + path + ".\n");
  // The table object stays after the failed open, so a non-null Table() does not mean the table is
  // usable.
  ASSERT_NE(users.Table(), nullptr);
  EXPECT_EQ(users.IdFieldIndex(), 0);
  // The two refusals differ: ErrDatabase for a table that could not be opened, ErrNoMemory below
  // where OpenTable was never called.
  EXPECT_EQ(users.VerifyUser("bob", "x"), ErrDatabase);

  UserControlDatabase none;
  EXPECT_EQ(none.VerifyUser("bob", "x"), ErrNoMemory);
  EXPECT_EQ(none.Table(), nullptr);
}

}  // namespace
}  // namespace kest::db
