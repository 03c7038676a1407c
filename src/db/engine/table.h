// One handle on an xBase table (.dbf, versions 0x03, 0x83, 0x8B, 0xF5, 0x30, 0x31, 0x32) with
// its structural compound index (<base>.cdx). A handle owns its own descriptors, position,
// selected tag, record buffer and record locks; Clone gives another, independent handle. Field
// pointers point into this handle's record buffer and stay valid until the handle is destroyed;
// their bytes change whenever the handle moves. Results are the numbers of engine_result.h.
//
// Decisions of this engine:
// - Fields are numbered from 1 to FieldCount(); VFP system fields (_NullFlags) are not listed.
//   Types C, N, F, L, D are read and written; every other type (memo included) is listed with
//   its letter, width and decimals but refused by the read and write calls (kErrFieldType), so
//   memo pointers are never disturbed.
// - Numbers: see NumberText. A logical field reads as 1 for T/t/Y/y and 0 otherwise, and is
//   written as "T" for a nonzero number and "F" for zero (digits would make the file unreadable
//   to other xBase programs). A number too wide for its field (kErrOverflow) and a text longer
//   than its field (kErrTooLong) are refused and leave the field as it was.
// - Lock enforcement: writing a field, MarkChanged, Delete and Recall need this handle's lock on
//   the current record (kErrNotLocked otherwise). A record lock held by another handle or process
//   answers kLocked at once. Locks are OFD byte locks at 0x7FFFFFFE - n (record n), the header
//   byte 0x7FFFFFFE (appends and every write, held only inside one call, bounded retries) and the
//   range 0x77FFFFFF+0x07FFFFFF (pack), the FoxPro scheme, so other programs are excluded too.
//   Taking a record lock on the current record reads it again from the file: another handle or
//   program may have changed it, and a change must start from what is stored.
// - A changed record is written back, with its index keys, before the handle moves, appends,
//   packs, unlocks or closes. If that write-back fails (kUnique, lock lost, I/O) the change is
//   dropped, the buffer shows the stored record again, and the calling operation returns the
//   failure without doing anything else (Unlock and Close still release and close). The keys
//   taken out of the tags are those of the record as stored at that moment; a key that is not
//   there fails the write (kErrIndexCorrupt) rather than leave a tag that no longer matches.
// - Movement visits deleted records. Top/Skip/Seek past the end leave the handle after the last
//   record: RecNo() 0 and a blank buffer, result kEof. Skipping back past the first record stays
//   on the first, result kBof. Top on an empty table is kEof. Open and Clone start on the top.
// - Seek follows the xBase prefix rule: on a character tag the text, cut to the key length and
//   neither padded nor case-folded (an UPPER tag is not folded for the caller), matches the first
//   key that begins with it (kOk); otherwise the handle lands on the next key (kAfter) or past
//   the end (kEof). Number tags compare the number read from the text; date tags its CCYYMMDD
//   date. No tag selected: kNoTag. An empty text therefore matches the first key; SeekExact
//   is the stricter form. SelectTag of a name no tag has answers kNotFound and selects
//   record-number order (tag names compare without regard to case).
// - A tag whose expression or FOR clause cannot be evaluated is readable (seek, movement), but
//   every change to the table then fails with kErrReadOnly, so another program's index is never
//   left stale; so does a table whose header announces an index that is missing, a truncated
//   table, and a read-only file. A .cdx that fails validation makes the open fail.
// - Unique tags refuse a second equal key with kUnique; nothing is written then.
// - Pack needs no other lock on the table (kLocked while another handle or process holds a record
//   lock); afterwards every other handle of this process on the table is back on its top.
// - Every change is one journaled batch (WriteBatch, journal file <table>-journal while it
//   runs): a failed write leaves the old state, restored at once, or, when the writer died, by
//   the next open or the next writer, which rolls the journal back under the header lock before
//   it writes anything.
// - Version 0x31 tables with autoincrement fields take field changes but no appends
//   (kErrUnsupported), since the engine does not keep their counters.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine/cdx_index.h"
#include "db/engine/context.h"
#include "db/engine/dbf_structure.h"
#include "db/engine/write_batch.h"

