// The database commands as clients see them: real server object, real
// sockets, real table files in the test's folder. Each user works on a clone
// of its own (position, tag, buffer, lock); record locks separate users.
#include <gtest/gtest.h>

#include <chrono>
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
#include "support/wait_until.h"

namespace kest::server {
namespace {

using client::KestClient;
using testing::CreateTable;
using testing::LiveServerTest;
using testing::SetFieldType;

// people.dbf in record order: carol, alice, eve, bob, dave; its tag NAME
// orders alice, bob, carol, dave, eve. notes.dbf has a memo field, BODY.
class DatabaseCommandTest : public LiveServerTest {
 protected:
  // The tables must exist before StartServer, whose configuration names them. The records of eve,
  // bob and dave leave their last fields blank, and tests below rely on how blanks are read. A
  // fatal failure here keeps the test body from running with a null client.
  void SetUp() override {
    CreateTable("people.dbf",
                {{"NAME", 'C', 10}, {"AGE", 'N', 3}, {"BORN", 'D', 8}, {"ACTIVE", 'L', 1}},
                {{"NAME", "NAME"}},
                {{"carol", "30", "19900101", "T"},
                 {"alice", "25", "19950615", "F"},
                 {"eve", "41"},
                 {"bob", "33"},
                 {"dave", "19"}});
    CreateTable("notes.dbf", {{"TITLE", 'C', 10}, {"BODY", 'C', 10}}, {}, {{"first", "text"}});
    // Fields count from 1, so 2 is BODY. It is created and filled as a text field and only then
    // marked as a memo.
    SetFieldType("notes.dbf", 2, 'M');
    StartServer("databases = people.dbf notes.dbf\n");
    amy = LogOn("club", "amy");
    bob = LogOn("club", "bob");
    ASSERT_NE(amy, nullptr);
    ASSERT_NE(bob, nullptr);
  }

  // Selects people.dbf for the user.
  void SelectPeople(KestClient& user) {
    // A failed ASSERT leaves only this helper; the test that called it goes on without a
    // selection. The expected text shows the form used throughout: the result code, then the
    // content of the reply, which for many commands is the request's own value.
    ASSERT_EQ(AskText(user, "SelectDatabase", "\"people.dbf\""), "0 (ok): \"people.dbf\"");
  }
  // Tells which record the user's clone stands on. Reading fields neither moves the clone nor
  // gives up its lock, so it can be called between any two steps.
  std::string Name(KestClient& user) { return AskText(user, "GetFields", "#NAME"); }

