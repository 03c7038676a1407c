// Memberships: the groups each user of one movie is in, and the users of its
// "@AllUsers" by name. The movie's groups report every member they add and
// remove, so a user's groups are found without a walk over all the groups
// (leaving them all costs the number the user is in) and a user is found by
// name without a walk over all the users. Owned by the movie; holds no
// ownership of groups or users, only references that the groups keep current.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/b_string.h"

namespace kest::movies {

class Group;
class MovieUser;

class Memberships {
 public:
  // The group whose members are the movie's users, found by name.
  void SetAllUsers(const Group* group) { allUsers = group; }

  void Joined(Group& group, MovieUser* user);
  void Left(Group& group, MovieUser* user);

  // The groups user is in, in the order they were created (the movie's group
  // list order).
  std::vector<Group*> GroupsOf(const MovieUser* user) const;
  bool IsMember(Group& group, const MovieUser* user) const;
  // The user of "@AllUsers" with exactly this name (case included), or null.
  // A movie never holds two users of one name: a second logon under a name
  // replaces the first or is refused.
  MovieUser* FindUser(const BString& name) const;

 private:
  static std::string Key(const BString& name);

  const Group* allUsers = nullptr;
  // Per user, each group with the number of times the user is in it (a
  // group does not refuse a second entry; its callers do).
  std::unordered_map<const MovieUser*, std::unordered_map<Group*, std::int32_t>> groupsOf;
  std::unordered_map<std::string, MovieUser*> usersByName;
};

}  // namespace kest::movies
