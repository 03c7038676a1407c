// The kest-dbf program as an operator uses it: make a user table with a tag, fill it, list it in
// tag order, check it; its files are read by Perl XBase and python-dbf; bad input gives a clear
// message and a nonzero exit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "db/engine/engine_test_support.h"

namespace kest::db::engine {
namespace {

using testing::Quote;
using testing::Shell;
using testing::TempFolder;

// Drives the built program through a shell and judges it by exit status, by printed text and by
// what other readers find in its files. SetUp fixes the paths, and Tool runs one command inside
// the fixture's folder, so a test names its files relatively and each call is a new process that
// knows the table just from disk. The steps of a test build on each other: a later record count or
// key order holds if the earlier commands did exactly what was asserted. Some tests also rewrite
// table or index bytes directly between commands to show how damage is met.
class DbfToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = std::string(KEST_BINARY_DIR) + "/apps/kest-dbf/kest-dbf";
    struct stat st;
    // A fatal failure in SetUp makes gtest skip the test body, so an unbuilt tool gives this one
    // message instead of a failure per command.
    ASSERT_EQ(0, stat(tool_.c_str(), &st)) << "build the kest-dbf target first";
    // The full path is for readers started outside Tool, which do not run in the folder.
    table_ = dir_.File("users.dbf");
  }
  // Runs the tool; returns its exit status, with stdout and stderr in *out.
  int Tool(const std::string& args, std::string* out = nullptr) {
    // Output is gathered here first because out may be null, for callers that need just the
    // status. args reaches the shell unquoted, so a test can quote inside it, as 'LEFT(USERID,2)'
    // does. A bare USERID=* stays literal as long as no file name in the folder begins with
    // "USERID=".
    std::string text;
    int status = Shell(
        "cd " + Quote(dir_.Path().string()) + " && " + Quote(tool_) + " " + args + " 2>&1", &text);
    if (out != nullptr) *out = text;
    return status;
  }
  // gtest builds a new fixture object for each test, and dir_ with it. This matters because create
  // refuses a table that exists and nearly every test makes its own users.dbf.
  TempFolder dir_;
  std::string tool_, table_;
};

