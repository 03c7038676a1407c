// The server commands: the handlers that RegisterServerCommands enters in the
// CommandTable, and the few steps they share. Each handler tests the user's
// level in its movie's command levels, answers the user itself and keeps no
// state; none of them throws. A handler may make the server drop a movie
// (DisableMovie), so after that it touches only the user and the message,
// which live until the end of the poll.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/b_string.h"
#include "foundation/error_codes.h"
#include "movies/command_table.h"

namespace kest::movies {

// ---- Shared steps ----

// The keyword at a StringVector position.
const BString& Keyword(std::int32_t position);
// True when the user's level reaches the movie's level for the command at index
// (a CommandIndex). A table without that position allows nobody.
bool CommandAllowed(Movie& movie, const server::Comrade& user, std::int32_t index);
// Reads the request's content as names: one string or symbol, or a list of
// them, each exactly as received. ErrBadName for any other element; the names
// read before a failure stay in names.
[[nodiscard]] Code ReadNames(protocol::WireMessage& message, std::vector<BString>& names);
// Answers with the request's own content, byte for byte, under subject.
[[nodiscard]] Code SendReceivedContent(server::Comrade& user, Code result, const BString& subject,
                                       protocol::WireMessage& message);
// Answers one list of names under subject: what gather collects, result 0,
// when allowed; an empty list and ErrLevel when not. A failure while gathering
// becomes the result (ErrNoMemory without a code of its own) and the names
// gathered up to it are sent.
void SendGatheredList(server::Comrade& user, const BString& subject, bool allowed,
                      const std::function<void(std::vector<BString>&)>& gather);

// ---- Server and movie commands (server_commands.cc) ----

void DisableMovie(Movie& movie, server::Comrade& user, protocol::WireMessage& message);
void EnableMovie(Movie& movie, server::Comrade& user, protocol::WireMessage& message);
// DisableUser and EnableUser: known names that do nothing and answer nothing.
void IgnoreUserCommand(Movie& movie, server::Comrade& user, protocol::WireMessage& message);
void GetListOfAllMovies(Movie& movie, server::Comrade& user, protocol::WireMessage& message);
void GetServerTicks(Movie& movie, server::Comrade& user, protocol::WireMessage& message);
void GetServerTime(Movie& movie, server::Comrade& user, protocol::WireMessage& message);
void GetUserIPAddress(Movie& movie, server::Comrade& user, protocol::WireMessage& message);

// ---- Group commands (group_commands.cc) ----

void GetGroupList(Movie& movie, server::Comrade& user, protocol::WireMessage& message);
void GetGroupMembers(Movie& movie, server::Comrade& user, protocol::WireMessage& message);
void GetNewGroupName(Movie& movie, server::Comrade& user, protocol::WireMessage& message);
void GetNumberOfMembers(Movie& movie, server::Comrade& user, protocol::WireMessage& message);
void GetUserGroups(Movie& movie, server::Comrade& user, protocol::WireMessage& message);
void JoinGroup(Movie& movie, server::Comrade& user, protocol::WireMessage& message);
void LeaveGroup(Movie& movie, server::Comrade& user, protocol::WireMessage& message);

}  // namespace kest::movies
