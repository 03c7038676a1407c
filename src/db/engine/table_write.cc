// Table: writing back a changed record, append, delete marks, pack, and the commit of a batch.
#include <algorithm>
#include <ctime>

#include "db/engine/engine_result.h"
#include "db/engine/table.h"

namespace kest::db::engine {
namespace {

// Writes records, singly or in bulk, and packs the table. A writer takes the header lock, begins
// the index for writing, collects table and index changes in one WriteBatch and commits them
// together, then ends the index and unlocks. Edits live in record_ with changed_ set, while
// stored_ keeps the last stored bytes; Flush writes the edit, or drops it on failure. A new record
// from BeginAppend waits under appending_ until Flush. If a commit does not go through,
// cdx_->Forget discards what the index holds in memory.
constexpr uint64_t kTableLockStart = 0x77FFFFFF;
constexpr uint64_t kTableLockLength = 0x07FFFFFF;
// The highest record count appending may reach. AppendRecord refuses at this count, AppendRecords
// when the batch would pass it.
constexpr uint32_t kMaxRecords = 0x07FFFFFE;

// Three bytes in local time: years since 1900, month, day. tm_mon starts at zero, hence the 1, so
// March is stored as 3.
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return std::string{static_cast<char>(tm.tm_year), static_cast<char>(tm.tm_mon + 1),
                     static_cast<char>(tm.tm_mday)};
}

// Lowest byte first, whatever the machine's order: 300 becomes 0x2C 0x01 0 0.
std::string Le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

}  // namespace

void Table::DropChange() {
  ShowStored();
  changed_ = false;
}

// A write has to keep every tag in step with the records, so it is refused when the index is
// missing, damaged or has a tag that cannot be maintained.
int Table::CanChange() const {
  if (readOnly_ || indexMissing_ || indexDamaged_) return kErrReadOnly;
  if (cdx_ && !cdx_->AllMaintainable()) return kErrReadOnly;
  return kOk;
}

// newIndex is for Rebuild, which may write an index file that is not open as cdx_ yet. Other
// callers get the open index's file, or null if the table has none.
int Table::Commit(WriteBatch& batch, bool indexIsNew, File* newIndex) {
  WriteBatch::Files files{
      &ctx_.Files(), journalPath_,
      dbf_.get(),    newIndex != nullptr ? newIndex : (cdx_ ? cdx_->file() : nullptr),
      indexPath_,    indexIsNew,
      ctx_.Durable()};
  return batch.Commit(files);
}

// The three date bytes start at 1, so the count lands at 4, where Check reads it.
void Table::AddHeaderUpdate(WriteBatch& batch, uint32_t count) {
  batch.Write(WriteBatch::kTable, 1, Today() + Le32(count));
}

// Writes the pending append or edit, and does nothing if there is none. On failure the change is
// lost: an edit reverts to the stored record, an append goes to end of file.
int Table::Flush() {
  if (appending_) {
    // Cleared before the attempt, so an append that fails is not tried again by the next Flush.
    appending_ = false;
    uint32_t recno = 0;
    int rc = AppendRecord(record_, &recno);
    if (rc != kOk) {
      SetEof();
      return rc;
    }
    recno_ = recno;
    stored_ = record_;
    changed_ = false;
    curKeyValid_ = false;
    return kOk;
  }
  if (!changed_) return kOk;
  if (recno_ == 0) {
    DropChange();
    return kErrNoRecord;
  }
  if (ctx_.LockEnforcement() && !LockTest(recno_)) {
    DropChange();
    return kErrNotLocked;
  }
  int rc = CanChange();
  if (rc == kOk) rc = HeaderLock();
  if (rc != kOk) {
    DropChange();
    return rc;
  }
  WriteBatch batch;
  const bool indexed = cdx_ != nullptr;
  if (indexed) {
    rc = IndexBegin(true);
    if (rc == kOk && !cdx_->AllMaintainable()) rc = kErrReadOnly;
    // The keys to take out are those of the record as it is stored now, not as this handle
    // last read it: another program may have written it in between.
    std::string onDisk;
    if (rc == kOk) rc = ReadStored(recno_, &onDisk);
    if (rc == kOk) {
      const auto& tags = cdx_->Tags();
      std::vector<std::pair<std::string, std::string>> keys;
      for (const CdxTag& t : tags)
        keys.emplace_back(t.key.Evaluate(onDisk.data()), t.key.Evaluate(record_.data()));
      for (size_t i = 0; rc == kOk && i < tags.size(); ++i) {
        // Tags whose key stays the same need no check and no update. All unique tags are checked
        // before the first Remove, so a clash is found while the trees are still unchanged.
        if (!tags[i].unique || keys[i].first == keys[i].second) continue;
        CdxTree tree = cdx_->Tree(static_cast<int>(i));
        CdxTree::Pos pos;
        CdxEntry e;
        // Record numbers start at 1, so searching with record 0 lands on the first entry with this
        // key, whichever record owns it.
        rc = tree.LowerBound(keys[i].second, 0, &pos);
        if (rc == kOk && pos.valid() && (rc = tree.Get(pos, &e)) == kOk &&
            e.key == keys[i].second && e.record != recno_) {
          rc = kUnique;
        }
      }
      // A key that is not where the stored record says, or already there, means the index no
      // longer matches the table: the write fails rather than leave it wrong.
      for (size_t i = 0; rc == kOk && i < tags.size(); ++i) {
        if (keys[i].first == keys[i].second) continue;
        CdxTree tree = cdx_->Tree(static_cast<int>(i));
        rc = tree.Remove(keys[i].first, recno_);
        if (rc == kNotFound) rc = kErrIndexCorrupt;
        if (rc == kOk) rc = tree.Insert(keys[i].second, recno_);
        if (rc == kErrExists) rc = kErrIndexCorrupt;
      }
      // Hands the index changes to the same batch as the record, so neither is committed without
      // the other.
      if (rc == kOk) cdx_->Finish(&batch);
    }
  }
  if (rc == kOk) {
    // With a header of 100 bytes and records of 20, record 3 starts at 100 + 2 * 20 = 140. The
    // count does not change, so only the date follows.
    batch.Write(WriteBatch::kTable,
                s_.headerLength + static_cast<uint64_t>(recno_ - 1) * s_.recordLength, record_);
    batch.Write(WriteBatch::kTable, 1, Today());
    rc = Commit(batch);
  }
  if (indexed) {
    // The trees may already hold the new keys in memory although the file does not.
    if (rc != kOk) cdx_->Forget();
    IndexEnd();
  }
  HeaderUnlock();
  if (rc != kOk) {
    DropChange();
    return rc;
  }
  stored_ = record_;
  changed_ = false;
  curKeyValid_ = false;
  return kOk;
}

