// bench-deps: kest_client
// Cross-node delivery with whole servers: a real redis-server and real
// kest-server processes on 127.0.0.1, real clients. One sender relays paced
// messages to a group of 8 members; first all members on the sender's node of
// a single server (no cluster keys), then half of them on a second node of a
// cluster. It prints the delivery latency (send to receipt) p50 and p99 for
// members on the sender's node and on the other node, the added latency of the
// hop, the CPU per delivery of each node and of Redis, and how much Redis sent
// and how many PUBLISH calls it took per message: one per message, whatever
// the number of members. Then, with three nodes, messages to one named user on
// the second node while the third holds users of the movie too: they cross to
// the second node only, so the third spends nothing on them.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/kest_client.h"
#include "cluster/cluster_test_support.h"
#include "e2e/server_process_support.h"

namespace {

using kest::client::KestClient;
using kest::client::Message;
using kest::client::Value;
using Clock = std::chrono::steady_clock;

const char* kBinary = KEST_BINARY_DIR "/apps/kest-server/kest-server";
constexpr int kMembers = 8;
constexpr int kMessages = 1000;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double CpuSecondsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return 0;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Node {
  std::filesystem::path folder;
  int port = 0;
  std::unique_ptr<kest::server::testing::ServerChild> process;
};

Node StartNode(const std::string& name, int redisPort) {
  Node node;
  node.port = kest::server::testing::FreeLoopbackPort();
  node.folder = std::filesystem::temp_directory_path() /
                ("kest-bench-" + name + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(node.folder);
  std::ofstream config(node.folder / "Ambly.cfg");
  config << "serverport = " << node.port << "\nbindaddress = 127.0.0.1\nshowlogonmessages = 0\n"
         << "showjoingroupmessages = 0\nshowcreategroupmessages = 0\nshowcreatemoviemessages = 0\n";
  if (redisPort > 0)
    config << "clusterredis = 127.0.0.1:" << redisPort << "\nclusternode = " << name << "\n";
  config.close();
  node.process =
      std::make_unique<kest::server::testing::ServerChild>(kBinary, node.folder.string());
  node.process->WaitFor("Listening on");
  if (redisPort > 0) node.process->WaitFor("restored");
  return node;
}

std::unique_ptr<KestClient> Member(const Node& node, const std::string& user) {
  auto client = std::make_unique<KestClient>();
  if (client->Connect("127.0.0.1", static_cast<std::uint16_t>(node.port)) != kest::kOk ||
      client->Logon("bench", user, "pw") != kest::kOk) {
    std::fprintf(stderr, "logon of %s failed\n", user.c_str());
    std::exit(1);
  }
  Message reply;
  (void)client->Command("JoinGroup", Value::String("@fan"));
  (void)client->Await("JoinGroup", 3000, reply, "System");
  return client;
}

struct Run {
  std::vector<std::int64_t> local, remote;  // latencies in ns
  double cpuA = 0, cpuB = 0, cpuRedis = 0;  // seconds over the run
};

// Sends kMessages paced 1 ms apart from a sender on a and collects every
// delivery; members[i] is on a when onA[i].
Run Measure(KestClient& sender, std::vector<std::unique_ptr<KestClient>>& members,
            const std::vector<bool>& onA, pid_t a, pid_t b, pid_t redis,
            const std::vector<std::string>& to = {"@fan"}) {
  Run run;
  const double a0 = CpuSecondsOf(a), b0 = b > 0 ? CpuSecondsOf(b) : 0,
               r0 = redis > 0 ? CpuSecondsOf(redis) : 0;
  std::size_t expected = static_cast<std::size_t>(kMessages) * members.size();
  std::size_t got = 0;
  int sent = 0;
  std::int64_t nextSend = NowNs();
  const std::int64_t deadline = NowNs() + 30'000'000'000LL;
  std::vector<pollfd> fds;
  for (const auto& m : members) fds.push_back(pollfd{m->Descriptor(), POLLIN, 0});
  while (got < expected && NowNs() < deadline) {
    if (sent < kMessages && NowNs() >= nextSend) {
      (void)sender.Send(to, "t", Value::String(std::to_string(NowNs())));
      ++sent;
      nextSend += 1'000'000;
    }
    for (auto& f : fds) f.revents = 0;
    ::poll(fds.data(), fds.size(), 1);
    for (std::size_t i = 0; i < members.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      Message m;
      while (members[i]->Receive(0, m) == kest::kOk) {
        const std::int64_t latency = NowNs() - std::stoll(m.value.Text());
        (onA[i] ? run.local : run.remote).push_back(latency);
        ++got;
      }
    }
  }
  // The sender's own copies (it is no member) are none; drain nothing else.
  run.cpuA = CpuSecondsOf(a) - a0;
  run.cpuB = b > 0 ? CpuSecondsOf(b) - b0 : 0;
  run.cpuRedis = redis > 0 ? CpuSecondsOf(redis) - r0 : 0;
  return run;
}

double Percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]) /
         1000.0;
}

}  // namespace

