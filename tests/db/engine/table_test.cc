// Behaviour of a table handle on in-memory files: fields, values, write-back, movement, tags,
// seek, unique tags, delete marks, pack, clones and record locks.
#include "db/engine/table.h"

#include <gtest/gtest.h>

#include "db/engine/engine_result.h"
#include "db/engine/engine_test_support.h"
#include "db/engine/memory_file_system.h"

namespace kest::db::engine {
namespace {

using testing::Put;
using testing::Text;

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kOk, Table::Create(ctx_, "users.dbf", 0x03,
                                 {{"ID", 'C', 8, 0},
                                  {"NAME", 'C', 12, 0},
                                  {"AGE", 'N', 5, 1},
                                  {"BORN", 'D', 8, 0},
                                  {"OK", 'L', 1, 0}}));
  }
  // rc starts at -100 so that an Open that left it unset would not pass for kOk. The check is an
  // EXPECT because the function returns a value; after a failure the caller gets whatever Open
  // returned.
  std::unique_ptr<Table> OpenTable(const std::string& path = "users.dbf") {
    int rc = -100;
    auto t = Table::Open(ctx_, path, &rc);
    EXPECT_EQ(kOk, rc) << ResultText(rc);
    return t;
  }
  // Appends one record per row (ID, NAME, AGE, BORN, OK texts).
  void Fill(Table& t, const std::vector<std::vector<std::string>>& rows) {
    // Rows may be shorter than the field list; the fields left out stay blank. The handle ends on
    // the last record appended. A failed ASSERT leaves Fill, not the test that called it.
    for (const auto& row : rows) {
      ASSERT_EQ(kOk, t.AppendBlank());
      ASSERT_EQ(kOk, Put(t, row));
    }
  }
  // Walks in the order of the selected tag, or in record order when none is selected. The walk
  // ends at kEof, so the handle is left past the end with RecNo 0.
  std::vector<std::string> Ids(Table& t) {
    std::vector<std::string> ids;
    for (int rc = t.Top(); rc == kOk; rc = t.Skip(1)) ids.push_back(Text(t, 1));
    return ids;
  }

  // Must be declared before ctx_, which is built on it. The files outlive the table handles, so a
  // test can close a table, alter its bytes and open it again.
  MemoryFileSystem fs_;
  Context ctx_{fs_};
};

TEST_F(TableTest, ReportsFieldsFromOne) {
  auto t = OpenTable();
  ASSERT_EQ(5, t->FieldCount());
  auto f = t->Field(3);
  EXPECT_EQ("AGE", f.name);
  EXPECT_EQ('N', f.type);
  EXPECT_EQ(5, f.width);
  EXPECT_EQ(1, f.decimals);
  // Names are found regardless of case. Fields count from 1, which leaves 0 free to mean that
  // there is no such field.
  EXPECT_EQ(3, t->FieldIndex("age"));
  EXPECT_EQ(0, t->FieldIndex("nosuch"));
  EXPECT_EQ(0, t->RecCount());
  EXPECT_EQ(0, t->RecNo());
  EXPECT_EQ(kEof, t->Top());
}

TEST_F(TableTest, WrittenValuesSurviveReopen) {
  {
    auto t = OpenTable();
    ASSERT_EQ(kOk, t->AppendBlank());
    EXPECT_EQ(1, t->RecNo());
    ASSERT_EQ(kOk, t->Lock(1));
    EXPECT_EQ(kOk, t->WriteText(1, "bob"));
    EXPECT_EQ(kOk, t->WriteNumber(3, 42.46));
    EXPECT_EQ(kOk, t->WriteText(4, "19800229"));
    // A nonzero number is stored in a logical field as T and reads back as 1, not as the 7 that
    // was written.
    EXPECT_EQ(kOk, t->WriteNumber(5, 7));
    // There is no Unlock before this; Close itself has to write the pending record back.
    EXPECT_EQ(kOk, t->Close());
  }
  auto t = OpenTable();
  ASSERT_EQ(1, t->RecCount());
  EXPECT_EQ("bob", Text(*t, 1));
  // FieldBytes shows the stored bytes with their padding, where Text trims them.
  EXPECT_EQ(" 42.5", std::string(t->FieldBytes(3)));
  EXPECT_DOUBLE_EQ(42.5, t->ReadNumber(3));
  EXPECT_EQ("19800229", Text(*t, 4));
  EXPECT_EQ("T", std::string(t->FieldBytes(5)));
  EXPECT_EQ(1, t->ReadNumber(5));
}