// A short read gives kErrNoRecord rather than an I/O error: the file ends before this record does.
int Table::ReadStored(uint32_t recno, std::string* bytes) {
  bytes->assign(s_.recordLength, '\0');
  size_t got = 0;
  uint64_t at = s_.headerLength + static_cast<uint64_t>(recno - 1) * s_.recordLength;
  if (dbf_->ReadAt(at, bytes->data(), bytes->size(), &got) != kOk) return kErrIo;
  return got == bytes->size() ? kOk : kErrNoRecord;
}

// Appends one record and its keys without moving the current position; the callers do that from
// *appended, which is set only on success.
int Table::AppendRecord(const std::string& bytes, uint32_t* appended) {
  if (noAppend_) return kErrUnsupported;
  int rc = CanChange();
  if (rc != kOk || (rc = HeaderLock()) != kOk) return rc;
  uint32_t count = 0;
  rc = ReadCount(&count);
  if (rc == kOk && count >= kMaxRecords) rc = kErrUnsupported;
  // Taken from a count read under the header lock, so two writers cannot pick the same number. It
  // is used only once rc has shown that the count is good.
  const uint32_t recno = count + 1;
  WriteBatch batch;
  const bool indexed = cdx_ != nullptr;
  if (rc == kOk && indexed) {
    rc = IndexBegin(true);
    if (rc == kOk && !cdx_->AllMaintainable()) rc = kErrReadOnly;
    const auto& tags = cdx_->Tags();
    for (size_t i = 0; rc == kOk && i < tags.size(); ++i) {
      std::string key = tags[i].key.Evaluate(bytes.data());
      CdxTree tree = cdx_->Tree(static_cast<int>(i));
      if (tags[i].unique) {
        CdxTree::Pos pos;
        CdxEntry e;
        rc = tree.LowerBound(key, 0, &pos);
        if (rc == kOk && pos.valid() && (rc = tree.Get(pos, &e)) == kOk && e.key == key)
          rc = kUnique;
      }
      // Checks and inserts alternate from tag to tag, so a clash in a later tag leaves earlier
      // inserts in memory. Forget below throws them away.
      if (rc == kOk) rc = tree.Insert(key, recno);
    }
    if (rc == kOk) cdx_->Finish(&batch);
  }
  if (rc == kOk) {
    // Starts right after the last record, over the old end byte 0x1A, and puts a new one behind
    // the added record.
    batch.Write(WriteBatch::kTable,
                s_.headerLength + static_cast<uint64_t>(count) * s_.recordLength, bytes + '\x1A');
    AddHeaderUpdate(batch, recno);
    rc = Commit(batch);
  }
  if (indexed) {
    if (rc != kOk) cdx_->Forget();
    IndexEnd();
  }
  HeaderUnlock();
  if (rc == kOk) *appended = recno;
  return rc;
}

