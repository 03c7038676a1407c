/*
 * Carries out the commands of the table tool on top of the table engine. Run picks a handler by
 * the first argument; the handler opens the table through OpenTable, works on it and returns the
 * exit status: 0 for success, 1 for a failure, 2 for wrong usage. Changing a record takes a fixed
 * order: BeginAppend or GoRecord, then SetValue for the fields, then Unlock, whose result tells
 * whether the change was accepted. Import differs in that it lays out the records first and hands
 * them to the engine in a single call.
 */
#include "dbf_tool.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "csv.h"
#include "db/engine/engine_result.h"
#include "db/engine/number_text.h"

namespace kest::dbftool {

using db::engine::FieldSpec;
using db::engine::kEof;
using db::engine::kOk;
using db::engine::Table;

namespace {

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char above 127 may have.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Strips the blanks that pad a field to its width. Other white space stays, and an all-blank field
// becomes empty.
std::string TrimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string(s.substr(0, n));
}

// The whole text has to be a number: "12x" leaves end on the x and is refused. errno is cleared
// first because strtol reports overflow through it and does not reset it. On failure *v is not
// written.
bool ParseInt(const std::string& s, long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long r = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || errno != 0) return false;
  *v = r;
  return true;
}

// Blank text gives 0, so a caller that must tell a blank from a zero has to look at the text
// itself, as SetValue does. Spaces around the number are allowed.
bool ParseNumber(const std::string& s, double* v) {
  std::string t = s;
  t.erase(0, t.find_first_not_of(' '));
  if (t.empty()) {
    *v = 0;
    return true;
  }
  char* end = nullptr;
  double r = std::strtod(t.c_str(), &end);
  while (*end == ' ') ++end;
  // The isfinite test refuses "inf" and "nan", which strtod accepts, and numbers such as 1e999
  // that overflow to infinity.
  if (*end != '\0' || !std::isfinite(r)) return false;
  *v = r;
  return true;
}

// The field types this tool shows and exports as text. SetValue has a case for the same five, so a
// new type has to be added in both places.
bool Readable(char type) {
  return type == 'C' || type == 'N' || type == 'F' || type == 'L' || type == 'D';
}

// "1 record", "2 records".
std::string Count(long n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Three bytes long, which is the count Import erases from the first header name.
constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";
constexpr long kProgressEvery = 10000;

}  // namespace

const char* DbfTool::Help() {
  return "Usage: kest-dbf COMMAND TABLE [ARGUMENTS]\n"
         "       kest-dbf --help | --version\n"
         "  --sync before the command syncs each change to the disk (slower; survives a power "
         "cut)\n"
         "Make, inspect and change xBase tables (.dbf with their .cdx index) for the Kest server.\n"
         "\n"
         "Commands:\n"
         "  create TABLE [--vfp] NAME:TYPE:WIDTH[:DEC]...   new empty table; types C N F L D\n"
         "  info TABLE                     version, fields, record count, tags\n"
         "  list TABLE [--tag NAME]        every record (deleted ones marked *), optionally in tag "
         "order\n"
         "  append TABLE FIELD=value...    add a record\n"
         "  set TABLE RECNO FIELD=value... change a record\n"
         "  delete TABLE RECNO             mark a record deleted\n"
         "  recall TABLE RECNO             clear the deletion mark\n"
         "  pack TABLE                     remove the records marked deleted\n"
         "  tag add TABLE NAME EXPR [unique]   create an index tag\n"
         "  tag drop TABLE NAME            remove a tag\n"
         "  reindex TABLE [NAME=EXPR [unique]]...\n"
         "                                 rebuild every tag from the records, also when the .cdx\n"
         "                                 is damaged; with tags given, the index holds those\n"
         "  index rebuild TABLE NAME=EXPR [unique]...\n"
         "                                 a new index with these tags (the .cdx is lost or its\n"
         "                                 tags cannot be read)\n"
         "  check TABLE                    validate the table and every tag against the records\n"
         "  import TABLE FILE.csv          append the rows of a CSV file (first row: field names)\n"
         "  export TABLE [FILE.csv] [--tag NAME]   write the live records as CSV (default: "
         "stdout)\n"
         "\n"
         "Values: C text (at most the width), N/F numbers, L T or F, D CCYYMMDD (empty: blank).\n"
         "Tag expressions: FIELD, UPPER(FIELD), FIELD1+FIELD2, DTOS(DATE), STR(NUMBER,W[,D]).\n"
         "\n"
         "Examples:\n"
         "  kest-dbf create users.dbf USERID:C:16 PASSWORD:C:16 LEVEL:N:3\n"
         "  kest-dbf tag add users.dbf USERID USERID unique\n"
         "  kest-dbf append users.dbf USERID=alice PASSWORD=secret LEVEL=20\n"
         "  kest-dbf list users.dbf --tag USERID\n"
         "  kest-dbf set users.dbf 1 LEVEL=80\n"
         "  kest-dbf check users.dbf\n";
}

