// ClientOptions: the command line of kest-client, parsed once at start-up into
// plain values. Parse never exits or prints; main decides what to do with a
// usage error or a request for help.
#pragma once

#include <cstdint>
#include <string>

namespace kest::client {

struct ClientOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 9999;
  std::string key;  // empty: the built-in default key
  bool keyGiven = false;
  int timeoutMs = 5000;    // connect and logon
  int replyWaitMs = 1000;  // how long a cmd waits for its reply
  std::string movie;
  std::string user;
  std::string password;
  bool help = false;
  bool version = false;

  // False with error set for a usage error. --help (or --version) sets help
  // (version) and succeeds whatever else is on the line.
  bool Parse(int argc, char** argv, std::string& error);

  // The key the logon is enciphered with. A server completes a configured
  // "encryptionkey" text shorter than 20 characters with the built-in key, so
  // --key takes the text as configured and is completed the same way.
  std::string LogonKey() const;

  static const char* HelpText();
  // The first line of HelpText: what a usage error prints after itself.
  static std::string UsageLine();
  static const char* VersionText();
};

}  // namespace kest::client
