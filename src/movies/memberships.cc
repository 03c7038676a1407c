/*
 * Keeps two indexes for one movie: the groups of each user, with a count per group, and the users
 * of "@AllUsers" by name. Groups feed both through Joined and Left, and the lookups read nothing
 * but these maps. A user must be alive and under the same name in both calls, since each builds
 * the name key afresh.
 */
#include "movies/memberships.h"

#include <algorithm>

#include "movies/group.h"
#include "movies/movie_user.h"

namespace kest::movies {

std::string Memberships::Key(const BString& name) {
  return std::string(name.Text(), static_cast<std::size_t>(name.Length()));
}

void Memberships::Joined(Group& group, MovieUser* user) {
  ++groupsOf[user][&group];
  if (&group == allUsers) usersByName.emplace(Key(user->UserName()), user);
}

void Memberships::Left(Group& group, MovieUser* user) {
  auto it = groupsOf.find(user);
  if (it != groupsOf.end()) {
    auto at = it->second.find(&group);
    if (at != it->second.end() && --at->second <= 0) it->second.erase(at);
    if (it->second.empty()) groupsOf.erase(it);
  }
  if (&group != allUsers) return;
  auto named = usersByName.find(Key(user->UserName()));
  // Joined's emplace keeps the first user of a name, so a namesake that leaves must not erase that
  // entry.
  if (named != usersByName.end() && named->second == user) usersByName.erase(named);
}

std::vector<Group*> Memberships::GroupsOf(const MovieUser* user) const {
  auto it = groupsOf.find(user);
  if (it == groupsOf.end()) return {};
  std::vector<Group*> groups;
  groups.reserve(it->second.size());
  for (const auto& [group, count] : it->second) groups.push_back(group);
  std::sort(groups.begin(), groups.end(),
            [](const Group* a, const Group* b) { return a->Sequence() < b->Sequence(); });
  return groups;
}

bool Memberships::IsMember(Group& group, const MovieUser* user) const {
  auto it = groupsOf.find(user);
  return it != groupsOf.end() && it->second.count(&group) > 0;
}

MovieUser* Memberships::FindUser(const BString& name) const {
  auto it = usersByName.find(Key(name));
  return it == usersByName.end() ? nullptr : it->second;
}

}  // namespace kest::movies
