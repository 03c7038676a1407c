/*
 * Collects logged text in one mutex-guarded string, serving as the log sink from construction to
 * destruction; overlapping captures must end in reverse order.
 */
#include "support/log_capture.h"

namespace kest::testing {

LogCapture::LogCapture(LogSink* forward) : forward(forward) {
  FillPlaceholders();
  previous = SetLogSink(this);
}

LogCapture::~LogCapture() { SetLogSink(previous); }

void LogCapture::AppendToLog(const BString& text) {
  {
    std::lock_guard<std::mutex> hold(lock);
    log += text.Text();
  }
  // Called after the lock is released, so a forward sink may read this capture without
  // deadlocking.
  if (forward != nullptr) forward->AppendToLog(text);
}

std::string LogCapture::Text() const {
  std::lock_guard<std::mutex> hold(lock);
  return log;
}

int LogCapture::Count(const std::string& piece) const {
  std::lock_guard<std::mutex> hold(lock);
  int n = 0;
  for (std::size_t at = log.find(piece); at != std::string::npos;
       at = log.find(piece, at + piece.size())) {
    ++n;
  }
  return n;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> hold(lock);
  log.clear();
}

}  // namespace kest::testing
