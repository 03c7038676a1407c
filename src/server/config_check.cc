/*
 * Checks the server's configuration file and the movie files it leads to without running a server,
 * and turns each problem found into a line of a report. Checker reads the server file first,
 * because its lines supply the movie names and the path prefix by which the movie files are then
 * found. Each file's entries pass through CheckEntry, which sends database keys to real tables
 * held for that file, numbers to range rules, and most other server keys to a probe server's own
 * handlers. While keys are tried, a capturing log sink collects what they log, so that a refusal
 * can be reported in the words of the code that refused. Problems are counted at once but reach
 * the report in line order when their file is done. A summary line closes the report, and
 * RunConfigCheck turns the count into an exit status.
 */
#include "server/config_check.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "config/config_key_table.h"
#include "config/config_reader.h"
#include "config/file_problem.h"
#include "db/database_config_keys.h"
#include "db/engine/table.h"
#include "db/kest_database_cb.h"
#include "db/user_control_database.h"
#include "foundation/error_codes.h"
#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "foundation/string_vector.h"
#include "movies/group.h"
#include "movies/movie.h"
#include "server/c_kest.h"

namespace kest::server {

namespace {

using config::ConfigEntry;

// The limits are 64-bit so that a value just outside 32 bits can be parsed and compared as it
// stands: 2147483648 is told to be out of range instead of wrapping to a negative number.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kLowestLevel = 0;
constexpr std::int64_t kHighestLevel = 100;

const BString& Kw(std::int32_t index) { return StringVector::Get(index); }

BString Number(std::int64_t n) { return BString(std::to_string(n).c_str()); }

// Wraps the pointer and count that FormatMessage takes. The list may be empty, as for the missing
// database in CheckUserLevel; the count is then 0.
BString Message(std::int32_t id, std::initializer_list<BString> args) {
  const std::vector<BString> list(args);
  return FormatMessage(id, list.data(), static_cast<int>(list.size()));
}

// A whole number as written: an optional sign and digits, nothing else.
bool StrictNumber(const BString& text, std::int64_t& out) {
  const char* begin = text.Text();
  const char* end = begin + text.Length();
  // std::from_chars takes a leading minus but no plus, so the plus is stepped over here.
  if (begin != end && *begin == '+') ++begin;
  // Twelve characters are enough for each 32-bit number ("-2147483648" has 11) and still fit 64
  // bits. Longer text is no number here, even if it is all digits.
  if (begin == end || end - begin > 12) return false;
  auto [stop, ec] = std::from_chars(begin, end, out);
  // The parse must use up the whole text: for "12a" from_chars succeeds but stops at the "a", so
  // the value is refused.
  return ec == std::errc() && stop == end;
}

// Numbers the keys take: the smallest and largest value that means what the
// key says. A value outside is accepted by the server, which ignores it or
// takes it for something else (a negative time-out is no time-out at all).
struct NumberRule {
  // RuleKeyword takes any position from 0 up as a keyword, so a rule that uses text must have a
  // negative number here.
  std::int32_t keyword;  // StringVector position, or -1 with text
  const char* text;
  std::int64_t lowest;
  std::int64_t highest;
};

// Rules for the server file, searched by CheckEntry, where the first rule with the tag's name
// decides. A rule with the full 32-bit range still refuses text that is no number and values that
// do not fit 32 bits.
constexpr NumberRule kServerNumbers[] = {
    {kKwServerPort, nullptr, 1, 65535},
    {kKwShowLogonMessages, nullptr, kInt32Min, kInt32Max},
    {kKwShowCreateMovieMessages, nullptr, kInt32Min, kInt32Max},
    {kKwShowScanTimeMessages, nullptr, kInt32Min, kInt32Max},
    {kKwShowCreateGroupMessages, nullptr, kInt32Min, kInt32Max},
    {kKwShowJoinGroupMessages, nullptr, kInt32Min, kInt32Max},
    {kKwConnectionLimit, nullptr, 1, kInt32Max},
    {kKwSendOverflowBufferSize, nullptr, 0, kInt32Max},
    {kKwScanTimeReportInterval, nullptr, kInt32Min, kInt32Max},
    {kKwIdleTimeout, nullptr, 0, kInt32Max},
    {-1, CKest::kMaxMessageSizeKeyword, 1, kInt32Max},
    {-1, CKest::kMaxPendingPerAddressKeyword, 0, kInt32Max},
    {-1, CKest::kFanOutCoalescingKeyword, 0, CKest::kMaxFanOutCoalescing},
    {-1, CKest::kWebSocketPortKeyword, 1, 65535},
    {-1, CKest::kMaxRecipientsKeyword, 1, kInt32Max},
    {-1, CKest::kMaxGroupsKeyword, 1, kInt32Max},
    {-1, CKest::kMaxLogonFailuresKeyword, 0, kInt32Max},
    {-1, CKest::kAddressLogonFailuresKeyword, 0, kInt32Max},
};

// Rules for the movie files. A key can stand in both tables, and the kind of file decides which
// one is searched.
constexpr NumberRule kMovieNumbers[] = {
    {kKwConnectionLimit, nullptr, 1, kInt32Max},
    {kKwIdleTimeout, nullptr, 0, kInt32Max},
};

// Four decimal numbers of 0 to 255 joined by dots, as the listener takes them.
bool IsDottedIpv4(const BString& text) {
  const std::string s = text.Text();
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    // The fourth part runs to the end of the text instead of to a dot. In "1.2.3.4.5" it is
    // therefore "4.5", which the digit test below refuses.
    const std::size_t dot = part < 3 ? s.find('.', start) : s.size();
    if (dot == std::string::npos) return false;
    const std::string digits = s.substr(start, dot - start);
    // An empty part ("1..2.3") and a leading zero ("01") are refused, while "0" alone passes. At
    // most three characters remain, so std::stoi below can neither overflow nor, once the digit
    // test has passed, throw.
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0'))
      return false;
    if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
    if (std::stoi(digits) > 255) return false;
    start = dot + 1;
  }
  return start == s.size() + 1;
}

BString RuleKeyword(const NumberRule& rule) {
  return rule.keyword >= 0 ? Kw(rule.keyword) : BString(rule.text);
}

// Every log text written while it is installed, in place of the usual sink,
// so that what a table key logs becomes the problem's text.
class CaptureSink : public LogSink {
 public:
  // SetLogSink hands back the sink it replaces, and the destructor puts that one back. Captures
  // may therefore nest, as they do here, provided that the inner one is destroyed first, which
  // scopes ensure.
  CaptureSink() : previous(SetLogSink(this)) {}
  ~CaptureSink() override { SetLogSink(previous); }
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;
  void AppendToLog(const BString& text) override { captured.Append(text); }
  // Hands over the collected text and empties the store, so that a later call returns just what
  // was logged since.
  BString Take() {
    BString out = captured;
    captured.Assign("");
    return out;
  }

