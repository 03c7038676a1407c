// ConfigEntry: one setting line of a configuration file, as the reader found it.
// The tag is spelled as in the file; the arguments follow in file order. It is a
// plain value: copies are independent, and the reader keeps no reference to it.
// Meaning (known tags, argument counts) is for the consumer to judge.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/b_string.h"

namespace kest::config {

struct ConfigEntry {
  BString tag;
  // "echo" and "encryptionkey" carry exactly one argument (the rest of their
  // line); other tags one or more, or none after a continuation onto an empty
  // line or onto the end of the file.
  std::vector<BString> arguments;
  // The number of the line the entry starts on, counting from 1; 0 for an
  // entry that was not read from a file.
  std::int32_t line = 0;
};

// A line the reader dropped because it has no setting's shape, for tools that
// report such lines (the server itself drops them without a word).
struct DroppedLine {
  enum class Why { kNoSeparator, kNothingAfterSeparator };
  std::int32_t line = 0;
  BString text;
  Why why = Why::kNoSeparator;
};

}  // namespace kest::config