TEST_F(TableTest, LockEnforcementRefusesChangesWithoutTheLock) {
  auto t = OpenTable();
  ASSERT_EQ(kOk, t->AppendBlank());
  // Appending a record does not lock it, so a change to it is refused until Lock succeeds.
  EXPECT_EQ(kErrNotLocked, t->WriteText(1, "x"));
  EXPECT_EQ(kErrNotLocked, t->MarkChanged());
  EXPECT_EQ(kErrNotLocked, t->Delete());
  ASSERT_EQ(kOk, t->Lock(1));
  EXPECT_EQ(kOk, t->WriteText(1, "x"));
  EXPECT_EQ(kOk, t->Skip(1) == kEof ? kOk : -1);  // leaving the record writes it back
  EXPECT_EQ(kOk, t->Top());
  EXPECT_EQ("x", Text(*t, 1));
  // The lock belongs to the record, not to the position: it outlasts the moves away and back until
  // Unlock.
  EXPECT_TRUE(t->LockTest(1));
  EXPECT_EQ(kOk, t->Unlock());
  EXPECT_FALSE(t->LockTest(1));
  EXPECT_EQ(kErrNoRecord, t->Lock(2));
}

TEST_F(TableTest, RefusedWritesChangeNothing) {
  {
    auto t = OpenTable();
    Fill(*t, {{"a", "kept", " 12.5"}});
    ASSERT_EQ(kOk, t->Lock(1));
    EXPECT_EQ(kErrTooLong, t->WriteText(2, "abcdefghijklmnop"));
    // With one decimal the value needs eight columns and AGE has five. The field keeps its old
    // bytes instead of being filled with stars.
    EXPECT_EQ(kErrOverflow, t->WriteNumber(3, 123456));
    EXPECT_EQ("kept        ", std::string(t->FieldBytes(2)));
    EXPECT_EQ(" 12.5", std::string(t->FieldBytes(3)));
    EXPECT_FALSE(t->Changed()) << "nothing is written back for refused values";
    // An accepted change between refused ones must be written back alone; the reopened table below
    // shows NAME changed and the other fields as they were.
    EXPECT_EQ(kOk, t->WriteText(2, "ab"));
    EXPECT_EQ(kErrOverflow, t->WriteNumber(3, -99999));
    EXPECT_EQ(kErrTooLong, t->WriteText(1, "123456789"));
    ASSERT_EQ(kOk, t->Unlock());
  }
  auto t = OpenTable();
  EXPECT_EQ("a", Text(*t, 1));
  EXPECT_EQ("ab", Text(*t, 2));
  EXPECT_EQ(" 12.5", std::string(t->FieldBytes(3)));
}

TEST_F(TableTest, NumberAndLogicalConversions) {
  auto t = OpenTable();
  ASSERT_EQ(kOk, t->AppendBlank());
  ASSERT_EQ(kOk, t->Lock(1));
  EXPECT_EQ(kErrOverflow, t->WriteNumber(3, 123456));
  EXPECT_EQ("     ", std::string(t->FieldBytes(3)));
  EXPECT_EQ(0, t->ReadNumber(3));
  // Rounds to zero, and the minus sign goes with it. -2.25 below rounds away from zero to -2.3.
  EXPECT_EQ(kOk, t->WriteNumber(3, -0.04));
  EXPECT_EQ("  0.0", std::string(t->FieldBytes(3)));
  EXPECT_EQ(kOk, t->WriteNumber(3, -2.25));
  EXPECT_EQ(" -2.3", std::string(t->FieldBytes(3)));
  // WriteText does not check that text for a number field is a number; reading it then gives 0.
  EXPECT_EQ(kOk, t->WriteText(3, "abc"));
  EXPECT_EQ(0, t->ReadNumber(3));
  EXPECT_EQ(kOk, t->WriteNumber(5, 0));
  EXPECT_EQ("F", std::string(t->FieldBytes(5)));
  for (const char* text : {"y", "t", "Y"}) {
    ASSERT_EQ(kOk, t->WriteText(5, text));
    EXPECT_EQ(1, t->ReadNumber(5)) << text;
  }
  ASSERT_EQ(kOk, t->WriteText(5, "?"));
  EXPECT_EQ(0, t->ReadNumber(5));
  EXPECT_EQ(kErrFieldType, t->WriteNumber(1, 5));
}

