// Fault-injection sweep: the N-th write fails (and every write after it, as if the program died)
// during an append, a write-back, a deletion, a pack, a tag creation, a bulk append and a
// reindex, for N = 1, 2, ... until the operation gets through. Reopening must give a table and
// index that Check accepts, holding exactly the state before the operation or the state after
// it. The same sweep with syncing on then also cuts the power at that moment: every write not
// yet synced is lost, and the table must still be old or new.
#include <gtest/gtest.h>

#include <functional>

#include "db/engine/engine_result.h"
#include "db/engine/engine_test_support.h"
#include "db/engine/memory_file_system.h"
#include "db/engine/table.h"

namespace kest::db::engine {
namespace {

void MakeTableUnsynced(MemoryFileSystem& fs);

// Records (deletion mark and bytes) and the record order of every tag.
std::string State(MemoryFileSystem& fs) {
  Context ctx(fs);
  int rc;
  auto t = Table::Open(ctx, "f.dbf", &rc);
  if (!t) return std::string("open failed: ") + ResultText(rc);
  std::vector<std::string> problems;
  if (t->Check(&problems) != kOk) return "check failed: " + problems.front();
  std::string s = "count " + std::to_string(t->RecCount()) + "\n";
  for (int r = t->Top(); r == kOk; r = t->Skip(1)) {
    s += t->Deleted() ? "*" : " ";
    for (int j = 1; j <= t->FieldCount(); ++j) s += std::string(t->FieldBytes(j)) + "|";
    s += "\n";
  }
  for (const auto& tag : t->Tags()) {
    s += tag.name + ":";
    (void)t->SelectTag(tag.name);
    for (int r = t->Top(); r == kOk; r = t->Skip(1)) s += " " + std::to_string(t->RecNo());
    s += "\n";
  }
  return s;
}

// Makes the table; every file is then on the disk, as if synced.
void MakeTable(MemoryFileSystem& fs) {
  MakeTableUnsynced(fs);
  for (const char* path : {"f.dbf", "f.cdx"}) {
    std::string bytes;
    if (fs.Get(path, &bytes)) fs.Put(path, bytes);
  }
}

void MakeTableUnsynced(MemoryFileSystem& fs) {
  Context ctx(fs);
  ASSERT_EQ(kOk, Table::Create(ctx, "f.dbf", 0x03, {{"K", 'C', 40, 0}, {"N", 'N', 6, 0}}));
  int rc;
  auto t = Table::Open(ctx, "f.dbf", &rc);
  ASSERT_EQ(kOk, rc);
  ASSERT_EQ(kOk, t->CreateTag("K", "K", true));
  ASSERT_EQ(kOk, t->CreateTag("N", "N", false));
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(kOk, t->AppendBlank());
    ASSERT_EQ(kOk, t->Lock(t->RecNo()));
    ASSERT_EQ(kOk, t->WriteText(1, "key" + std::to_string((i * 7919) % 40)));
    ASSERT_EQ(kOk, t->WriteNumber(2, i % 5));
    if (i % 3 == 0) {
      ASSERT_EQ(kOk, t->Delete());
    }
    ASSERT_EQ(kOk, t->Unlock());
  }
}

struct Operation {
  const char* name;
  std::function<int(Table&)> run;
};

// Three new records for a bulk append, laid out by the table itself.
std::string NewRecords(Table& t) {
  std::string records;
  for (const char* key : {"bulk one", "bulk two", "bulk three"}) {
    if (t.BeginAppend() != kOk || t.WriteText(1, key) != kOk) return "";
    records += t.RecordBytes();
    t.Discard();
  }
  return records;
}

void Sweep(bool powerCut) {
  const Operation operations[] = {
      {"append", [](Table& t) { return t.AppendBlank(); }},
      {"write-back",
       [](Table& t) {
         int rc = t.Go(5);
         if (rc == kOk) rc = t.Lock(5);
         if (rc == kOk) rc = t.WriteText(1, "a changed key that moves");
         if (rc == kOk) rc = t.WriteNumber(2, 99);
         return rc == kOk ? t.Unlock() : rc;
       }},
      {"delete",
       [](Table& t) {
         int rc = t.Go(2);
         if (rc == kOk) rc = t.Lock(2);
         if (rc == kOk) rc = t.Delete();
         return rc == kOk ? t.Unlock() : rc;
       }},
      {"pack", [](Table& t) { return t.Pack(); }},
      {"create tag", [](Table& t) { return t.CreateTag("KN", "UPPER(K)+STR(N,6)", false); }},
      {"bulk append", [](Table& t) { return t.AppendRecords(NewRecords(t), nullptr); }},
      {"rebuild index",
       [](Table& t) {
         return t.RebuildIndex({{"K", "K", true}, {"N2", "STR(N,6)", false}});
       }},
  };
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    MemoryFileSystem reference;
    MakeTable(reference);
    const std::string before = State(reference);
    {
      Context ctx(reference);
      int rc;
      auto t = Table::Open(ctx, "f.dbf", &rc);
      ASSERT_EQ(kOk, op.run(*t));
    }
    const std::string after = State(reference);
    ASSERT_NE(before, after);
    bool succeeded = false;
    int n = 1;
    for (; n < 200 && !succeeded; ++n) {
      SCOPED_TRACE("failing write " + std::to_string(n));
      MemoryFileSystem fs;
      MakeTable(fs);
      {
        Context ctx(fs);
        ctx.SetDurable(powerCut);
        int rc;
        auto t = Table::Open(ctx, "f.dbf", &rc);
        ASSERT_EQ(kOk, rc);
        fs.FailWriteAfter(n);
        succeeded = op.run(*t) == kOk;
      }  // closing may try (and fail) to write too
      bool died = fs.Failing();
      if (powerCut) fs.PowerCut();
      fs.ClearFault();
      std::string state = State(fs);
      if (succeeded && !died) {
        EXPECT_EQ(after, state);
      } else {
        EXPECT_TRUE(state == before || state == after) << state;
        succeeded = false;
      }
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GT(n, 3) << "the operation should need a journal and several data writes";
  }
}

TEST(FaultInjectionTest, FailedWritesLeaveTheOldOrTheNewState) { Sweep(false); }

TEST(FaultInjectionTest, WithSyncingOnAPowerCutLeavesTheOldOrTheNewState) { Sweep(true); }

TEST(FaultInjectionTest, WithSyncingOffAPowerCutMayLoseAnAcknowledgedChange) {
  // What the default promises, and what it does not: the change below was acknowledged, yet
  // the power cut takes it away (the journal was never synced either, so nothing is rolled back).
  MemoryFileSystem fs;
  MakeTable(fs);
  const std::string before = State(fs);
  {
    Context ctx(fs);
    int rc;
    auto t = Table::Open(ctx, "f.dbf", &rc);
    ASSERT_EQ(kOk, t->AppendBlank());
  }
  fs.PowerCut();
  EXPECT_EQ(before, State(fs));
}

}  // namespace
}  // namespace kest::db::engine
