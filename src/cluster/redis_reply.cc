/*
 * Reads parts of a reply without bounds or kind checks by the caller: an index past the end gives
 * one shared nil reply, and non-integer kinds give their text.
 */
#include "cluster/redis_reply.h"

namespace kest::cluster {

const RedisReply& RedisReply::At(std::size_t index) const {
  static const RedisReply kNilReply{Kind::kNil, 0, {}, {}};
  return index < elements.size() ? elements[index] : kNilReply;
}

std::string RedisReply::AsText() const {
  if (kind == Kind::kInteger) return std::to_string(integer);
  return text;
}

std::vector<std::string> RedisReply::Texts() const {
  std::vector<std::string> out;
  out.reserve(elements.size());
  for (const RedisReply& each : elements) out.push_back(each.AsText());
  return out;
}

}  // namespace kest::cluster
