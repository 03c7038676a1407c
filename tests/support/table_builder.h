// Table files for tests, written with our engine: fields, index tags and
// records given as text. Each call opens and closes the table itself; nothing
// stays open. Any error fails the test.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kest::testing {

struct TableField {
  std::string name;
  char type;  // C, N, F, L or D
  int width;
  int decimals = 0;
};

// Creates the table at path with one tag per (name, expression) and the
// records, each value written as its text.
void CreateTable(const std::string& path, const std::vector<TableField>& fields,
                 const std::vector<std::pair<std::string, std::string>>& tags,
                 const std::vector<std::vector<std::string>>& records);
// Rewrites the type letter of field j (from 1) in the header: how a test gets
// a field of a type the engine will not create, a memo field for one.
void SetFieldType(const std::string& path, int j, char type);

}  // namespace kest::testing
