// kest-client: logs on to a Kest server and runs a session of commands read
// from standard input; see ClientOptions::HelpText for the syntax.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "client/kest_client.h"
#include "client_options.h"
#include "session.h"

int main(int argc, char** argv) {
  using namespace kest::client;
  ClientOptions options;
  std::string error;
  // Usage errors end here, before a connection is attempted. UsageLine brings its own newline,
  // hence no separator in front of "try".
  if (!options.Parse(argc, argv, error)) {
    std::fprintf(stderr, "kest-client: %s\n%stry kest-client --help\n", error.c_str(),
                 ClientOptions::UsageLine().c_str());
    return 1;
  }
  // Parse returns early for help and version with movie and user possibly empty, so both must be
  // handled before connecting.
  if (options.help) {
    std::fputs(ClientOptions::HelpText(), stdout);
    return 0;
  }
  if (options.version) {
    std::fputs(ClientOptions::VersionText(), stdout);
    return 0;
  }

  KestClient client;
  if (client.Connect(options.host, options.port, options.timeoutMs) != kest::kOk) {
    std::fprintf(stderr, "kest-client: %s\n", client.LastError().c_str());
    return 1;
  }
  kest::Code result = client.Logon(options.movie, options.user, options.password,
                                   options.LogonKey(), options.timeoutMs);
  // The reply is printed whether or not the logon succeeded, and flushed so that it comes out
  // ahead of what follows on stderr.
  if (client.LogonReply()) {
    std::printf("%s\n", client.LogonReply()->Describe().c_str());
    std::fflush(stdout);
  }
  if (result != kest::kOk) {
    // Having a reply is what separates a refusal by the server (status 2) from a logon that got no
    // answer (status 1); scripts can tell the two apart by the status.
    if (client.LogonReply()) {
      std::fprintf(stderr, "kest-client: logon refused: %s\n", DescribeCode(result).c_str());
      return 2;
    }
    const char* why = result == kTimedOut                 ? "no reply in time"
                      : result == kest::ErrConnectionLost ? "the server closed the connection"
                                                          : "connection failed";
    std::fprintf(stderr, "kest-client: logon failed: %s (%s)\n", why, DescribeCode(result).c_str());
    return 1;
  }

  // The session keeps references to client and options, which therefore have to outlive it.
  Session session(client, options, STDIN_FILENO, stdout, stderr);
  return session.Run();
}
