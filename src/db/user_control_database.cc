#include "db/user_control_database.h"

#include <algorithm>
#include <cstring>

#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "foundation/string_table.h"

namespace kest::db {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A level read from a field's text: blanks, an optional sign, digits with an
// optional fraction, nothing after. False for a blank or non-numeric text. The
// value is cut toward zero and held to the range of configured levels.
bool ParseLevel(const BString& text, std::int8_t& out) {
  const char* p = text.Text();
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  std::int32_t value = 0;
  bool digits = false;
  for (; IsDigit(*p); ++p) {
    digits = true;
    if (value <= UserControlDatabase::kHighestLevel) value = value * 10 + (*p - '0');
  }
  if (*p == '.') {
    for (++p; IsDigit(*p); ++p) digits = true;
  }
  while (IsBlank(*p)) ++p;
  if (!digits || *p != '\0') return false;
  if (negative) value = 0;
  if (value > UserControlDatabase::kHighestLevel) value = UserControlDatabase::kHighestLevel;
  out = static_cast<std::int8_t>(value);
  return true;
}

const char* Wildcard() {
  const char* text = ResourceText(kKwWildcardId);
  return text != nullptr ? text : "*";
}

}  // namespace

UserControlDatabase::~UserControlDatabase() { CloseTable(); }

void UserControlDatabase::CloseTable() {
  if (table == nullptr) return;
  (void)table->Close();
  table.reset();
  guardedIndices = {};
}

Code UserControlDatabase::OpenTable(const BString& path, const BString& idFieldName,
                                    const BString& passwordFieldName,
                                    const BString& levelFieldName) {
  return Guarded(ErrFailed, [&]() -> Code {
    CloseTable();
    table = std::make_unique<KestDatabaseCB>();
    const Code code = table->Open(path);
    SetFieldNames(idFieldName, passwordFieldName, levelFieldName);
    return code;
  });
}

void UserControlDatabase::SetFieldNames(const BString& idFieldName,
                                        const BString& passwordFieldName,
                                        const BString& levelFieldName) {
  idField = idFieldName;
  passwordField = passwordFieldName;
  levelField = levelFieldName;
  if (table == nullptr) return;
  if (idField.Length() > 0) idFieldIndex = table->GetFieldIndex(idField);
  if (passwordField.Length() > 0) passwordFieldIndex = table->GetFieldIndex(passwordField);
  if (levelField.Length() > 0) levelFieldIndex = table->GetFieldIndex(levelField);
  FieldInfo info;
  if (passwordFieldIndex != 0 && table->GetFieldInfo(passwordFieldIndex, info)) {
    info.neverReadable = true;
    (void)table->SetFieldInfo(passwordFieldIndex, info);
  }
  GuardAccountFields();
}

void UserControlDatabase::GuardAccountFields() {
  // Names may change between the table's line and the end of the file; a
  // field that no longer holds IDs, passwords or levels is an ordinary field
  // again. A level the configuration set is the operator's choice either way.
  const std::array<std::int32_t, 3> accountIndices = {idFieldIndex, passwordFieldIndex,
                                                      levelFieldIndex};
  FieldInfo info;
  for (std::int32_t index : guardedIndices) {
    const bool stillAccount =
        index == accountIndices[0] || index == accountIndices[1] || index == accountIndices[2];
    if (index == 0 || stillAccount || !table->GetFieldInfo(index, info)) continue;
    if (info.writeLevelConfigured) continue;
    info.writeLevel = FieldInfo::kDefaultLevel;
    (void)table->SetFieldInfo(index, info);
  }
  guardedIndices = {};
  for (std::size_t i = 0; i < accountIndices.size(); ++i) {
    const std::int32_t index = accountIndices[i];
    if (index == 0 || !table->GetFieldInfo(index, info) || info.writeLevelConfigured) continue;
    info.writeLevel = kAccountWriteLevel;
    (void)table->SetFieldInfo(index, info);
    guardedIndices[i] = index;
  }
}

bool UserControlDatabase::SeekExactly(const BString& id) {
  // The engine's seek lands on the first key that begins with id: "bo" reaches
  // "bob", and "bob" reaches "bob\t", which sorts before "bob ". So walk the
  // records whose ID shares the prefix until one equals id exactly. A record
  // marked deleted is no account, even before the table is packed.
  if (idFieldIndex == 0 || table->Seek(id) != kOk) return false;
  const std::size_t length = static_cast<std::size_t>(id.Length());
  for (;;) {
    BString stored;
    if (table->GetText(idFieldIndex, stored) != kOk) return false;
    if (stored == id && !table->IsDeleted()) return true;
    if (stored.Length() < id.Length() || std::memcmp(stored.Text(), id.Text(), length) != 0) {
      return false;
    }
    if (table->Skip(1) != kOk) return false;
  }
}

void UserControlDatabase::Protect(KestDatabase& view) const {
  auto* handle = dynamic_cast<KestDatabaseCB*>(&view);
  if (table == nullptr || handle == nullptr || !handle->SameTableAs(*table)) return;
  // The same file reached by another name: its account fields keep the
  // protections they have here, or stricter ones given to that name.
  for (std::int32_t index : {idFieldIndex, passwordFieldIndex, levelFieldIndex}) {
    FieldInfo guarded, shown;
    if (index == 0 || !table->GetFieldInfo(index, guarded) || !view.GetFieldInfo(index, shown)) {
      continue;
    }
    shown.neverReadable = shown.neverReadable || guarded.neverReadable;
    shown.writeLevel = std::max(shown.writeLevel, guarded.writeLevel);
    (void)view.SetFieldInfo(index, shown);
  }
}

void UserControlDatabase::ReadLevel(std::int8_t& level) {
  FieldInfo info;
  if (levelFieldIndex == 0 || !table->GetFieldInfo(levelFieldIndex, info)) return;
  if (info.kind == FieldKind::Other) return;
  BString text;
  std::int8_t found = 0;
  if (table->GetText(levelFieldIndex, text) == kOk && ParseLevel(text, found)) level = found;
}

Code UserControlDatabase::VerifyUser(const BString& userId, const BString& password,
                                     std::int8_t& level) {
  return Guarded(ErrNoMemory, [&]() -> Code {
    if (table == nullptr) return ErrNoMemory;
    const Code selected = table->SelectTag(idField);
    if (selected != kOk) return selected;
    if (!SeekExactly(userId)) {
      // An unknown user may still come in through the wildcard record, with
      // any password and the wildcard record's level.
      if (!SeekExactly(BString(Wildcard()))) return ErrBadUser;
      ReadLevel(level);
      return kOk;
    }
    BString stored;
    const Code read = table->GetText(passwordFieldIndex, stored);
    if (read != kOk) return read;
    if (stored != password && stored != BString(Wildcard())) return ErrBadPassword;
    ReadLevel(level);
    return kOk;
  });
}

Code UserControlDatabase::VerifyUser(const BString& userId, const BString& password) {
  std::int8_t unused = 0;
  return VerifyUser(userId, password, unused);
}

}  // namespace kest::db
