// The writes of one engine operation (record bytes, header fields, index pages, truncations of
// the table and its index), applied together so that a failed write or a crash leaves the old
// state or the new one, never a mix. Commit saves the original bytes of every written range in
// a journal file next to the table before it touches the data; it deletes the journal once every
// write succeeded. After a failure it puts the originals back at once, and when even that fails
// the journal stays behind and Recover, run by the next open, restores them.
// Journal: "KESTJNL1" | u64 table size | u64 index size (all ones: no index file before) |
//   u32 count | count x (u8 target, u64 offset, u32 length, bytes) | u64 FNV-1a of all before.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/engine/file_system.h"

namespace kest::db::engine {

class WriteBatch {
 public:
  enum Target : uint8_t { kTable = 0, kIndex = 1 };

  // The files a commit or recovery works on. index may be null when the table has no index.
  struct Files {
    FileSystem* fs = nullptr;
    std::string journalPath;
    File* table = nullptr;
    File* index = nullptr;
    std::string indexPath;
    bool indexIsNew = false;  // the index file was created by this operation
    bool durable = false;     // sync the journal before writing and the data before deleting it
  };

  void Write(Target target, uint64_t offset, std::string bytes);
  void Truncate(Target target, uint64_t size);
  bool Empty() const { return writes_.empty() && truncations_.empty(); }
  bool TouchesIndex() const;

  [[nodiscard]] int Commit(const Files& files);
  // Restores the originals recorded in a journal left behind, then deletes it. A journal whose
  // check sum does not match was never complete, so the data was not touched: it is deleted.
  [[nodiscard]] static int Recover(const Files& files);

 private:
  struct Item {
    Target target;
    uint64_t offset;
    std::string bytes;
  };
  std::vector<Item> writes_;
  std::vector<std::pair<Target, uint64_t>> truncations_;
};

}  // namespace kest::db::engine