// Returns the exit status along with printing, so a handler can report and leave in one statement.
// Status 1 means the command was understood but failed; Usage gives 2 for a command line that was
// not.
int DbfTool::Fail(const std::string& message) {
  err_ << "kest-dbf: " << message << "\n";
  return 1;
}

int DbfTool::Usage(const std::string& message) {
  err_ << "kest-dbf: " << message << "\n(kest-dbf --help lists the commands)\n";
  return 2;
}

int DbfTool::Engine(const std::string& what, int result) {
  return Fail(what + ": " + db::engine::ResultText(result));
}

// When the engine refuses a write to a read-only table and knows why, that reason is printed in
// place of the general result text.
int DbfTool::Refused(Table& t, const std::string& what, int result) {
  if (result == db::engine::kErrReadOnly && !t.ReadOnlyReason().empty())
    return Fail(what + ": " + t.ReadOnlyReason());
  return Engine(what, result);
}

// Prints its own message on failure, so callers just return 1 when they get null. With repair set,
// OpenForRepair is used: the commands that inspect a table, add a tag or rebuild the index ask for
// it, while those that change records use the plain Open.
std::unique_ptr<Table> DbfTool::OpenTable(const std::string& path, bool repair) {
  int rc = kOk;
  auto t = repair ? Table::OpenForRepair(context_, path, &rc) : Table::Open(context_, path, &rc);
  if (!t) Engine("cannot open " + path, rc);
  return t;
}

int DbfTool::Run(const Args& a) {
  // The test for an empty list comes first because a[0] is read right after it. Help that was
  // asked for goes to the normal output with status 0; a bare call prints the same text as an
  // error with status 2.
  if (a.empty() || a[0] == "--help" || a[0] == "-h" || a[0] == "help") {
    (a.empty() ? err_ : out_) << Help();
    return a.empty() ? 2 : 0;
  }
  const std::string& cmd = a[0];
  if (cmd == "--sync") {
    // Each change reaches the disk before the command goes on: it survives a power cut.
    context_.SetDurable(true);
    // Runs the rest as if --sync had not been there: "--sync pack users.dbf" becomes "pack
    // users.dbf". The setting lives in context_, which OpenTable passes to the engine, so it has
    // to be made before the table is opened.
    return Run(Args(a.begin() + 1, a.end()));
  }
  if (cmd == "--version") {
    out_ << "kest-dbf " << KEST_VERSION << "\n";
    return 0;
  }
  if (cmd.size() > 1 && cmd[0] == '-') {
    err_ << "kest-dbf: unknown option " << cmd << "\n" << Help();
    return 2;
  }
  // These two have a subcommand in a[1] and check their own argument counts, so they come before
  // the general test for a table name.
  if (cmd == "tag") return Tag(a);
  if (cmd == "index") return Index(a);
  if (a.size() < 2) return Usage("missing table name after " + cmd);
  if (cmd == "create") return Create(a);
  if (cmd == "info") return Info(a);
  if (cmd == "list") return List(a);
  if (cmd == "append") return Append(a);
  if (cmd == "set") return Set(a);
  if (cmd == "delete") return Mark(a, true);
  if (cmd == "recall") return Mark(a, false);
  if (cmd == "pack") return Pack(a);
  if (cmd == "reindex") return Reindex(a);
  if (cmd == "check") return Check(a);
  if (cmd == "import") return Import(a);
  if (cmd == "export") return Export(a);
  return Usage("unknown command " + cmd);
}

