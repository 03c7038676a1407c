// ConfigReader: turns a configuration file into its setting lines, in file order.
// It holds only the file's path; each ReadEntries opens the file afresh and
// closes it before returning, so a reader may be kept and reused. It knows the
// syntax only: any tag is accepted, duplicates are kept, lines without the shape
// of a setting are dropped without a word.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "config/config_entry.h"
#include "foundation/b_string.h"
#include "foundation/error_codes.h"

namespace kest::config {

class ConfigReader {
 public:
  explicit ConfigReader(const BString& path) : path(path) {}

  // Appends one entry per setting line of the file to out (callers pass an empty
  // list). 0 on success; ErrNoConfigFile when the file cannot be opened, with out
  // untouched; on any other failure the exception's code, or ErrFailed for one
  // that carries none, with the entries found so far left in out. The file is
  // always closed on return.
  [[nodiscard]] Code ReadEntries(std::vector<ConfigEntry>& out) const;

  // Empties line, then reads the next line of file into it and returns the count
  // of characters stored, or -1 when the file had nothing more. file must be open
  // in binary mode: the line ends are decided here. A null file is an internal
  // failure and reads as the end of the file (-1). A read error throws
  // SException(ErrFailed), so a damaged file never passes for a short one.
  static std::int32_t ReadLine(std::FILE* file, BString& line);

  const BString& Path() const { return path; }

  // While set, every line dropped for its shape is also appended here (a
  // comment or a blank line is no dropped line). Borrowed; null stops it.
  void ReportDroppedLines(std::vector<DroppedLine>* list) { dropped = list; }

 private:
  void ReadAll(std::FILE* file, std::vector<ConfigEntry>& out) const;
  void Drop(std::int32_t line, const BString& text, DroppedLine::Why why) const;

  BString path;
  std::vector<DroppedLine>* dropped = nullptr;
};

}  // namespace kest::config
