/*
 * Keeps files as strings in memory, with locks, simulated power cuts and write faults. Every
 * MemoryFile on a path shares one Node through a shared_ptr, so a removed file stays usable by
 * those who have it open. Writes change bytes, and Sync copies them to the state that PowerCut
 * restores. The write counter and fault state belong to the file system and are shared by all its
 * files, so it must outlive them.
 */
#include "db/engine/memory_file_system.h"

#include <algorithm>
#include <cstring>

#include "db/engine/engine_result.h"

namespace kest::db::engine {

struct MemoryFileSystem::Node {
  struct Range {
    // Compared only, never dereferenced: the address of the MemoryFile tells one holder from
    // another.
    const void* owner;
    uint64_t offset;
    uint64_t len;
    bool exclusive;
  };
  std::string bytes;
  std::string synced;  // the bytes as of the last Sync: what survives a power cut
  std::vector<Range> locks;
  // Set once when the node is made and used for Identity, so a path removed and created again gets
  // a new identity.
  int serial = 0;
};

namespace {

// Ranges are half open: 10 bytes at 0 and 5 bytes at 10 touch but do not overlap.
bool Overlaps(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen) {
  return a < b + blen && b < a + alen;
}

class MemoryFile : public File {
 public:
  MemoryFile(MemoryFileSystem* fs, std::shared_ptr<MemoryFileSystem::Node> node, bool writable)
      : fs_(fs), node_(std::move(node)), writable_(writable) {}
  ~MemoryFile() override {
    auto& locks = node_->locks;
    locks.erase(std::remove_if(locks.begin(), locks.end(),
                               [this](const auto& r) { return r.owner == this; }),
                locks.end());
  }

  int ReadAt(uint64_t offset, void* buffer, size_t len, size_t* got) override {
    const std::string& b = node_->bytes;
    // The first test keeps the subtraction from wrapping below zero. With 100 bytes stored,
    // reading 20 at offset 90 gives 10.
    size_t n = offset >= b.size() ? 0 : std::min<uint64_t>(len, b.size() - offset);
    if (n > 0) std::memcpy(buffer, b.data() + offset, n);
    *got = n;
    return kOk;
  }

  int WriteAt(uint64_t offset, const void* data, size_t len) override {
    // A write through a read-only file fails before NextWriteFails runs, so it is not counted.
    if (!writable_ || fs_->NextWriteFails()) return kErrIo;
    std::string& b = node_->bytes;
    if (offset + len > (1ull << 32)) return kErrIo;
    // A write past the end fills the gap with zeros.
    if (b.size() < offset + len) b.resize(offset + len, '\0');
    if (len > 0) std::memcpy(b.data() + offset, data, len);
    return kOk;
  }

  int Size(uint64_t* size) override {
    *size = node_->bytes.size();
    return kOk;
  }

  int Truncate(uint64_t size) override {
    // Truncating obeys a fault already raised but does not count as a write itself.
    if (!writable_ || fs_->Failing()) return kErrIo;
    if (size > (1ull << 32)) return kErrIo;
    node_->bytes.resize(size, '\0');
    return kOk;
  }

  int Sync() override {
    if (fs_->Failing()) return kErrIo;
    node_->synced = node_->bytes;
    return kOk;
  }

  LockResult Lock(uint64_t offset, uint64_t len, bool exclusive) override {
    for (const auto& r : node_->locks) {
      // This file's own locks never block it, and two shared locks may overlap.
      if (r.owner != this && Overlaps(r.offset, r.len, offset, len) && (exclusive || r.exclusive)) {
        return LockResult::kBusy;
      }
    }
    // Dropping this owner's old hold on the range first lets the new mode replace it, so one File
    // can change between shared and exclusive.
    Unlock(offset, len);
    // Like the POSIX file: a read-only file holds an exclusive lock as a shared one that no
    // other holder shares.
    node_->locks.push_back({this, offset, len, exclusive && writable_});
    return LockResult::kGranted;
  }

