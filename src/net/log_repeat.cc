/*
 * Decides for each occurrence whether the text is written out or only counted; Log, Flush and End
 * all report a pending count through LogCount, which zeroes it and restarts the window.
 */
#include "net/log_repeat.h"

#include "foundation/log_message.h"
#include "foundation/string_ids.h"

namespace kest::net {

void LogRepeat::Log(std::int64_t nowMs, const BString& line) {
  // A pending count rules this branch out even after the window: with lines at 0, 400 and 1200 ms,
  // the third is counted too and the log reports 2.
  const bool quiet = !seen || (heldBack == 0 && nowMs - lastShownMs >= kWindowMs);
  if (quiet) {
    seen = true;
    lastShownMs = nowMs;
    lastLine = line;
    AppendToLog(line);
    return;
  }
  ++heldBack;
  lastLine = line;
  Flush(nowMs);
}

void LogRepeat::Flush(std::int64_t nowMs) {
  if (heldBack > 0 && nowMs - lastShownMs >= kWindowMs) LogCount(nowMs);
}

void LogRepeat::End() {
  if (heldBack > 0) LogCount(lastShownMs);
  seen = false;
}

void LogRepeat::LogCount(std::int64_t nowMs) {
  // The repeated text without its line end, so the count line stays one line.
  BString text(lastLine);
  while (text.Length() > 0 && text.CharAt(text.Length() - 1) == '\n')
    text.Erase(text.Length() - 1, 1);
  LogMessage(kMsgLineRepeated, text, heldBack);
  heldBack = 0;
  lastShownMs = nowMs;
}

}  // namespace kest::net
