// ClusterState: one node's part of a cluster whose shared state lives in Redis
// (the schema is in cluster_keys.h and the scripts in cluster_scripts.h). It owns
// two RedisLinks, one for commands and publishes and one subscribed to the
// node's channels, and keeps the node present: every refresh period it renews
// its expiring presence key and cleans up after nodes whose key has expired.
// After every reconnect it restores the node's own state from the owner's
// snapshot. It holds no copy of the cluster's state; every question is asked of
// Redis.
//
// Operations are asynchronous. Each returns 0 when its request is on its way,
// and then calls its callback exactly once (with ErrNet when the connection went
// before the answer); a nonzero return (ErrNet while Redis is away, ErrBufferFull
// when the queue is full) means no callback. Callbacks must not destroy the state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cluster/cluster_events.h"
#include "cluster/cluster_keys.h"
#include "cluster/event_loop_seam.h"
#include "cluster/redis_link.h"
#include "foundation/error_codes.h"

namespace kest::cluster {

struct ClusterConfig {
  std::string host;
  std::int32_t port = 6379;
  std::string node;
  std::string prefix = "kest";
  RedisLinkLimits limits;
  std::int64_t presenceTtlMs = 3000;
  std::int64_t refreshMs = 1000;
  std::int64_t reapLockMs = 10000;
  // The stem of the names GetNewGroupName hands out ("@RndGroup").
  std::string newGroupStem;
  // Looks up host when it is a name (each link gets its own resolver); without
  // one, host must be an address.
  HostResolverFactory resolvers;
  // AUTH's arguments ([user] password), or none when Redis asks for no password.
  std::vector<std::string> credentials;
};

class ClusterState : private RedisLink::Listener {
 public:
  using CodeCallback = std::function<void(Code)>;
  using ListCallback = std::function<void(Code, const std::vector<std::string>&)>;
  using CountCallback = std::function<void(Code, std::int64_t)>;
  using TextCallback = std::function<void(Code, const std::string&)>;

  ClusterState(EventLoopSeam& loop, ClusterConfig config, ClusterEvents& events);
  ~ClusterState() override;
  ClusterState(const ClusterState&) = delete;
  ClusterState& operator=(const ClusterState&) = delete;

  void Start();
  void Stop();
  // Both links are up and this node's state has been restored.
  bool IsUp() const { return restored; }
  const std::string& NodeName() const { return config.node; }
  const ClusterKeys& Keys() const { return keys; }

  // Users. Claim: kOk (a user of that name elsewhere with the same address is
  // replaced: its node is told), ErrMovieFull when the movie has connectionLimit
  // users on all nodes, ErrBadUser when the name is held from another address.
  // Claiming starts watching the movie's channel.
  [[nodiscard]] Code ClaimUser(const std::string& movie, const std::string& user,
                               const std::string& ip, std::int64_t connectionLimit,
                               CodeCallback done);
  // kOk when released; ErrBadUser when the name is no longer this node's (it
  // was replaced). With notify, the other nodes are told the user is gone.
  [[nodiscard]] Code ReleaseUser(const std::string& movie, const std::string& user,
                                 bool moviePersistent, bool notify, CodeCallback done);
  // This node has no user of movie left: stop watching it.
  void ForgetMovie(const std::string& movie);
  // This node stops: it leaves the registry at once instead of expiring. done
  // runs once Redis has done it (not when nothing could be sent: false).
  bool LeaveCluster(std::function<void()> done);

  // Groups. Join: kOk (also when a member already), ErrJoinGroup when full.
  [[nodiscard]] Code JoinGroup(const std::string& movie, const std::string& user,
                               const std::string& group, std::uint32_t sizeLimit,
                               CodeCallback done);
  // kOk, or ErrLeaveGroup when the user is not a member. A group left empty is
  // deleted unless persistent.
  [[nodiscard]] Code LeaveGroup(const std::string& movie, const std::string& user,
                                const std::string& group, bool persistent, CodeCallback done);
  // Makes a persistent group known (no callback).
  [[nodiscard]] Code RegisterGroup(const std::string& movie, const std::string& group);
  // "@AllUsers" first, then every group in creation order.
  [[nodiscard]] Code GroupList(const std::string& movie, ListCallback done);
  // Member names in join order ("@AllUsers": logon order); none for no group.
  [[nodiscard]] Code GroupMembers(const std::string& movie, const std::string& group,
                                  ListCallback done);
  [[nodiscard]] Code MemberCount(const std::string& movie, const std::string& group,
                                 CountCallback done);
  // "@AllUsers" first, then the user's groups in creation order.
  [[nodiscard]] Code UserGroups(const std::string& movie, const std::string& user,
                                ListCallback done);
  // The user's dotted address, or ErrBadUser when no node holds the user.
  [[nodiscard]] Code UserAddress(const std::string& movie, const std::string& user,
                                 TextCallback done);
  // A group name free in the whole cluster, from the movie's shared counter.
  [[nodiscard]] Code NewGroupName(const std::string& movie, TextCallback done);
  // The movies in which live nodes hold users, sorted.
  [[nodiscard]] Code MovieList(ListCallback done);
  // The allowed-movie set; every other node is told (and ends a disabled movie).
  [[nodiscard]] Code SetMovieAllowed(const std::string& movie, bool allowed, CodeCallback done);
  [[nodiscard]] Code AllowedMovies(ListCallback done);

  // Routing: message bytes to the other nodes watching movie, or to one node.
  [[nodiscard]] Code PublishToMovie(const std::string& movie, const std::string& bytes);
  [[nodiscard]] Code PublishToNode(const std::string& node, const std::string& movie,
                                   const std::string& bytes);
  // Message bytes once to each other node that holds at least one of users in
  // movie, as Redis has them when the publish runs; none when no other node
  // holds any. It keeps its place among this node's other publishes, so one
  // sender's order holds across both kinds.
  [[nodiscard]] Code PublishToHolders(const std::string& movie,
                                      const std::vector<std::string>& users,
                                      const std::string& bytes);
  // The node holding user in movie; "" when none.
  [[nodiscard]] Code UserNode(const std::string& movie, const std::string& user, TextCallback done);

  const RedisLink& CommandLink() const { return *commands; }

 private:
  using ReplyCallback = RedisLink::ReplyCallback;

  [[nodiscard]] Code Eval(const char* script, const std::string& slotKey,
                          std::vector<std::string> args, ReplyCallback done);
  void OnLinkUp(RedisLink& link) override;
  void OnLinkDown(RedisLink& link) override;
  void OnChannelMessage(const std::string& channel, const std::string& payload) override;
  void OnLookupFailed(RedisLink& link) override;
  void OnAuthRefused(RedisLink& link) override;
  void Watch(const std::string& movie);
  void Restore();
  void ScheduleSweep();
  void Sweep();
  void Reap(const std::string& node);
  [[nodiscard]] Code Announce(const std::string& channel, char kind, const std::string& movie,
                              const std::string& body);

  EventLoopSeam& loop;
  ClusterConfig config;
  ClusterEvents& events;
  ClusterKeys keys;
  std::unique_ptr<RedisLink> commands;
  std::unique_ptr<RedisLink> subscriptions;
  std::set<std::string> watched;
  bool running = false;
  bool restored = false;
  bool lossLogged = false;
  bool lookupFailureLogged = false;
  bool authRefusalLogged = false;
  std::uint64_t restoreRound = 0;
  EventLoopSeam::TimerId sweepTimer = 0;
};

}  // namespace kest::cluster
