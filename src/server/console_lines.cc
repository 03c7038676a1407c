/*
 * Text goes in at the back of a deque: each newline closes the open line and starts another, and
 * the helpers keep the byte total and report each change to the view as they make it. Whether the
 * caret follows is settled before the text goes in and applied after it; trimming at the front
 * comes last, so the indices used until then stay valid.
 */
#include "server/console_lines.h"

namespace kest::server {

void ConsoleLines::Append(const BString& text) {
  if (view != nullptr) view->BeginUpdate();

  bool follow = false;
  if (lines.empty()) {
    AddLine();
    follow = true;
  } else {
    // With 5 lines a caret at 4 follows and a caret at 2 stays.
    follow = caret == kNoCaret || caret == Count() - 1;
  }

  BString current = lines.back();
  const char* p = text.Text();
  while (*p != '\0') {
    const char* start = p;
    while (*p != '\0' && *p != '\n') ++p;
    if (p > start) {
      BString part;
      part.Assign(start, static_cast<std::int32_t>(p - start));
      current.Append(part);
      ReplaceLast(current);
    }
    if (*p == '\n') {
      AddLine();
      current.Assign("");
      ++p;
    }
  }

  if (follow) MoveCaret(Count() - 1);

  while (Count() > kMaxLines || (bytes > kMaxBytes && Count() > 1)) DeleteFirstLine();

  if (view != nullptr) {
    view->EndUpdate();
    view->TextAppended(text);
  }
}

void ConsoleLines::SetCaret(std::int32_t index) {
  if (lines.empty()) return;
  if (index < 0) index = 0;
  if (index > Count() - 1) index = Count() - 1;
  MoveCaret(index);
}

void ConsoleLines::DeleteFirstLine() {
  bytes -= lines.front().Length();
  lines.pop_front();
  // The caret stays on the same text; a caret on the deleted line stays at
  // the top.
  if (caret > 0) --caret;
  if (view != nullptr) view->FirstLineDeleted();
}

void ConsoleLines::ReplaceLast(const BString& text) {
  // Runs before the assignment, while the old length is still there: "abc" growing to "abcde" adds
  // 2.
  bytes += text.Length() - lines.back().Length();
  lines.back() = text;
  if (view != nullptr) view->LineReplaced(Count() - 1);
}

void ConsoleLines::AddLine() {
  lines.emplace_back();
  if (view != nullptr) view->LineAdded(Count() - 1);
}

void ConsoleLines::MoveCaret(std::int32_t index) {
  caret = index;
  if (view != nullptr) view->CaretMoved(index);
}

}  // namespace kest::server
