// The server commands: the handlers of the rows of KEST_SERVER_COMMANDS
// (command_table.h), and the few steps they share. The dispatcher has tested
// the user's level before a handler runs; each handler answers the user itself
// and keeps no state beyond its request's names; none of them throws. A
// handler may make the server drop a movie (DisableMovie), so after that it
// touches only the user and the message, which live until the end of the poll.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/b_string.h"
#include "foundation/error_codes.h"
#include "movies/command_table.h"
#include "movies/movie_cluster.h"
#include "movies/movie_user.h"

namespace kest::movies {

class NameList;

// ---- Shared steps ----

// The work a command with a list of names does for one user in one turn of the
// server: names answered, and for member lists the members listed as well.
// Past it, the command leaves the rest of its names to the user for a later
// turn (MovieUser::ContinueLater), so a request naming a hundred thousand
// groups never holds up everybody else; its answers are the same, in the
// same order, only spread over turns.
inline constexpr std::int32_t kWorkPerTurn = 256;

// Once work (counted by the command) reaches this turn's share, hands rest
// (the request from the current name on) to the user for a later turn: true
// when the user took it. A user that cannot wait gets the work done now, and
// the count starts over.
template <class Rest>
bool LeftForLater(MovieUser& user, std::int64_t& work, Rest rest) {
  if (work < kWorkPerTurn) return false;
  work = 0;
  return user.ContinueLater(std::move(rest));
}

// The keyword at a StringVector position.
const BString& Keyword(std::int32_t position);
// True when the user's level reaches the movie's level for the command at index
// (a CommandIndex). A table without that position allows nobody.
bool CommandAllowed(Movie& movie, const MovieUser& user, std::int32_t index);
// The answer of a command to a user whose level is too low: ErrLevel with the
// content the row names, under the command's own name.
void SendRefusal(MovieUser& user, const CommandRow& row, protocol::WireMessage& message);
// Reads the request's content as names: one string or symbol, or a list of
// them, each exactly as received. ErrBadName for any other element; the names
// read before a failure stay in names.
[[nodiscard]] Code ReadNames(protocol::WireMessage& message, std::vector<BString>& names);
// Answers with the request's own content, byte for byte, under subject.
[[nodiscard]] Code SendReceivedContent(MovieUser& user, Code result, const BString& subject,
                                       protocol::WireMessage& message);
// The last answer of a request of names (JoinGroup, LeaveGroup,
// GetUserIPAddress) that failed part-way, perhaps turns or a cluster's answer
// after the request itself has gone: the code with the request's own content.
void SendLastAnswer(MovieUser& user, Code code, const BString& subject, const NameList& names);
// Answers one list of names under subject, result 0: what gather collects. A
// failure while gathering becomes the result (ErrNoMemory without a code of
// its own) and the names gathered up to it are sent.
void SendGatheredList(MovieUser& user, const BString& subject,
                      const std::function<void(std::vector<BString>&)>& gather);

// Whether the movie's server is a node of a cluster that can answer now. Test
// it before AskCluster, so a single server builds no answer it never needs.
bool HasCluster(Movie& movie);
// Asks the movie's cluster, when the server is a node of one that can answer
// (MovieCluster::Ask); false when nothing was asked.
bool AskCluster(Movie& movie, MovieUser& user, MovieCluster::Question question, const BString& name,
                std::uint32_t number, MovieCluster::Done done);

// ---- Server and movie commands (server_commands.cc) ----

void DisableMovie(Movie& movie, MovieUser& user, protocol::WireMessage& message);
void EnableMovie(Movie& movie, MovieUser& user, protocol::WireMessage& message);
// DisableUser and EnableUser: known names that do nothing and answer nothing.
void IgnoreUserCommand(Movie& movie, MovieUser& user, protocol::WireMessage& message);
void GetListOfAllMovies(Movie& movie, MovieUser& user, protocol::WireMessage& message);
void GetServerTicks(Movie& movie, MovieUser& user, protocol::WireMessage& message);
void GetServerTime(Movie& movie, MovieUser& user, protocol::WireMessage& message);
void GetUserIPAddress(Movie& movie, MovieUser& user, protocol::WireMessage& message);

// ---- Group commands (group_commands.cc) ----

void GetGroupList(Movie& movie, MovieUser& user, protocol::WireMessage& message);
void GetGroupMembers(Movie& movie, MovieUser& user, protocol::WireMessage& message);
void GetNewGroupName(Movie& movie, MovieUser& user, protocol::WireMessage& message);
void GetNumberOfMembers(Movie& movie, MovieUser& user, protocol::WireMessage& message);
void GetUserGroups(Movie& movie, MovieUser& user, protocol::WireMessage& message);
void JoinGroup(Movie& movie, MovieUser& user, protocol::WireMessage& message);
void LeaveGroup(Movie& movie, MovieUser& user, protocol::WireMessage& message);

// ---- The database command of the server's level table (database_command_bridge.cc) ----

void SelectDatabaseCommand(Movie& movie, MovieUser& user, protocol::WireMessage& message);

}  // namespace kest::movies
