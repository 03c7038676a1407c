// A table written at the same time by the real server (commands from a real client) and by
// kest-dbf runs (appends and imports), both killed with SIGKILL at random moments, round after
// round. After each kill, kest-dbf check accepts the table, python-dbfread reads every record,
// every write that was acknowledged before the kill (a reply 0 to the client, an exit 0 of
// kest-dbf) is there, and of each import either every row is there or none. Syncing stays off: a
// killed process loses nothing the system had already taken. KEST_CRASH_ROUNDS sets the number of
// rounds (the soak script runs many more).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "client/kest_client.h"
#include "e2e/server_process_support.h"
#include "support/server_scope.h"

namespace kest::server {
namespace {

using client::KestClient;
using client::Value;
using testing::ServerChild;
using testing::TempFolder;

const std::string kServer = KEST_BINARY_DIR "/apps/kest-server/kest-server";
const std::string kTool = KEST_BINARY_DIR "/apps/kest-dbf/kest-dbf";

int Shell(const std::string& command, std::string* out = nullptr) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
  int status = pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// kest-dbf appending and importing records in a loop, in a process group of its own; the key of
// each record whose run exited 0 is then written, one line, to acked. The group is killed and
// reaped at the latest when the loop goes out of scope.
class ToolLoop {
 public:
  ToolLoop(const std::string& prefix, const std::string& acked) {
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      // Every fifth run imports 20 rows at once (keys PREFIX<i>_<j>); the others append one.
      const std::string tool = "'" + kTool + "' ";
      const std::string rows =
          "j=0; while [ $j -lt 20 ]; do echo " + prefix + "${i}_$j; j=$((j+1)); done";
      const std::string script =
          "i=0; while :; do i=$((i+1)); if [ $((i % 5)) -eq 0 ]; then "
          "{ echo K; " +
          rows + "; } > bulk.csv; " + tool + "import t.dbf bulk.csv >/dev/null 2>&1 && { " + rows +
          "; } >> " + acked + "; else " + tool + "append t.dbf K=" + prefix +
          "$i V=$i >/dev/null 2>&1 && echo " + prefix + "$i >> " + acked + "; fi; done";
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);
  }
  ~ToolLoop() { Kill(); }
  ToolLoop(const ToolLoop&) = delete;
  ToolLoop& operator=(const ToolLoop&) = delete;
  pid_t Pid() const { return pid; }
  // SIGKILL to the whole group (the loop and the kest-dbf it runs); reaps the loop.
  void Kill() {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }

 private:
  pid_t pid = -1;
};

// One command and its reply; false when the connection is gone.
bool Ask(KestClient& client, const std::string& subject, const Value& value, Code* code) {
  client::Message reply;
  if (client.Command(subject, value) != kOk || client.Await(subject, 3000, reply) != kOk)
    return false;
  *code = reply.errorCode;
  return true;
}

TEST(TableCrashTest, AcknowledgedWritesSurviveSigkillAndTheTableChecks) {
  TempFolder folder;
  ASSERT_EQ(0, Shell("'" + kTool + "' create t.dbf K:C:16 V:N:8 >/dev/null"));
  ASSERT_EQ(0, Shell("'" + kTool + "' tag add t.dbf K K && '" + kTool + "' tag add t.dbf V V"));
  const char* env = std::getenv("KEST_CRASH_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 8;
  const uint32_t seed = static_cast<uint32_t>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::set<std::string> acked;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int port = testing::FreeLoopbackPort();
    ASSERT_GT(port, 0);
    folder.Write("Ambly.cfg", "serverport = " + std::to_string(port) +
                                  "\nbindaddress = 127.0.0.1\ndatabases = t.dbf\n");
    ServerChild server(kServer, {"-C", folder.Path().string()}, ServerChild::Input::kDevNull,
                       ServerChild::Errors::kWithOutput);
    ASSERT_TRUE(server.WaitFor(" Waiting for incoming connections.\n")) << server.Output();
    const std::string prefix = "r" + std::to_string(round);
    ToolLoop tool(prefix + "t", "acked-tool.txt");
    ASSERT_GT(tool.Pid(), 0);

    KestClient client;
    Code connected = ErrNet;
    for (int attempt = 0; attempt < 20 && connected != kOk; ++attempt) {
      connected = client.Connect("127.0.0.1", static_cast<std::uint16_t>(port));
      if (connected != kOk) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(kOk, connected) << client.LastError() << "\n" << server.Output();
    ASSERT_EQ(kOk, client.Logon("crash", "writer", "pw"));
    Code code = kOk;
    ASSERT_TRUE(Ask(client, "SelectDatabase", Value::String("t.dbf"), &code));
    ASSERT_EQ(kOk, code);

    const int delayMs = 20 + static_cast<int>(rng() % 400);
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      kill(server.Pid(), SIGKILL);
      kill(-tool.Pid(), SIGKILL);
    });
    for (int n = 0;; ++n) {
      const std::string key = prefix + "c" + std::to_string(n);
      if (!Ask(client, "AppendRecord", Value(), &code)) break;
      if (code != kOk) continue;  // e.g. the tool held the table a moment too long
      if (!Ask(client, "LockRecord", Value(), &code)) break;
      if (code != kOk) continue;
      Value pairs = Value::PropList(
          {{"K", Value::String(key)}, {"V", Value::Integer(static_cast<std::int32_t>(n))}});
      if (!Ask(client, "SetFields", pairs, &code)) break;
      if (!Ask(client, "UnlockRecord", Value(), &code)) break;
      if (code == kOk) acked.insert(key);  // written back before the reply went out
    }
    killer.join();
    (void)server.Stop(SIGKILL);
    tool.Kill();

    std::ifstream toolAcks("acked-tool.txt");
    for (std::string line; std::getline(toolAcks, line);) {
      if (!toolAcks.eof()) acked.insert(line);  // a line cut by the kill has no newline
    }
    std::string out;
    ASSERT_EQ(0, Shell("'" + kTool + "' check t.dbf", &out)) << out;
    ASSERT_EQ(0, Shell("/usr/bin/python3 -c \"import dbfread, sys\n"
                       "t = dbfread.DBF(sys.argv[1], load=True)\n"
                       "print(len(t.records))\n"
                       "for r in t.records: print(r['K'])\" t.dbf",
                       &out))
        << out;
    std::istringstream read(out);
    long count = 0;
    read >> count;
    std::set<std::string> keys;
    for (std::string k; std::getline(read, k);) {
      if (!k.empty()) keys.insert(k);
    }
    std::string info;
    ASSERT_EQ(0, Shell("'" + kTool + "' info t.dbf | sed -n 's/^records  //p'", &info));
    EXPECT_EQ(std::to_string(count) + "\n", info) << "dbfread reads every record";
    for (const std::string& k : acked) {
      ASSERT_TRUE(keys.count(k) != 0) << k << " was acknowledged before the kill but is gone";
    }
    // An import killed half-way leaves none of its rows: each run's rows are all there or none.
    std::map<std::string, int> imported;
    for (const std::string& k : keys) {
      if (k.find('_') != std::string::npos) ++imported[k.substr(0, k.find('_'))];
    }
    for (const auto& [run, rows] : imported) EXPECT_EQ(20, rows) << "import " << run;
  }
  EXPECT_GT(acked.size(), static_cast<size_t>(rounds)) << "the writers got some work done";
}

}  // namespace
}  // namespace kest::server
