// The file system of the running server: POSIX files with open-file-description byte locks
// (F_OFD_SETLK), which belong to one open() and so separate two handles of one process as well
// as other processes using classic or OFD locks. errno is read here and nowhere else.
#pragma once

#include "db/engine/file_system.h"

namespace kest::db::engine {

class PosixFileSystem : public FileSystem {
 public:
  // The process-wide instance used by a Context made without a file system.
  static PosixFileSystem& Instance();

  int Open(const std::string& path, Mode mode, std::unique_ptr<File>* out) override;
  bool Exists(const std::string& path) override;
  int Remove(const std::string& path) override;
  std::string Identity(const std::string& path) override;
  void Backoff() override;
};

}  // namespace kest::db::engine
