#include "movies/database_command_bridge.h"

#include <cstddef>
#include <utility>

#include "db/database_commands.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "foundation/string_vector.h"
#include "movies/movie.h"
#include "movies/movie_host.h"
#include "movies/movie_user.h"
#include "movies/server_commands.h"
#include "protocol/wire_message.h"

namespace kest::movies {

namespace {

const BString& SystemName() { return StringVector::Get(kKwSystem); }

// One database command over a bridge for this request. The request's content
// is lent to the command, which reads it from its start and may send it back
// unchanged.
void RunOverBridge(const db::DatabaseCommand& command, Movie& movie, MovieUser& user,
                   protocol::WireMessage& message) {
  DatabaseCommandBridge bridge(movie, user);
  // A command answers every failure itself; anything that escapes it leaves
  // the user without a reply rather than taking the poll down.
  (void)Guarded(ErrInternal, [&] {
    auto bytes = message.ContentBytes();
    NetBuffer content(bytes.data, bytes.length, true);
    db::RunDatabaseCommand(command, bridge, content);
  });
  const auto position = static_cast<std::size_t>(&command - db::DatabaseCommands().data());
  movie.Host().CountDatabaseCommand(position, bridge.ReplyCode());
}

// The handler of the database command at position Index of its table, in the
// shape the command table takes. The database commands test their levels
// themselves, so the rows are unchecked here.
template <std::size_t Index>
void DatabaseHandler(Movie& movie, MovieUser& user, protocol::WireMessage& message) {
  RunOverBridge(db::DatabaseCommands()[Index], movie, user, message);
}

template <std::size_t... Index>
void RegisterAll(CommandTable& table, std::index_sequence<Index...>) {
  const auto add = [&table](const db::DatabaseCommand& command, CommandHandler handler) {
    if (command.keyword == kKwSelectDatabase) return;
    table.Add(StringVector::Get(command.keyword),
              CommandRow{command.keyword, 0, Refusal::kUnchecked, handler});
  };
  (add(db::DatabaseCommands()[Index], &DatabaseHandler<Index>), ...);
}

}  // namespace

DatabaseCommandBridge::DatabaseCommandBridge(Movie& movie, MovieUser& user)
    : movie(movie), user(user) {}

std::int8_t DatabaseCommandBridge::UserLevel() const { return user.UserLevel(); }

std::unique_ptr<db::KestDatabase>& DatabaseCommandBridge::DatabaseView() {
  return user.DatabaseView();
}

const config::CommandLevelTable& DatabaseCommandBridge::MovieCommandLevels() const {
  return movie.CommandLevels();
}

const DatabaseCommandBridge::DatabaseList* DatabaseCommandBridge::MovieDatabases() const {
  return &movie.Databases();
}

db::UserControlDatabase* DatabaseCommandBridge::MovieUserControlDb() const {
  return movie.UserControlDb();
}

const DatabaseCommandBridge::DatabaseList* DatabaseCommandBridge::ServerDatabases() const {
  return &movie.Host().Databases();
}

db::UserControlDatabase* DatabaseCommandBridge::ServerUserControlDb() const {
  return movie.Host().UserControlDb();
}

Code DatabaseCommandBridge::SendReply(Code errorCode, const BString& subject,
                                      const NetBuffer& content) {
  replyCode = errorCode;
  return user.SendReply(errorCode, SystemName(), subject, content);
}

Code DatabaseCommandBridge::SendReplyInteger(Code errorCode, const BString& subject,
                                             std::int32_t n) {
  replyCode = errorCode;
  return user.SendReplyInteger(errorCode, SystemName(), subject, n);
}

void SelectDatabaseCommand(Movie& movie, MovieUser& user, protocol::WireMessage& message) {
  for (const db::DatabaseCommand& command : db::DatabaseCommands()) {
    if (command.keyword == kKwSelectDatabase) return RunOverBridge(command, movie, user, message);
  }
}

void RegisterDatabaseCommands(CommandTable& table) {
  RegisterAll(table, std::make_index_sequence<db::kDatabaseCommandCount>());
}

}  // namespace kest::movies