namespace kest::db::engine {

class Table {
 public:
  struct FieldView {
    std::string_view name;
    char type = 0;
    int width = 0;
    int decimals = 0;
    char* ptr = nullptr;  // the field's bytes in the record buffer
  };
  struct TagInfo {
    std::string name, expression, forExpression;
    bool unique = false, descending = false, maintainable = false;
    int keyLength = 0;
  };

  // Opens the table at path; null with *result set on failure.
  static std::unique_ptr<Table> Open(Context& context, const std::string& path, int* result);
  // Like Open, but an index that fails validation leaves the table open, read only, for
  // RebuildIndex; the tag definitions still readable from the damaged file are kept.
  static std::unique_ptr<Table> OpenForRepair(Context& context, const std::string& path,
                                              int* result);
  // Creates an empty table (version 0x03 or 0x30) of C, N, F, L and D fields; kErrExists when
  // a file is already there.
  static int Create(Context& context, const std::string& path, uint8_t version,
                    const std::vector<FieldSpec>& fields);

  ~Table();  // Close, ignoring its result
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  std::unique_ptr<Table> Clone(int* result);
  int Close();

  int FieldCount() const { return static_cast<int>(s_.listed.size()); }
  FieldView Field(int j);                       // Requires: 1 <= j <= FieldCount().
  int FieldIndex(std::string_view name) const;  // 1-based; 0 when no field has that name
  std::string_view FieldBytes(int j) const;     // Requires: 1 <= j <= FieldCount().
  double ReadNumber(int j) const;               // 0 for a bad index or type
  int WriteNumber(int j, double value);
  int WriteText(int j, std::string_view text);  // blank padded; kErrTooLong when cut
  int MarkChanged();
  bool Changed() const { return changed_; }

  int Top();
  int Skip(long n);
  int Go(long recno);  // by record number, whatever the order
  long RecNo() const { return recno_; }
  long RecCount();  // read from the header now; -1 on a read failure

  int SelectTag(std::string_view name);  // kNotFound (and record order) when no tag has it
  void SelectRecordOrder();
  std::string SelectedTag() const { return tagName_; }
  int Seek(std::string_view text);
  // Like Seek, but a character key must equal the text blank-padded to the key length (a
  // shorter text no longer matches longer keys); for logon checks that must not take "bo" for
  // "bob". Number and date tags behave as in Seek.
  int SeekExact(std::string_view text);

  int AppendBlank();
  // Tools: the buffer becomes a blank new record that is appended (with its keys, unique tags
  // checked) only when the handle leaves it, unlocks or closes; fields may be written without a
  // lock until then, and a failure appends nothing. RecNo() shows the number it would get.
  int BeginAppend();
  // Drops a pending change or a pending append.
  void Discard();
  // The record buffer's bytes (deletion mark first), e.g. of a pending append.
  const std::string& RecordBytes() const { return record_; }
  // A unique key that would repeat: the tag, the key and the two records that hold it.
  struct Clash {
    std::string tag, key;
    uint32_t earlier = 0, record = 0;
  };
  // Tools, for bulk loads: appends whole records (RecordLength() bytes each) in one write batch,
  // every tag rebuilt from all records. All are appended, or none (kUnique with *clash filled
  // when clash is given, or any failure).
  int AppendRecords(const std::string& records, Clash* clash);
  size_t RecordLength() const { return s_.recordLength; }
  int Delete();
  int Recall();
  bool Deleted() const { return recno_ > 0 && record_[0] == '*'; }
  int Pack();

  int Lock(long recno);
  int Unlock();
  bool LockTest(long recno) const { return locks_.count(static_cast<uint32_t>(recno)) != 0; }