int main() {
  std::printf("group of %d members, %d messages 1 ms apart, one sender\n\n", kMembers, kMessages);

  // Single server: every member on the sender's server.
  Node single = StartNode("single", 0);
  auto sender = Member(single, "sender");
  std::vector<std::unique_ptr<KestClient>> members;
  std::vector<bool> onA;
  for (int i = 0; i < kMembers; ++i) {
    members.push_back(Member(single, "m" + std::to_string(i)));
    onA.push_back(true);
  }
  Run one = Measure(*sender, members, onA, single.process->Pid(), -1, -1);
  members.clear();
  sender.reset();
  single.process->Stop(SIGTERM, 5000);

  // Two cluster nodes: half of the members on the other node.
  kest::cluster::testing::RedisProcess redis;
  if (!redis.Start()) {
    std::fprintf(stderr, "redis-server could not be started\n");
    return 1;
  }
  Node a = StartNode("a", redis.Port());
  Node b = StartNode("b", redis.Port());
  sender = Member(a, "sender");
  onA.clear();
  for (int i = 0; i < kMembers; ++i) {
    const bool here = i % 2 == 0;
    members.push_back(Member(here ? a : b, "m" + std::to_string(i)));
    onA.push_back(here);
  }
  const std::int64_t bytes0 =
      kest::cluster::testing::RedisInfoNumber(redis.Port(), "stats", "total_net_output_bytes:");
  const std::int64_t publish0 = kest::cluster::testing::RedisInfoNumber(
      redis.Port(), "commandstats", "cmdstat_publish:calls=");
  Run two = Measure(*sender, members, onA, a.process->Pid(), b.process->Pid(), redis.Pid());
  const std::int64_t bytes1 =
      kest::cluster::testing::RedisInfoNumber(redis.Port(), "stats", "total_net_output_bytes:");
  const std::int64_t publish1 = kest::cluster::testing::RedisInfoNumber(
      redis.Port(), "commandstats", "cmdstat_publish:calls=");

  const double deliveries1 = static_cast<double>(one.local.size());
  const double deliveries2 = static_cast<double>(two.local.size() + two.remote.size());
  std::printf("%-34s %10s %10s\n", "latency (us)", "p50", "p99");
  std::printf("%-34s %10.1f %10.1f\n", "single server, same node", Percentile(one.local, 0.5),
              Percentile(one.local, 0.99));
  std::printf("%-34s %10.1f %10.1f\n", "cluster, member on sender's node",
              Percentile(two.local, 0.5), Percentile(two.local, 0.99));
  std::printf("%-34s %10.1f %10.1f\n", "cluster, member on the other node",
              Percentile(two.remote, 0.5), Percentile(two.remote, 0.99));
  std::printf("%-34s %10.1f %10.1f\n", "added by the hop (other - single)",
              Percentile(two.remote, 0.5) - Percentile(one.local, 0.5),
              Percentile(two.remote, 0.99) - Percentile(one.local, 0.99));
  std::printf(
      "\nCPU per delivery (us): single server %.2f; cluster node a %.2f, node b %.2f, Redis %.2f\n",
      one.cpuA * 1e6 / std::max(deliveries1, 1.0), two.cpuA * 1e6 / std::max(deliveries2, 1.0),
      two.cpuB * 1e6 / std::max(deliveries2, 1.0), two.cpuRedis * 1e6 / std::max(deliveries2, 1.0));
  std::printf(
      "Redis per message: %.2f PUBLISH calls, %.0f bytes sent (for %d members on the other node)\n",
      static_cast<double>(publish1 - publish0) / kMessages,
      static_cast<double>(bytes1 - bytes0) / kMessages, kMembers / 2);
  std::printf("deliveries: single %zu of %d, cluster %zu of %d\n", one.local.size(),
              kMessages * kMembers, two.local.size() + two.remote.size(), kMessages * kMembers);
  members.clear();

  // Three nodes: one named user on b, while c holds a user of the movie too.
  Node c = StartNode("c", redis.Port());
  auto bystander = Member(c, "bystander");
  members.push_back(Member(b, "target"));
  onA.assign(1, false);
  const double cCpu0 = CpuSecondsOf(c.process->Pid());
  const std::int64_t nbytes0 =
      kest::cluster::testing::RedisInfoNumber(redis.Port(), "stats", "total_net_output_bytes:");
  const std::int64_t npublish0 = kest::cluster::testing::RedisInfoNumber(
      redis.Port(), "commandstats", "cmdstat_publish:calls=");
  Run named =
      Measure(*sender, members, onA, a.process->Pid(), b.process->Pid(), redis.Pid(), {"target"});
  const std::int64_t nbytes1 =
      kest::cluster::testing::RedisInfoNumber(redis.Port(), "stats", "total_net_output_bytes:");
  const std::int64_t npublish1 = kest::cluster::testing::RedisInfoNumber(
      redis.Port(), "commandstats", "cmdstat_publish:calls=");
  const double cCpu = CpuSecondsOf(c.process->Pid()) - cCpu0;
  const double namedDeliveries = std::max(static_cast<double>(named.remote.size()), 1.0);
  std::printf("\nnamed user on node b, a third node c holding users of the movie, %d messages\n",
              kMessages);
  std::printf("%-34s %10.1f %10.1f\n", "latency (us), user on node b",
              Percentile(named.remote, 0.5), Percentile(named.remote, 0.99));
  std::printf("%-34s %10.1f %10.1f\n", "added by the hop (named - single)",
              Percentile(named.remote, 0.5) - Percentile(one.local, 0.5),
              Percentile(named.remote, 0.99) - Percentile(one.local, 0.99));
  std::printf("CPU per delivery (us): node a %.2f, node b %.2f, node c %.2f, Redis %.2f\n",
              named.cpuA * 1e6 / namedDeliveries, named.cpuB * 1e6 / namedDeliveries,
              cCpu * 1e6 / namedDeliveries, named.cpuRedis * 1e6 / namedDeliveries);
  std::printf("Redis per message: %.2f PUBLISH calls, %.0f bytes sent; deliveries %zu of %d\n",
              static_cast<double>(npublish1 - npublish0) / kMessages,
              static_cast<double>(nbytes1 - nbytes0) / kMessages, named.remote.size(), kMessages);

  members.clear();
  bystander.reset();
  sender.reset();
  a.process->Stop(SIGTERM, 5000);
  b.process->Stop(SIGTERM, 5000);
  c.process->Stop(SIGTERM, 5000);
  std::filesystem::remove_all(single.folder);
  std::filesystem::remove_all(a.folder);
  std::filesystem::remove_all(b.folder);
  std::filesystem::remove_all(c.folder);
  return 0;
}
