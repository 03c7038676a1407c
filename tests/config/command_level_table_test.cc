/*
 * Checks the table that gives each command index a name and a required level: how it grows, how a
 * user's level is compared, how a level is changed by name, and that copies share nothing. Levels
 * are signed 8-bit values, which decides both the comparison and what happens to a larger number.
 */
#include "config/command_level_table.h"

#include <gtest/gtest.h>

namespace kest::config {
namespace {

// Resize takes the number of entries to add, not the new size: 3 and then 2 give 5, and the first
// three keep level 20.
TEST(CommandLevelTableTest, ResizeAppendsUnnamedEntriesAtTheLevel) {
  CommandLevelTable table;
  ASSERT_EQ(table.Resize(3, 20), kOk);
  ASSERT_EQ(table.Resize(2, 7), kOk);
  ASSERT_EQ(table.Size(), 5);
  for (std::int32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table.At(i).name.Length(), 0);
    EXPECT_EQ(table.At(i).level, i < 3 ? 20 : 7);
  }
}

// A user passes when user >= required. Read as unsigned, -1 would be 255 and pass a requirement of
// 0; an 8-bit difference would wrap -128 - 127 to 1 and let the last row through.
TEST(CommandLevelTableTest, IsAllowedComparesSignedEightBitLevels) {
  struct Row {
    const char* name;
    std::int8_t user;
    std::int8_t required;
    bool allowed;
  };
  const Row rows[] = {
      {"just below", 79, 80, false},
      {"equal", 80, 80, true},
      {"above", 100, 20, true},
      {"negative user", -1, 0, false},
      {"negative requirement", -5, -10, true},
      {"extremes", -128, 127, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CommandLevelTable table;
    ASSERT_EQ(table.Resize(1, 0), kOk);
    table.Set(0, row.required, "Cmd");
    EXPECT_EQ(table.IsAllowed(row.user, 0), row.allowed);
  }
}

TEST(CommandLevelTableTest, SetLevelByNameIsExactAndChangesOnlyTheFirstMatch) {
  CommandLevelTable table;
  ASSERT_EQ(table.Resize(3, 20), kOk);
  table.Set(0, 80, "DisableMovie");
  table.Set(1, 20, "GetGroupList");
  // The same name twice, to show that the search stops at index 1.
  table.Set(2, 20, "GetGroupList");

  EXPECT_FALSE(table.SetLevelByName("getgrouplist", 50));
  EXPECT_FALSE(table.SetLevelByName("GetGroupListX", 50));
  EXPECT_EQ(table.At(1).level, 20);

  EXPECT_TRUE(table.SetLevelByName("GetGroupList", 50));
  EXPECT_EQ(table.At(1).level, 50);
  EXPECT_EQ(table.At(2).level, 20);
  EXPECT_EQ(table.At(0).level, 80);

  // Levels are stored in 8 bits: 300 keeps its low byte.
  EXPECT_TRUE(table.SetLevelByName("DisableMovie", 300));
  // 300 is 0x12C, and its low byte 0x2C is 44.
  EXPECT_EQ(table.At(0).level, static_cast<std::int8_t>(300 & 0xFF));
}

TEST(CommandLevelTableTest, CopyIsIndependent) {
  CommandLevelTable original;
  ASSERT_EQ(original.Resize(1, 0), kOk);
  original.Set(0, 20, "JoinGroup");

  CommandLevelTable copy = original;
  EXPECT_TRUE(copy.SetLevelByName("JoinGroup", 90));
  copy.Set(0, 90, "Renamed");

  EXPECT_EQ(original.At(0).level, 20);
  EXPECT_EQ(original.At(0).name, BString("JoinGroup"));
  EXPECT_EQ(copy.At(0).name, BString("Renamed"));
}

}  // namespace
}  // namespace kest::config
