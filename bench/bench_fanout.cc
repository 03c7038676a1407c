// bench-deps: kest_protocol kest_net_platform
// Fan-out latency and cost of the real kest-server beside Redis pub/sub, with
// one load client of our own for both. Members join one group (Kest: "@g",
// Redis: SUBSCRIBE g); senders post 64-byte payloads to it at a fixed rate
// (Kest: a message to "@g", Redis: PUBLISH g). Each payload carries its
// sender, sequence number and send time, so every member counts latency,
// losses, duplicates and reordering. The server's CPU comes from /proc.
//
//   bench_fanout SERVER_BINARY [--seconds N] [--rounds N] [--no-redis] [--idle N] [--scale]
//                [--only TEXT] [--set "KEY = VALUE"]...
//
// Prints one table: latency p50/p99 per scenario (the median of --rounds
// rounds, 3 unless given, taken in turn on each server), the server's CPU
// load during it, CPU per delivery, idle CPU
// and memory per connection at 5,000 logged-on clients, and the highest
// delivery rate without loss (10 senders, 100 members); with --scale also
// 10,000 clients with traffic beside as many idle ones (up to 20,000) as the
// descriptor limit allows. Redis is started from
// redis-server on the PATH (if there is one) on a free loopback port and
// stopped by its pid; Kest likewise, in a temporary folder, with each --set
// line added to its server file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/net_buffer.h"
#include "net/platform/descriptor_limit.h"
#include "protocol/logon_request.h"
#include "protocol/value_encoding.h"
#include "protocol/wire_message.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPayload = 64;
constexpr char kMagic[] = "KB:";
// Threads of the load client that read the members (--receivers).
int gReceivers = 4;
// Readers poll without sleeping (--spin).
bool gSpin = false;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// ---- Processes under test ----

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

struct Child {
  pid_t pid = -1;
  ~Child() { Stop(); }
  void Start(const std::vector<std::string>& argv, const std::string& folder) {
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // utime + stime in milliseconds.
  double CpuMs() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(all.substr(close + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14 || i == 15) ticks += std::atof(f.c_str());
    }
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  long RssKb() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
  }
};

int ConnectTo(int port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string Bytes(const kest::NetBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.Data()), static_cast<size_t>(b.Length()));
}

// ---- The two protocols ----

class Protocol {
 public:
  virtual ~Protocol() = default;
  virtual const char* Name() const = 0;
  // A connected client that is a member of group number group, or a sender;
  // -1 on failure.
  virtual int Member(int index, int group) = 0;
  virtual int Sender(int index) = 0;
  // The bytes of one post of payload by sender index to group number group.
  virtual std::string Post(int sender, int group, const std::string& payload) = 0;
};

class KestProtocol : public Protocol {
 public:
  explicit KestProtocol(int port) : port(port) {}
  const char* Name() const override { return "Kest"; }
  int Member(int index, int group) override {
    return LogOn("m" + std::to_string(index), "@g" + std::to_string(group));
  }
  int Sender(int index) override { return LogOn("s" + std::to_string(index), ""); }
  std::string Post(int sender, int group, const std::string& payload) override {
    kest::NetBuffer content;
    (void)kest::protocol::PutStringValue(content, kest::BString(payload.c_str()));
    kest::NetBuffer out;
    const std::string name = "s" + std::to_string(sender);
    const std::string to = "@g" + std::to_string(group);
    (void)kest::protocol::WireMessage::BuildInto(out, 0, "b", name.c_str(), {to.c_str()}, content);
    return Bytes(out);
  }

