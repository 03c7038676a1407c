// ConsoleLines: the console as an ordered list of text lines with a caret. The
// last line is open: appended text extends it until a "\n" starts a new one.
// At most kMaxLines lines, holding at most kMaxBytes of text between them, are
// kept, the oldest going first (the last line always stays). The caret marks the
// line the operator looks at; appending moves it to the end only while it is on
// the last line (or absent), so an operator reading back is not disturbed.
// Line references are invalidated by the next Append.
#pragma once

#include <cstdint>
#include <deque>

#include "foundation/b_string.h"
#include "server/console_view.h"

namespace kest::server {

class ConsoleLines {
 public:
  static constexpr std::int32_t kMaxLines = 10000;
  // Lines carry names that clients choose: the line count alone would let
  // long names hold any amount of memory after they are gone.
  static constexpr std::int64_t kMaxBytes = 4 * 1024 * 1024;
  static constexpr std::int32_t kNoCaret = -1;

  explicit ConsoleLines(ConsoleView* view = nullptr) : view(view) {}
  // The view is not owned; null detaches it.
  void SetView(ConsoleView* newView) { view = newView; }

  void Append(const BString& text);

  std::int32_t Count() const { return static_cast<std::int32_t>(lines.size()); }
  // The text held by all lines together.
  std::int64_t Bytes() const { return bytes; }
  // Requires: 0 <= index < Count().
  const BString& Line(std::int32_t index) const { return lines[static_cast<std::size_t>(index)]; }
  std::int32_t Caret() const { return caret; }
  // The operator moves the caret; clamped to the lines present.
  void SetCaret(std::int32_t index);

 private:
  void ReplaceLast(const BString& text);
  void AddLine();
  void MoveCaret(std::int32_t index);
  void DeleteFirstLine();

  std::deque<BString> lines;
  std::int64_t bytes = 0;
  std::int32_t caret = kNoCaret;
  ConsoleView* view;
};

}  // namespace kest::server
