// The group commands: listing, naming, counting, joining and leaving the
// groups of the requester's movie. Group names compare without regard to ASCII
// case; every answer carries the name exactly as the client sent it.
#include "foundation/net_buffer.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "movies/movie.h"
#include "movies/movie_user.h"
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

}  // namespace

// Every group of the movie, "@AllUsers" first, then in creation order.
void GetGroupList(Movie& movie, MovieUser& user, protocol::WireMessage&) {
  SendGatheredList(user, Keyword(kKwGetGroupList), [&](std::vector<BString>& list) {
    for (const auto& group : movie.Groups()) list.push_back(group->Name());
  });
}

// The groups the requester belongs to, in the movie's group order. The
// request's content is not read: the answer always concerns the requester.
void GetUserGroups(Movie& movie, MovieUser& user, protocol::WireMessage&) {
  SendGatheredList(user, Keyword(kKwGetUserGroups), [&](std::vector<BString>& list) {
    for (const auto& group : movie.Groups()) {
      if (group->Contains(&user)) list.push_back(group->Name());
    }
  });
}

// One answer per name: a list of the name followed by the user names of the
// group's members in the order they joined. A name without "@" is refused; a
// group name that names no group lists just the name.
void GetGroupMembers(Movie& movie, MovieUser& user, protocol::WireMessage& message) {
  const BString& subject = Keyword(kKwGetGroupMembers);
  std::vector<BString> names;
  if (ReadNames(message, names) != kOk) return;
  for (const BString& name : names) {
    Code sent = Guarded(ErrNoMemory, [&] {
      std::vector<BString> list{name};
      Code result = ErrBadGroupName;
      if (IsGroupName(name)) {
        result = kOk;
        if (const Group* group = movie.FindGroup(name)) {
          for (const MovieUser* member : group->Members()) list.push_back(member->UserName());
        }
      }
      return user.SendReplyStringList(result, Keyword(kKwSystem), subject, list);
    });
    if (sent != kOk) return;
  }
}

// A group name that no group of the movie has right now: "@RndGroup" and the
// movie's counter, which moves on with every name tried. Nothing is created
// or reserved.
void GetNewGroupName(Movie& movie, MovieUser& user, protocol::WireMessage&) {
  const BString& subject = Keyword(kKwGetNewGroupName);
  BString candidate;
  Code result = Guarded(ErrNoMemory, [&] {
    std::int32_t& counter = movie.RandomGroupCounter();
    do {
      candidate = Keyword(kKwRndGroup);
      BString number;
      number.SetNumber(counter, 10);
      candidate.Append(number);
      counter = NextCounter(counter);
    } while (movie.FindGroup(candidate) != nullptr);
  });
  if (result != kOk) candidate = BString();
  (void)user.SendReplyString(result, Keyword(kKwSystem), subject, candidate);
}

// One answer per name: the group's name and its number of members (0 for a
// group name that names no group); a name without "@" gets only its name back.
void GetNumberOfMembers(Movie& movie, MovieUser& user, protocol::WireMessage& message) {
  const BString& subject = Keyword(kKwGetNumberOfMembers);
  std::vector<BString> names;
  if (ReadNames(message, names) != kOk) return;
  for (const BString& name : names) {
    const bool isGroupName = IsGroupName(name);
    const Group* group = isGroupName ? movie.FindGroup(name) : nullptr;
    NetBuffer content;
    if (PutGroupCount(content, name, isGroupName, group ? group->MemberCount() : 0) != kOk) return;
    Code result = isGroupName ? kOk : ErrBadGroupName;
    if (user.SendReply(result, Keyword(kKwSystem), subject, content) != kOk) return;
  }
}

// One answer per name, then, when anything failed (the names, a group that could not be made, an answer that could not be sent), one last
// answer with that code and the request's own content. A group made here is
// not persistent and has no size limit; joining a group one is in already
// changes nothing.
void JoinGroup(Movie& movie, MovieUser& user, protocol::WireMessage& message) {
  const BString& subject = Keyword(kKwJoinGroup);
  std::vector<BString> names;
  Code final = ReadNames(message, names) == kOk ? kOk : ErrJoinGroup;
  if (final == kOk) {
    for (const BString& name : names) {
      Code result = kOk;
      if (!IsUserGroupName(name)) {
        result = ErrJoinGroup;
      } else {
        Group* group = nullptr;
        if (movie.FindOrCreateGroup(name, group) != kOk || group == nullptr) {
          final = ErrJoinGroup;
          break;
        }
        if (group->FindMemberByName(user.UserName()) == nullptr) result = group->AddMember(&user);
      }
      if (user.SendReplyString(result, Keyword(kKwSystem), subject, name) != kOk) {
        final = ErrJoinGroup;
        break;
      }
    }
  }
  if (final != kOk) (void)SendReceivedContent(user, final, subject, message);
}

// One answer per name, then a last answer as for JoinGroup. The last member to
// leave a group that is not persistent deletes it; "@AllUsers" cannot be left.
void LeaveGroup(Movie& movie, MovieUser& user, protocol::WireMessage& message) {
  const BString& subject = Keyword(kKwLeaveGroup);
  std::vector<BString> names;
  Code final = ReadNames(message, names) == kOk ? kOk : ErrLeaveGroup;
  if (final == kOk) {
    for (const BString& name : names) {
      Code result = ErrLeaveGroup;
      if (Group* group = movie.FindGroup(name)) {
        if (IsUserGroupName(name) && group->RemoveMember(&user)) {
          result = kOk;
          if (group->MemberCount() == 0 && !group->Persistent()) movie.DeleteGroup(group);
        }
      }
      if (user.SendReplyString(result, Keyword(kKwSystem), subject, name) != kOk) {
        final = ErrLeaveGroup;
        break;
      }
    }
  }
  if (final != kOk) (void)SendReceivedContent(user, final, subject, message);
}

}  // namespace kest::movies