TEST_F(DbfToolTest, MakesAUserTableThatPeersRead) {
  ASSERT_EQ(0, Tool("create users.dbf USERID:C:12 PASSWORD:C:12 LEVEL:N:3 SINCE:D OK:L"));
  ASSERT_EQ(0, Tool("tag add users.dbf USERID USERID unique"));
  ASSERT_EQ(0, Tool("append users.dbf USERID=carol PASSWORD=pw LEVEL=20 SINCE=20260101 OK=T"));
  ASSERT_EQ(0, Tool("append users.dbf USERID=* PASSWORD=* LEVEL=10"));
  // The columns stand in another order than the table's and leave out SINCE and OK, so values must
  // be matched by the header's names. The quoted password holds a comma that must not split it.
  testing::WriteFile(dir_.File("more.csv"),
                     "USERID,LEVEL,PASSWORD\nalice,80,\"se,cret\"\nbob,20,x\n");
  std::string out;
  ASSERT_EQ(0, Tool("import users.dbf more.csv", &out)) << out;
  // The tag was added as USERID and is asked for in lower case: tag names match without regard to
  // case.
  ASSERT_EQ(0, Tool("list users.dbf --tag userid", &out));
  std::vector<std::string> order;
  // Starts after the heading line. In each row the first 9 characters are skipped and the user id
  // runs to the next space. The loop ends because the last line also closes with a newline, which
  // brings at to out.size().
  for (size_t at = out.find('\n') + 1; at < out.size(); at = out.find('\n', at) + 1) {
    order.push_back(out.substr(at + 9, out.find(' ', at + 9) - at - 9));
  }
  EXPECT_EQ((std::vector<std::string>{"*", "alice", "bob", "carol"}), order) << out;
  ASSERT_EQ(0, Tool("check users.dbf", &out)) << out;
  EXPECT_EQ("ok: 4 records, 1 tags\n", out);
  ASSERT_EQ(0, Tool("info users.dbf", &out));
  EXPECT_NE(std::string::npos, out.find("USERID  USERID  unique")) << out;

  ASSERT_EQ(0,
            Shell("perl -MXBase -e " +
                      Quote("my $t = new XBase $ARGV[0] or die; for my $i (0 .. $t->last_record) {"
                            " my @r = $t->get_record($i); print join('|', map { defined $_ ? $_ : "
                            "'' } @r), \"\\n\" }") +
                      " " + Quote(table_),
                  &out));
  // XBase puts the deletion flag first, hence the leading 0. Records come in the order they were
  // added, not in key order, and fields never filled come back undefined, printed as empty: the
  // "*" record ends in "10||".
  EXPECT_EQ("0|carol|pw|20|20260101|1\n0|*|*|10||\n0|alice|se,cret|80||\n0|bob|x|20||\n", out);
  ASSERT_EQ(0, Shell("/usr/bin/python3 -c " +
                         Quote("import dbf, sys\nt = dbf.Table(sys.argv[1]); t.open()\n"
                               "print([(r.userid.strip(), r.level) for r in t])") +
                         " " + Quote(table_),
                     &out));
  EXPECT_EQ("[('carol', 20), ('*', 10), ('alice', 80), ('bob', 20)]\n", out);
  ASSERT_EQ(0, Shell("index_dump -type=char " + Quote(dir_.File("users.cdx")) +
                         " USERID | awk '{print $NF}'",
                     &out));
  // The last column is the record number, read in key order: "*" is record 2, alice 3, bob 4 and
  // carol 1.
  EXPECT_EQ("2\n3\n4\n1\n", out);

  // delete leaves the record in the file and pack takes it out. The record numbers change with
  // that, so the export by tag below also shows that the index followed.
  ASSERT_EQ(0, Tool("delete users.dbf 2"));
  ASSERT_EQ(0, Tool("pack users.dbf", &out));
  EXPECT_EQ("removed 1 record, 3 left\n", out);
  ASSERT_EQ(0, Tool("export users.dbf --tag USERID", &out));
  EXPECT_EQ(
      "USERID,PASSWORD,LEVEL,SINCE,OK\nalice,\"se,cret\",80,,\nbob,x,20,,\ncarol,pw,20,20260101,"
      "T\n",
      out);
}

