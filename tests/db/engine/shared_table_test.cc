// One table shared the way server users and the operator's tool share it: handles of one engine
// context, and a second context for another program. A change made through one handle is never
// lost by another, the index follows every change, locks exclude each other on a file that may
// only be read, and a journal left by a writer that died is rolled back before the next write.
#include <gtest/gtest.h>

#include "db/engine/engine_result.h"
#include "db/engine/engine_test_support.h"
#include "db/engine/memory_file_system.h"
#include "db/engine/posix_file_system.h"
#include "db/engine/table.h"

namespace kest::db::engine {
namespace {

using testing::Text;

class SharedTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kOk, Table::Create(ctx_, "t.dbf", 0x03, {{"A", 'C', 8, 0}, {"B", 'C', 8, 0}}));
    auto t = Open(ctx_);
    ASSERT_TRUE(t);
    ASSERT_EQ(kOk, t->CreateTag("A", "A", true));
    ASSERT_EQ(kOk, t->CreateTag("B", "UPPER(B)", false));
    for (const char* a : {"a1", "a2", "a3"}) {
      ASSERT_EQ(kOk, t->AppendBlank());
      ASSERT_EQ(kOk, testing::Put(*t, {a, std::string("b") + a}));
    }
  }
  std::unique_ptr<Table> Open(Context& ctx) {
    int rc = -100;
    auto t = Table::Open(ctx, "t.dbf", &rc);
    EXPECT_EQ(kOk, rc) << ResultText(rc);
    return t;
  }
  // Every record as "A|B" (deleted ones marked *), after Check accepted the table and its tags.
  std::string State() {
    Context ctx(fs_);
    auto t = Open(ctx);
    if (!t) return "no table";
    std::vector<std::string> problems;
    if (t->Check(&problems) != kOk) return "check: " + problems.front();
    std::string s;
    for (int rc = t->Top(); rc == kOk; rc = t->Skip(1))
      s += (t->Deleted() ? "*" : "") + Text(*t, 1) + "|" + Text(*t, 2) + " ";
    return s;
  }

  MemoryFileSystem fs_;
  Context ctx_{fs_};
  Context other_{fs_};  // another program on the same files
};

