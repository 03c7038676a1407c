// ScriptLine: one command line of a kest-client session, split into its verb
// and arguments with the value already parsed. Parse is a pure function of the
// text; the session carries the command out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/value.h"

namespace kest::client {

struct ScriptLine {
  enum class Verb { Nothing, Send, Cmd, Wait, Help, Quit };

  Verb verb = Verb::Nothing;
  std::vector<std::string> recipients;  // send
  std::string subject;                  // send, cmd
  Value value;                          // send, cmd; "" when not given
  double seconds = 1.0;                 // wait

  // Nothing for an empty line or a comment ('#' first). False with error set
  // for an unknown verb, missing arguments or a value that does not parse.
  bool Parse(std::string_view line, std::string& error);
};

}  // namespace kest::client