 private:
  LogSink* previous;
  BString captured;
};

// The tables and levels one file fills, as the server or a movie would hold
// them.
struct Holder {
  std::vector<std::unique_ptr<db::KestDatabaseCB>> databases;
  std::unique_ptr<db::UserControlDatabase> userControlDb;
  config::CommandLevelTable commandLevels;

  // The user table's object goes before the other handles are closed. What Close returns is
  // dropped, as a destructor has nobody to hand it to.
  ~Holder() {
    userControlDb.reset();
    for (auto& handle : databases) (void)handle->Close();
  }
};

// Counts the handles in the list, and the user table if it has a table cell. ApplyTableKey
// compares the count before and after a key to learn how many tables the key opened.
std::size_t OpenTables(const Holder& holder) {
  const bool users = holder.userControlDb && holder.userControlDb->Table() != nullptr &&
                     holder.userControlDb->Table()->GetTableCell() != nullptr;
  return holder.databases.size() + (users ? 1 : 0);
}

// The server with the keys of its file in reach: lines that the server
// itself refuses (a key another part added, with rules of its own) are run
// through its own handlers, on this probe, and a refusal is a problem.
class ProbeServer : public CKest {
 public:
  // The keys are added in the constructor's body, when both members they are given are already
  // built.
  ProbeServer() { AddServerKeys(keys, reading); }
  // The server's own verdict on a line: empty when it takes the line,
  // otherwise what it logged (or, when it logged nothing, the code's line).
  BString Verdict(const ConfigEntry& entry) {
    CaptureSink capture;
    std::vector<ConfigEntry> one{entry};
    const Code code = keys.Apply(one);
    // Success gives an empty text even if the handler logged something; the captured text counts
    // just for a refusal.
    if (code == kOk) return BString();
    BString what = capture.Take();
    if (what.Length() == 0) what = Message(kMsgInitError, {Number(code)});
    return what;
  }