TEST_F(DbfToolTest, BadInputFailsClearly) {
  ASSERT_EQ(0, Tool("create users.dbf USERID:C:8 LEVEL:N:3"));
  ASSERT_EQ(0, Tool("tag add users.dbf USERID USERID unique"));
  ASSERT_EQ(0, Tool("append users.dbf USERID=ann LEVEL=5"));
  // Status 2 is for a command line that cannot be understood, and comes with usage-type messages;
  // status 1 is for a well-formed command that fails on its data. So NAME:X, which lacks a width,
  // gives 2, while NAME:Q:4 has the right shape but an unknown type and gives 1.
  struct Row {
    const char* name;
    const char* args;
    int status;
    const char* message;
  } rows[] = {
      {"no arguments", "", 2, "Usage:"},
      {"unknown command", "frobnicate users.dbf", 2, "unknown command"},
      {"bad field spec", "create other.dbf NAME:X", 2, "needs a width"},
      {"bad field type", "create other.dbf NAME:Q:4", 1, "bad field list"},
      {"existing table", "create users.dbf A:C:1", 1, "already exists"},
      {"missing table", "info nosuch.dbf", 1, "cannot open nosuch.dbf"},
      {"unknown field", "append users.dbf NOSUCH=1", 1, "no field named NOSUCH"},
      {"too long", "append users.dbf USERID=muchtoolong", 1, "longer than 8"},
      {"not a number", "append users.dbf LEVEL=abc", 1, "not a number"},
      {"number too wide", "append users.dbf LEVEL=12345", 1, "does not fit"},
      {"unique key repeated", "append users.dbf USERID=ann", 1, "unique"},
      {"no such record", "set users.dbf 7 LEVEL=1", 1, "no record 7"},
      {"bad expression", "tag add users.dbf X 'LEFT(USERID,2)'", 1, "bad tag"},
      {"no such tag", "list users.dbf --tag nosuch", 1, "no tag named nosuch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    EXPECT_EQ(row.status, Tool(row.args, &out));
    EXPECT_NE(std::string::npos, out.find(row.message)) << out;
  }
  std::string out;
  ASSERT_EQ(0, Tool("check users.dbf", &out));
  EXPECT_EQ("ok: 1 records, 1 tags\n", out);  // nothing half-written by the failures
  ASSERT_EQ(0, Tool("--help", &out));
  EXPECT_NE(std::string::npos, out.find("Examples:"));
  // A record changed behind the index's back is reported.
  std::string bytes = testing::ReadFile(table_);
  // One letter is replaced in place, ann becoming znn, so lengths and header stay valid and the
  // sole disagreement is between the record and its index key.
  size_t at = bytes.find("ann");
  ASSERT_NE(std::string::npos, at);
  bytes[at] = 'z';
  testing::WriteFile(table_, bytes);
  EXPECT_EQ(1, Tool("check users.dbf", &out));
  EXPECT_NE(std::string::npos, out.find("problem: tag USERID")) << out;
  // reindex takes the keys from the records, so the table now agrees with itself around znn; the
  // old value is not brought back.
  ASSERT_EQ(0, Tool("reindex users.dbf"));
  EXPECT_EQ(0, Tool("check users.dbf"));
}

TEST_F(DbfToolTest, ImportTakesEveryRowOrNone) {
  ASSERT_EQ(0, Tool("create users.dbf USERID:C:8 LEVEL:N:3"));
  ASSERT_EQ(0, Tool("tag add users.dbf USERID USERID unique"));
  ASSERT_EQ(0, Tool("append users.dbf USERID=ann LEVEL=5"));
  // Rows are counted from 1 after the heading line: the overlong name is on the file's fourth line
  // and is reported as row 3. Most cases put good rows before the bad one, so an import that wrote
  // as it read would leave them behind.
  struct Row {
    const char* name;
    const char* csv;
    const char* message;
  } rows[] = {
      {"a value too long", "USERID,LEVEL\nbob,1\ncarol,2\ndaveisfar2long,3\n",
       "bad.csv row 3, field USERID: value for USERID is longer than 8; nothing imported"},
      {"a number too wide", "USERID,LEVEL\nbob,1\ncarol,2000\n",
       "bad.csv row 2, field LEVEL: number for LEVEL does not fit width 3; nothing imported"},
      {"a key the table holds", "USERID,LEVEL\nbob,1\nann,2\n",
       "bad.csv row 2: key 'ann' of unique tag USERID repeats (the table holds it already); "
       "nothing imported"},
      {"a key twice in the file", "USERID,LEVEL\nbob,1\ncarol,2\nbob,3\n",
       "bad.csv row 3: key 'bob' of unique tag USERID repeats (row 1 has it too); nothing "
       "imported"},
      {"a row short of values", "USERID,LEVEL\nbob,1\ncarol\n",
       "bad.csv row 2: 1 value for 2 fields; nothing imported"},
  };
  // Every case starts from the single record ann. Had one case left bob in the table, the next
  // would fail on bob's key with a different message.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::WriteFile(dir_.File("bad.csv"), row.csv);
    std::string out;
    EXPECT_EQ(1, Tool("import users.dbf bad.csv", &out));
    EXPECT_EQ(std::string("kest-dbf: ") + row.message + "\n", out);
    ASSERT_EQ(0, Tool("check users.dbf", &out));
    EXPECT_EQ("ok: 1 records, 1 tags\n", out) << "nothing of the failed run stays";
  }
  // A byte-order mark before the first name is not part of it.
  testing::WriteFile(dir_.File("good.csv"), "\xEF\xBB\xBFUSERID,LEVEL\r\nbob,1\r\ncarol,2\r\n");
  std::string out;
  ASSERT_EQ(0, Tool("import users.dbf good.csv", &out)) << out;
  EXPECT_EQ("imported 2 records\n", out);
  // The file's lines end in CR LF; the exact comparison shows that no carriage return became part
  // of a LEVEL value.
  ASSERT_EQ(0, Tool("export users.dbf --tag USERID", &out));
  EXPECT_EQ("USERID,LEVEL\nann,5\nbob,1\ncarol,2\n", out);
  ASSERT_EQ(0, Tool("check users.dbf", &out));
}

