// Byte-level variants of a table written by python-dbf (dBASE III form): what real writers
// produce must open and read correctly; what the engine cannot handle must fail at open.
#include <gtest/gtest.h>

#include <functional>

#include "db/engine/engine_result.h"
#include "db/engine/engine_test_support.h"
#include "db/engine/table.h"

namespace kest::db::engine {
namespace {

using testing::Quote;
using testing::TempFolder;
using testing::Text;

// Layout of the fixture: header 161 bytes (4 fields), records of 25 bytes at 161 and 186:
// deletion byte, NAME C(10) at 1, AGE N(5,1) at 11, BORN D at 16, OK L at 24; then 0x1A.
constexpr size_t kRecord1 = 161, kRecord2 = 186;

// Has python-dbf write one two-record table before each test and keeps its bytes in base_. The
// tests patch copies, so no row sees the changes of another.
class FormatVariantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing module fails the test instead of skipping it, and the fatal assertion in SetUp
    // keeps the test body from running.
    ASSERT_TRUE(testing::HavePython("dbf"))
        << "python3-dbf is missing (apt-get install python3-dbf)";
    std::string path = dir_.File("base.dbf");
    std::string out;
    // Standard error is merged into the output, so a Python traceback shows up in the failure
    // message.
    ASSERT_EQ(
        0, testing::Shell("/usr/bin/python3 -c " +
                              Quote("import dbf, datetime, sys\n"
                                    "t = dbf.Table(sys.argv[1], 'NAME C(10); AGE N(5,1); BORN D; "
                                    "OK L', dbf_type='db3')\n"
                                    "t.open(mode=dbf.READ_WRITE)\n"
                                    "t.append(('bob', 42.5, datetime.date(1980, 2, 29), True))\n"
                                    "t.append(('alice', -3, datetime.date(2001, 12, 31), False))\n"
                                    "t.close()\n") +
                              " " + Quote(path) + " 2>&1",
                          &out))
        << out;
    base_ = testing::ReadFile(path);
    // 186 + 25 + 1 = 212 bytes. The patches below use fixed offsets, so a writer that laid the
    // table out differently must stop the test here.
    ASSERT_EQ(kRecord2 + 25 + 1, base_.size());
  }
  TempFolder dir_;
  Context ctx_;
  std::string base_;
};

