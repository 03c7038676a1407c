/*
 * Carries out the table operations of a database handle through the engine and turns the engine's
 * results into Codes. All handles share one engine context, counted as they are built and
 * destroyed, while each owns its own engine table, which Open or Clone provides. Moving, seeking,
 * choosing a tag and appending give up the record lock first, so a lock never outlasts the stay on
 * its record. Delete and Recall in turn demand that lock, and the locked flag is this class's own
 * record of it.
 */
#include "db/kest_database_cb.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "db/engine/context.h"
#include "db/engine/engine_result.h"
#include "db/engine/table.h"
#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"

namespace kest::db {

namespace {

// The engine context every handle of the process shares, and how many
// handles use it.
engine::Context* gContext = nullptr;
// Changed without synchronization, so handles must be built and destroyed by one thread at a time.
std::int32_t gHandleCount = 0;

// A field's text is read as at most this many of its bytes.
constexpr std::size_t kMaxTextBytes = 256;

// Borrows the bytes of text, so the view must not outlive it or be kept across a change to it.
std::string_view View(const BString& text) {
  return std::string_view(text.Text(), static_cast<std::size_t>(text.Length()));
}

}  // namespace

KestDatabaseCB::KestDatabaseCB() { AttachEngine(); }

// The order matters: unlocking needs the table, and the table must be gone before DetachEngine,
// which may delete the context it was opened in. A failed unlock cannot be reported from here.
KestDatabaseCB::~KestDatabaseCB() {
  (void)ReleaseLock();
  tableCell.reset();
  DetachEngine();
}

// The count rises only once the context exists. If creating it throws, the constructor fails, no
// destructor runs for the handle, and the count is still right.
void KestDatabaseCB::AttachEngine() {
  if (gContext == nullptr) {
    try {
      gContext = new engine::Context();
    } catch (...) {
      throw SException(ErrDatabase);
    }
  }
  ++gHandleCount;
}

void KestDatabaseCB::DetachEngine() {
  // With two handles the first to go takes the count from 2 to 1 and the context stays; the second
  // takes it to 0 and deletes it. A handle built later starts a new context.
  if (--gHandleCount <= 0) {
    delete gContext;
    gContext = nullptr;
    gHandleCount = 0;
  }
}

// Takes ownership and destroys the table held before. The field list, fieldCount and locked stay
// as they were.
void KestDatabaseCB::SetTableCell(std::unique_ptr<engine::Table> cell) {
  tableCell = std::move(cell);
}

// Running off either end gives the same code, so callers cannot tell the two apart. A result
// without a case of its own becomes ErrDatabase; a new engine result needs a case here to be
// distinguished.
Code KestDatabaseCB::MapEngineResult(int result) {
  switch (result) {
    case engine::kOk:
      return kOk;
    case engine::kAfter:
      return ErrNoMatch;
    case engine::kEof:
    case engine::kBof:
      return ErrEndOfTable;
    case engine::kNotFound:
      return ErrNotFound;
    case engine::kUnique:
      return ErrDuplicateKey;
    case engine::kLocked:
      return ErrRecordLocked;
    case engine::kNoTag:
      return ErrNoTag;
    default:
      return ErrDatabase;
  }
}

// The list keeps ownership of the handle returned. Empty slots are skipped, and the first of
// several equal names wins.
KestDatabaseCB* KestDatabaseCB::FindByName(const std::vector<std::unique_ptr<KestDatabaseCB>>& list,
                                           const BString& name) {
  for (const auto& handle : list) {
    if (handle != nullptr && handle->GetName().EqualsIgnoreCase(name)) return handle.get();
  }
  return nullptr;
}

// An empty identity says nothing about the table, so two tables that both lack one do not count as
// the same.
bool KestDatabaseCB::SameTableAs(const KestDatabaseCB& other) const {
  return tableCell != nullptr && other.tableCell != nullptr && !tableCell->Identity().empty() &&
         tableCell->Identity() == other.tableCell->Identity();
}

Code KestDatabaseCB::Open(const BString& path) {
  const Code code = Guarded(ErrDatabase, [&]() -> Code {
    Code c = KestDatabase::Open(path);
    if (c != kOk) return c;
    if (gContext == nullptr) return ErrDatabase;
    int result = engine::kOk;
    // The engine gets the whole path; the base class kept only its last part as the name.
    tableCell = engine::Table::Open(*gContext, std::string(path.Text()), &result);
    if (tableCell == nullptr || result != engine::kOk) {
      tableCell.reset();
      return ErrDatabase;
    }
    // An empty table has no first record, and is still a table.
    result = tableCell->Top();
    if (result != engine::kEof) {
      c = MapEngineResult(result);
      if (c != kOk) return c;
    }
    fieldCount = tableCell->FieldCount();
    // Opening again rebuilds the list from defaults, so levels set earlier through SetFieldInfo
    // have to be set again.
    fields.clear();
    // The engine counts fields from 1 and the vector from 0: field j lands at fields[j - 1], where
    // GetFieldInfo looks for it.
    for (std::int32_t j = 1; j <= fieldCount; ++j) {
      const engine::Table::FieldView view = tableCell->Field(j);
      FieldInfo info;
      info.name.Assign(view.name.data(), static_cast<std::int32_t>(view.name.size()));
      info.kind = KindOfTypeLetter(view.type);
      fields.push_back(info);
    }
    return kOk;
  });
  // Stands outside the guarded block so that each failing return above is logged once, with the
  // path.
  if (code != kOk) LogMessage(kMsgDatabaseOpenProblem, path);
  return code;
}

// Closing twice is harmless, since the second call finds no table. The table is let go even when
// the engine reports a failure, and that result is still returned.
Code KestDatabaseCB::Close() {
  if (tableCell == nullptr) return kOk;
  const int result = tableCell->Close();
  tableCell.reset();
  // Left set, the flag would let Delete and Recall pass their lock check on a table opened later.
  locked = false;
  return MapEngineResult(result);
}

// The field accessors call this first; after kOk they may use tableCell and the index without
// further tests.
Code KestDatabaseCB::CheckIndex(std::int32_t index) const {
  if (tableCell == nullptr || gContext == nullptr) return ErrDatabase;
  if (index < 1 || index > fieldCount) return ErrNoMemory;
  return kOk;
}

Code KestDatabaseCB::GetNumber(std::int32_t index, double& out) {
  const Code code = CheckIndex(index);
  if (code != kOk) return code;
  out = tableCell->ReadNumber(index);
  return kOk;
}

Code KestDatabaseCB::GetText(std::int32_t index, BString& out) {
  const Code code = CheckIndex(index);
  if (code != kOk) return code;
  const std::string_view bytes = tableCell->FieldBytes(index);
  // The cut comes before the trim: a field of 300 bytes yields its first 256, less any padding at
  // their end.
  out.Assign(bytes.data(), static_cast<std::int32_t>(std::min(bytes.size(), kMaxTextBytes)));
  out.TrimRight();
  return kOk;
}

Code KestDatabaseCB::SetNumber(std::int32_t index, double value) {
  const Code code = CheckIndex(index);
  if (code != kOk) return code;
  // A refused write (no lock, a number too wide for the field) is reported
  // and leaves the field as it was.
  return MapEngineResult(tableCell->WriteNumber(index, value));
}

Code KestDatabaseCB::SetText(std::int32_t index, const BString& text) {
  const Code code = CheckIndex(index);
  if (code != kOk) return code;
  // No check of locked here: as in SetNumber, refusing a write is left to the engine.
  return MapEngineResult(tableCell->WriteText(index, View(text)));
}

std::unique_ptr<KestDatabase> KestDatabaseCB::Clone() {
  if (tableCell == nullptr || gContext == nullptr) return nullptr;
  try {
    int result = engine::kOk;
    std::unique_ptr<engine::Table> cell = tableCell->Clone(&result);
    if (cell == nullptr || result != engine::kOk) return nullptr;
    // The constructor counts the clone as one more user of the context, so the context outlives
    // whichever handle goes first.
    auto clone = std::make_unique<KestDatabaseCB>();
    CopyDescriptionTo(*clone);
    clone->tableCell = std::move(cell);
    clone->fieldCount = fieldCount;
    // The new engine handle holds no lock, whatever this one holds; a flag
    // saying otherwise would let writes through the lock check that the
    // engine then refuses.
    clone->locked = false;
    return clone;
  } catch (...) {
    return nullptr;
  }
}

// Returns kOk when no lock is held, so callers need not ask first. The flag is cleared before the
// engine call: even after a failed unlock, Delete and Recall need a new Lock.
Code KestDatabaseCB::ReleaseLock() {
  if (tableCell == nullptr) return ErrDatabase;
  if (!locked) return kOk;
  locked = false;
  return MapEngineResult(tableCell->Unlock());
}

// The handle is left without a lock, so deleting the new record takes a Lock first.
Code KestDatabaseCB::AppendBlank() {
  if (tableCell == nullptr || gContext == nullptr) return ErrDatabase;
  const Code released = ReleaseLock();
  if (released != kOk) return released;
  return MapEngineResult(tableCell->AppendBlank());
}

Code KestDatabaseCB::Delete() {
  if (tableCell == nullptr || gContext == nullptr) return ErrDatabase;
  if (!locked) return ErrNotLocked;
  return MapEngineResult(tableCell->Delete());
}

bool KestDatabaseCB::IsDeleted() { return tableCell != nullptr && tableCell->Deleted(); }

Code KestDatabaseCB::Recall() {
  if (tableCell == nullptr || gContext == nullptr) return ErrDatabase;
  if (!locked) return ErrNotLocked;
  return MapEngineResult(tableCell->Recall());
}

Code KestDatabaseCB::Pack() {
  if (tableCell == nullptr || gContext == nullptr) return ErrDatabase;
  // The engine gives up this handle's record locks before it packs, whatever the outcome.
  locked = false;
  return MapEngineResult(tableCell->Pack());
}

Code KestDatabaseCB::Lock() {
  if (tableCell == nullptr || gContext == nullptr) return ErrDatabase;
  // A handle holds one lock at most: the old one goes first, even if taking the new one then
  // fails.
  const Code released = ReleaseLock();
  if (released != kOk) return released;
  const long recno = tableCell->RecNo();
  if (recno <= 0) return ErrNoRecord;
  const Code code = MapEngineResult(tableCell->Lock(recno));
  // Set only when the engine granted the lock, as Delete and Recall trust this flag.
  locked = code == kOk;
  return code;
}

Code KestDatabaseCB::Unlock() { return ReleaseLock(); }

Code KestDatabaseCB::GetRecordCount(std::int32_t& count) {
  count = 0;
  if (tableCell == nullptr || gContext == nullptr) return ErrDatabase;
  const long n = tableCell->RecCount();
  if (n < 0) return ErrDatabase;
  // Where long is wider than 32 bits, a count of 3000000000 is reported as 2147483647 instead of
  // wrapping to a negative number.
  count = static_cast<std::int32_t>(std::min<long>(n, INT32_MAX));
  return kOk;
}

Code KestDatabaseCB::GoTo(std::int32_t n) {
  if (tableCell == nullptr || gContext == nullptr) return ErrDatabase;
  const Code released = ReleaseLock();
  if (released != kOk) return released;
  // An empty table gives ErrEndOfTable here, even for n = 1. Zero and negative values end on the
  // first record.
  const Code top = MapEngineResult(tableCell->Top());
  if (top != kOk || n <= 1) return top;
  // n is a position counted from the top, not a record number: GoTo(5) is Top followed by Skip(4).
  return MapEngineResult(tableCell->Skip(static_cast<long>(n) - 1));
}

Code KestDatabaseCB::Skip(std::int32_t n) {
  if (tableCell == nullptr || gContext == nullptr) return ErrDatabase;
  const Code released = ReleaseLock();
  if (released != kOk) return released;
  return MapEngineResult(tableCell->Skip(n));
}

Code KestDatabaseCB::SelectTag(const BString& tagName) {
  if (tableCell == nullptr || gContext == nullptr) return ErrDatabase;
  const Code released = ReleaseLock();
  if (released != kOk) return released;
  const int result = tableCell->SelectTag(View(tagName));
  // No tag of that name: the table is now in record order, as asked.
  return result == engine::kNotFound ? kOk : MapEngineResult(result);
}

Code KestDatabaseCB::Seek(const BString& text) {
  if (tableCell == nullptr || gContext == nullptr) return ErrDatabase;
  const Code released = ReleaseLock();
  if (released != kOk) return released;
  // Only an engine result of kOk counts as found; kAfter reaches the caller as ErrNoMatch.
  return MapEngineResult(tableCell->Seek(View(text)));
}

}  // namespace kest::db