  // Tools.
  std::vector<TagInfo> Tags();
  int CreateTag(const std::string& name, const std::string& expression, bool unique);
  int DropTag(const std::string& name);
  // Rebuilds every tag from the records (the tags as the index holds them).
  int Reindex();
  struct TagSpec {
    std::string name, expression;
    bool unique = false;
  };
  // Writes a new index holding the given tags built from the records; with none given, the tags
  // of the index, or those read from a damaged one. Works on a table whose index is damaged or
  // missing (kErrArgument when no definitions are known then), and makes it writable again.
  int RebuildIndex(const std::vector<TagSpec>& tags);
  // Why changes are refused ("" when they are not).
  const std::string& ReadOnlyReason() const { return readOnlyWhy_; }
  bool IndexDamaged() const { return indexDamaged_; }
  // Validates the table and every tag against the records; problems get one line each. A tag
  // whose keys this engine cannot compute is a problem only with reportUnchecked.
  int Check(std::vector<std::string>* problems, bool reportUnchecked = true);
  uint8_t Version() const { return s_.version; }
  const std::string& Path() const { return path_; }
  // Equal for two handles on the same table file, whatever path opened them.
  const std::string& Identity() const { return identity_; }
  bool ReadOnly() const { return readOnly_; }
  const DbfStructure& Structure() const { return s_; }

 private:
  Table(Context& context, std::string path);
  static std::unique_ptr<Table> OpenImpl(Context& context, const std::string& path, bool validate,
                                         int* result, bool repair = false);
  int OpenFiles(bool validate, bool repair);
  int CompileSpecs(const std::vector<TagSpec>& specs, std::vector<CdxTag>* tags) const;

  int ReadCount(uint32_t* count);
  int LoadRecord(uint32_t recno);
  int ReadStored(uint32_t recno, std::string* bytes);  // the record's bytes in the file now
  void SetEof();
  void ShowStored();  // copies the stored record into the buffer
  int Flush();
  void DropChange();
  int CanChange() const;
  // Takes the header lock (bounded retries) and rolls back a journal a dead writer left.
  int HeaderLock();
  void HeaderUnlock();
  int RollBackJournal();
  void ReleaseLocks();
  int CanMarkChanged() const;
  int IndexBegin(bool write);
  void IndexEnd();
  int Commit(WriteBatch& batch, bool indexIsNew = false, File* newIndex = nullptr);
  void AddHeaderUpdate(WriteBatch& batch, uint32_t count);
  int ReadAll(uint32_t count, std::string* data);
  int BuildTags(const std::string& data, uint32_t count, const std::vector<CdxTag>& tags,
                std::vector<CdxTagImage>* images, Clash* clash = nullptr);
  int SetMark(char mark);
  int AppendRecord(const std::string& bytes, uint32_t* recno);
  int Rebuild(std::vector<CdxTagImage> images);
  // Builds the tags from every record and writes them as the new index.
  int RebuildFrom(const std::vector<CdxTag>& tags);
  int TagCursor(CdxTree& tree, CdxTree::Pos* pos);
  int Land(CdxTree& tree, const CdxTree::Pos& pos);
  int SkipTag(long n);
  int SeekImpl(std::string_view text, bool exact);
  void Repositioned();

  Context& ctx_;
  std::string path_, identity_, indexPath_, journalPath_;
  std::unique_ptr<File> dbf_;
  std::unique_ptr<CdxIndex> cdx_;
  DbfStructure s_;
  bool readOnly_ = false;
  bool indexMissing_ = false;
  bool indexDamaged_ = false;     // opened for repair with an index that failed validation
  std::vector<CdxTag> salvaged_;  // the damaged index's tag definitions, when readable
  std::string readOnlyWhy_;
  bool noAppend_ = false;
  bool closed_ = false;

  uint32_t recno_ = 0;
  std::string record_, stored_;
  bool changed_ = false;
  bool appending_ = false;  // the buffer is a new record not yet in the file
  int tag_ = -1;
  std::string tagName_;
  int tagGeneration_ = 0;
  std::string curKey_;  // key of the current record in the selected tag
  bool curKeyValid_ = false;
  std::set<uint32_t> locks_;
};

}  // namespace kest::db::engine
