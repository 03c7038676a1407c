// LogCapture: every log text while it exists, as one text, installed as the
// process's log sink (placeholders filled) and the previous sink put back at
// the end. It may pass each text on to another sink (the server's router, so
// that the log file sees it too). Safe to read while another thread logs.
#pragma once

#include <mutex>
#include <string>

#include "foundation/log_message.h"

namespace kest::testing {

class LogCapture : public LogSink {
 public:
  // forward, when given, receives every text after it is kept; not owned.
  explicit LogCapture(LogSink* forward = nullptr);
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void AppendToLog(const BString& text) override;
  std::string Text() const;
  // How often piece occurs in the text so far.
  int Count(const std::string& piece) const;
  void Clear();

 private:
  mutable std::mutex lock;
  std::string log;
  LogSink* forward;
  LogSink* previous;
};

}  // namespace kest::testing