// Appends whole records laid end to end, all or none. On a duplicate in a unique tag, clash names
// both records; a number above the old count is the one the new record would have received.
int Table::AppendRecords(const std::string& records, Clash* clash) {
  int rc = Flush();
  if (rc != kOk) return rc;
  if (records.size() % s_.recordLength != 0) return kErrArgument;
  if (records.empty()) return kOk;
  if (noAppend_) return kErrUnsupported;
  if ((rc = CanChange()) != kOk || (rc = HeaderLock()) != kOk) return rc;
  const bool indexed = cdx_ != nullptr;
  if (indexed) rc = IndexBegin(true);
  uint32_t count = 0;
  if (rc == kOk) rc = ReadCount(&count);
  const uint64_t added = records.size() / s_.recordLength;
  // added is 64 bits wide, so the sum cannot wrap before it is compared.
  if (rc == kOk && count + added > kMaxRecords) rc = kErrUnsupported;
  WriteBatch batch;
  if (rc == kOk && indexed) {
    // Every tag is built again from all the records, sorted once: far cheaper than one tree
    // insert per record, and the journal then holds the old index once, not page by page.
    std::string all;
    rc = ReadAll(count, &all);
    std::vector<CdxTagImage> images;
    if (rc == kOk) {
      all += records;
      rc = BuildTags(all, count + static_cast<uint32_t>(added), cdx_->Tags(), &images, clash);
    }
    if (rc == kOk) {
      std::string image = CdxIndex::BuildImage(std::move(images), cdx_->Counter() + 1);
      batch.Truncate(WriteBatch::kIndex, image.size());
      batch.Write(WriteBatch::kIndex, 0, std::move(image));
    }
  }
  if (rc == kOk) {
    batch.Write(WriteBatch::kTable,
                s_.headerLength + static_cast<uint64_t>(count) * s_.recordLength, records + '\x1A');
    AddHeaderUpdate(batch, count + static_cast<uint32_t>(added));
    rc = Commit(batch);
  }
  if (indexed) {
    // Needed on success too: the batch replaced the index file whole, so anything cached from the
    // old one is out of date.
    cdx_->Forget();
    IndexEnd();
  }
  HeaderUnlock();
  if (rc == kOk) curKeyValid_ = false;
  return rc;
}

// Writes the blank record at once and makes it current, whereas BeginAppend only prepares one.
int Table::AppendBlank() {
  int rc = Flush();
  if (rc != kOk) return rc;
  const std::string blank = s_.BlankRecord();
  uint32_t recno = 0;
  if ((rc = AppendRecord(blank, &recno)) != kOk) return rc;
  recno_ = recno;
  stored_ = blank;
  ShowStored();
  changed_ = false;
  curKeyValid_ = false;
  return kOk;
}

int Table::BeginAppend() {
  int rc = Flush();
  if (rc != kOk) return rc;
  if (noAppend_) return kErrUnsupported;
  if ((rc = CanChange()) != kOk) return rc;
  uint32_t count = 0;
  if ((rc = ReadCount(&count)) != kOk) return rc;
  // Provisional. AppendRecord takes the number from the count at write time, so another append in
  // between shifts it.
  recno_ = count + 1;
  stored_ = s_.BlankRecord();
  ShowStored();
  changed_ = true;
  appending_ = true;
  curKeyValid_ = false;
  return kOk;
}

// A record being appended has no stored version to go back to, so the table goes to end of file.
void Table::Discard() {
  if (appending_) {
    appending_ = false;
    SetEof();
    return;
  }
  DropChange();
}

// Sets the deletion byte and writes at once, together with any pending field edits. Without the
// required lock it returns before touching the record, so those edits stay pending.
int Table::SetMark(char mark) {
  if (recno_ == 0) return kErrNoRecord;
  if (ctx_.LockEnforcement() && !LockTest(recno_)) return kErrNotLocked;
  if (record_[0] == mark && !changed_) return kOk;
  record_[0] = mark;
  changed_ = true;
  return Flush();
}

int Table::Delete() { return SetMark('*'); }
int Table::Recall() { return SetMark(' '); }

// Reads exactly count records. Fewer bytes than that is kErrIo, as the callers compute every key
// from this buffer.
int Table::ReadAll(uint32_t count, std::string* data) {
  data->assign(static_cast<size_t>(count) * s_.recordLength, '\0');
  size_t got = 0;
  if (dbf_->ReadAt(s_.headerLength, data->data(), data->size(), &got) != kOk) return kErrIo;
  return got == data->size() ? kOk : kErrIo;
}

