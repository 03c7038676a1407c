// Interoperability with real xBase peers installed on the machine: python-dbf writes tables in
// dBASE III, FoxPro and Visual FoxPro form that the engine reads and changes (memo pointers kept);
// dbfread and Perl XBase read tables the engine wrote; Perl's index reader walks our .cdx tags in
// our key order. A missing peer fails the test (the test command installs them).
#include <gtest/gtest.h>

#include <sstream>

#include "db/engine/engine_result.h"
#include "db/engine/engine_test_support.h"
#include "db/engine/table.h"

namespace kest::db::engine {
namespace {

using testing::Quote;
using testing::Shell;
using testing::TempFolder;
using testing::Text;

// Writes a table of four records with a memo field; record 2 is deleted.
constexpr const char* kPyWrite = R"(
import dbf, datetime, sys
t = dbf.Table(sys.argv[1], 'NAME C(10); AGE N(5,1); BORN D; OK L; NOTE M', dbf_type=sys.argv[2])
t.open(mode=dbf.READ_WRITE)
t.append(('bob', 42.5, datetime.date(1980, 2, 29), True, 'memo of bob'))
t.append(('alice', -3, datetime.date(2001, 12, 31), False, 'memo of alice'))
t.append(('carol', 0, None, None, ''))
t.append({'name': 'zed'})
with t[1] as r: dbf.delete(r)
t.close()
)";

// Prints every record: name|age|born|ok|note|deleted.
constexpr const char* kPyRead = R"(
import dbf, sys
t = dbf.Table(sys.argv[1]); t.open()
for r in t:
    print('%s|%s|%s|%s|%s|%s' % (r.name.strip(), r.age, r.born, r.ok, (r.note or '').strip(), dbf.is_deleted(r)))
t.close()
)";

class InteropTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps googletest from running the test body, so a missing peer is
  // reported by name rather than as a puzzling mismatch later.
  void SetUp() override {
    ASSERT_TRUE(testing::HavePython("dbf"))
        << "python3-dbf is missing (apt-get install python3-dbf)";
    ASSERT_TRUE(testing::HavePython("dbfread")) << "python3-dbfread is missing";
    ASSERT_TRUE(testing::HavePerlXBase())
        << "Perl XBase is missing (apt-get install libdbd-xbase-perl)";
  }
  std::string Script(const std::string& name, const char* text) {
    std::string path = dir_.File(name);
    testing::WriteFile(path, text);
    return path;
  }
  // Returns what the script printed. Standard error is merged in, so a Python traceback shows up
  // in the failure message. The check is an EXPECT because ASSERT macros need a function returning
  // void. The arguments enter the shell line as given, so callers quote paths themselves.
  std::string Py(const std::string& script, const std::string& args) {
    std::string out;
    int status = Shell("/usr/bin/python3 " + Quote(script) + " " + args + " 2>&1", &out);
    EXPECT_EQ(0, status) << out;
    return out;
  }
  TempFolder dir_;
  Context ctx_;
};

TEST_F(InteropTest, TablesWrittenByPythonDbfReadBackAndStayReadable) {
  // The type goes to the script as its second argument; the version is the byte the engine must
  // report for the resulting file.
  struct Row {
    const char* type;
    uint8_t version;
  } rows[] = {{"db3", 0x83}, {"fp", 0xF5}, {"vfp", 0x30}};
  std::string write = Script("write.py", kPyWrite), read = Script("read.py", kPyRead);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    std::string path = dir_.File(std::string("t_") + row.type + ".dbf");
    Py(write, Quote(path) + " " + row.type);
    int rc;
    {
      // The handle lives in its own block so that it is closed and gone before python-dbf opens
      // the same file again.
      auto t = Table::Open(ctx_, path, &rc);
      ASSERT_EQ(kOk, rc) << ResultText(rc);
      EXPECT_EQ(row.version, t->Version());
      ASSERT_EQ(5, t->FieldCount());
      EXPECT_EQ('M', t->Field(5).type);
      EXPECT_EQ(4, t->RecCount());
      std::ostringstream seen;
      for (int r = t->Top(); r == kOk; r = t->Skip(1)) {
        // Values the peer left unset read as neutral ones: carol's missing date is empty text and
        // her missing logical 0, and zed's blank AGE reads as 0 just like carol's stored 0.
        seen << Text(*t, 1) << "|" << t->ReadNumber(2) << "|" << Text(*t, 3) << "|"
             << t->ReadNumber(4) << "|" << t->Deleted() << "\n";
      }
      EXPECT_EQ("bob|42.5|19800229|1|0\nalice|-3|20011231|0|1\ncarol|0||0|0\nzed|0||0|0\n",
                seen.str());
      EXPECT_EQ(kErrFieldType, t->WriteText(5, "x"));
      // Change record 1 and append one: memo pointers must survive, the new blank must be valid.
      ASSERT_EQ(kOk, t->Go(1));
      ASSERT_EQ(kOk, t->Lock(1));
      ASSERT_EQ(kOk, t->WriteText(1, "robert"));
      // 7.25 has one decimal too many for N(5,1) and is stored as 7.3, since halves round away
      // from zero.
      ASSERT_EQ(kOk, t->WriteNumber(2, 7.25));
      // Record 1 gets no Unlock: moving on to the new record and closing must still bring its
      // changes into the file. The new record is number 4 + 1 = 5.
      ASSERT_EQ(kOk, t->AppendBlank());
      ASSERT_EQ(kOk, t->Lock(5));
      ASSERT_EQ(kOk, t->WriteText(1, "new"));
      ASSERT_EQ(kOk, t->WriteText(3, "20260102"));
      ASSERT_EQ(kOk, t->WriteNumber(4, 1));
      ASSERT_EQ(kOk, t->Close());
    }
    // python-dbf tells a blank number from a zero: carol's stored 0 prints as 0.0, the untouched
    // AGE of zed and of the new record as None. The last column shows alice still marked deleted.
    EXPECT_EQ(
        "robert|7.3|1980-02-29|True|memo of bob|False\n"
        "alice|-3.0|2001-12-31|False|memo of alice|True\n"
        "carol|0.0|None|None||False\n"
        "zed|None|None|None||False\n"
        "new|None|2026-01-02|True||False\n",
        Py(read, Quote(path)));
  }
}