TEST_F(TableTest, MovementInRecordOrder) {
  auto t = OpenTable();
  Fill(*t, {{"a"}, {"b"}, {"c"}});
  ASSERT_EQ(kOk, t->Top());
  EXPECT_EQ(1, t->RecNo());
  EXPECT_EQ(kOk, t->Skip(2));
  EXPECT_EQ(3, t->RecNo());
  // The two ends differ. Past the last record the handle stands on no record, with RecNo 0, and
  // one step back reaches record 3. Before the first, it reports kBof but stays on record 1.
  EXPECT_EQ(kEof, t->Skip(1));
  EXPECT_EQ(0, t->RecNo());
  EXPECT_EQ("", Text(*t, 1));  // blank buffer past the end
  EXPECT_EQ(kOk, t->Skip(-1));
  EXPECT_EQ(3, t->RecNo());
  EXPECT_EQ(kBof, t->Skip(-5));
  EXPECT_EQ(1, t->RecNo());
  EXPECT_EQ(kOk, t->Skip(0));
  EXPECT_EQ(1, t->RecNo());
}

TEST_F(TableTest, TagOrderAndSeek) {
  auto t = OpenTable();
  Fill(*t, {{"carol", "Carol", "3"},
            {"bob", "Bob", "42.5"},
            {"alice", "alice", "-3"},
            {"bobby", "BOB", "0"}});
  ASSERT_EQ(kOk, t->CreateTag("id", "ID", false));
  ASSERT_EQ(kOk, t->CreateTag("uname", "UPPER(NAME)", false));
  ASSERT_EQ(kOk, t->CreateTag("age", "AGE", false));
  // Creating tags does not select one, and Seek needs a selected tag.
  EXPECT_EQ(kNoTag, t->Seek("bob"));
  ASSERT_EQ(kOk, t->SelectTag("ID"));
  EXPECT_EQ((std::vector<std::string>{"alice", "bob", "bobby", "carol"}), Ids(*t));

  // The records are carol 1, bob 2, alice 3 and bobby 4. kAfter means no match, with the handle on
  // the next key in tag order. Text is cut to the 8 bytes of ID: "alice-an" sorts after "alice
  // ", so the next key is bob's. Both BOB keys in uname are equal, and the lower record number
  // comes first. For age 1 the next value is 3, which is record 1.
  struct Row {
    const char* name;
    const char* tag;
    const char* text;
    int result;
    long recno;
  } rows[] = {
      {"exact", "id", "bob", kOk, 2},
      {"prefix finds first that begins with it", "id", "bo", kOk, 2},
      {"longer than the key is cut", "id", "alice   and more", kOk, 3},
      {"cut text still compared whole", "id", "alice-and-more", kAfter, 2},
      {"no match lands on the next key", "id", "b0", kAfter, 2},
      {"past the end", "id", "zed", kEof, 0},
      {"empty text matches the first key", "id", "", kOk, 3},
      {"upper tag is not folded for the caller", "uname", "bob", kEof, 0},
      {"upper tag with folded text", "uname", "BOB", kOk, 2},
      {"number tag", "age", "42.5", kOk, 2},
      {"number tag compares the value", "age", "  -3.0", kOk, 3},
      {"number tag no match", "age", "1", kAfter, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(kOk, t->SelectTag(row.tag));
    EXPECT_EQ(row.result, t->Seek(row.text));
    EXPECT_EQ(row.recno, t->RecNo());
  }
  // The exact form pads the text: "bo" no longer finds "bob".
  ASSERT_EQ(kOk, t->SelectTag("id"));
  // Padded to "bo      " the text sorts just before "bob     ", so the seek lands on record 2
  // without matching.
  EXPECT_EQ(kAfter, t->SeekExact("bo"));
  EXPECT_EQ(2, t->RecNo());
  EXPECT_EQ(kOk, t->SeekExact("bobby"));
  EXPECT_EQ(4, t->RecNo());
  EXPECT_EQ(kAfter, t->SeekExact("bobby-longer"));
  EXPECT_EQ(kOk, t->SeekExact("bob     "));
  EXPECT_EQ(2, t->RecNo());
  ASSERT_EQ(kOk, t->SelectTag("age"));
  EXPECT_EQ((std::vector<std::string>{"alice", "bobby", "carol", "bob"}), Ids(*t));
  // A failed SelectTag does not keep the previous tag: the walk below is in record order again.
  EXPECT_EQ(kNotFound, t->SelectTag("nosuch"));
  EXPECT_EQ((std::vector<std::string>{"carol", "bob", "alice", "bobby"}), Ids(*t));
}

TEST_F(TableTest, SkipInTagOrderFollowsChangedKeys) {
  auto t = OpenTable();
  Fill(*t, {{"b"}, {"d"}, {"f"}});
  ASSERT_EQ(kOk, t->CreateTag("ID", "ID", false));
  ASSERT_EQ(kOk, t->SelectTag("ID"));
  ASSERT_EQ(kOk, t->Seek("d"));
  ASSERT_EQ(kOk, Put(*t, {"a"}));  // record 2 moves to the front
  // The position follows the record to its new place. The order is now a, b, f, so the next key
  // after a is b, not the f that followed d.
  EXPECT_EQ(kOk, t->Skip(1));
  EXPECT_EQ("b", Text(*t, 1));
  EXPECT_EQ(kBof, t->Skip(-3));
  EXPECT_EQ("a", Text(*t, 1));
  // From a, three steps go past b and f to the end, and one step back lands on f.
  EXPECT_EQ(kEof, t->Skip(3));
  EXPECT_EQ(kOk, t->Skip(-1));
  EXPECT_EQ("f", Text(*t, 1));
  std::vector<std::string> problems;
  EXPECT_EQ(kOk, t->Check(&problems)) << problems[0];
}

TEST_F(TableTest, UniqueTagRefusesRepeatedKeys) {
  auto t = OpenTable();
  Fill(*t, {{"a"}, {"b"}});
  ASSERT_EQ(kOk, t->CreateTag("ID", "ID", true));
  ASSERT_EQ(kOk, t->Go(2));
  ASSERT_EQ(kOk, t->Lock(2));
  // The write only changes the buffer. The repeated key is noticed when Unlock writes the record
  // back.
  ASSERT_EQ(kOk, t->WriteText(1, "a"));
  EXPECT_EQ(kUnique, t->Unlock());
  EXPECT_EQ("b", Text(*t, 1));  // the change was dropped
  // One blank key is still unique, so this append succeeds. The next one repeats it and must leave
  // the count at 2 + 1 = 3.
  ASSERT_EQ(kOk, t->AppendBlank());
  EXPECT_EQ(kUnique, t->AppendBlank());  // a second blank key
  EXPECT_EQ(3, t->RecCount());
  Table::Create(ctx_, "dup.dbf", 0x03, {{"ID", 'C', 4, 0}});
  auto d = OpenTable("dup.dbf");
  Fill(*d, {{"x"}, {"x"}});
  // A failed build must leave no half-made tag behind.
  EXPECT_EQ(kUnique, d->CreateTag("ID", "ID", true));
  EXPECT_TRUE(d->Tags().empty());
}

TEST_F(TableTest, DeleteRecallAndPack) {
  auto t = OpenTable();
  Fill(*t, {{"a"}, {"b"}, {"c"}, {"d"}});
  ASSERT_EQ(kOk, t->CreateTag("ID", "ID", false));
  int rc;
  auto clone = t->Clone(&rc);
  ASSERT_EQ(kOk, rc);
  for (long r : {2L, 4L}) {
    ASSERT_EQ(kOk, t->Go(r));
    ASSERT_EQ(kOk, t->Lock(r));
    ASSERT_EQ(kOk, t->Delete());
    EXPECT_TRUE(t->Deleted());
  }
  ASSERT_EQ(kOk, t->Go(2));
  EXPECT_TRUE(t->Deleted());
  // Recalling record 2 leaves d as the one deleted record, so Pack brings the count from 4 to 3
  // and a, b and c keep their numbers.
  EXPECT_EQ(kOk, t->Recall());
  EXPECT_FALSE(t->Deleted());
  ASSERT_EQ(kOk, clone->Go(3));
  ASSERT_EQ(kOk, clone->Lock(3));
  // A record lock held by another handle stops Pack, which would renumber records under it. The
  // locks t took itself are not released before the Pack that succeeds.
  EXPECT_EQ(kLocked, t->Pack());
  ASSERT_EQ(kOk, clone->Unlock());
  ASSERT_EQ(kOk, clone->SelectTag("ID"));
  ASSERT_EQ(kOk, t->Pack());
  EXPECT_EQ(3, t->RecCount());
  EXPECT_EQ(1, clone->RecNo());  // repositioned on its top
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Ids(*clone));
  ASSERT_EQ(kOk, clone->Seek("c"));
  EXPECT_EQ(3, clone->RecNo());
  std::vector<std::string> problems;
  EXPECT_EQ(kOk, t->Check(&problems));
}

