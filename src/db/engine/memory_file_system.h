// Files kept in memory, for tests and the fuzz target. Locks follow the open-file-description
// rules of the POSIX implementation (each File owns its locks). Writes can be made to fail: after
// FailWriteAfter(n) the n-th write from then on fails, and so does every later write, truncation
// and removal until ClearFault, as if the process had died at that moment. PowerCut goes further:
// every file loses what was written to it since its last Sync, as after a power failure.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/engine/file_system.h"

namespace kest::db::engine {

class MemoryFileSystem : public FileSystem {
 public:
  struct Node;

  MemoryFileSystem();
  ~MemoryFileSystem() override;

  int Open(const std::string& path, Mode mode, std::unique_ptr<File>* out) override;
  bool Exists(const std::string& path) override;
  int Remove(const std::string& path) override;
  std::string Identity(const std::string& path) override;
  void Backoff() override {}

  // Contents of a file ("" and false when missing) and direct replacement, for fixtures.
  bool Get(const std::string& path, std::string* bytes) const;
  void Put(const std::string& path, const std::string& bytes);

  // Every file falls back to its bytes as of its last Sync (a file never synced is empty); its
  // locks go with the process that held them. Files and their creation or removal are kept.
  void PowerCut();

  void FailWriteAfter(int n);
  void ClearFault();
  // Writes attempted since construction (failed ones included).
  int WriteCount() const { return writes_; }
  // True when a write should fail now; counts the attempt.
  bool NextWriteFails();
  bool Failing() const { return failing_; }

 private:
  std::map<std::string, std::shared_ptr<Node>> files_;
  int writes_ = 0;
  int failAt_ = 0;  // absolute write number that fails first, 0 for none
  bool failing_ = false;
  int serial_ = 0;
};

}  // namespace kest::db::engine
