// The real kest-server program, run in a temporary folder with pipes for its
// standard streams: what an operator or a service manager sees.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/server_process_support.h"
#include "support/server_scope.h"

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

// A start that fails ends the program with status 1 on its own, after the
// classic lines and one that names the cause and where it lies.
TEST_F(KestServerProgramTest, EveryFailedStartExitsOneAndNamesItsCause) {
  const std::string p = std::to_string(port);
  const std::string head = "serverport = " + p + "\nbindaddress = 127.0.0.1\n";
  const std::string initError = "* Error during initialization: ";
  struct Row {
    const char* name;
    std::string config;  // empty: no Ambly.cfg at all
    std::string expected;
  };
  const Row rows[] = {
      {"no Ambly.cfg", "",
       initError + "-2147216177.\n* Cannot open Ambly.cfg: No such file or directory.\n"},
      {"unknown key", head + "groupsizelimits = @red 2\n",
       "* Unknown tag in .CFG file: groupsizelimits.\n" + initError +
           "-2147216190.\n* The line at fault: Ambly.cfg, line 3 (groupsizelimits).\n"},
      {"bad level line", head + "\n# levels\nuserlevel for NoSuchCommand = 50\n",
       "* Unreadable UserLevel command in config file.\n" + initError +
           "-2147216190.\n* The line at fault: Ambly.cfg, line 5 (userlevel).\n"},
      {"table that cannot be opened", head + "databases = missing.dbf\n",
       "* Problems opening database missing.dbf.\n" + initError +
           "-2147216191.\n* The line at fault: Ambly.cfg, line 3 (databases).\n"
           "* Cannot open missing.dbf: No such file or directory.\n"},
      {"log file that cannot be opened", head + "logfilename = no/such/folder/kest.log\n",
       initError +
           "-2147216190.\n* Cannot open no/such/folder/kest.log: No such file or directory.\n"},
      {"port in use", head, "* Cannot listen on 127.0.0.1:" + p + ": Address already in use.\n"},
      {"bad bindaddress", "serverport = " + p + "\nbindaddress = 300.1.2.3\n",
       "* The bindaddress 300.1.2.3 is not an IPv4 address.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(folder.Path() / "Ambly.cfg");
    if (!row.config.empty()) folder.Write("Ambly.cfg", row.config);
    // The port is taken by a listener of the test's own for the one row.
    int blocker = -1;
    if (std::string(row.name) == "port in use") blocker = testing::ListenLoopback(port);
    ServerProcess server({"-C", folder.Path().string()});
    const int exit = server.StopWith(0);
    if (blocker >= 0) close(blocker);
    ASSERT_TRUE(WIFEXITED(exit)) << server.Output();
    EXPECT_EQ(WEXITSTATUS(exit), 1) << server.Output();
    EXPECT_NE(server.Output().find(row.expected), std::string::npos) << server.Output();
    EXPECT_EQ(server.Output().find("stopped by"), std::string::npos) << server.Output();
  }
}

// On a terminal the full screen stays up after a failed start, showing why,
// and the program exits 1 at the next key or signal.
TEST_F(KestServerProgramTest, FullScreenKeepsAFailedStartUpUntilAKeyOrSignal) {
  for (bool byKey : {true, false}) {
    SCOPED_TRACE(byKey ? "a key" : "SIGTERM");
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("TERM", "xterm", 1);
      execl(kBinary, kBinary, "-C", folder.Path().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string seen;
    const auto readFor = [&](const std::string& text, int milliseconds) {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
      while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{terminal, POLLIN, 0};
        if (poll(&ready, 1, 50) != 1) continue;
        char buffer[4096];
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
      }
      return seen.find(text) != std::string::npos;
    };
    // No Ambly.cfg in the folder.
    EXPECT_TRUE(readFor("Press any key to exit.", 10000)) << seen;
    EXPECT_NE(seen.find("Cannot open Ambly.cfg"), std::string::npos) << seen;
    // Still up a while later: the operator reads the screen.
    readFor("\x01never", 300);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
    if (byKey) {
      ASSERT_EQ(write(terminal, "x", 1), 1);
    } else {
      kill(pid, SIGTERM);
    }
    // Bounded: 10 s at most. The terminal is drained meanwhile, so that the
    // program never waits on a full terminal while it ends.
    bool exited = false;
    for (int i = 0; i < 400 && !exited; ++i) {
      pollfd ready{terminal, POLLIN, 0};
      if (poll(&ready, 1, 25) == 1) {
        char buffer[4096];
        if (read(terminal, buffer, sizeof buffer) <= 0) usleep(25 * 1000);
      }
      exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    close(terminal);
    ASSERT_TRUE(exited);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }
}

TEST_F(KestServerProgramTest, ShowsWhereItListensAndHowItStopped) {
  folder.Write("Ambly.cfg", Config());
  // The command line's port wins over the file's.
  const int other = FreeLoopbackPort();
  ASSERT_GT(other, 0);
  ServerProcess server({"-C", folder.Path().string(), "-p", std::to_string(other)});
  const std::string listening = "# Listening on 127.0.0.1:" + std::to_string(other) + ".\n";
  ASSERT_TRUE(server.WaitFor(listening)) << server.Output();
  const std::string output = server.Output();
  EXPECT_NE(output.find(std::string(kListening) + listening), std::string::npos) << output;
  int client = ConnectLoopback(other);
  EXPECT_GE(client, 0);
  if (client >= 0) close(client);

  const int exit = server.StopWith(SIGTERM);
  ASSERT_TRUE(WIFEXITED(exit)) << server.Output();
  EXPECT_EQ(WEXITSTATUS(exit), 0);
  EXPECT_NE(server.Output().find(" Server stopped by SIGTERM.\n"), std::string::npos)
      << server.Output();
  EXPECT_NE(folder.Read("kest.log").find(" Server stopped by SIGTERM.\n"), std::string::npos);
}

TEST_F(KestServerProgramTest, SigusrOneReopensTheLogFile) {
  folder.Write("Ambly.cfg", Config());
  ServerProcess server({"-C", folder.Path().string()});
  ASSERT_TRUE(server.WaitFor(kListening)) << server.Output();
  // What a log rotation does: move the file away, then tell the server.
  std::filesystem::rename(folder.Path() / "kest.log", folder.Path() / "kest.log.1");
  kill(server.Pid(), SIGUSR1);
  ASSERT_TRUE(server.WaitFor(" Log file kest.log reopened.\n")) << server.Output();
  server.Type("R");
  ASSERT_TRUE(server.WaitFor("# Number of movies: 0\n")) << server.Output();
  const int exit = server.StopWith(SIGTERM);
  ASSERT_TRUE(WIFEXITED(exit));
  EXPECT_EQ(WEXITSTATUS(exit), 0);

  const std::string old = folder.Read("kest.log.1");
  const std::string fresh = folder.Read("kest.log");
  EXPECT_NE(old.find(kListening), std::string::npos) << old;
  EXPECT_EQ(old.find("Number of movies"), std::string::npos) << old;
  EXPECT_NE(fresh.find("reopened"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("# Number of movies: 0\n"), std::string::npos) << fresh;
}

TEST_F(KestServerProgramTest, UnknownOptionAndBadPortAreUsageErrors) {
  struct Row {
    std::vector<std::string> args;
    const char* says;
  };
  const Row rows[] = {
      {{"--bogus"}, "kest-server: unknown option --bogus\nUsage: kest-server"},
      {{"-p", "70000"}, "kest-server: the port must be a number from 1 to 65535\nUsage:"},
      {{"--port"}, "kest-server: --port needs a value\nUsage:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    ServerChild server(kBinary, row.args, ServerChild::Input::kPipe,
                       ServerChild::Errors::kWithOutput);
    const int exit = server.Stop(0);
    ASSERT_TRUE(WIFEXITED(exit));
    EXPECT_EQ(WEXITSTATUS(exit), 2);
    EXPECT_EQ(server.Output().rfind(row.says, 0), 0u) << server.Output();
  }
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
