/*
 * Expands the server command list into constant rows, which supply both the default levels and the
 * name map shared by live movies. Both uses take their names from StringVector, so the keywords
 * must be loaded first; until then every name would be the empty text.
 */
#include "movies/command_table.h"

#include <iterator>
#include <memory>

#include "foundation/string_ids.h"
#include "foundation/string_vector.h"
#include "movies/server_commands.h"

namespace kest::movies {

namespace {

struct LevelledRow {
  CommandRow row;
  std::int8_t defaultLevel;
};

constexpr LevelledRow kServerCommands[] = {
#define KEST_COMMAND_ROW(name, level, refusal, handler) \
  {{kKw##name, kCmd##name, Refusal::refusal, &handler}, level},
    KEST_SERVER_COMMANDS(KEST_COMMAND_ROW)
#undef KEST_COMMAND_ROW
};
static_assert(std::size(kServerCommands) == kCommandIndexCount);

std::unique_ptr<CommandTable> gTable;
std::int32_t gLiveMovies = 0;

}  // namespace

Code SetDefaultCommandLevels(config::CommandLevelTable& levels) {
  const Code code = levels.Resize(kCommandIndexCount, 0);
  if (code != kOk) return code;
  for (const LevelledRow& entry : kServerCommands) {
    levels.Set(entry.row.levelSlot, entry.defaultLevel, StringVector::Get(entry.row.keyword));
  }
  return kOk;
}

void CommandTable::Acquire() {
  if (!gTable) {
    auto table = std::make_unique<CommandTable>();
    for (const LevelledRow& entry : kServerCommands) {
      table->Add(StringVector::Get(entry.row.keyword), entry.row);
    }
    RegisterDatabaseCommands(*table);
    // Stored only when complete, and counted after that, so an exception while building leaves
    // neither a partial table nor a counted movie.
    gTable = std::move(table);
  }
  ++gLiveMovies;
}

void CommandTable::Release() {
  // With two live movies the first Release leaves 1 and keeps the table, the second frees it.
  if (--gLiveMovies <= 0) {
    gLiveMovies = 0;
    gTable.reset();
  }
}

const CommandTable* CommandTable::Instance() { return gTable.get(); }

const CommandRow* CommandTable::Find(const BString& name) const {
  auto it = rows.find(name);
  return it == rows.end() ? nullptr : &it->second;
}

// emplace keeps an existing row, so the first registration of a name wins.
void CommandTable::Add(const BString& name, const CommandRow& row) { rows.emplace(name, row); }

}  // namespace kest::movies
