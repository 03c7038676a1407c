// RedisReply: one reply of Redis, copied out of the client library so that
// nothing above the link sees its structures. kLost stands for "no reply": the
// connection went away before the reply came. Owns its text and its elements.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kest::cluster {

struct RedisReply {
  enum class Kind { kLost, kNil, kInteger, kString, kStatus, kError, kArray };

  Kind kind = Kind::kLost;
  std::int64_t integer = 0;          // kInteger
  std::string text;                  // kString, kStatus, kError
  std::vector<RedisReply> elements;  // kArray

  bool IsError() const { return kind == Kind::kError || kind == Kind::kLost; }
  // The element at index when it exists, otherwise a kNil reply.
  const RedisReply& At(std::size_t index) const;
  // The elements' texts (integers in decimal); nil elements give "".
  std::vector<std::string> Texts() const;
  std::string AsText() const;
};

}  // namespace kest::cluster