TEST_F(InteropTest, TablesWrittenByTheEngineReadByDbfreadAndPerl) {
  for (uint8_t version : {uint8_t{0x03}, uint8_t{0x30}}) {
    SCOPED_TRACE(static_cast<int>(version));
    // to_string takes the version as an int, so the files are named e3.dbf and e48.dbf.
    std::string path = dir_.File("e" + std::to_string(version) + ".dbf");
    ASSERT_EQ(kOk, Table::Create(ctx_, path, version,
                                 {{"NAME", 'C', 12, 0},
                                  {"PRICE", 'N', 8, 2},
                                  {"RATE", 'F', 10, 3},
                                  {"DAY", 'D', 8, 0},
                                  {"OK", 'L', 1, 0}}));
    int rc;
    auto t = Table::Open(ctx_, path, &rc);
    ASSERT_EQ(kOk, rc);
    // The price of pear rounds to -1234.57, which fills the 8 columns of PRICE exactly. The last
    // row gives the peers an empty name and a blank date to read.
    struct Rec {
      const char* name;
      double price, rate;
      const char* day;
      double ok;
    } recs[] = {{"apple", 1.5, -0.125, "20260315", 1},
                {"pear", -1234.567, 2, "19991231", 0},
                {"", 0, 0, "", 0}};
    for (const Rec& r : recs) {
      ASSERT_EQ(kOk, t->AppendBlank());
      // An append does not lock its record, and a write without the lock is refused. Unlock writes
      // the record back, so its result also tells whether the values were stored.
      ASSERT_EQ(kOk, t->Lock(t->RecNo()));
      ASSERT_EQ(kOk, t->WriteText(1, r.name));
      ASSERT_EQ(kOk, t->WriteNumber(2, r.price));
      ASSERT_EQ(kOk, t->WriteNumber(3, r.rate));
      ASSERT_EQ(kOk, t->WriteText(4, r.day));
      ASSERT_EQ(kOk, t->WriteNumber(5, r.ok));
      ASSERT_EQ(kOk, t->Unlock());
    }
    ASSERT_EQ(kOk, t->Go(2));
    ASSERT_EQ(kOk, t->Lock(2));
    ASSERT_EQ(kOk, t->Delete());
    ASSERT_EQ(kOk, t->Close());

    std::string out;
    // Sorting the items by field name keeps the expected text independent of field order. Plain
    // iteration in dbfread leaves out deleted records, so pear is read through t.deleted and comes
    // last.
    ASSERT_EQ(0, Shell("/usr/bin/python3 -c " +
                           Quote("import dbfread,sys\n"
                                 "t=dbfread.DBF(sys.argv[1])\n"
                                 "for r in t: print(sorted(r.items()))\n"
                                 "for r in t.deleted: print('deleted', r['NAME'])\n") +
                           " " + Quote(path) + " 2>&1",
                       &out));
    EXPECT_EQ(
        "[('DAY', datetime.date(2026, 3, 15)), ('NAME', 'apple'), ('OK', True), ('PRICE', 1.5), "
        "('RATE', -0.125)]\n"
        "[('DAY', None), ('NAME', ''), ('OK', False), ('PRICE', 0.0), ('RATE', 0.0)]\n"
        "deleted pear\n",
        out);
    // XBase counts records from 0, and get_record puts the deletion flag before the fields, so
    // pear's line carries a 1 after its number. A blank date comes back undefined.
    ASSERT_EQ(0,
              Shell("perl -MXBase -e " +
                        Quote("my $t = new XBase $ARGV[0] or die XBase->errstr;"
                              "for my $i (0 .. $t->last_record) { my @r = $t->get_record($i);"
                              " print join('|', map { defined $_ ? $_ : 'undef' } @r), \"\\n\" }") +
                        " " + Quote(path) + " 2>&1",
                    &out));
    EXPECT_EQ("0|apple|1.5|-0.125|20260315|1\n1|pear|-1234.57|2|19991231|0\n0||0|0|undef|0\n", out);
  }
}