int DbfTool::Create(const Args& a) {
  uint8_t version = 0x03;
  std::vector<FieldSpec> fields;
  for (size_t i = 2; i < a.size(); ++i) {
    // The option may stand anywhere among the fields, as it just switches the version byte handed
    // to Table::Create.
    if (a[i] == "--vfp") {
      version = 0x30;
      continue;
    }
    std::vector<std::string> parts;
    std::stringstream ss(a[i]);
    // "LEVEL:N:3" gives three parts, and a fourth holds the decimals. The type has to be a single
    // character, so "LEVEL:NUM:3" is refused below.
    for (std::string p; std::getline(ss, p, ':');) parts.push_back(p);
    long width = 0, dec = 0;
    if (parts.size() < 2 || parts.size() > 4 || parts[1].size() != 1) {
      return Usage("field " + a[i] + " is not NAME:TYPE:WIDTH[:DEC]");
    }
    char type = static_cast<char>(std::toupper(static_cast<unsigned char>(parts[1][0])));
    if (parts.size() >= 3 && !ParseInt(parts[2], &width)) return Usage("bad width in " + a[i]);
    if (parts.size() == 4 && !ParseInt(parts[3], &dec)) return Usage("bad decimals in " + a[i]);
    // L and D have one possible width, so it may be left out: "BORN:D" gets 8. The other types
    // have no default.
    if (parts.size() == 2) {
      if (type == 'L')
        width = 1;
      else if (type == 'D')
        width = 8;
      else
        return Usage("field " + a[i] + " needs a width");
    }
    // Names are stored in upper case whatever the user typed. Widths and decimals have so far been
    // checked only for being numbers; whether they suit the type is left to Table::Create.
    fields.push_back(
        FieldSpec{Upper(parts[0]), type, static_cast<int>(width), static_cast<int>(dec)});
  }
  if (fields.empty()) return Usage("create needs at least one field");
  int rc = Table::Create(context_, a[1], version, fields);
  // Both codes mean that the field list was not acceptable, so the user gets the rules for it and
  // not the engine's short text.
  if (rc == db::engine::kErrArgument || rc == db::engine::kErrUnsupported) {
    return Fail(
        "bad field list (names: letters, digits, _; C 1-254, N/F 1-20 with decimals below the "
        "width, "
        "L 1, D 8; each name once)");
  }
  if (rc != kOk) return Engine("cannot create " + a[1], rc);
  return 0;
}

int DbfTool::Info(const Args& a) {
  // Opened for repair, so a table with a damaged index can still be described; the tag lines below
  // then say where the definitions came from.
  auto t = OpenTable(a[1], true);
  if (!t) return 1;
  char version[8];
  std::snprintf(version, sizeof version, "0x%02X", t->Version());
  const std::string& why = t->ReadOnlyReason();
  out_ << "table    " << a[1] << "\nversion  " << version
       << (t->ReadOnly() || !why.empty() ? " (read only)" : "") << "\n";
  if (!why.empty()) out_ << "why      " << why << "\n";
  out_ << "records  " << t->RecCount() << "\nfields   " << t->FieldCount() << "\n";
  for (int j = 1; j <= t->FieldCount(); ++j) {
    auto f = t->Field(j);
    out_ << "  " << j << "  " << f.name << " " << f.type << " " << f.width;
    // Decimals are shown after a comma when there are some, so a numeric field of width 8 with 2
    // decimals reads "N 8,2".
    if (f.decimals > 0) out_ << "," << f.decimals;
    if (!Readable(f.type)) out_ << " (not readable here)";
    out_ << "\n";
  }
  auto tags = t->Tags();
  out_ << "tags     " << tags.size() << "\n";
  for (const auto& tag : tags) {
    out_ << "  " << tag.name << "  " << tag.expression;
    if (!tag.forExpression.empty()) out_ << "  FOR " << tag.forExpression;
    if (tag.unique) out_ << "  unique";
    if (tag.descending) out_ << "  descending";
    if (t->IndexDamaged())
      out_ << "  (read from the damaged index)";
    else if (!tag.maintainable)
      out_ << "  (not maintained: table is read only)";
    out_ << "\n";
  }
  return 0;
}

