/*
 * Holds the description of a table that clients see and decides which fields a user may reach.
 * Names resolve to indices counted from 1, and an index is checked before it touches the vector.
 * The list functions test the command's level first, then gather the indices the user's level
 * reaches and turn those into names. Open sets only the name here; a derived class fills the
 * fields.
 */
#include "db/kest_database.h"

#include <array>

#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "foundation/string_table.h"

namespace kest::db {

namespace {

// The resource holding each command's name, by its position in the levels.
constexpr std::array<std::int32_t, KestDatabase::kCommandCount> kCommandNameIds = {
#define KEST_LEVEL_NAME(name) kKw##name##Id,
    KEST_DATABASE_LEVELS(KEST_LEVEL_NAME)
#undef KEST_LEVEL_NAME
};

}  // namespace

KestDatabase::KestDatabase() {
  ThrowIfFailed(levels.Resize(kCommandCount, kDefaultLevel));
  for (std::int32_t i = 0; i < kCommandCount; ++i) {
    // A missing resource gives the command an empty name; its level is set all the same.
    const char* text = ResourceText(kCommandNameIds[static_cast<std::size_t>(i)]);
    levels.Set(i, kDefaultLevel, BString(text != nullptr ? text : ""));
  }
}

KestDatabase::~KestDatabase() = default;

BString KestDatabase::NameOfPath(const BString& path) {
  // Configured paths may be written for either kind of separator, so both
  // end a folder name here.
  const std::int32_t back = path.FindLast("\\");
  // The later separator wins: in "C:\data/users" they stand at 2 and 7, so the name is the 5
  // characters from 8 on, "users".
  const std::int32_t slash = path.FindLast("/");
  const std::int32_t last = back > slash ? back : slash;
  if (last < 0) return path;
  BString out;
  path.SubString(last + 1, path.Length() - last - 1, out);
  return out;
}

// A path that ends in a separator gives an empty name and fails, and by then the old name is
// already replaced.
Code KestDatabase::Open(const BString& path) {
  name = NameOfPath(path);
  return name.Length() == 0 ? ErrDatabase : kOk;
}

std::int32_t KestDatabase::GetFieldIndex(const BString& fieldName) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The added 1 leaves 0 free to mean that no field matched.
    if (fields[i].name.EqualsIgnoreCase(fieldName)) return static_cast<std::int32_t>(i) + 1;
  }
  return 0;
}

bool KestDatabase::GetFieldInfo(std::int32_t index, FieldInfo& out) const {
  if (index < 1 || index > static_cast<std::int32_t>(fields.size())) return false;
  out = fields[static_cast<std::size_t>(index - 1)];
  return true;
}

// Replaces the whole entry, name included, so a changed name also changes what GetFieldIndex
// finds.
bool KestDatabase::SetFieldInfo(std::int32_t index, const FieldInfo& info) {
  if (index < 1 || index > static_cast<std::int32_t>(fields.size())) return false;
  fields[static_cast<std::size_t>(index - 1)] = info;
  return true;
}

// On failure index is 0 and info keeps what it held.
bool KestDatabase::FindField(const BString& fieldName, FieldInfo& info, std::int32_t& index) const {
  index = GetFieldIndex(fieldName);
  return index != 0 && GetFieldInfo(index, info);
}

Code KestDatabase::GetAccessibleFieldIndices(std::int8_t userLevel,
                                             std::vector<std::int32_t>& indices, bool write) const {
  return Guarded(ErrDatabase, [&] {
    indices.clear();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const FieldInfo& f = fields[i];
      // The flag picks the level to compare, and neverReadable blocks reading alone. With
      // writeLevel 80 and neverReadable set, a user of level 100 finds the field in the writeable
      // list but not in the readable one.
      const bool reaches = userLevel >= (write ? f.writeLevel : f.readLevel);
      if (reaches && (write || !f.neverReadable))
        indices.push_back(static_cast<std::int32_t>(i) + 1);
    }
  });
}

Code KestDatabase::GetReadableFieldIndices(std::int8_t userLevel,
                                           std::vector<std::int32_t>& indices) const {
  return GetAccessibleFieldIndices(userLevel, indices, false);
}

Code KestDatabase::GetWriteableFieldIndices(std::int8_t userLevel,
                                            std::vector<std::int32_t>& indices) const {
  return GetAccessibleFieldIndices(userLevel, indices, true);
}

void KestDatabase::GetFieldNames(const std::vector<std::int32_t>& indices,
                                 std::vector<BString>& names) const {
  names.clear();
  for (std::int32_t index : indices) {
    FieldInfo info;
    // An unknown index still adds an entry, which keeps names and indices in step.
    names.push_back(GetFieldInfo(index, info) ? info.name : BString());
  }
}

Code KestDatabase::GetReadableFieldList(std::int8_t userLevel, std::vector<BString>& names) const {
  // A refused user leaves names as it was; it is replaced only once the indices are known.
  if (!levels.IsAllowed(userLevel, kGetReadableFieldList)) return ErrLevel;
  std::vector<std::int32_t> indices;
  const Code code = GetReadableFieldIndices(userLevel, indices);
  if (code != kOk) return code;
  GetFieldNames(indices, names);
  return kOk;
}

Code KestDatabase::GetWriteableFieldList(std::int8_t userLevel, std::vector<BString>& names) const {
  if (!levels.IsAllowed(userLevel, kGetWriteableFieldList)) return ErrLevel;
  std::vector<std::int32_t> indices;
  const Code code = GetWriteableFieldIndices(userLevel, indices);
  if (code != kOk) return code;
  GetFieldNames(indices, names);
  return kOk;
}

Code KestDatabase::CheckFieldReadable(std::int8_t userLevel, const BString& fieldName,
                                      std::int32_t& index) const {
  FieldInfo info;
  std::int32_t found = 0;
  // The name is looked up before any level, so an unknown field gives ErrBadName even to a user
  // who may not use GetFields.
  if (!FindField(fieldName, info, found)) return ErrBadName;
  if (!levels.IsAllowed(userLevel, kGetFields) || userLevel < info.readLevel ||
      info.neverReadable) {
    return ErrLevel;
  }
  // Written only on success; the caller's index survives a refusal.
  index = found;
  return kOk;
}

// Covers the base class members only; a derived class must set up its own table and counters in
// the clone.
void KestDatabase::CopyDescriptionTo(KestDatabase& clone) const {
  clone.fields = fields;
  clone.name = name;
  clone.levels = levels;
}

}  // namespace kest::db
