#include "movies/server_commands.h"

#include "foundation/net_buffer.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "movies/movie.h"
#include "net/tcp_socket.h"
#include "protocol/value_encoding.h"
#include "protocol/wire_message.h"
#include "server/c_kest.h"
#include "server/comrade.h"
#include "server/string_vector.h"

namespace kest::movies {

using server::Comrade;
using server::TheServer;

// ---- Shared steps ----

const BString& Keyword(std::int32_t position) { return server::StringVector::Get(position); }

bool CommandAllowed(Movie& movie, const Comrade& user, std::int32_t index) {
  const config::CommandLevelTable& levels = movie.CommandLevels();
  return index >= 0 && index < levels.Size() && levels.IsAllowed(user.UserLevel(), index);
}

Code ReadNames(protocol::WireMessage& message, std::vector<BString>& names) {
  return Guarded(ErrNoMemory, [&] {
    auto content = message.ContentBytes();
    NetBuffer in(content.data, content.length, true);
    return protocol::GetStringListValue(in, names);
  });
}

Code SendReceivedContent(Comrade& user, Code result, const BString& subject,
                         protocol::WireMessage& message) {
  return Guarded(ErrConnectionLost, [&] {
    auto content = message.ContentBytes();
    NetBuffer received(content.data, content.length, true);
    return user.SendReply(result, Keyword(kKwSystem), subject, received);
  });
}

void SendGatheredList(Comrade& user, const BString& subject, bool allowed,
                      const std::function<void(std::vector<BString>&)>& gather) {
  std::vector<BString> list;
  Code result = allowed ? Guarded(ErrNoMemory, [&] { gather(list); }) : ErrLevel;
  (void)user.SendReplyStringList(result, Keyword(kKwSystem), subject, list);
}

namespace {

// DisableMovie and EnableMovie: one answer per movie name, carrying the name.
// Disabling a movie takes it out of the server's list at once; the server
// destroys it, with its users, at the end of the poll. That may be this very
// movie and this very user, so nothing here looks at the movie once the
// names have been read.
void SetMoviesAllowed(Movie& movie, Comrade& user, protocol::WireMessage& message, bool enable) {
  const BString& subject = Keyword(enable ? kKwEnableMovie : kKwDisableMovie);
  const std::int32_t index = enable ? server::kCmdEnableMovie : server::kCmdDisableMovie;
  if (!CommandAllowed(movie, user, index)) {
    (void)SendReceivedContent(user, ErrLevel, subject, message);
    return;
  }
  std::vector<BString> names;
  if (ReadNames(message, names) != kOk) return;
  for (const BString& name : names) {
    Code result = ErrBadName;
    if (name.Length() > 0) {
      server::CKest* kest = TheServer();
      result = kest != nullptr ? kest->SetMovieAllowed(name, enable) : ErrFailed;
    }
    if (user.SendReplyString(result, Keyword(kKwSystem), subject, name) != kOk) return;
  }
}

// One property list {#userID: name, #ipAddress: address}.
Code PutAddressPair(NetBuffer& out, const BString& name, const BString& address) {
  return Guarded(ErrNoMemory, [&] {
    ThrowIfFailed(protocol::PutPropListHeader(out, 2));
    ThrowIfFailed(protocol::PutSymbolValue(out, Keyword(kKwUserId)));
    ThrowIfFailed(protocol::PutStringValue(out, name));
    ThrowIfFailed(protocol::PutSymbolValue(out, Keyword(kKwIpAddress)));
    ThrowIfFailed(protocol::PutStringValue(out, address));
  });
}

}  // namespace

void DisableMovie(Movie& movie, Comrade& user, protocol::WireMessage& message) {
  SetMoviesAllowed(movie, user, message, false);
}

void EnableMovie(Movie& movie, Comrade& user, protocol::WireMessage& message) {
  SetMoviesAllowed(movie, user, message, true);
}

// What disabling or enabling a user should mean has not been settled; until it
// is, the names are known (so they are not answered as unknown) and inert.
void IgnoreUserCommand(Movie&, Comrade&, protocol::WireMessage&) {}

// The movies of the whole server, in the server's order. A movie disabled
// earlier in this poll has already left the list.
void GetListOfAllMovies(Movie& movie, Comrade& user, protocol::WireMessage&) {
  SendGatheredList(user, Keyword(kKwGetListOfAllMovies),
                   CommandAllowed(movie, user, server::kCmdGetListOfAllMovies),
                   [](std::vector<BString>& list) {
                     server::CKest* kest = TheServer();
                     if (kest == nullptr) return;
                     for (const Movie* each : kest->Movies()) list.push_back(each->Name());
                   });
}

// Sixtieths of a second of the server's clock.
void GetServerTicks(Movie& movie, Comrade& user, protocol::WireMessage&) {
  Code result = ErrLevel;
  std::int32_t ticks = 0;
  if (CommandAllowed(movie, user, server::kCmdGetServerTicks)) {
    server::CKest* kest = TheServer();
    result = kest != nullptr ? kOk : ErrInternal;
    if (kest != nullptr) ticks = kest->ServerTicks();
  }
  (void)user.SendReplyInteger(result, Keyword(kKwSystem), Keyword(kKwGetServerTicks), ticks);
}

// The local time as year:month:day:hour:minute:second.
void GetServerTime(Movie& movie, Comrade& user, protocol::WireMessage&) {
  Code result = ErrLevel;
  BString text;
  if (CommandAllowed(movie, user, server::kCmdGetServerTime)) {
    result = Guarded(ErrInternal, [&]() -> Code {
      server::CKest* kest = TheServer();
      if (kest == nullptr) return ErrInternal;
      kest->TimeStamp(text);
      return kOk;
    });
  }
  (void)user.SendReplyString(result, Keyword(kKwSystem), Keyword(kKwGetServerTime), text);
}

// One answer per user name, with the address of that user's connection; only
// users of the requester's movie are found. When the level is too low, the
// names cannot be read or an answer cannot be built or sent, one last answer
// carries that code and the request's own content.
void GetUserIPAddress(Movie& movie, Comrade& user, protocol::WireMessage& message) {
  const BString& subject = Keyword(kKwGetUserIPAddress);
  Code final = kOk;
  std::vector<BString> names;
  if (!CommandAllowed(movie, user, server::kCmdGetUserIPAddress)) {
    final = ErrLevel;
  } else {
    final = ReadNames(message, names);
  }
  if (final == kOk) {
    for (const BString& name : names) {
      final = Guarded(ErrNoMemory, [&] {
        Code result = ErrBadUser;
        BString address;
        if (Comrade* found = movie.FindUser(name)) {
          if (found->Socket() != nullptr) found->Socket()->FormatIPAddress(address);
          result = kOk;
        }
        NetBuffer content;
        ThrowIfFailed(PutAddressPair(content, name, address));
        return user.SendReply(result, Keyword(kKwSystem), subject, content);
      });
      if (final != kOk) break;
    }
  }
  if (final != kOk) (void)SendReceivedContent(user, final, subject, message);
}

void RegisterServerCommands(CommandTable& table) {
  struct Entry {
    std::int32_t keyword;
    CommandHandler handler;
  };
  static constexpr Entry kCommands[] = {
      {kKwDisableMovie, DisableMovie},
      {kKwDisableUser, IgnoreUserCommand},
      {kKwEnableMovie, EnableMovie},
      {kKwEnableUser, IgnoreUserCommand},
      {kKwGetGroupList, GetGroupList},
      {kKwGetGroupMembers, GetGroupMembers},
      {kKwGetNewGroupName, GetNewGroupName},
      {kKwGetListOfAllMovies, GetListOfAllMovies},
      {kKwGetNumberOfMembers, GetNumberOfMembers},
      {kKwGetServerTicks, GetServerTicks},
      {kKwGetServerTime, GetServerTime},
      {kKwGetUserGroups, GetUserGroups},
      {kKwGetUserIPAddress, GetUserIPAddress},
      {kKwJoinGroup, JoinGroup},
      {kKwLeaveGroup, LeaveGroup},
  };
  for (const Entry& entry : kCommands) table.Add(Keyword(entry.keyword), entry.handler);
}

}  // namespace kest::movies
