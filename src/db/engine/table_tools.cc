// Table: creating tables, creating, dropping and rebuilding tags, and checking a table.
#include <algorithm>
#include <cctype>

#include "db/engine/engine_result.h"
#include "db/engine/key_expression.h"
#include "db/engine/table.h"

namespace kest::db::engine {
namespace {

// Creates tables, changes the set of tags and checks a table against its index. Each tag change
// ends in a whole new index: RebuildFrom reads all records, BuildTags computes and sorts the keys,
// and Rebuild commits the image through a WriteBatch. This runs under the header lock and, when an
// index is open, between IndexBegin(true) and IndexEnd. Definitions given as text pass through
// CompileSpecs first, which holds tag names to at most 10 letters, digits or underscores, starting
// with a letter. Check uses the same BuildTags but writes nothing.
bool ValidTagName(const std::string& name) {
  // The cast matters: std::isalpha is undefined for negative values, which a plain char can have.
  if (name.empty() || name.size() > 10 || !std::isalpha(static_cast<unsigned char>(name[0])))
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

}  // namespace

// Refuses to replace an existing file. The header is built before the file is opened, so a bad
// field list leaves nothing on disk.
int Table::Create(Context& context, const std::string& path, uint8_t version,
                  const std::vector<FieldSpec>& fields) {
  FileSystem& fs = context.Files();
  if (fs.Exists(path)) return kErrExists;
  std::string header;
  int rc = DbfStructure::Build(version, fields, &header);
  if (rc != kOk) return rc;
  header.push_back('\x1A');
  std::unique_ptr<File> f;
  if ((rc = fs.Open(path, FileSystem::Mode::kCreate, &f)) != kOk) return rc;
  rc = f->WriteAt(0, header.data(), header.size());
  if (rc == kOk && context.Durable()) rc = f->Sync();
  // Closes the file before a failed one is removed. The result of Remove is ignored so that the
  // caller gets the first error.
  f.reset();
  if (rc != kOk) (void)fs.Remove(path);
  return rc;
}

// Definitions salvaged from a damaged index are listed first and marked not maintainable. If the
// index cannot be begun, the list holds just those.
std::vector<Table::TagInfo> Table::Tags() {
  std::vector<TagInfo> out;
  for (const CdxTag& t : salvaged_) {
    out.push_back(
        TagInfo{t.name, t.expression, t.forExpression, t.unique, t.descending, false, t.keyLength});
  }
  if (!cdx_ || IndexBegin(false) != kOk) return out;
  for (const CdxTag& t : cdx_->Tags()) {
    out.push_back(TagInfo{t.name, t.expression, t.forExpression, t.unique, t.descending,
                          t.maintainable, t.keyLength});
  }
  IndexEnd();
  return out;
}

// Replaces the whole index with the given images. The caller holds the header lock and, if an
// index is open, has begun it for writing.
int Table::Rebuild(std::vector<CdxTagImage> images) {
  std::string image = CdxIndex::BuildImage(std::move(images), cdx_ ? cdx_->Counter() + 1 : 1);
  WriteBatch batch;
  std::unique_ptr<File> fresh;
  FileSystem& fs = ctx_.Files();
  // Without an open index the file is made, or, when a damaged one is there, overwritten under
  // the journal like any other change.
  const bool isNew = cdx_ == nullptr && !fs.Exists(indexPath_);
  if (cdx_ == nullptr &&
      fs.Open(indexPath_, isNew ? FileSystem::Mode::kCreate : FileSystem::Mode::kReadWrite,
              &fresh) != kOk) {
    return kErrIo;
  }
  // With an open index the batch goes to its file, otherwise to the one just opened, which fresh
  // owns until CdxIndex::Open takes it over.
  File* target = cdx_ == nullptr ? fresh.get() : cdx_->file();
  // Setting the length as well as writing from 0 keeps the tail of a longer old index from staying
  // behind the new image.
  batch.Truncate(WriteBatch::kIndex, image.size());
  batch.Write(WriteBatch::kIndex, 0, std::move(image));
  // Bit 0x01 of the table flags, at byte 28 of the header, announces an index. It goes into the
  // same batch as the index, so both change together, and is written only if it was clear.
  uint8_t flags = static_cast<uint8_t>(s_.tableFlags | 0x01);
  if (flags != s_.tableFlags)
    batch.Write(WriteBatch::kTable, 28, std::string(1, static_cast<char>(flags)));
  int rc = Commit(batch, isNew, target);
  if (rc != kOk) {
    if (cdx_) cdx_->Forget();
    return rc;
  }
  s_.tableFlags = flags;
  if (fresh) {
    rc = CdxIndex::Open(std::move(fresh), fs, s_, false, &cdx_);
    // With a working index in place, the missing and damaged states that make CanChange refuse are
    // lifted, and the salvaged definitions are no longer needed.
    if (rc == kOk) {
      indexMissing_ = indexDamaged_ = false;
      salvaged_.clear();
      if (!readOnly_) readOnlyWhy_.clear();
    }
  }
  curKeyValid_ = false;
  return rc;
}

// Builds every given tag from all records, held in memory at once. A duplicate in a unique tag
// stops it with kUnique before anything is written. The definitions are copied into images before
// Rebuild runs, so cdx_->Tags() itself can be passed in.
int Table::RebuildFrom(const std::vector<CdxTag>& tags) {
  uint32_t count = 0;
  std::string data;
  std::vector<CdxTagImage> images;
  int rc = ReadCount(&count);
  if (rc == kOk) rc = ReadAll(count, &data);
  if (rc == kOk) rc = BuildTags(data, count, tags, &images);
  if (rc == kOk) rc = Rebuild(std::move(images));
  return rc;
}

// Adds one tag, and builds all existing ones again with it. The name is stored in upper case.
int Table::CreateTag(const std::string& rawName, const std::string& expression, bool unique) {
  std::string name = UpperAscii(rawName);
  if (!ValidTagName(name)) return kErrArgument;
  int rc = Flush();
  if (rc != kOk) return rc;
  // A missing index is no obstacle: the new tag starts a new one.
  if (indexMissing_ && !readOnly_ && !indexDamaged_) {
    rc = kOk;
  } else if ((rc = CanChange()) != kOk) {
    return rc;
  }
  std::vector<CdxTag> added;
  // Compiled before any lock is taken, so a bad expression fails without holding up others.
  if (CompileSpecs({TagSpec{name, expression, unique}}, &added) != kOk) return kErrArgument;
  if ((rc = HeaderLock()) != kOk) return rc;
  const bool indexed = cdx_ != nullptr;
  std::vector<CdxTag> tags;
  if (indexed) {
    rc = IndexBegin(true);
    // CanChange looked at the index before it was begun. Begun for writing, it may hold other tags
    // by now, so the test is repeated.
    if (rc == kOk && !cdx_->AllMaintainable()) rc = kErrReadOnly;
    if (rc == kOk && cdx_->Find(name) >= 0) rc = kErrExists;
    if (rc == kOk) tags = cdx_->Tags();
  }
  tags.push_back(added.front());
  if (rc == kOk) rc = RebuildFrom(tags);
  if (indexed) IndexEnd();
  HeaderUnlock();
  return rc;
}

int Table::DropTag(const std::string& name) {
  int rc = Flush();
  if (rc != kOk) return rc;
  if (!cdx_) return kNotFound;
  if ((rc = CanChange()) != kOk) return rc;
  if ((rc = HeaderLock()) != kOk) return rc;
  // On failure drop stays -1 and rc keeps the error; kNotFound is set only when the index was read
  // and lacks the name.
  rc = IndexBegin(true);
  int drop = rc == kOk ? cdx_->Find(name) : -1;
  if (rc == kOk && drop < 0) rc = kNotFound;
  std::vector<CdxTag> tags;
  if (rc == kOk) {
    tags = cdx_->Tags();
    tags.erase(tags.begin() + drop);
  }
  if (rc == kOk) rc = RebuildFrom(tags);
  IndexEnd();
  if (rc == kOk && tags.empty()) {
    // No tag left: the table no longer announces an index, and the empty file goes away.
    WriteBatch batch;
    // Clears just the index bit: flags 0x03 become 0x02. The header is committed before the file
    // is removed, so a stop in between leaves a spare file rather than a table announcing an index
    // that is not there.
    uint8_t flags = static_cast<uint8_t>(s_.tableFlags & ~0x01);
    batch.Write(WriteBatch::kTable, 28, std::string(1, static_cast<char>(flags)));
    rc = Commit(batch);
    if (rc == kOk) {
      s_.tableFlags = flags;
      // Releases the index object, and with it the file, before the file is removed.
      cdx_.reset();
      rc = ctx_.Files().Remove(indexPath_);
    }
  }
  HeaderUnlock();
  if (tag_ >= 0 && rc == kOk) {
    if (!cdx_ || cdx_->Find(tagName_) < 0) SelectRecordOrder();
  }
  return rc;
}

// Turns specs into tags ready for BuildTags. One bad spec fails the whole list, and tags may then
// be partly filled.
int Table::CompileSpecs(const std::vector<TagSpec>& specs, std::vector<CdxTag>* tags) const {
  tags->clear();
  for (const TagSpec& spec : specs) {
    CdxTag tag;
    tag.name = UpperAscii(spec.name);
    if (!ValidTagName(tag.name) || KeyExpression::Compile(spec.expression, s_, &tag.key) != kOk)
      return kErrArgument;
    // Compared after upper-casing, so "city" and "CITY" in one list clash.
    for (const CdxTag& other : *tags) {
      if (other.name == tag.name) return kErrArgument;
    }
    tag.expression = spec.expression;
    tag.keyLength = tag.key.keyLength();
    tag.unique = spec.unique;
    tag.compiled = tag.maintainable = true;
    tag.type = tag.key.type();
    tag.pad = tag.key.Pad();
    tags->push_back(std::move(tag));
  }
  return kOk;
}

// The tags come from one of three places: the given specs, which replace the whole list; the open
// index, through Reindex; or the definitions salvaged from a damaged file.
int Table::RebuildIndex(const std::vector<TagSpec>& specs) {
  int rc = Flush();
  if (rc != kOk) return rc;
  // Tests readOnly_ alone instead of CanChange, which would also refuse a missing or damaged
  // index, the very state this call repairs.
  if (readOnly_) return kErrReadOnly;
  std::vector<CdxTag> tags;
  if (!specs.empty()) {
    if ((rc = CompileSpecs(specs, &tags)) != kOk) return rc;
  } else if (cdx_) {
    return Reindex();
  } else {
    // The definitions read from the damaged file, compiled again against the table.
    std::vector<TagSpec> known;
    for (const CdxTag& t : salvaged_) {
      // CompileSpecs takes no FOR clause, so such a tag would come back holding all records
      // instead of its subset.
      if (!t.forExpression.empty()) return kErrUnsupported;
      known.push_back(TagSpec{t.name, t.expression, t.unique});
    }
    if (known.empty()) return kErrArgument;
    if ((rc = CompileSpecs(known, &tags)) != kOk) return rc;
  }
  if ((rc = HeaderLock()) != kOk) return rc;
  const bool indexed = cdx_ != nullptr;
  if (indexed) rc = IndexBegin(true);
  if (rc == kOk) rc = RebuildFrom(tags);
  if (indexed) IndexEnd();
  HeaderUnlock();
  // The new list may lack the selected tag; movement then goes back to record order.
  if (rc == kOk && tag_ >= 0 && (!cdx_ || cdx_->Find(tagName_) < 0)) SelectRecordOrder();
  return rc;
}

// Builds the current tags again from the records. Without an open index it hands a damaged one to
// RebuildIndex, which cannot call back here because cdx_ is null, and otherwise has nothing to do.
int Table::Reindex() {
  int rc = Flush();
  if (rc != kOk) return rc;
  if (!cdx_) return indexDamaged_ ? RebuildIndex({}) : kOk;
  if ((rc = CanChange()) != kOk) return rc;
  if ((rc = HeaderLock()) != kOk) return rc;
  rc = IndexBegin(true);
  if (rc == kOk) rc = RebuildFrom(cdx_->Tags());
  IndexEnd();
  HeaderUnlock();
  return rc;
}

// Adds one line per problem found and goes on where it can, so one run reports as much as
// possible. Only unreadable data ends it early with kErrIo.
int Table::Check(std::vector<std::string>* problems, bool reportUnchecked) {
  // The caller's list may already hold messages, so the result depends on growth, not on
  // emptiness.
  size_t before = problems->size();
  uint8_t head[8];
  size_t got = 0;
  uint64_t size = 0;
  if (dbf_->ReadAt(0, head, sizeof head, &got) != kOk || got != sizeof head ||
      dbf_->Size(&size) != kOk) {
    problems->push_back("cannot read the table header");
    return kErrIo;
  }
  // Little-endian count: bytes 0x10 0x27 0 0 give 10000. The last byte is widened before the shift
  // because 0x80 << 24 does not fit an int.
  uint64_t declared = head[4] | head[5] << 8 | head[6] << 16 | static_cast<uint64_t>(head[7]) << 24;
  uint32_t count = 0;
  if (ReadCount(&count) != kOk) return kErrIo;
  if (declared != count) {
    problems->push_back("the header counts " + std::to_string(declared) +
                        " records but the file holds " + std::to_string(count));
  }
  std::string data;
  if (ReadAll(count, &data) != kOk) {
    problems->push_back("cannot read the records");
    return kErrIo;
  }
  for (uint32_t r = 0; r < count; ++r) {
    char mark = data[static_cast<size_t>(r) * s_.recordLength];
    if (mark != ' ' && mark != '*') {
      problems->push_back("record " + std::to_string(r + 1) + " has deletion byte " +
                          std::to_string(static_cast<uint8_t>(mark)));
    }
  }
  if (indexMissing_)
    problems->push_back("the header announces an index but " + indexPath_ + " is missing");
  if (indexDamaged_) problems->push_back(readOnlyWhy_);
  if (cdx_) {
    int rc = IndexBegin(false);
    if (rc != kOk) {
      problems->push_back(std::string("cannot read the index: ") + ResultText(rc));
    } else {
      std::vector<std::vector<CdxEntry>> entries;
      rc = cdx_->ValidateAll(&entries);
      if (rc != kOk) {
        problems->push_back(std::string("index structure: ") + ResultText(rc));
      } else {
        const auto& tags = cdx_->Tags();
        for (size_t i = 0; i < tags.size(); ++i) {
          const CdxTag& t = tags[i];
          // A tag without a compiled key cannot be computed here, and one with a FOR clause may
          // rightly hold fewer keys than there are records.
          if (!t.compiled || !t.forExpression.empty()) {
            if (reportUnchecked) {
              problems->push_back("tag " + t.name +
                                  ": expression or FOR clause not evaluated, keys not checked");
            }
            continue;
          }
          CdxTag copy = t;
          // BuildTags refuses tags that are not maintainable. The copy lifts that for comparison
          // only, as the images are never written.
          copy.maintainable = true;
          std::vector<CdxTagImage> images;
          int brc = BuildTags(data, count, {copy}, &images);
          if (brc == kUnique) {
            problems->push_back("tag " + t.name + ": unique tag holds a key twice");
            // The duplicate is reported once; building again as a plain tag still lets the entries
            // be compared.
            copy.unique = false;
            brc = BuildTags(data, count, {copy}, &images);
          }
          if (brc != kOk) continue;
          const auto& want = images[0].entries;
          const auto& have = entries[i];
          if (want.size() != have.size()) {
            problems->push_back("tag " + t.name + ": " + std::to_string(have.size()) +
                                " keys for " + std::to_string(want.size()) + " records");
            continue;
          }
          // Both lists run by key, then record, so they must agree place by place. Expected (A,1),
          // (B,2) against found (A,1), (B,3) reports key 2, record 3. One misplaced entry shifts
          // those after it, so only the first difference is reported.
          for (size_t k = 0; k < want.size(); ++k) {
            if (want[k].key != have[k].key || want[k].record != have[k].record) {
              problems->push_back("tag " + t.name + ": key " + std::to_string(k + 1) + " (record " +
                                  std::to_string(have[k].record) + ") does not match the records");
              break;
            }
          }
        }
      }
      IndexEnd();
    }
  }
  return problems->size() == before ? kOk : kErrIndexCorrupt;
}

}  // namespace kest::db::engine
