/*
 * Runs the command loop after logon, polling the input and the connection together. Input is cut
 * into lines, RunLine parses one and Execute carries it out, while PrintArrivals is the one place
 * that receives and prints messages. A Code travels back up this chain: kOk goes on, kQuit ends
 * normally, and anything else is reported by ReportEnd. With a terminal on both sides RunEditing
 * takes the place of the plain loop, and its lines come in through EditedLine, which leaves the
 * outcome in editedResult and editedEnd.
 */
#include "session.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "line_editor.h"

namespace kest::client {
namespace {

// A passed deadline gives 0, so the caller looks without waiting. The cast to int fits the waits
// used here: the longest, "wait 86400", is 86,400,000 ms.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Stands for "quit" between Execute and its callers.
constexpr Code kQuit = kTimedOut;

}  // namespace

Session::Session(KestClient& client, const ClientOptions& options, int inputFd, std::FILE* out,
                 std::FILE* err)
    : client(client),
      options(options),
      inputFd(inputFd),
      out(out),
      err(err),
      interactive(::isatty(inputFd) != 0) {}

// Defined here because the header only declares LineEditor, and destroying the unique_ptr needs
// the complete type.
Session::~Session() = default;

int Session::Finish(int status) const {
  // A script whose lines were not all understood did not do what it says.
  return status == 0 && badLines > 0 && !interactive ? 1 : status;
}

void Session::Print(const std::string& text) {
  if (editor) {
    editor->PrintAbove(out, text);
  } else {
    std::fputs(text.c_str(), out);
    std::fflush(out);
  }
}

void Session::EditedLine(const char* line) {
  if (line == nullptr) {
    editedEnd = true;
    editor->Finish();
    std::fputs("\n", out);
    std::fflush(out);
    return;
  }
  // Lines handed over after a quit or a failure are ignored, so the first outcome is the one
  // RunEditing sees. Finish keeps the editor from showing another prompt.
  if (editedResult == kOk) editedResult = RunLine(line);
  if (editedResult != kOk) editor->Finish();
}

// On a terminal: the editor reads the keys, this loop waits for them and for
// the connection at the same time.
int Session::RunEditing() {
  editor = std::make_unique<LineEditor>("> ", [this](const char* line) { EditedLine(line); });
  while (true) {
    pollfd fds[2] = {{inputFd, POLLIN, 0}, {client.Descriptor(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The editor goes first in each way out of this loop, so the terminal is back to normal
      // before the message is written.
      editor.reset();
      std::fprintf(err, "kest-client: poll failed\n");
      return 1;
    }
    // The test is for any event, so a hang-up or an error on the connection also leads to a
    // receive, which then returns the code to report. Arrivals are printed before the input is
    // looked at.
    if (fds[1].revents != 0) {
      if (Code c = PrintArrivals(Clock::now(), nullptr); c != kOk) {
        editor.reset();
        ReportEnd(c);
        return 1;
      }
    }
    if (fds[0].revents == 0) continue;
    editor->ReadAvailable();
    // EditedLine cannot return a result through the library's callback, so its outcome is picked
    // up here. End of input counts as a normal end only if no earlier line failed.
    if (editedResult == kQuit || (editedEnd && editedResult == kOk)) {
      editor.reset();
      return 0;
    }
    if (editedResult != kOk) {
      editor.reset();
      ReportEnd(editedResult);
      return 1;
    }
  }
}

int Session::Run() {
  // Messages that came in with the logon reply (in the same read, or held back
  // while the reply was awaited) are already off the socket, so no wake-up on
  // the connection would ever announce them.
  if (Code c = PrintArrivals(Clock::now(), nullptr); c != kOk) {
    ReportEnd(c);
    return 1;
  }
  // Editing needs a terminal on both sides. With output redirected, a typing user gets the plain
  // loop.
  if (interactive && ::isatty(::fileno(out)) != 0) return RunEditing();
  Prompt();
  while (true) {
    pollfd fds[2] = {{inputFd, POLLIN, 0}, {client.Descriptor(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(err, "kest-client: poll failed\n");
      return 1;
    }
    if (fds[1].revents != 0) {
      if (Code c = PrintArrivals(Clock::now(), nullptr); c != kOk) {
        ReportEnd(c);
        return 1;
      }
    }
    if (fds[0].revents == 0) continue;
    char chunk[4096];
    ssize_t got = ::read(inputFd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // End of input and a failed read both finish the input; lines already in pending are still
    // carried out.
    bool atEnd = got <= 0;
    if (!atEnd) pending.append(chunk, static_cast<std::size_t>(got));
    Code c = RunPendingLines(atEnd);
    if (c == kQuit) return Finish(0);
    if (c != kOk) {
      ReportEnd(c);
      return 1;
    }
    if (atEnd) return Finish(0);
  }
}

Code Session::RunPendingLines(bool atEnd) {
  while (true) {
    std::size_t newline = pending.find('\n');
    if (newline == std::string::npos) {
      // An unfinished line stays in pending until more input completes it. At the end of input it
      // is run as it is: after "quit\nabc" loses its first line, "abc" counts as a line too.
      if (!atEnd || pending.empty()) return kOk;
      newline = pending.size();  // the last line without its newline
    }
    std::string text = pending.substr(0, newline);
    pending.erase(0, newline < pending.size() ? newline + 1 : newline);
    if (Code c = RunLine(text); c != kOk) return c;
    Prompt();
  }
}

Code Session::RunLine(const std::string& text) {
  ++lineNumber;
  ScriptLine line;
  std::string error;
  if (!line.Parse(text, error)) {
    ++badLines;
    if (interactive) {
      std::fprintf(err, "kest-client: %s\n", error.c_str());
    } else {
      std::fprintf(err, "kest-client: line %d: %s\n", static_cast<int>(lineNumber), error.c_str());
    }
    std::fflush(err);
    // A line that cannot be parsed is counted in badLines but does not stop the session; Finish
    // turns the count into status 1 for a script.
    return kOk;
  }
  return Execute(line);
}

Code Session::Execute(const ScriptLine& line) {
  switch (line.verb) {
    case ScriptLine::Verb::Nothing:
      return kOk;
    case ScriptLine::Verb::Help:
      Print(ClientOptions::HelpText());
      return kOk;
    case ScriptLine::Verb::Quit:
      return kQuit;
    case ScriptLine::Verb::Send:
      return client.Send(line.recipients, line.subject, line.value);
    case ScriptLine::Verb::Cmd: {
      if (Code c = client.Command(line.subject, line.value); c != kOk) return c;
      // The wait begins after the command has been sent, and a reply that does not come in time is
      // no failure: PrintArrivals then returns kOk.
      return PrintArrivals(Clock::now() + std::chrono::milliseconds(options.replyWaitMs),
                           &line.subject);
    }
    case ScriptLine::Verb::Wait:
      return PrintArrivals(
          Clock::now() + std::chrono::milliseconds(static_cast<long long>(line.seconds * 1000)),
          nullptr);
  }
  return kOk;
}

Code Session::PrintArrivals(Clock::time_point deadline, const std::string* replySubject) {
  while (true) {
    Message m;
    Code c = client.Receive(MillisecondsLeft(deadline), m);
    if (c == kTimedOut) return kOk;
    // One bad message is dropped as long as the stream can still be read; with a broken stream the
    // code is returned and ends the session.
    if (c == ErrBadMessage && !client.StreamBroken()) {
      std::fprintf(err, "kest-client: dropped a malformed message\n");
      continue;
    }
    if (c != kOk) return c;
    Print(m.Describe() + "\n");
    // Subject and sender both have to match, so a user's message with the same subject does not
    // end the wait.
    if (replySubject != nullptr && m.subject == *replySubject && m.senderID == "System") {
      // Whatever came along with the reply is shown too, without waiting.
      deadline = Clock::now();
      replySubject = nullptr;
    }
  }
}

void Session::Prompt() {
  if (!interactive) return;
  std::fputs("> ", out);
  std::fflush(out);
}

void Session::ReportEnd(Code code) {
  if (code == ErrConnectionLost) {
    std::fprintf(err, "kest-client: the server closed the connection\n");
  } else if (code == ErrBadMessage) {
    std::fprintf(err, "kest-client: the server's stream cannot be read (%s)\n",
                 DescribeCode(code).c_str());
  } else {
    std::fprintf(err, "kest-client: connection failed (%s)\n", DescribeCode(code).c_str());
  }
}

}  // namespace kest::client
