// The structural compound index of a table (<base>.cdx) as one table handle sees it: the tag
// directory, each tag's header and compiled key expression, the index lock and the page cache.
// File header (offset 0, 1024 bytes) = the directory tree's header; tag headers elsewhere:
//   0-3 root | 4-7 free-list head (file header only) | 8-11 change counter (big-endian) |
//   12-13 key length | 14 options (0x01 unique, 0x08 FOR clause, 0x20 compact, 0x40 compound,
//   0x80 directory) | 502-503 descending | 504-505 FOR position | 506-507 FOR length with NUL |
//   510-511 key expression length with NUL | 512.. key expression, NUL, FOR expression, NUL.
// Every read or change runs between Begin and End, which hold the index lock (byte 0x7FFFFFFE
// of the .cdx: shared for reads, exclusive for writes) and drop cached pages when the change
// counter shows that someone else changed the file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/engine/cdx_pager.h"
#include "db/engine/cdx_tree.h"
#include "db/engine/dbf_structure.h"
#include "db/engine/file_system.h"
#include "db/engine/key_expression.h"

namespace kest::db::engine {

struct CdxTag {
  std::string name;  // upper case, no padding
  uint32_t headerOffset = 0;
  int keyLength = 0;
  uint8_t options = 0;
  bool unique = false;
  bool descending = false;
  std::string expression;
  std::string forExpression;
  KeyExpression key;          // valid when compiled
  bool compiled = false;      // the key expression was understood and gives keyLength bytes
  bool maintainable = false;  // compiled and no FOR clause: the engine can keep it correct
  char pad = ' ';
  KeyExpression::Type type = KeyExpression::Type::kCharacter;
};

// A tag to be written by BuildImage, with its entries sorted.
struct CdxTagImage {
  std::string name, expression, forExpression;
  bool unique = false;
  bool descending = false;
  int keyLength = 0;
  char pad = ' ';
  std::vector<CdxEntry> entries;
};

class CdxIndex {
 public:
  static constexpr uint64_t kLockOffset = 0x7FFFFFFE;

  // Reads the directory and every tag header; with validate, checks every page of every tree.
  // kOk, kErrIndexCorrupt, kErrIo or kErrBusy.
  static int Open(std::unique_ptr<File> file, FileSystem& fs, const DbfStructure& table,
                  bool validate, std::unique_ptr<CdxIndex>* out);
  // The bytes of a complete index file holding the given tags.
  static std::string BuildImage(std::vector<CdxTagImage> tags, uint32_t counter);

  // Takes the index lock (bounded retries) and refreshes the cache. kOk or kErrBusy/kErrIo.
  int Begin(bool write);
  void End();
  // Write sessions: stamps the change counter and moves the changed pages into the batch.
  void Finish(WriteBatch* batch);
  // After a failed commit: forget everything cached.
  void Forget();

  const std::vector<CdxTag>& Tags() const { return tags_; }
  int Find(std::string_view name) const;  // -1 when no tag has that name
  CdxTree Tree(int tag) {
    return CdxTree(pager_, tags_[static_cast<size_t>(tag)].headerOffset,
                   tags_[static_cast<size_t>(tag)].keyLength, tags_[static_cast<size_t>(tag)].pad);
  }
  bool AllMaintainable() const;
  // Checks every page of every tree; with entries, the entries of each tag in order.
  int ValidateAll(std::vector<std::vector<CdxEntry>>* entries);
  uint32_t Counter() const { return counter_; }
  // Bumped whenever the directory was re-read (tags may have changed).
  int Generation() const { return generation_; }
  File* file() { return file_.get(); }

 private:
  CdxIndex(std::unique_ptr<File> file, FileSystem& fs, const DbfStructure& table)
      : file_(std::move(file)), fs_(fs), table_(table), pager_(file_.get()) {}
  int LoadDirectory();

  std::unique_ptr<File> file_;
  FileSystem& fs_;
  DbfStructure table_;
  CdxPager pager_;
  std::vector<CdxTag> tags_;
  uint32_t counter_ = 0;
  uint8_t seenHeader_[12] = {};
  int generation_ = 0;
  bool locked_ = false;
};

}  // namespace kest::db::engine
