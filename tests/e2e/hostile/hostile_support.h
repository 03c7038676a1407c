// The hostile-client suite's harness: the real kest-server program (the one of
// the build the suite belongs to, so the sanitized build attacks a sanitized
// server) on 127.0.0.1, one attack at a time, each bounded in time, with a
// well-behaved client in a movie of its own that keeps asking the server for
// its time while the attack runs. A scenario is one row of a table: a name,
// extra server-file lines, a bound on how much the server's memory may grow,
// and the attack, a function that runs until its deadline on a thread of its
// own. To add one, write the function and add its row (hostile_suite_test.cc).
//
// Two forms: the short one (every attack a few seconds, the test command) and
// the long one (KEST_HOSTILE_LONG=1: the full sizes and durations, minutes).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "client/kest_client.h"
#include "foundation/error_codes.h"
#include "support/loopback.h"

namespace kest::hostile {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// What an attack is given: where the server is, how long to go on, which
// form is running. Every socket it opens has send and receive time-outs.
struct Attack {
  int port = -1;
  bool longForm = false;
  Clock::time_point deadline;
  // Set by the attack when something went wrong that the test must report.
  std::vector<std::string> problems;

  bool TimeLeft() const { return Clock::now() < deadline; }
  // n in the long form, short in the short one.
  int Size(int shortSize, int longSize) const { return longForm ? longSize : shortSize; }
  void Problem(const std::string& what) { problems.push_back(what); }
};

struct Scenario {
  const char* name;
  // Lines added to the server file, in both forms and in the long one only
  // (which may raise what the first set).
  std::string config;
  std::string longConfig;
  // How long the attack runs, in seconds: short form, long form.
  int shortSeconds;
  int longSeconds;
  // How far the server's peak resident memory may rise above what it was
  // before the attack, in KiB, for the plain build (a sanitized server gets
  // four times this for its shadow memory and quarantine).
  long rssGrowthKb;
  std::function<void(Attack&)> run;
};

// How a scenario is named in a failure message.
inline void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

bool LongForm();

// Frames and values, as a client puts them on the wire.
Bytes Frame(Code errorCode, const std::string& subject, const std::string& senderID,
            const std::vector<std::string>& recipients, const Bytes& content);
Bytes StringValue(const std::string& text);
Bytes ListOfStrings(const std::vector<std::string>& texts);
// A List header claiming count elements, nothing after it.
Bytes ListHeader(std::uint32_t count);
// The enciphered logon request.
Bytes LogonRequest(const std::string& movie, const std::string& user, const std::string& password,
                   const char* key = nullptr);
Bytes Concat(Bytes a, const Bytes& b);

// Plain sockets: a connection with time-outs (-1 when none could be made);
// writes that stop at the send time-out; a reset instead of an orderly close.
int Connect(int port, int timeoutMs = 2000);
using kest::testing::WriteAllBytes;
// Writes what the socket takes now without waiting; false once it failed.
bool WriteSome(int fd, const Bytes& bytes, std::size_t& offset);
using kest::testing::CloseWithReset;
// A client logged on to movie as user; null (and a problem noted) otherwise.
std::unique_ptr<client::KestClient> LogOn(Attack& attack, const std::string& movie,
                                          const std::string& user);
// Reads whatever is there without waiting; false when the peer has closed.
bool DrainNow(int fd);

}  // namespace kest::hostile
