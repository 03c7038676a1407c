// CursesView: the full-screen console for a standard output that is a terminal.
// It shows the lines of a borrowed ConsoleLines above a one-line footer of the
// operator's keys and scrolls back with PgUp/PgDn/Home/End by moving the
// console's caret (away from the last line the view holds still; End follows
// the new lines again). The screen is restored when the view is destroyed.
#pragma once

#include <cstdint>
#include <functional>

#include "server/console_lines.h"
#include "server/console_view.h"

namespace kest::server {

class CursesView : public ConsoleView {
 public:
  explicit CursesView(ConsoleLines& console) : console(console) {}
  ~CursesView() override;
  CursesView(const CursesView&) = delete;
  CursesView& operator=(const CursesView&) = delete;

  // Takes over the terminal; false when it cannot, and nothing changed.
  bool Open();
  // Handles every key typed since the last call (scroll keys here, any other
  // character to onKey), then redraws if anything changed.
  void Pump(const std::function<void(char)>& onKey);

  void EndUpdate() override { dirty = true; }
  void FirstLineDeleted() override;
  void CaretMoved(std::int32_t /*index*/) override { dirty = true; }

 private:
  void Redraw();
  std::int32_t PageHeight() const;

  ConsoleLines& console;
  void* screen = nullptr;  // the curses SCREEN
  std::int32_t top = 0;    // first line shown
  bool dirty = true;
};

}  // namespace kest::server