TEST_F(SharedTableTest, ALockReadsTheRecordAgainSoNoChangeIsLost) {
  struct Row {
    const char* name;
    bool otherProgram;  // B in a second context rather than a clone
    bool markDeleted;   // A deletes instead of setting field B
    const char* state;
  } rows[] = {
      {"clone sets another field", false, false, "x1|new a2|ba2 a3|ba3 "},
      {"other program sets another field", true, false, "x1|new a2|ba2 a3|ba3 "},
      {"clone, then a delete", false, true, "*x1|ba1 a2|ba2 a3|ba3 "},
      {"other program, then a delete", true, true, "*x1|ba1 a2|ba2 a3|ba3 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs_ = MemoryFileSystem();
    SetUp();
    {
      auto a = Open(ctx_);
      ASSERT_EQ(1, a->RecNo());  // A holds record 1 as it was
      int rc = kOk;
      auto b = row.otherProgram ? Open(other_) : a->Clone(&rc);
      ASSERT_TRUE(b);
      ASSERT_EQ(kOk, b->Lock(1));
      ASSERT_EQ(kOk, b->WriteText(1, "x1"));
      ASSERT_EQ(kOk, b->Unlock());
      ASSERT_EQ(kOk, a->Lock(1));
      EXPECT_EQ("x1", Text(*a, 1)) << "the lock shows B's change";
      ASSERT_EQ(kOk, row.markDeleted ? a->Delete() : a->WriteText(2, "new"));
      ASSERT_EQ(kOk, a->Unlock());
    }
    EXPECT_EQ(row.state, State());
  }
}

TEST_F(SharedTableTest, AChangeBehindTheIndexsBackFailsTheWriteInsteadOfCorruptingTheTag) {
  auto a = Open(ctx_);
  // Another program rewrites record 1's key without touching the index.
  std::string bytes;
  ASSERT_TRUE(fs_.Get("t.dbf", &bytes));
  size_t at = bytes.find("a1      ");
  ASSERT_NE(std::string::npos, at);
  bytes.replace(at, 2, "zz");
  fs_.Put("t.dbf", bytes);
  ASSERT_EQ(kOk, a->Lock(1));
  ASSERT_EQ(kOk, a->WriteText(1, "q1"));
  EXPECT_EQ(kErrIndexCorrupt, a->Unlock()) << "the stored key zz is not in the tag";
  a.reset();
  EXPECT_EQ(0u, State().find("check: tag A")) << State();
}

TEST_F(SharedTableTest, AJournalLeftByADeadWriterIsRolledBackByTheNextWriter) {
  auto survivor = Open(ctx_);
  const std::string before = State();
  // A second program appends a record in one write batch and dies at each of its writes in turn:
  // from the failing write on nothing more of it reaches the files, so its journal stays behind.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    bool done = false;
    {
      auto dying = Open(other_);
      ASSERT_TRUE(dying);
      fs_.FailWriteAfter(n);
      int rc = dying->BeginAppend();
      if (rc == kOk) rc = dying->WriteText(1, "a0");
      if (rc == kOk) rc = dying->Unlock();
      done = rc == kOk && !fs_.Failing();
    }
    fs_.ClearFault();
    if (done) break;
    ASSERT_LT(n, 100);
    // The survivor, opened before, writes next: the half-done append must not stay.
    ASSERT_EQ(kOk, survivor->Go(2));
    ASSERT_EQ(kOk, survivor->Lock(2));
    ASSERT_EQ(kOk, survivor->WriteText(2, "fixed"));
    ASSERT_EQ(kOk, survivor->Unlock());
    EXPECT_EQ("a1|ba1 a2|fixed a3|ba3 ", State());
    ASSERT_EQ(kOk, survivor->Lock(2));
    ASSERT_EQ(kOk, survivor->WriteText(2, "ba2"));
    ASSERT_EQ(kOk, survivor->Unlock());
    ASSERT_EQ(before, State());
  }
  EXPECT_EQ("a1|ba1 a2|ba2 a3|ba3 a0| ", State());
}

// The POSIX file system, but every file opens read only, as when the server may not write it.
class ReadOnlyFiles : public FileSystem {
 public:
  int Open(const std::string& path, Mode mode, std::unique_ptr<File>* out) override {
    if (mode != Mode::kReadOnly) return kErrOpen;
    return PosixFileSystem::Instance().Open(path, mode, out);
  }
  bool Exists(const std::string& path) override { return PosixFileSystem::Instance().Exists(path); }
  int Remove(const std::string&) override { return kErrIo; }
  std::string Identity(const std::string& path) override {
    return PosixFileSystem::Instance().Identity(path);
  }
  void Backoff() override {}
};

TEST(ReadOnlyTableTest, RecordLocksStillExcludeEachOther) {
  testing::TempFolder dir;
  const std::string path = dir.File("t.dbf");
  {
    Context writer;
    ASSERT_EQ(kOk, Table::Create(writer, path, 0x03, {{"A", 'C', 4, 0}}));
    int rc;
    auto t = Table::Open(writer, path, &rc);
    ASSERT_EQ(kOk, t->AppendBlank());
    ASSERT_EQ(kOk, t->AppendBlank());
  }
  ReadOnlyFiles files;
  Context users(files), tool(files);
  int rc;
  auto a = Table::Open(users, path, &rc);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->ReadOnly());
  auto b = a->Clone(&rc);
  auto c = Table::Open(tool, path, &rc);
  ASSERT_TRUE(b && c);
  EXPECT_EQ(kOk, a->Lock(1));
  EXPECT_EQ(kLocked, b->Lock(1));
  EXPECT_EQ(kLocked, c->Lock(1));
  EXPECT_EQ(kOk, b->Lock(2)) << "another record is free";
  EXPECT_EQ(kOk, a->Unlock());
  EXPECT_EQ(kOk, c->Lock(1));
  EXPECT_EQ(kLocked, a->Lock(1));
}

}  // namespace
}  // namespace kest::db::engine
