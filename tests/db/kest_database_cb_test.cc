/*
 * Opens real table files in a temporary folder through KestDatabaseCB and checks names, field
 * lists, values, movement, locks, levels and packing. Tests built on the fixture start from a
 * fresh table of five records that is already open; the others write their own file or none. A
 * change runs in a fixed order: lock the record, set or delete, then leave it or unlock. A second
 * handle on the same file, from Clone or another Open, shows what was really stored and how locks
 * of two handles meet.
 */
#include "db/kest_database_cb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_test_support.h"

namespace kest::db {
namespace {

using testing::CreateTable;
using testing::LogCapture;
using testing::SetFieldType;
using testing::TempFolder;

// A small application table: five people, a tag on NAME, a memo field last.
void CreatePeople(const std::string& path) {
  // Records are numbered in this order from 1: carol is 1, dave is 5. bob and dave stop after AGE,
  // so their later fields stay blank, and the reading test uses record 4 for exactly that.
  CreateTable(path,
              {{"NAME", 'C', 10, 0},
               {"AGE", 'N', 3, 0},
               {"PRICE", 'N', 8, 2},
               {"BORN", 'D', 8, 0},
               {"ACTIVE", 'L', 1, 0},
               {"NOTES", 'C', 10, 0}},
              {{"NAME", "NAME"}},
              {{"carol", "30", "12.50", "19900101", "T"},
               {"alice", "25", "1.00", "19950615", "F"},
               {"  eve", "41", "0", "19800229", "Y"},
               {"bob", "33"},
               {"dave", "19"}});
  // NOTES is created as 'C' and turned into 'M' in the finished file; 6 counts fields from 1. It
  // has to happen before the handle opens the table, and it supplies the one field whose kind is
  // Other.
  SetFieldType(path, 6, 'M');
}

// Every test gets its own file, so records can be changed or packed without touching another test.
// After Open the handle stands on record 1, which tests rely on when they read carol without a
// GoTo.
class DatabaseHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.File("people.dbf");
    CreatePeople(path);
    ASSERT_EQ(db.Open(BString(path.c_str())), kOk);
  }
  // TearDown also runs when the assertion in SetUp failed. Close then meets a handle that never
  // opened, and that still answers kOk.
  void TearDown() override { (void)db.Close(); }

  // Takes the base class, so it works on clones too. A misspelt field name gives index 0, which
  // GetText refuses, so the mistake fails here and does not return some other field.
  std::string Text(KestDatabase& handle, const char* field) {
    BString out;
    EXPECT_EQ(handle.GetText(handle.GetFieldIndex(field), out), kOk);
    return out.Text();
  }
  double Number(KestDatabase& handle, const char* field) {
    // Starts at -1 so that a call which fills in nothing cannot pass for the 0 of a blank field.
    double out = -1;
    EXPECT_EQ(handle.GetNumber(handle.GetFieldIndex(field), out), kOk);
    return out;
  }

  // Keep the folder declared before the handle: members are destroyed in reverse order, so db goes
  // before the folder holding its file.
  TempFolder dir;
  std::string path;
  KestDatabaseCB db;
};

TEST(DatabaseNameTest, NameIsThePathAfterItsLastSeparator) {
  struct Row {
    const char* path;
    const char* name;
  } rows[] = {
      {"c:\\data\\users.dbf", "users.dbf"}, {"users.dbf", "users.dbf"},
      {"/var/kest/USERS.DBF", "USERS.DBF"}, {"data\\sub/mixed.dbf", "mixed.dbf"},
      {"data/sub\\mixed.dbf", "mixed.dbf"}, {"c:\\data\\", ""},
  };
  // Either separator counts, and whichever comes last decides: "data\sub/mixed.dbf" is cut at the
  // slash, "data/sub\mixed.dbf" at the backslash. With nothing after the separator the name is
  // empty.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(KestDatabase::NameOfPath(row.path), BString(row.name));
  }
}

TEST(DatabaseOpenTest, ABackslashPathOpensUnderItsLastPart) {
  // On this platform a backslash is an ordinary file name character, so a
  // path written with backslashes names one file in the folder.
  TempFolder dir;
  const std::string path = dir.File("c:\\data\\users.dbf");
  testing::CreateUserTable(path, {{"bob", "pw", "20"}});
  KestDatabaseCB db;
  ASSERT_EQ(db.Open(BString(path.c_str())), kOk);
  // Open used the whole string to find the file, while the name is only what follows the last
  // backslash.
  EXPECT_EQ(db.GetName(), BString("users.dbf"));
  EXPECT_EQ(db.GetFieldCount(), 3);
  EXPECT_EQ(db.Close(), kOk);
}

