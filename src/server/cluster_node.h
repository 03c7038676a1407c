// ClusterNode: the server's side of the cluster, when "clusterredis" is set. It
// owns the node's ClusterState and turns what other nodes do into this
// server's actions (a relayed message to local members, a disconnect notice, a
// user replaced elsewhere, a disabled movie), and what this server does into
// cluster calls (a claimed name, a released user, a message for other nodes).
// The server owns it and outlives it; comrades waiting for a claim are known by
// token, so a comrade destroyed meanwhile is never touched (Forget).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cluster/cluster_events.h"
#include "cluster/cluster_state.h"
#include "foundation/b_string.h"
#include "foundation/error_codes.h"
#include "movies/movie_cluster.h"

namespace kest::protocol {
class WireMessage;
}
namespace kest::movies {
class Movie;
}

namespace kest::server {

class CKest;
class Comrade;

class ClusterNode : public cluster::ClusterEvents, public movies::MovieCluster {
 public:
  ClusterNode(CKest& server, cluster::EventLoopSeam& loop, cluster::ClusterConfig config);
  ~ClusterNode() override;
  ClusterNode(const ClusterNode&) = delete;
  ClusterNode& operator=(const ClusterNode&) = delete;

  void Start();
  // Redis is reachable and this node's state is in it.
  bool Active() const { return state->IsUp(); }
  cluster::ClusterState& State() { return *state; }

  // Asks the cluster for user's name in movie. done runs later with kOk,
  // ErrMovieFull or ErrBadUser; false when nothing was asked (Redis is away or
  // the queue is full: the logon goes on as on a single server).
  bool ClaimUser(Comrade& comrade, movies::Movie& movie, const BString& user,
                 std::function<void(Code)> done);
  // The comrade is being destroyed: its pending answer goes nowhere.
  void Forget(Comrade* comrade);
  // A logged-on user left its movie: the cluster forgets it and the other
  // nodes send their disconnect notices.
  void UserLeft(movies::Movie& movie, const BString& user);
  // The server stops: its users leave the cluster now (the other nodes send
  // their disconnect notices) and so does the node. done runs when Redis has
  // taken it all; false when Redis is away (the node then expires as usual).
  bool Leave(std::function<void()> done);
  // A disabled movie is destroyed with its users: the cluster forgets this
  // node's users of it, without disconnect notices.
  void MovieEnded(movies::Movie& movie);
  // The message was relayed to the local recipients. Unless every recipient
  // was a user found here, other nodes get it once each: every node of the
  // movie when it names a group, else only the nodes that hold its users.
  void Relayed(movies::Movie& movie, const protocol::WireMessage& message, bool allFoundHere);
  // The allowed set changed here (EnableMovie, DisableMovie).
  void MovieAllowed(const BString& name, bool allowed);
  // True while an action of another node is applied (it is not sent back).
  bool ApplyingRemote() const { return applyingRemote; }

  // movies::MovieCluster.
  bool Ask(movies::Movie& movie, movies::MovieUser& user, Question question, const BString& name,
           std::uint32_t number, Done done) override;

  // cluster::ClusterEvents.
  cluster::ClusterSnapshot Snapshot() override;
  void OnClusterUp() override {}
  void OnClusterDown() override {}
  void OnRelayedMessage(const std::string& movie, const std::string& bytes) override;
  void OnUserGone(const std::string& movie, const std::string& user) override;
  void OnUserReplaced(const std::string& movie, const std::string& user) override;
  void OnMovieDisabled(const std::string& movie) override;
  void OnMovieEnabled(const std::string& movie) override;

 private:
  movies::Movie* LocalMovie(const std::string& name);

  CKest& server;
  std::unique_ptr<cluster::ClusterState> state;
  std::map<std::uint64_t, Comrade*> claims;
  // Comrades waiting for an answer to Ask, by token.
  std::map<std::uint64_t, Comrade*> waits;
  std::uint64_t nextClaim = 1;
  bool applyingRemote = false;
};

}  // namespace kest::server
