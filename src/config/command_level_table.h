// CommandLevelTable: the lowest user level for each command, addressed by
// position. The server, every movie and every database handle hold one; a
// movie starts from a copy of the server's, and a copy is independent of its
// source. Entries are values: Set copies the name in. Positions are fixed by the
// holder's constructor and never move; nothing invalidates a position.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/b_string.h"
#include "foundation/error_codes.h"

namespace kest::config {

// One position of the table: the command it stands for and its lowest level.
struct CommandLevelEntry {
  BString name;
  std::int8_t level = 0;
};

class CommandLevelTable {
 public:
  // Appends n entries with an empty name and the given level. A failure that
  // carries no code gives ErrInternal; entries appended before it stay.
  [[nodiscard]] Code Resize(std::int32_t n, std::int8_t level);

  // Requires: 0 <= index < Size().
  void Set(std::int32_t index, std::int8_t level, const BString& name);

  // The first entry whose name equals name exactly (case included) gets level,
  // truncated to 8 bits. False, and nothing changes, when no entry has the name.
  bool SetLevelByName(const BString& name, std::int32_t level);

  // True when userLevel reaches entry index's level (signed 8-bit comparison).
  // Requires: 0 <= index < Size().
  bool IsAllowed(std::int8_t userLevel, std::int32_t index) const;

  std::int32_t Size() const { return static_cast<std::int32_t>(entries.size()); }
  // Requires: 0 <= index < Size().
  const CommandLevelEntry& At(std::int32_t index) const {
    return entries[static_cast<std::size_t>(index)];
  }

 private:
  std::vector<CommandLevelEntry> entries;
};

}  // namespace kest::config