TEST_F(TableTest, ClonesMoveAndLockIndependently) {
  auto t = OpenTable();
  Fill(*t, {{"a"}, {"b"}, {"c"}});
  int rc;
  auto c = t->Clone(&rc);
  ASSERT_EQ(kOk, rc);
  ASSERT_EQ(kOk, t->Go(3));
  // A clone starts on the first record, not where its source stands; t was on record 3 after Fill.
  EXPECT_EQ(1, c->RecNo());
  ASSERT_EQ(kOk, t->Lock(3));
  ASSERT_EQ(kOk, c->Go(3));
  EXPECT_EQ(kLocked, c->Lock(3));
  // LockTest answers for this handle's own locks, so it is false although the record is locked by
  // t.
  EXPECT_FALSE(c->LockTest(3));
  EXPECT_EQ(kErrNotLocked, c->WriteText(1, "zz"));
  {
    auto third = t->Clone(&rc);  // opening and closing another handle frees nothing
  }
  EXPECT_EQ(kLocked, c->Lock(3));
  ASSERT_EQ(kOk, t->WriteText(1, "new"));
  ASSERT_EQ(kOk, t->Unlock());
  EXPECT_EQ(kOk, c->Lock(3));
  // c went to record 3 before t changed it, so its buffer held the old value and must have been
  // read again by now.
  ASSERT_EQ(kOk, c->Skip(0));
  EXPECT_EQ("new", Text(*c, 1));
  ASSERT_EQ(kOk, t->AppendBlank());
  EXPECT_EQ(4, c->RecCount());  // read fresh from the header
}

