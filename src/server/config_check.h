// The configuration check behind `kest-server --check`. It reads "Ambly.cfg"
// in the current folder and every movie file it can find (those of
// "allowmovies" and every *.cfg that "moviecfgpath" leads to), opens every
// table they name, and reports, each with its file and line: lines the reader
// drops, unknown keys, values that are no number or out of range, fields of the
// user table that the table lacks, level lines that name no command or field,
// and tables or a log file that cannot be opened; a key with rules of its own
// (one the server refuses itself) is judged by the server's own handler, on a
// probe server of the check's. The server's own reading stays as lenient as it
// always was; this is the strict look an operator takes before starting it.
// Tables are opened for the check and closed before it returns; nothing is
// written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "foundation/b_string.h"

namespace kest::server {

struct ConfigCheckResult {
  // One text per problem, "file:line: what" (or "file: what"), each ending in
  // a line end; the summary line last.
  std::vector<BString> report;
  std::int32_t problems = 0;
  std::int32_t files = 0;
  std::int32_t tables = 0;
};

ConfigCheckResult CheckConfiguration();

// Runs the check in the current folder and prints its report to out: the
// exit status of `kest-server --check`, 0 without problems and 1 otherwise.
int RunConfigCheck(std::FILE* out);

}  // namespace kest::server
