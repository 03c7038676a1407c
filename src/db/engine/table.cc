// Table: opening, closing, fields, values and record locks.
#include "db/engine/table.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "db/engine/byte_order.h"
#include "db/engine/engine_result.h"
#include "db/engine/number_text.h"

namespace kest::db::engine {
namespace {

// Record n locks the single byte kHeaderLock - n, so record 1 uses 0x7FFFFFFD and no record shares
// the header's byte.
constexpr uint64_t kHeaderLock = 0x7FFFFFFE;
// With the one-millisecond POSIX backoff, a busy header lock is given up after roughly 50 ms.
constexpr int kLockTries = 50;

bool Readable(char type) {
  return type == 'C' || type == 'N' || type == 'F' || type == 'L' || type == 'D';
}

}  // namespace

Table::Table(Context& context, std::string path) : ctx_(context), path_(std::move(path)) {}

Table::~Table() { (void)Close(); }

std::unique_ptr<Table> Table::Open(Context& context, const std::string& path, int* result) {
  return OpenImpl(context, path, true, result);
}

std::unique_ptr<Table> Table::OpenForRepair(Context& context, const std::string& path,
                                            int* result) {
  return OpenImpl(context, path, true, result, true);
}

// Shared by Open, OpenForRepair and Clone. The handle registers under its file identity only after
// its files are open, and it ends on the top record; an empty table answers kEof there, which
// still counts as a successful open.
std::unique_ptr<Table> Table::OpenImpl(Context& context, const std::string& path, bool validate,
                                       int* result, bool repair) {
  std::unique_ptr<Table> t(new Table(context, path));
  int rc = t->OpenFiles(validate, repair);
  if (rc != kOk) {
    // Marked closed so that the destructor's Close returns at once: this handle has nothing to
    // flush and was never registered.
    t->closed_ = true;
    *result = rc;
    return nullptr;
  }
  t->identity_ = context.Files().Identity(path);
  context.Register(t->identity_, t.get());
  int top = t->Top();
  *result = top == kOk || top == kEof ? kOk : top;
  // Here the handle is already registered, so closed_ stays false and the destructor's Close
  // unregisters it.
  if (*result != kOk) return nullptr;
  return t;
}

// The order matters: the table file and index path first, then recovery of a left-over journal,
// then the header, and last the index, which needs the parsed structure.
int Table::OpenFiles(bool validate, bool repair) {
  FileSystem& fs = ctx_.Files();
  if (path_.empty()) return kErrOpen;
  if (fs.Open(path_, FileSystem::Mode::kReadWrite, &dbf_) != kOk) {
    if (fs.Open(path_, FileSystem::Mode::kReadOnly, &dbf_) != kOk) return kErrOpen;
    readOnly_ = true;
    readOnlyWhy_ = "the table file may only be read";
  }
  // The index: <base>.cdx in the table's letter case first, then the other case.
  std::string base = path_;
  size_t slash = base.find_last_of('/');
  size_t dot = base.find_last_of('.');
  // Only a dot after the last slash starts an extension: "data.d/orders" keeps its whole name and
  // gets "data.d/orders.cdx".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
  bool upper = dot != std::string::npos && dot + 1 < path_.size() &&
               std::isupper(static_cast<unsigned char>(path_[dot + 1]));
  std::string first = base + (upper ? ".CDX" : ".cdx"), second = base + (upper ? ".cdx" : ".CDX");
  // When neither file exists the first spelling is kept, so a new index follows the letter case of
  // the table's extension: ORDERS.DBF goes with ORDERS.CDX.
  indexPath_ = fs.Exists(first) || !fs.Exists(second) ? first : second;
  journalPath_ = path_ + "-journal";

  if (fs.Exists(journalPath_)) {
    // A writer died half-way: HeaderLock rolls its journal back.
    if (readOnly_) return kErrReadOnly;
    // This must come before the header is read, or the structure and record count could be taken
    // from a half-written state. s_ and cdx_ are not filled yet, so the rollback works without
    // them.
    int rc = HeaderLock();
    if (rc != kOk) return rc;
    HeaderUnlock();
  }

  uint8_t head[32];
  size_t got = 0;
  if (dbf_->ReadAt(0, head, sizeof head, &got) != kOk) return kErrIo;
  if (got < sizeof head) return kErrFormat;
  // The header length is stored low byte first: bytes 0x21 0x01 give 289.
  size_t headerLength = head[8] | head[9] << 8;
  std::string header(std::max<size_t>(headerLength, 33), '\0');
  if (dbf_->ReadAt(0, header.data(), header.size(), &got) != kOk) return kErrIo;
  // Cut to what was really read, so that the parser does not take the zero filling for file
  // content.
  header.resize(got);
  int rc = DbfStructure::Parse(header, &s_);
  if (rc != kOk) return rc;
  uint64_t size = 0;
  if (dbf_->Size(&size) != kOk) return kErrIo;
  // Computed in 64 bits, because count times record length can exceed 32. A 289-byte header with
  // 100 records of 50 bytes needs 5289 bytes; a longer file is accepted.
  if (static_cast<uint64_t>(s_.headerLength) +
          static_cast<uint64_t>(s_.headerCount) * s_.recordLength >
      size) {
    // A crashed append or a cut copy: read what is there, change nothing.
    readOnly_ = true;
    readOnlyWhy_ = "the file is shorter than its header says (cut, or an append that crashed)";
  }
  if (s_.version == 0x31) {
    for (const FieldDesc& f : s_.fields) {
      if ((f.flags & 0x0C) == 0x0C) noAppend_ = true;  // autoincrement counters are not kept
    }
  }
  if (fs.Exists(indexPath_)) {
    std::unique_ptr<File> index;
    if (fs.Open(indexPath_, readOnly_ ? FileSystem::Mode::kReadOnly : FileSystem::Mode::kReadWrite,
                &index) != kOk &&
        fs.Open(indexPath_, FileSystem::Mode::kReadOnly, &index) != kOk) {
      return kErrOpen;
    }
    if (!index->Writable()) {
      // A record change must also update its keys, so an index that cannot be written makes the
      // whole table read only.
      readOnly_ = true;
      readOnlyWhy_ = "the index file may only be read";
    }
    rc = CdxIndex::Open(std::move(index), fs, s_, validate, &cdx_);
    if (rc != kOk && !repair) return rc;
    if (rc != kOk) {
      // Opened to be repaired: the records stay readable, and the tag definitions that can
      // still be read out of the damaged file are kept for the rebuild.
      indexDamaged_ = true;
      readOnlyWhy_ = indexPath_ + " is damaged (" + ResultText(rc) + "); reindex rebuilds it";
      std::unique_ptr<File> again;
      std::unique_ptr<CdxIndex> salvage;
      // The second open skips validation, since only the tag definitions are wanted. If it fails
      // too, salvaged_ stays empty and the open still succeeds.
      if (fs.Open(indexPath_, FileSystem::Mode::kReadOnly, &again) == kOk &&
          CdxIndex::Open(std::move(again), fs, s_, false, &salvage) == kOk) {
        salvaged_ = salvage->Tags();
      }
    } else if (readOnlyWhy_.empty() && !cdx_->AllMaintainable()) {
      for (const CdxTag& t : cdx_->Tags()) {
        if (!t.maintainable) {
          // Only the reason is recorded; readOnly_ stays false, so the two must not be treated as
          // one flag. The first such tag is named.
          readOnlyWhy_ = "tag " + t.name +
                         " has an expression or FOR clause this engine cannot "
                         "keep up to date";
          break;
        }
      }
    }
  } else if (s_.tableFlags & 0x01) {
    indexMissing_ = true;
    if (readOnlyWhy_.empty())
      readOnlyWhy_ = "the header announces an index but " + indexPath_ +
                     " is missing; tag add or index rebuild makes a new one";
  }
  // Both buffers get their full record size here. ShowStored relies on the sizes being equal and
  // on record_ not being reallocated later.
  record_ = stored_ = s_.BlankRecord();
  return kOk;
}

// Opens the files again instead of sharing descriptors, so the clone has its own byte locks and
// conflicts with this handle like any other. The index is opened without the validation pass that
// Open asks for.
std::unique_ptr<Table> Table::Clone(int* result) {
  if (closed_) {
    *result = kErrArgument;
    return nullptr;
  }
  return OpenImpl(ctx_, path_, false, result);
}

// The pending change is flushed first, while the files are open and the record locks are held. A
// failed flush is returned, but the handle still closes; a second call does nothing and returns
// kOk.
int Table::Close() {
  if (closed_) return kOk;
  int rc = Flush();
  ReleaseLocks();
  ctx_.Unregister(identity_, this);
  cdx_.reset();
  dbf_.reset();
  closed_ = true;
  return rc;
}

Table::FieldView Table::Field(int j) {
  // listed holds positions in s_.fields for the visible fields, so field number j maps to listed[j
  // - 1] and hidden fields leave no gap in the numbering.
  const FieldDesc& f = s_.fields[static_cast<size_t>(s_.listed[static_cast<size_t>(j - 1)])];
  return FieldView{f.name, f.type, f.width, f.decimals, record_.data() + f.offset};
}

int Table::FieldIndex(std::string_view name) const {
  int pos = s_.Find(name);
  if (pos < 0) return 0;
  auto it = std::find(s_.listed.begin(), s_.listed.end(), pos);
  return static_cast<int>(it - s_.listed.begin()) + 1;
}

std::string_view Table::FieldBytes(int j) const {
  const FieldDesc& f = s_.fields[static_cast<size_t>(s_.listed[static_cast<size_t>(j - 1)])];
  return std::string_view(record_.data() + f.offset, static_cast<size_t>(f.width));
}

// Works on the buffer, so it sees changes not yet written. Date text is read as a plain number:
// "20240131" gives 20240131.
double Table::ReadNumber(int j) const {
  if (j < 1 || j > FieldCount()) return 0;
  const FieldDesc& f = s_.fields[static_cast<size_t>(s_.listed[static_cast<size_t>(j - 1)])];
  if (!Readable(f.type)) return 0;
  std::string_view text = FieldBytes(j);
  return f.type == 'L' ? NumberText::ReadLogical(text) : NumberText::ReadNumber(text);
}

// Changes only the record buffer and sets changed_; the file is written later by Flush. Every
// check comes before the buffer is touched, so a refused call leaves both as they were.
int Table::WriteNumber(int j, double value) {
  if (j < 1 || j > FieldCount()) return kErrArgument;
  const FieldDesc& f = s_.fields[static_cast<size_t>(s_.listed[static_cast<size_t>(j - 1)])];
  if (f.type != 'N' && f.type != 'F' && f.type != 'L') return kErrFieldType;
  int rc = CanMarkChanged();
  if (rc != kOk) return rc;
  char* out = record_.data() + f.offset;
  if (f.type == 'L') {
    out[0] = NumberText::LogicalLetter(value);
  } else {
    // Formatted aside first: a number that does not fit leaves the field as it was.
    std::string text(static_cast<size_t>(f.width), ' ');
    // With width 5 and 2 decimals, 1234.5 would need the 7 characters "1234.50" and is refused.
    // The asterisks land in the temporary text, not in the record.
    if (!NumberText::FormatNumber(value, f.width, f.decimals, text.data())) return kErrOverflow;
    std::memcpy(out, text.data(), text.size());
  }
  changed_ = true;
  return kOk;
}

int Table::WriteText(int j, std::string_view text) {
  if (j < 1 || j > FieldCount()) return kErrArgument;
  const FieldDesc& f = s_.fields[static_cast<size_t>(s_.listed[static_cast<size_t>(j - 1)])];
  if (!Readable(f.type)) return kErrFieldType;
  int rc = CanMarkChanged();
  if (rc != kOk) return rc;
  size_t width = static_cast<size_t>(f.width);
  // A text that does not fit is refused whole; storing it cut would keep a value nobody gave.
  if (text.size() > width) return kErrTooLong;
  char* out = record_.data() + f.offset;
  std::memcpy(out, text.data(), text.size());
  // The rest of the field is blanked so that no tail of a longer old value remains: "ab" in a
  // field of 5 is stored as "ab" and three blanks.
  std::memset(out + text.size(), ' ', width - text.size());
  changed_ = true;
  return kOk;
}

// A pending append needs no lock, because its record is not in the file yet. Otherwise there must
// be a current record and, when the context enforces locks, this handle must hold its lock.
int Table::CanMarkChanged() const {
  if (appending_) return kOk;
  if (recno_ == 0) return kErrNoRecord;
  if (ctx_.LockEnforcement() && !LockTest(recno_)) return kErrNotLocked;
  return kOk;
}

int Table::MarkChanged() {
  int rc = CanMarkChanged();
  if (rc == kOk) changed_ = true;
  return rc;
}

// The count is read from the file on each call, so records appended by other handles can be locked
// too. A lock already held returns kOk without reading the record again.
int Table::Lock(long recno) {
  uint32_t count = 0;
  int rc = ReadCount(&count);
  if (rc != kOk) return rc;
  if (recno < 1 || static_cast<uint64_t>(recno) > count || recno >= 0x07FFFFFF) return kErrNoRecord;
  uint32_t r = static_cast<uint32_t>(recno);
  if (locks_.count(r)) return kOk;
  switch (dbf_->Lock(kHeaderLock - r, 1, true)) {
    case File::LockResult::kGranted:
      locks_.insert(r);
      break;
    case File::LockResult::kBusy:
      return kLocked;
    default:
      return kErrIo;
  }
  // Another handle or program may have changed the record since this handle read it; holding
  // the lock, read it again, so that a change made now starts from what is stored.
  if (r == recno_ && !appending_ && !changed_) {
    // The cached key was computed from the older bytes and may no longer match what is stored.
    curKeyValid_ = false;
    if ((rc = LoadRecord(r)) != kOk) {
      ReleaseLocks();
      return rc;
    }
  }
  return kOk;
}

// Writes nothing back: Unlock and Close call Flush first, because a pending change still needs its
// record lock when it is written.
void Table::ReleaseLocks() {
  for (uint32_t r : locks_) dbf_->Unlock(kHeaderLock - r, 1);
  locks_.clear();
}

int Table::Unlock() {
  int rc = Flush();
  ReleaseLocks();
  return rc;
}

// Busy leaves rc at kErrBusy, so the loop tries again until the tries run out; a lock error
// returns at once. On kOk the caller holds the lock and must call HeaderUnlock, while on any
// failure it is no longer held.
int Table::HeaderLock() {
  int rc = kErrBusy;
  for (int i = 0; i < kLockTries && rc == kErrBusy; ++i) {
    switch (dbf_->Lock(kHeaderLock, 1, true)) {
      case File::LockResult::kGranted:
        rc = kOk;
        break;
      case File::LockResult::kError:
        return kErrIo;
      case File::LockResult::kBusy:
        ctx_.Files().Backoff();
        break;
    }
  }
  if (rc != kOk) return rc;
  // Every write holds this lock from its journal to the journal's removal, so a journal found
  // now was left by a writer that died: its changes are rolled back before anything is written.
  if (!readOnly_ && ctx_.Files().Exists(journalPath_) && (rc = RollBackJournal()) != kOk) {
    HeaderUnlock();
    return rc;
  }
  return kOk;
}

void Table::HeaderUnlock() { dbf_->Unlock(kHeaderLock, 1); }

// Requires the header lock. The index file is borrowed from cdx_ when that is open; during
// OpenFiles it is opened here and lives until the function returns. With no index on disk the
// pointer stays null.
int Table::RollBackJournal() {
  FileSystem& fs = ctx_.Files();
  std::unique_ptr<File> opened;
  File* index = cdx_ ? cdx_->file() : nullptr;
  if (index == nullptr && fs.Exists(indexPath_)) {
    if (fs.Open(indexPath_, FileSystem::Mode::kReadWrite, &opened) != kOk) return kErrIo;
    index = opened.get();
  }
  WriteBatch::Files files{&fs, journalPath_, dbf_.get(), index, indexPath_, false, ctx_.Durable()};
  int rc = WriteBatch::Recover(files);
  // Done even when recovery fails, since some bytes may already have been restored under this
  // handle.
  if (cdx_) cdx_->Forget();
  curKeyValid_ = false;
  return rc;
}

// Returns the smaller of the header's count and the whole records that fit in the file. If the
// header says 100 but a file of 5239 bytes has a 289-byte header and 50-byte records, the count is
// 99.
int Table::ReadCount(uint32_t* count) {
  if (closed_) return kErrArgument;
  uint8_t b[4];
  size_t got = 0;
  if (dbf_->ReadAt(4, b, 4, &got) != kOk || got != 4) return kErrIo;
  uint64_t size = 0;
  if (dbf_->Size(&size) != kOk) return kErrIo;
  uint64_t n = LoadLe32(b);
  // The comparison keeps the unsigned subtraction from wrapping when the file is shorter than its
  // header.
  uint64_t fits = size > s_.headerLength ? (size - s_.headerLength) / s_.recordLength : 0;
  *count = static_cast<uint32_t>(std::min(n, fits));
  return kOk;
}

long Table::RecCount() {
  uint32_t count = 0;
  return ReadCount(&count) == kOk ? static_cast<long>(count) : -1;
}

// Reads into a local string first, so a failed read leaves the position, buffer and changed_ as
// they were. On success a pending change is overwritten, so callers must deal with it before.
int Table::LoadRecord(uint32_t recno) {
  std::string r;
  int rc = ReadStored(recno, &r);
  if (rc != kOk) return rc;
  stored_ = std::move(r);
  ShowStored();
  recno_ = recno;
  changed_ = false;
  return kOk;
}

void Table::ShowStored() {
  // The buffer never moves: field pointers handed out stay valid.
  std::memcpy(record_.data(), stored_.data(), record_.size());
}

// Position 0 stands for past the end. The stored copy is blanked along with the buffer, so the two
// agree and nothing counts as changed.
void Table::SetEof() {
  recno_ = 0;
  stored_ = s_.BlankRecord();
  ShowStored();
  changed_ = false;
  curKeyValid_ = false;
}

}  // namespace kest::db::engine
