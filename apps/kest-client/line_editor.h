// LineEditor: the interactive input of kest-client, on the system's editline
// library: line editing, a history of the lines entered (Up/Down, Ctrl-R),
// and output that arrives while a line is being typed printed above the
// prompt, which is then drawn again with the half-typed line as it was. The
// library reads the terminal one character at a time when told there is
// input, so the session's own poll keeps waiting on the connection as well.
// One per process (the library keeps its state in globals); the terminal is
// restored when it is destroyed.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace kest::client {

class LineEditor {
 public:
  // onLine gets each line entered, without its line end; at the end of the
  // input (Ctrl-D on an empty line) it gets nullptr.
  LineEditor(const char* prompt, std::function<void(const char*)> onLine);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Reads what the terminal has; may call onLine.
  void ReadAvailable();
  // Writes text (whole lines) to out above the line being typed. Inside
  // onLine, where no prompt is showing, it is written as it is.
  void PrintAbove(std::FILE* out, const std::string& text);
  // No prompt after the line being handed over: the session ends with it.
  void Finish() { finished = true; }

 private:
  std::string prompt;
  std::function<void(const char*)> onLine;
  bool inLine = false;   // onLine is running: no prompt on the screen
  bool handled = false;  // a line was handed over during this read
  bool finished = false;
};

}  // namespace kest::client