TEST_F(DbfToolTest, ADamagedOrLostIndexIsRebuilt) {
  ASSERT_EQ(0, Tool("create users.dbf USERID:C:8 LEVEL:N:3"));
  ASSERT_EQ(0, Tool("tag add users.dbf USERID USERID unique"));
  ASSERT_EQ(0, Tool("tag add users.dbf LEVEL LEVEL"));
  for (const char* id : {"cy", "ann", "bo"})
    ASSERT_EQ(0, Tool(std::string("append users.dbf LEVEL=1 USERID=") + id));
  const std::string cdx = dir_.File("users.cdx");
  // Overwrites the bytes from "from" up to but not including "to", stopping at the end of the
  // file. The length is kept, so the index is damaged but not cut short.
  auto damage = [&](size_t from, size_t to) {
    std::string bytes = testing::ReadFile(cdx);
    for (size_t i = from; i < to && i < bytes.size(); ++i) bytes[i] = '\xFF';
    testing::WriteFile(cdx, bytes);
  };
  std::string out;

  // A tree page is damaged; the tag definitions survive in the directory.
  damage(2048, 2560);
  // Even a listing without --tag is refused, since the damaged index is noticed when the table is
  // opened.
  EXPECT_EQ(1, Tool("list users.dbf", &out));
  EXPECT_NE(std::string::npos, out.find("kest-dbf: users.dbf is damaged: users.cdx is damaged"))
      << out;
  EXPECT_EQ(1, Tool("append users.dbf USERID=dan", &out));
  ASSERT_EQ(0, Tool("reindex users.dbf", &out)) << out;
  EXPECT_EQ("rebuilt the damaged index: 2 tags, 3 records\n", out);
  ASSERT_EQ(0, Tool("check users.dbf", &out));
  EXPECT_EQ("ok: 3 records, 2 tags\n", out);

  // The directory is gone too: the definitions must be given again.
  damage(0, 1024);
  EXPECT_EQ(1, Tool("reindex users.dbf", &out));
  EXPECT_NE(std::string::npos, out.find("give them: kest-dbf index rebuild users.dbf")) << out;
  // Each tag is given as name=expression, with "unique" after the one it applies to. The repeated
  // key tried below shows that the word took effect.
  ASSERT_EQ(0, Tool("index rebuild users.dbf USERID=USERID unique LEVEL=LEVEL", &out)) << out;
  ASSERT_EQ(0, Tool("check users.dbf", &out));
  EXPECT_EQ("ok: 3 records, 2 tags\n", out);
  EXPECT_EQ(1, Tool("append users.dbf USERID=ann", &out)) << "the rebuilt tag is unique again";

  // The index is lost, as when a .dbf is copied alone.
  ASSERT_EQ(0, std::remove(cdx.c_str()));
  // info still succeeds on a table without its index and explains why it is read only; the append
  // after it is refused.
  ASSERT_EQ(0, Tool("info users.dbf", &out));
  EXPECT_NE(std::string::npos,
            out.find("version  0x03 (read only)\nwhy      the header announces an index but "
                     "users.cdx is missing"))
      << out;
  EXPECT_EQ(1, Tool("append users.dbf USERID=dan", &out));
  // Adding a tag creates a new index and makes the table writable again. LEVEL's tag went with the
  // lost file, so the check below counts 1 tag; its 4 records are the first three and dan, whose
  // two earlier appends left nothing.
  ASSERT_EQ(0, Tool("tag add users.dbf USERID USERID unique", &out)) << out;
  ASSERT_EQ(0, Tool("append users.dbf USERID=dan", &out)) << out;
  ASSERT_EQ(0, Tool("list users.dbf --tag USERID", &out)) << out;
  ASSERT_EQ(0, Tool("check users.dbf", &out));
  EXPECT_EQ("ok: 4 records, 1 tags\n", out);

  // A cut table lists what is there, then reports the damage.
  std::string bytes = testing::ReadFile(table_);
  // A record takes 12 bytes: 1 for the deletion flag, 8 for USERID and 3 for LEVEL. Cutting that
  // many leaves three whole records, whether or not an end-of-file byte follows the last.
  testing::WriteFile(dir_.File("cut.dbf"), bytes.substr(0, bytes.size() - 12));
  // The index must carry the table's new base name; otherwise cut.dbf would be a table with a
  // missing index, the case tested above.
  ASSERT_EQ(0, std::rename(cdx.c_str(), dir_.File("cut.cdx").c_str()));
  EXPECT_EQ(1, Tool("list cut.dbf", &out));
  EXPECT_NE(std::string::npos,
            out.find("cut.dbf is damaged: the header counts 4 records but the file holds 3"))
      << out;
}

