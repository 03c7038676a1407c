// Test helpers for wire bytes: hex literals as written in protocol notes
// ("61 00 | 00 00 00 2E", separators ignored), a buffer's bytes as a vector,
// and messages held in exactly sized heap storage so that the sanitizers see
// any read past a message's last byte (short NetBuffers keep bytes inline).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "foundation/net_buffer.h"

namespace kest::protocol::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Hex(const char* text) {
  Bytes out;
  int high = -1;
  for (const char* p = text; *p != '\0'; ++p) {
    if (!std::isxdigit(static_cast<unsigned char>(*p))) continue;
    int v = std::isdigit(static_cast<unsigned char>(*p))
                ? *p - '0'
                : std::tolower(static_cast<unsigned char>(*p)) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline Bytes BytesOf(const NetBuffer& buffer) {
  return Bytes(buffer.Data(), buffer.Data() + buffer.Length());
}

inline std::string ToHex(const Bytes& bytes) {
  std::string out;
  char cell[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(cell, sizeof cell, "%02X ", b);
    out += cell;
  }
  return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline void PatchInt32(Bytes& bytes, std::size_t pos, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[pos + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Bytes in a heap block of exactly their size, and a borrowed NetBuffer over
// them. The storage outlives every buffer handed out.
class ExactStorage {
 public:
  explicit ExactStorage(const Bytes& bytes)
      : size(static_cast<std::int32_t>(bytes.size())), block(new std::uint8_t[bytes.size()]) {
    std::copy(bytes.begin(), bytes.end(), block.get());
  }
  std::unique_ptr<NetBuffer> Buffer() {
    return std::make_unique<NetBuffer>(block.get(), size, true);
  }
  std::uint8_t* Data() { return block.get(); }

 private:
  std::int32_t size;
  std::unique_ptr<std::uint8_t[]> block;
};

}  // namespace kest::protocol::testing
