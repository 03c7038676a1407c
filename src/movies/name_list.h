// NameList: the names of one request with a list of names (JoinGroup and the
// like), kept as the request's own content, copied, plus where each name
// stands in it; a name is read out only when its turn comes. A request of a
// hundred thousand names thus costs one copy and a walk when it arrives, not a
// hundred thousand strings. Shared by the parts of its answer that come later
// (a cluster's answer, a later turn); never changed once read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/b_string.h"
#include "foundation/error_codes.h"
#include "foundation/net_buffer.h"

namespace kest::protocol {
class WireMessage;
}

namespace kest::movies {

class NameList {
 public:
  // The names of message's content: one string or symbol, or a list of them,
  // checked whole as ReadNames reads them. On success out holds them; any
  // other result is the failure ReadNames would have given.
  [[nodiscard]] static Code Read(protocol::WireMessage& message,
                                 std::shared_ptr<const NameList>& out);

  std::size_t Size() const { return starts.size(); }
  // The name at index, exactly as received. Requires: index < Size().
  BString Name(std::size_t index) const;
  // The request's content, byte for byte.
  const NetBuffer& Content() const { return content; }

 private:
  NameList(const std::uint8_t* bytes, std::int32_t n) : content(bytes, n, false) {}

  NetBuffer content;
  std::vector<std::int32_t> starts;  // each name's length field in content
};

}  // namespace kest::movies
