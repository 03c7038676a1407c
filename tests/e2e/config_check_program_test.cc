// The configuration check as the program runs it, `kest-server --check`: its
// exit status follows the problems found, and a check never starts the server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "e2e/server_process_support.h"
#include "support/server_scope.h"

namespace kest::server {
namespace {

class ConfigCheckTest : public ::testing::Test {
 protected:
  testing::TempFolder folder;
};

TEST_F(ConfigCheckTest, TheProgramExitsOneOnProblemsAndZeroWithout) {
  const std::string binary = KEST_BINARY_DIR "/apps/kest-server/kest-server";
  struct Row {
    const char* config;  // null: no Ambly.cfg
    int status;
    const char* says;
  };
  const Row rows[] = {
      {"serverport = 4000\n", 0, "Files checked: 1, tables opened: 0. No problems found.\n"},
      {"serverport = abc\n", 1, "Ambly.cfg:1: serverport takes a whole number, not abc.\n"},
      {nullptr, 1, "Ambly.cfg: * Cannot open Ambly.cfg: No such file or directory.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config != nullptr ? row.config : "no file");
    std::filesystem::remove("Ambly.cfg");
    if (row.config != nullptr) folder.Write("Ambly.cfg", row.config);
    testing::ServerChild check(binary, {"--check", "-C", folder.Path().string()},
                               testing::ServerChild::Input::kDevNull,
                               testing::ServerChild::Errors::kWithOutput);
    const int status = check.Stop(0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), row.status);
    EXPECT_EQ(check.Output().rfind(row.says, 0), 0u) << check.Output();
    // A check never starts the server.
    EXPECT_EQ(check.Output().find("Lumenor"), std::string::npos);
  }
}

}  // namespace
}  // namespace kest::server
