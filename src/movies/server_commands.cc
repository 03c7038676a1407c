#include "movies/server_commands.h"

#include <algorithm>
#include <memory>

#include "foundation/net_buffer.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "foundation/string_vector.h"
#include "movies/movie.h"
#include "movies/movie_host.h"
#include "movies/movie_user.h"
#include "movies/name_list.h"
#include "protocol/value_encoding.h"
#include "protocol/wire_message.h"

namespace kest::movies {

// ---- Shared steps ----

const BString& Keyword(std::int32_t position) { return StringVector::Get(position); }

bool CommandAllowed(Movie& movie, const MovieUser& user, std::int32_t index) {
  const config::CommandLevelTable& levels = movie.CommandLevels();
  return index >= 0 && index < levels.Size() && levels.IsAllowed(user.UserLevel(), index);
}

void SendRefusal(MovieUser& user, const CommandRow& row, protocol::WireMessage& message) {
  const BString& subject = Keyword(row.keyword);
  const BString& system = Keyword(kKwSystem);
  switch (row.refusal) {
    case Refusal::kUnchecked:
      return;
    case Refusal::kReceivedContent:
      (void)SendReceivedContent(user, ErrLevel, subject, message);
      return;
    case Refusal::kEmptyText:
      (void)user.SendReplyString(ErrLevel, system, subject, BString());
      return;
    case Refusal::kEmptyList:
      (void)user.SendReplyStringList(ErrLevel, system, subject, {});
      return;
    case Refusal::kZero:
      (void)user.SendReplyInteger(ErrLevel, system, subject, 0);
      return;
  }
}

Code ReadNames(protocol::WireMessage& message, std::vector<BString>& names) {
  return Guarded(ErrNoMemory, [&] {
    auto content = message.ContentBytes();
    NetBuffer in(content.data, content.length, true);
    return protocol::GetStringListValue(in, names);
  });
}

Code SendReceivedContent(MovieUser& user, Code result, const BString& subject,
                         protocol::WireMessage& message) {
  return Guarded(ErrConnectionLost, [&] {
    auto content = message.ContentBytes();
    NetBuffer received(content.data, content.length, true);
    return user.SendReply(result, Keyword(kKwSystem), subject, received);
  });
}

void SendLastAnswer(MovieUser& user, Code code, const BString& subject, const NameList& names) {
  (void)user.SendReply(code, Keyword(kKwSystem), subject, names.Content());
}

bool HasCluster(Movie& movie) { return movie.Host().Cluster() != nullptr; }

bool AskCluster(Movie& movie, MovieUser& user, MovieCluster::Question question, const BString& name,
                std::uint32_t number, MovieCluster::Done done) {
  MovieCluster* cluster = movie.Host().Cluster();
  return cluster != nullptr && cluster->Ask(movie, user, question, name, number, std::move(done));
}

void SendGatheredList(MovieUser& user, const BString& subject,
                      const std::function<void(std::vector<BString>&)>& gather) {
  std::vector<BString> list;
  const Code result = Guarded(ErrNoMemory, [&] { gather(list); });
  (void)user.SendReplyStringList(result, Keyword(kKwSystem), subject, list);
}

namespace {

// DisableMovie and EnableMovie: one answer per movie name, carrying the name.
// Disabling a movie takes it out of the server's list at once; the server
// destroys it, with its users, at the end of the poll. That may be this very
// movie and this very user, so nothing here looks at the movie once the
// names have been read.
void SetMoviesAllowed(Movie& movie, MovieUser& user, protocol::WireMessage& message, bool enable) {
  const BString& subject = Keyword(enable ? kKwEnableMovie : kKwDisableMovie);
  MovieHost& host = movie.Host();
  std::vector<BString> names;
  if (ReadNames(message, names) != kOk) return;
  for (const BString& name : names) {
    Code result = ErrBadName;
    if (name.Length() > 0) result = host.SetMovieAllowed(name, enable);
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

// GetUserIPAddress for one name: 0, or why the answer could not be sent.
Code SendAddress(MovieUser& user, const BString& name, Code result, const BString& address) {
  return Guarded(ErrNoMemory, [&] {
    NetBuffer content;
    ThrowIfFailed(PutAddressPair(content, name, address));
    return user.SendReply(result, Keyword(kKwSystem), Keyword(kKwGetUserIPAddress), content);
  });
}

// The answers from the name at next on; a user of this node is answered at
// once, any other is asked of the cluster. A failure to answer ends the
// request with a last answer: its code and the request's own content.
void AddressesFrom(Movie& movie, MovieUser& user, const std::shared_ptr<const NameList>& names,
                   std::size_t next) {
  std::int64_t work = 0;
  for (std::size_t i = next; i < names->Size(); ++i, ++work) {
    if (LeftForLater(user, work,
                     [names, i](Movie& m, MovieUser& u) { AddressesFrom(m, u, names, i); })) {
      return;
    }
    const BString name = names->Name(i);
    BString address;
    Code result = ErrBadUser;
    if (const MovieUser* found = movie.FindUser(name)) {
      found->FormatIPAddress(address);
      result = kOk;
    } else if (HasCluster(movie) &&
               AskCluster(movie, user, MovieCluster::Question::kUserAddress, name, 0,
                          [names, i](Movie& m, MovieUser& u, const MovieCluster::Answer& a) {
                            const Code code = a.code == ErrNet ? ErrBadUser : a.code;
                            const Code sent = SendAddress(u, names->Name(i), code, a.text);
                            if (sent == kOk) {
                              AddressesFrom(m, u, names, i + 1);
                            } else {
                              SendLastAnswer(u, sent, Keyword(kKwGetUserIPAddress), *names);
                            }
                          })) {
      return;
    }
    if (const Code sent = SendAddress(user, name, result, address); sent != kOk) {
      SendLastAnswer(user, sent, Keyword(kKwGetUserIPAddress), *names);
      return;
    }
  }
}

}  // namespace

void DisableMovie(Movie& movie, MovieUser& user, protocol::WireMessage& message) {
  SetMoviesAllowed(movie, user, message, false);
}

void EnableMovie(Movie& movie, MovieUser& user, protocol::WireMessage& message) {
  SetMoviesAllowed(movie, user, message, true);
}

// What disabling or enabling a user should mean has not been settled; until it
// is, the names are known (so they are not answered as unknown) and inert.
void IgnoreUserCommand(Movie&, MovieUser&, protocol::WireMessage&) {}

// The movies of the whole server, in the server's order. A movie disabled
// earlier in this poll has already left the list. On a cluster, the movies in
// which other nodes hold users follow, sorted.
void GetListOfAllMovies(Movie& movie, MovieUser& user, protocol::WireMessage&) {
  const auto answer = [](Movie& m, MovieUser& u, const std::vector<BString>* others) {
    const MovieHost& host = m.Host();
    SendGatheredList(u, Keyword(kKwGetListOfAllMovies), [&](std::vector<BString>& list) {
      for (const Movie* each : host.MovieList()) list.push_back(each->Name());
      if (others == nullptr) return;
      const std::size_t local = list.size();
      for (const BString& name : *others) {
        if (std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(local), name) ==
            list.begin() + static_cast<std::ptrdiff_t>(local)) {
          list.push_back(name);
        }
      }
    });
  };
  if (HasCluster(movie) &&
      AskCluster(movie, user, MovieCluster::Question::kMovieList, BString(), 0,
                 [answer](Movie& m, MovieUser& u, const MovieCluster::Answer& a) {
                   answer(m, u, a.code == ErrNet ? nullptr : &a.names);
                 })) {
    return;
  }
  answer(movie, user, nullptr);
}

// Sixtieths of a second of the server's clock.
void GetServerTicks(Movie& movie, MovieUser& user, protocol::WireMessage&) {
  (void)user.SendReplyInteger(kOk, Keyword(kKwSystem), Keyword(kKwGetServerTicks),
                              movie.Host().ServerTicks());
}

// The local time as year:month:day:hour:minute:second.
void GetServerTime(Movie& movie, MovieUser& user, protocol::WireMessage&) {
  BString text;
  const Code result = Guarded(ErrInternal, [&] { movie.Host().TimeStamp(text); });
  (void)user.SendReplyString(result, Keyword(kKwSystem), Keyword(kKwGetServerTime), text);
}

// One answer per user name, with the address of that user's connection; only
// users of the requester's movie are found (on a cluster, on every node). When
// the names cannot be read or an answer cannot be built or sent, one last
// answer carries that code and the request's own content.
void GetUserIPAddress(Movie& movie, MovieUser& user, protocol::WireMessage& message) {
  std::shared_ptr<const NameList> names;
  const Code read = NameList::Read(message, names);
  if (read != kOk) {
    (void)SendReceivedContent(user, read, Keyword(kKwGetUserIPAddress), message);
    return;
  }
  AddressesFrom(movie, user, names, 0);
}

}  // namespace kest::movies
