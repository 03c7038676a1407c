// fuzz-deps: kest_db_engine
// Opens an arbitrary table and index (input: 2-byte little-endian length of the .dbf bytes, the
// .dbf bytes, then the .cdx bytes, if any) from memory and, when the open succeeds, reads every
// field, moves through record and tag order, seeks, checks, and makes a change and a pack.
#include <cstddef>
#include <cstdint>
#include <string>

#include "db/engine/engine_result.h"
#include "db/engine/memory_file_system.h"
#include "db/engine/table.h"

using namespace kest::db::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t dbfLength = data[0] | static_cast<size_t>(data[1]) << 8;
  if (dbfLength > size - 2) dbfLength = size - 2;
  MemoryFileSystem fs;
  fs.Put("t.dbf", std::string(reinterpret_cast<const char*>(data + 2), dbfLength));
  if (2 + dbfLength < size)
    fs.Put("t.cdx",
           std::string(reinterpret_cast<const char*>(data + 2 + dbfLength), size - 2 - dbfLength));
  Context ctx(fs);
  int rc;
  auto t = Table::Open(ctx, "t.dbf", &rc);
  if (!t) return 0;
  double sum = 0;
  int steps = 0;
  for (rc = t->Top(); rc == kOk && steps < 500; rc = t->Skip(1), ++steps) {
    for (int j = 1; j <= t->FieldCount(); ++j) {
      sum += t->ReadNumber(j) + static_cast<double>(t->FieldBytes(j).size()) + t->Field(j).width;
    }
  }
  for (const auto& tag : t->Tags()) {
    if (t->SelectTag(tag.name) != kOk) continue;
    steps = 0;
    for (rc = t->Top(); rc == kOk && steps < 500; rc = t->Skip(1), ++steps)
      sum += static_cast<double>(t->RecNo());
    (void)t->Skip(-3);
    (void)t->Seek("a");
    (void)t->Seek("");
    (void)t->Seek("19991231");
  }
  std::vector<std::string> problems;
  (void)t->Check(&problems);
  t->SelectRecordOrder();
  if (t->AppendBlank() == kOk && t->Lock(t->RecNo()) == kOk) {
    for (int j = 1; j <= t->FieldCount(); ++j) (void)t->WriteText(j, "x");
    (void)t->Unlock();
  }
  if (t->Go(1) == kOk && t->Lock(1) == kOk) (void)t->Delete();
  (void)t->Pack();
  (void)t->Close();
  return sum == 0.5 ? 1 : 0;
}