TEST_F(TableTest, TagThatCannotBeEvaluatedKeepsTheTableReadOnly) {
  {
    auto t = OpenTable();
    Fill(*t, {{"b"}, {"a"}});
    ASSERT_EQ(kOk, t->CreateTag("ID", "ID", false));
  }
  std::string cdx;
  ASSERT_TRUE(fs_.Get("users.cdx", &cdx));
  // The search starts at 1024 to skip the file header and find the expression in the tag's own
  // header. The replacement has the same length, so nothing in the file moves.
  size_t at = cdx.find(std::string("ID\0", 3), 1024);
  ASSERT_NE(std::string::npos, at);
  cdx.replace(at, 3, std::string("XX(\0", 4).substr(0, 3));  // "XX(": not an expression
  fs_.Put("users.cdx", cdx);
  auto t = OpenTable();
  // Selecting, seeking and skipping use the keys stored in the index, so they work although the
  // expression cannot be evaluated. The order is a, record 2, then b, record 1.
  ASSERT_EQ(kOk, t->SelectTag("ID"));
  EXPECT_EQ(kOk, t->Seek("b"));
  EXPECT_EQ(1, t->RecNo());
  EXPECT_EQ(kOk, t->Skip(-1));
  EXPECT_EQ(2, t->RecNo());
  EXPECT_EQ(kBof, t->Skip(-1));
  EXPECT_EQ(kErrReadOnly, t->AppendBlank());
  ASSERT_EQ(kOk, t->Lock(2));
  // The buffer takes the change, but writing it back would need a new key. Unlock refuses, and the
  // old value returns.
  ASSERT_EQ(kOk, t->WriteText(1, "c"));
  EXPECT_EQ(kErrReadOnly, t->Unlock());
  EXPECT_EQ("a", Text(*t, 1));
  EXPECT_EQ(kErrReadOnly, t->Pack());
}

TEST_F(TableTest, ADateKeyOverANarrowDateFieldIsNoTagTheEngineEvaluates) {
  ASSERT_EQ(kOk, Table::Create(ctx_, "dates.dbf", 0x03, {{"ID", 'C', 12, 0}, {"DAY", 'D', 8, 0}}));
  {
    auto t = OpenTable("dates.dbf");
    Fill(*t, {{"b", "20240101"}, {"a", "20230101"}});
    ASSERT_EQ(kOk, t->CreateTag("DAY", "DTOS(DAY)", false));
  }
  // A crafted header: the date field, last in the record, is four bytes wide.
  std::string dbf;
  ASSERT_TRUE(fs_.Get("dates.dbf", &dbf));
  // A 32-byte header and one 32-byte field descriptor come before DAY's descriptor, which keeps
  // the width at its byte 16. Byte 10 is the low byte of the record length, which drops from 1 +
  // 12 + 8 = 21 to 17 to match.
  dbf[32 + 32 + 16] = 4;
  dbf[10] = static_cast<char>(dbf[10] - 4);
  fs_.Put("dates.dbf", dbf);
  auto t = OpenTable("dates.dbf");
  // The tag stays listed and can be walked by its stored keys. It is just not maintainable,
  // because DTOS needs eight bytes of date, and that bars appends.
  ASSERT_EQ(1u, t->Tags().size());
  EXPECT_FALSE(t->Tags()[0].maintainable);
  ASSERT_EQ(kOk, t->SelectTag("DAY"));
  EXPECT_EQ(kOk, t->Top());
  EXPECT_EQ(kOk, t->Skip(1));
  EXPECT_EQ(kErrReadOnly, t->AppendBlank());
  std::vector<std::string> problems;
  EXPECT_NE(kOk, t->Check(&problems));
}

