// Helpers of the server tests: a temporary folder the test runs in (the server
// reads its configuration from the current folder), the real log routing into
// a console whose text the test can read, and a server with a clock the test
// sets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/log_message.h"
#include "server/c_kest.h"
#include "server/console_lines.h"
#include "server/log_router.h"

namespace kest::server::testing {

// Creates a fresh folder, makes it current, and goes back and removes it at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::filesystem::path& Path() const { return path; }
  void Write(const std::string& name, const std::string& text) const;
  std::string Read(const std::string& name) const;

 private:
  std::filesystem::path previous;
  std::filesystem::path path;
};

// Everything logged while it exists, as one text, through the real router.
class LogCapture : public ConsoleView {
 public:
  LogCapture();
  ~LogCapture() override;
  void TextAppended(const BString& text) override { log += text.Text(); }
  const std::string& Text() const { return log; }
  void Clear() { log.clear(); }
  ConsoleLines& Console() { return console; }

 private:
  std::string log;
  ConsoleLines console;
  LogRouter router;
  LogSink* previous;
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