std::string DbfTool::Value(Table& t, int j) {
  auto f = t.Field(j);
  // A type that cannot be shown as text gives its letter in angle brackets, three characters in
  // all; List reserves that width for such columns.
  if (!Readable(f.type)) return "<" + std::string(1, f.type) + ">";
  std::string v = TrimRight(t.FieldBytes(j));
  // Drops the blanks in front of the digits, so a number stored as "  20" is listed and exported
  // as "20".
  if (f.type == 'N' || f.type == 'F') v.erase(0, v.find_first_not_of(' '));
  return v;
}

int DbfTool::List(const Args& a) {
  auto t = OpenTable(a[1], true);
  if (!t) return 1;
  // What can be read is listed; damage is reported after it and fails the command.
  std::vector<std::string> damage;
  (void)t->Check(&damage, false);
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "--tag" && i + 1 < a.size()) {
      // The increment consumes the tag name, and the message then reads the same argument through
      // the updated i. A --tag with no name after it falls through to the usage error.
      if (t->SelectTag(a[++i]) != kOk) return Fail("no tag named " + a[i]);
    } else {
      return Usage("unexpected argument " + a[i]);
    }
  }
  std::vector<size_t> widths;
  out_ << "  RECNO  ";
  for (int j = 1; j <= t->FieldCount(); ++j) {
    auto f = t->Field(j);
    // A column is as wide as its name or its values, whichever is wider, plus two blanks. LEVEL
    // with width 3 takes 5: the value "20" is followed by 5 - 2 + 2 = 5 blanks, which lines the
    // next column up with its heading.
    size_t w = std::max<size_t>(f.name.size(), Readable(f.type) ? static_cast<size_t>(f.width) : 3);
    widths.push_back(w);
    std::string name(f.name);
    out_ << name << std::string(w - name.size() + 2, ' ');
  }
  out_ << "\n";
  int rc;
  for (rc = t->Top(); rc == kOk; rc = t->Skip(1)) {
    char head[16];
    // Seven digits, the deletion mark and a blank make nine characters, the length of the "  RECNO
    // " heading.
    std::snprintf(head, sizeof head, "%7ld%c ", t->RecNo(), t->Deleted() ? '*' : ' ');
    out_ << head;
    for (int j = 1; j <= t->FieldCount(); ++j) {
      std::string v = Value(*t, j);
      out_ << v
           << std::string(widths[static_cast<size_t>(j - 1)] > v.size()
                              ? widths[static_cast<size_t>(j - 1)] - v.size() + 2
                              : 2,
                          ' ');
    }
    out_ << "\n";
  }
  // The loop stops at the first result other than kOk. kEof is the normal end; anything else means
  // the listing is incomplete.
  if (rc != kEof) return Engine("reading " + a[1], rc);
  for (const auto& d : damage) err_ << "kest-dbf: " << a[1] << " is damaged: " << d << "\n";
  return damage.empty() ? 0 : 1;
}

