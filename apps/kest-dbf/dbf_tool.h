// The operator's table tool: makes, inspects, changes, checks, imports and exports xBase tables
// through the engine. Run takes the command line without the program name and returns the exit
// status: 0 success, 1 a failed operation or a check that found problems, 2 bad usage.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "db/engine/context.h"
#include "db/engine/table.h"

namespace kest::dbftool {

class DbfTool {
 public:
  DbfTool(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  int Run(const std::vector<std::string>& args);
  // Long runs (import) show how far they got on the error stream, meant for a terminal.
  void ShowProgress(bool on) { progress_ = on; }
  static const char* Help();

 private:
  using Args = std::vector<std::string>;
  // With repair, a table whose index is damaged still opens (read only) for inspection and
  // rebuilding.
  std::unique_ptr<db::engine::Table> OpenTable(const std::string& path, bool repair = false);
  int Fail(const std::string& message);
  int Usage(const std::string& message);
  int Engine(const std::string& what, int result);
  // Engine, but a refusal of a read-only table says why.
  int Refused(db::engine::Table& t, const std::string& what, int result);
  // Writes FIELD=value pairs into the current record (locked by the caller).
  int Assign(db::engine::Table& t, const Args& pairs, size_t from);
  // Writes one value given as text; the problem in words when it is refused ("" when written).
  std::string SetValue(db::engine::Table& t, int field, const std::string& value);
  std::string Value(db::engine::Table& t, int field);
  int GoRecord(db::engine::Table& t, const std::string& text);

  int Create(const Args& a);
  int Info(const Args& a);
  int List(const Args& a);
  int Append(const Args& a);
  int Set(const Args& a);
  int Mark(const Args& a, bool deleted);
  int Pack(const Args& a);
  int Tag(const Args& a);
  int Reindex(const Args& a);
  int Index(const Args& a);
  int Check(const Args& a);
  int Import(const Args& a);
  int Export(const Args& a);

  std::ostream& out_;
  std::ostream& err_;
  db::engine::Context context_;
  bool progress_ = false;
};

}  // namespace kest::dbftool
