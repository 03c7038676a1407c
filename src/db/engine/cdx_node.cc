/*
 * Converts one index page between its 512-byte form and a CdxNode. Interior entries are copied at
 * full width, while a leaf key stores only the bytes that neither repeat the previous key nor are
 * trailing pad, so Decode has to rebuild leaf keys from first to last. Both directions need the
 * same key length and pad, since neither is kept in the page.
 */
#include "db/engine/cdx_node.h"

#include <cstring>

#include "db/engine/byte_order.h"
#include "db/engine/engine_result.h"

namespace kest::db::engine {
namespace {

// Counts the bits needed to hold v: 10 gives 4, and 0 gives 0.
int BitsFor(uint32_t v) {
  int b = 0;
  while (v >> b) ++b;
  return b;
}

}  // namespace

int CompareEntry(const std::string& key, uint32_t record, const CdxEntry& e) {
  // std::string compares chars as unsigned bytes, so 0x80 sorts after 0x7F even where char is
  // signed.
  int c = key.compare(e.key);
  if (c != 0) return c < 0 ? -1 : 1;
  return record < e.record ? -1 : (record > e.record ? 1 : 0);
}

int CdxNode::Decode(const uint8_t* page, int keyLength, char pad, CdxNode* out) {
  // Decoding fills a local node, so a rejected page leaves *out untouched.
  CdxNode n;
  n.attributes = static_cast<uint16_t>(LoadLe(page, 2));
  uint32_t count = LoadLe(page + 2, 2);
  n.left = LoadLe(page + 4, 4);
  n.right = LoadLe(page + 8, 4);
  if (n.attributes > 3 || keyLength < 1 || keyLength > 240) return kErrIndexCorrupt;
  const size_t kl = static_cast<size_t>(keyLength);
  if (!n.IsLeaf()) {
    if (count > InteriorCapacity(keyLength)) return kErrIndexCorrupt;
    n.entries.resize(count);
    const uint8_t* p = page + 12;
    for (uint32_t i = 0; i < count; ++i, p += kl + 8) {
      n.entries[i].key.assign(reinterpret_cast<const char*>(p), kl);
      n.entries[i].record = LoadBe32(p + kl);
      n.entries[i].child = LoadBe32(p + kl + 4);
    }
    *out = std::move(n);
    return kOk;
  }
  uint32_t recordMask = LoadLe(page + 14, 4);
  uint32_t dupMask = page[18], trailMask = page[19];
  int r = page[20], d = page[21], t = page[22], e = page[23];
  if (e < 1 || e > 8 || r + d + t > 8 * e || r > 32 || d > 8 || t > 8) return kErrIndexCorrupt;
  if (count * static_cast<uint32_t>(e) > 488) return kErrIndexCorrupt;
  n.entries.resize(count);
  // Key bytes fill the page from its end while the values start at byte 24; cursor must not drop
  // below infoEnd, or the two areas would overlap.
  size_t cursor = 512, infoEnd = 24 + count * static_cast<size_t>(e);
  const std::string* prev = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t v = 0;
    for (int b = e - 1; b >= 0; --b)
      v = v << 8 | page[24 + i * static_cast<size_t>(e) + static_cast<size_t>(b)];
    // With R = 16, D = 4 and T = 4, the value 0x320005 means record 5, 2 shared bytes and 3 pad
    // bytes, so a 10-byte key has 5 bytes stored.
    uint32_t rec = static_cast<uint32_t>(v & recordMask);
    size_t dup = (v >> r) & dupMask;
    size_t trail = (v >> (r + d)) & trailMask;
    if (i == 0) dup = 0;
    if (dup + trail > kl) return kErrIndexCorrupt;
    size_t stored = kl - dup - trail;
    if (cursor < infoEnd + stored) return kErrIndexCorrupt;
    cursor -= stored;
    std::string& key = n.entries[i].key;
    key.reserve(kl);
    if (dup > 0) key.assign(*prev, 0, dup);
    key.append(reinterpret_cast<const char*>(page + cursor), stored);
    key.append(trail, pad);
    n.entries[i].record = rec;
    prev = &key;
  }
  *out = std::move(n);
  return kOk;
}

// On false the page is left partly written, so the caller must not use it.
bool CdxNode::Encode(int keyLength, char pad, uint8_t* page) const {
  std::memset(page, 0, kPageSize);
  const size_t kl = static_cast<size_t>(keyLength);
  StoreLe(page, attributes, 2);
  StoreLe(page + 2, entries.size(), 2);
  StoreLe(page + 4, left, 4);
  StoreLe(page + 8, right, 4);
  if (!IsLeaf()) {
    if (entries.size() > InteriorCapacity(keyLength)) return false;
    uint8_t* p = page + 12;
    for (const CdxEntry& en : entries) {
      std::memcpy(p, en.key.data(), kl);
      StoreBe32(p + kl, en.record);
      StoreBe32(p + kl + 4, en.child);
      p += kl + 8;
    }
    return true;
  }
  int bits = BitsFor(static_cast<uint32_t>(keyLength));
  uint32_t maxRecord = 0;
  for (const CdxEntry& en : entries) maxRecord = en.record > maxRecord ? en.record : maxRecord;
  // Starts at 3 bytes per value and adds a byte until the largest record fits. Key length 10 needs
  // 4 bits for each of the two counts, leaving 16 for the record; record 70000 needs 17, so the
  // leaf moves to 4 bytes and 24 record bits.
  int e = 3, r = 24 - 2 * bits;
  while (r < 32 && (r < 1 || BitsFor(maxRecord) > r)) {
    ++e;
    r += 8;
  }
  if (r > 32) r = 32;
  size_t infoEnd = 24 + entries.size() * static_cast<size_t>(e);
  if (infoEnd > 512) return false;
  size_t cursor = 512;
  const std::string* prev = nullptr;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& key = entries[i].key;
    size_t trail = 0;
    while (trail < kl && key[kl - 1 - trail] == pad) ++trail;
    size_t dup = 0;
    if (prev != nullptr) {
      while (dup < kl && (*prev)[dup] == key[dup]) ++dup;
    }
    // Pad bytes that also match the previous key would be counted twice, so trail keeps them. For
    // a 5-byte key of "ab" and three pads that repeats the previous key, trail is 3 and dup drops
    // from 5 to 2, with nothing stored.
    if (dup + trail > kl) dup = kl - trail;
    size_t stored = kl - dup - trail;
    if (cursor < infoEnd + stored) return false;
    cursor -= stored;
    std::memcpy(page + cursor, key.data() + dup, stored);
    uint64_t v = entries[i].record | static_cast<uint64_t>(dup) << r |
                 static_cast<uint64_t>(trail) << (r + bits);
    StoreLe(page + 24 + i * static_cast<size_t>(e), v, e);
    prev = &key;
  }
  // CdxTree::Build reads this gap to decide when a leaf is full enough.
  StoreLe(page + 12, cursor - infoEnd, 2);
  StoreLe(page + 14, r >= 32 ? 0xFFFFFFFFu : (1u << r) - 1, 4);
  page[18] = static_cast<uint8_t>((1u << bits) - 1);
  page[19] = static_cast<uint8_t>((1u << bits) - 1);
  page[20] = static_cast<uint8_t>(r);
  page[21] = static_cast<uint8_t>(bits);
  page[22] = static_cast<uint8_t>(bits);
  page[23] = static_cast<uint8_t>(e);
  return true;
}

}  // namespace kest::db::engine
