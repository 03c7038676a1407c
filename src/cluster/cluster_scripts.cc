/*
 * Holds the Lua source of the cluster's atomic steps; Redis runs each script without other
 * commands in between, so a check and the write after it cannot be separated. A movie's users,
 * their addresses, groups and memberships sit in several keys that the scripts must change
 * together: ":g:F" lists a group's members, and ":ug:user" is the way back from a user to its
 * groups. One counter, ":seq", scores users, groups and members, which is why a plain ZRANGE
 * yields creation or join order.
 */
#include "cluster/cluster_scripts.h"

namespace kest::cluster::scripts {

// Takes user out of its groups and the user lists; when the movie is left with
// no user and is not persistent, its groups and counters go with it, as a
// movie does when its last user leaves a single server.
#define KEST_RELEASE_FUNCTION                                                \
  "local function release(b, user, persistent)\n"                            \
  "  for _, f in ipairs(redis.call('SMEMBERS', b..':ug:'..user)) do\n"       \
  "    redis.call('ZREM', b..':g:'..f, user)\n"                              \
  "  end\n"                                                                  \
  "  redis.call('DEL', b..':ug:'..user)\n"                                   \
  "  redis.call('HDEL', b..':users', user)\n"                                \
  "  redis.call('HDEL', b..':ip', user)\n"                                   \
  "  redis.call('ZREM', b..':order', user)\n"                                \
  "  if persistent ~= '1' and redis.call('HLEN', b..':users') == 0 then\n"   \
  "    for _, f in ipairs(redis.call('ZRANGE', b..':groups', 0, -1)) do\n"   \
  "      redis.call('DEL', b..':g:'..f)\n"                                   \
  "    end\n"                                                                \
  "    redis.call('DEL', b..':groups', b..':gname', b..':rnd', b..':seq')\n" \
  "  end\n"                                                                  \
  "end\n"

// The refusals come before the first write, so a refused claim changes nothing. A normal claim may
// take over a name held from the same ip, and the old node is returned as replaced; a restoring
// claim skips the limit and may only renew a name its own node holds. Either way the old group
// memberships are dropped and the user gets a new place in the order.
const char* const kClaimUser =
    "local b, user, node, ip = ARGV[1], ARGV[2], ARGV[3], ARGV[4]\n"
    "local restoring = ARGV[6] == '1'\n"
    "local cur = redis.call('HGET', b..':users', user)\n"
    "if not restoring and redis.call('HLEN', b..':users') >= tonumber(ARGV[5]) then\n"
    "  return {'full'}\n"
    "end\n"
    "local replaced = ''\n"
    "if cur then\n"
    "  if restoring then\n"
    "    if cur ~= node then return {'taken', cur} end\n"
    "  elseif redis.call('HGET', b..':ip', user) ~= ip then\n"
    "    return {'taken', cur}\n"
    "  else\n"
    "    replaced = cur\n"
    "  end\n"
    "  for _, f in ipairs(redis.call('SMEMBERS', b..':ug:'..user)) do\n"
    "    redis.call('ZREM', b..':g:'..f, user)\n"
    "  end\n"
    "  redis.call('DEL', b..':ug:'..user)\n"
    "end\n"
    "local s = redis.call('INCR', b..':seq')\n"
    "redis.call('HSET', b..':users', user, node)\n"
    "redis.call('HSET', b..':ip', user, ip)\n"
    "redis.call('ZADD', b..':order', s, user)\n"
    "return {'ok', replaced}\n";

// The holder is compared first, so a late release from a node whose user has since been claimed
// elsewhere returns 0 and leaves the new holder alone. A missing user reads as false in Lua and
// also gives 0.
const char* const kReleaseUser = KEST_RELEASE_FUNCTION
    "local b, user = ARGV[1], ARGV[2]\n"
    "if redis.call('HGET', b..':users', user) ~= ARGV[3] then return 0 end\n"
    "release(b, user, ARGV[4])\n"
    "return 1\n";

// HGETALL answers field, value, field, value, hence the step of 2. Names are collected before
// anything is released, and once the last user of a movie that is not persistent goes, release
// drops its groups too.
const char* const kReapNode = KEST_RELEASE_FUNCTION
    "local b, node = ARGV[1], ARGV[2]\n"
    "local gone = {}\n"
    "local all = redis.call('HGETALL', b..':users')\n"
    "for i = 1, #all, 2 do\n"
    "  if all[i + 1] == node then table.insert(gone, all[i]) end\n"
    "end\n"
    "for _, user in ipairs(gone) do release(b, user, ARGV[3]) end\n"
    "return gone\n";

// The first spelling wins: if "News" made the group, a later "NEWS" folds to the same "news",
// finds a score and changes nothing.
#define KEST_REGISTER_FUNCTION                                             \
  "local function register(b, f, spelling)\n"                              \
  "  if redis.call('ZSCORE', b..':groups', f) then return 0 end\n"         \
  "  redis.call('ZADD', b..':groups', redis.call('INCR', b..':seq'), f)\n" \
  "  redis.call('HSET', b..':gname', f, spelling)\n"                       \
  "  return 1\n"                                                           \
  "end\n"

// Membership is tested before the limit, so a member of a full group gets 0 and not -1. The group
// is registered only after the limit has passed, so a refused join creates none. With limit 2 and
// two members, a third user gets -1.
const char* const kJoinGroup = KEST_REGISTER_FUNCTION
    "local b, user, f = ARGV[1], ARGV[2], ARGV[3]\n"
    "local gk = b..':g:'..f\n"
    "if redis.call('ZSCORE', gk, user) then return 0 end\n"
    "if redis.call('ZCARD', gk) >= tonumber(ARGV[5]) then return -1 end\n"
    "register(b, f, ARGV[4])\n"
    "redis.call('ZADD', gk, redis.call('INCR', b..':seq'), user)\n"
    "redis.call('SADD', b..':ug:'..user, f)\n"
    "return 1\n";

const char* const kRegisterGroup =
    KEST_REGISTER_FUNCTION "return register(ARGV[1], ARGV[2], ARGV[3])\n";

// Redis deletes a sorted set with its last member, so an emptied group only needs its entries in
// ":groups" and ":gname" removed.
const char* const kLeaveGroup =
    "local b, user, f = ARGV[1], ARGV[2], ARGV[3]\n"
    "local gk = b..':g:'..f\n"
    "if redis.call('ZREM', gk, user) == 0 then return 0 end\n"
    "redis.call('SREM', b..':ug:'..user, f)\n"
    "if ARGV[4] ~= '1' and redis.call('ZCARD', gk) == 0 then\n"
    "  redis.call('ZREM', b..':groups', f)\n"
    "  redis.call('HDEL', b..':gname', f)\n"
    "end\n"
    "return 1\n";

const char* const kGroupList =
    "local b = ARGV[1]\n"
    "local out = {}\n"
    "for _, f in ipairs(redis.call('ZRANGE', b..':groups', 0, -1)) do\n"
    "  table.insert(out, redis.call('HGET', b..':gname', f) or f)\n"
    "end\n"
    "return out\n";

const char* const kGroupMembers =
    "local b = ARGV[1]\n"
    "if ARGV[3] == '1' then return redis.call('ZRANGE', b..':order', 0, -1) end\n"
    "return redis.call('ZRANGE', b..':g:'..ARGV[2], 0, -1)\n";

// Walks ":groups" instead of the user's own set, because a Redis set has no order and the result
// must follow group creation.
const char* const kUserGroups =
    "local b, user = ARGV[1], ARGV[2]\n"
    "local out = {}\n"
    "for _, f in ipairs(redis.call('ZRANGE', b..':groups', 0, -1)) do\n"
    "  if redis.call('SISMEMBER', b..':ug:'..user, f) == 1 then\n"
    "    table.insert(out, redis.call('HGET', b..':gname', f) or f)\n"
    "  end\n"
    "end\n"
    "return out\n";

// The counter starts at 0 and moves on with each try: if stem0 exists, the next try returns stem1.
// After 2147483647 it is set back to 0, so the following number is 0 again. The name is not
// registered here, but the advanced counter gives the next caller another one.
const char* const kNewGroupName =
    "local b = ARGV[1]\n"
    "while true do\n"
    "  local n = redis.call('INCR', b..':rnd') - 1\n"
    "  if n >= 2147483647 then redis.call('SET', b..':rnd', 0) end\n"
    "  if not redis.call('ZSCORE', b..':groups', ARGV[3]..n) then return ARGV[2]..n end\n"
    "end\n";

// The node renews its own presence before looking for others whose presence has expired. SET with
// NX succeeds for one node only, so a dead node is handed to a single cleaner until the lock is
// deleted or expires.
const char* const kSweep =
    "local r, me = ARGV[1], ARGV[2]\n"
    "redis.call('SET', r..':node:'..me, '1', 'PX', ARGV[3])\n"
    "redis.call('SADD', r..':nodes', me)\n"
    "local dead = {}\n"
    "for _, n in ipairs(redis.call('SMEMBERS', r..':nodes')) do\n"
    "  if n ~= me and redis.call('EXISTS', r..':node:'..n) == 0 then\n"
    "    if redis.call('SET', r..':reap:'..n, me, 'NX', 'PX', ARGV[4]) then\n"
    "      table.insert(dead, n)\n"
    "    end\n"
    "  end\n"
    "end\n"
    "return dead\n";

// Nodes whose presence has expired are skipped even while they are still registered, so their
// movies vanish from the list before the clean-up is done.
const char* const kMovieList =
    "local r = ARGV[1]\n"
    "local seen, out = {}, {}\n"
    "for _, n in ipairs(redis.call('SMEMBERS', r..':nodes')) do\n"
    "  if redis.call('EXISTS', r..':node:'..n) == 1 then\n"
    "    for _, m in ipairs(redis.call('SMEMBERS', r..':nodemovies:'..n)) do\n"
    "      if not seen[m] then seen[m] = true; table.insert(out, m) end\n"
    "    end\n"
    "  end\n"
    "end\n"
    "table.sort(out)\n"
    "return out\n";

// User names start at ARGV[5], and names nobody holds are passed over. With a and b on node X, c
// on Y and origin Z, two messages go out.
const char* const kPublishToHolders =
    "local b, origin, stem, payload = ARGV[1], ARGV[2], ARGV[3], ARGV[4]\n"
    "local sent, n = {}, 0\n"
    "for i = 5, #ARGV do\n"
    "  local node = redis.call('HGET', b..':users', ARGV[i])\n"
    "  if node and node ~= origin and not sent[node] then\n"
    "    sent[node] = true\n"
    "    n = n + 1\n"
    "    redis.call('PUBLISH', stem..node, payload)\n"
    "  end\n"
    "end\n"
    "return n\n";

#undef KEST_RELEASE_FUNCTION
#undef KEST_REGISTER_FUNCTION

}  // namespace kest::cluster::scripts