 private:
  config::ConfigKeyTable keys;
  db::DatabaseReadingState reading;
};

class Checker {
 public:
  explicit Checker(ConfigCheckResult& result) : result(result) {}
  void Run();

 private:
  // All that is known of one file while it is checked. The keys in tableKeys write into holder and
  // state, so a File has to stay where it is after AddDatabaseKeys; CheckFile keeps it as a local
  // and passes it by reference. The recorded line numbers stay 0 until a line sets them, and
  // Problem takes 0 to mean the file as a whole.
  struct File {
    BString path;
    bool server = false;
    Holder holder;
    config::ConfigKeyTable tableKeys;  // the database keys, applied for real
    db::DatabaseReadingState state;
    std::int32_t userTableLine = 0;
    std::int32_t fieldLines[3] = {0, 0, 0};  // useridfield, userpasswordfield, userlevelfield
    // Its problems, put in line order when the file is done.
    mutable std::vector<std::pair<std::int32_t, BString>> problems;
  };

  void CheckFile(const BString& path, bool server);
  void CheckEntry(File& file, const ConfigEntry& entry);
  bool CheckNumber(File& file, const ConfigEntry& entry, const NumberRule& rule,
                   const BString& value);
  void CheckUserLevel(File& file, const ConfigEntry& entry);
  void CheckGroupLimits(File& file, const ConfigEntry& entry);
  void ApplyTableKey(File& file, const ConfigEntry& entry);
  void CheckUserTableFields(File& file);
  std::vector<BString> MovieFiles() const;
  void Problem(const File& file, std::int32_t line, const BString& what);

  // Belongs to the caller, so what has been counted and reported survives if Run ends with an
  // exception.
  ConfigCheckResult& result;
  ProbeServer server;  // the defaults: key names, command levels, the keys' own rules
  // The initializer calls the probe server, so this member must stay declared after it: members
  // are built in the order of declaration.
  std::vector<BString> serverKeys = server.ServerConfigKeywords();
  std::vector<BString> movieKeys = movies::Movie::ConfigKeywords();
  // This list and movieConfigPath are filled while the server file is checked and read by
  // MovieFiles afterwards.
  std::vector<BString> allowedMovies;
  BString movieConfigPath;
};

// Key names match whatever their case, as in the other tag comparisons of the check.
bool Contains(const std::vector<BString>& keys, const BString& tag) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const BString& key) { return key.EqualsIgnoreCase(tag); });
}

void Checker::Problem(const File& file, std::int32_t line, const BString& what) {
  ++result.problems;
  BString text = line > 0 ? Message(kMsgCheckAt, {file.path, Number(line)})
                          : Message(kMsgCheckFileAt, {file.path});
  text.Append(what);
  file.problems.emplace_back(line, text);
}

void Checker::Run() {
  BString serverFile = Kw(kKwConfigBaseName);
  serverFile.Append(Kw(kKwConfigExtension));
  // The server file must come first: MovieFiles depends on the names and the prefix collected from
  // it. If it cannot be read, both stay empty, and the search covers the current folder.
  CheckFile(serverFile, true);
  for (const BString& path : MovieFiles()) CheckFile(path, false);
  const BString filesText = Number(result.files);
  const BString tablesText = Number(result.tables);
  if (result.problems == 0) {
    result.report.push_back(Message(kMsgCheckSummaryOk, {filesText, tablesText}));
  } else if (result.problems == 1) {
    result.report.push_back(Message(kMsgCheckSummaryOne, {filesText, tablesText}));
  } else {
    result.report.push_back(
        Message(kMsgCheckSummaryMany, {filesText, tablesText, Number(result.problems)}));
  }
}

