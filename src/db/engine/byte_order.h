// Little- and big-endian integers in file bytes. Table headers and index
// pages store most numbers least significant byte first; index keys and some
// page fields store them most significant first. Requires: p holds n bytes.
#pragma once

#include <cstdint>

namespace kest::db::engine {

inline uint32_t LoadLe(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
inline uint32_t LoadLe32(const uint8_t* p) { return LoadLe(p, 4); }
inline uint32_t LoadBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void StoreLe(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLe32(uint8_t* p, uint32_t v) { StoreLe(p, v, 4); }
inline void StoreBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace kest::db::engine
