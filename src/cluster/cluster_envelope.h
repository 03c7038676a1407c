// ClusterEnvelope: the framing of everything a node publishes, so a receiver
// knows what it is, which node sent it (a node ignores its own) and which movie
// it belongs to. Payloads come from Redis and are checked before use: Decode
// refuses any length that runs past the bytes really there.
//
//   offset   size  meaning
//   0        1     kind: 'M' relayed message, 'G' user gone (disconnect notice),
//                  'K' user replaced elsewhere, 'D' movie disabled,
//                  'E' movie enabled
//   1        1     n, length of the origin node's name, 1-255
//   2        n     origin node name
//   2+n      2     m, length of the movie name, big-endian
//   4+n      m     movie name
//   4+n+m    rest  body: the message bytes as the sender sent them ('M'), a user
//                  name ('G', 'K'), nothing ('D', 'E')
#pragma once

#include <string>

namespace kest::cluster {

struct ClusterEnvelope {
  enum Kind : char {
    kMessage = 'M',
    kUserGone = 'G',
    kUserReplaced = 'K',
    kMovieDisabled = 'D',
    kMovieEnabled = 'E'
  };

  char kind = kMessage;
  std::string origin;
  std::string movie;
  std::string body;

  // Requires: origin holds 1-255 bytes and movie at most 65535.
  std::string Encode() const;
  // False, leaving out unspecified, when bytes are no well-formed envelope.
  static bool Decode(const std::string& bytes, ClusterEnvelope& out);
};

}  // namespace kest::cluster