 private:
  // Reads until one whole message has come; false on failure.
  static bool ReadOne(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
      if (got.size() >= 6) {
        const std::uint32_t n = (std::uint32_t(std::uint8_t(got[2])) << 24) |
                                (std::uint32_t(std::uint8_t(got[3])) << 16) |
                                (std::uint32_t(std::uint8_t(got[4])) << 8) | std::uint8_t(got[5]);
        if (got.size() >= n + 6) return true;
      }
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return false;
      got.append(buf, static_cast<size_t>(r));
    }
  }
  int LogOn(const std::string& user, const std::string& group) {
    const int fd = ConnectTo(port);
    if (fd < 0) return -1;
    kest::NetBuffer logon;
    if (kest::protocol::BuildLogonRequest(logon, "bench", user.c_str(), "pw",
                                          "Quartz lantern plume") != kest::kOk)
      return -1;
    const std::string request = Bytes(logon);
    if (!WriteAll(fd, request.data(), request.size()) || !ReadOne(fd)) return -1;
    if (!group.empty()) {
      kest::NetBuffer content;
      (void)kest::protocol::PutStringValue(content, group.c_str());
      kest::NetBuffer out;
      (void)kest::protocol::WireMessage::BuildInto(out, 0, "JoinGroup", user.c_str(), {"System"},
                                                   content);
      const std::string j = Bytes(out);
      if (!WriteAll(fd, j.data(), j.size()) || !ReadOne(fd)) return -1;
    }
    return fd;
  }
  int port;
};

class RedisProtocol : public Protocol {
 public:
  explicit RedisProtocol(int port) : port(port) {}
  const char* Name() const override { return "Redis"; }
  int Member(int, int group) override {
    const int fd = ConnectTo(port);
    const std::string channel = "g" + std::to_string(group);
    const std::string sub =
        "*2\r\n$9\r\nSUBSCRIBE\r\n$" + std::to_string(channel.size()) + "\r\n" + channel + "\r\n";
    if (fd < 0 || !WriteAll(fd, sub.data(), sub.size())) return -1;
    // The confirmation ends with the count of subscriptions, ":1".
    std::string got;
    char buf[256];
    while (got.find(":1\r\n") == std::string::npos) {
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return -1;
      got.append(buf, static_cast<size_t>(r));
    }
    return fd;
  }
  int Sender(int) override { return ConnectTo(port); }
  std::string Post(int, int group, const std::string& payload) override {
    const std::string channel = "g" + std::to_string(group);
    return "*3\r\n$7\r\nPUBLISH\r\n$" + std::to_string(channel.size()) + "\r\n" + channel +
           "\r\n$" + std::to_string(payload.size()) + "\r\n" + payload + "\r\n";
  }

 private:
  int port;
};

// ---- One scenario ----

struct Result {
  double p50 = 0, p99 = 0;
  long delivered = 0, lost = 0, duplicated = 0, reordered = 0;
  double cpuMs = 0;
  double seconds = 0;
};

std::string Payload(int sender, std::uint32_t seq, std::int64_t ns) {
  char text[kPayload + 1];
  std::snprintf(text, sizeof text, "%s%04d:%010u:%019lld:", kMagic, sender, seq,
                static_cast<long long>(ns));
  std::string p(text);
  p.resize(kPayload, '.');
  return p;
}

struct Member {
  int fd;
  int group = 0;
  bool discard = false;  // a sender's socket: what comes is dropped
  std::string pending;
  std::vector<std::int64_t> lastSeq;  // per sender
};

// One receiving thread's share of the members, with its own counts, so the
// load client reads as fast as the server can send and measures the server.
struct Receiver {
  int ep = -1;
  std::vector<Member*> members;
  std::vector<std::int64_t> latencies;
  long delivered = 0, lost = 0, duplicated = 0, reordered = 0;
  long expected = 0;  // set once the senders have stopped
};

