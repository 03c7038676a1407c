#include "movies/database_command_bridge.h"

#include <cstddef>
#include <utility>

#include "db/database_commands.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "movies/movie.h"
#include "protocol/wire_message.h"
#include "server/c_kest.h"
#include "server/comrade.h"
#include "server/string_vector.h"

namespace kest::movies {

namespace {

const BString& SystemName() { return server::StringVector::Get(kKwSystem); }

// The handler of one database command, in the shape the command table takes:
// the command at position Index of the registry, run over a bridge for this
// request. The request's content is lent to the command, which reads it from
// its start and may send it back unchanged.
template <std::size_t Index>
void RunDatabaseCommand(Movie& movie, server::Comrade& user, protocol::WireMessage& message) {
  // A command answers every failure itself; anything that escapes it leaves
  // the user without a reply rather than taking the poll down.
  (void)Guarded(ErrInternal, [&] {
    DatabaseCommandBridge bridge(movie, user, server::TheServer());
    auto bytes = message.ContentBytes();
    NetBuffer content(bytes.data, bytes.length, true);
    db::DatabaseCommands()[Index].handler(bridge, content);
  });
}

template <std::size_t... Index>
void RegisterAll(CommandTable& table, std::index_sequence<Index...>) {
  (table.Add(server::StringVector::Get(db::DatabaseCommands()[Index].keyword),
             &RunDatabaseCommand<Index>),
   ...);
}

}  // namespace

DatabaseCommandBridge::DatabaseCommandBridge(Movie& movie, server::Comrade& user,
                                             server::CKest* server)
    : movie(movie), user(user), server(server) {}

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
  return server != nullptr ? &server->Databases() : nullptr;
}

db::UserControlDatabase* DatabaseCommandBridge::ServerUserControlDb() const {
  return server != nullptr ? server->UserControlDb() : nullptr;
}

Code DatabaseCommandBridge::SendReply(Code errorCode, const BString& subject,
                                      const NetBuffer& content) {
  return user.SendReply(errorCode, SystemName(), subject, content);
}

Code DatabaseCommandBridge::SendReplyInteger(Code errorCode, const BString& subject,
                                             std::int32_t n) {
  return user.SendReplyInteger(errorCode, SystemName(), subject, n);
}

void RegisterDatabaseCommands(CommandTable& table) {
  RegisterAll(table, std::make_index_sequence<db::kDatabaseCommandCount>());
}

}  // namespace kest::movies