// The files of "allowmovies" that exist, and every *.cfg whose name starts
// with the movie file prefix, in name order, each once.
std::vector<BString> Checker::MovieFiles() const {
  namespace fs = std::filesystem;
  const std::string prefix = movieConfigPath.Text();
  const std::string extension = Kw(kKwConfigExtension).Text();
  std::set<std::string> paths;
  for (const BString& name : allowedMovies) {
    const std::string text = name.Text();
    // A separator or colon in the name could turn the joined path away from the prefix's folder,
    // so such a name is not looked up.
    if (text.find_first_of("\\/:") != std::string::npos) continue;
    const std::string path = prefix + text + extension;
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) paths.insert(path);
  }
  // The prefix is cut after its last slash into a folder to list and the start of a file name:
  // "movies/m_" gives "movies/" and "m_". Folder, start and the rest join to the same path as
  // above, so the set holds a file found both ways once.
  const std::size_t slash = prefix.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
  const std::string start = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  std::string serverFile = Kw(kKwConfigBaseName).Text();
  serverFile += extension;
  std::error_code ec;
  // With the error_code forms a folder that is missing or cannot be read ends the loop instead of
  // throwing; the files found so far are kept.
  for (fs::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // At least one character must stand between the start and the extension: with "m_" and ".cfg",
    // "m_.cfg" is passed over and "m_a.cfg" goes on. The length test also keeps the subtraction in
    // the next test from going below zero.
    if (name.size() <= start.size() + extension.size() || name.rfind(start, 0) != 0) continue;
    if (name.compare(name.size() - extension.size(), extension.size(), extension) != 0) continue;
    // Without a prefix the movie files sit beside the server's own.
    if (folder.empty() && name == serverFile) continue;
    std::error_code regular;
    if (fs::is_regular_file(it->path(), regular)) paths.insert(folder + name);
  }
  std::vector<BString> out;
  for (const std::string& path : paths) out.emplace_back(path.c_str());
  return out;
}

// Reads one file, checks its entries in order, then its user table's fields, and adds the sorted
// problems to the report. The File is new for each call, so tables and levels of one file do not
// reach the next.
void Checker::CheckFile(const BString& path, bool server) {
  File file;
  file.path = path;
  file.server = server;
  // The parameter hides the member of the same name, hence "this->". The file starts from the
  // probe server's command levels.
  file.holder.commandLevels = this->server.CommandLevels();
  db::AddDatabaseKeys(file.tableKeys, {file.holder.databases, file.holder.userControlDb,
                                       file.holder.commandLevels, file.state});

  std::vector<ConfigEntry> entries;
  std::vector<config::DroppedLine> dropped;
  config::ConfigReader reader(path);
  reader.ReportDroppedLines(&dropped);
  if (reader.ReadEntries(entries) != kOk) {
    Problem(file, 0,
            Message(kMsgCannotOpenFile,
                    {path, config::OpenFailureReason(path, config::OpenMode::kRead)}));
    // The early return skips the copying of problems at the end, so this one is put in the report
    // here. The file is not counted as checked.
    result.report.push_back(file.problems.front().second);
    return;
  }
  ++result.files;
  // Dropped lines and entries together, in line order.
  std::size_t next = 0;
  for (ConfigEntry& entry : entries) {
    for (; next < dropped.size() && dropped[next].line < entry.line; ++next) {
      const config::DroppedLine& line = dropped[next];
      Problem(file, line.line,
              Message(line.why == config::DroppedLine::Why::kNoSeparator ? kMsgCheckNoSeparator
                                                                         : kMsgCheckNoValue,
                      {line.text}));
    }
    // Gives an entry without values one empty value, so that the checks below may read
    // arguments[0] without a test.
    if (entry.arguments.empty()) entry.arguments.emplace_back();
    CheckEntry(file, entry);
  }
  for (; next < dropped.size(); ++next) {
    const config::DroppedLine& line = dropped[next];
    Problem(file, line.line,
            Message(line.why == config::DroppedLine::Why::kNoSeparator ? kMsgCheckNoSeparator
                                                                       : kMsgCheckNoValue,
                    {line.text}));
  }
  // Has to wait for the last entry, because a field key may follow the table's line.
  CheckUserTableFields(file);
  // The field check above can report an early line last, so the list is sorted once more. The sort
  // is stable: several problems of one line stay in the order found.
  std::stable_sort(file.problems.begin(), file.problems.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& problem : file.problems) result.report.push_back(problem.second);
}

