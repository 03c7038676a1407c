// PlainStreamView: the console for a standard output that is no terminal (a
// pipe, a file, a service manager's journal). It writes every appended text
// exactly as it came and flushes at once, so each line is seen when it is
// logged. The stream is borrowed.
#pragma once

#include <cstdio>

#include "server/console_view.h"

namespace kest::server {

class PlainStreamView : public ConsoleView {
 public:
  explicit PlainStreamView(std::FILE* stream) : stream(stream) {}
  void TextAppended(const BString& text) override;

 private:
  std::FILE* stream;
};

}  // namespace kest::server
