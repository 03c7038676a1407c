// KestDatabase: the engine-independent part of a database handle: the name
// clients select it by, its fields in table order with their read and write
// levels, the levels of the sixteen database commands, and the access checks
// built on them. The table operations are KestDatabaseCB's. A handle owns all
// of this by value; FieldInfos() and GetLevels() refer into it and stay valid
// while the handle lives (Open appends fields, so take them after opening).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "config/command_level_table.h"
#include "db/field_info.h"
#include "foundation/b_string.h"
#include "foundation/error_codes.h"

namespace kest::db {

class KestDatabase {
 public:
  // The database commands that have a level of their own, in the order of
  // their positions in GetLevels(). SelectDatabase is not here: the movie's
  // own command levels govern it.
  // clang-format off
#define KEST_DATABASE_LEVELS(X) \
  X(GetReadableFieldList) \
  X(GetWriteableFieldList) \
  X(GetFields) \
  X(SetFields) \
  X(GetRecords) \
  X(AppendRecord) \
  X(DeleteRecord) \
  X(IsRecordDeleted) \
  X(RecallRecord) \
  X(Pack) \
  X(LockRecord) \
  X(UnlockRecord) \
  X(GetRecordCount) \
  X(GoToRecord) \
  X(Skip) \
  X(SelectTag)
  enum Command : std::int32_t {
#define KEST_LEVEL_POSITION(name) k##name,
    KEST_DATABASE_LEVELS(KEST_LEVEL_POSITION)
#undef KEST_LEVEL_POSITION
    kCommandCount
  };
  // clang-format on
  static constexpr std::int8_t kDefaultLevel = 20;

  // Fills the command levels: all sixteen at level 20, named as the commands.
  // Throws SException when the table cannot be built.
  KestDatabase();
  KestDatabase(const KestDatabase&) = delete;
  KestDatabase& operator=(const KestDatabase&) = delete;
  virtual ~KestDatabase();

  // Sets the name from the configured path: what follows its last "\" or "/"
  // (the whole path when it has neither). ErrDatabase when that is empty.
  [[nodiscard]] virtual Code Open(const BString& path);

  // Table operations. Field indices run from 1 to the number of fields.
  [[nodiscard]] virtual Code Close() = 0;
  [[nodiscard]] virtual Code GetNumber(std::int32_t index, double& out) = 0;
  [[nodiscard]] virtual Code GetText(std::int32_t index, BString& out) = 0;
  [[nodiscard]] virtual Code SetNumber(std::int32_t index, double value) = 0;
  [[nodiscard]] virtual Code SetText(std::int32_t index, const BString& text) = 0;
  // A second handle on the same table with its own position, tag, record
  // buffer and lock; null when none can be made. The caller owns it.
  virtual std::unique_ptr<KestDatabase> Clone() = 0;
  [[nodiscard]] virtual Code AppendBlank() = 0;
  [[nodiscard]] virtual Code Delete() = 0;
  virtual bool IsDeleted() = 0;
  [[nodiscard]] virtual Code Recall() = 0;
  [[nodiscard]] virtual Code Pack() = 0;
  [[nodiscard]] virtual Code Lock() = 0;
  [[nodiscard]] virtual Code Unlock() = 0;
  virtual bool IsLocked() const = 0;
  [[nodiscard]] virtual Code GetRecordCount(std::int32_t& count) = 0;
  [[nodiscard]] virtual Code GoTo(std::int32_t n) = 0;
  [[nodiscard]] virtual Code Skip(std::int32_t n) = 0;
  [[nodiscard]] virtual Code SelectTag(const BString& tagName) = 0;
  [[nodiscard]] virtual Code Seek(const BString& text) = 0;

  // Fields and access.
  // GetFieldIndex, then GetFieldInfo; false when no field has the name.
  virtual bool FindField(const BString& fieldName, FieldInfo& info, std::int32_t& index) const;
  // False for an index outside 1 to the number of fields.
  virtual bool GetFieldInfo(std::int32_t index, FieldInfo& out) const;
  virtual bool SetFieldInfo(std::int32_t index, const FieldInfo& info);
  // ErrLevel unless the user may use GetReadableFieldList; else the names of
  // the fields the user may read, in table order.
  [[nodiscard]] virtual Code GetReadableFieldList(std::int8_t userLevel,
                                                  std::vector<BString>& names) const;
  [[nodiscard]] virtual Code GetReadableFieldIndices(std::int8_t userLevel,
                                                     std::vector<std::int32_t>& indices) const;
  [[nodiscard]] virtual Code GetWriteableFieldList(std::int8_t userLevel,
                                                   std::vector<BString>& names) const;
  [[nodiscard]] virtual Code GetWriteableFieldIndices(std::int8_t userLevel,
                                                      std::vector<std::int32_t>& indices) const;
  virtual const BString& GetName() const { return name; }
  // The first field whose name equals fieldName without regard to ASCII case,
  // counted from 1; 0 when none does.
  virtual std::int32_t GetFieldIndex(const BString& fieldName) const;
  virtual const std::vector<FieldInfo>& FieldInfos() const { return fields; }
  virtual config::CommandLevelTable& GetLevels() { return levels; }
  virtual const config::CommandLevelTable& GetLevels() const { return levels; }
  // ErrBadName when no field has the name; ErrLevel unless the user may use
  // GetFields and read that field; else 0 and the field's index.
  [[nodiscard]] virtual Code CheckFieldReadable(std::int8_t userLevel, const BString& fieldName,
                                                std::int32_t& index) const;
  // Ascending indices of the fields whose read level (write flag clear) or
  // write level (set) the user reaches; never-readable fields are not readable.
  [[nodiscard]] virtual Code GetAccessibleFieldIndices(std::int8_t userLevel,
                                                       std::vector<std::int32_t>& indices,
                                                       bool write) const;
  // The names of the given fields, in the order given; an index outside the
  // table gives an empty name.
  virtual void GetFieldNames(const std::vector<std::int32_t>& indices,
                             std::vector<BString>& names) const;

  // The name a configured path gives a database: the text after its last "\"
  // or "/", the whole path when it has neither.
  static BString NameOfPath(const BString& path);

 protected:
  // Copies name, fields and levels into a new clone.
  void CopyDescriptionTo(KestDatabase& clone) const;

  std::vector<FieldInfo> fields;
  BString name;
  config::CommandLevelTable levels;
};

}  // namespace kest::db