TEST_F(DbfToolTest, ImportShowsItsProgressOnATerminal) {
  struct stat st;
  if (stat("/usr/bin/script", &st) != 0) GTEST_SKIP() << "needs script(1) for a terminal";
  ASSERT_EQ(0, Tool("create users.dbf USERID:C:8"));
  std::string csv = "USERID\n";
  // One row more than 10000, so the reading count is shown once before the file ends and the final
  // total differs from it.
  for (int i = 0; i < 10001; ++i) csv += "u" + std::to_string(i) + "\n";
  testing::WriteFile(dir_.File("many.csv"), csv);
  std::string out;
  // script gives the tool a terminal, which the captured output of Tool is not. The command is
  // quoted twice because two shells read it: this one and the one script starts. The -e option
  // passes on the tool's exit status, and /dev/null takes the transcript.
  ASSERT_EQ(0, Shell("cd " + Quote(dir_.Path().string()) + " && script -qec " +
                         Quote(Quote(tool_) + " import users.dbf many.csv") + " /dev/null",
                     &out));
  EXPECT_NE(std::string::npos, out.find("\rkest-dbf: read 10000 rows")) << out;
  EXPECT_NE(std::string::npos, out.find("\rkest-dbf: writing 10001 rows")) << out;
  EXPECT_NE(std::string::npos, out.find("imported 10001 records")) << out;
}

TEST_F(DbfToolTest, OptionsAndCounts) {
  std::string out;
  EXPECT_EQ(0, Tool("--version", &out));
  EXPECT_EQ(0u, out.find("kest-dbf ")) << out;
  EXPECT_EQ(2, Tool("--frobnicate", &out));
  EXPECT_EQ(0u, out.find("kest-dbf: unknown option --frobnicate\nUsage:")) << out;
  ASSERT_EQ(0, Tool("create users.dbf USERID:C:8"));
  for (const char* id : {"a", "b", "c"})
    ASSERT_EQ(0, Tool(std::string("append users.dbf USERID=") + id));
  // The cases run in order on one table of three records. Pack renumbers what is left, so after
  // the first case b and c are records 1 and 2, which the last case deletes. The wording is
  // singular for 1 and plural for 0 and 2.
  struct Row {
    const char* deletes;
    const char* says;
  } rows[] = {{"1", "removed 1 record, 2 left\n"},
              {"", "removed 0 records, 2 left\n"},
              {"1 2", "removed 2 records, 0 left\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.says);
    std::string deletes = row.deletes;
    // Takes one digit at every second position: "1 2" gives 1 and then 2, and an empty string
    // deletes nothing.
    for (size_t at = 0; at < deletes.size(); at += 2)
      ASSERT_EQ(0, Tool("delete users.dbf " + deletes.substr(at, 1)));
    ASSERT_EQ(0, Tool("pack users.dbf", &out));
    EXPECT_EQ(row.says, out);
  }
  // The table was packed down to no records, so this also shows an import into an empty table.
  testing::WriteFile(dir_.File("one.csv"), "USERID\nz\n");
  ASSERT_EQ(0, Tool("import users.dbf one.csv", &out));
  EXPECT_EQ("imported 1 record\n", out);
}

}  // namespace
}  // namespace kest::db::engine
