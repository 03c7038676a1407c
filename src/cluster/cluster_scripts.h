// ClusterScripts: the Lua scripts that change or read a movie's keys in one step
// inside Redis, so that two nodes acting at once cannot both take the last seat
// of a group or both claim one user name. Each script gets the movie's key base
// "{P:M}" (or the registry's "{P}") as ARGV[1] and builds the names of the keys
// it touches from it; all of them carry one hash tag, so they share one slot.
// KEYS[1] is always one key of that slot, for a Redis Cluster to route by.
#pragma once

namespace kest::cluster::scripts {

// ARGV: base, user, node, ip, connection limit, restoring ("1"/"0").
// {"ok", replaced node or ""} | {"full"} | {"taken", holder}
extern const char* const kClaimUser;
// ARGV: base, user, node, movie persistent. 1 released, 0 the user is not this node's.
extern const char* const kReleaseUser;
// ARGV: base, node, movie persistent. The names of the users of node removed.
extern const char* const kReapNode;
// ARGV: base, user, folded group, spelling, size limit. 1 joined, 0 member already, -1 full.
extern const char* const kJoinGroup;
// ARGV: base, folded group, spelling. 1 when the group is new.
extern const char* const kRegisterGroup;
// ARGV: base, user, folded group, persistent. 1 left, 0 not a member.
extern const char* const kLeaveGroup;
// ARGV: base. The spellings of the movie's groups in creation order.
extern const char* const kGroupList;
// ARGV: base, folded group, all users ("1"/"0"). Member names in join order.
extern const char* const kGroupMembers;
// ARGV: base, user. The spellings of the user's groups in creation order.
extern const char* const kUserGroups;
// ARGV: base, stem, folded stem. The first free name of stem and the shared counter.
extern const char* const kNewGroupName;
// ARGV: registry, node, presence ttl ms, reap lock ms. Refreshes node's presence
// and returns the dead nodes whose clean-up this node has taken on.
extern const char* const kSweep;
// ARGV: registry. The movies of every live node, sorted, each once.
extern const char* const kMovieList;
// ARGV: base, origin node, node channel stem "{P}:to:", payload, user names.
// Publishes payload once on the channel of each node other than origin that
// holds at least one of the users, in the order first named; the number of
// publishes. The holders are read at the instant of publishing, so a user that
// moved is found where it is now.
extern const char* const kPublishToHolders;

}  // namespace kest::cluster::scripts
