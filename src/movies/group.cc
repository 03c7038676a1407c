#include "movies/group.h"

#include <algorithm>

#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "protocol/wire_message.h"
#include "server/c_kest.h"
#include "server/comrade.h"
#include "server/string_vector.h"

namespace kest::movies {

using server::Comrade;
using server::TheServer;

bool IsGroupName(const BString& text) { return text.Length() > 0 && text.CharAt(0) == '@'; }

bool IsUserGroupName(const BString& text) {
  return IsGroupName(text) && !text.EqualsIgnoreCase(server::StringVector::Get(kKwAllUsers));
}

namespace {

// Logs one of the membership messages with a time stamp, the user and the group.
void LogMembership(std::int32_t id, std::uint32_t showBit, const Comrade* user,
                   const BString& groupName) {
  server::CKest* kest = TheServer();
  if (kest == nullptr || !kest->IsShown(showBit)) return;
  BString stamp;
  kest->TimeStamp(stamp);
  LogMessage(id, stamp, user->UserName(), groupName);
}

}  // namespace

Group::Group(const BString& groupName) : name(groupName) {}

Code Group::Deliver(const protocol::WireMessage& message) {
  return Guarded(ErrConnectionLost, [&] {
    // By position: a member's send never changes the list, but a position
    // walk cannot dangle if it ever did.
    for (std::size_t i = 0; i < members.size(); ++i) {
      (void)members[i]->SendMessage(message);
    }
  });
}

Comrade* Group::FindMemberByName(const BString& userName) const {
  for (Comrade* member : members) {
    if (member->UserName() == userName) return member;
  }
  return nullptr;
}

Code Group::AddMember(Comrade* user) {
  return Guarded(ErrInternal, [&]() -> Code {
    if (static_cast<std::uint32_t>(members.size()) >= sizeLimit) return ErrJoinGroup;
    members.push_back(user);
    LogMembership(kMsgGroupJoined, server::kShowGroupJoined, user, name);
    return kOk;
  });
}

bool Group::RemoveMember(Comrade* user) {
  auto it = std::find(members.begin(), members.end(), user);
  if (it == members.end()) return false;
  LogMembership(kMsgGroupLeft, server::kShowGroupLeft, user, name);
  members.erase(it);
  return true;
}

Code Group::ServiceMembers() {
  return Guarded(ErrInternal, [&] {
    for (std::size_t i = 0; i < members.size(); ++i) {
      Comrade* member = members[i];
      if (member->Service() != kOk) TheServer()->QueueForDeletion(member);
    }
  });
}

bool Group::Contains(const Comrade* user) const {
  return std::find(members.begin(), members.end(), user) != members.end();
}

void Group::CopyMembersTo(std::vector<Comrade*>& list) const {
  list.insert(list.end(), members.begin(), members.end());
}

void Group::ReportStatus() const {
  LogMessage(kMsgGroupStatus, name);
  for (const Comrade* member : members) member->ReportStatus();
}

}  // namespace kest::movies
