/*
 * Caches pages and their decoded nodes by offset, and holds an operation's changes in memory until
 * Flush hands them to a WriteBatch or Discard drops them. Reads look in the cache first, so a page
 * that was allocated but is not yet in the file can be read back. A page listed in dirty_ has its
 * current content only in pages_, and a page and its decoded node must change together.
 */
#include "db/engine/cdx_pager.h"

#include <cstring>

#include "db/engine/byte_order.h"
#include "db/engine/engine_result.h"

namespace kest::db::engine {
namespace {
constexpr size_t kMaxCachedPages = 8192;
}  // namespace

void CdxPager::Trim() {
  // Pending changes exist only in the cache, so it is emptied only when there are none.
  if (dirty_.empty() && pages_.size() >= kMaxCachedPages) Reset();
  sized_ = false;
}

void CdxPager::Reset() {
  pages_.clear();
  nodes_.clear();
  dirty_.clear();
  sized_ = false;
}

uint64_t CdxPager::FileSize() {
  if (!sized_) {
    uint64_t size = 0;
    if (file_->Size(&size) != kOk) size = 0;
    size_ = size;
    sized_ = true;
  }
  return size_;
}

int CdxPager::Read(uint32_t offset, const Page** page) {
  // The returned pointer aims into the map: later inserts leave it valid, Reset does not, and a
  // Write to the same offset changes the page behind it.
  auto it = pages_.find(offset);
  if (it != pages_.end()) {
    *page = &it->second;
    return kOk;
  }
  if (offset % kPageSize != 0 || offset + kPageSize > FileSize()) return kErrIndexCorrupt;
  Page p;
  size_t got = 0;
  if (file_->ReadAt(offset, p.data(), p.size(), &got) != kOk) return kErrIo;
  if (got != p.size()) return kErrIndexCorrupt;
  *page = &pages_.emplace(offset, p).first->second;
  return kOk;
}

int CdxPager::ReadNode(uint32_t offset, int keyLength, char pad, const CdxNode** node) {
  // Nodes are cached by offset alone, so an offset must be read with the same keyLength and pad
  // each time.
  auto it = nodes_.find(offset);
  if (it != nodes_.end()) {
    *node = it->second.get();
    return kOk;
  }
  if (offset < 1024) return kErrIndexCorrupt;  // the file header is never a node
  const Page* p;
  int rc = Read(offset, &p);
  if (rc != kOk) return rc;
  auto decoded = std::make_shared<CdxNode>();
  rc = CdxNode::Decode(p->data(), keyLength, pad, decoded.get());
  if (rc != kOk) return rc;
  *node = decoded.get();
  nodes_[offset] = std::move(decoded);
  return kOk;
}

void CdxPager::Write(uint32_t offset, const Page& page) {
  pages_[offset] = page;
  nodes_.erase(offset);
  dirty_.insert(offset);
  if (offset + kPageSize > FileSize()) size_ = offset + kPageSize;
}

bool CdxPager::WriteNode(uint32_t offset, const CdxNode& node, int keyLength, char pad) {
  Page p;
  if (!node.Encode(keyLength, pad, p.data())) return false;
  Write(offset, p);
  // Has to follow Write, which erases the cached node of that offset.
  nodes_[offset] = std::make_shared<CdxNode>(node);
  return true;
}

int CdxPager::Allocate(uint32_t* offset) {
  const Page* header;
  int rc = Read(0, &header);
  if (rc != kOk) return rc;
  uint32_t head = LoadLe32(header->data() + 4);
  if (head != kNoPage && head != 0 && head % kPageSize == 0 && head >= 1024 &&
      head + kPageSize <= FileSize()) {
    const Page* freed;
    rc = Read(head, &freed);
    if (rc != kOk) return rc;
    uint32_t next = LoadLe32(freed->data());
    Page h = *header;
    StoreLe32(h.data() + 4, next);
    Write(0, h);
    *offset = head;
    return kOk;
  }
  // Rounds up to a page boundary: a size of 1300 gives 1536. The limit below keeps offsets within
  // 32 bits and clear of kNoPage.
  uint64_t end = (FileSize() + kPageSize - 1) / kPageSize * kPageSize;
  if (end + kPageSize > 0xFFFFFE00ull) return kErrIo;
  *offset = static_cast<uint32_t>(end);
  Page blank{};
  // Writing the blank page raises FileSize, so the next Allocate gets a different offset.
  Write(*offset, blank);
  return kOk;
}

int CdxPager::Free(uint32_t offset) {
  const Page* header;
  int rc = Read(0, &header);
  if (rc != kOk) return rc;
  Page h = *header;
  Page freed{};
  std::memcpy(freed.data(), h.data() + 4, 4);
  StoreLe32(h.data() + 4, offset);
  Write(0, h);
  Write(offset, freed);
  return kOk;
}

void CdxPager::Flush(WriteBatch* batch) {
  for (uint32_t offset : dirty_) {
    const Page& p = pages_[offset];
    batch->Write(WriteBatch::kIndex, offset,
                 std::string(reinterpret_cast<const char*>(p.data()), p.size()));
  }
  dirty_.clear();
}

// No original is kept of an overwritten page, so the whole cache goes and later reads come from
// the file.
void CdxPager::Discard() { Reset(); }

}  // namespace kest::db::engine
