// bench-deps: kest_cluster
// What a cross-node hop costs. Nodes of one movie (ClusterState objects, each
// with its own two connections, on one loop) and a real redis-server on a free
// loopback port. One node relays paced messages to the movie; every other node
// receives each once, whatever the number of members, so the figures are per
// message and per receiving node:
//   - added latency of a delivery to another node (publish to receipt), p50 and
//     p99, against 0 for a member on the sender's own node;
//   - CPU per delivery in this process (all nodes and the pacing loop) and in
//     Redis;
//   - bytes Redis sends per message, for 2 and 3 nodes: it grows with nodes,
//     and the member count never enters it.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/cluster_state.h"
#include "cluster/cluster_test_support.h"

namespace {

using namespace kest::cluster;
using Clock = std::chrono::steady_clock;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Receiver : ClusterEvents {
  std::vector<std::int64_t> latencyNs;
  ClusterSnapshot Snapshot() override { return {}; }
  void OnClusterUp() override {}
  void OnClusterDown() override {}
  void OnRelayedMessage(const std::string&, const std::string& bytes) override {
    std::int64_t sent = 0;
    std::istringstream(bytes.substr(0, bytes.find(' '))) >> sent;
    latencyNs.push_back(NowNs() - sent);
  }
  void OnUserGone(const std::string&, const std::string&) override {}
  void OnUserReplaced(const std::string&, const std::string&) override {}
  void OnMovieDisabled(const std::string&) override {}
  void OnMovieEnabled(const std::string&) override {}
};

double CpuSecondsSelf() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double CpuSecondsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Figures {
  double p50Us, p99Us, selfCpuUs, redisCpuUs, redisBytesPerMessage;
};

Figures Run(int nodeCount, int messages, int payloadBytes) {
  testing::RedisProcess redis;
  if (!redis.Start()) {
    std::fprintf(stderr, "redis-server could not be started\n");
    std::exit(1);
  }
  testing::PollLoop loop;
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::vector<std::unique_ptr<ClusterState>> nodes;
  for (int i = 0; i < nodeCount; ++i) {
    ClusterConfig config;
    config.host = "127.0.0.1";
    config.port = redis.Port();
    config.node = "node" + std::to_string(i);
    receivers.push_back(std::make_unique<Receiver>());
    nodes.push_back(std::make_unique<ClusterState>(loop, config, *receivers.back()));
    nodes.back()->Start();
  }
  loop.RunUntil([&] {
    return std::all_of(nodes.begin(), nodes.end(), [](const auto& n) { return n->IsUp(); });
  });
  for (int i = 0; i < nodeCount; ++i) {
    (void)nodes[static_cast<std::size_t>(i)]->ClaimUser("bench", "user" + std::to_string(i),
                                                        "127.0.0.1", 1000000, nullptr);
  }
  // A link of the bench's own reads Redis's byte counter.
  RedisLink probe(loop, "127.0.0.1", redis.Port(), {}, nullptr);
  probe.Start();
  loop.RunUntil([&] { return probe.IsUp(); });
  loop.RunFor(100);

  auto outputBytes = [&] {
    std::int64_t bytes = -1;
    bool done = false;
    (void)probe.Command({"INFO", "stats"}, [&](const RedisReply& reply) {
      std::string text = reply.text;
      auto at = text.find("total_net_output_bytes:");
      if (at != std::string::npos) bytes = std::stoll(text.substr(at + 23));
      done = true;
    });
    loop.RunUntil([&] { return done; });
    return bytes;
  };

  std::string padding(static_cast<std::size_t>(payloadBytes), 'x');
  std::int64_t bytesBefore = outputBytes();
  double selfBefore = CpuSecondsSelf();
  double redisBefore = CpuSecondsOf(redis.Pid());
  for (int i = 0; i < messages; ++i) {
    (void)nodes[0]->PublishToMovie("bench", std::to_string(NowNs()) + " " + padding);
    std::int64_t until = loop.NowMs() + 1;
    while (loop.NowMs() < until) loop.RunOnce(1);
  }
  std::size_t expected =
      static_cast<std::size_t>(messages) * static_cast<std::size_t>(nodeCount - 1);
  loop.RunUntil([&] {
    std::size_t got = 0;
    for (const auto& r : receivers) got += r->latencyNs.size();
    return got >= expected;
  });
  double selfCpu = CpuSecondsSelf() - selfBefore;
  double redisCpu = CpuSecondsOf(redis.Pid()) - redisBefore;
  std::int64_t bytesAfter = outputBytes();

  std::vector<std::int64_t> all;
  for (const auto& r : receivers) all.insert(all.end(), r->latencyNs.begin(), r->latencyNs.end());
  std::sort(all.begin(), all.end());
  Figures f{};
  if (!all.empty()) {
    f.p50Us = static_cast<double>(all[all.size() / 2]) / 1000.0;
    f.p99Us = static_cast<double>(all[all.size() * 99 / 100]) / 1000.0;
  }
  double deliveries = static_cast<double>(std::max<std::size_t>(all.size(), 1));
  f.selfCpuUs = selfCpu * 1e6 / deliveries;
  f.redisCpuUs = redisCpu * 1e6 / deliveries;
  f.redisBytesPerMessage = static_cast<double>(bytesAfter - bytesBefore) / messages;
  probe.Stop();
  nodes.clear();
  return f;
}

}  // namespace

int main() {
  const int messages = 3000;
  const int payload = 200;
  std::printf("cross-node delivery through Redis: %d paced messages of %d bytes from one node\n",
              messages, payload);
  std::printf("(a member on the sender's own node is reached with no added hop: 0 us)\n");
  std::printf("%-6s %12s %12s %16s %16s %18s\n", "nodes", "p50 us", "p99 us", "proc CPU us/dlv",
              "Redis CPU us/dlv", "Redis bytes/msg");
  for (int nodeCount : {2, 3}) {
    Figures f = Run(nodeCount, messages, payload);
    std::printf("%-6d %12.1f %12.1f %16.2f %16.2f %18.0f\n", nodeCount, f.p50Us, f.p99Us,
                f.selfCpuUs, f.redisCpuUs, f.redisBytesPerMessage);
  }
  return 0;
}
