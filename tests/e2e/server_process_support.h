// The real kest-server program as a child process whose output is read by a
// thread of its own, so a server that logs a lot never blocks on a full pipe.
// Every wait is bounded. The process is stopped by its own pid only.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace kest::server::testing {

class ServerChild {
 public:
  // Where the child's standard input comes from: a pipe for console keys, or
  // /dev/null (input that has ended before it starts).
  enum class Input { kPipe, kDevNull };
  // Whether standard error joins standard output in what is read, or is left
  // as the test's own.
  enum class Errors { kWithOutput, kInherited };

  // Starts program -C folder: input on a pipe, errors with the output.
  ServerChild(const std::string& program, const std::string& folder);
  // Starts program with the arguments.
  ServerChild(const std::string& program, const std::vector<std::string>& arguments, Input from,
              Errors errors);
  ~ServerChild();
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  pid_t Pid() const { return pid; }
  // True once text has appeared in the output; false when the time is up.
  bool WaitFor(const std::string& text, int milliseconds = 10000);
  // How often text has appeared so far.
  std::size_t Count(const std::string& text);
  std::string Output();
  // Output from offset on (for "what was logged after this point").
  std::string OutputFrom(std::size_t offset);
  std::size_t OutputSize();
  void Type(const std::string& keys);
  // Closes the input pipe: the console sees the end of its input.
  void CloseInput();
  // Resident set size in KiB (VmRSS), -1 when the process is gone.
  long RssKb() const;
  // The highest resident set size so far in KiB (VmHWM), -1 when gone.
  long PeakRssKb() const;
  // True while the process has not exited.
  bool Running();
  // Sends the signal and waits (bounded) for the exit; the wait status, or -1
  // when it did not exit in time (it is then killed).
  int Stop(int signal, int milliseconds = 15000);

 private:
  void ReadOutput(int fd);
  long StatusKb(const std::string& field) const;

  pid_t pid = -1;
  int input = -1;
  bool reaped = false;
  int status = 0;
  std::thread reader;
  std::mutex lock;
  std::condition_variable grown;
  std::string seen;
  bool ended = false;
};

// The plain loopback sockets of every test.
using kest::testing::CloseWithReset;
using kest::testing::ConnectLoopback;
using kest::testing::FreeLoopbackPort;
using kest::testing::ListenLoopback;
using kest::testing::PeerClosesWithin;
using kest::testing::WriteAllBytes;

}  // namespace kest::server::testing
