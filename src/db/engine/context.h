// The engine context: one per process (or per test), shared by every table handle made from it.
// It names the file system the engine uses, keeps lock enforcement on (a field of a record this
// handle has not locked cannot be changed), and knows every open handle of each table so that a
// pack can reposition the others. It must outlive all its handles.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "db/engine/file_system.h"

namespace kest::db::engine {

class Table;

class Context {
 public:
  Context();  // the POSIX file system
  explicit Context(FileSystem& files) : files_(files) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  FileSystem& Files() { return files_; }
  bool LockEnforcement() const { return true; }
  // With durable writes each change is synced to disk twice (journal, then data); off by
  // default, so a crash of the program is survived but a power cut may lose the last change.
  void SetDurable(bool durable) { durable_ = durable; }
  bool Durable() const { return durable_; }

  // Registry of open handles by file identity (used by Table).
  void Register(const std::string& identity, Table* table);
  void Unregister(const std::string& identity, Table* table);
  std::vector<Table*> Handles(const std::string& identity) const;

 private:
  FileSystem& files_;
  bool durable_ = false;
  std::map<std::string, std::vector<Table*>> handles_;
};

}  // namespace kest::db::engine
