// ConsoleView: what shows the console to the operator. ConsoleLines tells its
// view about every change to the line list and the caret, between BeginUpdate
// and EndUpdate (one pair per append), and passes the appended text on as it
// came. Indices are those of ConsoleLines at the moment of the call.
#pragma once

#include <cstdint>

#include "foundation/b_string.h"

namespace kest::server {

class ConsoleView {
 public:
  virtual ~ConsoleView() = default;
  virtual void BeginUpdate() {}
  virtual void EndUpdate() {}
  virtual void LineAdded(std::int32_t /*index*/) {}
  virtual void LineReplaced(std::int32_t /*index*/) {}
  // The first line went away; every later line moved up by one.
  virtual void FirstLineDeleted() {}
  virtual void CaretMoved(std::int32_t /*index*/) {}
  // The whole text of one append, unsplit, after the lines were updated.
  virtual void TextAppended(const BString& /*text*/) {}
};

}  // namespace kest::server
