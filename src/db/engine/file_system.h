// The engine's only way to reach files: open by path, test, remove, and a short pause used
// between the bounded retries of short locks. PosixFileSystem is the real one; MemoryFileSystem
// keeps files in memory and can fail writes on purpose. A FileSystem must outlive every File and
// every Context made from it.
#pragma once

#include <memory>
#include <string>

#include "db/engine/file.h"

namespace kest::db::engine {

class FileSystem {
 public:
  enum class Mode {
    kReadWrite,  // existing file, read and write (falls back to nothing: kErrOpen)
    kReadOnly,   // existing file, read only
    kCreate,     // create or truncate, read and write
  };

  virtual ~FileSystem() = default;
  [[nodiscard]] virtual int Open(const std::string& path, Mode mode,
                                 std::unique_ptr<File>* out) = 0;
  virtual bool Exists(const std::string& path) = 0;
  [[nodiscard]] virtual int Remove(const std::string& path) = 0;
  // A text equal for two paths that name the same file ("" when it does not exist).
  virtual std::string Identity(const std::string& path) = 0;
  // Waits a little before a lock is tried again (about a millisecond; nothing in memory).
  virtual void Backoff() = 0;
};

}  // namespace kest::db::engine