TEST(DatabaseOpenTest, FailuresLogTheConfiguredPath) {
  TempFolder dir;
  const std::string garbage = dir.File("garbage.dbf");
  std::FILE* f = std::fopen(garbage.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Plain text where a table header belongs: the file exists and can be read, so this row fails on
  // content, unlike the missing one.
  std::fputs("this is not a table at all, not even close to one.....", f);
  std::fclose(f);
  struct Row {
    const char* name;
    std::string path;
  } rows[] = {
      {"missing file", dir.File("nosuch.dbf")},
      {"path ending in a separator", dir.File("data\\")},
      {"not a table", garbage},
      {"empty path", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row and before Open, so the text compared below holds this row's message
    // alone.
    LogCapture sink;
    KestDatabaseCB db;
    EXPECT_EQ(db.Open(BString(row.path.c_str())), ErrDatabase);
    // The log shows the path as it was given, not the shortened name. For the empty path the line
    // reads "* Problems opening database ." with the blank kept.
    EXPECT_EQ(sink.Text(), "* Problems opening database " + row.path + ".\n");
    EXPECT_EQ(db.GetTableCell(), nullptr);
    // A handle that never opened refuses the table operations.
    std::int32_t count = -1;
    EXPECT_EQ(db.GetRecordCount(count), ErrDatabase);
    // count went in as -1, so the failing call itself wrote the 0. A caller that ignores the code
    // sees an empty table.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(db.GoTo(1), ErrDatabase);
    EXPECT_EQ(db.Lock(), ErrDatabase);
    EXPECT_FALSE(db.IsDeleted());
    EXPECT_EQ(db.Clone(), nullptr);
    EXPECT_EQ(db.Close(), kOk);
  }
}

TEST_F(DatabaseHandleTest, FieldsListedInTableOrderWithKindsAndDefaultLevels) {
  struct Row {
    const char* name;
    FieldKind kind;
  } rows[] = {{"NAME", FieldKind::Text},     {"AGE", FieldKind::Number},
              {"PRICE", FieldKind::Number},  {"BORN", FieldKind::Text},
              {"ACTIVE", FieldKind::Number}, {"NOTES", FieldKind::Other}};
  ASSERT_EQ(db.FieldInfos().size(), std::size(rows));
  // FieldInfos() counts from 0 while field indices count from 1: BORN is entry 3 here and index 4
  // below. Mixing the two reads the neighbouring field.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const FieldInfo& f = db.FieldInfos()[i];
    EXPECT_EQ(f.name, BString(rows[i].name));
    EXPECT_EQ(f.kind, rows[i].kind);
    EXPECT_EQ(f.readLevel, 20);
    EXPECT_EQ(f.writeLevel, 20);
    EXPECT_FALSE(f.neverReadable);
  }
  EXPECT_EQ(db.GetFieldIndex("born"), 4);
  EXPECT_EQ(db.GetFieldIndex("Notes"), 6);
  // 0 means no such field, which is why indices start at 1.
  EXPECT_EQ(db.GetFieldIndex("nosuch"), 0);
  FieldInfo info;
  std::int32_t index = 0;
  EXPECT_FALSE(db.FindField("nosuch", info, index));
  // 0 and 7 are the nearest values outside the valid range 1 to 6.
  EXPECT_FALSE(db.GetFieldInfo(0, info));
  EXPECT_FALSE(db.GetFieldInfo(7, info));
  EXPECT_TRUE(db.FindField("age", info, index));
  EXPECT_EQ(index, 2);
  EXPECT_EQ(info.name, BString("AGE"));
}

TEST_F(DatabaseHandleTest, ValuesReadAsTextWithoutTrailingBlanksAndAsNumbers) {
  EXPECT_EQ(Text(db, "NAME"), "carol");
  EXPECT_EQ(Text(db, "BORN"), "19900101");
  EXPECT_EQ(Number(db, "AGE"), 30);
  EXPECT_EQ(Number(db, "PRICE"), 12.5);
  // A logical field is read as a number: 'T' and 'Y' give 1, 'F' gives 0.
  EXPECT_EQ(Number(db, "ACTIVE"), 1);
  ASSERT_EQ(db.GoTo(2), kOk);
  EXPECT_EQ(Number(db, "ACTIVE"), 0);
  ASSERT_EQ(db.GoTo(3), kOk);
  EXPECT_EQ(Text(db, "NAME"), "  eve");  // leading blanks stay
  EXPECT_EQ(Number(db, "ACTIVE"), 1);
  ASSERT_EQ(db.GoTo(4), kOk);
  EXPECT_EQ(Number(db, "PRICE"), 0);  // a blank number reads as 0
  EXPECT_EQ(Text(db, "BORN"), "");

  BString text;
  double number = 0;
  // 0 is also what a failed GetFieldIndex returns, so an unchecked lookup ends in this error. No
  // lock is held, yet the setters do not give the ErrDatabase of an unlocked write: the index is
  // tested first.
  for (std::int32_t bad : {0, -1, 7}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(db.GetText(bad, text), ErrNoMemory);
    EXPECT_EQ(db.GetNumber(bad, number), ErrNoMemory);
    EXPECT_EQ(db.SetText(bad, "x"), ErrNoMemory);
    EXPECT_EQ(db.SetNumber(bad, 1), ErrNoMemory);
  }
}

TEST_F(DatabaseHandleTest, WritesNeedTheLockAndReachTheTableWhenTheRecordIsLeft) {
  EXPECT_EQ(db.SetText(1, "zed"), ErrDatabase);  // lock enforcement
  EXPECT_EQ(db.SetNumber(2, 5), ErrDatabase);
  ASSERT_EQ(db.Lock(), kOk);
  EXPECT_TRUE(db.IsLocked());
  EXPECT_EQ(db.SetText(1, "zed"), kOk);
  EXPECT_EQ(db.SetNumber(2, 77), kOk);
  EXPECT_EQ(db.SetNumber(5, 0), kOk);
  // Ten characters for a field of eight are refused, not cut. The refusal leaves the lock in
  // place, so the next call can still write the date.
  EXPECT_EQ(db.SetText(4, "2001013199"), ErrDatabase) << "a date is eight wide";
  EXPECT_EQ(db.SetText(4, "20010131"), kOk);
  // Leaving the record is what stores the changes, and the lock goes with it. Lock again before
  // writing to the next record.
  EXPECT_EQ(db.Skip(1), kOk);
  EXPECT_FALSE(db.IsLocked());
  EXPECT_EQ(db.SetText(1, "late"), ErrDatabase);  // the skip gave up the lock

  std::unique_ptr<KestDatabase> other = db.Clone();
  ASSERT_NE(other, nullptr);
  // The clone reads record 1 without a GoTo although db now stands on record 2: a new clone begins
  // at the start, not at its parent's position.
  EXPECT_EQ(Text(*other, "NAME"), "zed");
  EXPECT_EQ(Number(*other, "AGE"), 77);
  EXPECT_EQ(Number(*other, "ACTIVE"), 0);
  EXPECT_EQ(Text(*other, "BORN"), "20010131");
  (void)other->Close();
}

TEST_F(DatabaseHandleTest, RefusedValuesLeaveTheRecordAsItWas) {
  ASSERT_EQ(db.Lock(), kOk);
  // Twelve characters do not fit the ten of NAME, and 12345 below does not fit the three digits of
  // AGE. Both are turned down whole, with the old value still readable.
  EXPECT_EQ(db.SetText(1, "abcdefghijKL"), ErrDatabase);
  EXPECT_EQ(Text(db, "NAME"), "carol");
  EXPECT_EQ(db.SetNumber(2, 12345), ErrDatabase);
  EXPECT_EQ(Number(db, "AGE"), 30);
  EXPECT_EQ(db.Unlock(), kOk);
  KestDatabaseCB reopened;
  ASSERT_EQ(reopened.Open(BString(path.c_str())), kOk);
  // Read through a separate handle and after Unlock, so this checks the stored record and not only
  // what db itself holds.
  EXPECT_EQ(Text(reopened, "NAME"), "carol");
  EXPECT_EQ(Number(reopened, "AGE"), 30) << "no asterisks reach the file";
  EXPECT_EQ(reopened.SetText(1, "ab  "), ErrDatabase) << "not locked";
  (void)reopened.Close();
}

TEST_F(DatabaseHandleTest, PackLeavesTheHandleWithoutItsLock) {
  ASSERT_EQ(db.Lock(), kOk);
  // The handle's own record lock does not stop Pack, but it is gone afterwards.
  ASSERT_EQ(db.Pack(), kOk);
  EXPECT_FALSE(db.IsLocked());
  // A missing lock is ErrNotLocked for Delete and Recall, but ErrDatabase for SetText and
  // SetNumber.
  EXPECT_EQ(db.Delete(), ErrNotLocked);
  EXPECT_EQ(db.Recall(), ErrNotLocked);
}

TEST_F(DatabaseHandleTest, GoToCountsInTheOrderOfTheSelectedTag) {
  // Key order: "  eve" (leading blanks sort first), alice, bob, carol, dave.
  ASSERT_EQ(db.SelectTag("name"), kOk);
  // With a tag selected, n is a position in key order, not a record number. Anything below 1 is
  // taken as 1, while 6 in a table of five is an error.
  struct Row {
    std::int32_t n;
    const char* name;
  } rows[] = {{0, "  eve"}, {-5, "  eve"}, {1, "  eve"}, {2, "alice"}, {3, "bob"}, {5, "dave"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.n);
    ASSERT_EQ(db.GoTo(row.n), kOk);
    EXPECT_EQ(Text(db, "NAME"), row.name);
  }
  EXPECT_EQ(db.GoTo(6), ErrEndOfTable);
  // A name no tag has is record order again, and no failure.
  EXPECT_EQ(db.SelectTag("nosuch"), kOk);
  ASSERT_EQ(db.GoTo(3), kOk);
  // Position 3 was bob under the tag. Getting record 3 shows that the unknown name really dropped
  // the earlier tag.
  EXPECT_EQ(Text(db, "NAME"), "  eve");
}

TEST_F(DatabaseHandleTest, MovementResultsAreMapped) {
  // Running off the front gives the same code as running off the end, so the code alone does not
  // tell which.
  EXPECT_EQ(db.Skip(-1), ErrEndOfTable);  // before the first
  EXPECT_EQ(db.Seek("bob"), ErrNoTag);
  ASSERT_EQ(db.SelectTag("NAME"), kOk);
  EXPECT_EQ(db.Seek("bob"), kOk);
  EXPECT_EQ(Text(db, "NAME"), "bob");
  // "bz" has no match but carol sorts after it, hence ErrNoMatch. Nothing sorts after "zz", hence
  // ErrEndOfTable. A caller looking for a key must treat both as not found.
  EXPECT_EQ(db.Seek("bz"), ErrNoMatch);
  EXPECT_EQ(db.Seek("zz"), ErrEndOfTable);
  // Past the end there is no current record to lock.
  EXPECT_EQ(db.Lock(), ErrNoRecord);
  EXPECT_FALSE(db.IsLocked());
  std::int32_t count = 0;
  EXPECT_EQ(db.GetRecordCount(count), kOk);
  EXPECT_EQ(count, 5);
}

TEST(DatabaseEmptyTableTest, OpensAndHasNoFirstRecord) {
  TempFolder dir;
  const std::string path = dir.File("empty.dbf");
  CreateTable(path, {{"NAME", 'C', 10, 0}}, {}, {});
  KestDatabaseCB db;
  ASSERT_EQ(db.Open(BString(path.c_str())), kOk);
  // Open succeeded without any record, so its kOk does not promise that there is a current one.
  EXPECT_EQ(db.GoTo(1), ErrEndOfTable);
  EXPECT_EQ(db.Lock(), ErrNoRecord);
  std::int32_t count = -1;
  EXPECT_EQ(db.GetRecordCount(count), kOk);
  EXPECT_EQ(count, 0);
  // Appending needs no lock beforehand.
  EXPECT_EQ(db.AppendBlank(), kOk);
  EXPECT_EQ(db.GetRecordCount(count), kOk);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(db.Close(), kOk);
}

TEST_F(DatabaseHandleTest, ClonesMoveAndLockIndependently) {
  std::unique_ptr<KestDatabase> first = db.Clone();
  std::unique_ptr<KestDatabase> second = db.Clone();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->GetName(), BString("people.dbf"));
  ASSERT_EQ(first->GoTo(5), kOk);
  ASSERT_EQ(second->GoTo(5), kOk);
  ASSERT_EQ(first->Lock(), kOk);
  // A lock belongs to one handle, so clones within the same process shut each other out.
  EXPECT_EQ(second->Lock(), ErrRecordLocked);
  EXPECT_FALSE(second->IsLocked());
  // The record is locked, but by first. Only a handle's own lock lets it delete or recall.
  EXPECT_EQ(second->Delete(), ErrNotLocked);
  EXPECT_EQ(second->Recall(), ErrNotLocked);
  EXPECT_FALSE(second->IsDeleted());
  ASSERT_EQ(first->Delete(), kOk);
  EXPECT_TRUE(first->IsDeleted());
  ASSERT_EQ(first->Unlock(), kOk);
  EXPECT_FALSE(first->IsLocked());
  EXPECT_EQ(first->Unlock(), kOk);  // nothing locked: still fine
  // Movement visits deleted records; the other clone sees the mark.
  ASSERT_EQ(second->GoTo(5), kOk);
  EXPECT_TRUE(second->IsDeleted());
  ASSERT_EQ(second->Lock(), kOk);
  ASSERT_EQ(second->Recall(), kOk);
  EXPECT_FALSE(second->IsDeleted());
  // Each clone keeps its own tag and position.
  ASSERT_EQ(first->SelectTag("NAME"), kOk);
  ASSERT_EQ(first->GoTo(2), kOk);
  BString name;
  ASSERT_EQ(first->GetText(1, name), kOk);
  EXPECT_EQ(name, BString("alice"));
  ASSERT_EQ(second->GoTo(2), kOk);
  ASSERT_EQ(second->GetText(1, name), kOk);
  EXPECT_EQ(name, BString("alice"));  // record 2 in record order is alice too
  ASSERT_EQ(second->GoTo(1), kOk);
  ASSERT_EQ(second->GetText(1, name), kOk);
  // This is the telling case: position 1 is carol in record order but "  eve" by NAME, so second
  // did not follow first onto the tag.
  EXPECT_EQ(name, BString("carol"));
  (void)first->Close();
  (void)second->Close();
}

