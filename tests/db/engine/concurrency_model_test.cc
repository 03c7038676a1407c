// Model test of one table shared by several handles: clones in one engine context (server
// users) and handles of a second context (the operator's tool, another program). Seeded random
// sequences of lock, set, append, delete, recall, pack, moves (by record number and by a seek on
// the unique tag) and unlock run against the table;
// after every step the records in the file, every tag (as Check validates them) and what each
// handle shows must agree with a simple model of what each acknowledged change left. A failure
// prints the seed and the steps that led to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "db/engine/engine_result.h"
#include "db/engine/memory_file_system.h"
#include "db/engine/table.h"

namespace kest::db::engine {
namespace {

constexpr int kKeyWidth = 4;

struct Record {
  std::string key;  // blank padded to kKeyWidth
  int value = 0;
  bool deleted = false;
  bool operator==(const Record&) const = default;
};

struct HandleModel {
  std::unique_ptr<Table> table;
  int context = 0;        // 0: the server's, 1: the other program's
  long recno = 0;         // 0: after the last record
  bool viewFresh = true;  // the buffer was read since the record last changed elsewhere
  std::set<long> locks;
};

std::string Pad(std::string key) {
  key.resize(kKeyWidth, ' ');
  return key;
}

class ConcurrencyModel {
 public:
  explicit ConcurrencyModel(uint32_t seed) : rng_(seed) {
    contexts_[0] = std::make_unique<Context>(fs_);
    contexts_[1] = std::make_unique<Context>(fs_);
    EXPECT_EQ(kOk, Table::Create(*contexts_[0], "t.dbf", 0x03,
                                 {{"K", 'C', kKeyWidth, 0}, {"V", 'N', 5, 0}}));
    int rc;
    auto t = Table::Open(*contexts_[0], "t.dbf", &rc);
    EXPECT_EQ(kOk, t->CreateTag("K", "K", true));
    EXPECT_EQ(kOk, t->CreateTag("V", "V", false));
    EXPECT_EQ(kOk, t->CreateTag("UK", "UPPER(K)+STR(V,5)", false));
    t.reset();
    const int count = 2 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < count; ++i) {
      HandleModel h;
      h.context = i == 0 ? 0 : static_cast<int>(rng_() % 2);
      if (i > 0 && h.context == handles_[0].context) {
        h.table = handles_[0].table->Clone(&rc);
      } else {
        h.table = Table::Open(*contexts_[h.context], "t.dbf", &rc);
      }
      EXPECT_EQ(kOk, rc);
      handles_.push_back(std::move(h));
    }
  }

