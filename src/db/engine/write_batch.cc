/*
 * Applies a group of queued writes and truncations to a table and its index as one step that can
 * be undone. Commit measures the files, reads the bytes about to be overwritten or cut off, stores
 * them in a journal, and only then changes the data: writes first, truncations after. Restore is
 * the shared way back: Commit hands it the originals still in memory, Recover those parsed from a
 * journal found on disk. Removing the journal marks the operation as finished, so it has to stay
 * the last step.
 */
#include "db/engine/write_batch.h"

#include <algorithm>
#include <cstring>

#include "db/engine/engine_result.h"

namespace kest::db::engine {
namespace {

constexpr char kMagic[8] = {'K', 'E', 'S', 'T', 'J', 'N', 'L', '1'};
constexpr uint64_t kNoFile = ~0ull;

// Stores the lowest byte first whatever the machine's own order: Put(out, 0x0102, 4) appends 02 01
// 00 00. Bits above the given width are dropped, so v must fit.
void Put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

uint64_t Get(const std::string& in, size_t at, int bytes) {
  uint64_t v = 0;
  // The cast to uint8_t keeps a byte of 0x80 or more from spreading its sign over the higher bytes
  // where char is signed.
  for (int i = 0; i < bytes; ++i)
    v |= static_cast<uint64_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return v;
}

// Commit and Recover must compute the same sum: after a change here, a journal already on disk
// fails the check and is deleted without being restored.
uint64_t Fnv(const char* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<uint8_t>(p[i]);
    h *= 1099511628211ull;
  }
  return h;
}

int ReadRange(File* f, uint64_t offset, uint64_t len, std::string* out) {
  out->assign(len, '\0');
  size_t got = 0;
  if (len > 0 && f->ReadAt(offset, out->data(), len, &got) != kOk) return kErrIo;
  out->resize(got);
  return kOk;
}

// A range as it was before the operation; bytes is shorter than the write it covers when that
// write ran past the old end.
struct Original {
  WriteBatch::Target target;
  uint64_t offset;
  std::string bytes;
};

// Puts the saved bytes back and restores both sizes.
int Restore(const WriteBatch::Files& files, uint64_t tableSize, uint64_t indexSize,
            const std::vector<Original>& originals) {
  int result = kOk;
  // Every range was read before the first write, so overlapping ranges agree on the old bytes. A
  // failure is remembered but the loop goes on, to put back as much as it can.
  for (auto it = originals.rbegin(); it != originals.rend(); ++it) {
    File* f = it->target == WriteBatch::kTable ? files.table : files.index;
    if (f == nullptr || f->WriteAt(it->offset, it->bytes.data(), it->bytes.size()) != kOk)
      result = kErrIo;
  }
  // Sizes come after the bytes: writing back a cut tail regrows the file, and this then drops
  // whatever the operation appended.
  if (files.table->Truncate(tableSize) != kOk) result = kErrIo;
  if (files.index != nullptr) {
    if (indexSize == kNoFile) {
      if (files.fs->Remove(files.indexPath) != kOk) result = kErrIo;
    } else if (files.index->Truncate(indexSize) != kOk) {
      result = kErrIo;
    }
  } else if (indexSize == kNoFile && files.fs->Exists(files.indexPath)) {
    if (files.fs->Remove(files.indexPath) != kOk) result = kErrIo;
  }
  return result;
}

}  // namespace

// Nothing reaches a file before Commit, which applies writes in the order queued, so the later of
// two overlapping writes wins.
void WriteBatch::Write(Target target, uint64_t offset, std::string bytes) {
  writes_.push_back({target, offset, std::move(bytes)});
}

void WriteBatch::Truncate(Target target, uint64_t size) { truncations_.emplace_back(target, size); }

bool WriteBatch::TouchesIndex() const {
  for (const auto& w : writes_) {
    if (w.target == kIndex) return true;
  }
  for (const auto& t : truncations_) {
    if (t.first == kIndex) return true;
  }
  return false;
}

