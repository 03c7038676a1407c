// ClusterKeys: the names of every Redis key and channel of one cluster, made from
// its prefix. Keys of a movie carry the hash tag "{prefix:movie}", so one movie
// lives in one hash slot (one shard of a Redis Cluster); keys of the node
// registry carry "{prefix}". Group names are folded to lower case in keys,
// because groups compare without regard to ASCII case.
//
//   {P}:nodes            set      registered node names
//   {P}:node:N           string   presence of node N, expiring
//   {P}:nodemovies:N     set      movies in which node N holds users
//   {P}:reap:N           string   lock of the node cleaning up after N, expiring
//   {P}:allowed          set      the allowed-movie set
//   {P}:control          channel  cluster-wide events
//   {P}:to:N             channel  traffic for node N alone
//   {P:M}                base of the movie's keys (":users", ":g:F", ... appended
//                        by the scripts), and "{P:M}:chan" its channel
#pragma once

#include <string>

namespace kest::cluster {

class ClusterKeys {
 public:
  explicit ClusterKeys(std::string prefix);

  std::string Nodes() const { return registry + ":nodes"; }
  std::string Node(const std::string& node) const { return registry + ":node:" + node; }
  std::string NodeMovies(const std::string& node) const { return registry + ":nodemovies:" + node; }
  std::string Reap(const std::string& node) const { return registry + ":reap:" + node; }
  std::string Allowed() const { return registry + ":allowed"; }
  std::string ControlChannel() const { return registry + ":control"; }
  std::string NodeChannel(const std::string& node) const { return registry + ":to:" + node; }
  // The registry's tag, "{P}"; the scripts append the key names above to it.
  const std::string& Registry() const { return registry; }

  std::string MovieBase(const std::string& movie) const { return "{" + prefix + ":" + movie + "}"; }
  std::string MovieChannel(const std::string& movie) const { return MovieBase(movie) + ":chan"; }
  std::string MovieUsers(const std::string& movie) const { return MovieBase(movie) + ":users"; }
  std::string MovieGroup(const std::string& movie, const std::string& group) const {
    return MovieBase(movie) + ":g:" + Fold(group);
  }
  // A channel name back to its movie, if it is a movie channel of this prefix.
  bool MovieOfChannel(const std::string& channel, std::string& movie) const;

  // ASCII letters to lower case, every other byte unchanged.
  static std::string Fold(const std::string& name);

 private:
  std::string prefix;
  std::string registry;
};

}  // namespace kest::cluster
