// ClusterEvents: what the cluster layer needs of the node that owns it, named
// here so the layer never includes the server. The node answers Snapshot with
// its own state (its users, their groups, its persistent groups and the
// allowed-movie set it knows), from which the cluster is restored after every
// reconnect, and is told what other nodes did. Every call runs on the loop's
// thread from inside a reply or a channel message.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kest::cluster {

struct ClusterUser {
  std::string movie;
  std::string user;
  std::string ip;
  std::vector<std::string> groups;  // user groups, as spelt locally; "@AllUsers" not among them
};

struct ClusterSnapshot {
  std::vector<ClusterUser> users;
  std::vector<std::pair<std::string, std::string>> persistentGroups;  // movie, group
  std::vector<std::string> allowedMovies;
};

class ClusterEvents {
 public:
  virtual ~ClusterEvents() = default;
  virtual ClusterSnapshot Snapshot() = 0;
  // Redis is reachable and this node's state is back in it.
  virtual void OnClusterUp() = 0;
  // Redis is gone; the node serves its own users alone until OnClusterUp.
  virtual void OnClusterDown() = 0;
  // Another node relayed these message bytes to users or groups of movie.
  virtual void OnRelayedMessage(const std::string& movie, const std::string& bytes) = 0;
  // A user of movie on another node is gone (its notify group is to be told).
  virtual void OnUserGone(const std::string& movie, const std::string& user) = 0;
  // This node's user of movie is taken over elsewhere: end it without a notice.
  virtual void OnUserReplaced(const std::string& movie, const std::string& user) = 0;
  // The movie was disabled: end it here with its users.
  virtual void OnMovieDisabled(const std::string& movie) = 0;
  // The movie was enabled (added to the allowed set) by another node.
  virtual void OnMovieEnabled(const std::string& movie) = 0;
};

}  // namespace kest::cluster
