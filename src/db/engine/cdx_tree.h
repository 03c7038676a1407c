// One B+ tree of a compound index (a tag, or the tag directory), read and changed through a
// CdxPager. The tree's header (1024 bytes at headerOffset) holds the root offset in bytes 0-3.
// Entries are ordered by key bytes, then record number; interior entries carry the greatest
// pair of their child. Leaves are linked left and right on each level. Positions (Pos) are only
// valid until the tree changes.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "db/engine/cdx_node.h"
#include "db/engine/cdx_pager.h"

namespace kest::db::engine {

class CdxTree {
 public:
  struct Pos {
    uint32_t leaf = kNoPage;
    int index = -1;
    bool valid() const { return leaf != kNoPage; }
  };

  CdxTree(CdxPager& pager, uint32_t headerOffset, int keyLength, char pad)
      : pager_(pager), header_(headerOffset), keyLength_(keyLength), pad_(pad) {}

  int First(Pos* pos);
  int Last(Pos* pos);
  // Move one entry; the position becomes invalid when it passes either end.
  int Next(Pos* pos);
  int Prev(Pos* pos);
  int Get(const Pos& pos, CdxEntry* entry);
  // First entry not before (key, record).
  int LowerBound(const std::string& key, uint32_t record, Pos* pos);
  // First entry whose leading prefix.size() bytes are >= prefix (or > prefix when strict).
  int PrefixBound(const std::string& prefix, bool strict, Pos* pos);
  // kOk, or kErrIndexCorrupt / kErrIo. Inserting an existing pair is kErrExists.
  int Insert(const std::string& key, uint32_t record);
  // kOk, or kNotFound when the pair is not in the tree.
  int Remove(const std::string& key, uint32_t record);
  // Checks every page of the tree; pages are added to seen (a page seen twice is corruption).
  // With entries, appends every entry in order.
  int Validate(std::set<uint32_t>* seen, std::vector<CdxEntry>* entries);

  // Lays out a tree holding the sorted entries in fresh pages taken from allocate, writing them
  // through write; returns the root offset.
  static uint32_t Build(const std::vector<CdxEntry>& sorted, int keyLength, char pad,
                        const std::function<uint32_t()>& allocate,
                        const std::function<void(uint32_t, const CdxPager::Page&)>& write);

 private:
  struct Step {
    uint32_t offset;
    CdxNode node;
    int index;  // entry followed to the next level (interior nodes)
  };
  int Root(uint32_t* root);
  int SetRoot(uint32_t root);
  int Descend(const std::function<bool(const CdxEntry&)>& before, Pos* pos);
  int PathTo(const std::string& key, uint32_t record, std::vector<Step>* path);
  int FixSeparators(std::vector<Step>& path, size_t level);
  int Split(std::vector<Step>& path, size_t level);

  CdxPager& pager_;
  uint32_t header_;
  int keyLength_;
  char pad_;
};

}  // namespace kest::db::engine
