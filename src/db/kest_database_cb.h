// KestDatabaseCB: a database handle on our own xBase engine. It owns its table
// cell (the engine's handle: position, selected tag, record buffer, record
// lock); Clone makes an independent handle on the same table, owned by the
// caller. Every handle shares the one process-wide engine context, made with
// the first handle and released with the last. The owner calls Close before
// destroying a handle; a closed handle refuses every table operation.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "db/kest_database.h"

namespace kest::db {

namespace engine {
class Table;
}

class KestDatabaseCB : public KestDatabase {
 public:
  // Levels at their defaults, no table yet. Throws SException(ErrDatabase)
  // when the engine context cannot be made.
  KestDatabaseCB();
  ~KestDatabaseCB() override;

  // Opens the table at path and lists its fields, every level at 20. Any
  // failure logs the problem-opening message with the path and returns its code.
  [[nodiscard]] Code Open(const BString& path) override;
  // Writes pending changes and closes the table; 0 when there is none.
  [[nodiscard]] Code Close() override;

  // Values. Text loses its trailing spaces (a date reads as CCYYMMDD). A text
  // longer than the field, a number too wide for it and a write that lock
  // enforcement refuses give ErrDatabase and leave the field as it was.
  [[nodiscard]] Code GetNumber(std::int32_t index, double& out) override;
  [[nodiscard]] Code GetText(std::int32_t index, BString& out) override;
  [[nodiscard]] Code SetNumber(std::int32_t index, double value) override;
  [[nodiscard]] Code SetText(std::int32_t index, const BString& text) override;

  // The clone starts on the table's first record in record order, unlocked.
  std::unique_ptr<KestDatabase> Clone() override;

  // Records. Every movement, a new Lock and Unlock first give up this handle's
  // record lock; Delete and Recall need it (ErrNotLocked).
  [[nodiscard]] Code AppendBlank() override;
  [[nodiscard]] Code Delete() override;
  bool IsDeleted() override;
  [[nodiscard]] Code Recall() override;
  [[nodiscard]] Code Pack() override;
  // ErrNoRecord when there is no current record; ErrRecordLocked when another
  // handle holds it.
  [[nodiscard]] Code Lock() override;
  [[nodiscard]] Code Unlock() override;
  bool IsLocked() const override { return locked; }
  [[nodiscard]] Code GetRecordCount(std::int32_t& count) override;
  // The n-th record of the current order (n of 1 or less: the first); counts
  // records in the selected tag's order, not record numbers.
  [[nodiscard]] Code GoTo(std::int32_t n) override;
  [[nodiscard]] Code Skip(std::int32_t n) override;
  // A name no tag has selects record-number order; that is no failure.
  [[nodiscard]] Code SelectTag(const BString& tagName) override;
  // 0 when a key of the selected tag begins with text.
  [[nodiscard]] Code Seek(const BString& text) override;

  engine::Table* GetTableCell() const { return tableCell.get(); }
  void SetTableCell(std::unique_ptr<engine::Table> cell);
  std::int32_t GetFieldCount() const { return fieldCount; }
  void SetFieldCount(std::int32_t count) { fieldCount = count; }
  // Engine result (see engine_result.h) to the system's code.
  static Code MapEngineResult(int result);
  // Gives up this handle's record lock; 0 when it holds none.
  [[nodiscard]] Code ReleaseLock();

  // The first handle whose name equals name without regard to ASCII case, or
  // null.
  // True when both handles are open on the same table file, whatever paths
  // opened them.
  bool SameTableAs(const KestDatabaseCB& other) const;

  static KestDatabaseCB* FindByName(const std::vector<std::unique_ptr<KestDatabaseCB>>& list,
                                    const BString& name);

 private:
  // Counts this handle as a user of the engine context, making it if needed.
  void AttachEngine();
  void DetachEngine();
  // ErrDatabase without a table; ErrNoMemory for an index outside the table.
  Code CheckIndex(std::int32_t index) const;

  std::unique_ptr<engine::Table> tableCell;
  std::int32_t fieldCount = 0;
  bool locked = false;
};

}  // namespace kest::db
