// The group commands: listing, naming, counting, joining and leaving the
// groups of the requester's movie. Group names compare without regard to ASCII
// case; every answer carries the name exactly as the client sent it.
//
// On a node of a cluster each command asks the cluster instead, so that it
// answers for the users of every node: JoinGroup's size limit is then taken in
// one step in Redis (two nodes cannot both take the last seat). Requests with
// several names ask for one name at a time, each answer before the next
// question. A cluster that cannot answer after all leaves the answer to the
// movie, as on a single server.
//
// A request with many names answers kWorkPerTurn's worth of them per turn of
// the server and leaves the rest to the user for its next turn; the answers
// and their order are those of one walk over the names.
#include <algorithm>
#include <memory>

#include "foundation/net_buffer.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "movies/movie.h"
#include "movies/movie_cluster.h"
#include "movies/movie_host.h"
#include "movies/movie_user.h"
#include "movies/name_list.h"
#include "movies/server_commands.h"
#include "protocol/value_encoding.h"
#include "protocol/wire_message.h"

namespace kest::movies {

namespace {

// {#groupName: name}, or {#groupName: name, #numberMembers: count} when
// withCount is set.
Code PutGroupCount(NetBuffer& out, const BString& name, bool withCount, std::int32_t count) {
  return Guarded(ErrNoMemory, [&] {
    ThrowIfFailed(protocol::PutPropListHeader(out, withCount ? 2 : 1));
    ThrowIfFailed(protocol::PutSymbolValue(out, Keyword(kKwGroupName)));
    ThrowIfFailed(protocol::PutStringValue(out, name));
    if (!withCount) return;
    ThrowIfFailed(protocol::PutSymbolValue(out, Keyword(kKwNumberMembers)));
    ThrowIfFailed(protocol::PutIntegerValue(out, count));
  });
}

// The counter steps by one and wraps to 0 rather than going negative.
std::int32_t NextCounter(std::int32_t counter) {
  const auto next = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + 1u);
  return next < 0 ? 0 : next;
}

using Question = MovieCluster::Question;
using Answer = MovieCluster::Answer;
// The names of one request, shared by its answers as they come one by one.
using Names = std::shared_ptr<const NameList>;

// GetGroupMembers for one name, from the movie: false when the answer could
// not be sent (the request ends).
bool MembersHere(Movie& movie, MovieUser& user, const BString& name) {
  Code sent = Guarded(ErrNoMemory, [&] {
    std::vector<BString> list{name};
    Code result = ErrBadGroupName;
    if (IsGroupName(name)) {
      result = kOk;
      if (const Group* group = movie.FindGroup(name)) {
        for (const MovieUser* member : group->Members()) list.push_back(member->UserName());
      }
    }
    return user.SendReplyStringList(result, Keyword(kKwSystem), Keyword(kKwGetGroupMembers), list);
  });
  return sent == kOk;
}

bool SendMembers(MovieUser& user, const BString& name, const std::vector<BString>& members) {
  Code sent = Guarded(ErrNoMemory, [&] {
    std::vector<BString> list{name};
    list.insert(list.end(), members.begin(), members.end());
    return user.SendReplyStringList(kOk, Keyword(kKwSystem), Keyword(kKwGetGroupMembers), list);
  });
  return sent == kOk;
}

// The members of the group of that name here; 0 without "@" or a group.
std::int32_t CountHere(Movie& movie, const BString& name) {
  const Group* group = IsGroupName(name) ? movie.FindGroup(name) : nullptr;
  return group != nullptr ? group->MemberCount() : 0;
}

void MembersFrom(Movie& movie, MovieUser& user, const Names& names, std::size_t next) {
  std::int64_t work = 0;
  for (std::size_t i = next; i < names->Size(); ++i) {
    if (LeftForLater(user, work,
                     [names, i](Movie& m, MovieUser& u) { MembersFrom(m, u, names, i); })) {
      return;
    }
    const BString name = names->Name(i);
    // A long member list is work of its own.
    work += 1 + CountHere(movie, name);
    if (IsGroupName(name) && HasCluster(movie) &&
        AskCluster(movie, user, Question::kGroupMembers, name, 0,
                   [names, i](Movie& m, MovieUser& u, const Answer& a) {
                     const bool sent = a.code == ErrNet ? MembersHere(m, u, names->Name(i))
                                                        : SendMembers(u, names->Name(i), a.names);
                     if (sent) MembersFrom(m, u, names, i + 1);
                   })) {
      return;
    }
    if (!MembersHere(movie, user, name)) return;
  }
}

// GetNumberOfMembers for one name with the count given (ignored without "@").
bool SendCount(MovieUser& user, const BString& name, std::int32_t count) {
  const bool isGroupName = IsGroupName(name);
  NetBuffer content;
  if (PutGroupCount(content, name, isGroupName, count) != kOk) return false;
  Code result = isGroupName ? kOk : ErrBadGroupName;
  return user.SendReply(result, Keyword(kKwSystem), Keyword(kKwGetNumberOfMembers), content) == kOk;
}

void CountsFrom(Movie& movie, MovieUser& user, const Names& names, std::size_t next) {
  std::int64_t work = 0;
  for (std::size_t i = next; i < names->Size(); ++i, ++work) {
    if (LeftForLater(user, work,
                     [names, i](Movie& m, MovieUser& u) { CountsFrom(m, u, names, i); })) {
      return;
    }
    const BString name = names->Name(i);
    if (IsGroupName(name) && HasCluster(movie) &&
        AskCluster(movie, user, Question::kMemberCount, name, 0,
                   [names, i](Movie& m, MovieUser& u, const Answer& a) {
                     const BString asked = names->Name(i);
                     const std::int32_t count =
                         a.code == ErrNet ? CountHere(m, asked)
                                          : static_cast<std::int32_t>(
                                                std::min<std::int64_t>(a.count, 0x7fffffff));
                     if (SendCount(u, asked, count)) CountsFrom(m, u, names, i + 1);
                   })) {
      return;
    }
    if (!SendCount(user, name, CountHere(movie, name))) return;
  }
}

// JoinGroup, from the name at next on. The local group is made first (the
// node's members are delivered from it); on a cluster the seat is taken there.
void JoinFrom(Movie& movie, MovieUser& user, const Names& names, std::size_t next) {
  const BString& subject = Keyword(kKwJoinGroup);
  std::int64_t work = 0;
  for (std::size_t i = next; i < names->Size(); ++i, ++work) {
    if (LeftForLater(user, work,
                     [names, i](Movie& m, MovieUser& u) { JoinFrom(m, u, names, i); })) {
      return;
    }
    const BString name = names->Name(i);
    Code result = kOk;
    Group* group = IsUserGroupName(name) ? movie.FindGroup(name) : nullptr;
    if (!IsUserGroupName(name)) {
      result = ErrJoinGroup;
    } else if (group == nullptr && !movie.CanCreateGroup()) {
      // The movie holds all the groups it may: only this name fails.
      result = ErrJoinGroup;
    } else {
      if (group == nullptr && (movie.FindOrCreateGroup(name, group) != kOk || group == nullptr)) {
        SendLastAnswer(user, ErrJoinGroup, subject, *names);
        return;
      }
      if (!movie.IsMember(*group, &user)) {
        if (HasCluster(movie) &&
            AskCluster(movie, user, Question::kJoinGroup, name, group->SizeLimit(),
                       [names, i](Movie& m, MovieUser& u, const Answer& a) {
                         const BString asked = names->Name(i);
                         Group* g = nullptr;
                         Code joined = a.code == ErrNet ? kOk : a.code;
                         if ((m.FindGroup(asked) == nullptr && !m.CanCreateGroup()) ||
                             m.FindOrCreateGroup(asked, g) != kOk || g == nullptr) {
                           joined = ErrJoinGroup;
                         } else if (joined == kOk) {
                           if (!m.IsMember(*g, &u)) joined = g->AddMember(&u);
                         } else if (g->MemberCount() == 0 && !g->Persistent()) {
                           m.DeleteGroup(g);  // full elsewhere: nobody here needs it
                         }
                         if (u.SendReplyString(joined, Keyword(kKwSystem), Keyword(kKwJoinGroup),
                                               asked) == kOk) {
                           JoinFrom(m, u, names, i + 1);
                         } else {
                           SendLastAnswer(u, ErrJoinGroup, Keyword(kKwJoinGroup), *names);
                         }
                       })) {
          return;
        }
        result = group->AddMember(&user);
      }
    }
    if (user.SendReplyString(result, Keyword(kKwSystem), subject, name) != kOk) {
      SendLastAnswer(user, ErrJoinGroup, subject, *names);
      return;
    }
  }
}

// LeaveGroup, from the name at next on.
void LeaveFrom(Movie& movie, MovieUser& user, const Names& names, std::size_t next) {
  const BString& subject = Keyword(kKwLeaveGroup);
  std::int64_t work = 0;
  for (std::size_t i = next; i < names->Size(); ++i, ++work) {
    if (LeftForLater(user, work,
                     [names, i](Movie& m, MovieUser& u) { LeaveFrom(m, u, names, i); })) {
      return;
    }
    const BString name = names->Name(i);
    Code result = ErrLeaveGroup;
    if (Group* group = movie.FindGroup(name)) {
      if (IsUserGroupName(name) && group->RemoveMember(&user)) {
        result = kOk;
        const bool persistent = group->Persistent();
        if (group->MemberCount() == 0 && !persistent) movie.DeleteGroup(group);
        if (HasCluster(movie) &&
            AskCluster(movie, user, Question::kLeaveGroup, name, persistent ? 1 : 0,
                       [names, i](Movie& m, MovieUser& u, const Answer&) {
                         if (u.SendReplyString(kOk, Keyword(kKwSystem), Keyword(kKwLeaveGroup),
                                               names->Name(i)) == kOk) {
                           LeaveFrom(m, u, names, i + 1);
                         } else {
                           SendLastAnswer(u, ErrLeaveGroup, Keyword(kKwLeaveGroup), *names);
                         }
                       })) {
          return;
        }
      }
    }
    if (user.SendReplyString(result, Keyword(kKwSystem), subject, name) != kOk) {
      SendLastAnswer(user, ErrLeaveGroup, subject, *names);
      return;
    }
  }
}

}  // namespace

