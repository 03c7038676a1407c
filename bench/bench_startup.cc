// bench-deps: kest_net_platform
// How long the listener takes to come up. For connection limits of 100 to
// 10,000 it starts the manager on 127.0.0.1 and services it on a 10 ms tick,
// as the server's loop does, until it listens; it prints the time to
// listening, the polls that took and the time of the one poll that fills the
// pool.
#include <chrono>
#include <cstdio>
#include <thread>

#include "foundation/b_string.h"
#include "foundation/log_message.h"
#include "net/connection_host.h"
#include "net/platform/descriptor_limit.h"
#include "net/platform/tcp_manager_posix.h"

namespace {

using kest::BString;
using kest::Code;
using namespace kest::net;
using Clock = std::chrono::steady_clock;

class BenchHost : public ConnectionHost {
 public:
  Code AcceptClient(TCPSocket&) override { return kest::ErrNet; }
  void ConnectionClosed(SocketOwner*) override {}
  void EnableLogFile(bool) override {}
  void TimeStamp(BString& out) override { out.Assign("bench"); }
};

class Quiet : public kest::LogSink {
 public:
  void AppendToLog(const BString&) override {}
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  Quiet quiet;
  kest::SetLogSink(&quiet);
  std::int64_t soft = 0;
  (void)RaiseDescriptorLimit(soft);
  std::printf("%-16s %14s %8s %18s\n", "connectionlimit", "to listen (ms)", "polls",
              "pool poll (ms)");
  for (std::int32_t limit : {100, 1000, 5000, 10000}) {
    BenchHost host;
    TCPManagerPosix manager(host, limit, 0, BString("127.0.0.1"));
    const Clock::time_point start = Clock::now();
    if (manager.Start() != kest::kOk) {
      std::printf("%-16d start failed\n", limit);
      continue;
    }
    int polls = 0;
    double poolPollMs = 0;
    while (manager.GetState() != TCPManager::kListening && polls < 10000) {
      const bool allocating = manager.GetState() == TCPManager::kAllocating;
      const Clock::time_point before = Clock::now();
      if (manager.Service() != kest::kOk) break;
      if (allocating) poolPollMs = Ms(Clock::now() - before);
      ++polls;
      if (manager.GetState() != TCPManager::kListening) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::printf("%-16d %14.1f %8d %18.2f\n", limit, Ms(Clock::now() - start), polls, poolPollMs);
    manager.CloseAll();
  }
  kest::SetLogSink(nullptr);
  return 0;
}
