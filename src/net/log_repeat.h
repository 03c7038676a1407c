// LogRepeat: collapses one kind of log line that may repeat many times a
// second (an accept that keeps failing, a connection that keeps losing data).
// The first line is shown; further ones within a second are only counted, and
// at most once a second one line gives the count. After a quiet second the next
// line is shown again in full. The caller keeps one per kind of line and owns
// the clock (milliseconds, any monotonic origin).
#pragma once

#include <cstdint>

#include "foundation/b_string.h"

namespace kest::net {

class LogRepeat {
 public:
  static constexpr std::int64_t kWindowMs = 1000;

  // One more occurrence of the line whose text is `line` (one whole log text,
  // its placeholders filled): logged, counted, or logged as a count.
  void Log(std::int64_t nowMs, const BString& line);
  // Logs the count of lines held back once a second has passed since the last
  // line shown; nothing otherwise.
  void Flush(std::int64_t nowMs);
  // The connection (or whatever repeated the line) is gone: the count still
  // held back is logged now, however recent, and the next line is shown in
  // full.
  void End();
  std::int32_t HeldBack() const { return heldBack; }
  // When Flush will log the count of lines held back.
  std::int64_t DueMs() const { return lastShownMs + kWindowMs; }

 private:
  void LogCount(std::int64_t nowMs);

  bool seen = false;
  std::int64_t lastShownMs = 0;
  std::int32_t heldBack = 0;
  BString lastLine;
};

}  // namespace kest::net
