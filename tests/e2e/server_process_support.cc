/*
 * Forks and execs a program with its output on a pipe, which one reader thread drains into a
 * growing string. The waits, counts and copies look at that string under a mutex shared with the
 * reader. The process side (pid, input, the reaped flag and the wait status) is outside that
 * mutex. Running, Stop and the destructor share the reaped flag, so the child is waited for
 * successfully once and its pid is not signalled afterwards.
 */
#include "e2e/server_process_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace kest::server::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ServerChild::ServerChild(const std::string& program, const std::string& folder)
    : ServerChild(program, {"-C", folder}, Input::kPipe, Errors::kWithOutput) {}

ServerChild::ServerChild(const std::string& program, const std::vector<std::string>& arguments,
                         Input from, Errors errors) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of other programs the test starts; the copies dup2 makes in
  // the child lack the flag and survive the exec.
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
      // The setting goes last so it overrides an earlier one: ASAN_OPTIONS=detect_leaks=0 becomes
      // ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=8.
      asanOptions = text + ":quarantine_size_mb=8";
    } else {
      environment.push_back(text);
    }
  }
  environment.push_back(asanOptions);
  std::vector<char*> envp;
  // The pointers refer into the strings, so environment must not change from here to the exec.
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
    dup2(null >= 0 ? null : in[0], 0);
    dup2(out[1], 1);
    if (errors == Errors::kWithOutput) dup2(out[1], 2);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  if (null >= 0) close(null);
  close(in[0]);
  // While the parent held this write end, the reader would never see the end of the output.
  close(out[1]);
  input = in[1];
  if (pid < 0) {
    close(out[0]);
    return;
  }
  reader = std::thread([this, fd = out[0]] { ReadOutput(fd); });
}

ServerChild::~ServerChild() {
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
    // Taken only after read returns, so a silent child does not block the other methods.
    std::lock_guard<std::mutex> hold(lock);
    seen.append(buffer, static_cast<std::size_t>(n));
    grown.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> hold(lock);
  ended = true;
  grown.notify_all();
}

bool ServerChild::WaitFor(const std::string& text, int milliseconds) {
  std::unique_lock<std::mutex> hold(lock);
  // The end of the output also wakes the wait, so a child that dies early fails at once; the
  // second search tells the two cases apart.
  return grown.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] {
    return seen.find(text) != std::string::npos || ended;
  }) && seen.find(text) != std::string::npos;
}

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

std::string ServerChild::OutputFrom(std::size_t offset) {
  std::lock_guard<std::mutex> hold(lock);
  // The check matters because substr throws for an offset past the end.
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
  input = -1;
}

long ServerChild::RssKb() const { return StatusKb("VmRSS:"); }

long ServerChild::PeakRssKb() const { return StatusKb("VmHWM:"); }

// Parses a line such as "VmRSS: 5120 kB" to 5120; an exited process has no such line, which gives
// -1.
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
  // A successful waitpid consumes the exit, so the status is kept for a later Stop to return.
  if (waitpid(pid, &status, WNOHANG) == pid) reaped = true;
  return !reaped;
}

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
  // Joining first means Output is complete once Stop returns. The result is the raw wait status:
  // exit code 1 reads as 256.
  if (reader.joinable()) reader.join();
  return status;
}

}  // namespace kest::server::testing
