/*
 * Runs the database commands as a client would: a fake user sends a command name with encoded
 * content, and the tests compare the reply's code and content. SelectDatabase comes first, because
 * it gives the user its own copy of a configured handle, and the later commands work on that copy.
 * Its current record, tag order and record lock carry over from one Run to the next, so the order
 * of calls within a test matters. Writes reach the shared table when a record is left or unlocked,
 * which is why tests often check them through a second user or a fresh selection.
 */
#include "db/database_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/engine/engine_result.h"
#include "db/engine/table.h"
#include "db_test_support.h"
#include "foundation/string_ids.h"
#include "foundation/string_table.h"

namespace kest::db {
namespace {

using testing::Bytes;
using testing::CreateTable;
using testing::FakeHolder;
using testing::FakeUser;
using testing::Flt;
using testing::Int;
using testing::List;
using testing::Props;
using testing::Reply;
using testing::Str;
using testing::Sym;
using testing::TempFolder;

// Record order is carol, alice, eve, bob, dave, while the NAME tag gives alice, bob, carol, dave,
// eve, so a test can tell which order is in force. The rows for bob and dave leave their last
// fields out.
void CreatePeople(const std::string& path) {
  CreateTable(path,
              {{"NAME", 'C', 10, 0},
               {"AGE", 'N', 3, 0},
               {"PRICE", 'N', 8, 2},
               {"BORN", 'D', 8, 0},
               {"ACTIVE", 'L', 1, 0}},
              {{"NAME", "NAME"}},
              {{"carol", "30", "12.50", "19900101", "T"},
               {"alice", "25", "1.00", "19950615", "F"},
               {"eve", "41", "0", "19800229", "Y"},
               {"bob", "33"},
               {"dave", "19"}});
}

// The server holds people.dbf and a user table configured by a Windows path;
// two users of one movie work on them.
class DatabaseCommandsTest : public ::testing::Test {
 protected:
  // people.dbf must be added first, because People() relies on it being databases[0]. In the user
  // table bob is record 1 with level 50 and ann record 2 with level 20. The movie starts with no
  // databases of its own, so selections fall through to the server.
  void SetUp() override {
    CreatePeople(dir.File("people.dbf"));
    server.AddDatabase(dir.File("people.dbf"));
    const std::string users = dir.File("c:\\data\\users.dbf");
    testing::CreateUserTable(users, {{"bob", "Secret", "50"}, {"ann", "pw", "20"}});
    server.userControlDb = std::make_unique<UserControlDatabase>();
    ASSERT_EQ(server.userControlDb->OpenTable(users.c_str(), "USERID", "PASSWORD", "LEVEL"), kOk);
  }

  // This is the server's configured handle, not the copy a user gets from SelectDatabase. Tests
  // change levels through it before they call Select.
  KestDatabaseCB& People() { return *server.databases[0]; }
  // The ASSERT leaves only this helper when it fails; the calling test runs on, and its later
  // expectations may then fail as well.
  void Select(FakeUser& user, const char* name = "people.dbf") {
    Reply r = user.Run("SelectDatabase", Str(name));
    ASSERT_EQ(r.code, kOk) << name;
  }
  // Returns the whole reply as text, such as [#NAME: "carol"], not the bare name. It reads the
  // user's current record, so it also shows where the user stands.
  std::string Name(FakeUser& user) { return user.Run("GetFields", Str("NAME")).Text(); }

