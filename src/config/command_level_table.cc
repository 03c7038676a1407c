/*
 * Keeps one level per position and compares users with it. Resize must create the positions before
 * Set fills them, since Set overwrites an existing entry and never grows the table.
 */
#include "config/command_level_table.h"

#include <cassert>

#include "foundation/s_exception.h"

namespace kest::config {

Code CommandLevelTable::Resize(std::int32_t n, std::int8_t level) {
  return Guarded(ErrInternal, [&] {
    // n counts entries to add: with n = 3, a table of 2 ends with 5.
    for (std::int32_t i = 0; i < n; ++i) {
      CommandLevelEntry entry;
      entry.level = level;
      entries.push_back(entry);
    }
  });
}

void CommandLevelTable::Set(std::int32_t index, std::int8_t level, const BString& name) {
  assert(index >= 0 && index < Size());
  CommandLevelEntry& entry = entries[static_cast<std::size_t>(index)];
  entry.level = level;
  entry.name = name;
}

bool CommandLevelTable::SetLevelByName(const BString& name, std::int32_t level) {
  for (CommandLevelEntry& entry : entries) {
    if (entry.name == name) {
      // The cast keeps the low 8 bits, so 300 is stored as 44.
      entry.level = static_cast<std::int8_t>(level);
      return true;
    }
  }
  return false;
}

bool CommandLevelTable::IsAllowed(std::int8_t userLevel, std::int32_t index) const {
  assert(index >= 0 && index < Size());
  return userLevel >= entries[static_cast<std::size_t>(index)].level;
}

}  // namespace kest::config
