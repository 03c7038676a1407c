// Session: the command loop of kest-client after logon. It waits on the input
// and on the connection at once, so messages are printed as they arrive, also
// while a terminal user is typing (above the line being typed, with line
// editing and a history when input and output are a terminal). A line of a
// script that cannot be read is named by its number and the script goes on;
// the session then ends with status 1. It borrows the client and the streams;
// the caller keeps them alive for the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "client/kest_client.h"
#include "client_options.h"
#include "script_line.h"

namespace kest::client {

class Session {
 public:
  Session(KestClient& client, const ClientOptions& options, int inputFd, std::FILE* out,
          std::FILE* err);

  ~Session();

  // Runs until quit or the end of the input (exit status 0, or 1 when a
  // script held lines that could not be read) or until the connection is lost
  // or unusable (1).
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
  // Parses and carries out one line of input; the same as RunPendingLines.
  Code RunLine(const std::string& text);
  // A line typed into the editor; nullptr at the end of the input.
  void EditedLine(const char* line);
  int RunEditing();
  // Received output, above the line being typed when there is an editor.
  void Print(const std::string& text);
  void Prompt();
  void ReportEnd(Code code);
  int Finish(int status) const;

  KestClient& client;
  const ClientOptions& options;
  int inputFd;
  std::FILE* out;
  std::FILE* err;
  bool interactive;
  std::string pending;
  std::int32_t lineNumber = 0;
  std::int32_t badLines = 0;
  std::unique_ptr<class LineEditor> editor;
  // What the editor's lines gave: kOk to go on, kQuit, or a failure; and
  // whether the input has ended.
  Code editedResult = kOk;
  bool editedEnd = false;
};

}  // namespace kest::client
