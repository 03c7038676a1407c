// Helpers shared by the engine tests (beside the temporary folder of every test): running a
// shell command (the interop peers), reading and writing whole files, and building small tables.
#pragma once

#include <string>
#include <vector>

#include "db/engine/context.h"
#include "db/engine/table.h"
#include "support/temp_folder.h"

namespace kest::db::engine::testing {

using kest::testing::TempFolder;

// Runs a shell command; returns its exit status and puts its standard output in *out.
int Shell(const std::string& command, std::string* out = nullptr);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// Single-quotes text for the shell.
std::string Quote(const std::string& text);
// True when /usr/bin/python3 can import the module (python peers).
bool HavePython(const std::string& module);
bool HavePerlXBase();

// Field text of field j with trailing blanks removed.
std::string Text(Table& t, int j);
// Locks the current record, writes the texts into fields 1.., and unlocks (writing it back).
int Put(Table& t, const std::vector<std::string>& texts);

}  // namespace kest::db::engine::testing
