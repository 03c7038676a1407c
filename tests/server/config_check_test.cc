// The configuration check of `kest-server --check`: each kind of mistake is
// reported with its file and line, and a good configuration passes (the
// program's exit status: tests/e2e/config_check_program_test.cc).
#include "server/config_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/table_file_support.h"
#include "support/server_scope.h"

namespace kest::server {
namespace {

using testing::CreateTable;
using testing::CreateUserTable;
using testing::TempFolder;

// The lines are joined with nothing between them, so each must bring its own line end. The
// expected texts compared against this end every line, the summary included, in "\n".
std::string Report(const ConfigCheckResult& result) {
  std::string text;
  for (const BString& line : result.report) text += line.Text();
  return text;
}

// Each test starts from a new folder that holds two tables: users.dbf with one user, and
// scores.dbf with the fields PLAYER and SCORE. The tables and the movies directory are made by
// relative name while configuration files go through folder.Write, so the tests count on both ways
// reaching the same place. CheckConfiguration takes no path either.
class ConfigCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateUserTable("users.dbf", {{"admin", "pw", "80"}});
    CreateTable("scores.dbf", {{"PLAYER", 'C', 16}, {"SCORE", 'N', 8}}, {}, {{"alice", "5"}});
  }
  TempFolder folder;
};

TEST_F(ConfigCheckTest, AGoodConfigurationHasNoProblems) {
  std::filesystem::create_directory("movies");
  folder.Write("Ambly.cfg",
               "serverport = 9999\n"
               "bindaddress = 127.0.0.1\n"
               "usercontroldatabase = users.dbf\nuseridfield = USERID\n"
               "userpasswordfield = PASSWORD\nuserlevelfield = LEVEL\n"
               "databases = scores.dbf\n"
               "databaseuserlevels = scores.dbf\n"
               "userlevel = writing SCORE to 30\nuserlevel = Pack to 80\n"
               "userlevel for GetGroupList = 20\n"
               "moviecfgpath = movies/\nallowmovies = chat\n");
  // The same groupsizelimits key is an unknown tag in Ambly.cfg, as a row of the next test shows;
  // it belongs in a movie file.
  folder.Write("movies/chat.cfg", "connectionlimit = 5\ngroupsizelimits = @red 2 @blue 3\n");
  const ConfigCheckResult result = CheckConfiguration();
  EXPECT_EQ(result.problems, 0) << Report(result);
  // The two files are Ambly.cfg and movies/chat.cfg. The two tables are users.dbf and scores.dbf;
  // scores.dbf is named by both databases and databaseuserlevels but counts once.
  EXPECT_EQ(result.files, 2);
  EXPECT_EQ(result.tables, 2);
  // Even a configuration without problems yields a report, made up of the summary line alone.
  EXPECT_EQ(Report(result), "Files checked: 2, tables opened: 2. No problems found.\n");
}