// Checks one value against the type of field j and writes it to the current record. An empty
// result means success, otherwise it is the message to show; that lets Assign print it as it is
// and Import put the row and field in front.
std::string DbfTool::SetValue(Table& t, int j, const std::string& value) {
  auto f = t.Field(j);
  std::string name(f.name);
  auto engine = [&](int rc) {
    return rc == kOk ? std::string() : "writing " + name + ": " + db::engine::ResultText(rc);
  };
  switch (f.type) {
    case 'C': {
      int rc = t.WriteText(j, value);
      // This code gets its own message because the user can act on it once the width is named.
      if (rc == db::engine::kErrTooLong)
        return "value for " + name + " is longer than " + std::to_string(f.width);
      return engine(rc);
    }
    case 'N':
    case 'F': {
      double v;
      if (!ParseNumber(value, &v)) return "value for " + name + " is not a number: " + value;
      // A blank value has passed ParseNumber as 0, so it is caught here and stored as blank:
      // "LEVEL=" empties the field, while "LEVEL=0" stores a zero.
      int rc = value.find_first_not_of(' ') == std::string::npos ? t.WriteText(j, "")
                                                                 : t.WriteNumber(j, v);
      if (rc == db::engine::kErrOverflow)
        return "number for " + name + " does not fit width " + std::to_string(f.width);
      return engine(rc);
    }
    case 'L': {
      std::string u = Upper(value);
      // An empty value or "?" leaves the logical field blank, a third state beside true and false.
      if (u.empty() || u == "?") return engine(t.WriteText(j, " "));
      bool yes = u == "T" || u == "Y" || u == "TRUE" || u == "YES" || u == "1";
      bool no = u == "F" || u == "N" || u == "FALSE" || u == "NO" || u == "0";
      if (!yes && !no) return "value for " + name + " is not T or F: " + value;
      return engine(t.WriteNumber(j, yes ? 1 : 0));
    }
    case 'D': {
      // An empty date is allowed and stores a blank. Otherwise there must be eight characters for
      // which DayNumber finds a day; its 0 stands for no valid date.
      if (!value.empty() && (value.size() != 8 || db::engine::NumberText::DayNumber(value) == 0)) {
        return "value for " + name + " is not a CCYYMMDD date: " + value;
      }
      return engine(t.WriteText(j, value));
    }
    default:
      return "field " + name + " has type " + std::string(1, f.type) +
             ", which this tool cannot write";
  }
}

// Applies the FIELD=value arguments in order from index from and stops at the first failure.
// Fields named earlier have then already been written to the current record, which is why Append
// discards it on a nonzero status.
int DbfTool::Assign(Table& t, const Args& a, size_t from) {
  for (size_t i = from; i < a.size(); ++i) {
    // The split is at the first '=', so the value may contain more of them: NOTE=a=b stores a=b.
    // An '=' in first place leaves no field name and is refused.
    size_t eq = a[i].find('=');
    if (eq == std::string::npos || eq == 0) return Usage("expected FIELD=value, got " + a[i]);
    int j = t.FieldIndex(a[i].substr(0, eq));
    if (j == 0) return Fail("no field named " + a[i].substr(0, eq));
    std::string problem = SetValue(t, j, a[i].substr(eq + 1));
    if (!problem.empty()) return Fail(problem);
  }
  return 0;
}

// Makes the record current and locks it, in that order, before a caller changes it. The message
// for a missing record gives the record count, so the user sees the valid range.
int DbfTool::GoRecord(Table& t, const std::string& text) {
  long r;
  if (!ParseInt(text, &r)) return Usage("bad record number " + text);
  if (t.Go(r) != kOk)
    return Fail("no record " + text + " (the table has " + std::to_string(t.RecCount()) + ")");
  int rc = t.Lock(r);
  if (rc != kOk) return Engine("cannot lock record " + text, rc);
  return 0;
}

int DbfTool::Append(const Args& a) {
  auto t = OpenTable(a[1]);
  if (!t) return 1;
  // The record reaches the file only when every value was accepted.
  int rc = t->BeginAppend();
  if (rc != kOk) return Refused(*t, "cannot append", rc);
  int status = Assign(*t, a, 2);
  if (status != 0) {
    t->Discard();
    return status;
  }
  // Read while the new record is still the current one, before Unlock finishes the append.
  long recno = t->RecNo();
  rc = t->Unlock();
  // A repeated key in a unique tag shows up when the append is finished, not while the values are
  // set.
  if (rc == db::engine::kUnique) return Fail("not appended: a unique tag already holds that key");
  if (rc != kOk) return Refused(*t, "cannot append", rc);
  out_ << "record " << recno << "\n";
  return 0;
}

