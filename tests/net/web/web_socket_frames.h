// WebSocket frames as a test's own client writes and reads them: a client's
// frames are masked, a server's are not. A client frame carries up to 65535
// bytes; a server frame any length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kest::net::testing {

// A WebSocket frame as read by the client.
struct Frame {
  int opcode = -1;
  std::vector<std::uint8_t> payload;
  int CloseCode() const { return payload.size() >= 2 ? payload[0] << 8 | payload[1] : 0; }
};

inline std::string ClientFrame(int opcode, const std::vector<std::uint8_t>& payload,
                               bool fin = true) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  }
  const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return out;
}

// Cuts one server frame off the front of in, if a whole one is there.
inline bool TakeFrame(std::string& in, Frame& out) {
  if (in.size() < 2) return false;
  std::size_t n = static_cast<std::uint8_t>(in[1]) & 0x7F;
  std::size_t at = 2;
  if (n >= 126) {
    // A 16-bit length, or a 64-bit one.
    const std::size_t bytes = n == 126 ? 2 : 8;
    if (in.size() < 2 + bytes) return false;
    n = 0;
    for (std::size_t i = 0; i < bytes; ++i) n = n << 8 | static_cast<std::uint8_t>(in[2 + i]);
    at = 2 + bytes;
  }
  if (in.size() < at + n) return false;
  out.opcode = static_cast<std::uint8_t>(in[0]) & 0x0F;
  out.payload.assign(in.begin() + static_cast<std::ptrdiff_t>(at),
                     in.begin() + static_cast<std::ptrdiff_t>(at + n));
  in.erase(0, at + n);
  return true;
}

// The request that asks for the upgrade on path.
inline std::string UpgradeRequest(const std::string& path) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

}  // namespace kest::net::testing
