// The example configuration as an operator runs it: the real kest-server and
// kest-dbf programs on a copy of examples/ in a temporary folder, the tables
// made by make-tables.sh, real clients logging on against the example user
// table and working on the example score table.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/kest_client.h"
#include "client/value_text.h"
#include "e2e/server_process_support.h"
#include "support/server_scope.h"

namespace kest::server {
namespace {

namespace fs = std::filesystem;
using client::KestClient;
using testing::FreeLoopbackPort;
using testing::ServerChild;

const char* kServer = KEST_BINARY_DIR "/apps/kest-server/kest-server";
const char* kTableTool = KEST_BINARY_DIR "/apps/kest-dbf/kest-dbf";
const char* kExamples = KEST_SOURCE_DIR "/examples";
// The trailing newline is part of the match, so a wait on this text ends only when the whole line
// is out.
const char* kListening = " Waiting for incoming connections.\n";

// A file that cannot be opened gives an empty string, not an error, so the caller has to check for
// the text it expects.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The listening line is written just before the listener starts, so the
// first attempts may come too early.
Code ConnectTo(KestClient& client, int port) {
  Code code = ErrNet;
  // Up to 100 attempts with 20 ms after each failure give the listener about two seconds plus the
  // connect time; the last error is returned if none succeeds.
  for (int attempt = 0; attempt < 100 && code != kOk; ++attempt) {
    code = client.Connect("127.0.0.1", static_cast<std::uint16_t>(port));
    if (code != kOk) usleep(20 * 1000);
  }
  return code;
}

// One command and its reply as a line, as in the other server tests.
std::string Ask(KestClient& user, const std::string& subject, const std::string& literal = "") {
  client::Value value;
  std::string error;
  if (!literal.empty() && client::ValueText::Parse(literal, value, error) != kOk) return error;
  if (user.Command(subject, value) != kOk) return "not sent";
  client::Message reply;
  if (user.Await(subject, 3000, reply, "System") != kOk) return "no reply";
  return client::DescribeCode(reply.errorCode) + ": " + client::ValueText::Print(reply.value);
}

// The steps build on each other: the tables must exist before the check, the check runs on the
// configuration as shipped, and only then is the port changed. Later, admin reads back what alice
// wrote.
TEST(ExampleServerTest, ServesTheExampleUserAndScoreTablesOutOfTheBox) {
  testing::TempFolder folder;
  for (const char* name : {"Ambly.cfg", "make-tables.sh", "users.csv", "scores.csv"}) {
    fs::copy_file(fs::path(kExamples) / name, folder.Path() / name);
  }
  // The quotes keep a path with spaces as one shell word. The script is run by its path, so it
  // relies on copy_file carrying over the execute permission.
  const std::string make =
      "'" + (folder.Path() / "make-tables.sh").string() + "' '" + kTableTool + "' >/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ASSERT_TRUE(fs::exists(folder.Path() / "users.dbf"));
  fs::copy(fs::path(kExamples) / "movies", folder.Path() / "movies");
  // The example passes its own check: every key known, every table opened.
  {
    // Standard error is captured with the output, so a stray warning also breaks the exact
    // comparison below.
    ServerChild check(kServer, {"--check", "-C", folder.Path().string()},
                      ServerChild::Input::kDevNull, ServerChild::Errors::kWithOutput);
    const int status = check.Stop(0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << check.Output();
    EXPECT_EQ(check.Output(), "Files checked: 2, tables opened: 2. No problems found.\n");
  }

  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  std::string config = ReadFile(folder.Path() / "Ambly.cfg");
  const std::string portLine = "serverport = 9999\n";
  const std::size_t at = config.find(portLine);
  // Without this line the server would not get the free port; an unreadable file, which reads as
  // empty, is caught here as well.
  ASSERT_NE(at, std::string::npos);
  config.replace(at, portLine.size(), "serverport = " + std::to_string(port) + "\n");
  folder.Write("Ambly.cfg", config);

  // kest-server -C folder, standard output and error read together; nothing
  // is typed at its console.
  ServerChild server(kServer, folder.Path().string());
  ASSERT_TRUE(server.WaitFor(kListening)) << server.Output();

  KestClient intruder;
  ASSERT_EQ(ConnectTo(intruder, port), kOk);
  // Both attempts use one connection, so a refused logon must leave it open for the next. A known
  // user with a wrong password and an unknown user get different codes.
  EXPECT_EQ(intruder.Logon("game", "admin", "admin"), ErrBadPassword);
  EXPECT_EQ(intruder.Logon("game", "mallory", "x"), ErrBadUser);

  KestClient admin;
  ASSERT_EQ(ConnectTo(admin, port), kOk);
  ASSERT_EQ(admin.Logon("game", "admin", "admin-pass"), kOk);
  EXPECT_EQ(Ask(admin, "GetListOfAllMovies"), "0 (ok): [\"game\"]") << "level 80 from the table";

  KestClient alice;
  ASSERT_EQ(ConnectTo(alice, port), kOk);
  ASSERT_EQ(alice.Logon("game", "alice", "alice-pass"), kOk);
  EXPECT_EQ(Ask(alice, "GetListOfAllMovies"), "ErrLevel 0x800414C0: []");

  EXPECT_EQ(Ask(alice, "SelectDatabase", "\"scores.dbf\""), "0 (ok): \"scores.dbf\"");
  EXPECT_EQ(Ask(alice, "GetRecordCount"), "0 (ok): 3");
  EXPECT_EQ(Ask(alice, "SelectTag", "\"PLAYER\""), "0 (ok): \"PLAYER\"");
  // The position set here carries over to the commands that follow: GetRecords with 1 returns just
  // bob's record, whose note is still empty.
  EXPECT_EQ(Ask(alice, "GoToRecord", "2"), "0 (ok): 2");
  EXPECT_EQ(Ask(alice, "GetRecords", "1"),
            "0 (ok): [[#PLAYER: \"bob\", #SCORE: 950.0, #PLAYED: \"20261203\", #ACTIVE: 1.0, "
            "#NOTE: \"\"]]");
  EXPECT_EQ(Ask(alice, "LockRecord"), "0 (ok): \"\"");
  EXPECT_EQ(Ask(alice, "SetFields", "[#NOTE: \"well played\"]"),
            "0 (ok): [#NOTE: \"well played\"]");
  // Rights differ by field: alice may write NOTE but not SCORE in the same record, and the refusal
  // echoes the value she sent.
  EXPECT_EQ(Ask(alice, "SetFields", "[#SCORE: 1]"), "ErrLevel 0x800414C0: [#SCORE: 1]");
  EXPECT_EQ(Ask(alice, "Pack"), "ErrLevel 0x800414C0: \"\"");
  EXPECT_EQ(Ask(alice, "SelectDatabase", "\"users.dbf\""), "0 (ok): \"users.dbf\"");
  EXPECT_EQ(Ask(alice, "GetReadableFieldList"), "0 (ok): [#USERID, #LEVEL]");
  EXPECT_EQ(Ask(alice, "GetWriteableFieldList"), "0 (ok): []");

  EXPECT_EQ(Ask(admin, "SelectDatabase", "\"scores.dbf\""), "0 (ok): \"scores.dbf\"");
  EXPECT_EQ(Ask(admin, "Pack"), "0 (ok): \"\"");
  // The note was empty before alice's write, so finding it here shows that another client sees the
  // change and that it outlived the Pack.
  EXPECT_EQ(Ask(admin, "GoToRecord", "2"), "0 (ok): 2");
  EXPECT_EQ(Ask(admin, "GetFields", "#NOTE"), "0 (ok): [#NOTE: \"well played\"]");

  alice.Close();
  admin.Close();
  intruder.Close();
  const int status = server.Stop(SIGTERM);
  // A server killed by the signal would fail here; it has to handle SIGTERM and exit by itself.
  ASSERT_TRUE(WIFEXITED(status)) << server.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << server.Output();
  EXPECT_NE(server.Output().find("admin has connected to movie game."), std::string::npos);
  // The mask has eight characters while the refused passwords had five and one, so it does not
  // give away their length.
  EXPECT_NE(server.Output().find("was rejected connecting to movie game using password ********."),
            std::string::npos)
      << server.Output();
}

}  // namespace
}  // namespace kest::server