TEST_F(DatabaseHandleTest, LevelsDecideWhatAUserMayReadAndWrite) {
  std::vector<BString> names;
  ASSERT_EQ(db.GetReadableFieldList(20, names), kOk);
  EXPECT_EQ(names.size(), 6u);
  ASSERT_EQ(db.GetWriteableFieldList(20, names), kOk);
  EXPECT_EQ(names.size(), 6u);
  for (std::int32_t p = 0; p < KestDatabase::kCommandCount; ++p) {
    EXPECT_TRUE(db.GetLevels().IsAllowed(20, p)) << p;
    // Each command starts at level 20 and the limit is inclusive: 20 passes, 19 does not.
    EXPECT_FALSE(db.GetLevels().IsAllowed(19, p)) << p;
  }
  EXPECT_EQ(db.GetLevels().At(KestDatabase::kSelectTag).name, BString("SelectTag"));

  FieldInfo info;
  std::int32_t index = 0;
  ASSERT_TRUE(db.FindField("AGE", info, index));
  // info is the test's own object, so nothing changes until SetFieldInfo stores it. Filling it
  // through FindField first keeps the other settings as they were.
  info.readLevel = 30;
  ASSERT_TRUE(db.SetFieldInfo(index, info));
  ASSERT_EQ(db.GetReadableFieldList(20, names), kOk);
  EXPECT_EQ(names, (std::vector<BString>{"NAME", "PRICE", "BORN", "ACTIVE", "NOTES"}));
  ASSERT_EQ(db.GetReadableFieldList(30, names), kOk);
  EXPECT_EQ(names.size(), 6u);
  ASSERT_EQ(db.GetWriteableFieldList(20, names), kOk);
  EXPECT_EQ(names.size(), 6u) << "writing AGE stays at 20";
  EXPECT_EQ(db.CheckFieldReadable(20, "age", index), ErrLevel);
  EXPECT_EQ(db.CheckFieldReadable(30, "age", index), kOk);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(db.CheckFieldReadable(100, "nosuch", index), ErrBadName);
  // Too low a level for the command itself fails the call. Fields the user may not see are just
  // left out of a successful list.
  EXPECT_EQ(db.GetReadableFieldList(19, names), ErrLevel);

  // A field nobody may read is left out whatever the level, and still writable.
  ASSERT_TRUE(db.FindField("PRICE", info, index));
  info.neverReadable = true;
  ASSERT_TRUE(db.SetFieldInfo(index, info));
  // The mark outranks levels: PRICE still has read level 20, yet 100 is refused.
  EXPECT_EQ(db.CheckFieldReadable(100, "PRICE", index), ErrLevel);
  std::vector<std::int32_t> indices;
  ASSERT_EQ(db.GetReadableFieldIndices(100, indices), kOk);
  // Only PRICE, index 3, is missing. AGE is back because 100 reaches its read level of 30.
  EXPECT_EQ(indices, (std::vector<std::int32_t>{1, 2, 4, 5, 6}));
  ASSERT_EQ(db.GetWriteableFieldIndices(20, indices), kOk);
  EXPECT_EQ(indices, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));

  // The command levels gate the lists and the reading check.
  ASSERT_TRUE(db.GetLevels().SetLevelByName("GetFields", 50));
  // Two levels must be met, the one for GetFields and the field's own. NAME asks for 20, but 49
  // fails against the 50 set for the command.
  EXPECT_EQ(db.CheckFieldReadable(49, "NAME", index), ErrLevel);
  EXPECT_EQ(db.CheckFieldReadable(49, "nosuch", index), ErrBadName) << "the field comes first";
  EXPECT_EQ(db.CheckFieldReadable(50, "NAME", index), kOk);
  ASSERT_TRUE(db.GetLevels().SetLevelByName("GetWriteableFieldList", 60));
  EXPECT_EQ(db.GetWriteableFieldList(59, names), ErrLevel);
}