TEST_F(InteropTest, PerlIndexReaderWalksOurTagsInOurOrder) {
  std::string path = dir_.File("big.dbf");
  ASSERT_EQ(kOk, Table::Create(ctx_, path, 0x03,
                               {{"NAME", 'C', 40, 0}, {"AGE", 'N', 6, 1}, {"BORN", 'D', 8, 0}}));
  int rc;
  auto t = Table::Open(ctx_, path, &rc);
  ASSERT_EQ(kOk, rc);
  ASSERT_EQ(kOk, t->CreateTag("NAME", "NAME", false));
  ASSERT_EQ(kOk, t->CreateTag("UNAME", "UPPER(NAME)", false));
  ASSERT_EQ(kOk, t->CreateTag("AGE", "AGE", false));
  ASSERT_EQ(kOk, t->CreateTag("BORN", "BORN", false));
  // The longest key: 40 + 8 + 6 = 54 bytes from three fields of different types.
  ASSERT_EQ(kOk, t->CreateTag("MIX", "UPPER(NAME)+DTOS(BORN)+STR(AGE,6,1)", false));
  // Records appended one at a time after the tags exist: the trees grow by splits.
  uint32_t x = 12345;
  for (int i = 0; i < 700; ++i) {
    // Unsigned arithmetic wraps at 32 bits, so the fixed seed gives the same records on each run.
    x = x * 1103515245u + 12345u;
    // The top two bits pick the letter. Upper case sorts before lower case in byte order, so NAME
    // ranks the letters B, D, a, c while UNAME ranks them A, B, C, D.
    std::string name = std::string(1, static_cast<char>("aBcD"[x >> 30])) + "user" +
                       std::to_string((x >> 8) % 500);
    char born[9];
    // Days stop at 28 so that the date exists in each month. Eight digits and the terminator fill
    // the nine bytes of the buffer.
    std::snprintf(born, sizeof born, "%04u%02u%02u", 1950 + (x >> 4) % 70, 1 + (x >> 12) % 12,
                  1 + (x >> 16) % 28);
    ASSERT_EQ(kOk, t->AppendBlank());
    ASSERT_EQ(kOk, t->Lock(t->RecNo()));
    ASSERT_EQ(kOk, t->WriteText(1, name));
    // The cast to int precedes the subtraction, which would wrap on an unsigned value. Results run
    // from -100.0 to 99.9, and -100.0 just fits the six columns.
    ASSERT_EQ(
        kOk, t->WriteNumber(2, static_cast<double>(static_cast<int>((x >> 3) % 2000) - 1000) / 10));
    // Every fiftieth record has a blank date: 14 equal BORN keys, whose order among themselves
    // must match too.
    ASSERT_EQ(kOk, t->WriteText(3, i % 50 == 0 ? "" : born));
    ASSERT_EQ(kOk, t->Unlock());
  }
  std::vector<std::string> problems;
  ASSERT_EQ(kOk, t->Check(&problems)) << problems.front();
  for (const char* tag : {"NAME", "UNAME", "AGE", "BORN", "MIX"}) {
    SCOPED_TRACE(tag);
    ASSERT_EQ(kOk, t->SelectTag(tag));
    std::string ours;
    for (int r = t->Top(); r == kOk; r = t->Skip(1)) ours += std::to_string(t->RecNo()) + "\n";
    // Number and date keys are both stored as eight binary bytes, so the Perl reader is told to
    // decode them as numbers.
    std::string type = std::string(tag) == "AGE" || std::string(tag) == "BORN" ? "num" : "char";
    std::string dump;
    // awk keeps the last column of each dump line, the record number, which makes the dump
    // comparable with the list built from RecNo.
    ASSERT_EQ(0, Shell("index_dump -type=" + type + " " + Quote(dir_.File("big.cdx")) + " " + tag +
                           " | awk '{print $NF}'",
                       &dump));
    EXPECT_EQ(ours, dump);
  }
  // Perl's seek through our tag finds what ours finds.
  ASSERT_EQ(kOk, t->SelectTag("NAME"));
  ASSERT_EQ(kOk, t->Seek("cuser1"));
  std::string out;
  ASSERT_EQ(
      0, Shell("perl -MXBase -e " +
                   Quote("my $t = new XBase $ARGV[0] or die; my $c = $t->prepare_select_with_index("
                         "[$ARGV[1], 'NAME', 'char'], 'NAME'); $c->find_eq('cuser1'); my @d = "
                         "$c->fetch; print \"@d\";") +
                   " " + Quote(path) + " " + Quote(dir_.File("big.cdx")),
               &out));
  EXPECT_EQ(Text(*t, 1), out);
}

}  // namespace
}  // namespace kest::db::engine
