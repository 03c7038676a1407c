// Helpers of the movie tests: a server object made TheServer() for the test's
// life, run in a fresh temporary folder that is the current one (movie files
// are read from the current folder), with everything logged collected.
#pragma once

#include <string>

#include "server/c_kest.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace kest::movies::testing {

class MovieTestBase {
 public:
  MovieTestBase();
  ~MovieTestBase();
  MovieTestBase(const MovieTestBase&) = delete;
  MovieTestBase& operator=(const MovieTestBase&) = delete;

  void Write(const std::string& name, const std::string& text) const { folder.Write(name, text); }
  // Reads the server file written as text (a port line comes first).
  Code ReadServerFile(const std::string& text);

  kest::testing::CurrentFolder folder;
  kest::testing::LogCapture capture;
  server::CKest* server = nullptr;
};

}  // namespace kest::movies::testing