// Each row patches the bytes and may add an expectation about record 1. Unreadable values must not
// stop the open: stars in AGE and a digit in OK both read as 0, while a date of zeros keeps its
// text.
TEST_F(FormatVariantsTest, VariantsRealWritersProduceOpen) {
  struct Row {
    const char* name;
    std::function<void(std::string&)> change;
    std::function<void(Table&)> expect;
  } rows[] = {
      {"unchanged", [](std::string&) {}, [](Table&) {}},
      {"year byte 26 (year % 100)", [](std::string& b) { b[1] = 26; }, [](Table&) {}},
      {"junk in descriptor bytes 12-15",
       [](std::string& b) {
         // Descriptors start at 32 and take 32 bytes each, so the junk lands at 44 for the first
         // field and at 140 for the fourth.
         for (size_t f = 0; f < 4; ++f) b.replace(32 + 32 * f + 12, 4, "\xDE\xAD\xBE\xEF");
       },
       [](Table&) {}},
      {"0x0D 0x00 terminator (header one byte longer)",
       [](std::string& b) {
         // The extra byte moves the records to 162 and 187, so the header length in byte 8 has to
         // grow from 161 to 162 with it; otherwise each record would be read one byte early.
         b.insert(161, 1, '\0');
         b[8] = static_cast<char>(162);
       },
       [](Table&) {}},
      {"no 0x1A after the records", [](std::string& b) { b.pop_back(); }, [](Table&) {}},
      {"version 0x8B read like 0x83", [](std::string& b) { b[0] = static_cast<char>(0x8B); },
       [](Table&) {}},
      {"stars in a number", [](std::string& b) { b.replace(kRecord1 + 11, 5, "*****"); },
       [](Table& t) { EXPECT_EQ(0, t.ReadNumber(2)); }},
      {"zero date", [](std::string& b) { b.replace(kRecord1 + 16, 8, "00000000"); },
       [](Table& t) { EXPECT_EQ("00000000", Text(t, 3)); }},
      {"digit in a logical field", [](std::string& b) { b[kRecord1 + 24] = '1'; },
       [](Table& t) { EXPECT_EQ(0, t.ReadNumber(4)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string bytes = base_;
    row.change(bytes);
    std::string path = dir_.File("v.dbf");
    testing::WriteFile(path, bytes);
    int rc;
    auto t = Table::Open(ctx_, path, &rc);
    ASSERT_EQ(kOk, rc) << ResultText(rc);
    // Separates these variants from the short tables below, which also open but refuse changes.
    EXPECT_FALSE(t->ReadOnly());
    ASSERT_EQ(4, t->FieldCount());
    ASSERT_EQ(2, t->RecCount());
    // There is no Go before this read, so Open itself must have placed the table on record 1. The
    // row's own expectation relies on that position too and therefore runs before Go(2).
    EXPECT_EQ("bob", Text(*t, 1));
    row.expect(*t);
    ASSERT_EQ(kOk, t->Go(2));
    EXPECT_EQ("alice", Text(*t, 1));
    // No row patches the contents of record 2, so these values hold for all rows and show that the
    // record offset and field widths were taken correctly from the changed header.
    EXPECT_EQ(-3, t->ReadNumber(2));
    EXPECT_EQ("20011231", Text(*t, 3));
    // And a change still works on every variant.
    ASSERT_EQ(kOk, t->Lock(2));
    ASSERT_EQ(kOk, t->WriteText(1, "al"));
    ASSERT_EQ(kOk, t->Unlock());
    ASSERT_EQ(kOk, t->AppendBlank());
    EXPECT_EQ(3, t->RecCount());
  }
}

// When the file holds fewer whole records than its header claims, the table still opens, but only
// for reading and with just the records that are fully there.
TEST_F(FormatVariantsTest, ShortTablesOpenReadOnly) {
  struct Row {
    const char* name;
    std::function<void(std::string&)> change;
  } rows[] = {
      {"last record cut short", [](std::string& b) { b.resize(kRecord2 + 20); }},
      {"count larger than the file",
       [](std::string& b) {
         // Byte 4 is the low byte of the record count, now 5 with two records present. Dropping
         // the end mark leaves the file ending exactly after record 2.
         b[4] = 5;
         b.pop_back();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string bytes = base_;
    row.change(bytes);
    std::string path = dir_.File("s.dbf");
    testing::WriteFile(path, bytes);
    int rc;
    auto t = Table::Open(ctx_, path, &rc);
    ASSERT_EQ(kOk, rc) << ResultText(rc);
    EXPECT_TRUE(t->ReadOnly());
    // Integer division drops a partial record: the cut file has 206 bytes, (206 - 161) / 25 = 1,
    // and the one with the large count has 211, giving 2.
    long whole = static_cast<long>((bytes.size() - kRecord1) / 25);
    EXPECT_EQ(whole, t->RecCount());
    EXPECT_EQ("bob", Text(*t, 1));
    EXPECT_EQ(kErrReadOnly, t->AppendBlank());
    std::vector<std::string> problems;
    // Opening tolerates the damage, but Check must still report it.
    EXPECT_NE(kOk, t->Check(&problems));
  }
}

// The first rows change the version byte; the later ones break the header's structure. Length 64
// leaves room for only one of the four descriptors, byte 160 is the terminator after the last one,
// record length 20 is less than the 25 the fields need, and byte 48 is the width of NAME.
TEST_F(FormatVariantsTest, TablesTheEngineRefuses) {
  struct Row {
    const char* name;
    std::function<void(std::string&)> change;
  } rows[] = {
      {"old FoxBASE 0x02", [](std::string& b) { b[0] = 0x02; }},
      {"FoxBASE 0xFB", [](std::string& b) { b[0] = static_cast<char>(0xFB); }},
      {"dBASE 7 (0x04)", [](std::string& b) { b[0] = 0x04; }},
      {"dBASE 7 with memo (0x8C)", [](std::string& b) { b[0] = static_cast<char>(0x8C); }},
      {"dBASE IV SQL table (0x43)", [](std::string& b) { b[0] = 0x43; }},
      {"encrypted", [](std::string& b) { b[15] = 1; }},
      {"header length below the descriptors", [](std::string& b) { b[8] = 64; }},
      {"no descriptor terminator", [](std::string& b) { b[160] = 'X'; }},
      {"record length below the fields", [](std::string& b) { b[10] = 20; }},
      {"file shorter than its header", [](std::string& b) { b.resize(100); }},
      {"zero-width field", [](std::string& b) { b[32 + 16] = 0; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string bytes = base_;
    row.change(bytes);
    std::string path = dir_.File("r.dbf");
    testing::WriteFile(path, bytes);
    // Starts as kOk so that the check below passes only if Open itself stores the error.
    int rc = kOk;
    EXPECT_EQ(nullptr, Table::Open(ctx_, path, &rc));
    EXPECT_EQ(kErrFormat, rc);
  }
}

}  // namespace
}  // namespace kest::db::engine