  // Both users are in the movie club. The name bob also occurs as a NAME in people.dbf, so "bob"
  // in an expected reply means the record, not this client.
  std::unique_ptr<KestClient> amy;
  std::unique_ptr<KestClient> bob;
};

TEST_F(DatabaseCommandTest, WithoutASelectionEachCommandAnswersOnceWithItsCode) {
  struct Row {
    const char* command;
    const char* value;
    const char* reply;
  };
  // The two field list commands have an error code of their own. IsRecordDeleted answers with 0 as
  // its content even when it fails, where the other commands send back the value they were given.
  const Row rows[] = {
      {"GetFields", "#NAME", "ErrNoDatabase 0x800414CE: #NAME"},
      {"GetReadableFieldList", "", "ErrNoDatabaseForList 0x800414C4: \"\""},
      {"GetWriteableFieldList", "", "ErrNoDatabaseForList 0x800414C4: \"\""},
      {"SetFields", "[#NAME: \"x\"]", "ErrNoDatabase 0x800414CE: [#NAME: \"x\"]"},
      {"GetRecords", "2", "ErrNoDatabase 0x800414CE: 2"},
      {"LockRecord", "", "ErrNoDatabase 0x800414CE: \"\""},
      {"IsRecordDeleted", "", "ErrNoDatabase 0x800414CE: 0"},
      {"GetRecordCount", "", "ErrNoDatabase 0x800414CE: \"\""},
      {"Skip", "1", "ErrNoDatabase 0x800414CE: 1"},
      {"SelectTag", "\"NAME\"", "ErrNoDatabase 0x800414CE: \"NAME\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(AskText(*amy, row.command, row.value), row.reply);
  }
  // A second reply to any of the commands would still be waiting here.
  EXPECT_TRUE(Drain(*amy).empty()) << "one reply per command";
}

TEST_F(DatabaseCommandTest, SelectDatabaseTakesOneNameAndKeepsTheSelectionOnFailure) {
  // Table names match without regard to case, and the reply keeps the client's spelling.
  EXPECT_EQ(AskText(*amy, "SelectDatabase", "\"PEOPLE.DBF\""), "0 (ok): \"PEOPLE.DBF\"");
  EXPECT_EQ(AskText(*amy, "GetRecordCount"), "0 (ok): 5");

  // Two names are refused whole: the first is not selected either, and the record count below
  // still comes from the earlier selection.
  EXPECT_EQ(AskText(*amy, "SelectDatabase", "[\"people.dbf\", \"notes.dbf\"]"),
            "ErrArgCount 0x800414AD: [\"people.dbf\", \"notes.dbf\"]");
  EXPECT_EQ(AskText(*amy, "SelectDatabase", "\"nosuch.dbf\""),
            "ErrDatabase 0x800414C1: \"nosuch.dbf\"");
  EXPECT_EQ(AskText(*amy, "GetRecordCount"), "0 (ok): 5") << "the earlier selection stays";

  // A Symbol and a List of one name select as a String does.
  EXPECT_EQ(AskText(*amy, "SelectDatabase", "#\"notes.dbf\""), "0 (ok): #\"notes.dbf\"");
  EXPECT_EQ(AskText(*amy, "GetRecordCount"), "0 (ok): 1");
  EXPECT_EQ(AskText(*amy, "SelectDatabase", "[\"people.dbf\"]"), "0 (ok): [\"people.dbf\"]");
  EXPECT_EQ(AskText(*amy, "GetRecordCount"), "0 (ok): 5");

  // Content that holds no names is not answered at all.
  ASSERT_EQ(amy->Command("SelectDatabase", client::Value::Integer(5)), kOk);
  EXPECT_TRUE(Drain(*amy).empty());

  // An empty name is accepted and takes the selection away: the user had people.dbf until here and
  // has no current database afterwards.
  EXPECT_EQ(AskText(*amy, "SelectDatabase", "\"\""), "0 (ok): \"\"");
  EXPECT_EQ(server->FindUser("club", "amy")->CurrentDatabase(), nullptr);
  EXPECT_EQ(Name(*amy), "ErrNoDatabase 0x800414CE: #NAME");
}

TEST_F(DatabaseCommandTest, FieldsTravelAsStringsAndFloatsUnderTheTablesNames) {
  SelectPeople(*amy);
  EXPECT_EQ(AskText(*amy, "GetReadableFieldList"), "0 (ok): [#NAME, #AGE, #BORN, #ACTIVE]");
  EXPECT_EQ(AskText(*amy, "GetWriteableFieldList"), "0 (ok): [#NAME, #AGE, #BORN, #ACTIVE]");
  // The answer follows the request in order and in repeats, so NAME comes twice, but the names are
  // spelled as in the table: #name and "Age" return as #NAME and #AGE. Numbers travel as Floats, a
  // date as its eight digits, and a logical T as 1.0.
  EXPECT_EQ(AskText(*amy, "GetFields", "[#name, \"Age\", #BORN, #ACTIVE, #NAME]"),
            "0 (ok): [#NAME: \"carol\", #AGE: 30.0, #BORN: \"19900101\", #ACTIVE: 1.0, "
            "#NAME: \"carol\"]");
  // One unknown name fails the whole request. The reply holds the request and no value, not even
  // that of NAME.
  EXPECT_EQ(AskText(*amy, "GetFields", "[#NAME, #NOSUCH]"),
            "ErrBadName 0x800414A8: [#NAME, #NOSUCH]");
  EXPECT_EQ(AskText(*amy, "GetFields", "[]"), "ErrArgCount 0x800414AD: []");
}

TEST_F(DatabaseCommandTest, WritingNeedsTheLockAndEveryMovementGivesItUp) {
  SelectPeople(*amy);
  EXPECT_EQ(AskText(*amy, "SetFields", "[#AGE: 31]"), "ErrNotLocked 0x800414D0: [#AGE: 31]");
  EXPECT_EQ(AskText(*amy, "LockRecord"), "0 (ok): \"\"");
  EXPECT_EQ(AskText(*amy, "SetFields", "[#AGE: 31]"), "0 (ok): [#AGE: 31]");
  // Skip gives up the lock but not the change: AGE 31, set just before, is read back after the
  // return to record 1.
  EXPECT_EQ(AskText(*amy, "Skip", "1"), "0 (ok): 1");
  EXPECT_EQ(AskText(*amy, "SetFields", "[#AGE: 32]"), "ErrNotLocked 0x800414D0: [#AGE: 32]");
  EXPECT_EQ(AskText(*amy, "GoToRecord", "1"), "0 (ok): 1");
  EXPECT_EQ(AskText(*amy, "GetFields", "#AGE"), "0 (ok): [#AGE: 31.0]");

  struct Row {
    const char* command;
    const char* value;
  };
  // Each of these must end the lock, whether or not it leads to another record: SelectTag stays on
  // its record, as the GoToRecord test shows, and UnlockRecord does nothing else. GetRecords with
  // 2 moves on to the second record, and AppendRecord moves to the new one.
  const Row movements[] = {{"Skip", "1"},        {"GoToRecord", "2"}, {"SelectTag", "\"NAME\""},
                           {"UnlockRecord", ""}, {"GetRecords", "2"}, {"AppendRecord", ""}};
  for (const Row& row : movements) {
    SCOPED_TRACE(row.command);
    // Once the SelectTag row has run, the tag stays selected, so 1 then means the first record by
    // NAME and no longer carol. That does not matter here, because only the lock is checked.
    ASSERT_EQ(AskText(*amy, "GoToRecord", "1"), "0 (ok): 1");
    ASSERT_EQ(AskText(*amy, "LockRecord"), "0 (ok): \"\"");
    // A row with an empty value sends the command with a default Value instead of a parsed
    // literal.
    EXPECT_EQ(Ask(*amy, row.command, row.value[0] ? testing::Literal(row.value) : client::Value())
                  .errorCode,
              kOk);
    // The refusal proves that the lock is gone, and it also keeps the rows from changing any AGE.
    EXPECT_EQ(AskText(*amy, "SetFields", "[#AGE: 1]"), "ErrNotLocked 0x800414D0: [#AGE: 1]");
  }

  // One record asked for is no movement: the lock stays.
  ASSERT_EQ(AskText(*amy, "GoToRecord", "1"), "0 (ok): 1");
  ASSERT_EQ(AskText(*amy, "LockRecord"), "0 (ok): \"\"");
  EXPECT_EQ(Ask(*amy, "GetRecords", client::Value::Integer(1)).errorCode, kOk);
  EXPECT_EQ(AskText(*amy, "SetFields", "[#AGE: 33]"), "0 (ok): [#AGE: 33]");
}

TEST_F(DatabaseCommandTest, SetFieldsWritesByKindAndStopsAtTheFirstBadPair) {
  // All rows work on record 1, carol, under the single lock taken here.
  SelectPeople(*amy);
  ASSERT_EQ(AskText(*amy, "LockRecord"), "0 (ok): \"\"");
  struct Row {
    const char* name;
    const char* pairs;
    const char* reply;
    const char* after;  // GetFields [#NAME, #AGE, #BORN] afterwards
  };
  // The rows build on each other: each "after" is the record as all rows so far have left it. AGE
  // goes from 5 to 44 to 0 and then stays at 0, since the later writes to it fail. An error does
  // not mean that nothing was written: the pair before #NOSUCH has already turned NAME into "x".
  // The field widths explain the last refusals: NAME holds 10 characters and gets 12, AGE holds 3
  // digits and gets 5.
  const Row rows[] = {
      {"an Integer into a Number field", "[#AGE: 5]", "0 (ok): [#AGE: 5]",
       "[#NAME: \"carol\", #AGE: 5.0, #BORN: \"19900101\"]"},
      {"a Float into a Number field", "[#AGE: 44.0]", "0 (ok): [#AGE: 44.0]",
       "[#NAME: \"carol\", #AGE: 44.0, #BORN: \"19900101\"]"},
      {"a String into a Number field stores 0", "[#AGE: \"12\"]", "0 (ok): [#AGE: \"12\"]",
       "[#NAME: \"carol\", #AGE: 0.0, #BORN: \"19900101\"]"},
      {"a date as its eight digits", "[#BORN: \"20240229\"]", "0 (ok): [#BORN: \"20240229\"]",
       "[#NAME: \"carol\", #AGE: 0.0, #BORN: \"20240229\"]"},
      {"pairs before an unknown field stay written", "[#NAME: \"x\", #NOSUCH: 1]",
       "ErrBadName 0x800414A8: [#NAME: \"x\", #NOSUCH: 1]",
       "[#NAME: \"x\", #AGE: 0.0, #BORN: \"20240229\"]"},
      {"a Text field needs a String", "[#NAME: 5]", "ErrBadMessage 0x800414B1: [#NAME: 5]",
       "[#NAME: \"x\", #AGE: 0.0, #BORN: \"20240229\"]"},
      {"a text too long is refused whole", "[#NAME: \"abcdefghijkl\"]",
       "ErrDatabase 0x800414C1: [#NAME: \"abcdefghijkl\"]",
       "[#NAME: \"x\", #AGE: 0.0, #BORN: \"20240229\"]"},
      {"a number too wide is refused whole", "[#AGE: 12345]",
       "ErrDatabase 0x800414C1: [#AGE: 12345]", "[#NAME: \"x\", #AGE: 0.0, #BORN: \"20240229\"]"},
      {"no pairs", "[:]", "ErrArgCount 0x800414AD: [:]",
       "[#NAME: \"x\", #AGE: 0.0, #BORN: \"20240229\"]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(AskText(*amy, "SetFields", row.pairs), row.reply);
    // Reads the changes back through amy's own clone, before she has left the record. The lock
    // outlasts the reading, or the next row would answer ErrNotLocked.
    EXPECT_EQ(AskText(*amy, "GetFields", "[#NAME, #AGE, #BORN]"),
              std::string("0 (ok): ") + row.after);
  }
  // Leaving the record writes it; another user's clone then reads it.
  ASSERT_EQ(AskText(*amy, "Skip", "1"), "0 (ok): 1");
  SelectPeople(*bob);
  EXPECT_EQ(AskText(*bob, "GetFields", "[#NAME, #AGE]"), "0 (ok): [#NAME: \"x\", #AGE: 0.0]");
}

TEST_F(DatabaseCommandTest, GetRecordsFailsWholeWhenFewerRecordsRemain) {
  SelectPeople(*amy);
  ASSERT_EQ(AskText(*amy, "GoToRecord", "5"), "0 (ok): 5");
  // Record 5 is the last, so one record remains where three are asked for. That one is not
  // returned; the content is the count that was sent.
  EXPECT_EQ(AskText(*amy, "GetRecords", "3"), "ErrEndOfTable 0x800414CB: 3");
  // A count of zero or less is no error, even on the last record, and gives an empty list.
  EXPECT_EQ(AskText(*amy, "GetRecords", "0"), "0 (ok): []");
  EXPECT_EQ(AskText(*amy, "GetRecords", "-2"), "0 (ok): []");
  EXPECT_EQ(AskText(*amy, "GetRecords", "\"3\""), "0 (ok): []") << "a String counts 0";

  ASSERT_EQ(AskText(*amy, "GoToRecord", "4"), "0 (ok): 4");
  // The count is cut to a whole number, not rounded: 2.9 asks for 2, and bob and dave are just the
  // two left from record 4 on. Rounded to 3 it would fail with ErrEndOfTable. Blank fields arrive
  // as "" for the date and 0.0 for the logical.
  EXPECT_EQ(AskText(*amy, "GetRecords", "2.9"),
            "0 (ok): [[#NAME: \"bob\", #AGE: 33.0, #BORN: \"\", #ACTIVE: 0.0], "
            "[#NAME: \"dave\", #AGE: 19.0, #BORN: \"\", #ACTIVE: 0.0]]");
  EXPECT_EQ(Name(*amy), "0 (ok): [#NAME: \"dave\"]") << "left on the last record returned";
}

TEST_F(DatabaseCommandTest, GoToRecordCountsInTheOrderOfTheSelectedTag) {
  SelectPeople(*amy);
  struct Row {
    const char* command;
    const char* value;
    const char* reply;
    const char* name;  // the current record's NAME afterwards
  };
  // The rows are one sequence on one clone. eve is record 3 as stored, and selecting the tag NAME
  // leaves the clone on her; 3 then means the third name in order, carol. A record number of 0
  // goes to the first, alice, and 6 is past the five records. An unknown tag is accepted and
  // brings back the stored order: 2 is then alice, where by NAME it would be bob.
  const Row rows[] = {
      {"GoToRecord", "3", "0 (ok): 3", "eve"},
      {"SelectTag", "\"NAME\"", "0 (ok): \"NAME\"", "eve"},
      {"GoToRecord", "3", "0 (ok): 3", "carol"},
      {"GoToRecord", "0", "0 (ok): 0", "alice"},
      {"Skip", "1", "0 (ok): 1", "bob"},
      {"GoToRecord", "6", "ErrEndOfTable 0x800414CB: 6", ""},
      {"SelectTag", "\"\"", "ErrBadName 0x800414A8: \"\"", ""},
      {"SelectTag", "#NAME", "ErrBadMessage 0x800414B1: #NAME", ""},
      {"SelectTag", "\"nosuch\"", "0 (ok): \"nosuch\"", ""},
      {"GoToRecord", "2", "0 (ok): 2", "alice"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.value);
    EXPECT_EQ(AskText(*amy, row.command, row.value), row.reply);
    // Rows without a name check the reply alone and say nothing of where the clone stands.
    if (row.name[0] != '\0') {
      EXPECT_EQ(Name(*amy), std::string("0 (ok): [#NAME: \"") + row.name + "\"]");
    }
  }
}

TEST_F(DatabaseCommandTest, AMemoFieldIsListedButNeverTravels) {
  ASSERT_EQ(AskText(*amy, "SelectDatabase", "\"notes.dbf\""), "0 (ok): \"notes.dbf\"");
  EXPECT_EQ(AskText(*amy, "GetReadableFieldList"), "0 (ok): [#TITLE, #BODY]");
  EXPECT_EQ(AskText(*amy, "GetFields", "#TITLE"), "0 (ok): [#TITLE: \"first\"]");
  // The memo field fails the whole request, although TITLE alone was readable just before.
  EXPECT_EQ(AskText(*amy, "GetFields", "[#TITLE, #BODY]"),
            "ErrNoMemory 0x800414AE: [#TITLE, #BODY]");
  // GetRecords takes every field of a record, so a table with a memo field cannot be read by it at
  // all.
  EXPECT_EQ(AskText(*amy, "GetRecords", "1"), "ErrNoMemory 0x800414AE: 1");
  // Without the lock, SetFields would answer ErrNotLocked and the refusal of the memo field would
  // not show.
  ASSERT_EQ(AskText(*amy, "LockRecord"), "0 (ok): \"\"");
  EXPECT_EQ(AskText(*amy, "SetFields", "[#BODY: \"x\"]"), "ErrNoMemory 0x800414AE: [#BODY: \"x\"]");
}

TEST_F(DatabaseCommandTest, AppendDeleteRecallAndPackChangeTheTable) {
  SelectPeople(*amy);
  // Appending makes the new record current but does not lock it, so a client must send LockRecord
  // before it can fill the record in.
  EXPECT_EQ(AskText(*amy, "AppendRecord"), "0 (ok): \"\"");
  EXPECT_EQ(AskText(*amy, "GetRecordCount"), "0 (ok): 6");
  EXPECT_EQ(AskText(*amy, "SetFields", "[#NAME: \"new\"]"),
            "ErrNotLocked 0x800414D0: [#NAME: \"new\"]")
      << "the new record is current but not locked";
  EXPECT_EQ(AskText(*amy, "DeleteRecord"), "ErrNotLocked 0x800414D0: \"\"");
  ASSERT_EQ(AskText(*amy, "LockRecord"), "0 (ok): \"\"");
  EXPECT_EQ(AskText(*amy, "SetFields", "[#NAME: \"new\"]"), "0 (ok): [#NAME: \"new\"]");
  EXPECT_EQ(AskText(*amy, "IsRecordDeleted"), "0 (ok): 0");
  // Deleting only sets a mark, which RecallRecord takes off again. The record keeps its place and
  // its part in the count until Pack removes it.
  EXPECT_EQ(AskText(*amy, "DeleteRecord"), "0 (ok): \"\"");
  EXPECT_EQ(AskText(*amy, "IsRecordDeleted"), "0 (ok): 1");
  EXPECT_EQ(AskText(*amy, "RecallRecord"), "0 (ok): \"\"");
  EXPECT_EQ(AskText(*amy, "IsRecordDeleted"), "0 (ok): 0");
  EXPECT_EQ(AskText(*amy, "DeleteRecord"), "0 (ok): \"\"");
  // The lock is given up before Pack. The next test shows Pack refused while another user holds a
  // record locked.
  EXPECT_EQ(AskText(*amy, "UnlockRecord"), "0 (ok): \"\"");
  EXPECT_EQ(AskText(*amy, "GetRecordCount"), "0 (ok): 6") << "deleted records still count";
  EXPECT_EQ(AskText(*amy, "Pack"), "0 (ok): \"\"");
  EXPECT_EQ(AskText(*amy, "GetRecordCount"), "0 (ok): 5");

  // Another user sees the table as it now is.
  SelectPeople(*bob);
  EXPECT_EQ(AskText(*bob, "GetRecordCount"), "0 (ok): 5");
  // Pack took out the sixth record, the marked one; the first five keep their order, so 5 is still
  // dave.
  EXPECT_EQ(AskText(*bob, "GoToRecord", "5"), "0 (ok): 5");
  EXPECT_EQ(Name(*bob), "0 (ok): [#NAME: \"dave\"]");
}

TEST_F(DatabaseCommandTest, TwoUsersMoveIndependentlyAndExcludeEachOtherByLocks) {
  SelectPeople(*amy);
  SelectPeople(*bob);
  ASSERT_EQ(AskText(*bob, "SelectTag", "\"NAME\""), "0 (ok): \"NAME\"");
  // By the tag NAME, 2 is the record of bob, which is stored as number 4. amy has no tag and
  // reaches the same record with 4.
  ASSERT_EQ(AskText(*bob, "GoToRecord", "2"), "0 (ok): 2");
  EXPECT_EQ(Name(*bob), "0 (ok): [#NAME: \"bob\"]");
  EXPECT_EQ(Name(*amy), "0 (ok): [#NAME: \"carol\"]") << "amy's clone has not moved";
  ASSERT_EQ(AskText(*amy, "GoToRecord", "2"), "0 (ok): 2");
  EXPECT_EQ(Name(*amy), "0 (ok): [#NAME: \"alice\"]") << "amy's clone has no tag";

  // Both on bob's record (record 4).
  ASSERT_EQ(AskText(*amy, "GoToRecord", "4"), "0 (ok): 4");
  EXPECT_EQ(AskText(*bob, "LockRecord"), "0 (ok): \"\"");
  EXPECT_EQ(AskText(*amy, "LockRecord"), "ErrRecordLocked 0x800414C7: \"\"");
  // What counts is amy's own lock: DeleteRecord and SetFields answer ErrNotLocked, not
  // ErrRecordLocked, although bob holds the record.
  EXPECT_EQ(AskText(*amy, "DeleteRecord"), "ErrNotLocked 0x800414D0: \"\"");
  EXPECT_EQ(AskText(*amy, "SetFields", "[#AGE: 1]"), "ErrNotLocked 0x800414D0: [#AGE: 1]");
  // Pack works on the whole table, so a single record locked by another user is enough to refuse
  // it.
  EXPECT_EQ(AskText(*amy, "Pack"), "ErrRecordLocked 0x800414C7: \"\"");

  // bob moves on, which gives the lock up.
  ASSERT_EQ(AskText(*bob, "Skip", "1"), "0 (ok): 1");
  EXPECT_EQ(AskText(*amy, "LockRecord"), "0 (ok): \"\"");
  EXPECT_EQ(AskText(*amy, "DeleteRecord"), "0 (ok): \"\"");
  EXPECT_EQ(AskText(*amy, "UnlockRecord"), "0 (ok): \"\"");
  ASSERT_EQ(AskText(*bob, "GoToRecord", "2"), "0 (ok): 2");
  // bob's clone moves back to the record and sees the mark that amy has set since.
  EXPECT_EQ(AskText(*bob, "IsRecordDeleted"), "0 (ok): 1");
  EXPECT_EQ(AskText(*bob, "LockRecord"), "0 (ok): \"\"");
  // amy gave up her lock two steps after deleting, so she may not recall the record now that bob
  // holds it.
  EXPECT_EQ(AskText(*amy, "RecallRecord"), "ErrNotLocked 0x800414D0: \"\"");
}

TEST_F(DatabaseCommandTest, TwoUsersChangingOneRecordLoseNeitherChange) {
  // Both hold carol (record 1). bob renames her and lets go; amy, whose copy
  // still shows "carol", then locks and changes the age.
  SelectPeople(*amy);
  SelectPeople(*bob);
  // Reading the name here gives amy's clone its copy of carol before bob changes the record;
  // without this step there would be no stale copy to test.
  EXPECT_EQ(Name(*amy), "0 (ok): [#NAME: \"carol\"]");
  ASSERT_EQ(AskText(*bob, "LockRecord"), "0 (ok): \"\"");
  ASSERT_EQ(AskText(*bob, "SetFields", "[#NAME: \"zoe\"]"), "0 (ok): [#NAME: \"zoe\"]");
  ASSERT_EQ(AskText(*bob, "UnlockRecord"), "0 (ok): \"\"");
  ASSERT_EQ(AskText(*amy, "LockRecord"), "0 (ok): \"\"");
  // Only AGE is meant to change. If amy's copy were written back whole as she first read it, NAME
  // would return to "carol" and bob's change would be lost.
  ASSERT_EQ(AskText(*amy, "SetFields", "[#AGE: 31]"), "0 (ok): [#AGE: 31]");
  ASSERT_EQ(AskText(*amy, "UnlockRecord"), "0 (ok): \"\"");
  // And the same with a deletion after bob's change.
  ASSERT_EQ(AskText(*bob, "LockRecord"), "0 (ok): \"\"");
  ASSERT_EQ(AskText(*bob, "SetFields", "[#NAME: \"zed\"]"), "0 (ok): [#NAME: \"zed\"]");
  ASSERT_EQ(AskText(*bob, "UnlockRecord"), "0 (ok): \"\"");
  ASSERT_EQ(AskText(*amy, "LockRecord"), "0 (ok): \"\"");
  // A deletion also writes to the record, so it could bring back an old name in the same way.
  ASSERT_EQ(AskText(*amy, "DeleteRecord"), "0 (ok): \"\"");
  ASSERT_EQ(AskText(*amy, "UnlockRecord"), "0 (ok): \"\"");

  ASSERT_EQ(AskText(*bob, "GoToRecord", "1"), "0 (ok): 1");
  // zed has survived amy's deletion, and her AGE 31 has survived bob's second renaming.
  EXPECT_EQ(AskText(*bob, "GetFields", "[#NAME, #AGE]"), "0 (ok): [#NAME: \"zed\", #AGE: 31.0]");
  EXPECT_EQ(AskText(*bob, "IsRecordDeleted"), "0 (ok): 1");
  // The tag on NAME follows: in its order zed comes last, and the table checks.
  ASSERT_EQ(AskText(*bob, "SelectTag", "\"NAME\""), "0 (ok): \"NAME\"");
  // The order by NAME is now alice, bob, dave, eve, zed, so the fifth is zed. Had the tag kept its
  // old entry, carol's place between bob and dave would still hold this record.
  ASSERT_EQ(AskText(*bob, "GoToRecord", "5"), "0 (ok): 5");
  EXPECT_EQ(Name(*bob), "0 (ok): [#NAME: \"zed\"]");
  const std::string tool = std::string(KEST_BINARY_DIR) + "/apps/kest-dbf/kest-dbf";
  // The program kest-dbf must have been built under KEST_BINARY_DIR. It checks the file while the
  // server still runs, and a result of 0 means that it ended with exit status 0.
  EXPECT_EQ(std::system((tool + " check people.dbf >/dev/null").c_str()), 0);
}

TEST_F(DatabaseCommandTest, AUsersCloneAndLockGoWhenItSelectsAnotherOrLeaves) {
  SelectPeople(*amy);
  SelectPeople(*bob);
  ASSERT_EQ(AskText(*bob, "GoToRecord", "2"), "0 (ok): 2");
  ASSERT_EQ(AskText(*bob, "LockRecord"), "0 (ok): \"\"");
  ASSERT_EQ(AskText(*amy, "GoToRecord", "2"), "0 (ok): 2");
  // Shows that bob's lock really holds, so that amy's success after his change of table can only
  // come from its release.
  ASSERT_EQ(AskText(*amy, "LockRecord"), "ErrRecordLocked 0x800414C7: \"\"");

  ASSERT_EQ(AskText(*bob, "SelectDatabase", "\"notes.dbf\""), "0 (ok): \"notes.dbf\"");
  EXPECT_EQ(AskText(*amy, "LockRecord"), "0 (ok): \"\"");
  // amy must let go again, or bob could not lock the same record for the second half.
  EXPECT_EQ(AskText(*amy, "UnlockRecord"), "0 (ok): \"\"");

  SelectPeople(*bob);
  ASSERT_EQ(AskText(*bob, "GoToRecord", "2"), "0 (ok): 2");
  ASSERT_EQ(AskText(*bob, "LockRecord"), "0 (ok): \"\"");
  bob->Close();
  (void)kest::testing::WaitUntil([&] {
    // Polling in each try lets the server notice the closed connection. The result of the wait is
    // dropped because the assertion below tests the same condition.
    Poll();
    return server->FindUser("club", "bob") == nullptr;
  });
  ASSERT_EQ(server->FindUser("club", "bob"), nullptr);
  // amy has stayed on record 2 throughout, so this is the very record that bob had locked when he
  // left.
  EXPECT_EQ(AskText(*amy, "LockRecord"), "0 (ok): \"\"");
}

}  // namespace
}  // namespace kest::server
