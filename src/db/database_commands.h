// The seventeen database commands a logged-on user sends to "System". Each is a
// plain function over a DatabaseCommandContext and the request's content (one
// encoded value, read from position 0); run through RunDatabaseCommand, which
// makes the row's tests first, it works on the user's own clone of the
// selected database and sends exactly one reply
// (SelectDatabase sends none for a content that holds no names). The table
// below is how a command dispatcher registers them, one row per command; it
// lives for the program.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "db/database_command_context.h"
#include "db/kest_database.h"
#include "foundation/b_string.h"
#include "foundation/error_codes.h"
#include "foundation/net_buffer.h"

namespace kest::db {

using DatabaseCommandHandler = void (*)(DatabaseCommandContext& context, NetBuffer& content);

// The tests RunDatabaseCommand makes before a handler runs, and the answers
// of a user who fails them.
enum class DatabaseCheck : std::uint8_t {
  // None: the handler tests in an order of its own.
  kInHandler,
  // The level at position of the movie's command levels (a table too short to
  // hold it grants nothing); ErrLevel with the request's content.
  kMovieLevel,
  // A selected database (ErrNoDatabase with the request's content), then the
  // level at position of its levels (ErrLevel with the request's content).
  kSelected,
  // As kSelected, but without a database the answer is the Integer 0 and for
  // a low level an empty content.
  kSelectedInteger,
};

// One row per command: its name, its tests and its handler.
struct DatabaseCommand {
  // Position of the command's name in the keyword vector.
  std::int32_t keyword;
  DatabaseCheck check;
  // The level position the check reads.
  std::int32_t position;
  DatabaseCommandHandler handler;
};

inline constexpr std::size_t kDatabaseCommandCount = 17;

// All seventeen.
const std::array<DatabaseCommand, kDatabaseCommandCount>& DatabaseCommands();
// The command whose name equals name exactly, case included; null otherwise.
const DatabaseCommand* FindDatabaseCommand(const BString& name);
// Runs one request: the row's tests, then, when they pass, its handler. The
// content is read from its start.
void RunDatabaseCommand(const DatabaseCommand& command, DatabaseCommandContext& context,
                        NetBuffer& content);
// The command's name, as its replies carry it.
BString DatabaseCommandName(const DatabaseCommand& command);

// Gives up the user's current database: Unlock, Close, destroy. Safe on none.
void ReleaseView(std::unique_ptr<KestDatabase>& view);
// Replaces the user's current database with a clone of handle (none for a
// null handle, result 0). ErrDatabase, and no database, when no clone results.
[[nodiscard]] Code SelectView(std::unique_ptr<KestDatabase>& view, KestDatabase* handle);

}  // namespace kest::db
