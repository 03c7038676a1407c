// Group: a named set of a movie's users, in the order they joined. It holds
// references only: the users belong to their movie through "@AllUsers" and are
// destroyed by the server or the movie, never by a group. A group's name keeps
// the spelling it was created with; lookups by name ignore ASCII case.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/b_string.h"
#include "foundation/error_codes.h"

namespace kest::protocol {
class WireMessage;
}
namespace kest::movies {

class Memberships;
class MovieHost;
class MovieUser;

// The longest group name there is: a longer text is no group name, so every
// command refuses it as it refuses a name without "@".
inline constexpr std::int32_t kMaxGroupNameLength = 1024;

// A group name is not empty, starts with "@" and is at most
// kMaxGroupNameLength bytes long.
bool IsGroupName(const BString& text);
// A group name other than "@AllUsers" in any letter case: the groups users may
// create, join and leave.
bool IsUserGroupName(const BString& text);

class Group {
 public:
  static constexpr std::uint32_t kNoSizeLimit = 0x7fffffffu;

  // The host logs the membership lines and disposes of members that fail;
  // memberships (the movie's) hears of every member added and removed.
  // sequence orders the groups of one movie by their creation.
  Group(MovieHost& host, Memberships& memberships, const BString& name, std::uint64_t sequence);

  // Sends the message to every member in member order. A member whose
  // connection fails queues itself for deletion; the walk goes on. A failure
  // raised during the walk ends it with its code (ErrConnectionLost without one).
  [[nodiscard]] Code Deliver(const protocol::WireMessage& message);
  // The first member whose user name equals userName exactly, or null.
  MovieUser* FindMemberByName(const BString& userName) const;
  // ErrJoinGroup when the group is full (the limit compares unsigned).
  // Does not check for an existing membership: callers do.
  [[nodiscard]] Code AddMember(MovieUser* user);
  // False, and nothing logged, when user is no member.
  bool RemoveMember(MovieUser* user);
  bool Contains(const MovieUser* user) const;
  void CopyMembersTo(std::vector<MovieUser*>& list) const;
  void ReportStatus() const;

  const BString& Name() const { return name; }
  std::uint64_t Sequence() const { return sequence; }
  const std::vector<MovieUser*>& Members() const { return members; }
  std::int32_t MemberCount() const { return static_cast<std::int32_t>(members.size()); }
  std::uint32_t SizeLimit() const { return sizeLimit; }
  void SetSizeLimit(std::uint32_t limit) { sizeLimit = limit; }
  bool Persistent() const { return persistent; }
  void SetPersistent(bool on) { persistent = on; }

 private:
  MovieHost& host;
  Memberships& memberships;
  std::uint64_t sequence;
  std::vector<MovieUser*> members;
  BString name;
  std::uint32_t sizeLimit = kNoSizeLimit;
  bool persistent = false;
};

}  // namespace kest::movies
