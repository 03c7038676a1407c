// DatabaseCommandContext: what a database command needs of the user who sent
// it, without knowing movies or the server: the user's level, the slot that
// owns the user's current database (its private clone), the databases it may
// select from, the level table that governs SelectDatabase, and the way back
// to the user. The movie layer implements it for one (movie, user, server);
// the sources it lends must stay alive while a command runs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "config/command_level_table.h"
#include "db/kest_database.h"
#include "foundation/b_string.h"
#include "foundation/error_codes.h"
#include "foundation/net_buffer.h"

namespace kest::db {

class KestDatabaseCB;
class UserControlDatabase;

class DatabaseCommandContext {
 public:
  using DatabaseList = std::vector<std::unique_ptr<KestDatabaseCB>>;

  virtual ~DatabaseCommandContext() = default;

  // The level compared with command and field levels.
  virtual std::int8_t UserLevel() const = 0;
  // The user's current database, or null. The commands replace and release
  // it with SelectView and ReleaseView (database_commands.h).
  virtual std::unique_ptr<KestDatabase>& DatabaseView() = 0;
  // The levels of the user's movie; position 15 governs SelectDatabase.
  virtual const config::CommandLevelTable& MovieCommandLevels() const = 0;

  // Where SelectDatabase looks, searched in this order. Null: none there.
  virtual const DatabaseList* MovieDatabases() const = 0;
  virtual UserControlDatabase* MovieUserControlDb() const = 0;
  virtual const DatabaseList* ServerDatabases() const = 0;
  virtual UserControlDatabase* ServerUserControlDb() const = 0;

  // A reply to the user alone, from "System", with the command's name as its
  // subject. content is one encoded value, sent whole (its read position does
  // not matter); SendReplyInteger sends the Integer n.
  [[nodiscard]] virtual Code SendReply(Code errorCode, const BString& subject,
                                       const NetBuffer& content) = 0;
  [[nodiscard]] virtual Code SendReplyInteger(Code errorCode, const BString& subject,
                                              std::int32_t n) = 0;
};

}  // namespace kest::db