  void Unlock(uint64_t offset, uint64_t len) override {
    // Cut the range out of this owner's locks, keeping the parts outside it.
    std::vector<MemoryFileSystem::Node::Range> kept;
    for (const auto& r : node_->locks) {
      if (r.owner != this || !Overlaps(r.offset, r.len, offset, len)) {
        kept.push_back(r);
        continue;
      }
      // Both ends may survive: unlocking 20 bytes at 40 out of 100 at 0 leaves 40 at 0 and 40 at
      // 60.
      if (r.offset < offset) kept.push_back({this, r.offset, offset - r.offset, r.exclusive});
      if (r.offset + r.len > offset + len) {
        kept.push_back({this, offset + len, r.offset + r.len - (offset + len), r.exclusive});
      }
    }
    node_->locks = std::move(kept);
  }

  bool Writable() const override { return writable_; }

 private:
  MemoryFileSystem* fs_;
  std::shared_ptr<MemoryFileSystem::Node> node_;
  bool writable_;
};

}  // namespace

MemoryFileSystem::MemoryFileSystem() = default;
MemoryFileSystem::~MemoryFileSystem() = default;

int MemoryFileSystem::Open(const std::string& path, Mode mode, std::unique_ptr<File>* out) {
  auto it = files_.find(path);
  if (mode == Mode::kCreate) {
    if (failing_) return kErrIo;
    if (it == files_.end()) {
      it = files_.emplace(path, std::make_shared<Node>()).first;
      it->second->serial = ++serial_;
    }
    // synced is left alone, so a power cut before the next Sync brings the old contents back.
    it->second->bytes.clear();
  } else if (it == files_.end()) {
    return kErrOpen;
  }
  *out = std::make_unique<MemoryFile>(this, it->second, mode != Mode::kReadOnly);
  return kOk;
}

bool MemoryFileSystem::Exists(const std::string& path) { return files_.count(path) != 0; }

int MemoryFileSystem::Remove(const std::string& path) {
  if (failing_) return kErrIo;
  // Removing a path that does not exist also succeeds.
  files_.erase(path);
  return kOk;
}

std::string MemoryFileSystem::Identity(const std::string& path) {
  auto it = files_.find(path);
  return it == files_.end() ? std::string() : "mem:" + std::to_string(it->second->serial);
}

bool MemoryFileSystem::Get(const std::string& path, std::string* bytes) const {
  auto it = files_.find(path);
  if (it == files_.end()) {
    bytes->clear();
    return false;
  }
  *bytes = it->second->bytes;
  return true;
}

// An existing node is changed in place, so open files see the new bytes and the identity stays.
// The write counter and any fault are bypassed.
void MemoryFileSystem::Put(const std::string& path, const std::string& bytes) {
  auto it = files_.find(path);
  if (it == files_.end()) {
    it = files_.emplace(path, std::make_shared<Node>()).first;
    it->second->serial = ++serial_;
  }
  it->second->bytes = bytes;
  it->second->synced = bytes;
}

// Files stay open but lose their locks. Removed paths do not come back.
void MemoryFileSystem::PowerCut() {
  for (auto& [path, node] : files_) {
    node->bytes = node->synced;
    node->locks.clear();
  }
}

void MemoryFileSystem::FailWriteAfter(int n) {
  // With 5 writes done, n = 2 sets 7: write 6 succeeds and write 7 fails. Zero or less sets no
  // fault.
  failAt_ = n > 0 ? writes_ + n : 0;
  failing_ = false;
}

void MemoryFileSystem::ClearFault() {
  failAt_ = 0;
  failing_ = false;
}

bool MemoryFileSystem::NextWriteFails() {
  ++writes_;
  // The failure sticks: later writes, truncations, syncs, creations and removals fail too, until
  // ClearFault or FailWriteAfter resets it.
  if (failAt_ != 0 && writes_ >= failAt_) failing_ = true;
  return failing_;
}

}  // namespace kest::db::engine
