// Table files for the server tests, written with our engine into the current
// folder (a test's temporary folder): the shared table builder, and the user
// table the logon tests read.
#pragma once

#include <string>
#include <vector>

#include "support/table_builder.h"

namespace kest::server::testing {

using kest::testing::CreateTable;
using kest::testing::SetFieldType;
using kest::testing::TableField;

// A user table: USERID C10, PASSWORD C10, LEVEL C4 (text, so that a test can
// store any level text), with the tag USERID unless withTag is false.
void CreateUserTable(const std::string& path, const std::vector<std::vector<std::string>>& records,
                     bool withTag = true);

}  // namespace kest::server::testing
