/*
 * Drives the cluster tests with a single-threaded poll loop and a private Redis server, and
 * observes that server from outside. Descriptors and timers registered with the loop are served
 * only while RunOnce runs, which RunUntil and RunFor repeat in short steps. The server runs as a
 * child process on a loopback port with persistence off, so a kill and restart brings it back
 * empty. Redis is queried through redis-cli, and a MONITOR connection lists the commands it has
 * received.
 */
#include "cluster_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foundation/b_string.h"

namespace kest::cluster::testing {

// Replaces the earlier interest in the descriptor; asking for neither direction withdraws it. The
// watcher is not owned and must outlive its registration.
void PollLoop::WatchDescriptor(int fd, bool read, bool write, Watcher* watcher) {
  if (!read && !write) {
    watches.erase(fd);
    return;
  }
  watches[fd] = Watch{read, write, watcher};
}

EventLoopSeam::TimerId PollLoop::StartTimer(std::int64_t delayMs, std::function<void()> callback) {
  TimerId id = nextTimer++;
  timers[id] = Timer{NowMs() + delayMs, std::move(callback)};
  return id;
}

void PollLoop::CancelTimer(TimerId id) { timers.erase(id); }

std::int64_t PollLoop::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PollLoop::RunOnce(std::int64_t maxWaitMs) {
  std::int64_t now = NowMs();
  std::int64_t wait = maxWaitMs;
  // The wait ends at the nearest timer: one due in 15 ms shortens 20 to 15. An overdue timer
  // counts as 0, because poll takes a negative timeout as waiting without end.
  for (const auto& [id, timer] : timers)
    wait = std::min(wait, std::max<std::int64_t>(timer.due - now, 0));
  // A copy of the watches, since handlers may change the map while the results are gone through.
  std::vector<pollfd> fds;
  for (const auto& [fd, watch] : watches) {
    short events = static_cast<short>((watch.read ? POLLIN : 0) | (watch.write ? POLLOUT : 0));
    fds.push_back(pollfd{fd, events, 0});
  }
  int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(wait));
  if (n > 0) {
    for (const pollfd& each : fds) {
      // A watch may have been changed or withdrawn by an earlier handler.
      auto it = watches.find(each.fd);
      // Hang-ups and errors are passed on as readiness too, so the watcher meets the failure in
      // its own read or write.
      if (it != watches.end() && it->second.read &&
          (each.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        it->second.watcher->OnReadable();
      }
      // Looked up again because OnReadable may have withdrawn the watch and left the iterator
      // invalid.
      it = watches.find(each.fd);
      if (it != watches.end() && it->second.write &&
          (each.revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
        it->second.watcher->OnWritable();
      }
    }
  }
  now = NowMs();
  // Ids are collected first because callbacks may start or cancel timers. A timer started by a
  // callback waits for the next round, even with no delay.
  std::vector<TimerId> due;
  for (const auto& [id, timer] : timers) {
    if (timer.due <= now) due.push_back(id);
  }
  for (TimerId id : due) {
    auto it = timers.find(id);
    // An earlier callback of this round cancelled it.
    if (it == timers.end()) continue;
    // Moved out and erased before the call, so the callback can change the timers without
    // destroying itself while it runs.
    std::function<void()> callback = std::move(it->second.callback);
    timers.erase(it);
    callback();
  }
}

// Tests the condition before running anything and once more after the time is up. Steps of at most
// 20 ms let it notice changes the loop gets no event for, such as a count asked from Redis.
bool PollLoop::RunUntil(const std::function<bool()>& done, std::int64_t timeoutMs) {
  std::int64_t end = NowMs() + timeoutMs;
  while (!done()) {
    std::int64_t left = end - NowMs();
    if (left <= 0) return false;
    RunOnce(std::min<std::int64_t>(left, 20));
  }
  return true;
}

void PollLoop::RunFor(std::int64_t ms) {
  std::int64_t end = NowMs() + ms;
  while (NowMs() < end) RunOnce(std::min<std::int64_t>(end - NowMs(), 20));
}

// The arguments pass through a shell, so the caller quotes what the shell would change. An empty
// result can also mean that the command failed.
std::string RedisCli(std::int32_t port, const std::string& arguments) {
  const std::string command = "redis-cli -p " + std::to_string(port) + " " + arguments;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::string();
  std::string text;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

// field includes the colon: with "process_id:" the text "process_id:123" gives 123. A missing
// field gives -1.
long long RedisInfoNumber(std::int32_t port, const std::string& section, const std::string& field) {
  const std::string text = RedisCli(port, "INFO " + section);
  const auto at = text.find(field);
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + field.size());
}

long long RedisSubscribers(std::int32_t port, const std::string& channel) {
  // The channel names of the tests are plain (letters, digits, braces and
  // colons), so single quotes carry them through the shell unchanged.
  const std::string command =
      "redis-cli -p " + std::to_string(port) + " PUBSUB NUMSUB '" + channel + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  ::pclose(pipe);
  // The answer is the channel's name on one line and the count on the next.
  const auto end = text.find('\n');
  if (end == std::string::npos || end + 1 >= text.size()) return -1;
  // Conversion stops at the line end, so the count line "2" gives 2.
  return std::atoll(text.c_str() + end + 1);
}

namespace {

bool WriteAll(int fd, const std::string& text) {
  return kest::testing::WriteAllBytes(fd, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RedisMonitor::RedisMonitor(std::int32_t portIn)
    : port(portIn), fd(kest::testing::ConnectLoopback(portIn)) {
  std::string ok;
  // A connection that does not confirm MONITOR within five seconds is closed and marked -1, which
  // makes Drain return false.
  if (fd >= 0 &&
      (!WriteAll(fd, "MONITOR\r\n") || !ReadLine(ok, MonotonicMs() + 5000) || ok != "+OK")) {
    ::close(fd);
    fd = -1;
  }
}

RedisMonitor::~RedisMonitor() {
  if (fd >= 0) ::close(fd);
}

// Bytes after the line end stay in pending for the next call: "+OK", a line end and "abc" give
// "+OK" and keep "abc". The deadline is a point in time, so several partial reads share it.
bool RedisMonitor::ReadLine(std::string& line, std::int64_t deadlineMs) {
  for (;;) {
    const std::size_t end = pending.find("\r\n");
    if (end != std::string::npos) {
      line = pending.substr(0, end);
      pending.erase(0, end + 2);
      return true;
    }
    const std::int64_t left = deadlineMs - MonotonicMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the deadline check, which decides whether to
    // go on.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

bool RedisMonitor::Drain(std::vector<std::string>& lines, int timeoutMs) {
  lines.clear();
  if (fd < 0) return false;
  // Redis reports commands in the order it runs them, so once this mark appears, the commands run
  // before it have been read. The counter keeps a late mark from an earlier call from ending this
  // one.
  const std::string mark = "kest-monitor-mark-" + std::to_string(++marks);
  const int other = kest::testing::ConnectLoopback(port);
  if (other < 0) return false;
  const bool asked = WriteAll(other, "ECHO " + mark + "\r\n");
  const std::int64_t deadline = MonotonicMs() + timeoutMs;
  std::string line;
  bool found = false;
  while (asked && ReadLine(line, deadline)) {
    if (line.find("\"ECHO\" \"" + mark + "\"") != std::string::npos) {
      found = true;
      break;
    }
    lines.push_back(line);
  }
  ::close(other);
  return found;
}

std::size_t RedisMonitor::Publishes(const std::vector<std::string>& lines,
                                    const std::string& channel) {
  // The closing quote keeps a longer channel name with the same beginning from being counted.
  const std::string wanted = "\"PUBLISH\" \"" + channel + "\"";
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(),
      [&](const std::string& line) { return line.find(wanted) != std::string::npos; }));
}

namespace {

bool Accepts(std::int32_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

RedisProcess::RedisProcess() : port(FreeLoopbackPort()) {
  // mkdtemp writes the chosen name into this array. If it fails, folder stays empty and the
  // destructor removes nothing.
  char pattern[] = "/tmp/kest-redis-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) folder = pattern;
}

RedisProcess::~RedisProcess() {
  Kill();
  if (!folder.empty()) {
    std::string command = "rm -rf '" + folder + "'";
    (void)std::system(command.c_str());
  }
}

bool RedisProcess::Start() {
  // A port found free may be taken by someone else before redis binds it: the
  // first start tries other ports; a restart must keep the one the nodes know.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (StartOnPort()) return true;
    // Set by the first success and kept through Kill, so a restart never moves to another port.
    if (started) return false;
    port = FreeLoopbackPort();
  }
  return false;
}

bool RedisProcess::StartOnPort() {
  if (pid > 0) return true;
  std::string portText = std::to_string(port);
  pid = ::fork();
  // The child silences its output and becomes redis-server. If that fails it leaves through _exit,
  // which skips the exit handlers copied from the test process.
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("redis-server", "redis-server", "--port", portText.c_str(), "--bind", "127.0.0.1",
             "--save", "", "--appendonly", "no", "--daemonize", "no", "--dir", folder.c_str(),
             "--loglevel", "warning", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return false;
  // 500 tries 10 ms apart give the server about five seconds to accept connections.
  for (int i = 0; i < 500; ++i) {
    if (Accepts(port)) {
      // Another test's redis may hold the port, and ours then fails to bind:
      // only the server whose process is ours counts.
      if (RedisInfoNumber(port, "server", "process_id:") == pid) return started = true;
      Kill();
      return false;
    }
    int status = 0;
    // The child has ended, for instance because redis-server is not installed. It has been reaped,
    // so pid is cleared to keep Kill from signalling a number that may be reused.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Kill();
  return false;
}

// SIGKILL gives Redis no chance to shut down in order, so clients just lose their connections.
// Waiting for the child ensures that it is gone before a restart binds the same port.
void RedisProcess::Kill() {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace kest::cluster::testing
