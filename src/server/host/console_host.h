// ConsoleHost: the program around the server. It sets up the console (a full
// screen on a terminal, a plain stream otherwise), the log routing and the
// event loop, prints the banner, creates and starts the server, polls it every
// 10 ms and hands it the typed keys, and on a stop signal or a stop asked by
// the poll tears it down before the console goes. One per process.
#pragma once

namespace kest::server {

class ConsoleHost {
 public:
  static constexpr int kTickMilliseconds = 10;

  // Runs the server in the current folder until it stops; the exit code.
  int Run();
};

}  // namespace kest::server