TEST_F(TableTest, DamagedOrMissingIndex) {
  {
    auto t = OpenTable();
    Fill(*t, {{"b"}, {"a"}});
    ASSERT_EQ(kOk, t->CreateTag("ID", "ID", false));
  }
  std::string good;
  ASSERT_TRUE(fs_.Get("users.cdx", &good));
  // Each row damages a fresh copy of the good index in one byte. The first raises the directory
  // root's offset by 0x7F00, or 32512, bytes; the second turns the key length of 8 into 0. Either
  // must make Open fail as a whole rather than drop the tag.
  struct Row {
    const char* name;
    size_t offset;
    char value;
  } rows[] = {{"directory root points outside", 1, '\x7F'},
              {"tag header key length", 1024 + 12, '\0'}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string bad = good;
    bad[row.offset] = row.value;
    fs_.Put("users.cdx", bad);
    int rc = kOk;
    EXPECT_EQ(nullptr, Table::Open(ctx_, "users.dbf", &rc));
    EXPECT_EQ(kErrIndexCorrupt, rc);
  }
  // A missing index is milder than a damaged one: the table opens without tags and can be read,
  // but refuses appends.
  ASSERT_EQ(kOk, fs_.Remove("users.cdx"));
  auto t = OpenTable();
  EXPECT_TRUE(t->Tags().empty());
  EXPECT_EQ(kNoTag, t->Seek("a"));
  EXPECT_EQ(kErrReadOnly, t->AppendBlank());
}

TEST_F(TableTest, DescendingTagIsWalkedBackwards) {
  {
    auto t = OpenTable();
    Fill(*t, {{"b"}, {"d"}, {"a"}, {"c"}});
    ASSERT_EQ(kOk, t->CreateTag("ID", "ID", false));
  }
  std::string cdx;
  ASSERT_TRUE(fs_.Get("users.cdx", &cdx));
  // Setting the byte changes the order flag and leaves the keys stored in ascending order, so the
  // engine has to walk them from the far end.
  cdx[1024 + 502] = 1;  // the only tag's header follows the file header
  fs_.Put("users.cdx", cdx);
  auto t = OpenTable();
  ASSERT_EQ(kOk, t->SelectTag("ID"));
  EXPECT_TRUE(t->Tags()[0].descending);
  EXPECT_EQ((std::vector<std::string>{"d", "c", "b", "a"}), Ids(*t));
  EXPECT_EQ(kOk, t->Skip(-1));  // from past the end back onto the last
  EXPECT_EQ("a", Text(*t, 1));
  ASSERT_EQ(kOk, t->Top());
  EXPECT_EQ(kBof, t->Skip(-1));
  EXPECT_EQ("d", Text(*t, 1));
  // The next key in a descending walk is the next smaller one: bz falls between c and b and lands
  // on b, and e comes before d. Nothing is smaller than 0, so that seek runs off the end and
  // leaves a blank buffer.
  struct Row {
    const char* text;
    int result;
    const char* id;
  } rows[] = {{"b", kOk, "b"}, {"bz", kAfter, "b"}, {"e", kAfter, "d"}, {"0", kEof, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.result, t->Seek(row.text));
    EXPECT_EQ(row.id, Text(*t, 1));
  }
  ASSERT_EQ(kOk, t->AppendBlank());
  // A new key must still go to its place in the ascending storage, where the walk finds bb between
  // c and b.
  ASSERT_EQ(kOk, Put(*t, {"bb"}));
  EXPECT_EQ((std::vector<std::string>{"d", "c", "bb", "b", "a"}), Ids(*t));
  std::vector<std::string> problems;
  EXPECT_EQ(kOk, t->Check(&problems));
}

}  // namespace
}  // namespace kest::db::engine
