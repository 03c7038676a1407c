/*
 * Changes to the console only mark the screen dirty; Pump drains the waiting keys and then
 * repaints once, however many lines came in. Scroll keys move the console's caret, not the window,
 * and Redraw works out the first shown line from that caret. Until Open has succeeded, Pump does
 * nothing.
 */
#include "server/host/curses_view.h"

#include <ncurses.h>

#include <cstdio>

namespace kest::server {

namespace {

// The operator's keys, shown in the footer: show switches on/off, the status
// report, and scrolling.
constexpr const char* kFooter = " L/l A/a G/g J/j T/t   R   PgUp PgDn Home End";

}  // namespace

CursesView::~CursesView() {
  if (screen == nullptr) return;
  // endwin gives the terminal its modes back and has to come before the screen it works on is
  // freed.
  endwin();
  delscreen(static_cast<SCREEN*>(screen));
}

bool CursesView::Open() {
  SCREEN* s = newterm(nullptr, stdout, stdin);
  if (s == nullptr) return false;
  screen = s;
  set_term(s);
  cbreak();  // keeps Ctrl-C a signal
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  // getch then returns ERR when no key waits, which ends the loop in Pump instead of blocking it.
  nodelay(stdscr, TRUE);
  curs_set(0);
  dirty = true;
  return true;
}

std::int32_t CursesView::PageHeight() const { return LINES > 1 ? LINES - 1 : 1; }

void CursesView::FirstLineDeleted() {
  // The remaining lines moved up one index, so the window moves along and shows the same text.
  if (top > 0) --top;
  dirty = true;
}

void CursesView::Pump(const std::function<void(char)>& onKey) {
  if (screen == nullptr) return;
  for (int key = getch(); key != ERR; key = getch()) {
    const std::int32_t last = console.Count() - 1;
    const std::int32_t caret = console.Caret() == ConsoleLines::kNoCaret ? last : console.Caret();
    switch (key) {
      case KEY_PPAGE:
        // May go below 0 or past the end; SetCaret clamps it.
        console.SetCaret(caret - PageHeight());
        break;
      case KEY_NPAGE:
        console.SetCaret(caret + PageHeight());
        break;
      case KEY_HOME:
        console.SetCaret(0);
        break;
      case KEY_END:
        console.SetCaret(last);
        break;
      case KEY_RESIZE:
        dirty = true;
        break;
      default:
        if (key >= 0 && key < 256) onKey(static_cast<char>(key));
        break;
    }
  }
  if (dirty) Redraw();
}

void CursesView::Redraw() {
  dirty = false;
  const std::int32_t height = PageHeight();
  const std::int32_t count = console.Count();
  std::int32_t caret = console.Caret() == ConsoleLines::kNoCaret ? count - 1 : console.Caret();
  if (caret < 0) caret = 0;
  // Scroll just enough to show the caret's line, as a list does.
  if (caret < top) top = caret;
  if (caret >= top + height) top = caret - height + 1;
  if (top < 0) top = 0;

  erase();
  for (std::int32_t row = 0; row < height && top + row < count; ++row) {
    mvaddnstr(row, 0, console.Line(top + row).Text(), COLS);
  }
  attron(A_REVERSE);
  mvhline(LINES - 1, 0, ' ', COLS);
  mvaddnstr(LINES - 1, 0, kFooter, COLS);
  attroff(A_REVERSE);
  refresh();
}

}  // namespace kest::server
