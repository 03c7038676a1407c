/*
 * Runs a server program as a child process and gives tests plain loopback sockets to reach it. The
 * constructor forks and executes the program with its output on a pipe, and a reader thread
 * appends what arrives to one text under a lock; the waiting and counting methods look at that
 * text. Stop or the destructor ends the process and joins the reader, which finishes when the pipe
 * does. The free functions at the end work on bare descriptors, and those they return belong to
 * the caller.
 */
#include "server/server_process_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

namespace kest::server::testing {

namespace {

using Clock = std::chrono::steady_clock;

int LeftMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0, because poll takes a negative timeout as "wait for ever".
  return left > 0 ? static_cast<int>(left) : 0;
}

void SetTimeouts(int fd, int milliseconds) {
  timeval tv{};
  // tv_usec must stay below a million, hence the split: 2500 ms becomes 2 s and 500000 us.
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

ServerChild::ServerChild(const std::string& program, const std::string& folder)
    : ServerChild(program, {"-C", folder}, Input::kPipe, Errors::kWithOutput) {}

ServerChild::ServerChild(const std::string& program, const std::vector<std::string>& arguments,
                         Input from, Errors errors) {
  int in[2];
  int out[2];
  // Close-on-exec keeps stray copies of the pipe ends out of this child and of children started
  // later. A stray write end would keep the other side from ever seeing the end of the data.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  // Everything the child needs is made before the fork: between fork and
  // exec it only duplicates descriptors. A sanitized server keeps freed
  // memory back for a while to catch late uses; a small quarantine keeps that
  // out of its measured size.
  std::vector<std::string> environment;
  std::string asanOptions = "ASAN_OPTIONS=quarantine_size_mb=8";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("ASAN_OPTIONS=", 0) == 0) {
      // Appended to the inherited options, so that those stay in force and the variable appears
      // once: "detect_leaks=0" becomes "detect_leaks=0:quarantine_size_mb=8".
      asanOptions = text + ":quarantine_size_mb=8";
    } else {
      environment.push_back(text);
    }
  }
  environment.push_back(asanOptions);
  std::vector<char*> envp;
  // These pointers lead into the strings of environment, which must not grow or change from here
  // to the exec; the same holds for words and argv.
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int null = from == Input::kDevNull ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  pid = fork();
  if (pid == 0) {
    // dup2 leaves the new descriptor without close-on-exec, so 0, 1 and 2 survive the exec while
    // the originals close.
    dup2(null >= 0 ? null : in[0], 0);
    dup2(out[1], 1);
    if (errors == Errors::kWithOutput) dup2(out[1], 2);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent; 127 is the shell's code for a command that was not found.
    _exit(127);
  }
  if (null >= 0) close(null);
  // The parent must drop its copy of the write end, or the reader would never see the end of the
  // output and joining it would hang.
  close(in[0]);
  close(out[1]);
  input = in[1];
  if (pid < 0) {
    close(out[0]);
    return;
  }
  reader = std::thread([this, fd = out[0]] { ReadOutput(fd); });
}

ServerChild::~ServerChild() {
  // A reaped pid may already belong to another process, so it is not signalled again.
  if (pid > 0 && !reaped) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (input >= 0) close(input);
  // The pipe ends with the process, so the reader ends too.
  if (reader.joinable()) reader.join();
}

void ServerChild::ReadOutput(int fd) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    std::lock_guard<std::mutex> hold(lock);
    seen.append(buffer, static_cast<std::size_t>(n));
    grown.notify_all();
  }
  close(fd);
  // Waiters are woken here too, since a text that has not come by now never will.
  std::lock_guard<std::mutex> hold(lock);
  ended = true;
  grown.notify_all();
}

// Searches the whole output so far, so a text seen earlier succeeds at once. The wait also stops
// when the output ends, hence the second search to tell the two cases apart.
bool ServerChild::WaitFor(const std::string& text, int milliseconds) {
  std::unique_lock<std::mutex> hold(lock);
  return grown.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] {
    return seen.find(text) != std::string::npos || ended;
  }) && seen.find(text) != std::string::npos;
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The text must not be empty,
// as the search advances by its length.
std::size_t ServerChild::Count(const std::string& text) {
  std::lock_guard<std::mutex> hold(lock);
  std::size_t count = 0;
  for (std::size_t at = seen.find(text); at != std::string::npos;
       at = seen.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

std::string ServerChild::Output() {
  std::lock_guard<std::mutex> hold(lock);
  return seen;
}

// With an offset taken from OutputSize earlier, this gives only what was written since.
std::string ServerChild::OutputFrom(std::size_t offset) {
  std::lock_guard<std::mutex> hold(lock);
  return offset < seen.size() ? seen.substr(offset) : std::string();
}

std::size_t ServerChild::OutputSize() {
  std::lock_guard<std::mutex> hold(lock);
  return seen.size();
}

void ServerChild::Type(const std::string& keys) {
  if (input >= 0) (void)!write(input, keys.data(), keys.size());
}

void ServerChild::CloseInput() {
  if (input >= 0) close(input);
  // Forgotten so that the destructor does not close a descriptor number that may be in use again.
  input = -1;
}

long ServerChild::RssKb() const { return StatusKb("VmRSS:"); }

long ServerChild::PeakRssKb() const { return StatusKb("VmHWM:"); }

// Picks the number out of a line such as "VmRSS:    1234 kB", giving 1234; -1 if the process or
// the field is gone.
long ServerChild::StatusKb(const std::string& field) const {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) {
      std::istringstream fields(line.substr(field.size()));
      long kb = -1;
      fields >> kb;
      return kb;
    }
  }
  return -1;
}

bool ServerChild::Running() {
  if (pid <= 0 || reaped) return false;
  // Asking may reap the child; its status is kept for a later Stop.
  if (waitpid(pid, &status, WNOHANG) == pid) reaped = true;
  return !reaped;
}

// Returns the raw wait status, not the exit code: exit code 3 gives 768, death by SIGTERM gives
// 15. The result is -1 if there was no process or it outlived the time and had to be killed. The
// reader is joined first, so Output is complete afterwards.
int ServerChild::Stop(int signal, int milliseconds) {
  if (pid <= 0) return -1;
  if (!reaped) kill(pid, signal);
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (!reaped && Clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
    usleep(10 * 1000);
  }
  if (!reaped) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    reaped = true;
    status = -1;
  }
  if (reader.joinable()) reader.join();
  return status;
}

// Binds with port 0, so the system picks an unused one, and reads it back. The port is not held
// after the return; -1 means failure.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

int ListenLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectLoopback(int port, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    // Each try takes a new socket, since one whose connect failed cannot be relied on for another.
    // The timeouts set on it stay in force for the caller.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    SetTimeouts(fd, timeoutMs);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    usleep(20 * 1000);
  } while (Clock::now() < deadline);
  return -1;
}

bool WriteAllBytes(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Data still arriving is read and thrown away; an orderly close and a reset both count as closing.
bool PeerClosesWithin(int fd, int milliseconds) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  char buffer[4096];
  for (;;) {
    const int left = LeftMs(deadline);
    if (left == 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
}

void CloseWithReset(int fd) {
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of the normal
  // ending.
  linger hard{1, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

}  // namespace kest::server::testing
