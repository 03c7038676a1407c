// kest-server: runs the server in the current folder, which holds its
// configuration file. -C DIR changes to DIR first.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "server/host/console_host.h"

namespace {

constexpr const char* kUsage =
    "Usage: kest-server [-C DIR] [--help] [--version]\n"
    "Runs the Kest server in the current folder, which holds Ambly.cfg.\n"
    "  -C DIR     change to DIR before starting\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "Keys: L/l A/a G/g J/j T/t switch log categories on/off, R prints the status.\n"
    "Stop with Ctrl-C or SIGTERM.\n";

constexpr const char* kVersion = "kest-server 1.0.0\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(arg, "--version") == 0) {
      std::fputs(kVersion, stdout);
      return 0;
    }
    const char* dir = nullptr;
    if (std::strcmp(arg, "-C") == 0) {
      if (i + 1 >= argc) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      dir = argv[++i];
    } else if (std::strncmp(arg, "-C", 2) == 0) {
      dir = arg + 2;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
    if (chdir(dir) != 0) {
      std::fprintf(stderr, "kest-server: cannot change to %s: %s\n", dir, std::strerror(errno));
      return 2;
    }
  }
  return kest::server::ConsoleHost().Run();
}
