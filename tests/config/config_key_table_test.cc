/*
 * Checks how ConfigKeyTable hands parsed entries to the handlers registered for their tags. Apply
 * goes through the entries in order and stops at the first unknown tag or failing handler,
 * returning its code; what was applied before that stays applied. The handlers here write to a
 * shared list, so each test can see which ones ran, in what order and with which argument.
 */
#include "config/config_key_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "support/log_capture.h"

namespace kest::config {
namespace {

// Builds an entry by hand, so these tests do not depend on the file reader.
ConfigEntry Entry(const char* tag, std::vector<const char*> args) {
  ConfigEntry entry;
  entry.tag = tag;
  for (const char* a : args) entry.arguments.emplace_back(a);
  return entry;
}

class ConfigKeyTableTest : public ::testing::Test {
 protected:
  // Two handlers record their call, and three fail in different ways: a returned code, an
  // SException carrying a code, and a thrown int that carries none.
  void SetUp() override {
    table.Add("serverport", [this](const ConfigEntry& e) -> Code {
      applied.push_back(std::string("port:") + e.arguments[0].Text());
      return kOk;
    });
    table.Add("useridfield", [this](const ConfigEntry& e) -> Code {
      applied.push_back(std::string("id:") + e.arguments[0].Text());
      return kOk;
    });
    table.Add("fails", [](const ConfigEntry&) -> Code { return ErrBadGroupName; });
    table.Add("throws", [](const ConfigEntry&) -> Code { throw SException(ErrDatabase); });
    table.Add("crashes", [](const ConfigEntry&) -> Code { throw 42; });
  }

  kest::testing::LogCapture sink;
  ConfigKeyTable table;
  std::vector<std::string> applied;
};

TEST_F(ConfigKeyTableTest, AppliesInFileOrderMatchingTagsWithoutCase) {
  std::vector<ConfigEntry> entries = {Entry("SERVERPORT", {"4000"}), Entry("UserIdField", {"NAME"}),
                                      Entry("serverPort", {"5000"})};
  EXPECT_EQ(table.Apply(entries), kOk);
  EXPECT_EQ(applied, (std::vector<std::string>{"port:4000", "id:NAME", "port:5000"}));
  EXPECT_EQ(sink.Text(), "");
}

// The handler reads arguments[0] without looking at the size, so Apply has to supply an empty
// argument when the line gave none.
TEST_F(ConfigKeyTableTest, LineWithoutArgumentsGetsOneEmptyArgument) {
  std::vector<ConfigEntry> entries = {Entry("serverport", {})};
  EXPECT_EQ(table.Apply(entries), kOk);
  EXPECT_EQ(applied, (std::vector<std::string>{"port:"}));
}

TEST_F(ConfigKeyTableTest, UnknownTagIsLoggedAsWrittenAndStopsTheReading) {
  std::vector<ConfigEntry> entries = {Entry("serverport", {"1"}), Entry("NotifyDisconnect", {"@x"}),
                                      Entry("serverport", {"2"})};
  EXPECT_EQ(table.Apply(entries), ErrConfig);
  // The entry before the unknown tag keeps its effect, and the one after it is never reached.
  EXPECT_EQ(applied, (std::vector<std::string>{"port:1"}));
  EXPECT_EQ(sink.Text(), "* Unknown tag in .CFG file: NotifyDisconnect.\n");
}

TEST_F(ConfigKeyTableTest, FirstFailureEndsTheReadingWithItsCode) {
  struct Row {
    const char* tag;
    Code expected;
  };
  // A returned code and the code in an SException come back unchanged; any other exception becomes
  // ErrFailed and does not leave Apply.
  const Row rows[] = {{"fails", ErrBadGroupName}, {"throws", ErrDatabase}, {"crashes", ErrFailed}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tag);
    // The rows share one fixture, so the calls of the row before must go.
    applied.clear();
    std::vector<ConfigEntry> entries = {Entry("serverport", {"1"}), Entry(row.tag, {"x"}),
                                        Entry("serverport", {"2"})};
    EXPECT_EQ(table.Apply(entries), row.expected);
    EXPECT_EQ(applied, (std::vector<std::string>{"port:1"}));
  }
  // The failure is told by the code alone; unlike an unknown tag, it writes no log line.
  EXPECT_EQ(sink.Text(), "");
}

TEST_F(ConfigKeyTableTest, FirstKeywordAddedWins) {
  // Differs from the first keyword only in case, so it counts as the same one and its handler is
  // not called.
  table.Add("SERVERPORT", [this](const ConfigEntry&) -> Code {
    applied.push_back("second");
    return kOk;
  });
  std::vector<ConfigEntry> entries = {Entry("serverport", {"7"})};
  EXPECT_EQ(table.Apply(entries), kOk);
  EXPECT_EQ(applied, (std::vector<std::string>{"port:7"}));
}

}  // namespace
}  // namespace kest::config