// Sorts an entry by its key: unknown, database key, number, then the keys with a test of their
// own. The first group that fits ends the check, so an entry is judged by one group.
void Checker::CheckEntry(File& file, const ConfigEntry& entry) {
  const BString& tag = entry.tag;
  if (!Contains(file.server ? serverKeys : movieKeys, tag)) {
    Problem(file, entry.line, Message(kMsgUnknownConfigTag, {tag}));
    return;
  }
  if (file.tableKeys.Find(tag) != nullptr) {
    if (tag.EqualsIgnoreCase(Kw(kKwUserLevel))) {
      CheckUserLevel(file, entry);
    } else {
      ApplyTableKey(file, entry);
    }
    return;
  }
  // The two rule tables differ in length and so in type; copying either into a vector gives the
  // conditional one type to loop over.
  for (const NumberRule& rule :
       file.server ? std::vector<NumberRule>(std::begin(kServerNumbers), std::end(kServerNumbers))
                   : std::vector<NumberRule>(std::begin(kMovieNumbers), std::end(kMovieNumbers))) {
    if (RuleKeyword(rule).EqualsIgnoreCase(tag)) {
      (void)CheckNumber(file, entry, rule, entry.arguments[0]);
      return;
    }
  }
  const BString& value = entry.arguments[0];
  // A movie key that reaches this point and is not the group limits is accepted with no test of
  // its value.
  if (!file.server) {
    if (tag.EqualsIgnoreCase(Kw(kKwGroupSizeLimits))) CheckGroupLimits(file, entry);
    return;
  }
  if (tag.EqualsIgnoreCase(Kw(kKwAllowMovies))) {
    // Repeated lines add to the list, whereas for the movie path the last line replaces the
    // earlier ones.
    allowedMovies.insert(allowedMovies.end(), entry.arguments.begin(), entry.arguments.end());
  } else if (tag.EqualsIgnoreCase(Kw(kKwMovieCfgPath))) {
    movieConfigPath = value;
  } else if (tag.EqualsIgnoreCase(Kw(kKwLogFileName))) {
    // The log file is tried for appending, not reading; an empty reason means that it can be
    // opened.
    const BString reason = config::OpenFailureReason(value, config::OpenMode::kAppend);
    if (reason.Length() > 0)
      Problem(file, entry.line, Message(kMsgCannotOpenFile, {value, reason}));
  } else if (tag.EqualsIgnoreCase(BString(CKest::kBindAddressKeyword))) {
    if (!IsDottedIpv4(value)) {
      Problem(file, entry.line, Message(kMsgNotAnIpv4Address, {value}));
    }
  } else if (!tag.EqualsIgnoreCase(Kw(kKwEcho))) {
    // The remaining server keys are applied to the probe. Keys with a number rule have returned
    // above, so their lines do not get here.
    const BString verdict = server.Verdict(entry);
    if (verdict.Length() > 0) Problem(file, entry.line, verdict);
  }
}

// Reports at most one problem for a value and returns whether it passed. Of the rule just the two
// limits are used, both of them allowed values; the name in the message comes from the entry.
bool Checker::CheckNumber(File& file, const ConfigEntry& entry, const NumberRule& rule,
                          const BString& value) {
  std::int64_t n = 0;
  if (!StrictNumber(value, n)) {
    Problem(file, entry.line, Message(kMsgCheckNotANumber, {entry.tag, value}));
    return false;
  }
  if (n < rule.lowest || n > rule.highest) {
    Problem(file, entry.line,
            Message(kMsgCheckOutOfRange,
                    {entry.tag, value, Number(rule.lowest), Number(rule.highest)}));
    return false;
  }
  return true;
}

