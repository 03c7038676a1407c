// CommandTable: the one map from a command name to its handler, shared by all
// movies. It exists while at least one movie does: the first movie's
// construction builds it, the last movie's destruction frees it, and a table
// built again has the same commands. Names match exactly, case included.
#pragma once

#include <cstdint>
#include <map>

#include "foundation/b_string.h"

namespace kest::protocol {
class WireMessage;
}
namespace kest::server {
class Comrade;
}

namespace kest::movies {

class Movie;

// A command: runs its own level check and sends its own replies.
using CommandHandler = void (*)(Movie& movie, server::Comrade& user,
                                protocol::WireMessage& message);

class CommandTable {
 public:
  // Counts one more live movie, building the table on the first.
  static void Acquire();
  // Counts one movie less; the table goes with the last one.
  static void Release();
  // The table, or null while no movie exists.
  static const CommandTable* Instance();

  // The handler registered under exactly this name, or null.
  CommandHandler Find(const BString& name) const;
  void Add(const BString& name, CommandHandler handler);
  std::int32_t Size() const { return static_cast<std::int32_t>(handlers.size()); }

 private:
  std::map<BString, CommandHandler> handlers;
};

// Enter the server commands (server_commands.cc) and the database commands
// (database_command_bridge.cc).
void RegisterServerCommands(CommandTable& table);
void RegisterDatabaseCommands(CommandTable& table);

}  // namespace kest::movies