// Computes one sorted entry list per tag from records in memory. Records marked deleted get keys
// as well. On failure images may hold the tags finished so far.
int Table::BuildTags(const std::string& data, uint32_t count, const std::vector<CdxTag>& tags,
                     std::vector<CdxTagImage>* images, Clash* clash) {
  images->clear();
  for (const CdxTag& t : tags) {
    if (!t.maintainable) return kErrReadOnly;
    CdxTagImage img;
    img.name = t.name;
    img.expression = t.expression;
    img.unique = t.unique;
    img.descending = t.descending;
    img.keyLength = t.keyLength;
    img.pad = t.pad;
    img.entries.reserve(count);
    for (uint32_t r = 0; r < count; ++r) {
      img.entries.push_back(CdxEntry{
          t.key.Evaluate(data.data() + static_cast<size_t>(r) * s_.recordLength), r + 1, kNoPage});
    }
    // The record number breaks ties, so the order is fully determined although std::sort is not
    // stable, and equal keys end up side by side for the unique test.
    std::sort(img.entries.begin(), img.entries.end(), [](const CdxEntry& a, const CdxEntry& b) {
      return CompareEntry(a.key, a.record, b) < 0;
    });
    if (t.unique) {
      for (size_t i = 1; i < img.entries.size(); ++i) {
        if (img.entries[i].key != img.entries[i - 1].key) continue;
        if (clash != nullptr) {
          // Equal keys sort by record number: the second is the later record.
          *clash =
              Clash{t.name, img.entries[i].key, img.entries[i - 1].record, img.entries[i].record};
        }
        return kUnique;
      }
    }
    images->push_back(std::move(img));
  }
  return kOk;
}

// Removes the records marked '*' and moves the rest together, so numbers change: with record 2 of
// 3 deleted, record 3 becomes 2. That is why it needs the whole-table lock, taken before the
// header lock and released after it.
int Table::Pack() {
  int rc = Unlock();
  if (rc != kOk) return rc;
  if ((rc = CanChange()) != kOk) return rc;
  switch (dbf_->Lock(kTableLockStart, kTableLockLength, true)) {
    case File::LockResult::kGranted:
      break;
    case File::LockResult::kBusy:
      return kLocked;
    default:
      return kErrIo;
  }
  rc = HeaderLock();
  if (rc != kOk) {
    dbf_->Unlock(kTableLockStart, kTableLockLength);
    return rc;
  }
  const bool indexed = cdx_ != nullptr;
  if (indexed) {
    rc = IndexBegin(true);
    if (rc == kOk && !cdx_->AllMaintainable()) rc = kErrReadOnly;
  }
  uint32_t count = 0;
  std::string data, kept;
  if (rc == kOk) rc = ReadCount(&count);
  if (rc == kOk) rc = ReadAll(count, &data);
  uint32_t live = 0;
  if (rc == kOk) {
    kept.reserve(data.size());
    for (uint32_t r = 0; r < count; ++r) {
      const char* rec = data.data() + static_cast<size_t>(r) * s_.recordLength;
      if (rec[0] == '*') continue;
      kept.append(rec, s_.recordLength);
      ++live;
    }
  }
  WriteBatch batch;
  if (rc == kOk && indexed) {
    std::vector<CdxTagImage> images;
    // Built from the kept records, so the entries carry the new numbers. An error here ends the
    // pack with the files as they were.
    rc = BuildTags(kept, live, cdx_->Tags(), &images);
    if (rc == kOk) {
      std::string image = CdxIndex::BuildImage(std::move(images), cdx_->Counter() + 1);
      batch.Truncate(WriteBatch::kIndex, image.size());
      batch.Write(WriteBatch::kIndex, 0, std::move(image));
    }
  }
  if (rc == kOk) {
    uint64_t end = s_.headerLength + static_cast<uint64_t>(live) * s_.recordLength;
    batch.Write(WriteBatch::kTable, s_.headerLength, kept + '\x1A');
    // The extra byte is the end mark: a header of 100 and two kept records of 20 bytes give end =
    // 140 and a file of 141 bytes.
    batch.Truncate(WriteBatch::kTable, end + 1);
    AddHeaderUpdate(batch, live);
    rc = Commit(batch);
  }
  if (indexed) {
    cdx_->Forget();
    IndexEnd();
  }
  HeaderUnlock();
  dbf_->Unlock(kTableLockStart, kTableLockLength);
  if (rc != kOk) return rc;
  Repositioned();
  // Other handles on this table still hold record numbers from before the pack, so each is sent
  // back to the top.
  for (Table* other : ctx_.Handles(identity_)) {
    if (other != this) other->Repositioned();
  }
  return kOk;
}

void Table::Repositioned() {
  // Has to come before Top, which starts with Flush and would otherwise write an old edit to a
  // number that may now belong to another record.
  changed_ = false;
  curKeyValid_ = false;
  recno_ = 0;
  if (Top() != kOk) SetEof();
}

}  // namespace kest::db::engine