int DbfTool::Set(const Args& a) {
  // Four arguments are the least: the command, the table, the record number and one assignment.
  if (a.size() < 4) return Usage("set needs a record number and FIELD=value");
  auto t = OpenTable(a[1]);
  if (!t) return 1;
  int status = GoRecord(*t, a[2]);
  if (status != 0) return status;
  if ((status = Assign(*t, a, 3)) != 0) return status;
  // The result of Unlock decides the exit status, so a write that fails at this point is reported.
  int rc = t->Unlock();
  return rc == kOk ? 0 : Refused(*t, "cannot write record " + a[2], rc);
}

int DbfTool::Mark(const Args& a, bool deleted) {
  if (a.size() != 3)
    return Usage(std::string(deleted ? "delete" : "recall") + " needs one record number");
  auto t = OpenTable(a[1]);
  if (!t) return 1;
  int status = GoRecord(*t, a[2]);
  if (status != 0) return status;
  int rc = deleted ? t->Delete() : t->Recall();
  // Skipped when the mark could not be set, so rc still holds the first failure for the message.
  if (rc == kOk) rc = t->Unlock();
  return rc == kOk ? 0 : Refused(*t, "cannot change record " + a[2], rc);
}

int DbfTool::Pack(const Args& a) {
  auto t = OpenTable(a[1]);
  if (!t) return 1;
  // Taken before packing because RecCount shrinks with it: 10 before and 7 after prints "removed 3
  // records, 7 left".
  long before = t->RecCount();
  int rc = t->Pack();
  if (rc != kOk) return Refused(*t, "cannot pack", rc);
  out_ << "removed " << Count(before - t->RecCount(), "record") << ", " << t->RecCount()
       << " left\n";
  return 0;
}

int DbfTool::Tag(const Args& a) {
  // Five arguments make a plain tag. A sixth must be the word unique, in any case, so a stray
  // argument is refused before the table is opened.
  if (a.size() >= 5 && a[1] == "add" && a.size() <= 6) {
    bool unique = a.size() == 6;
    if (unique && Upper(a[5]) != "UNIQUE") return Usage("expected 'unique', got " + a[5]);
    auto t = OpenTable(a[2], true);
    if (!t) return 1;
    int rc = t->CreateTag(a[3], a[4], unique);
    // Covers a bad name as well as a bad expression, so the message states the rules for both.
    if (rc == db::engine::kErrArgument) {
      return Fail(
          "bad tag: the name takes at most 10 letters, digits or _, and the expression must be "
          "FIELD, "
          "UPPER(FIELD), FIELD1+FIELD2, DTOS(DATE) or STR(NUMBER,W[,D]) over fields of the table");
    }
    if (rc == db::engine::kUnique)
      return Fail("records repeat a key, so tag " + a[3] + " cannot be unique");
    return rc == kOk ? 0 : Refused(*t, "cannot create tag " + a[3], rc);
  }
  if (a.size() == 4 && a[1] == "drop") {
    auto t = OpenTable(a[2]);
    if (!t) return 1;
    int rc = t->DropTag(a[3]);
    if (rc == db::engine::kNotFound) return Fail("no tag named " + a[3]);
    return rc == kOk ? 0 : Refused(*t, "cannot drop tag " + a[3], rc);
  }
  return Usage("use: tag add TABLE NAME EXPR [unique] | tag drop TABLE NAME");
}

int DbfTool::Reindex(const Args& a) {
  // reindex TABLE [NAME=EXPR [unique]]...
  std::vector<Table::TagSpec> specs;
  for (size_t i = 2; i < a.size(); ++i) {
    // The word applies to the definition before it, as in "USERID=USERID unique". With no
    // definition yet it falls through and is refused for having no '='.
    if (Upper(a[i]) == "UNIQUE" && !specs.empty()) {
      specs.back().unique = true;
      continue;
    }
    size_t eq = a[i].find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == a[i].size())
      return Usage("expected NAME=EXPR [unique], got " + a[i]);
    specs.push_back(Table::TagSpec{a[i].substr(0, eq), a[i].substr(eq + 1), false});
  }
  auto t = OpenTable(a[1], true);
  if (!t) return 1;
  // Noted before the rebuild, so the closing message tells what state the index was found in.
  const bool damaged = t->IndexDamaged();
  int rc = t->RebuildIndex(specs);
  // With no definitions given, the rebuild depends on those stored with the table; this code then
  // means that none could be read, and the user is told how to supply them. It has to be tested
  // before the general case below.
  if (rc == db::engine::kErrArgument && specs.empty()) {
    return Fail("no tag definitions can be read for " + a[1] +
                "; give them: kest-dbf index rebuild " + a[1] + " NAME=EXPR [unique]...");
  }
  if (rc == db::engine::kErrArgument) return Fail("bad tag definition (see kest-dbf --help)");
  if (rc == db::engine::kUnique)
    return Fail("records repeat a key of a unique tag; nothing changed");
  if (rc != kOk) return Engine("cannot rebuild the index of " + a[1], rc);
  auto tags = t->Tags();
  out_ << (damaged ? "rebuilt the damaged index: " : "rebuilt the index: ")
       << Count(static_cast<long>(tags.size()), "tag") << ", " << Count(t->RecCount(), "record")
       << "\n";
  return 0;
}

