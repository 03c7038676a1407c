// LogRouter: the process's LogSink. Every log text goes to the console first
// and then, once the server exists, to its log file (which takes it only while
// enabled). The router borrows the console; the host keeps both alive for as
// long as the router is installed.
#pragma once

#include "foundation/log_message.h"
#include "server/console_lines.h"

namespace kest::server {

class LogRouter : public LogSink {
 public:
  explicit LogRouter(ConsoleLines& console) : console(console) {}
  void AppendToLog(const BString& text) override;

 private:
  ConsoleLines& console;
};

}  // namespace kest::server
