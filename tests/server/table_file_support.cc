/*
 * Builds the user table for the logon tests by handing a fixed layout of three text columns to the
 * shared table builder.
 */
#include "server/table_file_support.h"

#include <utility>

namespace kest::server::testing {

void CreateUserTable(const std::string& path, const std::vector<std::vector<std::string>>& records,
                     bool withTag) {
  std::vector<std::pair<std::string, std::string>> tags;
  if (withTag) tags.emplace_back("USERID", "USERID");
  CreateTable(path, {{"USERID", 'C', 10}, {"PASSWORD", 'C', 10}, {"LEVEL", 'C', 4}}, tags, records);
}

}  // namespace kest::server::testing