// Reads what has come for the members of r until the senders have stopped
// and either everything expected has come or settleUntil has passed.
void Receive(Receiver& r, int senders, const std::atomic<bool>& sendingDone,
             const std::atomic<std::int64_t>& settleUntil) {
  epoll_event events[256];
  std::vector<char> buffer(1 << 16);
  char* buf = buffer.data();
  for (;;) {
    if (sendingDone.load()) {
      if (r.delivered >= r.expected || NowNs() >= settleUntil.load()) return;
    }
    // Spinning readers never sleep, so the server's sends never pay for waking
    // them (on loopback the sender does the receiver's wake-up).
    const int n = epoll_wait(r.ep, events, 256, gSpin ? 0 : 10);
    for (int i = 0; i < n; ++i) {
      Member& m = *static_cast<Member*>(events[i].data.ptr);
      if (m.discard) {
        while (::recv(m.fd, buf, buffer.size(), MSG_DONTWAIT) > 0) {
        }
        continue;
      }
      std::int64_t now = 0;
      for (;;) {
        const ssize_t got = ::recv(m.fd, buf, buffer.size(), MSG_DONTWAIT);
        if (got <= 0) break;
        now = NowNs();
        m.pending.append(buf, static_cast<size_t>(got));
      }
      size_t at = 0;
      for (;;) {
        const size_t found = m.pending.find(kMagic, at);
        if (found == std::string::npos || found + kPayload > m.pending.size()) {
          at = found == std::string::npos ? (m.pending.size() > 3 ? m.pending.size() - 3 : 0)
                                          : found;
          break;
        }
        const int sender = std::atoi(m.pending.c_str() + found + 3);
        const long long seq = std::atoll(m.pending.c_str() + found + 8);
        const long long t = std::atoll(m.pending.c_str() + found + 19);
        if (sender >= 0 && sender < senders) {
          std::int64_t& last = m.lastSeq[static_cast<size_t>(sender)];
          if (seq == last) {
            ++r.duplicated;
          } else if (seq < last) {
            ++r.reordered;
          } else {
            r.lost += seq - last - 1;
            last = seq;
          }
        }
        r.latencies.push_back(now - t);
        ++r.delivered;
        at = found + kPayload;
      }
      m.pending.erase(0, at);
    }
  }
}

