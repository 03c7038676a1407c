/*
 * Runs shell commands and hands back their output, reads and writes whole files in binary, and
 * edits table records for the engine tests. The two peer probes go through Shell and look only at
 * the exit status. Put drives one edit through lock, field writes and unlock, stopping at the
 * first error.
 */
#include "db/engine/engine_test_support.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "db/engine/engine_result.h"

namespace kest::db::engine::testing {

// Output is read to its end before pclose, so a talkative command cannot block on a full pipe.
// Returns -1 when the command cannot be started or ends by a signal; *out is left alone only in
// the first case.
int Shell(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Closes the quoted string, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

bool HavePython(const std::string& module) {
  return Shell("/usr/bin/python3 -c 'import " + module + "' 2>/dev/null") == 0;
}

bool HavePerlXBase() { return Shell("perl -MXBase -MXBase::Index -e 1 2>/dev/null") == 0; }

std::string Text(Table& t, int j) {
  std::string s(t.FieldBytes(j));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

int Put(Table& t, const std::vector<std::string>& texts) {
  int rc = t.Lock(t.RecNo());
  if (rc != kOk) return rc;
  for (size_t i = 0; i < texts.size(); ++i) {
    rc = t.WriteText(static_cast<int>(i) + 1, texts[i]);
    // Gives up the lock before returning, and reports the write's error, not Unlock's result.
    if (rc != kOk) {
      (void)t.Unlock();
      return rc;
    }
  }
  return t.Unlock();
}

}  // namespace kest::db::engine::testing
