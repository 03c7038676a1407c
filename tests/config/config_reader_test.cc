/*
 * Checks ConfigReader from single bytes up to whole files. ReadLine splits the raw bytes into
 * lines, and ReadEntries turns those into tags with arguments, following continuations and
 * dropping lines of the wrong shape. Most tests write exact bytes into a temporary folder, read
 * them back and compare simplified entries. The others cover files that cannot be opened,
 * descriptors left open, line numbers and the independence of copies.
 */
#include "config/config_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/s_exception.h"

namespace kest::config {
namespace {

using namespace std::string_literals;

// An entry reduced to plain strings, so that it can be compared and written as a literal in the
// tables below. The line number is left out.
struct Expected {
  std::string tag;
  std::vector<std::string> arguments;
  bool operator==(const Expected&) const = default;
};

// Text() is read up to its NUL; nothing is lost by that, since a NUL in the file already ends the
// line.
std::vector<Expected> Simplify(const std::vector<ConfigEntry>& entries) {
  std::vector<Expected> result;
  for (const ConfigEntry& entry : entries) {
    Expected e{entry.tag.Text(), {}};
    for (const BString& argument : entry.arguments) e.arguments.emplace_back(argument.Text());
    result.push_back(std::move(e));
  }
  return result;
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Expected;
// without it a failed comparison would print raw bytes.
void PrintTo(const Expected& e, std::ostream* os) {
  *os << "{\"" << e.tag << "\":";
  for (const std::string& a : e.arguments) *os << " \"" << a << "\"";
  *os << "}";
}

// A fresh folder per test, removed with everything in it afterwards.
class ConfigReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kest-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  void TearDown() override {
    // The overload with an error code does not throw for a file system error, so a failed clean-up
    // does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::string path = folder + "/" + name;
    // Binary, so that CR, LF and NUL reach the disk as given, and truncating, so that a file can
    // be written again under the same name. The stream closes when the function returns, before a
    // reader opens the path.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::vector<Expected> Read(const std::string& bytes) {
    ConfigReader reader(WriteFile("test.cfg", bytes).c_str());
    std::vector<ConfigEntry> entries;
    EXPECT_EQ(reader.ReadEntries(entries), kOk);
    return Simplify(entries);
  }

  // The lowest free descriptor: it moves up if a reading leaves its file open.
  static int LowestFreeDescriptor() {
    // dup gives the lowest free number. If 3 is free before a reading and 4 afterwards, the
    // reading has kept 3 open.
    int fd = dup(0);
    close(fd);
    return fd;
  }

  std::string folder;
};

// Each row is a whole file and the entries it must give. A continuation mark is a backslash that
// stands as a token of its own; what follows it on the line is ignored and the next line adds more
// arguments.
TEST_F(ConfigReaderTest, SyntaxCases) {
  struct Row {
    const char* name;
    std::string content;
    std::vector<Expected> entries;
  };
  // In the chained row, "x = a \" gives a, the next line opens with a mark and adds nothing, " b
  // \" adds b, and "c" has no mark and ends the entry: a, b, c. An entry whose separator is
  // followed only by a mark is kept even with no arguments, while "serverport =" alone is dropped.
  // Rows with a NUL use the s suffix, or the string would end there.
  const Row rows[] = {
      {"equals separator", "serverport = 4000\n", {{"serverport", {"4000"}}}},
      {"for separator in any case, tag case kept",
       "serverport for 4000\nServerPort FOR 4000\nSERVERPORT = 4000\n",
       {{"serverport", {"4000"}}, {"ServerPort", {"4000"}}, {"SERVERPORT", {"4000"}}}},
      {"separator must be a token of its own",
       "serverport=4000\nserverport =4000\nserverport= 4000\nserverport : 4000\nserverport == 1\n",
       {}},
      {"nothing after the separator", "serverport =\nserverport\nserverport for \t \n", {}},
      {"comment only as first non-blank",
       "# top\n  \t# indented = 1\nserverport = 4000 # note\ntag#x = 1\n",
       {{"serverport", {"4000", "#", "note"}}, {"tag#x", {"1"}}}},
      {"blank and empty lines", "\n   \n\t\t\n\n", {}},
      {"empty file", "", {}},
      {"tabs separate like spaces",
       "databases\t=\ta.dbf  b.dbf\t \n",
       {{"databases", {"a.dbf", "b.dbf"}}}},
      {"any tag, duplicates kept, separators after the first are arguments",
       "a = 1\nA for 2 = for\nunknown-tag = x\n",
       {{"a", {"1"}}, {"A", {"2", "=", "for"}}, {"unknown-tag", {"x"}}}},
      {"continuation",
       "databases = a.dbf \\\n   b.dbf c.dbf\nserverport = 1\n",
       {{"databases", {"a.dbf", "b.dbf", "c.dbf"}}, {"serverport", {"1"}}}},
      {"text after the mark is ignored",
       "databases = a.dbf \\ x.dbf\nb.dbf\n",
       {{"databases", {"a.dbf", "b.dbf"}}}},
      {"backslash inside a token is no mark",
       "databases = a.dbf\\\nb.dbf = 1\n",
       {{"databases", {"a.dbf\\"}}, {"b.dbf", {"1"}}}},
      {"continuation onto an empty line gives no arguments",
       "databases = \\\n\nserverport = 1\n",
       {{"databases", {}}, {"serverport", {"1"}}}},
      {"continuation onto a blank line ends the arguments",
       "databases = a \\\n  \t \nserverport = 1\n",
       {{"databases", {"a"}}, {"serverport", {"1"}}}},
      {"continuation at the end of the file", "databases = a \\", {{"databases", {"a"}}}},
      {"continuation line has no tag, separator or comment",
       "databases = a.dbf \\\n# b.dbf = for\n",
       {{"databases", {"a.dbf", "#", "b.dbf", "=", "for"}}}},
      {"chained continuations, a mark opening a line",
       "x = a \\\n\\ ignored\n b \\\nc\ny = 2\n",
       {{"x", {"a", "b", "c"}}, {"y", {"2"}}}},
      {"echo keeps the rest of the line",
       "echo   Hello   world  \n",
       {{"echo", {"Hello   world  "}}}},
      {"echo reads no separator", "Echo = x\n", {{"Echo", {"= x"}}}},
      {"echo gives no meaning to # = or \\",
       "ECHO # = \\ \nnext = 1\n",
       {{"ECHO", {"# = \\ "}}, {"next", {"1"}}}},
      {"echo with nothing after it", "echo\necho \t \n", {}},
      {"encryptionkey takes the rest after its separator",
       "encryptionkey = my  secret \\ key \nEncryptionKey for # x\n",
       {{"encryptionkey", {"my  secret \\ key "}}, {"EncryptionKey", {"# x"}}}},
      {"encryptionkey without separator or value",
       "encryptionkey secret\nencryptionkey =  \t\nencryptionkey\n",
       {}},
      {"keyword tags are special only as tags", "x = echo a  b\n", {{"x", {"echo", "a", "b"}}}},
      {"CR LF line ends", "a = 1\r\nb = 2\r\n", {{"a", {"1"}}, {"b", {"2"}}}},
      {"LF CR line ends", "a = 1\n\rb = 2\n\r", {{"a", {"1"}}, {"b", {"2"}}}},
      {"last line without a line end", "a = 1\nb = 2", {{"a", {"1"}}, {"b", {"2"}}}},
      {"a lone CR is an ordinary character",
       "a = 1\rb = 2\nc = 3\r",
       {{"a", {"1\rb", "=", "2"}}, {"c", {"3\r"}}}},
      // LF, then CR CR LF: the second CR and the LF are one text line end, so
      // the LF takes the first CR and an empty line follows.
      {"LF CR before a CR LF pair", "a = 1 \\\n\r\r\nb = 2\n", {{"a", {"1"}}, {"b", {"2"}}}},
      // CR LF then CR: the pair is the LF, which takes the CR after it.
      {"CR LF CR is one line end", "a = 1 \\\r\n\rb\n", {{"a", {"1", "b"}}}},
      // LF then CR LF: the CR belongs to the pair, so it is no LF CR end.
      {"LF before a CR LF pair is two line ends", "a = \\\n\r\nb = 2\n", {{"a", {}}, {"b", {"2"}}}},
      {"NUL ends a line", "a = 1\0b = 2\n"s, {{"a", {"1"}}, {"b", {"2"}}}},
      {"NUL NUL is an empty line after a continuation",
       "x = a \\\0\0b = 2"s,
       {{"x", {"a"}}, {"b", {"2"}}}},
      {"bytes are not decoded", "t\xe4g = \xff\x80\n", {{"t\xe4g", {"\xff\x80"}}}},
  };
  for (const Row& row : rows) {
    // Names the row in a failure; the check below is not fatal, so the remaining rows still run.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Read(row.content), row.entries);
  }
}

TEST_F(ConfigReaderTest, ReadLineSplitsLinesAsTextWould) {
  struct Row {
    const char* name;
    std::string content;
    std::vector<std::string> lines;  // then -1
  };
  // CR LF is paired first, and an LF may then take a lone CR after it. So "a\r\r\nb" keeps one CR,
  // giving "a\r" and "b", and "a\n\r\n" is an LF followed by a pair, giving "a" and an empty line.
  const Row rows[] = {
      {"empty file", "", {}},
      {"one line end", "\n", {""}},
      {"final line end adds no line", "a\n", {"a"}},
      {"empty lines are lines", "a\n\nb", {"a", "", "b"}},
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"LF CR", "a\n\rb\n\r", {"a", "b"}},
      {"LF CR LF is two ends", "a\n\r\n", {"a", ""}},
      {"CR CR LF keeps one CR", "a\r\r\nb", {"a\r", "b"}},
      {"CR at the end of the file", "a\r", {"a\r"}},
      {"CR CR", "\r\r", {"\r\r"}},
      {"NUL alone", "\0"s, {""}},
      {"NUL takes no CR after it", "a\0\rb"s, {"a", "\rb"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::FILE* file = std::fopen(WriteFile("lines.txt", row.content).c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::vector<std::string> got;
    // Reused for every call, so ReadLine has to replace the old content, not add to it.
    BString line;
    std::int32_t count;
    // The count is the length of the line, so an empty line gives 0 and only the end of the file
    // gives -1.
    while ((count = ConfigReader::ReadLine(file, line)) != -1) {
      EXPECT_EQ(count, line.Length());
      got.emplace_back(line.Text());
      // Stops the test if the end is never reported; no row comes near 100 lines.
      ASSERT_LT(got.size(), 100u);
    }
    // The call that reports the end also empties the line.
    EXPECT_STREQ(line.Text(), "");
    std::fclose(file);
    EXPECT_EQ(got, row.lines);
  }
}

TEST_F(ConfigReaderTest, ReadLineWithoutFileReportsEnd) {
  // Starts with text in it, to show that it is cleared even when there is no file.
  BString line("stale");
  EXPECT_EQ(ConfigReader::ReadLine(nullptr, line), -1);
  EXPECT_STREQ(line.Text(), "");
}

TEST_F(ConfigReaderTest, LongLinesHaveNoLimit) {
  // 1 << 20 is 1048576 bytes, far more than a fixed line buffer would be likely to hold.
  const std::string big(1 << 20, 'k');
  // The 70000 spaces and the two at the end must survive, because echo keeps the rest of its line
  // as one argument.
  const std::string rest = std::string(70000, ' ') + "tail  ";
  auto entries = Read("databases = a " + big + " \\\n" + big + "\nechO " + big + rest + "\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (Expected{"databases", {"a", big, big}}));
  EXPECT_EQ(entries[1], (Expected{"echO", {big + rest}}));
}

TEST_F(ConfigReaderTest, FileThatCannotBeOpenedLeavesListUntouched) {
  // Linux lets a directory be opened for reading and fails only at the read, so this case must
  // still end as a file that cannot be opened, with no descriptor left behind.
  std::filesystem::create_directory(folder + "/sub.cfg");
  const std::string paths[] = {folder + "/missing.cfg", "", folder + "/sub.cfg",
                               folder + "/missing/a.cfg"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // Starts with one entry, so that clearing the list or adding to it would both be noticed.
    std::vector<ConfigEntry> entries(1);
    entries[0].tag = "sentinel";
    const int freeBefore = LowestFreeDescriptor();
    EXPECT_EQ(ConfigReader(path.c_str()).ReadEntries(entries), ErrNoConfigFile);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STREQ(entries[0].tag.Text(), "sentinel");
    EXPECT_TRUE(entries[0].arguments.empty());
    EXPECT_EQ(LowestFreeDescriptor(), freeBefore);
  }
}

TEST_F(ConfigReaderTest, UnreadableFileCannotBeOpened) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const std::string path = WriteFile("locked.cfg", "serverport = 1\n");
  // With all permission bits gone the file can still be removed in TearDown, since that depends on
  // the folder's permissions.
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  std::vector<ConfigEntry> entries;
  EXPECT_EQ(ConfigReader(path.c_str()).ReadEntries(entries), ErrNoConfigFile);
  EXPECT_TRUE(entries.empty());
}

TEST_F(ConfigReaderTest, EveryReadingOpensTheFileAfreshAndClosesIt) {
  const std::string path = WriteFile("server.cfg", "serverport = 1\n");
  // Const, and used for both readings: it holds the path, and the content comes from the file each
  // time.
  const ConfigReader reader(path.c_str());
  EXPECT_STREQ(reader.Path().Text(), path.c_str());
  const int freeBefore = LowestFreeDescriptor();

  std::vector<ConfigEntry> first;
  ASSERT_EQ(reader.ReadEntries(first), kOk);
  EXPECT_EQ(Simplify(first), (std::vector<Expected>{{"serverport", {"1"}}}));

  // Replaces the content under the same path; the second reading must show this and nothing of the
  // first.
  WriteFile("server.cfg", "serverport = 2\necho hi\n");
  std::vector<ConfigEntry> second;
  ASSERT_EQ(reader.ReadEntries(second), kOk);
  EXPECT_EQ(Simplify(second), (std::vector<Expected>{{"serverport", {"2"}}, {"echo", {"hi"}}}));

  EXPECT_EQ(LowestFreeDescriptor(), freeBefore);
}

// Each entry knows the line it starts on, continuation lines counted; a tool
// that asks is told every line dropped for its shape, and why.
TEST_F(ConfigReaderTest, EntriesKnowTheirLineAndDroppedLinesAreReported) {
  const std::string path = WriteFile("lines.cfg",
                                     "serverport = 1\n"
                                     "databases = a.dbf \\\n"
                                     "   b.dbf\n"
                                     "serverport=2\n"
                                     "echo\n"
                                     "  # a comment\n"
                                     "\n"
                                     "idletimeout =\n"
                                     "moviecfgpath for x/\n");
  std::vector<ConfigEntry> entries;
  std::vector<DroppedLine> dropped;
  ConfigReader reader(path.c_str());
  // The reader is given a pointer to the caller's list, which must still exist when ReadEntries
  // runs.
  reader.ReportDroppedLines(&dropped);
  ASSERT_EQ(reader.ReadEntries(entries), kOk);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].line, 1);
  EXPECT_EQ(entries[1].line, 2);
  EXPECT_EQ(entries[2].line, 9);
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[0].line, 4);
  EXPECT_STREQ(dropped[0].text.Text(), "serverport=2");
  EXPECT_EQ(dropped[0].why, DroppedLine::Why::kNoSeparator);
  EXPECT_EQ(dropped[1].line, 5);
  // echo takes no separator, but with no text after it the line is reported under the same reason.
  EXPECT_EQ(dropped[1].why, DroppedLine::Why::kNothingAfterSeparator);
  EXPECT_EQ(dropped[2].line, 8);
  EXPECT_EQ(dropped[2].why, DroppedLine::Why::kNothingAfterSeparator);
  // Without a list to fill, the reading is the same.
  std::vector<ConfigEntry> again;
  ASSERT_EQ(ConfigReader(path.c_str()).ReadEntries(again), kOk);
  EXPECT_EQ(again.size(), 3u);
}

TEST_F(ConfigReaderTest, EntriesAreIndependentCopies) {
  std::vector<ConfigEntry> entries;
  ASSERT_EQ(ConfigReader(WriteFile("a.cfg", "a = x y\n").c_str()).ReadEntries(entries), kOk);
  ASSERT_EQ(entries.size(), 1u);
  // Changes the copy in three ways, to its tag, an argument's text and the number of arguments;
  // none may show in the entry it came from.
  ConfigEntry copy = entries[0];
  copy.tag.Append("!");
  copy.arguments[0] = "changed";
  copy.arguments.pop_back();
  EXPECT_EQ(Simplify(entries), (std::vector<Expected>{{"a", {"x", "y"}}}));
}

}  // namespace
}  // namespace kest::config
