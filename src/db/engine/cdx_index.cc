/*
 * Keeps an open index file's tag list in step with the file and builds complete index files in
 * memory. A session starts with Begin, which takes the lock and reloads the tags when the first
 * twelve header bytes differ from those last seen; a writing session then calls Finish, which
 * raises the counter in that header, before End unlocks. Other handles notice a change through
 * that counter. BuildImage is static and needs neither an open file nor a lock.
 */
#include "db/engine/cdx_index.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "db/engine/byte_order.h"
#include "db/engine/engine_result.h"

namespace kest::db::engine {
namespace {

constexpr int kLockTries = 50;

// NUL bytes are stripped only at the end, blanks at both ends.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

// Fills one 1024-byte index header.
void WriteHeader(uint8_t* h, uint32_t root, uint32_t counter, int keyLength, uint8_t options,
                 bool descending, const std::string& expr, const std::string& forExpr) {
  std::memset(h, 0, 1024);
  StoreLe(h, root, 4);
  StoreLe(h + 4, kNoPage, 4);
  StoreBe32(h + 8, counter);
  StoreLe(h + 12, static_cast<uint32_t>(keyLength), 2);
  h[14] = options;
  h[15] = 1;
  StoreLe(h + 502, descending ? 1 : 0, 2);
  // Both texts share the 512 bytes from offset 512. A key expression cut to 220 bytes leaves at
  // most 290 for the FOR text: 220 + 1 + 290 = 511, so the zeroed last byte still ends it. The
  // stored lengths count the NUL.
  size_t keyLen = std::min<size_t>(expr.size(), 220),
         forLen = std::min<size_t>(forExpr.size(), 511 - keyLen - 1);
  StoreLe(h + 504, static_cast<uint32_t>(keyLen + 1), 2);
  StoreLe(h + 506, static_cast<uint32_t>(forLen + 1), 2);
  StoreLe(h + 510, static_cast<uint32_t>(keyLen + 1), 2);
  std::memcpy(h + 512, expr.data(), keyLen);
  std::memcpy(h + 512 + keyLen + 1, forExpr.data(), forLen);
}

}  // namespace

int CdxIndex::Open(std::unique_ptr<File> file, FileSystem& fs, const DbfStructure& table,
                   bool validate, std::unique_ptr<CdxIndex>* out) {
  std::unique_ptr<CdxIndex> index(new CdxIndex(std::move(file), fs, table));
  int rc = index->Begin(false);
  if (rc != kOk) return rc;
  if (validate) rc = index->ValidateAll(nullptr);
  index->End();
  if (rc != kOk) return rc;
  *out = std::move(index);
  return kOk;
}

int CdxIndex::Begin(bool write) {
  if (locked_) return kErrArgument;
  File::LockResult lr = File::LockResult::kBusy;
  for (int i = 0; i < kLockTries; ++i) {
    lr = file_->Lock(kLockOffset, 1, write);
    // Only a busy lock is retried; an error ends the loop at once.
    if (lr != File::LockResult::kBusy) break;
    fs_.Backoff();
  }
  if (lr == File::LockResult::kBusy) return kErrBusy;
  if (lr == File::LockResult::kError) return kErrIo;
  locked_ = true;
  uint8_t head[12];
  size_t got = 0;
  if (file_->ReadAt(0, head, sizeof head, &got) != kOk || got != sizeof head) {
    End();
    return got != sizeof head ? kErrIndexCorrupt : kErrIo;
  }
  pager_.Trim();
  // The compared bytes hold the root, the free-list head and the counter. Generation 0 means that
  // no directory has been loaded yet, so the first session loads it whatever the bytes are.
  if (generation_ == 0 || std::memcmp(head, seenHeader_, sizeof head) != 0) {
    pager_.Reset();
    int rc = LoadDirectory();
    if (rc != kOk) {
      std::memset(seenHeader_, 0, sizeof seenHeader_);
      End();
      return rc;
    }
    std::memcpy(seenHeader_, head, sizeof head);
    ++generation_;
  }
  counter_ = LoadBe32(head + 8);
  return kOk;
}

void CdxIndex::End() {
  if (locked_) file_->Unlock(kLockOffset, 1);
  locked_ = false;
}

void CdxIndex::Finish(WriteBatch* batch) {
  // Without changed pages the counter stays as it is, so other handles can keep their caches.
  if (!pager_.Dirty()) return;
  const CdxPager::Page* h;
  if (pager_.Read(0, &h) != kOk) return;
  CdxPager::Page copy = *h;
  counter_ = LoadBe32(copy.data() + 8) + 1;
  StoreBe32(copy.data() + 8, counter_);
  pager_.Write(0, copy);
  // Remembering the new header keeps this handle's next Begin from taking its own change for
  // someone else's and dropping the cache.
  std::memcpy(seenHeader_, copy.data(), sizeof seenHeader_);
  pager_.Flush(batch);
}

// Finish has already recorded the new header as seen, so after a failed commit that record must go
// along with the pages.
void CdxIndex::Forget() {
  pager_.Reset();
  std::memset(seenHeader_, 0, sizeof seenHeader_);
}

int CdxIndex::LoadDirectory() {
  const CdxPager::Page* p;
  int rc = pager_.Read(0, &p);
  if (rc != kOk) return rc == kErrIo ? rc : kErrIndexCorrupt;
  if (LoadLe(p->data() + 12, 2) != 10) return kErrIndexCorrupt;
  uint64_t size = pager_.FileSize();
  if (size < 1024) return kErrIndexCorrupt;
  CdxTree directory(pager_, 0, 10, ' ');
  std::set<uint32_t> seen{0, 512};
  std::vector<CdxEntry> names;
  if ((rc = directory.Validate(&seen, &names)) != kOk) return rc;
  std::vector<CdxTag> tags;
  for (const CdxEntry& e : names) {
    CdxTag t;
    t.name = UpperAscii(Trim(e.key));
    t.headerOffset = e.record;
    // A tag header must start on a page boundary behind the file header and fit whole: in a file
    // of 3072 bytes the last possible offset is 2048. The 64-bit sum cannot wrap for large
    // offsets.
    if (t.name.empty() || t.headerOffset % kPageSize != 0 || t.headerOffset < 1024 ||
        t.headerOffset + 1024ull > size) {
      return kErrIndexCorrupt;
    }
    const CdxPager::Page *h1, *h2;
    if ((rc = pager_.Read(t.headerOffset, &h1)) != kOk) return rc;
    t.keyLength = static_cast<int>(LoadLe(h1->data() + 12, 2));
    t.options = (*h1)[14];
    t.unique = (t.options & 0x01) != 0;
    t.descending = LoadLe(h1->data() + 502, 2) == 1;
    // The stored length counts the NUL, so 1 means an empty FOR expression.
    bool hasFor = (t.options & 0x08) != 0 && LoadLe(h1->data() + 506, 2) > 1;
    if ((rc = pager_.Read(t.headerOffset + 512, &h2)) != kOk) return rc;
    const char* pool = reinterpret_cast<const char*>(h2->data());
    size_t keyEnd = strnlen(pool, 512);
    t.expression = Trim(std::string(pool, keyEnd));
    if (hasFor && keyEnd + 1 < 512)
      t.forExpression =
          Trim(std::string(pool + keyEnd + 1, strnlen(pool + keyEnd + 1, 511 - keyEnd)));
    if (t.keyLength < 1 || t.keyLength > 240) return kErrIndexCorrupt;
    // A compiled key whose length differs from the stored one counts as not compiled; the tag
    // stays listed but is not maintainable.
    t.compiled = KeyExpression::Compile(t.expression, table_, &t.key) == kOk &&
                 t.key.keyLength() == t.keyLength;
    t.type = t.compiled ? t.key.type() : KeyExpression::GuessType(t.expression);
    if (!t.compiled && t.type == KeyExpression::Type::kCharacter && t.keyLength == 8) {
      // An unknown expression over one N, F or D field still pads like a number key.
      std::string up = UpperAscii(t.expression);
      int f = table_.Find(up);
      if (f >= 0 && table_.fields[static_cast<size_t>(f)].type != 'C')
        t.type = KeyExpression::Type::kNumeric;
    }
    t.pad = KeyExpression::Pad(t.type);
    t.maintainable = t.compiled && t.forExpression.empty();
    tags.push_back(std::move(t));
  }
  // Replaced only after every tag was read, so a failed load leaves the old list.
  tags_ = std::move(tags);
  return kOk;
}

int CdxIndex::Find(std::string_view name) const {
  std::string want = UpperAscii(Trim(std::string(name)));
  for (size_t i = 0; i < tags_.size(); ++i) {
    if (tags_[i].name == want) return static_cast<int>(i);
  }
  return -1;
}

bool CdxIndex::AllMaintainable() const {
  return std::all_of(tags_.begin(), tags_.end(), [](const CdxTag& t) { return t.maintainable; });
}

int CdxIndex::ValidateAll(std::vector<std::vector<CdxEntry>>* entries) {
  // One set serves all trees and tag headers, so a header page that is already taken is reported
  // as corruption. The file header's two pages are entered from the start.
  std::set<uint32_t> seen{0, 512};
  CdxTree directory(pager_, 0, 10, ' ');
  int rc = directory.Validate(&seen, nullptr);
  if (rc != kOk) return rc;
  if (entries != nullptr) entries->assign(tags_.size(), {});
  for (size_t i = 0; i < tags_.size(); ++i) {
    if (!seen.insert(tags_[i].headerOffset).second ||
        !seen.insert(tags_[i].headerOffset + 512).second) {
      return kErrIndexCorrupt;
    }
    CdxTree tree = Tree(static_cast<int>(i));
    if ((rc = tree.Validate(&seen, entries != nullptr ? &(*entries)[i] : nullptr)) != kOk)
      return rc;
  }
  return kOk;
}

// Each tag's header comes before its tree, so the first header lies at 1024 and its pages start at
// 2048. The directory is built last because its entries need the header offsets.
std::string CdxIndex::BuildImage(std::vector<CdxTagImage> tags, uint32_t counter) {
  for (auto& t : tags) t.name = UpperAscii(t.name);
  std::sort(tags.begin(), tags.end(),
            [](const CdxTagImage& a, const CdxTagImage& b) { return a.name < b.name; });
  std::string image(1024, '\0');
  uint32_t next = 1024;
  auto allocate = [&]() {
    uint32_t at = next;
    next += kPageSize;
    return at;
  };
  auto write = [&](uint32_t offset, const CdxPager::Page& page) {
    if (image.size() < offset + kPageSize) image.resize(offset + kPageSize, '\0');
    std::memcpy(&image[offset], page.data(), kPageSize);
  };
  std::vector<CdxEntry> directory;
  for (const CdxTagImage& t : tags) {
    uint32_t header = next;
    next += 1024;
    image.resize(next, '\0');
    uint32_t root = CdxTree::Build(t.entries, t.keyLength, t.pad, allocate, write);
    // A unique tag with a FOR clause gets 0x60 | 0x01 | 0x08 = 0x69.
    uint8_t options =
        static_cast<uint8_t>(0x60 | (t.unique ? 0x01 : 0) | (t.forExpression.empty() ? 0 : 0x08));
    // The header's address is taken only after Build, since the write callback may resize the
    // image and move its bytes.
    WriteHeader(reinterpret_cast<uint8_t*>(&image[header]), root, 0, t.keyLength, options,
                t.descending, t.expression, t.forExpression);
    std::string key = t.name.substr(0, 10);
    key.resize(10, ' ');
    directory.push_back(CdxEntry{key, header, kNoPage});
  }
  std::sort(directory.begin(), directory.end(),
            [](const CdxEntry& a, const CdxEntry& b) { return a.key < b.key; });
  uint32_t root = CdxTree::Build(directory, 10, ' ', allocate, write);
  // Only the file header carries the counter; tag headers get 0. The key length 10 is what
  // LoadDirectory insists on.
  WriteHeader(reinterpret_cast<uint8_t*>(&image[0]), root, counter, 10, 0xE0, false, "", "");
  return image;
}

}  // namespace kest::db::engine