  // Members are destroyed in reverse order, so the users go before the holders they point to, and
  // the folder goes last, after everything that has its files open.
  TempFolder dir;
  FakeHolder server;
  FakeHolder movie;
  FakeUser ann{&movie, &server};
  FakeUser bob{&movie, &server};
};

// The loop binds references into the command table itself, because the lookup is checked by
// address and not by value.
TEST(DatabaseCommandTableTest, SeventeenCommandsFoundByTheirExactNames) {
  const auto& commands = DatabaseCommands();
  ASSERT_EQ(commands.size(), 17u);
  for (const DatabaseCommand& command : commands) {
    const BString name = DatabaseCommandName(command);
    ASSERT_NE(name.Length(), 0);
    SCOPED_TRACE(name.Text());
    // Comparing addresses also proves the names unique: with two equal names, a lookup could
    // return only one of the two entries, and the other would fail here.
    EXPECT_EQ(FindDatabaseCommand(name), &command);
    EXPECT_NE(command.handler, nullptr);
  }
  EXPECT_EQ(FindDatabaseCommand("getfields"), nullptr);
  EXPECT_EQ(FindDatabaseCommand("GetGroupList"), nullptr);
  EXPECT_EQ(commands[2].keyword, kKwSelectDatabase);
}

// The fifteen rows, with IsRecordDeleted below and SelectDatabase itself, make up the seventeen
// commands. The two field list commands have an error code of their own for this case.
TEST_F(DatabaseCommandsTest, WithoutASelectedDatabaseEveryCommandSaysSo) {
  const Bytes request = Props({{"NAME", Str("x")}});
  struct Row {
    const char* command;
    Code code;
  } rows[] = {
      {"GetFields", ErrNoDatabase},
      {"SetFields", ErrNoDatabase},
      {"GetRecords", ErrNoDatabase},
      {"AppendRecord", ErrNoDatabase},
      {"DeleteRecord", ErrNoDatabase},
      {"RecallRecord", ErrNoDatabase},
      {"Pack", ErrNoDatabase},
      {"LockRecord", ErrNoDatabase},
      {"UnlockRecord", ErrNoDatabase},
      {"GetRecordCount", ErrNoDatabase},
      {"GoToRecord", ErrNoDatabase},
      {"Skip", ErrNoDatabase},
      {"SelectTag", ErrNoDatabase},
      {"GetReadableFieldList", ErrNoDatabaseForList},
      {"GetWriteableFieldList", ErrNoDatabaseForList},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    // GetFields reads its names before it looks for a database.
    const Bytes content = std::string(row.command) == "GetFields" ? Str("NAME") : request;
    Reply r = ann.Run(row.command, content);
    EXPECT_EQ(r.code, row.code);
    // A refused command sends the request's content back unchanged, so the client can match the
    // error to what it asked.
    EXPECT_EQ(r.content, content);
  }
  // IsRecordDeleted differs from the rows above: even on this error it answers "0" and does not
  // echo the request.
  Reply deleted = ann.Run("IsRecordDeleted", Str("x"));
  EXPECT_EQ(deleted.code, ErrNoDatabase);
  EXPECT_EQ(deleted.Text(), "0");
  // Without names or pairs the count is wrong before the database matters.
  EXPECT_EQ(ann.Run("GetFields", List({})).code, ErrArgCount);
  EXPECT_EQ(ann.Run("SetFields", Props({})).code, ErrArgCount);
}

TEST_F(DatabaseCommandsTest, SelectDatabaseFindsTheConfiguredNameWithoutCase) {
  Reply r = ann.Run("SelectDatabase", Str("USERS.DBF"));
  EXPECT_EQ(r.code, kOk);
  EXPECT_EQ(r.content, Str("USERS.DBF"));
  // The user table: its password field is readable by nobody.
  EXPECT_EQ(ann.Run("GetReadableFieldList").Text(), "[#USERID, #LEVEL]");
  EXPECT_EQ(ann.Run("GetWriteableFieldList").Text(), "[]");
  // Even at level 100 the password cannot be read. Asking for it by name is an error, while
  // GetRecords leaves the field out and still succeeds.
  ann.level = 100;
  EXPECT_EQ(ann.Run("GetFields", Str("password")).code, ErrLevel);
  EXPECT_EQ(ann.Run("GetRecords", Int(1)).Text(), "[[#USERID: \"bob\", #LEVEL: 50f]]");

  struct Row {
    const char* name;
    Bytes content;
  } rows[] = {{"a Symbol", Sym("People.dbf")}, {"a List of one", List({Str("PEOPLE.DBF")})}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(bob.Run("SelectDatabase", row.content).code, kOk);
    EXPECT_EQ(Name(bob), "[#NAME: \"carol\"]");
    // Letting go of the selection makes the next row prove itself; otherwise the database selected
    // by the row before would still answer.
    EXPECT_EQ(bob.Run("SelectDatabase", Str("")).code, kOk);
  }
}

// Failures come in two forms: an error reply that echoes the content, and silence when the content
// is not a name or a list of names. Neither form disturbs an existing selection.
TEST_F(DatabaseCommandsTest, SelectDatabaseFailures) {
  Select(ann);
  const Bytes two = List({Str("people.dbf"), Str("users.dbf")});
  Reply r = ann.Run("SelectDatabase", two);
  EXPECT_EQ(r.code, ErrArgCount);
  EXPECT_EQ(r.content, two);
  EXPECT_EQ(ann.Run("SelectDatabase", List({})).code, ErrArgCount);
  // An unknown name keeps the earlier selection.
  r = ann.Run("SelectDatabase", Str("nosuch.dbf"));
  EXPECT_EQ(r.code, ErrDatabase);
  EXPECT_EQ(r.content, Str("nosuch.dbf"));
  EXPECT_EQ(Name(ann), "[#NAME: \"carol\"]");
  // Content that holds no names gets no answer at all.
  EXPECT_TRUE(ann.RunAll("SelectDatabase", Int(3)).empty());
  // One element that is not a name spoils the whole list, so this gives no reply at all rather
  // than the ErrArgCount that two proper names get.
  EXPECT_TRUE(ann.RunAll("SelectDatabase", List({Str("people.dbf"), Int(3)})).empty());
  EXPECT_EQ(Name(ann), "[#NAME: \"carol\"]");
  // An empty name lets go of the selection.
  EXPECT_EQ(ann.Run("SelectDatabase", Str("")).code, kOk);
  EXPECT_EQ(ann.view, nullptr);
  EXPECT_EQ(ann.Run("GetFields", Str("NAME")).code, ErrNoDatabase);
  // The movie's levels govern SelectDatabase.
  ann.movieLevels.Set(15, 30, "SelectDatabase");
  r = ann.Run("SelectDatabase", Str("people.dbf"));
  EXPECT_EQ(r.code, ErrLevel);
  EXPECT_EQ(r.content, Str("people.dbf"));
  // The refused command must not have selected anything; the view is still empty from the step
  // before.
  EXPECT_EQ(ann.view, nullptr);
}

TEST_F(DatabaseCommandsTest,
       SelectDatabaseSearchesMovieThenServerAndSkipsHandlesThatCannotBeCloned) {
  // Each table holds one record whose NAME says which file it came from, so reading NAME after a
  // selection shows which source won.
  std::filesystem::create_directory(dir.File("m"));
  std::filesystem::create_directory(dir.File("s"));
  CreateTable(dir.File("m/shared.dbf"), {{"NAME", 'C', 10, 0}}, {}, {{"movie"}});
  CreateTable(dir.File("m/users.dbf"), {{"NAME", 'C', 10, 0}}, {}, {{"movieusers"}});
  CreateTable(dir.File("s/shared.dbf"), {{"NAME", 'C', 10, 0}}, {}, {{"server"}});
  CreateTable(dir.File("s/other.dbf"), {{"NAME", 'C', 10, 0}}, {}, {{"first"}});
  // This name differs from the one above only in case, so the test needs a file system that tells
  // the two apart. SelectDatabase ignores case and therefore sees two handles of the same name.
  CreateTable(dir.File("s/OTHER.dbf"), {{"NAME", 'C', 10, 0}}, {}, {{"second"}});
  movie.AddDatabase(dir.File("m/shared.dbf"));
  movie.userControlDb = std::make_unique<UserControlDatabase>();
  ASSERT_EQ(movie.userControlDb->OpenTable(dir.File("m/users.dbf").c_str(), "NAME", "", ""), kOk);
  server.AddDatabase(dir.File("s/shared.dbf"));
  server.AddDatabase(dir.File("s/other.dbf"));
  server.AddDatabase(dir.File("s/OTHER.dbf"));

  struct Row {
    const char* name;
    const char* found;
  } rows[] = {
      {"shared.dbf", "movie"},      // the movie's databases first
      {"users.dbf", "movieusers"},  // then the movie's user table, before the server's
      {"other.dbf", "first"},       // only the first handle of a name in a source
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Select(ann, row.name);
    // The longest marker, "movieusers", has exactly the ten characters that the NAME field can
    // hold; a longer one would not fit.
    EXPECT_EQ(Name(ann), std::string("[#NAME: \"") + row.found + "\"]");
  }

  // A handle that cannot be cloned gives way to the next source.
  ASSERT_EQ(movie.databases[0]->Close(), kOk);
  Select(ann, "shared.dbf");
  EXPECT_EQ(Name(ann), "[#NAME: \"server\"]");
  // When no source can give a copy the user is left without a database.
  ASSERT_EQ(KestDatabaseCB::FindByName(server.databases, "OTHER.DBF")->Close(), kOk);
  // The lookup without case found s/other.dbf, the first of the two, and closed it. The second
  // handle is still open, but only the first match in a source is tried, so the selection fails.
  Reply r = ann.Run("SelectDatabase", Str("other.dbf"));
  EXPECT_EQ(r.code, ErrDatabase) << Name(ann);
  // An unknown name keeps the earlier selection, but here the name was found and no copy could be
  // made, so shared.dbf is let go as well.
  EXPECT_EQ(ann.view, nullptr);
}

// The lock belongs to the record the user stands on. SetFields is refused before LockRecord,
// accepted after it, and refused again once Skip has moved on.
TEST_F(DatabaseCommandsTest, SetFieldsNeedsTheRecordLock) {
  Select(ann);
  const Bytes request = Props({{"NAME", Str("zoe")}});
  Reply r = ann.Run("SetFields", request);
  EXPECT_EQ(r.code, ErrNotLocked);
  EXPECT_EQ(r.content, request);
  ASSERT_EQ(ann.Run("LockRecord").code, kOk);
  r = ann.Run("SetFields", request);
  EXPECT_EQ(r.code, kOk);
  EXPECT_EQ(r.content, request);
  ASSERT_EQ(ann.Run("Skip", Int(1)).code, kOk);
  EXPECT_EQ(ann.Run("SetFields", request).code, ErrNotLocked);
  // Every movement and a new lock give the lock up first.
  struct Row {
    const char* command;
    Bytes content;
  } rows[] = {{"GoToRecord", Int(2)},
              {"Skip", Int(0)},
              {"SelectTag", Str("NAME")},
              {"AppendRecord", Int(0)},
              {"UnlockRecord", Int(0)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    // Each row needs a fresh lock, because the row before has just given it up. Skip by 0 is among
    // the rows to show that the lock goes even when the record stays the same.
    ASSERT_EQ(ann.Run("LockRecord").code, kOk);
    ASSERT_EQ(ann.Run(row.command, row.content).code, kOk);
    EXPECT_EQ(ann.Run("SetFields", request).code, ErrNotLocked);
  }
  // The first change reached the table.
  Select(bob);
  EXPECT_EQ(Name(bob), "[#NAME: \"zoe\"]");
}

// Pairs are applied one by one and not undone. NAME becomes "x", "nosuch" ends the command, and
// AGE is never reached, so it stays 30 and not 99.
TEST_F(DatabaseCommandsTest, SetFieldsStopsAtTheFirstBadPairKeepingWhatCameBefore) {
  Select(ann);
  ASSERT_EQ(ann.Run("LockRecord").code, kOk);
  Reply r = ann.Run("SetFields", Props({{"name", Str("x")}, {"nosuch", Int(1)}, {"AGE", Int(99)}}));
  EXPECT_EQ(r.code, ErrBadName);
  // Leaving the record writes it back.
  ASSERT_EQ(ann.Run("UnlockRecord").code, kOk);
  Select(bob);
  // Reading through bob's own copy shows what is in the table, not what ann's copy still holds in
  // memory.
  EXPECT_EQ(bob.Run("GetFields", List({Str("NAME"), Sym("age")})).Text(),
            "[#NAME: \"x\", #AGE: 30f]");
}

// The rows run in order on one locked record, so a row can see what earlier ones stored. The last
// row expects AGE 0, which the String row left behind, because 12345 does not fit a field three
// wide.
TEST_F(DatabaseCommandsTest, SetFieldsConvertsByTheFieldsKind) {
  Select(ann);
  ASSERT_EQ(ann.Run("LockRecord").code, kOk);
  struct Row {
    const char* name;
    Bytes pairs;
    Code code;
    const char* stored;  // NAME, AGE, PRICE, ACTIVE afterwards
  } rows[] = {
      {"an Integer into a Number", Props({{"AGE", Int(5)}}), kOk, "[#AGE: 5f]"},
      {"a Float into a Number", Props({{"PRICE", Flt(2.5)}}), kOk, "[#PRICE: 2.5f]"},
      {"a String into a Number stores 0", Props({{"AGE", Str("7")}}), kOk, "[#AGE: 0f]"},
      {"a logical field", Props({{"ACTIVE", Int(0)}}), kOk, "[#ACTIVE: 0f]"},
      {"a date as text", Props({{"BORN", Str("20240229")}}), kOk, "[#BORN: \"20240229\"]"},
      {"a Number into a Text", Props({{"NAME", Int(5)}}), ErrBadMessage, "[#NAME: \"carol\"]"},
      {"a String as the field name", List({Str("NAME"), Str("y")}), ErrBadName,
       "[#NAME: \"carol\"]"},
      {"text longer than the field is refused", Props({{"NAME", Str("abcdefghijk")}}), ErrDatabase,
       "[#NAME: \"carol\"]"},
      {"a number too wide is refused", Props({{"AGE", Int(12345)}}), ErrDatabase, "[#AGE: 0f]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reply r = ann.Run("SetFields", row.pairs);
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(r.content, row.pairs);
    std::string field = row.stored;
    // Cuts the field name out of the expected text: in "[#AGE: 5f]" the colon is at index 5, so
    // three characters from index 2 give "AGE".
    field = field.substr(2, field.find(':') - 2);
    EXPECT_EQ(ann.Run("GetFields", Str(field)).Text(), row.stored);
    if (row.code == ErrDatabase) {
      // After a refused value the same lock must still serve for a good one. Writing "carol" again
      // also leaves NAME as the rows expect it.
      ASSERT_EQ(ann.Run("SetFields", Props({{"NAME", Str("carol")}})).code, kOk);
    }
  }
}

// AGE gets separate levels for reading (30) and writing (40). The user then goes through 20, 30
// and 40 to show that a level equal to the limit is enough.
TEST_F(DatabaseCommandsTest, FieldLevelsGovernReadingAndWriting) {
  FieldInfo info;
  std::int32_t index = 0;
  ASSERT_TRUE(People().FindField("AGE", info, index));
  info.readLevel = 30;
  info.writeLevel = 40;
  // The levels are set before Select, so that ann's copy is made with them in place.
  ASSERT_TRUE(People().SetFieldInfo(index, info));
  Select(ann);
  ann.level = 20;
  EXPECT_EQ(ann.Run("GetReadableFieldList").Text(), "[#NAME, #PRICE, #BORN, #ACTIVE]");
  EXPECT_EQ(ann.Run("GetWriteableFieldList").Text(), "[#NAME, #PRICE, #BORN, #ACTIVE]");
  // Naming a field above the user's level fails the whole request, even though NAME alone would be
  // allowed. GetRecords below leaves such a field out instead.
  Reply r = ann.Run("GetFields", List({Str("NAME"), Str("AGE")}));
  EXPECT_EQ(r.code, ErrLevel);
  EXPECT_EQ(r.content, List({Str("NAME"), Str("AGE")}));
  EXPECT_EQ(ann.Run("GetRecords", Int(1)).Text(),
            "[[#NAME: \"carol\", #PRICE: 12.5f, #BORN: \"19900101\", #ACTIVE: 1f]]");
  ASSERT_EQ(ann.Run("LockRecord").code, kOk);
  EXPECT_EQ(ann.Run("SetFields", Props({{"AGE", Int(1)}})).code, ErrLevel);
  ann.level = 30;
  EXPECT_EQ(ann.Run("GetFields", Str("AGE")).Text(), "[#AGE: 30f]");
  // Level 30 is enough to read AGE but not to write it, so the two limits are checked apart.
  EXPECT_EQ(ann.Run("SetFields", Props({{"AGE", Int(1)}})).code, ErrLevel);
  ann.level = 40;
  EXPECT_EQ(ann.Run("SetFields", Props({{"AGE", Int(1)}})).code, kOk);
}

TEST_F(DatabaseCommandsTest, OnlyAnAdministratorRewritesTheUserTable) {
  // Logons take the level from the table: a user who could write it could make
  // itself administrator, or take over another account.
  Select(ann, "users.dbf");
  ASSERT_EQ(ann.Run("LockRecord").code, kOk);
  struct Row {
    const char* name;
    Bytes pairs;
  } rows[] = {
      {"password", Props({{"PASSWORD", Str("mine")}})},
      {"level", Props({{"LEVEL", Int(100)}})},
      {"user ID", Props({{"userid", Str("eve")}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each change is tried just below the limit and then at it. The level counts anew for each
    // command, so ann needs no new selection or lock in between.
    ann.level = 79;
    Reply r = ann.Run("SetFields", row.pairs);
    EXPECT_EQ(r.code, ErrLevel);
    EXPECT_EQ(r.content, row.pairs);
    ann.level = 80;
    EXPECT_EQ(ann.Run("SetFields", row.pairs).code, kOk);
  }
  ann.level = 20;
  EXPECT_EQ(ann.Run("GetWriteableFieldList").Text(), "[]");
  ann.level = 80;
  EXPECT_EQ(ann.Run("GetWriteableFieldList").Text(), "[#USERID, #PASSWORD, #LEVEL]");
  ASSERT_EQ(ann.Run("UnlockRecord").code, kOk);
  // The unlock above wrote the record back. Record 1 was bob with "Secret" and is now eve with
  // "mine", so the new logon works and the old one fails.
  EXPECT_EQ(server.userControlDb->VerifyUser("eve", "mine"), kOk);
  EXPECT_EQ(server.userControlDb->VerifyUser("bob", "Secret"), ErrBadUser);
}

// Pairs come back in the order asked, and a name asked for twice is answered twice. Dates travel
// as text, and Number and logical fields as Floats, so true is 1f.
TEST_F(DatabaseCommandsTest, GetFieldsAnswersOnePairPerNameAsTheTableSpellsIt) {
  Select(ann);
  EXPECT_EQ(
      ann.Run("GetFields",
              List({Sym("born"), Str("Name"), Str("NAME"), Str("price"), Str("active")}))
          .Text(),
      "[#BORN: \"19900101\", #NAME: \"carol\", #NAME: \"carol\", #PRICE: 12.5f, #ACTIVE: 1f]");
  struct Row {
    const char* name;
    Bytes content;
    Code code;
  } rows[] = {
      {"unknown field", List({Str("NAME"), Str("nosuch")}), ErrBadName},
      {"a number among the names", List({Str("NAME"), Int(1)}), ErrBadName},
      {"no names", List({}), ErrArgCount},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reply r = ann.Run("GetFields", row.content);
    // One bad name fails the whole command: the valid NAME before it is not answered, and the
    // request comes back instead.
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(r.content, row.content);
  }
}

// Reading starts with the current record and moves one step less than the count. After two records
// the user stands on alice, the second, and the next GetRecords begins with her again.
TEST_F(DatabaseCommandsTest, GetRecordsReturnsAllOrNothing) {
  Select(ann);
  EXPECT_EQ(ann.Run("GetRecords", Int(2)).Text(),
            "[[#NAME: \"carol\", #AGE: 30f, #PRICE: 12.5f, #BORN: \"19900101\", #ACTIVE: 1f], "
            "[#NAME: \"alice\", #AGE: 25f, #PRICE: 1f, #BORN: \"19950615\", #ACTIVE: 0f]]");
  // The current record is the last one returned.
  EXPECT_EQ(Name(ann), "[#NAME: \"alice\"]");
  // A count that is zero, negative or not a number is no error: it gives an empty list and leaves
  // the position alone.
  struct Row {
    const char* name;
    Bytes count;
  } empties[] = {{"zero", Int(0)}, {"negative", Int(-2)}, {"not a number", Str("3")}};
  for (const Row& row : empties) {
    SCOPED_TRACE(row.name);
    Reply r = ann.Run("GetRecords", row.count);
    EXPECT_EQ(r.code, kOk);
    EXPECT_EQ(r.Text(), "[]");
  }
  // The fraction is cut off, not rounded, so 1.9 asks for one record.
  EXPECT_EQ(ann.Run("GetRecords", Flt(1.9)).Text(),
            "[[#NAME: \"alice\", #AGE: 25f, #PRICE: 1f, #BORN: \"19950615\", #ACTIVE: 0f]]");
  // Fewer records left than asked for: the whole command fails.
  ASSERT_EQ(ann.Run("GoToRecord", Int(5)).code, kOk);
  // Record 5 is the last, so one record is left where three are asked for. That one is not
  // returned either; the count is echoed with the error.
  Reply r = ann.Run("GetRecords", Int(3));
  EXPECT_EQ(r.code, ErrEndOfTable);
  EXPECT_EQ(r.content, Int(3));
}

// The lock goes only when the command moves. One record is read in place and keeps it; two records
// need a step and lose it.
TEST_F(DatabaseCommandsTest, GetRecordsOfMoreThanOneGivesUpTheLock) {
  Select(ann);
  ASSERT_EQ(ann.Run("LockRecord").code, kOk);
  ASSERT_EQ(ann.Run("GetRecords", Int(1)).code, kOk);
  EXPECT_EQ(ann.Run("SetFields", Props({{"AGE", Int(1)}})).code, kOk) << "one record does not move";
  ASSERT_EQ(ann.Run("GetRecords", Int(2)).code, kOk);
  EXPECT_EQ(ann.Run("SetFields", Props({{"AGE", Int(1)}})).code, ErrNotLocked);
}

TEST_F(DatabaseCommandsTest, GoToRecordSkipAndSelectTag) {
  Select(ann);
  // Key order: alice, bob, carol, dave, eve.
  ASSERT_EQ(ann.Run("SelectTag", Str("name")).code, kOk);
  // Each row starts where the row before ended. GoToRecord counts positions in the order of the
  // selected tag, not record numbers, so 3 means carol although she is record 1.
  struct Row {
    const char* command;
    Bytes n;
    Code code;
    const char* name;
  } rows[] = {
      {"GoToRecord", Int(3), kOk, "carol"},
      {"GoToRecord", Int(0), kOk, "alice"},
      {"GoToRecord", Flt(2.9), kOk, "bob"},
      {"GoToRecord", Str("4"), kOk, "alice"},
      {"Skip", Int(2), kOk, "carol"},
      {"Skip", Int(-1), kOk, "bob"},
      {"Skip", Int(-5), ErrEndOfTable, "alice"},
      {"GoToRecord", Int(5), kOk, "eve"},
      {"Skip", Int(1), ErrEndOfTable, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " to " + row.name);
    // Content that is not a number goes to the first record, so the String "4" gives alice. A Skip
    // too far back stops at the first record with an error, and one past the end leaves no record,
    // so NAME reads as empty.
    Reply r = ann.Run(row.command, row.n);
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(r.content, row.n);
    EXPECT_EQ(Name(ann), std::string("[#NAME: \"") + row.name + "\"]");
  }
  // SelectTag takes only a String, unlike SelectDatabase and GetFields, which take a Symbol too.
  EXPECT_EQ(ann.Run("SelectTag", Sym("NAME")).code, ErrBadMessage);
  EXPECT_EQ(ann.Run("SelectTag", Str("")).code, ErrBadName);
  // A tag name the table lacks is record order.
  EXPECT_EQ(ann.Run("SelectTag", Str("nosuch")).code, kOk);
  ASSERT_EQ(ann.Run("GoToRecord", Int(3)).code, kOk);
  // Back in record order the third record is eve; in tag order it would have been carol.
  EXPECT_EQ(Name(ann), "[#NAME: \"eve\"]");
  Reply count = ann.Run("GetRecordCount", Str("ignored"));
  EXPECT_EQ(count.code, kOk);
  EXPECT_EQ(count.Text(), "5");
}

// Each user has a copy of its own, so locks taken through one are seen by the other, while the
// record contents each holds may be out of date.
TEST_F(DatabaseCommandsTest, TwoUsersExcludeEachOtherThroughRecordLocks) {
  Select(ann);
  Select(bob);
  ASSERT_EQ(ann.Run("GoToRecord", Int(5)).code, kOk);
  ASSERT_EQ(bob.Run("GoToRecord", Int(5)).code, kOk);
  EXPECT_EQ(ann.Run("LockRecord").code, kOk);
  Reply r = bob.Run("LockRecord", Str("mine"));
  EXPECT_EQ(r.code, ErrRecordLocked);
  EXPECT_EQ(r.content, Str("mine"));
  // Standing on the record is not enough to delete or recall it; the lock must be the user's own,
  // and ann holds it.
  EXPECT_EQ(bob.Run("DeleteRecord").code, ErrNotLocked);
  EXPECT_EQ(bob.Run("RecallRecord").code, ErrNotLocked);
  ASSERT_EQ(ann.Run("DeleteRecord").code, kOk);
  EXPECT_EQ(ann.Run("IsRecordDeleted").Text(), "1");
  // The other copy sees the mark once it reads the record again.
  EXPECT_EQ(bob.Run("IsRecordDeleted").Text(), "0");
  ASSERT_EQ(bob.Run("GoToRecord", Int(5)).code, kOk);
  EXPECT_EQ(bob.Run("IsRecordDeleted").Text(), "1");
  // Selecting again releases the old copy and its lock.
  Select(ann);
  EXPECT_EQ(bob.Run("LockRecord").code, kOk);
  EXPECT_EQ(bob.Run("RecallRecord").code, kOk);
  EXPECT_EQ(bob.Run("IsRecordDeleted").Text(), "0");
}

TEST_F(DatabaseCommandsTest, TwoUsersChangingOneRecordLoseNeitherChange) {
  // Both users hold carol (record 1); bob renames her while ann's copy still
  // shows the old name, then ann changes her age.
  Select(ann);
  Select(bob);
  // Reading the name first makes sure that ann's copy holds the old record before bob changes it.
  ASSERT_EQ(Name(ann), "[#NAME: \"carol\"]");
  ASSERT_EQ(bob.Run("LockRecord").code, kOk);
  ASSERT_EQ(bob.Run("SetFields", Props({{"NAME", Str("zoe")}})).code, kOk);
  ASSERT_EQ(bob.Run("UnlockRecord").code, kOk);
  ASSERT_EQ(ann.Run("LockRecord").code, kOk);
  EXPECT_EQ(Name(ann), "[#NAME: \"zoe\"]") << "the lock reads the record again";
  // This is safe for bob's change only because the lock refreshed ann's copy. Writing back a
  // record that still said "carol" would undo the rename.
  ASSERT_EQ(ann.Run("SetFields", Props({{"AGE", Int(31)}})).code, kOk);
  ASSERT_EQ(ann.Run("UnlockRecord").code, kOk);
  ASSERT_EQ(ann.Run("DeleteRecord").code, ErrNotLocked);
  ASSERT_EQ(bob.Run("LockRecord").code, kOk);
  ASSERT_EQ(bob.Run("DeleteRecord").code, kOk);
  ASSERT_EQ(bob.Run("UnlockRecord").code, kOk);

  Select(ann);
  EXPECT_EQ(ann.Run("GetFields", List({Sym("NAME"), Sym("AGE")})).Text(),
            "[#NAME: \"zoe\", #AGE: 31f]");
  EXPECT_EQ(ann.Run("IsRecordDeleted").Text(), "1");
  // Opens the table again directly through the engine and checks it after both users' writes. NAME
  // is a key of the NAME tag, so the rename touched the index as well as the record.
  engine::Context ctx;
  int rc;
  auto table = engine::Table::Open(ctx, dir.File("people.dbf"), &rc);
  ASSERT_TRUE(table);
  std::vector<std::string> problems;
  EXPECT_EQ(table->Check(&problems), engine::kOk) << (problems.empty() ? "" : problems[0]);
}

TEST_F(DatabaseCommandsTest, PackGivesUpTheUsersLock) {
  Select(ann);
  ASSERT_EQ(ann.Run("LockRecord").code, kOk);
  ASSERT_EQ(ann.Run("Pack").code, kOk);
  EXPECT_EQ(ann.Run("SetFields", Props({{"NAME", Str("x")}})).code, ErrNotLocked);
  EXPECT_EQ(ann.Run("DeleteRecord").code, ErrNotLocked);
  EXPECT_EQ(ann.Run("RecallRecord").code, ErrNotLocked);
  // The copy stays usable after Pack: a new lock is enough, without selecting the database again.
  ASSERT_EQ(ann.Run("LockRecord").code, kOk);
  EXPECT_EQ(ann.Run("SetFields", Props({{"NAME", Str("x")}})).code, kOk);
}

TEST_F(DatabaseCommandsTest, AUserTableKeepsItsProtectionsUnderEveryName) {
  // The user table is also a configured database: once under its own path,
  // once through links named otherwise.
  const std::string users = dir.File("c:\\data\\users.dbf");
  // Both the table and its index file get a link, so the accounts name leads to the same data as
  // the user table. The protection therefore cannot depend on the file name.
  std::filesystem::create_symlink(users, dir.File("accounts.dbf"));
  std::filesystem::create_symlink(dir.File("c:\\data\\users.cdx"), dir.File("accounts.cdx"));
  server.AddDatabase(users);
  server.AddDatabase(dir.File("accounts.dbf"));
  // The configured databases are searched before the user table, so "users.dbf" now finds the
  // handle added above and not the one opened for logons.
  for (const char* name : {"users.dbf", "accounts.dbf"}) {
    SCOPED_TRACE(name);
    Select(ann, name);
    EXPECT_EQ(ann.Run("GetFields", Str("PASSWORD")).code, ErrLevel);
    EXPECT_EQ(ann.Run("GetRecords", Int(1)).Text(), "[[#USERID: \"bob\", #LEVEL: 50f]]");
    ASSERT_EQ(ann.Run("LockRecord").code, kOk);
    EXPECT_EQ(ann.Run("SetFields", Props({{"LEVEL", Int(99)}})).code, ErrLevel);
    EXPECT_EQ(ann.Run("SetFields", Props({{"PASSWORD", Str("mine")}})).code, ErrLevel);
    EXPECT_EQ(ann.Run("GetWriteableFieldList").Text(), "[]");
    ASSERT_EQ(ann.Run("UnlockRecord").code, kOk);
  }
  // The old password still works, so none of the refused writes reached the table.
  EXPECT_EQ(server.userControlDb->VerifyUser("bob", "Secret"), kOk);
}

TEST_F(DatabaseCommandsTest, AppendDeleteAndPack) {
  Select(ann);
  ASSERT_EQ(ann.Run("LockRecord").code, kOk);
  ASSERT_EQ(ann.Run("AppendRecord").code, kOk);
  EXPECT_EQ(ann.Run("GetRecordCount").Text(), "6");
  // The appended record becomes the current one and starts out blank.
  EXPECT_EQ(Name(ann), "[#NAME: \"\"]");
  EXPECT_EQ(ann.Run("SetFields", Props({{"NAME", Str("new")}})).code, ErrNotLocked)
      << "the new record is not locked";
  ASSERT_EQ(ann.Run("LockRecord").code, kOk);
  ASSERT_EQ(ann.Run("SetFields", Props({{"NAME", Str("new")}})).code, kOk);
  // Leaving the new record writes it back, before carol, now record 1, is locked and marked
  // deleted.
  ASSERT_EQ(ann.Run("GoToRecord", Int(1)).code, kOk);
  ASSERT_EQ(ann.Run("LockRecord").code, kOk);
  ASSERT_EQ(ann.Run("DeleteRecord").code, kOk);
  ASSERT_EQ(ann.Run("UnlockRecord").code, kOk);
  ASSERT_EQ(ann.Run("Pack").code, kOk);
  // Five records plus the appended one, less carol, makes five. Those after her move up by one, so
  // the new record goes from 6 to 5.
  EXPECT_EQ(ann.Run("GetRecordCount").Text(), "5");
  ASSERT_EQ(ann.Run("GoToRecord", Int(5)).code, kOk);
  EXPECT_EQ(Name(ann), "[#NAME: \"new\"]");
}

TEST_F(DatabaseCommandsTest, ALevelBelowTheCommandsIsRefused) {
  // Raises every command to level 30 and passes the name already stored there back in, so that
  // only the level changes.
  for (std::int32_t p = 0; p < KestDatabase::kCommandCount; ++p)
    People().GetLevels().Set(p, 30, People().GetLevels().At(p).name);
  Select(ann);
  const Bytes request = Props({{"NAME", Str("x")}});
  for (std::int32_t p = 0; p < KestDatabase::kCommandCount; ++p) {
    const std::string command = People().GetLevels().At(p).name.Text();
    SCOPED_TRACE(command);
    if (command == "SetFields") continue;  // needs the lock first, below
    const Bytes content = command == "GetFields" ? Str("NAME") : request;
    Reply r = ann.Run(command, content);
    EXPECT_EQ(r.code, ErrLevel);
    // IsRecordDeleted sends empty content when the level is too low, while the other commands echo
    // the request.
    EXPECT_EQ(r.content, command == "IsRecordDeleted" ? Bytes() : content);
  }
  // SetFields asks for the lock before it looks at the level.
  EXPECT_EQ(ann.Run("SetFields", request).code, ErrNotLocked);
  ann.level = 30;
  ASSERT_EQ(ann.Run("LockRecord").code, kOk);
  // The level drops to 29 after the lock is taken, so the lock is in place and the refusal can
  // come only from the level.
  ann.level = 29;
  EXPECT_EQ(ann.Run("SetFields", request).code, ErrLevel);
  ann.level = 30;
  EXPECT_EQ(ann.Run("SetFields", request).code, kOk);
}

// The table is created with two text fields, and the type of the second is then changed to memo in
// the file. The user has no movie here, so the server alone supplies the database.
TEST(DatabaseMemoTest, AMemoFieldIsListedButNeverTravels) {
  TempFolder dir;
  const std::string path = dir.File("notes.dbf");
  CreateTable(path, {{"NAME", 'C', 10, 0}, {"NOTES", 'C', 10, 0}}, {}, {{"a"}});
  testing::SetFieldType(path, 2, 'M');
  FakeHolder server;
  server.AddDatabase(path);
  FakeUser user(nullptr, &server);
  ASSERT_EQ(user.Run("SelectDatabase", Str("notes.dbf")).code, kOk);
  EXPECT_EQ(user.Run("GetReadableFieldList").Text(), "[#NAME, #NOTES]");
  struct Row {
    const char* command;
    Bytes content;
  } rows[] = {{"GetFields", List({Str("NAME"), Str("NOTES")})},
              {"GetRecords", Int(1)},
              {"SetFields", Props({{"NOTES", Str("x")}})}};
  ASSERT_EQ(user.Run("LockRecord").code, kOk);
  // GetRecords fails although it names no field, because it reads every field of the record. The
  // lock taken above keeps SetFields from failing for lack of one.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    Reply r = user.Run(row.command, row.content);
    EXPECT_EQ(r.code, ErrNoMemory);
    EXPECT_EQ(r.content, row.content);
  }
  // A memo field does not make the record unusable; a request that leaves it out still works.
  EXPECT_EQ(user.Run("GetFields", Str("NAME")).Text(), "[#NAME: \"a\"]");
}

}  // namespace
}  // namespace kest::db
