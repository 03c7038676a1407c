// The kest-client program seen from outside: a script on its standard input,
// a stand-in server on 127.0.0.1, and what it prints and its exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/loopback_server.h"
#include "client/value.h"
#include "protocol/logon_request.h"
#include "protocol/wire_message.h"

namespace kest::client {
namespace {

using testing::LoopbackServer;
using Bytes = std::vector<std::uint8_t>;

// Drives the built program through the shell while a LoopbackServer plays the other end of the
// connection, then checks exit status, output and, where it matters, the bytes the server
// received. A test that needs a server starts it first, because the command line must carry its
// port. RunTool then blocks until the program has ended, and Join ends the server thread, after
// which the variables its script captured can be read. Server scripts build their replies with the
// real encoders through MessageBytes.
const std::string kTool = std::string(KEST_BINARY_DIR) + "/apps/kest-client/kest-client";

// The content is encoded into a buffer of its own first, because BuildInto takes a finished body.
// The result is copied out of the local buffer, so it stays valid after the return. Server scripts
// call this on their own thread; a failed EXPECT is recorded there and the function carries on.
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

// The arguments go into the command unquoted, so the shell splits them and resolves quotes: --key
// '' reaches the program as an empty argument. Call it only from a running test, since
// current_test_info() is null outside one.
ToolRun RunTool(const std::string& arguments, const std::string& script) {
  // ctest runs the tests of this file as separate processes at the same time:
  // each run needs files of its own.
  const std::string base = ::testing::TempDir() + "kest_client_tool_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                           "_" + std::to_string(getpid());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before the shell opens it.
  std::ofstream(base + ".in") << script;
  std::string command =
      kTool + " " + arguments + " < " + base + ".in > " + base + ".out 2> " + base + ".err";
  int raw = std::system(command.c_str());
  ToolRun run;
  // system() returns a wait status, not the exit code, so the code has to be extracted; -1 cannot
  // be mistaken for one, as exit codes run from 0 to 255.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = Slurp(base + ".out");
  run.err = Slurp(base + ".err");
  return run;
}

class KestClientTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a build without the program reports
    // skipped tests instead of failures.
    if (std::system(("test -x " + kTool).c_str()) != 0) GTEST_SKIP() << kTool << " is not built";
  }
};

