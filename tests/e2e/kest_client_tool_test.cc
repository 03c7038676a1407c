// The kest-client program seen from outside: a script on its standard input,
// a stand-in server on 127.0.0.1, and what it prints and its exit status.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/loopback_server.h"
#include "client/value.h"
#include "protocol/logon_request.h"
#include "protocol/wire_message.h"

namespace kest::client {
namespace {

using testing::LoopbackServer;
using Bytes = std::vector<std::uint8_t>;

// Runs the built kest-client as a child process and checks it against handlers that play the
// server. RunTool feeds a script through files and blocks until the program ends, so the
// LoopbackServer handler has to serve meanwhile on a thread of its own. TerminalRun instead gives
// the program a pseudo-terminal, which the test types into and reads while the session goes on.
// Handlers build their replies with MessageBytes and leave what they received in variables
// captured by reference; the tests join the server before they check those variables, so that the
// handler has finished writing them.
const std::string kTool = std::string(KEST_BINARY_DIR) + "/apps/kest-client/kest-client";

// Encodes the content first, because the message is built around the finished body. The checks are
// EXPECT since ASSERT cannot leave a function that returns a value: after a failure the bytes are
// still returned and the test runs on, marked as failed.
Bytes MessageBytes(Code code, const char* subject, const char* sender, const char* recipient,
                   const Value& content) {
  NetBuffer body;
  EXPECT_EQ(content.Encode(body), kOk);
  NetBuffer out;
  EXPECT_EQ(protocol::WireMessage::BuildInto(out, code, subject, sender, {recipient}, body), kOk);
  return Bytes(out.Data(), out.Data() + out.Length());
}

void Write(int fd, const Bytes& bytes) { LoopbackServer::WriteAll(fd, bytes.data(), bytes.size()); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// The command goes through a shell, so arguments is split and unquoted by shell rules before the
// program sees it. Repeated runs within one test share the same base name; each overwrites the
// files of the run before, which is why the output is read back before returning.
ToolRun RunTool(const std::string& arguments, const std::string& script) {
  // ctest runs the tests of this file as separate processes at the same time:
  // each run needs files of its own.
  const std::string base = ::testing::TempDir() + "kest_client_tool_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                           std::to_string(getpid());
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // script before the shell opens it for reading.
  std::ofstream(base + ".in") << script;
  std::string command =
      kTool + " " + arguments + " < " + base + ".in > " + base + ".out 2> " + base + ".err";
  int raw = std::system(command.c_str());
  ToolRun run;
  // The raw value is a wait status, not an exit code. -1 stands for an end without an exit status,
  // and so cannot be mistaken for a code from 0 to 255.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = Slurp(base + ".out");
  run.err = Slurp(base + ".err");
  return run;
}

class KestClientTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a build without the program reports
    // skipped tests, not failed ones.
    if (std::system(("test -x " + kTool).c_str()) != 0) GTEST_SKIP() << kTool << " is not built";
  }
};

TEST_F(KestClientTool, ScriptedSessionPrintsRepliesAndArrivals) {
  std::vector<Bytes> read;
  // Each handler step mirrors one script line that reaches the server. If the client leaves early,
  // ReadMessage fails and the handler returns with read too short, which the size check below
  // reports before anything is indexed.
  LoopbackServer server([&](int fd) {
    Bytes bytes;
    if (!LoopbackServer::ReadMessage(fd, bytes)) return;
    Write(fd, MessageBytes(kOk, "Logon", "System", "bob", Value::String("chat")));
    if (!LoopbackServer::ReadMessage(fd, bytes)) return;  // cmd JoinGroup
    read.push_back(bytes);
    Write(fd, MessageBytes(kOk, "JoinGroup", "System", "bob", Value::String("@team")));
    if (!LoopbackServer::ReadMessage(fd, bytes)) return;  // send
    read.push_back(bytes);
    // An ordinary message may carry an error code as well: it is expected to be printed as an
    // arrival, with the code's name and hex value, and not to end the session.
    Write(fd, MessageBytes(ErrBadMessage, "Hello", "alice", "bob", Value::Integer(5)));
    // Keeps the connection open until the client closes it, so the session ends by the script's
    // quit and not by the server hanging up.
    LoopbackServer::WaitForClose(fd);
  });
  ToolRun run = RunTool("--port " + std::to_string(server.Port()) + " chat bob secret",
                        "# set up\n"
                        "cmd JoinGroup \"@team\"\n"
                        "bogus\n"
                        "send bob,@team \"Hi there\" [#text: \"hi\", #n: 2.0]\n"
                        "send bob Hi [1,\n"
                        "wait 0.5\n"
                        "quit\n"
                        "send never sent\n");
  server.Join();

  // The script went on past its two bad lines, named them, and says so.
  EXPECT_EQ(run.status, 1) << run.err;
  // Compared whole, so a stray prompt or an echo of the script would fail here; standard error is
  // only searched for the two complaints.
  EXPECT_EQ(run.out,
            "<- System Logon [bob] code 0 (ok): \"chat\"\n"
            "<- System JoinGroup [bob] code 0 (ok): \"@team\"\n"
            "<- alice Hello [bob] code ErrBadMessage 0x800414B1: 5\n");
  EXPECT_NE(run.err.find("kest-client: line 3: unknown command 'bogus'"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("kest-client: line 5: bad value '[1,': column 1: list is not closed"),
            std::string::npos)
      << run.err;

  ASSERT_EQ(read.size(), 2u);
  // The message takes ownership of the buffer it is parsed from. A failed parse is recorded here,
  // and the callers check for null before using the result.
  auto parse = [](const Bytes& bytes) {
    std::unique_ptr<protocol::WireMessage> m;
    EXPECT_EQ(protocol::WireMessage::Parse(
                  std::make_unique<NetBuffer>(bytes.data(), static_cast<std::int32_t>(bytes.size()),
                                              false),
                  m),
              kOk);
    return m;
  };
  auto command = parse(read[0]);
  ASSERT_NE(command, nullptr);
  EXPECT_TRUE(command->SubjectEquals("JoinGroup"));
  EXPECT_TRUE(command->RecipientEquals(0, "System"));
  auto sent = parse(read[1]);
  ASSERT_NE(sent, nullptr);
  EXPECT_TRUE(sent->SubjectEquals("Hi there"));
  // "bob,@team" is one word in the script but two recipients in the message; the index starts at
  // 0, so @team is number 1.
  ASSERT_EQ(sent->RecipientCount(), 2);
  EXPECT_TRUE(sent->RecipientEquals(1, "@team"));
  Value content;
  // The content is decoded from its own stretch of the message bytes, and printing it back must
  // give the text typed in the script, with 2.0 still a float.
  ASSERT_EQ(Value::FromBytes(sent->Bytes().Data() + sent->ContentPosition(), sent->ContentLength(),
                             content),
            kOk);
  EXPECT_EQ(content.ToText(), "[#text: \"hi\", #n: 2.0]");
}

TEST_F(KestClientTool, MessagesThatCameWithTheLogonReplyArePrinted) {
  LoopbackServer server([&](int fd) {
    Bytes bytes;
    if (!LoopbackServer::ReadMessage(fd, bytes)) return;
    // One write: the client reads both in the read that brings the reply.
    Bytes both = MessageBytes(kOk, "Logon", "System", "bob", Value::String("chat"));
    Bytes early = MessageBytes(kOk, "Hello", "alice", "bob", Value::Integer(7));
    both.insert(both.end(), early.begin(), early.end());
    Write(fd, both);
    LoopbackServer::WaitForClose(fd);
  });
  ToolRun run = RunTool("--port " + std::to_string(server.Port()) + " chat bob", "");
  server.Join();

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "<- System Logon [bob] code 0 (ok): \"chat\"\n"
            "<- alice Hello [bob] code 0 (ok): 7\n");
}

// The server completes a configured key shorter than 20 characters with the
// built-in one; --key takes the text as configured.
TEST_F(KestClientTool, KeyIsCompletedAsTheServerCompletesItsOwn) {
  // serverKey is the full key the handler decrypts with, written out by the test: for "abc" it is
  // "abc" followed by the built-in key. The twenty-character row is the boundary, where nothing is
  // appended.
  struct Row {
    const char* name;
    const char* option;
    std::string serverKey;
  };
  const std::string builtIn = protocol::kDefaultEncryptionKey;
  const std::string twenty = "0123456789abcdefghij";
  const Row rows[] = {
      {"no key", "", builtIn},
      {"short key", "--key abc ", "abc" + builtIn},
      {"empty key", "--key '' ", builtIn},
      {"twenty characters stay as they are", "--key 0123456789abcdefghij ", twenty},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared before the server because the handler fills it from the server's thread.
    std::vector<BString> credentials;
    LoopbackServer server([&](int fd) {
      Bytes bytes;
      if (!LoopbackServer::ReadMessage(fd, bytes)) return;
      std::unique_ptr<protocol::WireMessage> m;
      if (protocol::WireMessage::Parse(
              std::make_unique<NetBuffer>(bytes.data(), static_cast<std::int32_t>(bytes.size()),
                                          false),
              m) != kOk) {
        return;
      }
      // Decryption with the expected key is the real check: if the client completed its key
      // differently, the logon would not yield the three credentials compared below.
      Code read = protocol::DecryptLogonContent(*m, row.serverKey.c_str(), credentials);
      // A failed decryption is answered with an error code, so the client's exit status shows the
      // mismatch too.
      Write(fd, MessageBytes(read == kOk && credentials.size() == 3 ? kOk : ErrBadMessage, "Logon",
                             "System", "bob", Value::String("chat")));
      LoopbackServer::WaitForClose(fd);
    });
    ToolRun run = RunTool(
        std::string(row.option) + "--port " + std::to_string(server.Port()) + " chat bob secret",
        "");
    server.Join();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_EQ(credentials.size(), 3u);
    EXPECT_STREQ(credentials[1].Text(), "bob");
    EXPECT_STREQ(credentials[2].Text(), "secret");
  }
}

// The rows fix the meaning of the exit status: 2 for a logon the server refused, 1 for a failed
// connection or bad arguments, 0 for help and version.
TEST_F(KestClientTool, ExitStatusTellsHowTheSessionEnded) {
  struct Row {
    const char* name;
    bool serve;
    Code replyCode;
    const char* arguments;
    int status;
    const char* inOut;  // expected in stdout
    const char* inErr;  // expected in stderr
  };
  const Row rows[] = {
      {"logon refused", true, ErrBadPassword, "chat bob wrong", 2,
       "<- System Logon [] code ErrBadPassword 0x800414A4: \"chat\"",
       "logon refused: ErrBadPassword 0x800414A4"},
      {"no server", false, kOk, "chat bob", 1, "", "Connection refused"},
      {"missing user", false, kOk, "chat", 1, "", "expected MOVIE USER [PASSWORD]"},
      {"bad port", false, kOk, "--port 0 chat bob", 1, "", "--port takes a number"},
      {"unknown option", false, kOk, "--bogus chat bob", 1, "",
       "kest-client: unknown option --bogus\nusage: kest-client [options] MOVIE USER"},
      {"help", false, kOk, "--help", 0, "usage: kest-client", ""},
      {"version", false, kOk, "--version", 0, "kest-client 1.0.0\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A port with no listener, so a connection to it is refused; rows that serve replace it with
    // the server's own port.
    std::uint16_t port = LoopbackServer::UnusedPort();
    std::unique_ptr<LoopbackServer> server;
    if (row.serve) {
      server = std::make_unique<LoopbackServer>([&](int fd) {
        Bytes bytes;
        if (!LoopbackServer::ReadMessage(fd, bytes)) return;
        Write(fd, MessageBytes(row.replyCode, "Logon", "System", "", Value::String("chat")));
        LoopbackServer::WaitForClose(fd);
      });
      port = server->Port();
    }
    std::string arguments = row.arguments;
    // Only rows that do not begin with an option get the port put in front: "chat bob" becomes
    // "--port N chat bob", while "--port 0 chat bob" must reach the program unchanged to test its
    // own port.
    if (arguments.rfind("--", 0) != 0)
      arguments = "--port " + std::to_string(port) + " " + arguments;
    ToolRun run = RunTool(arguments, "");
    EXPECT_EQ(run.status, row.status) << run.out << run.err;
    EXPECT_NE(run.out.find(row.inOut), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(row.inErr), std::string::npos) << run.err;
  }
}

// The program on a terminal: what it prints there (echo and editing
// included) until text appears, or until the time is up.
class TerminalRun {
 public:
  explicit TerminalRun(const std::vector<std::string>& arguments) {
    // Returns twice: 0 in the child, whose standard streams are now the terminal, and the child's
    // id in the parent, which keeps the other end in terminal. On failure it is -1 and Started
    // reports false.
    pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
      std::vector<char*> argv;
      // execv wants writable char pointers, so the words are copied; argv points into this copy,
      // which must not change once the pointers are taken.
      std::vector<std::string> words = arguments;
      words.insert(words.begin(), kTool);
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      execv(kTool.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stream flushing the child
      // inherited from the test process.
      _exit(127);
    }
  }
  ~TerminalRun() {
    // A child that has been waited for must not be signalled again, as its process id may by then
    // belong to another process.
    if (pid > 0 && !exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (terminal >= 0) close(terminal);
  }
  bool Started() const { return pid > 0; }
  void Type(const std::string& keys) {
    ASSERT_EQ(write(terminal, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Collects output into seen and searches it from the end of the previous match, so a repeated
  // text such as the prompt has to appear anew. Text already collected is found without reading.
  // On failure from stays put, and a later call can still match the same output.
  bool WaitFor(const std::string& text, int milliseconds = 5000) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (seen.find(text, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(terminal, &readable);
      // Waits in slices of at most 50 ms, which also keeps the microseconds field below one
      // second; a timeout or an interrupted select goes back to the deadline check.
      timeval wait{0, static_cast<suseconds_t>(std::min<long long>(left.count(), 50000))};
      if (select(terminal + 1, &readable, nullptr, nullptr, &wait) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(terminal, buffer, sizeof buffer);
      // Once the program has closed its side of the terminal, read gives an error or end of file,
      // and no more text can come.
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    from = seen.find(text, from) + text.size();
    return true;
  }
  int Wait() {
    int status = 0;
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
      // Looks for a text that is not expected, merely to keep reading: a program blocked on a full
      // terminal could not finish exiting.
      WaitFor("\x01never", 10);
    }
    exited = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Seen() const { return seen; }

 private:
  pid_t pid = -1;
  int terminal = -1;
  bool exited = false;
  std::string seen;
  std::size_t from = 0;  // WaitFor looks after what it found last
};

TEST_F(KestClientTool, TerminalSessionEditsLinesKeepsAHistoryAndPrintsAboveThePrompt) {
  // Lets the test tell the handler, on the server's thread, that the half-typed line is on the
  // screen; hence atomic.
  std::atomic<bool> typing{false};
  std::atomic<int> commands{0};
  LoopbackServer server([&](int fd) {
    Bytes bytes;
    if (!LoopbackServer::ReadMessage(fd, bytes)) return;
    Write(fd, MessageBytes(kOk, "Logon", "System", "bob", Value::String("chat")));
    for (int i = 0; i < 2; ++i) {
      if (!LoopbackServer::ReadMessage(fd, bytes)) return;
      ++commands;
      // The same command gets a different answer each time, so the test can tell the recalled
      // command's reply from the first one.
      Write(fd, MessageBytes(kOk, "GetServerTime", "System", "bob",
                             Value::String(i == 0 ? "first" : "second")));
      // A message arrives while bob is half-way through a line.
      while (i == 0 && !typing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (i == 0) Write(fd, MessageBytes(kOk, "Hello", "alice", "bob", Value::String("hi")));
    }
    LoopbackServer::WaitForClose(fd);
  });
  TerminalRun run({"--port", std::to_string(server.Port()), "chat", "bob"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitFor("\n> ")) << run.Seen();
  run.Type("cmd GetServerTime\r");
  ASSERT_TRUE(run.WaitFor("<- System GetServerTime [bob] code 0 (ok): \"first\"")) << run.Seen();
  // The search starts after the reply just found, so this is the prompt drawn again below it and
  // not the earlier one.
  ASSERT_TRUE(run.WaitFor("> ")) << run.Seen();
  run.Type("half");
  // The echo proves the program has taken the keys in. Setting typing before that could let
  // alice's message arrive on an empty line, and the redraw would not be tested.
  ASSERT_TRUE(run.WaitFor("half")) << run.Seen();
  typing = true;
  // The line is cleared, the message written, and the prompt drawn again with
  // the half-typed line as it was.
  ASSERT_TRUE(run.WaitFor("\r\x1b[K<- alice Hello [bob] code 0 (ok): \"hi\"\r\n> half"))
      << run.Seen();
  // Ctrl-U empties the line; Up brings back the command entered before.
  run.Type("\x15\x1b[A\r");
  ASSERT_TRUE(run.WaitFor("<- System GetServerTime [bob] code 0 (ok): \"second\"")) << run.Seen();
  run.Type("quit\r");
  EXPECT_EQ(run.Wait(), 0) << run.Seen();
  server.Join();
  // Both commands reached the server: the typed one and the one fetched from the history.
  EXPECT_EQ(commands, 2);
}

}  // namespace
}  // namespace kest::client
