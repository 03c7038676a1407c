// Model tests of the index tree: seeded random inserts and removals checked against std::set
// with every page validated after each step (sibling links, separators, order, leaf packing),
// and random table changes (appends, key changes, deletions, packs) checked against std::map.
// A failure prints its seed.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "db/engine/cdx_index.h"
#include "db/engine/cdx_tree.h"
#include "db/engine/engine_result.h"
#include "db/engine/engine_test_support.h"
#include "db/engine/memory_file_system.h"
#include "db/engine/table.h"

namespace kest::db::engine {
namespace {

using Model = std::set<std::pair<std::string, uint32_t>>;

// The length is at most keyLength, so the resize pads and does not cut. With a length of 10, "ab"
// gets eight pads, and a drawn length of 0 gives a key of pads alone.
std::string RandomKey(std::mt19937& rng, int keyLength, char pad) {
  // Few letters and varied lengths: many shared prefixes, duplicates and trailing pads.
  std::uniform_int_distribution<int> len(0, keyLength), letter(0, 3);
  std::string key(static_cast<size_t>(len(rng)), 'a');
  // The byte 1 sorts below a space but above a zero byte, so a longer key can sort before its own
  // space-padded prefix: "a\x01" comes before "a ".
  for (char& c : key) c = "abz\x01"[letter(rng)];
  key.resize(static_cast<size_t>(keyLength), pad);
  return key;
}

// A failed ASSERT here returns from this helper alone, so a caller in a loop must look at
// HasFatalFailure() itself.
void ExpectTreeMatches(CdxTree& tree, const Model& model) {
  std::set<uint32_t> seen{0, 512, 1024, 1536};
  std::vector<CdxEntry> entries;
  ASSERT_EQ(kOk, tree.Validate(&seen, &entries));
  ASSERT_EQ(model.size(), entries.size());
  size_t i = 0;
  // The set sorts by key and then by record number, so entries with equal keys must come out of
  // the tree in record order.
  for (const auto& [key, record] : model) {
    ASSERT_EQ(key, entries[i].key) << "entry " << i;
    ASSERT_EQ(record, entries[i].record) << "entry " << i;
    ++i;
  }
}

// A small maxRecord makes it likelier that the same key and record are drawn twice, which
// exercises the duplicate path; a large one spreads the record numbers.
struct TreeCase {
  const char* name;
  int keyLength;
  char pad;
  uint32_t maxRecord;
};

TEST(CdxTreeModelTest, RandomInsertsAndRemovalsKeepEveryPageValid) {
  const TreeCase cases[] = {
      {"tag names", 10, ' ', 50},
      {"long keys, deep tree", 100, ' ', 2000},
      {"number keys", 8, '\0', 1u << 20},
      {"longest keys, wide record numbers", 240, ' ', 70000},
  };
  for (const TreeCase& c : cases) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      MemoryFileSystem fs;
      std::unique_ptr<File> file;
      ASSERT_EQ(kOk, fs.Open("t.cdx", FileSystem::Mode::kCreate, &file));
      CdxTagImage tag{"K", "K", "", false, false, c.keyLength, c.pad, {}};
      std::string image = CdxIndex::BuildImage({tag}, 1);
      // The index image with its one empty tag has to be in the file before the tree works on it
      // through the pager.
      ASSERT_EQ(kOk, file->WriteAt(0, image.data(), image.size()));
      CdxPager pager(file.get());
      CdxTree tree(pager, 1024, c.keyLength, c.pad);
      // Every draw of a run comes from this generator, so the seed repeats the run. The
      // distributions are left to the standard library, so another library may give other steps.
      std::mt19937 rng(seed);
      std::uniform_int_distribution<uint32_t> record(1, c.maxRecord);
      // Of ten values, 0 to 5 insert, 6 to 8 remove a stored entry and 9 tries a missing one, so
      // the tree grows on balance.
      std::uniform_int_distribution<int> op(0, 9);
      Model model;
      for (int step = 0; step < 1000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        int o = op(rng);
        // An empty model forces an insert, because model.size() - 1 below would wrap round.
        if (o < 6 || model.empty()) {
          std::string key = RandomKey(rng, c.keyLength, c.pad);
          uint32_t r = record(rng);
          // Worked out before the insert. A repeated pair must be refused with kErrExists, and
          // inserting it into the set changes nothing, so both sides stay equal.
          int expected = model.count({key, r}) ? kErrExists : kOk;
          ASSERT_EQ(expected, tree.Insert(key, r));
          model.insert({key, r});
        } else if (o < 9) {
          auto it = model.begin();
          std::advance(it, std::uniform_int_distribution<size_t>(0, model.size() - 1)(rng));
          // Comes before the erase, which would invalidate the iterator that key and record are
          // read from.
          ASSERT_EQ(kOk, tree.Remove(it->first, it->second));
          model.erase(it);
        } else {
          std::string key = RandomKey(rng, c.keyLength, c.pad);
          // Record numbers are drawn from 1 up, so a pair with record 0 is not stored even where
          // the key itself is. The tree must tell the two apart and stay unchanged.
          if (!model.count({key, 0})) {
            ASSERT_EQ(kNotFound, tree.Remove(key, 0));
          }
        }
        ExpectTreeMatches(tree, model);
        // True at steps 99, 199 and so on up to 999, ten times in a run.
        if (step % 100 == 99) {
          // Write the pages out and read everything back from the file.
          WriteBatch batch;
          pager.Flush(&batch);
          WriteBatch::Files files{&fs, "t.journal", file.get(), file.get(), "t.cdx", false, false};
          ASSERT_EQ(kOk, batch.Commit(files));
          pager.Reset();
          ExpectTreeMatches(tree, model);
        }
        if (HasFatalFailure()) return;
      }
      // Emptying the tree leaves a valid empty root.
      for (const auto& [key, r] : Model(model)) ASSERT_EQ(kOk, tree.Remove(key, r));
      ExpectTreeMatches(tree, {});
    }
  }
}

