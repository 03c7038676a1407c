// Malformed messages shared by the parser's tests and by the byte examples
// other clients are checked against: each row breaks the reply to a
// successful logon of the user abc (or is a message made for the row) in one
// way.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "protocol/wire_bytes.h"

namespace kest::protocol::testing {

// The reply to a successful logon of the user abc.
inline constexpr char kLogonReply[] =
    "61 00 00 00 00 2E | 00 00 00 00 | 00 00 00 05 4C 6F 67 6F 6E 00 |"
    "00 00 00 06 53 79 73 74 65 6D | 00 00 00 01 | 00 00 00 03 61 62 63 00 |"
    "00 03 00 00 00 03 61 62 63 00";

inline std::vector<std::pair<const char*, Bytes>> BadMessageRows() {
  auto reply = [](const std::function<void(Bytes&)>& breakIt) {
    Bytes b = Hex(kLogonReply);
    breakIt(b);
    return b;
  };
  return {
      {"first frame mark", reply([](Bytes& b) { b[0] = 0x62; })},
      {"second frame mark", reply([](Bytes& b) { b[1] = 0x01; })},
      {"declared length one more", reply([](Bytes& b) { PatchInt32(b, 2, 0x2F); })},
      {"declared length one less", reply([](Bytes& b) { PatchInt32(b, 2, 0x2D); })},
      {"declared length negative", reply([](Bytes& b) { PatchInt32(b, 2, 0xFFFFFFFF); })},
      {"subject length huge", reply([](Bytes& b) { PatchInt32(b, 10, 0x7FFFFFFF); })},
      {"subject length negative", reply([](Bytes& b) { PatchInt32(b, 10, 0x80000000); })},
      {"subject one past the end", reply([](Bytes& b) { PatchInt32(b, 10, 39); })},
      {"sender past the end", reply([](Bytes& b) { PatchInt32(b, 20, 33); })},
      {"sender length negative", reply([](Bytes& b) { PatchInt32(b, 20, 0xFFFFFFFE); })},
      {"recipient count negative", reply([](Bytes& b) { PatchInt32(b, 30, 0xFFFFFFFF); })},
      {"recipient count above a quarter of the rest",
       reply([](Bytes& b) { PatchInt32(b, 30, 6); })},
      {"recipient count huge", reply([](Bytes& b) { PatchInt32(b, 30, 0x40000000); })},
      {"second recipient runs past", reply([](Bytes& b) { PatchInt32(b, 30, 2); })},
      {"recipient length past the end", reply([](Bytes& b) { PatchInt32(b, 34, 19); })},
      {"nothing after the header", Hex("61 00 00 00 00 00")},
      {"error code cut short", Hex("61 00 00 00 00 02 00 00")},
      {"no subject", Hex("61 00 00 00 00 04 00 00 00 00")},
      {"odd subject without its pad byte",
       Hex("61 00 00 00 00 0B | 00 00 00 00 | 00 00 00 03 61 62 63")},
      {"no recipient count", Hex("61 00 00 00 00 0C | 00 00 00 00 | 00 00 00 00 | 00 00 00 00")},
      {"odd last recipient without its pad byte",
       Hex("61 00 00 00 00 17 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 |"
           "00 00 00 01 | 00 00 00 03 62 6F 62")},
      {"one recipient more than fit",
       Hex("61 00 00 00 00 20 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 |"
           "00 00 00 04 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00")},
  };
}

}  // namespace kest::protocol::testing