int WriteBatch::Commit(const Files& files) {
  if (Empty()) return kOk;
  uint64_t tableSize = 0, indexSize = kNoFile;
  if (files.table->Size(&tableSize) != kOk) return kErrIo;
  if (files.index != nullptr && !files.indexIsNew && files.index->Size(&indexSize) != kOk)
    return kErrIo;
  std::vector<Original> originals;
  for (const auto& w : writes_) {
    File* f = w.target == kTable ? files.table : files.index;
    // Checked while saving, before any data changes; the loops that apply the items rely on it and
    // use the handle unchecked.
    if (f == nullptr) return kErrArgument;
    uint64_t size = w.target == kTable ? tableSize : indexSize;
    // A write at or past the old end replaces nothing; restoring the size undoes it.
    if (size == kNoFile || w.offset >= size) continue;
    Original o{w.target, w.offset, {}};
    // With a table of 100 bytes, a write of 20 at offset 90 saves only the 10 bytes from 90 to 99.
    if (ReadRange(f, w.offset, std::min<uint64_t>(w.bytes.size(), size - w.offset), &o.bytes) !=
        kOk) {
      return kErrIo;
    }
    originals.push_back(std::move(o));
  }
  for (const auto& t : truncations_) {
    File* f = t.first == kTable ? files.table : files.index;
    uint64_t size = t.first == kTable ? tableSize : indexSize;
    if (f == nullptr) return kErrArgument;
    if (size != kNoFile && t.second < size) {
      Original o{t.first, t.second, {}};
      if (ReadRange(f, t.second, size - t.second, &o.bytes) != kOk) return kErrIo;
      originals.push_back(std::move(o));
    }
  }

  std::string journal(kMagic, sizeof kMagic);
  Put(journal, tableSize, 8);
  Put(journal, indexSize, 8);
  Put(journal, originals.size(), 4);
  for (const auto& o : originals) {
    Put(journal, o.target, 1);
    Put(journal, o.offset, 8);
    Put(journal, o.bytes.size(), 4);
    journal += o.bytes;
  }
  Put(journal, Fnv(journal.data(), journal.size()), 8);
  {
    // The block ends the journal handle's life before the data is touched.
    std::unique_ptr<File> j;
    if (files.fs->Open(files.journalPath, FileSystem::Mode::kCreate, &j) != kOk) return kErrIo;
    if (j->WriteAt(0, journal.data(), journal.size()) != kOk ||
        (files.durable && j->Sync() != kOk)) {
      j.reset();
      (void)files.fs->Remove(files.journalPath);
      return kErrIo;
    }
  }

  bool failed = false;
  for (const auto& w : writes_) {
    File* f = w.target == kTable ? files.table : files.index;
    if (f->WriteAt(w.offset, w.bytes.data(), w.bytes.size()) != kOk) {
      failed = true;
      break;
    }
  }
  for (size_t i = 0; !failed && i < truncations_.size(); ++i) {
    File* f = truncations_[i].first == kTable ? files.table : files.index;
    if (f->Truncate(truncations_[i].second) != kOk) failed = true;
  }
  if (!failed && files.durable) {
    if (files.table->Sync() != kOk || (files.index != nullptr && files.index->Sync() != kOk))
      failed = true;
  }
  if (failed) {
    if (Restore(files, tableSize, indexSize, originals) == kOk)
      (void)files.fs->Remove(files.journalPath);
    return kErrIo;
  }
  // A journal that stays would make the next Recover undo these writes, so a failed removal is not
  // reported as success.
  return files.fs->Remove(files.journalPath);
}

int WriteBatch::Recover(const Files& files) {
  if (!files.fs->Exists(files.journalPath)) return kOk;
  std::string j;
  {
    std::unique_ptr<File> jf;
    if (files.fs->Open(files.journalPath, FileSystem::Mode::kReadOnly, &jf) != kOk) return kErrIo;
    uint64_t size = 0;
    if (jf->Size(&size) != kOk || size > (1ull << 31)) return kErrIo;
    if (ReadRange(jf.get(), 0, size, &j) != kOk) return kErrIo;
  }
  // The length test (at least 36 bytes) comes first, so that the comparisons after it read inside
  // the string.
  bool valid = j.size() >= 8 + 8 + 8 + 4 + 8 && std::memcmp(j.data(), kMagic, 8) == 0 &&
               Get(j, j.size() - 8, 8) == Fnv(j.data(), j.size() - 8);
  if (!valid) return files.fs->Remove(files.journalPath);
  uint64_t tableSize = Get(j, 8, 8), indexSize = Get(j, 16, 8);
  uint32_t count = static_cast<uint32_t>(Get(j, 24, 4));
  std::vector<Original> originals;
  size_t at = 28, end = j.size() - 8;
  for (uint32_t i = 0; i < count; ++i) {
    // Each entry starts with 13 bytes: target 1, offset 8, length 4. All entries are parsed before
    // Restore runs, so a bad one leaves the data untouched and the journal in place.
    if (at + 13 > end) return kErrIo;
    Original o{static_cast<Target>(Get(j, at, 1)), Get(j, at + 1, 8), {}};
    uint64_t len = Get(j, at + 9, 4);
    at += 13;
    // Comparing with what is left, instead of adding len to at, cannot overflow.
    if (len > end - at) return kErrIo;
    o.bytes = j.substr(at, len);
    at += len;
    if (o.target == kIndex && files.index == nullptr) return kErrIo;
    originals.push_back(std::move(o));
  }
  if (Restore(files, tableSize, indexSize, originals) != kOk) return kErrIo;
  return files.fs->Remove(files.journalPath);
}

}  // namespace kest::db::engine
