/*
 * Builds and tears down the shared test server, which TheServer() returns from construction on and
 * no longer after destruction, and loads its configuration from Ambly.cfg.
 */
#include "movies/movies_test_support.h"

namespace kest::movies::testing {

MovieTestBase::MovieTestBase() {
  server = new server::CKest;
  server::SetTheServer(server);
}

MovieTestBase::~MovieTestBase() {
  delete server;
  server::SetTheServer(nullptr);
}

Code MovieTestBase::ReadServerFile(const std::string& text) {
  Write("Ambly.cfg", "serverport = 1\n" + text);
  return server->ReadConfiguration();
}

}  // namespace kest::movies::testing