// The database keys do what the server does, on tables of the check's own; a
// key that fails there is a problem, told in the server's own words.
void Checker::ApplyTableKey(File& file, const ConfigEntry& entry) {
  const BString& tag = entry.tag;
  if (tag.EqualsIgnoreCase(Kw(kKwUserControlDatabase))) file.userTableLine = entry.line;
  const std::int32_t fieldKeys[3] = {kKwUserIdField, kKwUserPasswordField, kKwUserLevelField};
  for (int i = 0; i < 3; ++i) {
    // A repeated field key overwrites the line noted before, so a missing field is reported at the
    // last line that named it.
    if (tag.EqualsIgnoreCase(Kw(fieldKeys[i]))) file.fieldLines[i] = entry.line;
  }
  const std::size_t tablesBefore = OpenTables(file.holder);
  // Installed after the first count and before the key is applied. If the key succeeds, whatever
  // it logged is discarded with the sink.
  CaptureSink capture;
  std::vector<ConfigEntry> one{entry};
  const Code code = file.tableKeys.Apply(one);
  if (code != kOk) {
    BString what = capture.Take();
    if (tag.EqualsIgnoreCase(Kw(kKwUserControlDatabase)) ||
        tag.EqualsIgnoreCase(Kw(kKwDatabases))) {
      // For the keys that open tables, a path that cannot be opened explains the failure better
      // than the captured text, so the first such path replaces it. If each path opens and nothing
      // was logged, the message gives the result code by name and in hexadecimal.
      for (const BString& path : entry.arguments) {
        const BString reason = config::OpenFailureReason(path, config::OpenMode::kRead);
        if (reason.Length() > 0) {
          what = Message(kMsgCannotOpenFile, {path, reason});
          break;
        }
      }
      if (what.Length() == 0) {
        BString hex;
        hex.SetNumber(code, 16);
        const char* name = CodeName(code);
        what = Message(kMsgCheckTableUnusable,
                       {entry.arguments[0], BString(name != nullptr ? name : ""), hex});
      }
    }
    Problem(file, entry.line, what);
  }
  const std::size_t tablesAfter = OpenTables(file.holder);
  // Tables are counted even when the key failed partway: if the count rises from 1 to 3, two are
  // added. A second user table leaves the count as it was, which the other branch makes up for.
  if (tablesAfter > tablesBefore) {
    result.tables += static_cast<std::int32_t>(tablesAfter - tablesBefore);
  } else if (code == kOk && tag.EqualsIgnoreCase(Kw(kKwUserControlDatabase))) {
    ++result.tables;  // a second user table in place of the first
  }
}

// Both forms of "userlevel": a field's level needs a table chosen by
// "databaseuserlevels" and a field of it; a command's level a command of this
// file's levels or of that table's.
void Checker::CheckUserLevel(File& file, const ConfigEntry& entry) {
  const std::vector<BString>& args = entry.arguments;
  const BString& form = args[0];
  const bool field = form.EqualsIgnoreCase(Kw(kKwReading)) || form.EqualsIgnoreCase(Kw(kKwWriting));
  db::KestDatabase* current = file.state.currentDatabase;
  // The level is the last of the needed values: args[3] when the line begins with the reading or
  // writing keyword, args[2] when it begins with a command.
  const std::size_t needed = field ? 4 : 3;
  if (field && current == nullptr) {
    Problem(file, entry.line, Message(kMsgUserLevelNoDatabase, {}));
    return;
  }
  if (args.size() < needed) {
    Problem(file, entry.line,
            Message(kMsgCheckTooFewValues, {entry.tag, Number(static_cast<std::int64_t>(needed))}));
    return;
  }
  const NumberRule level{kKwUserLevel, nullptr, kLowestLevel, kHighestLevel};
  if (!CheckNumber(file, entry, level, args[needed - 1])) return;
  if (field) {
    db::FieldInfo info;
    std::int32_t index = 0;
    if (!current->FindField(args[1], info, index)) {
      Problem(file, entry.line,
              Message(kMsgCheckNoSuchField, {entry.tag, args[1], current->GetName()}));
    }
    return;
  }
  // SetLevelByName serves as a lookup, since its result tells whether the name is known. It runs
  // on a copy, so the 0 it writes does not touch the file's levels; the table's levels are copied
  // below for the same reason.
  config::CommandLevelTable probe = file.holder.commandLevels;
  if (probe.SetLevelByName(args[0], 0)) return;
  if (current != nullptr) {
    config::CommandLevelTable tableLevels = current->GetLevels();
    if (tableLevels.SetLevelByName(args[0], 0)) return;
  }
  Problem(file, entry.line,
          Message(kMsgCheckNoCommand,
                  {entry.tag, args[0], current != nullptr ? current->GetName() : BString("-")}));
}

