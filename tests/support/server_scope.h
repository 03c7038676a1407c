// Helpers of the server tests: a temporary folder the test runs in (the server
// reads its configuration from the current folder), the real log routing with
// its text kept for the test to read, and a server with a clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "foundation/log_message.h"
#include "server/c_kest.h"
#include "server/console_lines.h"
#include "server/log_router.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace kest::server::testing {

// The server reads its configuration from the current folder: its tests run in
// a fresh folder that is current for the test's life.
using TempFolder = kest::testing::CurrentFolder;

// Everything logged while it exists, as one text, and each text also through
// the real router (so the server's log file gets it once the server exists).
class RoutedConsole {
 protected:
  ConsoleLines console;
  LogRouter router{console};
};

class LogCapture : private RoutedConsole, public kest::testing::LogCapture {
 public:
  LogCapture() : kest::testing::LogCapture(&router) {}
};

// A server whose millisecond clock the test sets.
class TestServer : public CKest {
 public:
  std::uint32_t TickCount() override { return clock; }
  std::uint32_t clock = 0;
};

// Owns a server and makes it TheServer() for its whole life, teardown included.
template <class Server = TestServer>
class ServerScope {
 public:
  ServerScope() : server(new Server) { SetTheServer(server); }
  ~ServerScope() {
    delete server;
    SetTheServer(nullptr);
  }
  ServerScope(const ServerScope&) = delete;
  ServerScope& operator=(const ServerScope&) = delete;
  Server* operator->() const { return server; }
  Server& operator*() const { return *server; }
  // Destroys the server now (a test of the teardown); later calls do nothing.
  void Destroy() {
    delete server;
    server = nullptr;
    SetTheServer(nullptr);
  }

 private:
  Server* server;
};

}  // namespace kest::server::testing
