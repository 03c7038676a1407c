#include "movies/command_table.h"

#include <memory>

namespace kest::movies {

namespace {

std::unique_ptr<CommandTable> gTable;
std::int32_t gLiveMovies = 0;

}  // namespace

void CommandTable::Acquire() {
  if (!gTable) {
    auto table = std::make_unique<CommandTable>();
    RegisterServerCommands(*table);
    RegisterDatabaseCommands(*table);
    gTable = std::move(table);
  }
  ++gLiveMovies;
}

void CommandTable::Release() {
  if (--gLiveMovies <= 0) {
    gLiveMovies = 0;
    gTable.reset();
  }
}

const CommandTable* CommandTable::Instance() { return gTable.get(); }

CommandHandler CommandTable::Find(const BString& name) const {
  auto it = handlers.find(name);
  return it == handlers.end() ? nullptr : it->second;
}

void CommandTable::Add(const BString& name, CommandHandler handler) {
  handlers.emplace(name, handler);
}

}  // namespace kest::movies
