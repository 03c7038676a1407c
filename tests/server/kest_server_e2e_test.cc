// The real kest-server program, run in a temporary folder with pipes for its
// standard streams: what an operator or a service manager sees.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "server/server_test_support.h"

namespace kest::server {
namespace {

using testing::TempFolder;

const char* kBinary = KEST_BINARY_DIR "/apps/kest-server/kest-server";

// A port that was free a moment ago on the loopback address.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// The listening line is written just before the listener starts, so the
// first attempts may come too early.
int ConnectTo(int port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
    close(fd);
    usleep(20 * 1000);
  }
  return -1;
}

// The server as a child process, its stdin and stdout on pipes.
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& args, bool stdinFromDevNull = false) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      if (stdinFromDevNull) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
      } else {
        dup2(in[0], 0);
      }
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kBinary));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kBinary, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input = in[1];
    output = out[0];
  }
  ~ServerProcess() {
    if (pid > 0 && !exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (input >= 0) close(input);
    if (output >= 0) close(output);
  }

  // Reads stdout until text has appeared (true) or the time is up (false).
  bool WaitFor(const std::string& text, int milliseconds = 10000) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (seen.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  void Type(const std::string& keys) { (void)!write(input, keys.data(), keys.size()); }
  void CloseInput() {
    close(input);
    input = -1;
  }
  // Sends the signal, reads stdout to its end and returns the exit status.
  int StopWith(int signal) {
    kill(pid, signal);
    while (ReadSome(10000)) {
    }
    int status = 0;
    waitpid(pid, &status, 0);
    exited = true;
    return status;
  }
  const std::string& Output() const { return seen; }

 private:
  bool ReadSome(int milliseconds) {
    pollfd p{output, POLLIN, 0};
    if (poll(&p, 1, milliseconds) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(output, buffer, sizeof(buffer));
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid = -1;
  int input = -1;
  int output = -1;
  bool exited = false;
  std::string seen;
};

const char* kBanner = "Lumenor Scenar Ambly Server.\n\n";
const char* kListening = " Waiting for incoming connections.\n";

class KestServerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = FreePort();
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

  int client = ConnectTo(port);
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
    int client = ConnectTo(port);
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
