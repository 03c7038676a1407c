// ConsoleHost: the program around the server. It sets up the console (a full
// screen on a terminal, a plain stream otherwise), the log routing and the
// event loop, prints the banner, creates and starts the server, polls it
// whenever its sockets or timers have work and hands it the typed keys, and on a stop signal or a
// stop asked by the poll tears it down before the console goes. A start that fails ends the run
// with exit status 1: at once on a plain stream, at the next key or signal on the full screen, so
// the operator can read why. SIGUSR1 reopens the log file. One per process.
#pragma once

namespace kest::server {

class ConsoleHost {
 public:
  static constexpr int kTickMilliseconds = 10;

  static constexpr int kExitStartFailed = 1;

  // port: overrides the configured port when not negative.
  explicit ConsoleHost(int port = -1) : portOverride(port) {}

  // Runs the server in the current folder until it stops; the exit code: 0
  // after a stop, kExitStartFailed when the server could not start.
  int Run();

 private:
  int portOverride;
};

}  // namespace kest::server
