#include "server/host/console_host.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "server/console_lines.h"
#include "server/host/curses_view.h"
#include "server/host/event_loop.h"
#include "server/host/kest_posix.h"
#include "server/host/plain_stream_view.h"
#include "server/host/raw_terminal.h"
#include "server/log_router.h"

namespace kest::server {

namespace {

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

}  // namespace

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

  std::unique_ptr<KestPosix> server;
  (void)Guarded(ErrFailed, [&] { server = std::make_unique<KestPosix>(); });
  if (server) {
    SetTheServer(server.get());
    // A failed start leaves its messages on the console; polling goes on so
    // the operator can read them.
    (void)server->Start();
    loop.Run(
        [&] {
          if (screen) screen->Pump([&](char key) { server->OnKey(key); });
          if (server->Poll() != kOk) {
            LogMessage(kMsgServerShutdown);
            loop.Stop();
          }
          if (screen) screen->Pump([&](char key) { server->OnKey(key); });
        },
        [&] { ReadKeys(loop, server.get()); });
    // The teardown's messages still reach the console and the log file.
    server.reset();
    SetTheServer(nullptr);
  }

  SetLogSink(previousSink);
  console.SetView(nullptr);
  return 0;
}

}  // namespace kest::server
