/*
 * Builds the registry tag once, folds group names and turns a movie channel's name back into its
 * movie, undoing MovieChannel for the same prefix.
 */
#include "cluster/cluster_keys.h"

#include <utility>

namespace kest::cluster {

ClusterKeys::ClusterKeys(std::string prefixIn)
    : prefix(std::move(prefixIn)), registry("{" + prefix + "}") {}

bool ClusterKeys::MovieOfChannel(const std::string& channel, std::string& movie) const {
  const std::string head = "{" + prefix + ":";
  const std::string tail = "}:chan";
  // Keeps head and tail from overlapping; with prefix k, "{k:}:chan" is just long enough and gives
  // an empty movie.
  if (channel.size() < head.size() + tail.size()) return false;
  if (channel.compare(0, head.size(), head) != 0) return false;
  if (channel.compare(channel.size() - tail.size(), tail.size(), tail) != 0) return false;
  movie = channel.substr(head.size(), channel.size() - head.size() - tail.size());
  return true;
}

std::string ClusterKeys::Fold(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kest::cluster
