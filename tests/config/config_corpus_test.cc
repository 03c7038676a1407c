#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config_reader.h"

namespace kest::config {
namespace {

// The fuzz target's checked-in corpus doubles as a set of realistic files: each
// one must read without error and yield settings.
TEST(ConfigCorpusTest, EveryCorpusFileReads) {
  const std::filesystem::path corpus =
      std::filesystem::path(KEST_SOURCE_DIR) / "fuzz" / "corpus" / "config_reader";
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  int files = 0;
  for (const auto& item : std::filesystem::directory_iterator(corpus)) {
    if (!item.is_regular_file()) continue;
    SCOPED_TRACE(item.path().string());
    ++files;
    std::vector<ConfigEntry> entries;
    EXPECT_EQ(ConfigReader(item.path().c_str()).ReadEntries(entries), kOk);
    EXPECT_FALSE(entries.empty());
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace kest::config