int DbfTool::Index(const Args& a) {
  // Dropping the first word puts the table name at a[1], where Reindex expects it: "index rebuild
  // users.dbf" is passed on as "rebuild users.dbf".
  if (a.size() >= 3 && a[1] == "rebuild") return Reindex(Args(a.begin() + 1, a.end()));
  return Usage("use: index rebuild TABLE [NAME=EXPR [unique]]...");
}

int DbfTool::Check(const Args& a) {
  auto t = OpenTable(a[1], true);
  if (!t) return 1;
  std::vector<std::string> problems;
  int rc = t->Check(&problems);
  // Problems are what this command is asked for, so they go to the normal output and not to the
  // error stream. The exit status follows rc.
  for (const auto& p : problems) out_ << "problem: " << p << "\n";
  if (rc == kOk) {
    out_ << "ok: " << t->RecCount() << " records, " << t->Tags().size() << " tags\n";
    return 0;
  }
  return 1;
}

int DbfTool::Import(const Args& a) {
  if (a.size() != 3) return Usage("import needs a table and a CSV file");
  auto t = OpenTable(a[1]);
  if (!t) return 1;
  const std::string& file = a[2];
  // Binary mode leaves the line ends as they are; ReadRow deals with CRLF itself.
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail("cannot read " + file);
  std::vector<std::string> header, row;
  std::string error;
  if (!Csv::ReadRow(in, &header, &error)) return Fail(file + " is empty");
  // A byte-order mark (as spreadsheets write UTF-8) is no part of the first name.
  if (!header.empty() && header[0].rfind(kByteOrderMark, 0) == 0) header[0].erase(0, 3);
  // Holds the field number for each CSV column, so the columns may come in any order and may leave
  // fields out.
  std::vector<int> fields;
  for (const auto& name : header) {
    int j = t->FieldIndex(TrimRight(name));
    if (j == 0) return Fail(file + ": no field named " + name);
    fields.push_back(j);
  }
  // Every row is checked and laid out first; the table then takes them all in one write, so a
  // run that fails anywhere leaves the table as it was.
  const long before = t->RecCount();
  std::string records;
  std::vector<long> rowOfRecord;  // data row number (from 1) of each record laid out
  long rowNumber = 0;
  const std::string nothing = "; nothing imported";
  while (Csv::ReadRow(in, &row, &error)) {
    ++rowNumber;
    const std::string where = file + " row " + std::to_string(rowNumber);
    if (!error.empty()) return Fail(where + ": " + error + nothing);
    // A blank line reads as one empty value and is skipped. It has still been counted in
    // rowNumber, so later messages keep counting it as a row.
    if (row.size() == 1 && row[0].empty()) continue;
    if (row.size() != fields.size()) {
      return Fail(where + ": " + Count(static_cast<long>(row.size()), "value") + " for " +
                  Count(static_cast<long>(fields.size()), "field") + nothing);
    }
    // The append serves as a workspace: the values are checked and laid out in a new record, its
    // bytes are copied to records, and Discard drops it again. The table itself is not changed
    // inside this loop.
    int rc = t->BeginAppend();
    if (rc != kOk) return Refused(*t, "cannot append to " + a[1], rc);
    for (size_t i = 0; i < fields.size(); ++i) {
      std::string problem = SetValue(*t, fields[i], row[i]);
      if (!problem.empty()) {
        t->Discard();
        return Fail(where + ", field " + std::string(t->Field(fields[i]).name) + ": " + problem +
                    nothing);
      }
    }
    records += t->RecordBytes();
    t->Discard();
    // Skipped blank rows make record and row numbers drift apart: with row 2 blank, the second
    // record comes from row 3, and the list holds 1 and 3.
    rowOfRecord.push_back(rowNumber);
    if (progress_ && rowOfRecord.size() % kProgressEvery == 0)
      err_ << "\rkest-dbf: read " << rowOfRecord.size() << " rows" << std::flush;
  }
  const long added = static_cast<long>(rowOfRecord.size());
  if (progress_) err_ << "\rkest-dbf: writing " << Count(added, "row") << "    " << std::flush;
  Table::Clash clash;
  int rc = t->AppendRecords(records, &clash);
  if (progress_) err_ << "\r\033[K" << std::flush;
  if (rc == db::engine::kUnique) {
    // Maps a record number from the engine back to its CSV row. With 5 records before the import,
    // record 7 gives k = 7 - 5 - 1 = 1, the second one laid out. A number outside the imported
    // range gives 0, which marks a record the table already had.
    auto rowOf = [&](uint32_t recno) {
      long k = static_cast<long>(recno) - before - 1;
      return k >= 0 && k < added ? rowOfRecord[static_cast<size_t>(k)] : 0L;
    };
    const long row2 = rowOf(clash.record), row1 = rowOf(clash.earlier);
    std::string key = TrimRight(clash.key);
    std::string other =
        row1 > 0 ? "row " + std::to_string(row1) + " has it too" : "the table holds it already";
    return Fail(file + " row " + std::to_string(row2) + ": key '" + key + "' of unique tag " +
                clash.tag + " repeats (" + other + ")" + nothing);
  }
  if (rc != kOk) return Refused(*t, "cannot import " + file + " (nothing imported)", rc);
  out_ << "imported " << Count(added, "record") << "\n";
  return 0;
}