// Every group of the movie, "@AllUsers" first, then in creation order.
void GetGroupList(Movie& movie, MovieUser& user, protocol::WireMessage&) {
  const auto here = [](Movie& m, MovieUser& u) {
    SendGatheredList(u, Keyword(kKwGetGroupList), [&](std::vector<BString>& list) {
      for (const auto& group : m.Groups()) list.push_back(group->Name());
    });
  };
  if (HasCluster(movie) && AskCluster(movie, user, Question::kGroupList, BString(), 0,
                                      [here](Movie& m, MovieUser& u, const Answer& a) {
                                        if (a.code == ErrNet) return here(m, u);
                                        SendGatheredList(
                                            u, Keyword(kKwGetGroupList),
                                            [&](std::vector<BString>& list) { list = a.names; });
                                      })) {
    return;
  }
  here(movie, user);
}

// The groups the requester belongs to, in the movie's group order. The
// request's content is not read: the answer always concerns the requester.
void GetUserGroups(Movie& movie, MovieUser& user, protocol::WireMessage&) {
  const auto here = [](Movie& m, MovieUser& u) {
    SendGatheredList(u, Keyword(kKwGetUserGroups), [&](std::vector<BString>& list) {
      for (const Group* group : m.GroupsOf(&u)) list.push_back(group->Name());
    });
  };
  if (HasCluster(movie) && AskCluster(movie, user, Question::kUserGroups, BString(), 0,
                                      [here](Movie& m, MovieUser& u, const Answer& a) {
                                        if (a.code == ErrNet) return here(m, u);
                                        SendGatheredList(
                                            u, Keyword(kKwGetUserGroups),
                                            [&](std::vector<BString>& list) { list = a.names; });
                                      })) {
    return;
  }
  here(movie, user);
}