// Each row is a mistake the server itself passes over or only names vaguely;
// the check gives the line and what is wrong with it.
TEST_F(ConfigCheckTest, EachMistakeIsReportedWithFileAndLine) {
  struct Row {
    const char* line;
    const char* report;
  };
  const Row rows[] = {
      {"serverport=19002",
       "Ambly.cfg:2: the line is ignored: \"=\" or \"for\" must stand between blanks after the "
       "key: serverport=19002\n"},
      {"databases =",
       "Ambly.cfg:2: the line is ignored: no value follows the separator: databases =\n"},
      {"serverport = abc", "Ambly.cfg:2: serverport takes a whole number, not abc.\n"},
      {"serverport = 70000",
       "Ambly.cfg:2: serverport 70000 is out of range; it takes 1 to 65535.\n"},
      {"connectionlimit = abc", "Ambly.cfg:2: connectionlimit takes a whole number, not abc.\n"},
      {"connectionlimit = 0",
       "Ambly.cfg:2: connectionlimit 0 is out of range; it takes 1 to 2147483647.\n"},
      {"connectionlimit = -1",
       "Ambly.cfg:2: connectionlimit -1 is out of range; it takes 1 to 2147483647.\n"},
      {"showlogonmessages = on", "Ambly.cfg:2: showlogonmessages takes a whole number, not on.\n"},
      {"maxpendingperaddress = -1",
       "Ambly.cfg:2: maxpendingperaddress -1 is out of range; it takes 0 to 2147483647.\n"},
      {"bindaddress = 10.0.0", "Ambly.cfg:2: * The bindaddress 10.0.0 is not an IPv4 address.\n"},
      {"frobnicate = 1", "Ambly.cfg:2: * Unknown tag in .CFG file: frobnicate.\n"},
      // A key with rules of its own is judged by the server's own reading.
      {"clusterredis = 127.0.0.1",
       "Ambly.cfg:2: * clusterredis takes HOST:PORT (an IPv4 address or a name, and a port), not "
       "127.0.0.1.\n"},
      {"groupsizelimits = @red 2", "Ambly.cfg:2: * Unknown tag in .CFG file: groupsizelimits.\n"},
      {"databases = nosuch.dbf",
       "Ambly.cfg:2: * Cannot open nosuch.dbf: No such file or directory.\n"},
      {"logfilename = no/such/folder/kest.log",
       "Ambly.cfg:2: * Cannot open no/such/folder/kest.log: No such file or directory.\n"},
      {"userlevel for GetGroupLst = 50",
       "Ambly.cfg:2: userlevel names GetGroupLst, which is no command of this file's levels or "
       "of table -.\n"},
      {"userlevel for GetGroupList = 101",
       "Ambly.cfg:2: userlevel 101 is out of range; it takes 0 to 100.\n"},
      {"userlevel for GetGroupList", "Ambly.cfg:2: userlevel needs at least 3 values.\n"},
      {"userlevel = reading PLAYER to 30",
       "Ambly.cfg:2: * Current database not set for UserLevel command in the config file.\n"},
      {"databaseuserlevels = nosuch.dbf",
       "Ambly.cfg:2: * Error with DatabaseUserLevels in config file; can't match database name "
       "nosuch.dbf.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // The file is written anew for every row, so no mistake carries over to the next. The comment
    // line at its head also shows that comments count when lines are numbered.
    folder.Write("Ambly.cfg", std::string("# one line to check\n") + row.line + "\n");
    const ConfigCheckResult result = CheckConfiguration();
    EXPECT_EQ(result.problems, 1);
    // Two lines are one problem and the summary. The assertion is fatal because report[0] is read
    // next; a row that fails here ends the test, and the rows after it are not tried.
    ASSERT_EQ(result.report.size(), 2u) << Report(result);
    EXPECT_EQ(std::string(result.report[0].Text()), row.report);
  }
}

TEST_F(ConfigCheckTest, TableFieldsAndLevelsAreCheckedAgainstTheTables) {
  folder.Write("Ambly.cfg",
               "usercontroldatabase = users.dbf\n"
               "useridfield = USER\n"
               "userpasswordfield = PASSWORD\n"
               "databases = scores.dbf\n"
               "databaseuserlevels = scores.dbf\n"
               "userlevel = writing NOFIELD to 30\n"
               "userlevel = Skip to 30\n"
               "userlevel = NoCommand to 30\n");
  const ConfigCheckResult result = CheckConfiguration();
  EXPECT_EQ(Report(result),
            "Ambly.cfg:2: useridfield names the field USER, which table users.dbf lacks.\n"
            "Ambly.cfg:6: userlevel names the field NOFIELD, which table scores.dbf lacks.\n"
            "Ambly.cfg:8: userlevel names NoCommand, which is no command of this file's levels "
            "or of table scores.dbf.\n"
            "Files checked: 1, tables opened: 2. Problems found: 3.\n");
}

// A movie file is found in two ways: chat through allowmovies, and game only because its file lies
// in the folder of moviecfgpath. lobby has no file, which is no problem, and notes.txt is passed
// over for not being a .cfg file. That makes three files with Ambly.cfg.
TEST_F(ConfigCheckTest, MovieFilesOfAllowMoviesAndOfTheFolderAreChecked) {
  std::filesystem::create_directory("movies");
  folder.Write("Ambly.cfg", "moviecfgpath = movies/\nallowmovies = chat lobby\n");
  folder.Write("movies/chat.cfg", "connectionlimit = abc\nserverport = 1\n");
  // The second line holds two mistakes and gets two reports: red is no group name, and x is no
  // number for @blue. A bad name therefore does not end the reading of the pairs after it.
  folder.Write("movies/game.cfg", "idletimeout = -5\ngroupsizelimits = red 2 @blue x\n");
  folder.Write("movies/notes.txt", "not a movie file\n");
  const ConfigCheckResult result = CheckConfiguration();
  // The whole report is compared, so the order counts too: chat before game, and within a file by
  // line. The five problems are two from chat.cfg and three from game.cfg.
  EXPECT_EQ(Report(result),
            "movies/chat.cfg:1: connectionlimit takes a whole number, not abc.\n"
            "movies/chat.cfg:2: * Unknown tag in .CFG file: serverport.\n"
            "movies/game.cfg:1: idletimeout -5 is out of range; it takes 0 to 2147483647.\n"
            "movies/game.cfg:2: groupsizelimits: red is no user group name (a name that starts "
            "with @, other than @AllUsers).\n"
            "movies/game.cfg:2: groupsizelimits takes a whole number, not x.\n"
            "Files checked: 3, tables opened: 0. Problems found: 5.\n");
}

}  // namespace
}  // namespace kest::server
