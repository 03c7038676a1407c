// The seventeen database commands a logged-on user sends to "System". Each is a
// plain function over a DatabaseCommandContext and the request's content (one
// encoded value, read from position 0); it checks the user's level, works on
// the user's own clone of the selected database and sends exactly one reply
// (SelectDatabase sends none for a content that holds no names). The table
// below is how a command dispatcher registers them; it lives for the program.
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

struct DatabaseCommand {
  // Position of the command's name in the keyword vector, and its resource.
  std::int32_t keyword;
  std::int32_t nameId;
  DatabaseCommandHandler handler;
};

inline constexpr std::size_t kDatabaseCommandCount = 17;

// All seventeen, in the order of their names' resources.
const std::array<DatabaseCommand, kDatabaseCommandCount>& DatabaseCommands();
// The handler whose name equals name exactly, case included; null otherwise.
DatabaseCommandHandler FindDatabaseCommand(const BString& name);

// Gives up the user's current database: Unlock, Close, destroy. Safe on none.
void ReleaseView(std::unique_ptr<KestDatabase>& view);
// Replaces the user's current database with a clone of handle (none for a
// null handle, result 0). ErrDatabase, and no database, when no clone results.
[[nodiscard]] Code SelectView(std::unique_ptr<KestDatabase>& view, KestDatabase* handle);

}  // namespace kest::db
