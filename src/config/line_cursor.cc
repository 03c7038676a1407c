/*
 * Splits a line by moving one index forward and copying out the runs it passes; the index stops on
 * the NUL.
 */
#include "config/line_cursor.h"

namespace kest::config {

bool LineCursor::SkipBlanks() {
  while (IsBlank(text[position])) ++position;
  return text[position] != '\0';
}

bool LineCursor::NextToken(BString& out) {
  if (text[position] == '\0') {
    out.Assign("");
    return false;
  }
  // Only blanks left: the caller's text stays as it was.
  if (!SkipBlanks()) return false;
  const std::int32_t start = position;
  while (text[position] != '\0' && !IsBlank(text[position])) ++position;
  out.Assign(text + start, position - start);
  return true;
}

bool LineCursor::RestOfLine(BString& out) {
  // No blanks are skipped here: after the token "echo" of "echo hi", the rest is " hi" unless
  // SkipBlanks runs first.
  const std::int32_t start = position;
  while (text[position] != '\0') ++position;
  out.Assign(text + start, position - start);
  return position > start;
}

}  // namespace kest::config
