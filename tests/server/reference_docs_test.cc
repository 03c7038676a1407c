// The reference documents against the code: docs/commands.md names every
// command of the command table (and the server commands' default levels),
// docs/configuration.md every key the two kinds of file accept, and the
// example files show every key. A command or key added without its text, or
// a text left behind by a removed one, fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "movies/command_table.h"
#include "movies/movie.h"
#include "server/c_kest.h"
#include "support/server_scope.h"

namespace kest::server {
namespace {

using testing::ServerScope;

// A file that cannot be opened gives an empty string, not an error, so each test has to notice it:
// the section checks fail on a missing heading, and the example test asserts that the text is not
// empty.
std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(KEST_SOURCE_DIR) + "/" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Lower(std::string text) {
  // tolower is defined only for unsigned char values and EOF, so the lambda takes each byte as
  // unsigned char; a plain char could be negative for non-ASCII text.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The names of the "### `name`" headings under each "## " section.
std::map<std::string, std::vector<std::string>> Headings(const std::string& text) {
  std::map<std::string, std::vector<std::string>> sections;
  std::string section;
  std::istringstream lines(text);
  static const std::regex heading("^### `([^`]+)`\\s*$");
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    // A "### " line does not pass this test, as its third character is "#" and not a space. A
    // section gets a map entry only with its first name, so a section without names is missing
    // from the result.
    if (line.rfind("## ", 0) == 0) {
      section = line.substr(3);
    } else if (std::regex_match(line, match, heading)) {
      sections[section].push_back(match[1]);
    }
  }
  return sections;
}

// As sets, the names compare without regard to case, order or repeats.
std::set<std::string> LowerSet(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const std::string& name : names) out.insert(Lower(name));
  return out;
}

std::set<std::string> LowerSet(const std::vector<BString>& names) {
  std::set<std::string> out;
  for (const BString& name : names) out.insert(Lower(name.Text()));
  return out;
}

TEST(ReferenceDocsTest, CommandsDocumentEveryCommandOfTheTableOnce) {
  const auto sections = Headings(ReadSource("docs/commands.md"));
  ASSERT_TRUE(sections.count("Server commands"));
  ASSERT_TRUE(sections.count("Database commands"));
  // A copy, since the database commands are appended to it and the parsed sections are const.
  std::vector<std::string> documented = sections.at("Server commands");
  const auto& database = sections.at("Database commands");
  documented.insert(documented.end(), database.begin(), database.end());

  ServerScope<> server;  // the keyword texts the table is built from
  movies::CommandTable::Acquire();
  const movies::CommandTable* table = movies::CommandTable::Instance();
  ASSERT_NE(table, nullptr);
  for (const std::string& name : documented) {
    SCOPED_TRACE(name);
    EXPECT_NE(table->Find(BString(name.c_str())), nullptr) << "documented, but no such command";
  }
  // Every name found and as many names as commands: the same set.
  EXPECT_EQ(std::set<std::string>(documented.begin(), documented.end()).size(), documented.size());
  // The count is what catches an undocumented command: the loop above only shows that each
  // documented name exists. Repeats are checked first because one could stand in for a missing
  // name, as A, B, B would for a table of A, B, C.
  EXPECT_EQ(static_cast<std::int32_t>(documented.size()), table->Size())
      << "a command of the table has no section in docs/commands.md";
  movies::CommandTable::Release();
}

TEST(ReferenceDocsTest, ServerCommandLevelsInTheDocsAreTheDefaults) {
  const std::string text = ReadSource("docs/commands.md");
  // Takes table rows such as "| `SomeName` | 20 | text", giving SomeName and 20. The header and
  // the dashed line under it have no backquoted name and do not match.
  static const std::regex row("^\\| `([A-Za-z]+)` \\| ([0-9]+) ");
  std::map<std::string, int> documented;
  std::istringstream lines(text.substr(0, text.find("## Database commands")));
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, match, row)) documented[match[1]] = std::stoi(match[2]);
  }
  ServerScope<> server;
  const config::CommandLevelTable& levels = server->CommandLevels();
  // The two commands without a row make up the difference: 30 levels need 28 rows. An equal count
  // also means that a row for a command no longer leveled cannot go unnoticed once the loop has
  // found the others.
  ASSERT_EQ(static_cast<std::int32_t>(documented.size()) + 2, levels.Size())
      << "every leveled server command has a row (DisableUser and EnableUser have none)";
  for (std::int32_t i = 0; i < levels.Size(); ++i) {
    const std::string name = levels.At(i).name.Text();
    if (name == "DisableUser" || name == "EnableUser") continue;
    SCOPED_TRACE(name);
    // This has to come before the lookup below, where operator[] would insert a missing name with
    // level 0.
    ASSERT_TRUE(documented.count(name));
    EXPECT_EQ(documented[name], levels.At(i).level);
  }
}

TEST(ReferenceDocsTest, ConfigurationDocumentsEveryKeyOfBothFiles) {
  const auto sections = Headings(ReadSource("docs/configuration.md"));
  ASSERT_TRUE(sections.count("Keys of Ambly.cfg"));
  ASSERT_TRUE(sections.count("Keys of a movie file"));
  ASSERT_TRUE(sections.count("Table keys (both files)"));
  const auto& tableKeys = sections.at("Table keys (both files)");

  // The table keys are accepted in both kinds of file but documented once, so they are added to
  // each list before comparing.
  std::vector<std::string> serverDocumented = sections.at("Keys of Ambly.cfg");
  serverDocumented.insert(serverDocumented.end(), tableKeys.begin(), tableKeys.end());
  std::vector<std::string> movieDocumented = sections.at("Keys of a movie file");
  movieDocumented.insert(movieDocumented.end(), tableKeys.begin(), tableKeys.end());

  ServerScope<> server;
  // Set equality fails both ways, on an undocumented key and on a documented one that is no longer
  // accepted.
  EXPECT_EQ(LowerSet(serverDocumented), LowerSet(server->ServerConfigKeywords()));
  EXPECT_EQ(LowerSet(movieDocumented), LowerSet(movies::Movie::ConfigKeywords()));
}

// Each key stands in its example file, as a setting or as a commented one.
TEST(ReferenceDocsTest, ExampleFilesShowEveryKey) {
  struct Row {
    const char* file;
    std::vector<BString> keys;
  };
  // Made before the rows, whose initializers already ask the server for its keywords.
  ServerScope<> server;
  const Row rows[] = {
      {"examples/Ambly.cfg", server->ServerConfigKeywords()},
      {"examples/movies/chat.cfg", movies::Movie::ConfigKeywords()},
  };
  for (const Row& row : rows) {
    const std::string text = Lower(ReadSource(row.file));
    ASSERT_FALSE(text.empty()) << row.file;
    for (const BString& key : row.keys) {
      SCOPED_TRACE(std::string(row.file) + ": " + key.Text());
      // The key must begin a line, at most after "#" and one space, and be followed by a space or
      // a line end. For a key "port", "port = 1" and "# port = 1" match, while "ports = 1" and
      // "the port = 1" do not. Both sides are lower-cased, so case does not matter.
      const std::regex shown("(^|\\n)#? ?" + Lower(key.Text()) + "( |\\n)");
      EXPECT_TRUE(std::regex_search(text, shown));
    }
  }
}

}  // namespace
}  // namespace kest::server
