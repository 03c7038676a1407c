/*
 * Holds a group's members in the order they joined and passes a message to each in turn. Joining
 * and leaving change the member list and Memberships together and write a timed log event, so
 * members should be changed only through AddMember and RemoveMember.
 */
#include "movies/group.h"

#include <algorithm>

#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "foundation/string_vector.h"
#include "movies/memberships.h"
#include "movies/movie_host.h"
#include "movies/movie_user.h"
#include "protocol/wire_message.h"

namespace kest::movies {

bool IsGroupName(const BString& text) {
  return text.Length() > 0 && text.Length() <= kMaxGroupNameLength && text.CharAt(0) == '@';
}

bool IsUserGroupName(const BString& text) {
  // The name of the all-users group is refused in any letter case, though it may pass IsGroupName.
  return IsGroupName(text) && !text.EqualsIgnoreCase(StringVector::Get(kKwAllUsers));
}

Group::Group(MovieHost& movieHost, Memberships& movieMemberships, const BString& groupName,
             std::uint64_t creation)
    : host(movieHost), memberships(movieMemberships), sequence(creation), name(groupName) {}

Code Group::Deliver(const protocol::WireMessage& message) {
  return Guarded(ErrConnectionLost, [&] {
    // By position: a member's send never changes the list, but a position
    // walk cannot dangle if it ever did.
    for (std::size_t i = 0; i < members.size(); ++i) {
      (void)members[i]->SendMessage(message);
    }
  });
}

MovieUser* Group::FindMemberByName(const BString& userName) const {
  for (MovieUser* member : members) {
    if (member->UserName() == userName) return member;
  }
  return nullptr;
}

Code Group::AddMember(MovieUser* user) {
  return Guarded(ErrInternal, [&]() -> Code {
    // Tested before anything changes: with a sizeLimit of 2, a third user gets ErrJoinGroup. A
    // user already in the list is not looked for here; Contains answers that.
    if (static_cast<std::uint32_t>(members.size()) >= sizeLimit) return ErrJoinGroup;
    members.push_back(user);
    try {
      memberships.Joined(*this, user);
    } catch (...) {
      // Takes the user back out when Memberships could not record the join, so the two still
      // agree; rethrowing leaves the error to Guarded.
      members.pop_back();
      throw;
    }
    host.LogTimedEvent(kShowGroupJoined, kMsgGroupJoined, user->UserName(), name);
    return kOk;
  });
}

bool Group::RemoveMember(MovieUser* user) {
  auto it = std::find(members.begin(), members.end(), user);
  // A user who is not a member causes no log event and no call to Memberships.
  if (it == members.end()) return false;
  host.LogTimedEvent(kShowGroupLeft, kMsgGroupLeft, user->UserName(), name);
  members.erase(it);
  memberships.Left(*this, user);
  return true;
}

bool Group::Contains(const MovieUser* user) const {
  return std::find(members.begin(), members.end(), user) != members.end();
}

void Group::CopyMembersTo(std::vector<MovieUser*>& list) const {
  // Appends, keeping what the caller's list already holds.
  list.insert(list.end(), members.begin(), members.end());
}

void Group::ReportStatus() const {
  LogMessage(kMsgGroupStatus, name);
  for (const MovieUser* member : members) member->ReportStatus();
}

}  // namespace kest::movies