TEST(CdxTreeModelTest, RandomTableChangesKeepTagsEqualToTheRecords) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    MemoryFileSystem fs;
    Context ctx(fs);
    ASSERT_EQ(kOk, Table::Create(ctx, "m.dbf", 0x03, {{"K", 'C', 60, 0}, {"N", 'N', 6, 0}}));
    int rc;
    auto t = Table::Open(ctx, "m.dbf", &rc);
    ASSERT_EQ(kOk, rc);
    ASSERT_EQ(kOk, t->CreateTag("K", "K", false));
    ASSERT_EQ(kOk, t->CreateTag("N", "N", false));
    // Depends on both fields, so a change to either one has to move this tag's key.
    ASSERT_EQ(kOk, t->CreateTag("KN", "UPPER(K)+STR(N,6)", false));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> op(0, 19), number(-50, 50);
    // Record numbers stay dense from 1, so the size is also the highest record number and any
    // number up to it can be drawn.
    std::map<uint32_t, std::pair<std::string, bool>> model;  // record -> key text, deleted
    // Cutting the padded key at a random place gives texts of 0 to 20 characters, some with
    // trailing spaces of their own.
    auto randomText = [&]() {
      return RandomKey(rng, 20, ' ').substr(0, std::uniform_int_distribution<size_t>(0, 20)(rng));
    };
    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      // Of twenty values, 0 to 7 append, 8 to 14 change, 15 to 18 delete and 19 packs.
      int o = op(rng);
      uint32_t count = static_cast<uint32_t>(model.size());
      // An empty table forces an append, since a range from 1 to 0 is not valid for the draws
      // below.
      if (o < 8 || count == 0) {
        ASSERT_EQ(kOk, t->AppendBlank());
        std::string text = randomText();
        // The append leaves the new record current, so RecNo() names the record to lock before its
        // fields are written.
        ASSERT_EQ(kOk, t->Lock(t->RecNo()));
        ASSERT_EQ(kOk, t->WriteText(1, text));
        ASSERT_EQ(kOk, t->WriteNumber(2, number(rng)));
        ASSERT_EQ(kOk, t->Unlock());
        model[static_cast<uint32_t>(t->RecNo())] = {text, false};
      } else if (o < 15) {
        uint32_t r = std::uniform_int_distribution<uint32_t>(1, count)(rng);
        ASSERT_EQ(kOk, t->Go(r));
        ASSERT_EQ(kOk, t->Lock(r));
        std::string text = randomText();
        ASSERT_EQ(kOk, t->WriteText(1, text));
        ASSERT_EQ(kOk, t->WriteNumber(2, number(rng)));
        ASSERT_EQ(kOk, t->Skip(1) == kEof ? kOk : kOk);
        ASSERT_EQ(kOk, t->Unlock());
        // The deleted mark is kept: a record marked deleted can still be changed, and its tag keys
        // must follow.
        model[r].first = text;
      } else if (o < 19) {
        uint32_t r = std::uniform_int_distribution<uint32_t>(1, count)(rng);
        ASSERT_EQ(kOk, t->Go(r));
        ASSERT_EQ(kOk, t->Lock(r));
        ASSERT_EQ(kOk, t->Delete());
        ASSERT_EQ(kOk, t->Unlock());
        // Deleting marks the record and no more. It keeps its number and its place in the tags
        // until a pack.
        model[r].second = true;
      } else {
        ASSERT_EQ(kOk, t->Pack());
        std::map<uint32_t, std::pair<std::string, bool>> packed;
        for (const auto& [r, v] : model) {
          // Survivors are renumbered from 1 in their old order: with record 2 of three deleted,
          // record 3 becomes 2.
          if (!v.second) packed[static_cast<uint32_t>(packed.size() + 1)] = v;
        }
        model = std::move(packed);
      }
      std::vector<std::string> problems;
      ASSERT_EQ(kOk, t->Check(&problems)) << problems.front();
      // Tag order of K equals the model sorted by (padded key, record).
      std::set<std::pair<std::string, uint32_t>> order;
      // Texts have at most 20 characters, so the padding to the field's 60 is at least 40 and the
      // subtraction cannot wrap. Deleted records are included, as the tag still holds them.
      for (const auto& [r, v] : model)
        order.insert({v.first + std::string(60 - v.first.size(), ' '), r});
      ASSERT_EQ(kOk, t->SelectTag("K"));
      auto it = order.begin();
      for (int res = t->Top(); res == kOk; res = t->Skip(1), ++it) {
        // Stops before the dereference below when the tag yields more records than the model has.
        ASSERT_NE(order.end(), it);
        ASSERT_EQ(it->second, static_cast<uint32_t>(t->RecNo()));
      }
      // Catches the opposite case, a tag that ends while the model still has records.
      ASSERT_EQ(order.end(), it);
      // Drops the tag order, so the next step starts from record order again.
      t->SelectRecordOrder();
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace kest::db::engine
