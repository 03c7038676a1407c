/*
 * Builds a table file through the engine in one pass (create, reopen, tags, records, close), and
 * can patch a field's type byte in the closed file afterwards. A failed ASSERT returns only from
 * the helper it is in, so the caller runs on unless it checks for a fatal failure.
 */
#include "support/table_builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "db/engine/context.h"
#include "db/engine/engine_result.h"
#include "db/engine/table.h"

namespace kest::testing {

void CreateTable(const std::string& path, const std::vector<TableField>& fields,
                 const std::vector<std::pair<std::string, std::string>>& tags,
                 const std::vector<std::vector<std::string>>& records) {
  db::engine::Context context;
  std::vector<db::engine::FieldSpec> specs;
  for (const TableField& f : fields) {
    specs.push_back(db::engine::FieldSpec{f.name, f.type, f.width, f.decimals});
  }
  ASSERT_EQ(db::engine::Table::Create(context, path, 0x03, specs), db::engine::kOk) << path;
  int result = 0;
  std::unique_ptr<db::engine::Table> table = db::engine::Table::Open(context, path, &result);
  ASSERT_NE(table, nullptr) << db::engine::ResultText(result);
  for (const auto& [name, expression] : tags) {
    ASSERT_EQ(table->CreateTag(name, expression, false), db::engine::kOk) << name;
  }
  for (const std::vector<std::string>& record : records) {
    ASSERT_EQ(table->AppendBlank(), db::engine::kOk);
    ASSERT_EQ(table->Lock(table->RecNo()), db::engine::kOk);
    for (std::size_t j = 0; j < record.size(); ++j) {
      // Fields count from 1, hence j + 1. A record shorter than the field list leaves its last
      // fields as AppendBlank made them.
      ASSERT_EQ(table->WriteText(static_cast<int>(j) + 1, record[j]), db::engine::kOk) << record[j];
    }
    ASSERT_EQ(table->Unlock(), db::engine::kOk);
  }
  ASSERT_EQ(table->Close(), db::engine::kOk);
}

void SetFieldType(const std::string& path, int j, char type) {
  // Opening with in and out together keeps the existing contents and requires the file to exist.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file.good()) << path;
  // The field descriptors follow the 32-byte header, 32 bytes each, with the
  // type letter at offset 11.
  file.seekp(32 + 32 * (j - 1) + 11);
  // For j = 2 this overwrites byte 32 + 32 + 11 = 75.
  file.put(type);
  ASSERT_TRUE(file.good());
}

}  // namespace kest::testing
