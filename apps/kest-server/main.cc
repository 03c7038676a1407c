// kest-server: runs the server in the current folder, which holds its
// configuration file, or checks that configuration (--check) and exits.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "server/config_check.h"
#include "server/host/console_host.h"

namespace {

// Printed to stdout for --help and to stderr under the error line for a usage error. The parsing
// loop in main does not read it, so a new option has to be added in both places.
constexpr const char* kUsage =
    "Usage: kest-server [-C DIR] [-p PORT] [--check] [--help] [--version]\n"
    "Runs the Kest server in the current folder, which holds Ambly.cfg.\n"
    "  -C DIR, --directory DIR  change to DIR before starting\n"
    "  -p PORT, --port PORT     listen on PORT (1 to 65535) instead of \"serverport\"\n"
    "  --check                  check Ambly.cfg, every movie file and every table\n"
    "                           they name, report each problem, and exit: 0 when\n"
    "                           all is well, 1 otherwise\n"
    "  --help                   print this text and exit\n"
    "  --version                print the version and exit\n"
    "Keys: L/l A/a G/g J/j T/t switch log categories on/off, R prints the status.\n"
    "Stop with Ctrl-C or SIGTERM; SIGUSR1 reopens the log file.\n"
    "Exit status: 0 after a stop, 1 when the server could not start, 2 for a\n"
    "usage error.\n";

constexpr const char* kVersion = "kest-server 1.0.0\n";
// Also the status when the -C folder cannot be entered.
constexpr int kExitUsage = 2;

int UsageError(const std::string& what) {
  std::fprintf(stderr, "kest-server: %s\n%s", what.c_str(), kUsage);
  return kExitUsage;
}

// The whole text must be one decimal number: "80a" stops before the end and fails, empty text
// yields an error code, and 70000 parses but is out of range. On failure port keeps its old value.
bool ParsePort(std::string_view text, int& port) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
    return false;
  }
  port = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = nullptr;
  // -1 lies outside what ParsePort accepts, so it reaches ConsoleHost only when no port was given.
  int port = -1;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The value of an option: the next argument, or what follows "-C"/"-p"
    // or "--port=" in the same one.
    const auto value = [&](std::string_view shortName, std::string_view longName,
                           const char*& out) -> bool {
      // Advancing i makes the loop skip the value. The next argument is taken whatever it looks
      // like, so "-C --check" names a folder "--check".
      if (arg == shortName || arg == longName) {
        if (i + 1 >= argc) return false;
        out = argv[++i];
        return true;
      }
      if (arg.size() > shortName.size() && arg.substr(0, shortName.size()) == shortName &&
          arg[1] != '-') {
        // Points into argv, so the text stays null-terminated and valid until exit: "-p8080" gives
        // "8080".
        out = argv[i] + shortName.size();
        return true;
      }
      // "--port=" gives an empty text, which counts as a value here and is then refused by
      // ParsePort.
      const std::string withEquals = std::string(longName) + "=";
      if (arg.substr(0, withEquals.size()) == withEquals) {
        out = argv[i] + withEquals.size();
        return true;
      }
      return false;
    };
    const char* text = nullptr;
    // Acts at once: later arguments are not looked at, but an error in an earlier one has already
    // ended the run.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::fputs(kVersion, stdout);
      return 0;
    }
    if (arg == "--check") {
      check = true;
    } else if (value("-C", "--directory", text)) {
      // A repeated -C replaces the earlier folder; the two are not combined.
      dir = text;
    } else if (value("-p", "--port", text)) {
      if (!ParsePort(text, port)) return UsageError("the port must be a number from 1 to 65535");
    } else if (arg == "-C" || arg == "--directory" || arg == "-p" || arg == "--port") {
      // Reached only when the option is the last argument, since value() then returns false.
      return UsageError(std::string(arg) + " needs a value");
    } else {
      return UsageError("unknown option " + std::string(arg));
    }
  }
  // Must come before the check and the server start, as both work in the current folder.
  if (dir != nullptr && chdir(dir) != 0) {
    std::fprintf(stderr, "kest-server: cannot change to %s: %s\n", dir, std::strerror(errno));
    return kExitUsage;
  }
  if (check) return kest::server::RunConfigCheck(stdout);
  return kest::server::ConsoleHost(port).Run();
}