TEST_F(DatabaseHandleTest, CloneKeepsTheLevelsOfTheMomentItWasMade) {
  FieldInfo info;
  std::int32_t index = 0;
  ASSERT_TRUE(db.FindField("NAME", info, index));
  info.writeLevel = 40;
  ASSERT_TRUE(db.SetFieldInfo(index, info));
  ASSERT_TRUE(db.GetLevels().SetLevelByName("Pack", 90));
  std::unique_ptr<KestDatabase> clone = db.Clone();
  ASSERT_NE(clone, nullptr);
  info.writeLevel = 10;
  ASSERT_TRUE(db.SetFieldInfo(index, info));
  ASSERT_TRUE(db.GetLevels().SetLevelByName("Pack", 20));
  EXPECT_EQ(clone->FieldInfos()[0].writeLevel, 40);
  // 89 is chosen to tell the copies apart: it fails against the clone's 90, but would pass had the
  // clone followed db down to 20.
  EXPECT_FALSE(clone->GetLevels().IsAllowed(89, KestDatabase::kPack));
  (void)clone->Close();
}

TEST_F(DatabaseHandleTest, PackRemovesDeletedRecords) {
  std::unique_ptr<KestDatabase> other = db.Clone();
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(db.GoTo(2), kOk);
  ASSERT_EQ(db.Lock(), kOk);
  ASSERT_EQ(db.Delete(), kOk);
  ASSERT_EQ(other->GoTo(4), kOk);
  ASSERT_EQ(other->Lock(), kOk);
  // db holds a lock as well, on record 2, but what blocks Pack is the other handle's lock on
  // record 4.
  EXPECT_EQ(db.Pack(), ErrRecordLocked);  // another handle holds a record lock
  ASSERT_EQ(other->Unlock(), kOk);
  ASSERT_EQ(db.Unlock(), kOk);
  ASSERT_EQ(db.Pack(), kOk);
  std::int32_t count = 0;
  ASSERT_EQ(other->GetRecordCount(count), kOk);
  EXPECT_EQ(count, 4);
  ASSERT_EQ(other->GoTo(2), kOk);
  BString name;
  ASSERT_EQ(other->GetText(1, name), kOk);
  // alice was record 2; once she is gone "  eve" moves up from 3. Record numbers kept from before
  // a Pack may point at other records, even in a handle opened earlier.
  EXPECT_EQ(name, BString("  eve"));
  (void)other->Close();
}

TEST(DatabaseMapTest, EngineResultsBecomeSystemCodes) {
  struct Row {
    int result;
    Code code;
  } rows[] = {{0, kOk},         {2, ErrNoMatch},       {3, ErrEndOfTable},    {4, ErrEndOfTable},
              {5, ErrNotFound}, {20, ErrDuplicateKey}, {50, ErrRecordLocked}, {80, ErrNoTag},
              {1, ErrDatabase}, {-1, ErrDatabase},     {-5, ErrDatabase},     {99, ErrDatabase}};
  // 3 and 4 share one code, so callers cannot tell them apart. Results without a code of their
  // own, negative ones included, come out as the general ErrDatabase.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.result);
    EXPECT_EQ(KestDatabaseCB::MapEngineResult(row.result), row.code);
  }
}

}  // namespace
}  // namespace kest::db
