// One 512-byte page of a compound index tree, decoded. Every pointer is a byte offset in the
// file; kNoPage means none. Node header: 0-1 attributes (0x01 root, 0x02 leaf), 2-3 key count,
// 4-7 left sibling, 8-11 right sibling.
// Interior node: from byte 12, count entries of key | record (4, big-endian) | child (4, big-
//   endian); each entry is the greatest key/record pair of its child's subtree.
// Leaf: 12-13 free bytes | 14-17 record mask | 18 duplicate mask | 19 trailing mask | 20 record
//   bits R | 21 duplicate bits D | 22 trailing bits T | 23 bytes per entry E | from 24 one E-byte
//   little-endian value per key (record low R bits, then D bits shared with the previous key,
//   then T bits of trailing pad), and the keys' remaining bytes packed from byte 511 downwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kest::db::engine {

inline constexpr uint32_t kNoPage = 0xFFFFFFFFu;
inline constexpr size_t kPageSize = 512;

struct CdxEntry {
  std::string key;  // full key, keyLength bytes
  uint32_t record = 0;
  uint32_t child = kNoPage;  // interior nodes only
};

// Order of entries: key bytes unsigned, then record number.
int CompareEntry(const std::string& key, uint32_t record, const CdxEntry& e);

class CdxNode {
 public:
  static constexpr uint16_t kRoot = 0x01;
  static constexpr uint16_t kLeaf = 0x02;

  bool IsLeaf() const { return (attributes & kLeaf) != 0; }
  bool IsRoot() const { return (attributes & kRoot) != 0; }

  // Checks and decodes a page. pad fills trailing bytes of leaf keys. kOk or kErrIndexCorrupt.
  static int Decode(const uint8_t* page, int keyLength, char pad, CdxNode* out);
  // Encodes into page; false when the entries do not fit one page.
  bool Encode(int keyLength, char pad, uint8_t* page) const;
  // The number of interior entries a page holds for that key length.
  static size_t InteriorCapacity(int keyLength) { return 500 / static_cast<size_t>(keyLength + 8); }

  uint16_t attributes = kLeaf;
  uint32_t left = kNoPage;
  uint32_t right = kNoPage;
  std::vector<CdxEntry> entries;
};

}  // namespace kest::db::engine
