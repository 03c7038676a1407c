// MovieHost: what a movie and its commands need of the server that owns the
// movies, without including it: the command levels every movie starts from,
// the clock, the movie list and the allowed set, the server-wide databases,
// where movie files live, timed log events and the deferred deletion of a
// failed user. The host outlives its movies; every call is made on the
// server's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "config/command_level_table.h"
#include "foundation/b_string.h"
#include "foundation/error_codes.h"

namespace kest::db {
class KestDatabaseCB;
class UserControlDatabase;
}  // namespace kest::db

namespace kest::movies {

class Movie;
class MovieCluster;
class MovieUser;

class MovieHost {
 public:
  static constexpr std::int32_t kDefaultMaxGroups = 10000;

  virtual ~MovieHost() = default;

  // The most groups a movie may hold besides "@AllUsers".
  virtual std::int32_t MaxGroups() const { return kDefaultMaxGroups; }

  // The server's levels of the server commands, as its file left them.
  virtual const config::CommandLevelTable& CommandLevels() const = 0;

  // The clock as of the current poll: whole seconds, and the server-wide idle
  // cut-off (users silent since before it are idle).
  virtual std::uint32_t NowSeconds() const = 0;
  virtual std::uint32_t IdleCutoff() const = 0;
  // Sixtieths of a second of the server's clock.
  virtual std::int32_t ServerTicks() = 0;
  // Local time as year:month:day:hour:minute:second.
  virtual void TimeStamp(BString& out) = 0;

  // Every movie of the server, in creation order.
  virtual const std::vector<Movie*>& MovieList() const = 0;
  // Allows or disallows a movie name; disallowing takes a movie of that name
  // out of the list at once and destroys it at the end of the poll.
  [[nodiscard]] virtual Code SetMovieAllowed(const BString& name, bool allowed) = 0;

  // The databases and user table of the server's file.
  virtual const std::vector<std::unique_ptr<db::KestDatabaseCB>>& Databases() const = 0;
  virtual db::UserControlDatabase* UserControlDb() const = 0;
  // The prefix of every movie file's name.
  virtual const BString& MovieConfigPath() const = 0;

  // Logs message id with a time stamp in "<1>" and a, b in "<2>", "<3>",
  // when the log category showBit is shown.
  virtual void LogTimedEvent(std::uint32_t showBit, std::int32_t id, const BString& a,
                             const BString& b) = 0;
  // The cluster this server is a node of, while Redis is reachable; null for a
  // single server.
  virtual MovieCluster* Cluster() { return nullptr; }
  // A database command ran: command is its position in db::DatabaseCommands(),
  // result the code of its reply (none when it sent none).
  virtual void CountDatabaseCommand(std::size_t /*command*/, std::optional<Code> /*result*/) {}
};

}  // namespace kest::movies
