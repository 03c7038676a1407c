// DatabaseCommandBridge: what a database command sees of one request, lent by
// a movie, one of its users and the movie's host for the length of the
// command: the user's level and database slot, the movie's levels and
// databases, the server's databases and the way back to the user. It owns
// nothing; the movie and the user outlive it (both live until the end of the
// poll at least).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "db/database_command_context.h"
#include "foundation/b_string.h"
#include "foundation/error_codes.h"
#include "foundation/net_buffer.h"
#include "movies/command_table.h"

namespace kest::movies {

class DatabaseCommandBridge : public db::DatabaseCommandContext {
 public:
  DatabaseCommandBridge(Movie& movie, MovieUser& user);

  std::int8_t UserLevel() const override;
  std::unique_ptr<db::KestDatabase>& DatabaseView() override;
  const config::CommandLevelTable& MovieCommandLevels() const override;
  const DatabaseList* MovieDatabases() const override;
  db::UserControlDatabase* MovieUserControlDb() const override;
  const DatabaseList* ServerDatabases() const override;
  db::UserControlDatabase* ServerUserControlDb() const override;
  [[nodiscard]] Code SendReply(Code errorCode, const BString& subject,
                               const NetBuffer& content) override;
  [[nodiscard]] Code SendReplyInteger(Code errorCode, const BString& subject,
                                      std::int32_t n) override;
  // The code of the last reply sent through the bridge; none before one.
  std::optional<Code> ReplyCode() const { return replyCode; }

 private:
  Movie& movie;
  MovieUser& user;
  std::optional<Code> replyCode;
};

}  // namespace kest::movies