  // One random step; false when the table or a handle disagrees with the model.
  bool Step() {
    const int op = static_cast<int>(rng_() % 100);
    // Changes mostly go to a handle that holds the lock of its record, as a client's would.
    std::vector<size_t> holders;
    for (size_t i = 0; i < handles_.size(); ++i) {
      if (handles_[i].locks.count(handles_[i].recno) != 0) holders.push_back(i);
    }
    const bool change = op >= 14 && op < 56 && !(op >= 34 && op < 44);
    const size_t who = change && !holders.empty() && rng_() % 4 != 0
                           ? holders[rng_() % holders.size()]
                           : rng_() % handles_.size();
    HandleModel& h = handles_[who];
    std::string name;
    int want = kOk, got = kOk;
    const long count = static_cast<long>(records_.size());
    if (op < 14) {
      name = "lock";
      if (h.recno < 1 || h.recno > count) {
        want = kErrNoRecord;
      } else if (HeldByOther(who, h.recno)) {
        want = kLocked;
      }
      got = h.table->Lock(h.recno);
      if (want == kOk) {
        h.locks.insert(h.recno);
        h.viewFresh = true;
      }
    } else if (op < 34) {
      const bool key = rng_() % 2 == 0;
      const std::string k = Key();
      const int v = static_cast<int>(rng_() % 50);
      name = key ? "set K=" + k : "set V=" + std::to_string(v);
      bool mine = h.recno >= 1 && h.locks.count(h.recno) != 0;
      want = mine ? kOk : (h.recno == 0 ? kErrNoRecord : kErrNotLocked);
      got = key ? h.table->WriteText(1, k) : h.table->WriteNumber(2, v);
      if (got == want && want == kOk) {
        // Acknowledged when the record is written back.
        Record next = records_[static_cast<size_t>(h.recno - 1)];
        if (key) next.key = Pad(k);
        if (!key) next.value = v;
        int written = h.table->Unlock();
        int expected = key && KeyTaken(next.key, h.recno) ? kUnique : kOk;
        h.locks.clear();
        if (written != expected) return Fail(name + " then unlock", expected, written);
        if (expected == kOk) Changed(h.recno, next);
        want = got;
      }
    } else if (op < 44) {
      name = "unlock";
      got = h.table->Unlock();
      h.locks.clear();
    } else if (op < 56) {
      const bool deleting = rng_() % 3 != 0;
      name = deleting ? "delete" : "recall";
      bool mine = h.recno >= 1 && h.locks.count(h.recno) != 0;
      want = mine ? kOk : (h.recno == 0 ? kErrNoRecord : kErrNotLocked);
      got = deleting ? h.table->Delete() : h.table->Recall();
      if (want == kOk) {
        Record next = records_[static_cast<size_t>(h.recno - 1)];
        next.deleted = deleting;
        Changed(h.recno, next);
      }
    } else if (op < 68) {
      const bool blank = rng_() % 4 == 0;
      const std::string k = blank ? "" : Key();
      const int v = static_cast<int>(rng_() % 50);
      name = blank ? "append blank" : "append K=" + k + " V=" + std::to_string(v);
      Record next{Pad(k), blank ? 0 : v, false};
      want = KeyTaken(next.key, 0) ? kUnique : kOk;
      if (blank) {
        got = h.table->AppendBlank();
      } else {
        got = h.table->BeginAppend();
        if (got == kOk) got = h.table->WriteText(1, k);
        if (got == kOk) got = h.table->WriteNumber(2, v);
        if (got == kOk) got = h.table->Unlock();
      }
      if (!blank) h.locks.clear();  // the tool's append ends with Unlock
      if (want == kOk) {
        records_.push_back(next);
        h.recno = static_cast<long>(records_.size());
        h.viewFresh = true;
      } else if (!blank) {
        h.recno = 0;  // the tool's pending append is dropped with the handle after the end
      }
    } else if (op < 73) {
      name = "pack";
      h.locks.clear();
      bool others = false;
      for (size_t i = 0; i < handles_.size(); ++i)
        others = others || (i != who && !handles_[i].locks.empty());
      want = others ? kLocked : kOk;
      got = h.table->Pack();
      if (want == kOk) {
        std::vector<Record> kept;
        for (const Record& r : records_) {
          if (!r.deleted) kept.push_back(r);
        }
        records_ = kept;
        for (HandleModel& other : handles_) {
          if (other.context == h.context) {
            other.recno = records_.empty() ? 0 : 1;
            other.viewFresh = true;
          } else {
            other.viewFresh = false;  // its record number now names another record
          }
        }
      }
    } else if (op < 85) {
      const long target = static_cast<long>(rng_() % (records_.size() + 2));
      name = "go " + std::to_string(target);
      want = target >= 1 && target <= count ? kOk : kErrNoRecord;
      got = h.table->Go(target);
      if (want == kOk) {
        h.recno = target;
        h.viewFresh = true;
      }
    } else if (op < 88) {
      // By the unique tag: the first key not below the one sought, then record order again.
      const std::string k = Key();
      name = "seek " + k;
      long found = 0;
      for (size_t i = 0; i < records_.size(); ++i) {
        const std::string& key = records_[i].key;
        if (key >= Pad(k) && (found == 0 || key < records_[static_cast<size_t>(found - 1)].key))
          found = static_cast<long>(i) + 1;
      }
      want = found == 0                                               ? kEof
             : records_[static_cast<size_t>(found - 1)].key == Pad(k) ? kOk
                                                                      : kAfter;
      got = h.table->SelectTag("K");
      if (got == kOk) got = h.table->SeekExact(k);
      h.table->SelectRecordOrder();
      h.recno = found;
      h.viewFresh = true;
    } else if (op < 92) {
      name = "top";
      want = count == 0 ? kEof : kOk;
      got = h.table->Top();
      h.recno = count == 0 ? 0 : 1;
      h.viewFresh = true;
    } else {
      name = "skip 1";
      long from = h.recno == 0 || h.recno > count ? count + 1 : h.recno;
      want = from + 1 > count ? kEof : kOk;
      got = h.table->Skip(1);
      h.recno = want == kOk ? from + 1 : 0;
      h.viewFresh = true;
    }
    log_ += "h" + std::to_string(who) + " " + name + " -> " + ResultText(got) + "\n";
    if (got != want) return Fail(name, want, got);
    return Agrees();
  }

