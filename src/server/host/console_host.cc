#include "server/host/console_host.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "server/cluster_node.h"
#include "server/console_lines.h"
#include "server/host/curses_view.h"
#include "server/host/event_loop.h"
#include "server/host/kest_posix.h"
#include "server/host/plain_stream_view.h"
#include "server/host/raw_terminal.h"
#include "server/log_router.h"

namespace kest::server {

namespace {

// How long a stopping cluster node waits for Redis to take its goodbye.
constexpr std::int64_t kClusterLeaveMs = 1000;

// Typed characters from a descriptor read byte by byte: a pipe, a file or a
// terminal in raw mode. The end of the input is no stop: the server may run
// with nothing on its standard input.
void ReadKeys(EventLoop& loop, CKest* server) {
  char bytes[256];
  const ssize_t n = read(STDIN_FILENO, bytes, sizeof(bytes));
  if (n == 0) {
    loop.StopWatchingInput();
    return;
  }
  if (n < 0) return;  // nothing there after all, or interrupted
  for (ssize_t i = 0; i < n; ++i) {
    if (server != nullptr) server->OnKey(bytes[i]);
  }
}

// Set by SIGUSR1, taken by the next tick: reopening the log file is no work
// for a signal handler.
volatile std::sig_atomic_t reopenAsked = 0;

extern "C" void AskReopen(int) { reopenAsked = 1; }

// Installs the SIGUSR1 handler for the life of the object.
class ReopenSignal {
 public:
  ReopenSignal() {
    struct sigaction action {};
    action.sa_handler = AskReopen;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed = sigaction(SIGUSR1, &action, &previous) == 0;
  }
  ~ReopenSignal() {
    if (installed) sigaction(SIGUSR1, &previous, nullptr);
  }
  ReopenSignal(const ReopenSignal&) = delete;
  ReopenSignal& operator=(const ReopenSignal&) = delete;

 private:
  struct sigaction previous {};
  bool installed = false;
};

BString SignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return BString("SIGTERM");
    case SIGINT:
      return BString("SIGINT");
    case SIGHUP:
      return BString("SIGHUP");
    default: {
      BString text("signal ");
      BString number;
      number.SetNumber(signal, 10);
      text.Append(number);
      return text;
    }
  }
}

}  // namespace

// How often the full screen is pumped for keys when nothing else is due.
constexpr std::int64_t kScreenPumpUs = 50000;

int ConsoleHost::Run() {
  EventLoop loop;
  // Signals are blocked first, so a stop asked during start-up is not lost.
  if (loop.Open(kTickMilliseconds) != kOk) return 0;

  ConsoleLines console;
  std::unique_ptr<CursesView> screen;
  std::unique_ptr<PlainStreamView> stream;
  std::unique_ptr<RawTerminal> rawInput;
  if (isatty(STDOUT_FILENO)) {
    screen = std::make_unique<CursesView>(console);
    if (screen->Open()) {
      console.SetView(screen.get());
    } else {
      screen.reset();
    }
  }
  if (!screen) {
    stream = std::make_unique<PlainStreamView>(stdout);
    console.SetView(stream.get());
    rawInput = std::make_unique<RawTerminal>(STDIN_FILENO);
    loop.WatchInput(STDIN_FILENO);
  }

  LogRouter router(console);
  LogSink* previousSink = SetLogSink(&router);
  LogMessage(kMsgBanner);
  LogMessage(kMsgBlankLine);

  ReopenSignal reopenSignal;
  loop.InterruptOn(SIGUSR1);
  bool startFailed = false;
  std::unique_ptr<KestPosix> server;
  (void)Guarded(ErrFailed, [&] { server = std::make_unique<KestPosix>(); });
  if (server) {
    SetTheServer(server.get());
    if (portOverride >= 0) server->OverridePort(portOverride);
    server->SetClusterLoop(&loop);
    startFailed = server->Start() != kOk;
    bool announced = false;     // the listening address, once listening
    bool failureShown = false;  // the failed start, once
    // On the full screen a failed start stays up, polling on, until a key.
    const auto onKey = [&](char key) {
      if (startFailed) {
        loop.Stop();
      } else {
        server->OnKey(key);
      }
    };
    const auto tick = [&] {
      if (screen) screen->Pump(onKey);
      if (reopenAsked != 0) {
        reopenAsked = 0;
        server->ReopenLogFile();
      }
      if (server->Poll() != kOk) {
        LogMessage(kMsgServerShutdown);
        loop.Stop();
      }
      if (!announced && server->IsListening()) {
        announced = true;
        server->ReportListening();
      }
      if (!startFailed && server->ListenerFailed()) {
        startFailed = true;
        server->ReportListenerFailure();
      }
      if (startFailed && !failureShown) {
        failureShown = true;
        if (screen) {
          LogMessage(kMsgPressKeyToExit);
        } else {
          loop.Stop();
        }
      }
      if (screen) screen->Pump(onKey);
    };
    // The loop wakes for the server's sockets and timers, not on a fixed
    // tick; the full screen is still looked at a few times a second for keys
    // and resizing.
    loop.WatchSource(server->ReadinessHandle());
    loop.WakeWhenDue([&]() -> std::int64_t {
      std::int64_t delay = server->NextTurnDelayUs();
      if (screen && (delay < 0 || delay > kScreenPumpUs)) delay = kScreenPumpUs;
      return delay;
    });
    // A plain stream has said everything a failed start has to say.
    if (!(startFailed && !screen)) loop.Run(tick, [&] { ReadKeys(loop, server.get()); });
    if (loop.StopSignal() != 0 && !startFailed) {
      BString stamp;
      server->TimeStamp(stamp);
      LogMessage(kMsgStoppedBySignal, stamp, SignalName(loop.StopSignal()));
    }
    // A cluster node says goodbye before it goes, for at most a second: its
    // users leave the other nodes' groups now rather than when it expires.
    if (ClusterNode* node = server->GetClusterNode(); node != nullptr && !startFailed) {
      if (node->Leave([&loop] { loop.Stop(); })) {
        const auto bound = loop.StartTimer(kClusterLeaveMs, [&loop] { loop.Stop(); });
        loop.WakeWhenDue([]() -> std::int64_t { return -1; });
        loop.Run([] {}, [] {});
        loop.CancelTimer(bound);
      }
    }
    // The teardown's messages still reach the console and the log file.
    server.reset();
    SetTheServer(nullptr);
  }

  SetLogSink(previousSink);
  console.SetView(nullptr);
  return startFailed ? kExitStartFailed : 0;
}

}  // namespace kest::server
