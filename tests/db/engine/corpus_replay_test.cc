// Replays the checked-in seeds of the table-open fuzz target: each holds a real table (and the
// engine's own index for one), which must open, read and check cleanly from memory.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/engine/engine_result.h"
#include "db/engine/engine_test_support.h"
#include "db/engine/memory_file_system.h"
#include "db/engine/table.h"

namespace kest::db::engine {
namespace {

TEST(CorpusReplayTest, SeedsOpenAndCheck) {
  std::string folder = std::string(KEST_SOURCE_DIR) + "/fuzz/corpus/table_open";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::string bytes = testing::ReadFile(entry.path().string());
    ASSERT_GE(bytes.size(), 2u);
    size_t dbfLength =
        static_cast<uint8_t>(bytes[0]) | static_cast<size_t>(static_cast<uint8_t>(bytes[1])) << 8;
    ASSERT_LE(dbfLength + 2, bytes.size());
    MemoryFileSystem fs;
    fs.Put("t.dbf", bytes.substr(2, dbfLength));
    if (bytes.size() > dbfLength + 2) fs.Put("t.cdx", bytes.substr(2 + dbfLength));
    Context ctx(fs);
    int rc;
    auto t = Table::Open(ctx, "t.dbf", &rc);
    ASSERT_EQ(kOk, rc) << ResultText(rc);
    long n = 0;
    for (rc = t->Top(); rc == kOk; rc = t->Skip(1)) ++n;
    EXPECT_EQ(kEof, rc);
    EXPECT_EQ(t->RecCount(), n);
    std::vector<std::string> problems;
    EXPECT_EQ(kOk, t->Check(&problems));
    ++seen;
  }
  EXPECT_GE(seen, 4);
}

}  // namespace
}  // namespace kest::db::engine