// One answer per name: a list of the name followed by the user names of the
// group's members in the order they joined. A name without "@" is refused; a
// group name that names no group lists just the name.
void GetGroupMembers(Movie& movie, MovieUser& user, protocol::WireMessage& message) {
  Names names;
  if (NameList::Read(message, names) != kOk) return;
  MembersFrom(movie, user, names, 0);
}

// A group name that no group has right now: "@RndGroup" and the movie's
// counter, which moves on with every name tried (on a cluster, the counter and
// the groups of every node). Nothing is created or reserved.
void GetNewGroupName(Movie& movie, MovieUser& user, protocol::WireMessage&) {
  const auto here = [](Movie& m, MovieUser& u) {
    BString candidate;
    Code result = Guarded(ErrNoMemory, [&] {
      std::int32_t& counter = m.RandomGroupCounter();
      do {
        candidate = Keyword(kKwRndGroup);
        BString number;
        number.SetNumber(counter, 10);
        candidate.Append(number);
        counter = NextCounter(counter);
      } while (m.FindGroup(candidate) != nullptr);
    });
    if (result != kOk) candidate = BString();
    (void)u.SendReplyString(result, Keyword(kKwSystem), Keyword(kKwGetNewGroupName), candidate);
  };
  if (HasCluster(movie) && AskCluster(movie, user, Question::kNewGroupName, BString(), 0,
                                      [here](Movie& m, MovieUser& u, const Answer& a) {
                                        if (a.code == ErrNet) return here(m, u);
                                        (void)u.SendReplyString(kOk, Keyword(kKwSystem),
                                                                Keyword(kKwGetNewGroupName),
                                                                a.text);
                                      })) {
    return;
  }
  here(movie, user);
}

// One answer per name: the group's name and its number of members (0 for a
// group name that names no group); a name without "@" gets only its name back.
void GetNumberOfMembers(Movie& movie, MovieUser& user, protocol::WireMessage& message) {
  Names names;
  if (NameList::Read(message, names) != kOk) return;
  CountsFrom(movie, user, names, 0);
}

// One answer per name, then, when anything failed (the names, a group that
// could not be made, an answer that could not be sent), one last answer with
// that code and the request's own content. A group made here is not
// persistent and has no size limit; joining a group one is in already changes
// nothing.
void JoinGroup(Movie& movie, MovieUser& user, protocol::WireMessage& message) {
  Names names;
  if (NameList::Read(message, names) != kOk) {
    (void)SendReceivedContent(user, ErrJoinGroup, Keyword(kKwJoinGroup), message);
    return;
  }
  JoinFrom(movie, user, names, 0);
}

// One answer per name, then a last answer as for JoinGroup. The last member to
// leave a group that is not persistent deletes it; "@AllUsers" cannot be left.
// On a cluster the seat is given up there too before the answer, so a user
// told it has left is no longer counted anywhere.
void LeaveGroup(Movie& movie, MovieUser& user, protocol::WireMessage& message) {
  Names names;
  if (NameList::Read(message, names) != kOk) {
    (void)SendReceivedContent(user, ErrLeaveGroup, Keyword(kKwLeaveGroup), message);
    return;
  }
  LeaveFrom(movie, user, names, 0);
}

}  // namespace kest::movies
