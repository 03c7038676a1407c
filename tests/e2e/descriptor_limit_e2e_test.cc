// The real kest-server program started with fewer descriptors than its
// connection limit needs: it says so at start and keeps the pool to what it
// can serve.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "e2e/server_process_support.h"
#include "support/server_scope.h"

namespace kest::server {
namespace {

using testing::FreeLoopbackPort;
using testing::ServerChild;
using testing::TempFolder;

TEST(DescriptorLimitProgramTest, PoolIsCappedToTheDescriptorLimitWithAWarning) {
  TempFolder folder;
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  folder.Write("Ambly.cfg", "serverport = " + std::to_string(port) +
                                "\nbindaddress = 127.0.0.1\nconnectionlimit = 1000\n");
  const std::string binary = KEST_BINARY_DIR "/apps/kest-server/kest-server";
  // Soft and hard limit 256: the server cannot raise it.
  ServerChild server(
      "/bin/sh", {"-c", "ulimit -n 256 && exec \"$0\" -C \"$1\"", binary, folder.Path().string()},
      ServerChild::Input::kPipe, ServerChild::Errors::kWithOutput);
  ASSERT_TRUE(server.WaitFor(" Waiting for incoming connections.\n")) << server.Output();
  const std::string out = server.Output();
  EXPECT_NE(out.find("* Connection limit 1000 is more than the descriptor limit 256 allows; "
                     "the pool holds 192 connections.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n# Allocated 192 connections.\n"), std::string::npos) << out;
  server.Stop(SIGTERM);
}

}  // namespace
}  // namespace kest::server