TEST_F(KestClientTool, ScriptedSessionPrintsRepliesAndArrivals) {
  // Declared before the server, so it is destroyed after the server's destructor has joined the
  // thread that appends to it.
  std::vector<Bytes> read;
  LoopbackServer server([&](int fd) {
    Bytes bytes;
    // This first message is the logon, which is read but not kept. A return here closes the
    // connection, and the size check on read then fails the test.
    if (!LoopbackServer::ReadMessage(fd, bytes)) return;
    Write(fd, MessageBytes(kOk, "Logon", "System", "bob", Value::String("chat")));
    if (!LoopbackServer::ReadMessage(fd, bytes)) return;  // cmd JoinGroup
    read.push_back(bytes);
    Write(fd, MessageBytes(kOk, "JoinGroup", "System", "bob", Value::String("@team")));
    if (!LoopbackServer::ReadMessage(fd, bytes)) return;  // send
    read.push_back(bytes);
    // Written only after the send has arrived, which fixes the order of the printed lines; the
    // script's wait 0.5 leaves time for it before quit.
    Write(fd, MessageBytes(ErrBadMessage, "Hello", "alice", "bob", Value::Integer(5)));
    // Returning at once would close the connection from the server's side while the script is
    // still running.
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

  // The two faulty script lines are reported on stderr, yet the session goes on and ends with
  // status 0.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "<- System Logon [bob] code 0 (ok): \"chat\"\n"
            "<- System JoinGroup [bob] code 0 (ok): \"@team\"\n"
            "<- alice Hello [bob] code ErrBadMessage 0x800414B1: 5\n");
  EXPECT_NE(run.err.find("unknown command 'bogus'"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("bad value '[1,': column 1: list is not closed"), std::string::npos)
      << run.err;

  ASSERT_EQ(read.size(), 2u);
  // A lambda that returns a value can't use ASSERT, so a failed parse is only recorded here and
  // the callers check for null.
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
  // The cmd line names no recipient; the program itself addresses the command to System.
  EXPECT_TRUE(command->RecipientEquals(0, "System"));
  auto sent = parse(read[1]);
  ASSERT_NE(sent, nullptr);
  EXPECT_TRUE(sent->SubjectEquals("Hi there"));
  // The comma in bob,@team separates two recipients, so index 1 is @team.
  ASSERT_EQ(sent->RecipientCount(), 2);
  EXPECT_TRUE(sent->RecipientEquals(1, "@team"));
  Value content;
  ASSERT_EQ(Value::FromBytes(sent->Bytes().Data() + sent->ContentPosition(), sent->ContentLength(),
                             content),
            kOk);
  // Decoding and printing again shows that types survived the trip: 2.0 comes back as a float, not
  // as 2.
  EXPECT_EQ(content.ToText(), "[#text: \"hi\", #n: 2.0]");
}

TEST_F(KestClientTool, MessagesThatCameWithTheLogonReplyArePrinted) {
  LoopbackServer server([&](int fd) {
    Bytes bytes;
    if (!LoopbackServer::ReadMessage(fd, bytes)) return;
    // One write: the client reads both in the read that brings the reply.
    Bytes both = MessageBytes(kOk, "Logon", "System", "bob", Value::String("chat"));
    Bytes early = MessageBytes(kOk, "Hello", "alice", "bob", Value::Integer(7));
    // Each frame carries its own length, so the two can be joined back to back and still be told
    // apart.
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
  struct Row {
    const char* name;
    const char* option;
    // The complete key the server deciphers with. The logon succeeds only if the client arrived at
    // the same one: for --key abc that is abc followed by the built-in key.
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
    std::vector<BString> credentials;
    LoopbackServer server([&](int fd) {
      Bytes bytes;
      if (!LoopbackServer::ReadMessage(fd, bytes)) return;
      std::unique_ptr<protocol::WireMessage> m;
      if (protocol::WireMessage::Parse(std::make_unique<NetBuffer>(
                                           bytes.data(), static_cast<std::int32_t>(bytes.size()),
                                           false),
                                       m) != kOk) {
        return;
      }
      Code read = protocol::DecryptLogonContent(*m, row.serverKey.c_str(), credentials);
      // An unreadable logon is answered with an error code, so a key mismatch also shows in the
      // exit status.
      Write(fd, MessageBytes(read == kOk && credentials.size() == 3 ? kOk : ErrBadMessage,
                             "Logon", "System", "bob", Value::String("chat")));
      LoopbackServer::WaitForClose(fd);
    });
    ToolRun run =
        RunTool(std::string(row.option) + "--port " + std::to_string(server.Port()) +
                    " chat bob secret",
                "");
    server.Join();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_EQ(credentials.size(), 3u);
    EXPECT_STREQ(credentials[1].Text(), "bob");
    EXPECT_STREQ(credentials[2].Text(), "secret");
  }
}

TEST_F(KestClientTool, ExitStatusTellsHowTheSessionEnded) {
  struct Row {
    const char* name;
    bool serve;
    Code replyCode;
    const char* arguments;
    int status;
    // An empty text here or in inErr is found at position 0 of any output, so it checks nothing.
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
      {"help", false, kOk, "--help", 0, "usage: kest-client", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint16_t port = LoopbackServer::UnusedPort();
    // Created inside the loop, so its destructor joins the thread before the next row; nothing the
    // script captured is read afterwards.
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
    // Rows that begin with an option must reach the program unchanged: --help stays as it is,
    // while chat bob gets --port and the number in front.
    if (arguments.rfind("--", 0) != 0)
      arguments = "--port " + std::to_string(port) + " " + arguments;
    ToolRun run = RunTool(arguments, "");
    EXPECT_EQ(run.status, row.status) << run.out << run.err;
    EXPECT_NE(run.out.find(row.inOut), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(row.inErr), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace kest::client
