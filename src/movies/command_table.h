// CommandTable: the one map from a command name to its row, shared by all
// movies. It exists while at least one movie does: the first movie's
// construction builds it, the last movie's destruction frees it, and a table
// built again has the same commands. Names match exactly, case included.
//
// Every server command is one row of KEST_SERVER_COMMANDS below: its keyword,
// its default level, what it answers a user whose level is too low, and its
// handler. The rows' order is the order of the level positions (CommandIndex),
// so the same list makes the command map, the server's default level table and
// the positions. The dispatcher tests the level before it calls a handler; a
// handler runs only for a user who may run it. The database commands come from
// their own table (db/database_commands.h) and test their levels there.
#pragma once

#include <cstdint>
#include <map>

#include "config/command_level_table.h"
#include "foundation/b_string.h"
#include "foundation/error_codes.h"

namespace kest::protocol {
class WireMessage;
}

namespace kest::movies {

class Movie;
class MovieUser;

// A command, called for a user allowed to run it; it sends its own replies.
using CommandHandler = void (*)(Movie& movie, MovieUser& user, protocol::WireMessage& message);

// What a command answers, with ErrLevel, a user whose level is below its level.
enum class Refusal : std::uint8_t {
  kUnchecked,        // no level test: the handler runs for everybody
  kReceivedContent,  // the request's own content, byte for byte
  kEmptyText,        // the empty string
  kEmptyList,        // an empty list of strings
  kZero,             // the Integer 0
};

// X(name, default level, refusal, handler): the command named by keyword
// kKw<name>, at level position kCmd<name>. DisableUser and EnableUser are known
// names that do nothing; SelectDatabase is a database command whose level
// stands in this table, tested by the database commands themselves.
#define KEST_SERVER_COMMANDS(X)                                   \
  X(DisableMovie, 80, kReceivedContent, DisableMovie)             \
  X(DisableUser, 80, kUnchecked, IgnoreUserCommand)               \
  X(EnableMovie, 80, kReceivedContent, EnableMovie)               \
  X(EnableUser, 80, kUnchecked, IgnoreUserCommand)                \
  X(GetGroupList, 20, kEmptyList, GetGroupList)                   \
  X(GetGroupMembers, 20, kReceivedContent, GetGroupMembers)       \
  X(GetNewGroupName, 20, kEmptyText, GetNewGroupName)             \
  X(GetListOfAllMovies, 80, kEmptyList, GetListOfAllMovies)       \
  X(GetNumberOfMembers, 20, kReceivedContent, GetNumberOfMembers) \
  X(GetServerTicks, 20, kZero, GetServerTicks)                    \
  X(GetServerTime, 20, kEmptyText, GetServerTime)                 \
  X(GetUserGroups, 80, kEmptyList, GetUserGroups)                 \
  X(GetUserIPAddress, 80, kReceivedContent, GetUserIPAddress)     \
  X(JoinGroup, 20, kReceivedContent, JoinGroup)                   \
  X(LeaveGroup, 20, kReceivedContent, LeaveGroup)                 \
  X(SelectDatabase, 20, kUnchecked, SelectDatabaseCommand)

// Positions of the server commands in a CommandLevelTable.
// clang-format off
enum CommandIndex : std::int32_t {
#define KEST_COMMAND_INDEX(name, level, refusal, handler) kCmd##name,
  KEST_SERVER_COMMANDS(KEST_COMMAND_INDEX)
#undef KEST_COMMAND_INDEX
  kCommandIndexCount
};
// clang-format on

// One entry of the command map.
struct CommandRow {
  // Position of the command's name in the keyword vector.
  std::int32_t keyword = 0;
  // Position of its level in a movie's levels; meaningless when unchecked.
  std::int32_t levelSlot = 0;
  Refusal refusal = Refusal::kUnchecked;
  CommandHandler handler = nullptr;
};

// Sizes levels to the server commands and gives each its default level and
// name. Fails with the table's code when it cannot grow.
[[nodiscard]] Code SetDefaultCommandLevels(config::CommandLevelTable& levels);

class CommandTable {
 public:
  // Counts one more live movie, building the table on the first.
  static void Acquire();
  // Counts one movie less; the table goes with the last one.
  static void Release();
  // The table, or null while no movie exists.
  static const CommandTable* Instance();

  // The row registered under exactly this name, or null.
  const CommandRow* Find(const BString& name) const;
  void Add(const BString& name, const CommandRow& row);
  std::int32_t Size() const { return static_cast<std::int32_t>(rows.size()); }

 private:
  std::map<BString, CommandRow> rows;
};

// Enter the database commands but SelectDatabase, whose row stands among the
// server commands for its level position (database_command_bridge.cc).
void RegisterDatabaseCommands(CommandTable& table);

}  // namespace kest::movies
