// Session: the command loop of kest-client after logon. It waits on the input
// and on the connection at once, so messages are printed as they arrive, also
// while a terminal user is typing. It borrows the client and the streams; the
// caller keeps them alive for the run.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "client/kest_client.h"
#include "client_options.h"
#include "script_line.h"

namespace kest::client {

class Session {
 public:
  Session(KestClient& client, const ClientOptions& options, int inputFd, std::FILE* out,
          std::FILE* err);

  // Runs until quit or the end of the input (exit status 0) or until the
  // connection is lost or unusable (1).
  int Run();

 private:
  using Clock = std::chrono::steady_clock;

  // Carries out one parsed line. kOk to go on; kTimedOut (never an error here)
  // stands for quit; any other code ends the session.
  Code Execute(const ScriptLine& line);
  // Prints every message that arrives before deadline; with a reply subject,
  // returns as soon as System's message of that subject has been printed.
  Code PrintArrivals(Clock::time_point deadline, const std::string* replySubject);
  // The lines complete in pending, carried out in order.
  Code RunPendingLines(bool atEnd);
  void Prompt();
  void ReportEnd(Code code);

  KestClient& client;
  const ClientOptions& options;
  int inputFd;
  std::FILE* out;
  std::FILE* err;
  bool interactive;
  std::string pending;
};

}  // namespace kest::client
