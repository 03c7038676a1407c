/*
 * Keeps, for each file identity, the list of tables open on it. The map holds bare pointers, so a
 * table must be unregistered before it is destroyed.
 */
#include "db/engine/context.h"

#include <algorithm>

#include "db/engine/posix_file_system.h"

namespace kest::db::engine {

Context::Context() : files_(PosixFileSystem::Instance()) {}

void Context::Register(const std::string& identity, Table* table) {
  handles_[identity].push_back(table);
}

void Context::Unregister(const std::string& identity, Table* table) {
  auto it = handles_.find(identity);
  if (it == handles_.end()) return;
  auto& v = it->second;
  v.erase(std::remove(v.begin(), v.end(), table), v.end());
  if (v.empty()) handles_.erase(it);
}

// The list is a copy, so a caller may register or unregister tables while walking it.
std::vector<Table*> Context::Handles(const std::string& identity) const {
  auto it = handles_.find(identity);
  return it == handles_.end() ? std::vector<Table*>() : it->second;
}

}  // namespace kest::db::engine
