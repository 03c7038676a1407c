// One open file of the table engine: positioned reads and writes, size, truncation and byte-range
// locks owned by this open file (not by the process), so two File objects on one path exclude
// each other. Implementations: the POSIX one (open-file-description locks) and the in-memory one
// used by tests. Closing (destruction) releases every lock this File holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kest::db::engine {

class File {
 public:
  enum class LockResult { kGranted, kBusy, kError };

  virtual ~File() = default;

  // Reads up to len bytes at offset; *got < len only at the end of the file. Returns kOk or kErrIo.
  [[nodiscard]] virtual int ReadAt(uint64_t offset, void* buffer, size_t len, size_t* got) = 0;
  // Writes all len bytes at offset, growing the file as needed. Returns kOk or kErrIo.
  [[nodiscard]] virtual int WriteAt(uint64_t offset, const void* data, size_t len) = 0;
  [[nodiscard]] virtual int Size(uint64_t* size) = 0;
  [[nodiscard]] virtual int Truncate(uint64_t size) = 0;
  [[nodiscard]] virtual int Sync() = 0;
  // Non-blocking: a range held by another File answers kBusy at once.
  virtual LockResult Lock(uint64_t offset, uint64_t len, bool exclusive) = 0;
  virtual void Unlock(uint64_t offset, uint64_t len) = 0;
  virtual bool Writable() const = 0;
};

}  // namespace kest::db::engine
