#include "line_editor.h"

#include <editline/readline.h>

#include <cstdlib>
#include <utility>

namespace kest::client {

namespace {

LineEditor* gEditor = nullptr;
std::function<void(const char*)>* gOnLine = nullptr;

extern "C" void HandleLine(char* line) {
  if (line != nullptr && *line != '\0') add_history(line);
  if (gOnLine != nullptr) (*gOnLine)(line);
  // The library hands over a line it allocated with malloc.
  std::free(line);
}

}  // namespace

LineEditor::LineEditor(const char* promptText, std::function<void(const char*)> handler)
    : prompt(promptText), onLine(std::move(handler)) {
  gEditor = this;
  // The lines reach onLine through inLine, so output inside it is plain.
  static std::function<void(const char*)> forward;
  forward = [this](const char* line) {
    handled = true;
    inLine = true;
    onLine(line);
    inLine = false;
  };
  gOnLine = &forward;
  using_history();
  rl_callback_handler_install(prompt.c_str(), HandleLine);
}

LineEditor::~LineEditor() {
  rl_callback_handler_remove();
  gOnLine = nullptr;
  gEditor = nullptr;
}

void LineEditor::ReadAvailable() {
  handled = false;
  rl_callback_read_char();
  // The library leaves the terminal as the line's command had it (lines
  // buffered, echoed by the terminal) and shows no prompt until the next key;
  // installing the handler again takes the terminal back and shows the prompt.
  if (handled && !finished) rl_callback_handler_install(prompt.c_str(), HandleLine);
}

void LineEditor::PrintAbove(std::FILE* out, const std::string& text) {
  if (inLine) {
    std::fputs(text.c_str(), out);
    std::fflush(out);
    return;
  }
  // Back to the start of the prompt's line and clear it, write the text, then
  // let the library draw the prompt and the line being typed again.
  std::fputs("\r\033[K", out);
  std::fputs(text.c_str(), out);
  std::fflush(out);
  rl_forced_update_display();
}

}  // namespace kest::client
