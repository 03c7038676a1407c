// The pages of one open .cdx file as one engine operation sees them: a cache of clean pages (and
// of their decoded nodes), the pages changed by the operation, and page allocation through the
// free list whose head is at offset 4 of the file header. Page 0 (the file header) is cached like
// any other page. Reset drops everything when another handle or process changed the file.
// Freed page: zeroed, bytes 0-3 hold the previous free-list head.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "db/engine/cdx_node.h"
#include "db/engine/file.h"
#include "db/engine/write_batch.h"

namespace kest::db::engine {

class CdxPager {
 public:
  using Page = std::array<uint8_t, kPageSize>;

  explicit CdxPager(File* file) : file_(file) {}

  void Reset();
  // Called at the start of an operation: bounds the cache and re-reads the file size.
  void Trim();
  // The page at offset (a multiple of 512 inside the file). kOk or kErrIndexCorrupt.
  int Read(uint32_t offset, const Page** page);
  int ReadNode(uint32_t offset, int keyLength, char pad, const CdxNode** node);
  void Write(uint32_t offset, const Page& page);
  // False when the node does not fit one page (nothing written then).
  bool WriteNode(uint32_t offset, const CdxNode& node, int keyLength, char pad);
  int Allocate(uint32_t* offset);
  int Free(uint32_t offset);
  // Moves the changed pages into the batch; the cache keeps them as clean pages.
  void Flush(WriteBatch* batch);
  // Forgets the changes of a failed operation.
  void Discard();
  bool Dirty() const { return !dirty_.empty(); }
  uint64_t FileSize();

 private:
  File* file_;
  std::map<uint32_t, Page> pages_;
  std::map<uint32_t, std::shared_ptr<CdxNode>> nodes_;
  std::set<uint32_t> dirty_;
  uint64_t size_ = 0;  // file size including pages allocated by this operation
  bool sized_ = false;
};

}  // namespace kest::db::engine
