// What the cluster tests drive the real parts with: a poll(2) loop that serves
// as the cluster's EventLoopSeam, a real redis-server child on a free loopback
// port (stopped by its pid).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cluster/event_loop_seam.h"
#include "support/log_capture.h"
#include "support/loopback.h"

namespace kest::cluster::testing {

class PollLoop : public EventLoopSeam {
 public:
  void WatchDescriptor(int fd, bool read, bool write, Watcher* watcher) override;
  TimerId StartTimer(std::int64_t delayMs, std::function<void()> callback) override;
  void CancelTimer(TimerId id) override;
  std::int64_t NowMs() override;

  // Waits at most maxWaitMs for readiness or the next timer, then runs what is due.
  void RunOnce(std::int64_t maxWaitMs);
  // Runs until done() holds (true) or timeoutMs has passed (false).
  bool RunUntil(const std::function<bool()>& done, std::int64_t timeoutMs = 5000);
  // Runs for this long whatever happens.
  void RunFor(std::int64_t ms);
  std::size_t Watched() const { return watches.size(); }

 private:
  struct Watch {
    bool read;
    bool write;
    Watcher* watcher;
  };
  struct Timer {
    std::int64_t due;
    std::function<void()> callback;
  };
  std::map<int, Watch> watches;
  std::map<TimerId, Timer> timers;
  TimerId nextTimer = 1;
};

class RedisProcess {
 public:
  RedisProcess();  // picks a free port; not started
  ~RedisProcess();
  RedisProcess(const RedisProcess&) = delete;
  RedisProcess& operator=(const RedisProcess&) = delete;

  // Starts redis-server on the port and waits until it accepts connections.
  bool Start();
  // Kills it (SIGKILL) and waits for its exit: the sudden loss a node must survive.
  void Kill();
  std::int32_t Port() const { return port; }
  pid_t Pid() const { return pid; }
  bool Running() const { return pid > 0; }

 private:
  bool StartOnPort();

  std::int32_t port;
  pid_t pid = -1;
  bool started = false;
  std::string folder;
};

using kest::testing::FreeLoopbackPort;
using kest::testing::LogCapture;

// Every command the redis-server on a port runs, in the order it runs them, as
// its MONITOR feed shows them (a script's own calls included), from
// construction on.
class RedisMonitor {
 public:
  explicit RedisMonitor(std::int32_t port);
  ~RedisMonitor();
  RedisMonitor(const RedisMonitor&) = delete;
  RedisMonitor& operator=(const RedisMonitor&) = delete;

  bool Connected() const { return fd >= 0; }
  // Has redis run a marker command and gives every line it showed since the
  // last Drain, up to the marker: all that ran before now. False when the
  // marker did not come back.
  bool Drain(std::vector<std::string>& lines, int timeoutMs = 5000);
  // How many of lines are a PUBLISH on exactly this channel.
  static std::size_t Publishes(const std::vector<std::string>& lines, const std::string& channel);

 private:
  bool ReadLine(std::string& line, std::int64_t deadlineMs);

  std::int32_t port;
  int fd = -1;
  std::string pending;
  int marks = 0;
};

// A number from the redis-server on port's INFO section: the digits after
// field (for example "total_net_output_bytes:"), -1 when there are none.
long long RedisInfoNumber(std::int32_t port, const std::string& section, const std::string& field);
// Runs one redis-cli command line against the redis-server on port (arguments
// as the shell takes them) and gives what it printed.
std::string RedisCli(std::int32_t port, const std::string& arguments);
// How many clients the redis-server on port has subscribed to channel (PUBSUB
// NUMSUB), -1 when it cannot be asked: how a test knows a subscription has
// taken effect before it publishes.
long long RedisSubscribers(std::int32_t port, const std::string& channel);

}  // namespace kest::cluster::testing
