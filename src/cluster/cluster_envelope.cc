/*
 * Packs a cluster message into one byte string and unpacks it again, with lengths before the two
 * names and the body taking whatever is left.
 */
#include "cluster/cluster_envelope.h"

#include <cstddef>

namespace kest::cluster {

std::string ClusterEnvelope::Encode() const {
  std::string out;
  out.reserve(4 + origin.size() + movie.size() + body.size());
  out.push_back(kind);
  out.push_back(static_cast<char>(static_cast<unsigned char>(origin.size())));
  out += origin;
  // High byte first: a 300-byte name gives 0x01, 0x2C.
  out.push_back(static_cast<char>(static_cast<unsigned char>(movie.size() >> 8)));
  out.push_back(static_cast<char>(static_cast<unsigned char>(movie.size() & 0xff)));
  out += movie;
  out += body;
  return out;
}

bool ClusterEnvelope::Decode(const std::string& bytes, ClusterEnvelope& out) {
  if (bytes.size() < 2) return false;
  char kind = bytes[0];
  if (kind != kMessage && kind != kUserGone && kind != kUserReplaced && kind != kMovieDisabled &&
      kind != kMovieEnabled) {
    return false;
  }
  // Through unsigned char, a length byte of 0xC8 is 200 even where char is signed.
  std::size_t n = static_cast<unsigned char>(bytes[1]);
  // The last 2 covers the movie length, which is read next.
  if (n == 0 || bytes.size() < 2 + n + 2) return false;
  std::size_t m = (static_cast<std::size_t>(static_cast<unsigned char>(bytes[2 + n])) << 8) |
                  static_cast<unsigned char>(bytes[3 + n]);
  if (bytes.size() < 4 + n + m) return false;
  out.kind = kind;
  out.origin = bytes.substr(2, n);
  out.movie = bytes.substr(4 + n, m);
  // With no body the offset equals the size, which substr accepts, giving an empty string.
  out.body = bytes.substr(4 + n + m);
  return true;
}

}  // namespace kest::cluster
