/*
 * Turns the command line of kest-client into option values and holds the texts the program prints
 * about itself. Parse walks the arguments once, storing option values as it meets them and
 * collecting the other words, which become movie, user and password when the walk is done. It
 * reports a usage error through its return value and the error string, so printing and exiting
 * stay with the caller. LogonKey is meant for after Parse, since it depends on whether --key was
 * given.
 */
#include "client_options.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>
#include <vector>

#include "protocol/logon_request.h"

namespace kest::client {
namespace {

// Accepts text only when the whole of it is a decimal number within min and max: "80x" stops
// before the end and an empty text fails in from_chars, as does a number too large for long. On
// failure out keeps its value.
bool ToNumber(std::string_view text, long min, long max, long& out) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
  out = v;
  return true;
}

}  // namespace

bool ClientOptions::Parse(int argc, char** argv, std::string& error) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Returns before the remaining arguments are read, so MOVIE and USER may be absent. An error
    // met earlier on the line has already ended the parse.
    if (arg == "--help" || arg == "-h") {
      help = true;
      return true;
    }
    if (arg == "--version") {
      version = true;
      return true;
    }
    // A lone "-" is too short to be an option and counts as a positional word; "--" is left for
    // the test further down.
    if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      // This check comes before the one for a missing value, so a mistyped last option is reported
      // as unknown and not as lacking a value. A new option that takes a value has to be added
      // both here and to the chain of comparisons below.
      static constexpr std::string_view kValueOptions[] = {"--host", "--port",    "-p",
                                                           "--key",  "--timeout", "--reply-wait"};
      if (std::find(std::begin(kValueOptions), std::end(kValueOptions), arg) ==
          std::end(kValueOptions)) {
        error = "unknown option " + std::string(arg);
        return false;
      }
      if (i + 1 >= argc) {
        error = std::string(arg) + " needs a value";
        return false;
      }
      // The next argument is taken as it stands, even if it begins with '-', and advancing i keeps
      // the loop from reading it a second time.
      std::string_view value = argv[++i];
      long n = 0;
      if (arg == "--host") {
        host = value;
      } else if (arg == "--port" || arg == "-p") {
        // The range makes the later cast to 16 bits lossless: 65535 fits, 65536 is refused here.
        if (!ToNumber(value, 1, 65535, n)) {
          error = "--port takes a number from 1 to 65535";
          return false;
        }
        port = static_cast<std::uint16_t>(n);
      } else if (arg == "--key") {
        key = value;
        keyGiven = true;
      } else if (arg == "--timeout") {
        if (!ToNumber(value, 1, 3600000, n)) {
          error = "--timeout takes milliseconds, at least 1";
          return false;
        }
        timeoutMs = static_cast<int>(n);
      } else if (arg == "--reply-wait") {
        if (!ToNumber(value, 0, 3600000, n)) {
          error = "--reply-wait takes milliseconds, 0 or more";
          return false;
        }
        replyWaitMs = static_cast<int>(n);
      } else {
        error = "unknown option " + std::string(arg);
        return false;
      }
      continue;
    }
    // After "--" the rest is positional, which lets a user name start with '-', as in "chat --
    // -bob".
    if (arg == "--") {
      for (++i; i < argc; ++i) positional.emplace_back(argv[i]);
      break;
    }
    positional.emplace_back(arg);
  }
  if (positional.size() < 2 || positional.size() > 3) {
    error = "expected MOVIE USER [PASSWORD]";
    return false;
  }
  movie = positional[0];
  user = positional[1];
  if (positional.size() == 3) password = positional[2];
  return true;
}

// The newline is part of the result; main relies on it to put its hint on a line of its own.
std::string ClientOptions::UsageLine() {
  const std::string help = HelpText();
  return help.substr(0, help.find('\n') + 1);
}

const char* ClientOptions::VersionText() { return "kest-client 1.0.0\n"; }

// A short key is put in front of the whole built-in key, so "abc" gives a text three characters
// longer than the built-in one. A key at least as long as the built-in key is used unchanged.
std::string ClientOptions::LogonKey() const {
  const std::string builtIn = protocol::kDefaultEncryptionKey;
  if (!keyGiven) return builtIn;
  return key.size() < builtIn.size() ? key + builtIn : key;
}

const char* ClientOptions::HelpText() {
  return R"(usage: kest-client [options] MOVIE USER [PASSWORD]

Logs USER on to MOVIE at a Kest server, prints the server's reply, then reads
commands line by line from standard input (a terminal or a script) and prints
every message that arrives, one per line.

options:
  --host H          server host name or address (default 127.0.0.1)
  -p, --port P      server port (default 9999)
  --key K           logon encryption key: the server's "encryptionkey" text;
                    as on the server, a text of fewer than 20 characters is
                    completed with the built-in key (default: the built-in key)
  --timeout MS      time allowed to connect and to log on (default 5000)
  --reply-wait MS   how long each cmd waits for its reply (default 1000)
  --help            this text
  --version         the version

commands:
  send RECIPIENTS SUBJECT [VALUE]
                    send a message; RECIPIENTS is a comma-separated list of
                    user and group names (bob,@team); VALUE defaults to ""
  cmd SUBJECT [VALUE]
                    send a server command (to System) and wait up to
                    --reply-wait for the reply with that subject; VALUE
                    defaults to ""
  wait [SECONDS]    print what arrives during SECONDS (default 1, may be 0.5)
  help              list the commands
  quit              end the session (end of input does the same)
  Empty lines and lines starting with '#' are skipped.
  A SUBJECT with spaces is written in double quotes.

values:
  42  -7  2.5  1e3  "text with \" \\ \n \t"  #symbol  [1, "a", #b]
  [#name: "bob", #age: 42]   empty list []   empty property list [:]

received messages:
  <- SENDER SUBJECT [RECIPIENTS] code 0 (ok): VALUE
  <- System JoinGroup [bob] code ErrBadGroupName 0x800414BE: "@x"

examples:
  kest-client chat bob secret
  printf 'cmd JoinGroup "@team"\ncmd GetGroupList\nsend @team Hello "hi all"\nwait 2\n' |
    kest-client --port 9999 chat bob

exit status:
  0  logged on and the session ended normally
  1  usage error, connection failure, the connection was lost, or a script
     held lines that could not be read (each is named by its line number)
  2  the server refused the logon (its code is printed)

On a terminal the input has line editing and a history (Up, Down, Ctrl-R);
messages that arrive while a line is typed are printed above the prompt.
)";
}

}  // namespace kest::client