  const std::string& Log() const { return log_; }

 private:
  std::string Key() { return "k" + std::to_string(rng_() % 20); }

  bool HeldByOther(size_t who, long recno) const {
    for (size_t i = 0; i < handles_.size(); ++i) {
      if (i != who && handles_[i].locks.count(recno) != 0) return true;
    }
    return false;
  }
  // A unique key is taken by any record but the one being changed, deleted ones included.
  bool KeyTaken(const std::string& key, long except) const {
    for (size_t i = 0; i < records_.size(); ++i) {
      if (static_cast<long>(i) + 1 != except && records_[i].key == key) return true;
    }
    return false;
  }
  // An acknowledged change of one record: other handles' buffers of it are now old.
  void Changed(long recno, const Record& next) {
    records_[static_cast<size_t>(recno - 1)] = next;
    for (HandleModel& other : handles_) {
      if (other.recno == recno) other.viewFresh = false;
    }
  }
  bool Fail(const std::string& what, int want, int got) {
    log_ += "  " + what + ": expected " + ResultText(want) + ", got " + ResultText(got) + "\n";
    return false;
  }

  bool Agrees() {
    // The file, read by a third program.
    Context reader(fs_);
    int rc;
    auto t = Table::Open(reader, "t.dbf", &rc);
    if (!t) return Fail("open", kOk, rc);
    std::vector<std::string> problems;
    if (t->Check(&problems) != kOk) {
      log_ += "  check: " + problems.front() + "\n";
      return false;
    }
    if (t->RecCount() != static_cast<long>(records_.size())) {
      return Fail("record count " + std::to_string(t->RecCount()) + " for " +
                      std::to_string(records_.size()),
                  kOk, kErrFormat);
    }
    for (size_t i = 0; i < records_.size(); ++i) {
      if ((rc = t->Go(static_cast<long>(i) + 1)) != kOk) return Fail("read", kOk, rc);
      if (Read(*t) != records_[i]) {
        log_ += "  record " + std::to_string(i + 1) + " is " + Describe(Read(*t)) +
                ", the model says " + Describe(records_[i]) + "\n";
        return false;
      }
    }
    // Each handle: where it stands, and what it shows when it read the record since it changed.
    for (size_t i = 0; i < handles_.size(); ++i) {
      const HandleModel& h = handles_[i];
      if (h.table->RecNo() != h.recno) {
        log_ += "  h" + std::to_string(i) + " is on record " + std::to_string(h.table->RecNo()) +
                ", the model says " + std::to_string(h.recno) + "\n";
        return false;
      }
      if (h.recno >= 1 && h.viewFresh &&
          Read(*h.table) != records_[static_cast<size_t>(h.recno - 1)]) {
        log_ += "  h" + std::to_string(i) + " shows " + Describe(Read(*h.table)) +
                ", the model says " + Describe(records_[static_cast<size_t>(h.recno - 1)]) + "\n";
        return false;
      }
    }
    return true;
  }

  static Record Read(Table& t) {
    Record r;
    r.key = std::string(t.FieldBytes(1));
    r.value = static_cast<int>(t.ReadNumber(2));
    r.deleted = t.Deleted();
    return r;
  }
  static std::string Describe(const Record& r) {
    return (r.deleted ? "*" : "") + std::string("'") + r.key + "'/" + std::to_string(r.value);
  }

  std::mt19937 rng_;
  MemoryFileSystem fs_;
  std::unique_ptr<Context> contexts_[2];
  std::vector<HandleModel> handles_;
  std::vector<Record> records_;
  std::string log_;
};

TEST(ConcurrencyModelTest, HandlesOfTwoProgramsAgreeWithTheModelAfterEveryStep) {
  const char* env = std::getenv("KEST_MODEL_SEEDS");  // the soak script runs many more
  const uint32_t seeds = env != nullptr ? static_cast<uint32_t>(std::atoi(env)) : 40;
  for (uint32_t seed = 1; seed <= seeds; ++seed) {
    ConcurrencyModel model(seed);
    for (int step = 0; step < 250; ++step) {
      if (!model.Step()) {
        ADD_FAILURE() << "seed " << seed << ", step " << step << ":\n" << model.Log();
        return;
      }
    }
  }
}

}  // namespace
}  // namespace kest::db::engine