// Runs senders x rate posts a second for seconds (rate 0: as fast as the
// sockets take them) to members, then drains. Member i is in group i % groups
// and sender s posts to group s % groups. The server is child; receivers
// threads read the members.
Result Run(Protocol& proto, const Child& child, int members, int senders, int rate, double seconds,
           int groups = 1) {
  const int receivers = gReceivers;
  Result result;
  std::vector<std::unique_ptr<Member>> ms;
  for (int i = 0; i < members; ++i) {
    const int fd = proto.Member(i, i % groups);
    if (fd < 0) {
      std::fprintf(stderr, "%s: member %d cannot join\n", proto.Name(), i);
      return result;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto m = std::make_unique<Member>();
    m->fd = fd;
    m->group = i % groups;
    m->lastSeq.assign(static_cast<size_t>(senders), -1);
    ms.push_back(std::move(m));
  }
  std::vector<int> sfds;
  for (int i = 0; i < senders; ++i) {
    sfds.push_back(proto.Sender(i));
    if (sfds.back() < 0) {
      std::fprintf(stderr, "%s: sender %d cannot log on\n", proto.Name(), i);
      for (int fd : sfds) ::close(fd);
      for (auto& m : ms) ::close(m->fd);
      return result;
    }
  }
  std::vector<Receiver> rs(static_cast<size_t>(receivers));
  for (Receiver& r : rs) r.ep = epoll_create1(EPOLL_CLOEXEC);
  auto watch = [](Receiver& r, Member& m) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = &m;
    epoll_ctl(r.ep, EPOLL_CTL_ADD, m.fd, &e);
  };
  for (size_t i = 0; i < ms.size(); ++i) {
    Receiver& r = rs[i % rs.size()];
    r.members.push_back(ms[i].get());
    watch(r, *ms[i]);
    r.latencies.reserve(1 << 18);
  }
  // Senders' own replies (Redis answers every PUBLISH) are read and dropped.
  std::vector<std::unique_ptr<Member>> senderSides;
  for (int fd : sfds) {
    auto side = std::make_unique<Member>();
    side->fd = fd;
    side->discard = true;
    watch(rs[0], *side);
    senderSides.push_back(std::move(side));
  }
  std::vector<std::uint32_t> sent(static_cast<size_t>(senders), 0);
  std::atomic<bool> sendingDone{false};
  std::atomic<std::int64_t> settleUntil{0};
  if (std::getenv("BENCH_TRACE") != nullptr) std::fprintf(stderr, "%s: sending\n", proto.Name());
  const double cpu0 = child.CpuMs();
  const std::int64_t start = NowNs();
  std::vector<std::thread> threads;
  for (Receiver& r : rs) {
    threads.emplace_back([&, rp = &r] { Receive(*rp, senders, sendingDone, settleUntil); });
  }
  const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
  const std::int64_t interval = rate > 0 ? 1000000000LL / rate : 0;
  std::vector<std::int64_t> next(static_cast<size_t>(senders));
  for (int i = 0; i < senders; ++i) next[static_cast<size_t>(i)] = start + interval * i / senders;
  for (;;) {
    const std::int64_t now = NowNs();
    if (now >= end) break;
    std::int64_t soonest = end;
    for (int i = 0; i < senders; ++i) {
      auto& when = next[static_cast<size_t>(i)];
      if (rate == 0 || when <= now) {
        const std::string post =
            proto.Post(i, i % groups, Payload(i, sent[static_cast<size_t>(i)]++, NowNs()));
        WriteAll(sfds[static_cast<size_t>(i)], post.data(), post.size());
        when += interval;
      }
      soonest = std::min(soonest, when);
    }
    const std::int64_t waitNs = soonest - NowNs();
    if (rate > 0 && waitNs > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(waitNs));
  }
  for (Receiver& r : rs) {
    for (const Member* m : r.members) {
      for (int sender = 0; sender < senders; ++sender) {
        if (sender % groups == m->group) r.expected += sent[static_cast<size_t>(sender)];
      }
    }
  }
  settleUntil = NowNs() + 1500000000LL;
  sendingDone = true;
  for (std::thread& t : threads) t.join();
  result.seconds = static_cast<double>(NowNs() - start) / 1e9;
  result.cpuMs = child.CpuMs() - cpu0;
  if (std::getenv("BENCH_TRACE") != nullptr) {
    std::fprintf(stderr, "%s: %d members %d senders %d/s: %.1f s, server cpu %.0f ms\n",
                 proto.Name(), members, senders, rate, result.seconds, result.cpuMs);
  }
  std::vector<std::int64_t> latencies;
  for (Receiver& r : rs) {
    result.delivered += r.delivered;
    result.lost += r.lost;
    result.duplicated += r.duplicated;
    result.reordered += r.reordered;
    latencies.insert(latencies.end(), r.latencies.begin(), r.latencies.end());
    ::close(r.ep);
  }
  // What never came at the end counts as lost too.
  for (auto& m : ms) {
    for (int sender = 0; sender < senders; ++sender) {
      if (sender % groups != m->group) continue;
      result.lost += static_cast<long>(sent[static_cast<size_t>(sender)]) - 1 -
                     m->lastSeq[static_cast<size_t>(sender)];
    }
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    result.p50 = static_cast<double>(latencies[latencies.size() / 2]) / 1e6;
    result.p99 = static_cast<double>(latencies[latencies.size() * 99 / 100]) / 1e6;
  }
  for (auto& m : ms) ::close(m->fd);
  for (int fd : sfds) ::close(fd);
  return result;
}

struct Idle {
  double cpuMsPerS = 0;
  double kbPerConnection = 0;       // what connecting them added
  double totalKbPerConnection = 0;  // the whole process, shared by them
};

Idle IdleClients(Protocol& proto, const Child& child, int clients) {
  Idle idle;
  const long before = child.RssKb();
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    const int fd = proto.Member(100000 + i, 0);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu0 = child.CpuMs();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  idle.cpuMsPerS = (child.CpuMs() - cpu0) / 5.0;
  const long after = child.RssKb();
  idle.kbPerConnection = static_cast<double>(after - before) / static_cast<double>(fds.size());
  idle.totalKbPerConnection = static_cast<double>(after) / static_cast<double>(fds.size());
  for (int fd : fds) ::close(fd);
  if (static_cast<int>(fds.size()) != clients)
    std::fprintf(stderr, "%s: only %zu idle clients\n", proto.Name(), fds.size());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return idle;
}