int DbfTool::Export(const Args& a) {
  auto t = OpenTable(a[1]);
  if (!t) return 1;
  std::string file;
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "--tag" && i + 1 < a.size()) {
      // The tag sets the order in which Top and Skip visit the records below, and so the order of
      // the CSV rows.
      if (t->SelectTag(a[++i]) != kOk) return Fail("no tag named " + a[i]);
    } else if (file.empty()) {
      file = a[i];
    } else {
      return Usage("unexpected argument " + a[i]);
    }
  }
  std::ofstream fileOut;
  // The file is opened, and emptied, after the arguments have been accepted, so a usage error
  // leaves an existing file alone. No name or "-" means the normal output.
  if (!file.empty() && file != "-") {
    fileOut.open(file, std::ios::binary | std::ios::trunc);
    if (!fileOut) return Fail("cannot write " + file);
  }
  std::ostream& o = fileOut.is_open() ? static_cast<std::ostream&>(fileOut) : out_;
  std::vector<std::string> row;
  std::vector<int> fields;
  for (int j = 1; j <= t->FieldCount(); ++j) {
    // Columns that cannot be shown as text are left out of both header and rows. The numbers kept
    // in fields tie the two together.
    if (!Readable(t->Field(j).type)) continue;
    fields.push_back(j);
    row.emplace_back(t->Field(j).name);
  }
  o << Csv::FormatRow(row);
  int rc;
  for (rc = t->Top(); rc == kOk; rc = t->Skip(1)) {
    // Records marked deleted are left out, so the CSV can hold fewer rows than the record count
    // shown by info.
    if (t->Deleted()) continue;
    row.clear();
    for (int j : fields) row.push_back(Value(*t, j));
    o << Csv::FormatRow(row);
  }
  // Reaching kEof is the normal end. Another result means reading stopped early, with the rows so
  // far already written.
  return rc == kEof ? 0 : Engine("reading " + a[1], rc);
}

}  // namespace kest::dbftool
