// The real kest-server program, run in a temporary folder with pipes for its
// standard streams: what an operator or a service manager sees.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "server/server_process_support.h"
#include "server/server_test_support.h"

namespace kest::server {
namespace {

using testing::ConnectLoopback;
using testing::FreeLoopbackPort;
using testing::ServerChild;
using testing::TempFolder;

const char* kBinary = KEST_BINARY_DIR "/apps/kest-server/kest-server";

// The server with its standard output on a pipe and its standard error left
// to the test; input on a pipe, or /dev/null when stdinFromDevNull.
class ServerProcess : public ServerChild {
 public:
  explicit ServerProcess(const std::vector<std::string>& args, bool stdinFromDevNull = false)
      : ServerChild(kBinary, args, stdinFromDevNull ? Input::kDevNull : Input::kPipe,
                    Errors::kInherited) {}
  // Sends the signal, reads the output to its end and returns the exit status.
  int StopWith(int signal) { return Stop(signal); }
};

const char* kBanner = "Lumenor Scenar Ambly Server.\n\n";
const char* kListening = " Waiting for incoming connections.\n";

class KestServerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
  }
  std::string Config() const {
    return "serverport = " + std::to_string(port) +
           "\nbindaddress = 127.0.0.1\nconnectionlimit = 10\nlogfilename = kest.log\n"
           "echo configured\n";
  }

  TempFolder folder;
  int port = 0;
};

TEST_F(KestServerProgramTest, RunsAnswersKeysAndStopsCleanlyOnSigterm) {
  folder.Write("Ambly.cfg", Config());
  ServerProcess server({"-C", folder.Path().string()});
  ASSERT_TRUE(server.WaitFor(kListening)) << server.Output();
  EXPECT_EQ(
      server.Output().rfind(std::string(kBanner) + "configured\n# Allocating connections.\n", 0),
      0u)
      << server.Output();

  int client = ConnectLoopback(port);
  ASSERT_GE(client, 0);
  // The client is accepted within a poll or two of connecting; "x" is no key.
  const std::string status =
      "# Number of connections awaiting logon: 1.\n"
      "# Number of movies: 0\n"
      "# Number of connections: 9 available,  1 in use.\n";
  bool reported = false;
  for (int attempt = 0; attempt < 50 && !reported; ++attempt) {
    server.Type("xR");
    reported = server.WaitFor(status, 100);
  }
  EXPECT_TRUE(reported) << server.Output();
  close(client);

  const int exit = server.StopWith(SIGTERM);
  ASSERT_TRUE(WIFEXITED(exit)) << server.Output();
  EXPECT_EQ(WEXITSTATUS(exit), 0);
  // The client left in order, so ending its connection at teardown is quiet.
  EXPECT_EQ(server.Output().find("* Connection function"), std::string::npos) << server.Output();

  // The log file starts at the moment of listening and was closed whole.
  const std::string log = folder.Read("kest.log");
  EXPECT_EQ(log.find("configured"), std::string::npos) << log;
  EXPECT_NE(log.find(kListening), std::string::npos) << log;
  EXPECT_NE(log.find(status), std::string::npos) << log;
}

TEST_F(KestServerProgramTest, FailedStartKeepsRunningUntilInterrupted) {
  folder.Write("Ambly.cfg", "groupsizelimits = @red 2\n");
  ServerProcess server({"-C", folder.Path().string()});
  const std::string expected = std::string(kBanner) +
                               "* Unknown tag in .CFG file: groupsizelimits.\n"
                               "* Error during initialization: -2147216190.\n";
  ASSERT_TRUE(server.WaitFor(expected)) << server.Output();
  server.Type("R");
  ASSERT_TRUE(server.WaitFor("# Number of movies: 0\n")) << server.Output();
  const int exit = server.StopWith(SIGINT);
  ASSERT_TRUE(WIFEXITED(exit));
  EXPECT_EQ(WEXITSTATUS(exit), 0);
}

TEST_F(KestServerProgramTest, EndOfInputIsNoStop) {
  folder.Write("Ambly.cfg", Config());
  for (bool devNull : {false, true}) {
    SCOPED_TRACE(devNull ? "stdin at /dev/null" : "stdin closed");
    ServerProcess server({"-C", folder.Path().string()}, devNull);
    if (!devNull) server.CloseInput();
    ASSERT_TRUE(server.WaitFor(kListening)) << server.Output();
    // Still serving: a client is accepted after the input has ended.
    int client = ConnectLoopback(port);
    EXPECT_GE(client, 0);
    if (client >= 0) close(client);
    const int exit = server.StopWith(SIGHUP);
    ASSERT_TRUE(WIFEXITED(exit)) << server.Output();
    EXPECT_EQ(WEXITSTATUS(exit), 0);
  }
}

TEST_F(KestServerProgramTest, MissingConfigurationIsReported) {
  ServerProcess server({"-C", folder.Path().string()});
  ASSERT_TRUE(
      server.WaitFor(std::string(kBanner) + "* Error during initialization: -2147216177.\n"))
      << server.Output();
  const int exit = server.StopWith(SIGTERM);
  ASSERT_TRUE(WIFEXITED(exit));
  EXPECT_EQ(WEXITSTATUS(exit), 0);
}

TEST_F(KestServerProgramTest, HelpAndVersionPrintAndExit) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    ServerProcess server({option});
    const int exit = server.StopWith(0);
    ASSERT_TRUE(WIFEXITED(exit));
    EXPECT_EQ(WEXITSTATUS(exit), 0);
    EXPECT_NE(server.Output().find("kest-server"), std::string::npos);
    EXPECT_EQ(server.Output().find("Lumenor"), std::string::npos);
  }
}

}  // namespace
}  // namespace kest::server