// The highest offered rate (posts a second, all senders) whose every delivery
// came; the delivery rate at that point.
double Saturation(Protocol& proto, const Child& child, double seconds) {
  double best = 0;
  for (int total : {1000, 2000, 4000, 8000, 12000, 16000, 24000, 32000, 48000, 64000, 96000}) {
    const Result r = Run(proto, child, 100, 10, total / 10, seconds);
    const double rate = static_cast<double>(r.delivered) / r.seconds;
    if (std::getenv("BENCH_TRACE") != nullptr)
      std::fprintf(stderr, "  %.0f deliveries/s, lost %ld, p50 %.2f p99 %.2f ms\n", rate, r.lost,
                   r.p50, r.p99);
    if (r.lost != 0 || r.duplicated != 0 || r.reordered != 0 || r.p99 > 1000) break;
    best = rate;
  }
  return best;
}

// Many clients at once: traffic clients in groups of 100 with one sender per
// group posting 10 a second, beside idle logged-on clients that a second
// process of the load client holds (each process has its own descriptor
// limit; the server holds them all).
struct Scale {
  Result traffic;
  int idle = 0;
  double rssKbPerConnection = 0;
};

Scale ScaleRun(Protocol& proto, const Child& child, int traffic, int idleWanted, double seconds) {
  Scale scale;
  int counts[2];
  int release[2];
  if (pipe(counts) != 0 || pipe(release) != 0) return scale;
  const pid_t holder = fork();
  if (holder == 0) {
    ::close(counts[0]);
    ::close(release[1]);
    std::vector<int> fds;
    for (int i = 0; i < idleWanted; ++i) {
      const int fd = proto.Member(200000 + i, 100000);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    const int n = static_cast<int>(fds.size());
    (void)!::write(counts[1], &n, sizeof n);
    char byte;
    while (::read(release[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  ::close(counts[1]);
  ::close(release[0]);
  if (::read(counts[0], &scale.idle, sizeof scale.idle) != static_cast<ssize_t>(sizeof scale.idle))
    scale.idle = 0;
  const int groups = traffic / 100;
  scale.traffic = Run(proto, child, traffic, groups, 10, seconds, groups);
  scale.rssKbPerConnection =
      static_cast<double>(child.RssKb()) / static_cast<double>(traffic + groups + scale.idle);
  ::close(release[1]);
  ::close(counts[0]);
  waitpid(holder, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return scale;
}

struct Scenario {
  const char* name;
  int members;
  int senders;
  int rate;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s SERVER_BINARY [--seconds N] [--rounds N] [--no-redis] [--idle N] "
                 "[--scale] [--only TEXT] [--set \"KEY = VALUE\"]...\n",
                 argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  double seconds = 5;
  bool withRedis = true;
  int idleClients = 5000;
  bool withScale = false;
  // Rounds of each latency scenario per server, alternating; the table gives
  // the median (and the losses of them all).
  int rounds = 3;
  std::string only;          // runs only the rows whose scenario's name holds this
  std::string kestSettings;  // --set lines for Kest's server file
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc) idleClients = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
    if (std::strcmp(argv[i], "--no-redis") == 0) withRedis = false;
    if (std::strcmp(argv[i], "--scale") == 0) withScale = true;
    if (std::strcmp(argv[i], "--spin") == 0) gSpin = true;
    if (std::strcmp(argv[i], "--receivers") == 0 && i + 1 < argc)
      gReceivers = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
    if (std::strcmp(argv[i], "--set") == 0 && i + 1 < argc)
      kestSettings += std::string(argv[++i]) + "\n";
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
  }
  std::int64_t soft = 0;
  (void)kest::net::RaiseDescriptorLimit(soft);
  // The scale scenario: 10,000 clients with traffic and as many idle ones
  // (up to 20,000) as the descriptor limit lets the server hold, with room
  // for the senders and the server's own descriptors.
  constexpr int kScaleTraffic = 10000;
  const int scaleIdle = static_cast<int>(std::max<std::int64_t>(
      0, std::min<std::int64_t>(20000, soft - kScaleTraffic - kScaleTraffic / 100 - 64)));
  const int poolSize =
      withScale ? std::max(idleClients + 1200, kScaleTraffic * 3) : idleClients + 1200;

  char folderTemplate[] = "/tmp/kest-bench-XXXXXX";
  const std::string folder = mkdtemp(folderTemplate);
  std::string redis;
  if (withRedis) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/usr/sbin/"}) {
      const std::string path = std::string(dir) + "redis-server";
      if (access(path.c_str(), X_OK) == 0) redis = path;
    }
  }

  const Scenario scenarios[] = {
      {"100 members, 2 senders x 50/s", 100, 2, 50},
      {"100 members, 20 senders x 50/s", 100, 20, 50},
      {"100 members, 10 senders x 100/s", 100, 10, 100},
      {"1000 members, 2 senders x 50/s", 1000, 2, 50},
  };
  struct Row {
    std::string name, metric, redis, kest;
  };
  std::vector<Row> rows;
  auto put = [&](bool isKest, const std::string& name, const std::string& metric,
                 const std::string& v) {
    for (Row& row : rows) {
      if (row.name == name && row.metric == metric) {
        (isKest ? row.kest : row.redis) = v;
        return;
      }
    }
    rows.push_back({name, metric, isKest ? "-" : v, isKest ? v : "-"});
  };
  auto chosen = [&](const std::string& name) { return name.find(only) != std::string::npos; };

  // Both servers run side by side (idle, neither costs the other anything),
  // so the rounds of a scenario alternate between them and a drift of the
  // machine's load falls on both alike.
  struct Server {
    std::unique_ptr<Protocol> proto;
    std::unique_ptr<Child> child;
    bool isKest;
  };
  std::vector<Server> servers;
  if (!redis.empty()) {
    const int port = FreePort();
    auto child = std::make_unique<Child>();
    child->Start({redis, "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
                  "--appendonly", "no", "--maxclients", std::to_string(poolSize),
                  "--client-output-buffer-limit", "pubsub", "0", "0", "0"},
                 folder);
    servers.push_back({std::make_unique<RedisProtocol>(port), std::move(child), false});
  }
  {
    // The port is chosen now, not before Redis's, so nobody has taken it
    // meanwhile.
    const int kestPort = FreePort();
    std::ofstream cfg(folder + "/Ambly.cfg");
    cfg << "serverport = " << kestPort
        << "\nbindaddress = 127.0.0.1\nconnectionlimit = " << poolSize << "\n"
        << "sendoverflowbuffersize = 8388608\nidletimeout = 0\nmaxpendingperaddress = 0\n"
        << "showlogonmessages = 0\nshowjoingroupmessages = 0\nshowcreategroupmessages = 0\n"
        << kestSettings;
    cfg.close();
    auto child = std::make_unique<Child>();
    child->Start({std::filesystem::absolute(argv[1]).string()}, folder);
    servers.push_back({std::make_unique<KestProtocol>(kestPort), std::move(child), true});
  }

  char text[128];
  for (const Scenario& s : scenarios) {
    if (!chosen(s.name)) continue;
    std::vector<std::vector<Result>> results(servers.size());
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t k = 0; k < servers.size(); ++k) {
        results[k].push_back(
            Run(*servers[k].proto, *servers[k].child, s.members, s.senders, s.rate, seconds));
      }
    }
    for (std::size_t k = 0; k < servers.size(); ++k) {
      const std::vector<Result>& r = results[k];
      const bool isKest = servers[k].isKest;
      auto median = [&](auto field) {
        std::vector<double> values;
        for (const Result& one : r) values.push_back(field(one));
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
      };
      std::snprintf(text, sizeof text, "%.2f / %.2f ms",
                    median([](const Result& x) { return x.p50; }),
                    median([](const Result& x) { return x.p99; }));
      put(isKest, s.name, "latency p50 / p99", text);
      long lost = 0, duplicated = 0, reordered = 0;
      for (const Result& one : r) {
        lost += one.lost;
        duplicated += one.duplicated;
        reordered += one.reordered;
      }
      std::snprintf(text, sizeof text, "%ld / %ld / %ld", lost, duplicated, reordered);
      put(isKest, s.name, "lost / dup / reordered", text);
      // How busy the server was: near 100% it is saturated, and its CPU per
      // delivery is then only the inverse of the delivery rate offered.
      std::snprintf(text, sizeof text, "%.0f%%", median([](const Result& x) {
                      return x.seconds > 0 ? x.cpuMs / x.seconds / 10.0 : 0;
                    }));
      put(isKest, s.name, "server CPU (of one core)", text);
      std::snprintf(text, sizeof text, "%.2f us", median([](const Result& x) {
                      return x.delivered > 0 ? x.cpuMs * 1000.0 / static_cast<double>(x.delivered)
                                             : 0;
                    }));
      put(isKest, s.name, "CPU per delivery", text);
    }
  }
  for (Server& server : servers) {
    Protocol& proto = *server.proto;
    const Child& child = *server.child;
    const bool isKest = server.isKest;
    const std::string idleName = std::to_string(idleClients) + " idle logged-on clients";
    if (chosen(idleName)) {
      const Idle idle = IdleClients(proto, child, idleClients);
      std::snprintf(text, sizeof text, "%.1f ms/s", idle.cpuMsPerS);
      put(isKest, idleName, "CPU", text);
      std::snprintf(text, sizeof text, "%.2f KB", idle.kbPerConnection);
      put(isKest, idleName, "memory per connection (added by connecting)", text);
      std::snprintf(text, sizeof text, "%.2f KB", idle.totalKbPerConnection);
      put(isKest, idleName, "whole process RSS / clients", text);
    }
    const std::string saturationName = "10 senders, 100 members, as fast as taken";
    if (chosen(saturationName)) {
      std::snprintf(text, sizeof text, "%.0f /s", Saturation(proto, child, std::min(seconds, 3.0)));
      put(isKest, saturationName, "deliveries without loss", text);
    }
    if (!withScale) continue;
    const Scale scale = ScaleRun(proto, child, kScaleTraffic, scaleIdle, seconds);
    const std::string scaleName = "10000 clients in groups of 100, 100 senders x 10/s, + " +
                                  std::to_string(scaleIdle) + " idle";
    std::snprintf(text, sizeof text, "%.2f / %.2f ms", scale.traffic.p50, scale.traffic.p99);
    put(isKest, scaleName, "latency p50 / p99", text);
    std::snprintf(text, sizeof text, "%ld / %ld / %ld", scale.traffic.lost,
                  scale.traffic.duplicated, scale.traffic.reordered);
    put(isKest, scaleName, "lost / dup / reordered", text);
    std::snprintf(text, sizeof text, "%d", scale.idle);
    put(isKest, scaleName, "idle clients held", text);
    std::snprintf(text, sizeof text, "%.2f us",
                  scale.traffic.delivered > 0
                      ? scale.traffic.cpuMs * 1000.0 / static_cast<double>(scale.traffic.delivered)
                      : 0);
    put(isKest, scaleName, "CPU per delivery", text);
    std::snprintf(text, sizeof text, "%.2f KB", scale.rssKbPerConnection);
    put(isKest, scaleName, "whole process RSS / connections", text);
  }
  servers.clear();
  std::printf("| Scenario | Metric | Redis | Kest |\n|---|---|---|---|\n");
  for (const Row& row : rows) {
    std::printf("| %s | %s | %s | %s |\n", row.name.c_str(), row.metric.c_str(), row.redis.c_str(),
                row.kest.c_str());
  }
  std::filesystem::remove_all(folder);
  return 0;
}
