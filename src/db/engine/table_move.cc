// Table: movement in record-number and tag order, tag selection and seek.
#include "db/engine/engine_result.h"
#include "db/engine/number_text.h"
#include "db/engine/table.h"

namespace kest::db::engine {

// Moves the current record and picks the tag that orders it. Each public move, selection or seek
// first calls Flush, so a pending edit is written before the position changes. Without a tag,
// moves are arithmetic on record numbers; with one, they walk the tag's tree between IndexBegin
// and IndexEnd and finish in Land. IndexBegin can find that the selected tag is gone, so callers
// test tag_ again after it. curKey_ caches the current record's key in the selected tag and counts
// only while curKeyValid_ is set.
int Table::IndexBegin(bool write) {
  int rc = cdx_->Begin(write);
  if (rc != kOk) return rc;
  // A new generation can mean a changed tag list, so the stored position is looked up again by
  // name: a tag at 2 sits at 1 once the one before it is dropped.
  if (cdx_->Generation() != tagGeneration_) {
    tagGeneration_ = cdx_->Generation();
    if (!tagName_.empty()) {
      tag_ = cdx_->Find(tagName_);
      if (tag_ < 0) tagName_.clear();
    }
    curKeyValid_ = false;
  }
  return kOk;
}

void Table::IndexEnd() { cdx_->End(); }

// Puts pos on the current record's entry, or on the next one if that entry is absent. Needs tag_
// >= 0 and a begun index. An invalid pos with kOk means no such entry was found.
int Table::TagCursor(CdxTree& tree, CdxTree::Pos* pos) {
  const CdxTag& tag = cdx_->Tags()[static_cast<size_t>(tag_)];
  if (!curKeyValid_ && recno_ > 0) {
    if (tag.compiled) {
      curKey_ = tag.key.Evaluate(stored_.data());
      curKeyValid_ = true;
    } else {
      // The key cannot be computed: find the record's entry by walking the tag.
      int rc = tree.First(pos);
      while (rc == kOk && pos->valid()) {
        CdxEntry e;
        if ((rc = tree.Get(*pos, &e)) != kOk) return rc;
        if (e.record == recno_) {
          curKey_ = e.key;
          curKeyValid_ = true;
          return kOk;
        }
        rc = tree.Next(pos);
      }
      return rc;
    }
  }
  if (!curKeyValid_) {
    *pos = CdxTree::Pos{};
    return kOk;
  }
  return tree.LowerBound(curKey_, recno_, pos);
}

// Makes the entry at pos the current record. An entry naming a record outside the table shows that
// index and table disagree, so the table goes to end of file and the error is returned.
int Table::Land(CdxTree& tree, const CdxTree::Pos& pos) {
  CdxEntry e;
  int rc = tree.Get(pos, &e);
  if (rc != kOk) return rc;
  uint32_t count = 0;
  if ((rc = ReadCount(&count)) != kOk) return rc;
  if (e.record < 1 || e.record > count) {
    SetEof();
    return kErrIndexCorrupt;
  }
  if ((rc = LoadRecord(e.record)) != kOk) return rc;
  curKey_ = e.key;
  curKeyValid_ = true;
  return kOk;
}

int Table::Top() {
  int rc = Flush();
  if (rc != kOk) return rc;
  if (tag_ < 0 || !cdx_) {
    uint32_t count = 0;
    if ((rc = ReadCount(&count)) != kOk) return rc;
    if (count == 0) {
      SetEof();
      return kEof;
    }
    curKeyValid_ = false;
    return LoadRecord(1);
  }
  if ((rc = IndexBegin(false)) != kOk) return rc;
  // The tag vanished. tag_ is now negative, so the second call takes the record-order branch and
  // the recursion ends there.
  if (tag_ < 0) {
    IndexEnd();
    return Top();
  }
  CdxTree tree = cdx_->Tree(tag_);
  CdxTree::Pos pos;
  rc = cdx_->Tags()[static_cast<size_t>(tag_)].descending ? tree.Last(&pos) : tree.First(&pos);
  if (rc == kOk) {
    if (pos.valid()) {
      rc = Land(tree, pos);
    } else {
      SetEof();
      rc = kEof;
    }
  }
  IndexEnd();
  return rc;
}

// Works by record number even when a tag is selected; dropping the cached key makes a later Skip
// find the tag position afresh. A number out of range leaves the position as it was.
int Table::Go(long recno) {
  int rc = Flush();
  if (rc != kOk) return rc;
  uint32_t count = 0;
  if ((rc = ReadCount(&count)) != kOk) return rc;
  if (recno < 1 || static_cast<uint64_t>(recno) > count) return kErrNoRecord;
  curKeyValid_ = false;
  return LoadRecord(static_cast<uint32_t>(recno));
}

int Table::Skip(long n) {
  int rc = Flush();
  if (rc != kOk) return rc;
  if (tag_ >= 0 && cdx_) return SkipTag(n);
  uint32_t count = 0;
  if ((rc = ReadCount(&count)) != kOk) return rc;
  // End of file counts as one past the last record: with 10 records, Skip(-1) from there gives 11
  // - 1 = 10.
  long from = recno_ == 0 ? static_cast<long>(count) + 1 : static_cast<long>(recno_);
  if (recno_ > count) from = static_cast<long>(count) + 1;  // the table shrank under us
  long target = from + n;
  curKeyValid_ = false;
  if (target > static_cast<long>(count)) {
    SetEof();
    return kEof;
  }
  // Running off the front stops on record 1 and reports kBof: from record 3, Skip(-5) aims at -2
  // and loads 1.
  if (target < 1) {
    if (count == 0) {
      SetEof();
      return kEof;
    }
    rc = LoadRecord(1);
    return rc == kOk ? kBof : rc;
  }
  return LoadRecord(static_cast<uint32_t>(target));
}

int Table::SkipTag(long n) {
  int rc = IndexBegin(false);
  if (rc != kOk) return rc;
  if (tag_ < 0) {
    IndexEnd();
    return Skip(n);
  }
  bool descending = cdx_->Tags()[static_cast<size_t>(tag_)].descending;
  CdxTree tree = cdx_->Tree(tag_);
  // These four turn tree order into the tag's own order, so the stepping below need not care about
  // descending tags.
  auto forward = [&](CdxTree::Pos* p) { return descending ? tree.Prev(p) : tree.Next(p); };
  auto back = [&](CdxTree::Pos* p) { return descending ? tree.Next(p) : tree.Prev(p); };
  auto first = [&](CdxTree::Pos* p) { return descending ? tree.Last(p) : tree.First(p); };
  auto last = [&](CdxTree::Pos* p) { return descending ? tree.First(p) : tree.Last(p); };
  CdxTree::Pos pos;
  long steps = n;
  if (recno_ == 0) {
    if (n >= 0) {
      IndexEnd();
      SetEof();
      return kEof;
    }
    rc = last(&pos);
    // Arriving on the last entry already uses one step back: Skip(-1) from end of file leaves 0
    // steps, Skip(-3) leaves -2.
    steps = n + 1;
  } else {
    rc = TagCursor(tree, &pos);
    if (rc == kOk && !pos.valid()) rc = last(&pos);
  }
  int outcome = kOk;
  for (long i = 0; rc == kOk && pos.valid() && i < steps; ++i) rc = forward(&pos);
  for (long i = 0; rc == kOk && pos.valid() && i > steps; --i) rc = back(&pos);
  if (rc == kOk && !pos.valid()) {
    if (steps > 0) {
      SetEof();
      IndexEnd();
      return kEof;
    }
    // Ran off the front, or the tag is empty. If there is no first entry either, the result is end
    // of file rather than kBof.
    rc = first(&pos);
    outcome = kBof;
    if (rc == kOk && !pos.valid()) {
      SetEof();
      IndexEnd();
      return kEof;
    }
  }
  if (rc == kOk) rc = Land(tree, pos);
  IndexEnd();
  return rc == kOk ? outcome : rc;
}

// An unknown name, or a table without an open index, falls back to record order and returns
// kNotFound. The current record stays where it is.
int Table::SelectTag(std::string_view name) {
  int rc = Flush();
  if (rc != kOk) return rc;
  if (!cdx_) {
    SelectRecordOrder();
    return kNotFound;
  }
  if ((rc = IndexBegin(false)) != kOk) return rc;
  int t = cdx_->Find(name);
  IndexEnd();
  if (t < 0) {
    SelectRecordOrder();
    return kNotFound;
  }
  tag_ = t;
  tagName_ = cdx_->Tags()[static_cast<size_t>(t)].name;
  curKeyValid_ = false;
  return kOk;
}

void Table::SelectRecordOrder() {
  tag_ = -1;
  tagName_.clear();
  curKeyValid_ = false;
}

int Table::Seek(std::string_view text) { return SeekImpl(text, false); }

int Table::SeekExact(std::string_view text) { return SeekImpl(text, true); }

// Returns kOk on a match, kAfter when it lands on the next entry in tag order, and kEof when there
// is none.
int Table::SeekImpl(std::string_view text, bool exact) {
  int rc = Flush();
  if (rc != kOk) return rc;
  if (tag_ < 0 || !cdx_) return kNoTag;
  if ((rc = IndexBegin(false)) != kOk) return rc;
  if (tag_ < 0) {
    IndexEnd();
    return kNoTag;
  }
  const CdxTag& tag = cdx_->Tags()[static_cast<size_t>(tag_)];
  std::string search;
  bool exactPossible = true;
  switch (tag.type) {
    case KeyExpression::Type::kCharacter:
    case KeyExpression::Type::kLogical:
      search.assign(text.substr(0, static_cast<size_t>(tag.keyLength)));
      if (exact) {
        size_t keyLength = static_cast<size_t>(tag.keyLength);
        // Text longer than the key can match exactly only if the excess is spaces. With a key
        // length of 5, "SMITHS" may land on "SMITH" but reports kAfter.
        exactPossible =
            text.size() <= keyLength || text.substr(keyLength).find_first_not_of(' ') == text.npos;
        // Padding to full length turns the prefix comparison at the end into a comparison of the
        // whole key.
        search.resize(static_cast<size_t>(tag.keyLength), tag.pad);
      }
      break;
    case KeyExpression::Type::kNumeric:
      search = NumberText::NumberKey(NumberText::ReadNumber(text));
      break;
    case KeyExpression::Type::kDate: {
      int64_t day = NumberText::DayNumber(text);
      bool blank = NumberText::BlankDate(text);
      exactPossible = day != 0 || blank;
      search = NumberText::NumberKey(static_cast<double>(day));
      break;
    }
  }
  if (search.size() > static_cast<size_t>(tag.keyLength))
    search.resize(static_cast<size_t>(tag.keyLength));
  CdxTree tree = cdx_->Tree(tag_);
  CdxTree::Pos pos;
  if (tag.descending) {
    // In a descending tag the first match is the last one in tree order, just before the bound.
    // For keys A, B, B, C and search B, the bound is C and Prev gives the second B. With no entry
    // past the matches, Last is that entry.
    rc = tree.PrefixBound(search, true, &pos);
    if (rc == kOk) rc = pos.valid() ? tree.Prev(&pos) : tree.Last(&pos);
  } else {
    rc = tree.PrefixBound(search, false, &pos);
  }
  if (rc == kOk && !pos.valid()) {
    IndexEnd();
    SetEof();
    return kEof;
  }
  CdxEntry e;
  if (rc == kOk) rc = tree.Get(pos, &e);
  if (rc == kOk) rc = Land(tree, pos);
  IndexEnd();
  if (rc != kOk) return rc;
  return exactPossible && e.key.compare(0, search.size(), search) == 0 ? kOk : kAfter;
}

}  // namespace kest::db::engine