// Values come in pairs of group name and limit. A pair with a bad name skips its number, so a pair
// gives at most one problem.
void Checker::CheckGroupLimits(File& file, const ConfigEntry& entry) {
  const std::vector<BString>& args = entry.arguments;
  const NumberRule limit{kKwGroupSizeLimits, nullptr, 0, kInt32Max};
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (!movies::IsUserGroupName(args[i])) {
      Problem(file, entry.line, Message(kMsgCheckNotAGroup, {entry.tag, args[i]}));
      continue;
    }
    (void)CheckNumber(file, entry, limit, args[i + 1]);
  }
  // With three values the loop checks the first pair and leaves args[2] over; the message then
  // asks for four.
  if (args.size() % 2 != 0) {
    Problem(file, entry.line,
            Message(kMsgCheckTooFewValues,
                    {entry.tag, Number(static_cast<std::int64_t>(args.size() + 1))}));
  }
}

// The user table's fields, as the file named them when its last line was
// read (the field keys may stand before or after the table's own line).
void Checker::CheckUserTableFields(File& file) {
  // Without an open user table there are no fields to look up, and a table line that failed has
  // already been reported by ApplyTableKey.
  if (!file.holder.userControlDb || file.holder.userControlDb->Table() == nullptr) return;
  const db::KestDatabaseCB& table = *file.holder.userControlDb->Table();
  if (table.GetTableCell() == nullptr) return;
  const BString* names[3] = {&file.state.idFieldName, &file.state.passwordFieldName,
                             &file.state.levelFieldName};
  const std::int32_t keys[3] = {kKwUserIdField, kKwUserPasswordField, kKwUserLevelField};
  // The user and password fields must both be named, and the problem is told at the table's line.
  // An empty level field name is accepted and skipped in the loop below.
  if (names[0]->Length() == 0 || names[1]->Length() == 0) {
    Problem(file, file.userTableLine, Message(kMsgCheckNoPassword, {table.GetName()}));
  }
  // The three arrays and file.fieldLines share one order (user, password, level), so a single
  // index serves them all.
  for (int i = 0; i < 3; ++i) {
    if (names[i]->Length() == 0) continue;
    db::FieldInfo info;
    std::int32_t index = 0;
    if (!table.FindField(*names[i], info, index)) {
      Problem(file, file.fieldLines[i],
              Message(kMsgCheckNoSuchField, {Kw(keys[i]), *names[i], table.GetName()}));
    }
  }
}

}  // namespace

ConfigCheckResult CheckConfiguration() {
  ConfigCheckResult result;
  // A failure outside every rule (no memory) is reported as one problem.
  const Code code = Guarded(ErrFailed, [&] {
    // Declared before the checker and so destroyed after it: what the probes log while being
    // destroyed is caught too.
    CaptureSink quiet;  // what constructing the probes logs is no report
    Checker checker(result);
    checker.Run();
  });
  // When problems are already counted, the result is a failure as it stands and no further problem
  // is added.
  if (code != kOk && result.problems == 0) {
    ++result.problems;
    result.report.push_back(Message(kMsgInitError, {Number(code)}));
  }
  return result;
}

// Prints the report and returns a process exit status: 0 when no problem was counted, otherwise 1.
// std::fputs adds no line end, so each text has to bring its own.
int RunConfigCheck(std::FILE* out) {
  const ConfigCheckResult result = CheckConfiguration();
  for (const BString& line : result.report) std::fputs(line.Text(), out);
  std::fflush(out);
  return result.problems == 0 ? 0 : 1;
}

}  // namespace kest::server
