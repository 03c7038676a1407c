// LineCursor: a read position on one NUL-terminated line of a configuration file.
// It borrows the characters and never owns or changes them; anything that moves
// or regrows the line (reading the next line into the same BString) invalidates
// the cursor, so a new one is made for every line. Blanks are space and tab only;
// the NUL at the end of the line is the end for every operation.
#pragma once

#include <cstdint>

#include "foundation/b_string.h"

namespace kest::config {

class LineCursor {
 public:
  // Requires: text is NUL-terminated and outlives the cursor.
  explicit LineCursor(const char* text) : text(text), position(0) {}

  // Moves over blanks. True when a character other than the end is then under
  // the position.
  bool SkipBlanks();
  // The character under the position; NUL at the end of the line.
  char CurrentChar() const { return text[position]; }
  // Skips blanks, then takes the run up to the next blank or the end. True with
  // out = the run when it has a character. At the end of the line already: out
  // becomes empty, false. Only blanks left: false, out unchanged.
  bool NextToken(BString& out);
  // out = everything from the position to the end, blanks included; true when
  // at least one character was taken. The position moves to the end.
  bool RestOfLine(BString& out);

  std::int32_t Position() const { return position; }

 private:
  static bool IsBlank(char c) { return c == ' ' || c == '\t'; }

  const char* text;
  std::int32_t position;
};

}  // namespace kest::config
