/*
 * Sets up the surroundings of a server test, the current folder and the log sink, and puts the
 * former ones back at the end, so nested objects must end in reverse order.
 */
#include "server/server_test_support.h"

#include <unistd.h>

#include <atomic>
#include <sstream>

namespace kest::server::testing {

TempFolder::TempFolder() {
  static std::atomic<int> counter{0};
  previous = std::filesystem::current_path();
  // The process id separates test processes running side by side, the counter the folders within
  // one.
  path = std::filesystem::temp_directory_path() /
         ("kest-server-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  std::filesystem::current_path(path);
}

TempFolder::~TempFolder() {
  // The overloads taking an error code do not throw, which in a destructor would end the program.
  std::error_code ignored;
  std::filesystem::current_path(previous, ignored);
  std::filesystem::remove_all(path, ignored);
}

void TempFolder::Write(const std::string& name, const std::string& text) const {
  std::ofstream out(path / name, std::ios::binary);
  out << text;
}

std::string TempFolder::Read(const std::string& name) const {
  std::ifstream in(path / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

LogCapture::LogCapture() : console(this), router(console) {
  FillPlaceholders();
  previous = SetLogSink(&router);
}

LogCapture::~LogCapture() { SetLogSink(previous); }

}  // namespace kest::server::testing
