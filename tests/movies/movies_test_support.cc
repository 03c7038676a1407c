#include "movies/movies_test_support.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

namespace kest::movies::testing {

MovieTestBase::MovieTestBase() {
  static std::atomic<int> counter{0};
  previous = std::filesystem::current_path();
  folder = std::filesystem::temp_directory_path() /
           ("kest-movies-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::filesystem::current_path(folder);
  FillPlaceholders();
  previousSink = SetLogSink(this);
  server = new server::CKest;
  server::SetTheServer(server);
}

MovieTestBase::~MovieTestBase() {
  delete server;
  server::SetTheServer(nullptr);
  SetLogSink(previousSink);
  std::error_code ignored;
  std::filesystem::current_path(previous, ignored);
  std::filesystem::remove_all(folder, ignored);
}

void MovieTestBase::Write(const std::string& name, const std::string& text) const {
  std::filesystem::create_directories((folder / name).parent_path());
  std::ofstream(folder / name, std::ios::binary) << text;
}

Code MovieTestBase::ReadServerFile(const std::string& text) {
  Write("Ambly.cfg", "serverport = 1\n" + text);
  return server->ReadConfiguration();
}

}  // namespace kest::movies::testing
