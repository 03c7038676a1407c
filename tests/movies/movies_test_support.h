// Helpers of the movie tests: a server object made TheServer() for the test's
// life, run in a fresh temporary folder (movie files are read from the current
// folder), with everything logged collected as one text.
#pragma once

#include <filesystem>
#include <string>

#include "foundation/log_message.h"
#include "server/c_kest.h"

namespace kest::movies::testing {

class MovieTestBase : public LogSink {
 public:
  MovieTestBase();
  ~MovieTestBase() override;
  MovieTestBase(const MovieTestBase&) = delete;
  MovieTestBase& operator=(const MovieTestBase&) = delete;

  void AppendToLog(const BString& text) override { log += text.Text(); }
  void Write(const std::string& name, const std::string& text) const;
  // Reads the server file written as text (a port line comes first).
  Code ReadServerFile(const std::string& text);

  std::string log;
  server::CKest* server = nullptr;

 private:
  std::filesystem::path previous;
  std::filesystem::path folder;
  LogSink* previousSink = nullptr;
};

}  // namespace kest::movies::testing
