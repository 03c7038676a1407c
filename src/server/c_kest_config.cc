// The server file: reading it and the keys it accepts.
#include <algorithm>
#include <string>
#include <vector>

#include "config/config_reader.h"
#include "config/file_problem.h"
#include "db/database_config_keys.h"
#include "db/kest_database_cb.h"
#include "db/user_control_database.h"
#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "foundation/string_vector.h"
#include "net/tcp_socket.h"
#include "server/c_kest.h"

namespace kest::server {

namespace {

using config::ConfigEntry;

// Hands out a reference into the string table, so looking a keyword up by its index copies nothing
// here.
const BString& Kw(std::int32_t index) { return StringVector::Get(index); }

// Precondition: the entry carries at least one argument, since arguments[0] is read directly. The
// handlers below that read arguments[0] themselves rely on the same rule.
std::int32_t FirstNumber(const ConfigEntry& entry) { return entry.arguments[0].ToInt(); }

}  // namespace

// Splits at the last colon, so the host part may itself contain colons: "a:b:80" gives host "a:b"
// and port 80. When the result is false, host is untouched, but port may already hold a number
// that was out of range, such as 70000 for "h:70000".
bool SplitHostPort(const BString& text, std::string& host, std::int32_t& port) {
  const std::string whole(text.Text(), static_cast<std::size_t>(text.Length()));
  const std::size_t colon = whole.rfind(':');
  // Refuses text with no colon, with nothing before it (":80") or with nothing after it ("h:").
  if (colon == std::string::npos || colon == 0 || colon + 1 == whole.size()) return false;
  const std::string digits = whole.substr(colon + 1);
  // Five digits at most keep the value at 99999 or below, so std::stoi cannot overflow. The digit
  // test also shuts out signs and leading spaces, which stoi would accept.
  if (digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  port = std::stoi(digits);
  if (port < 1 || port > 65535) return false;
  host = whole.substr(0, colon);
  return true;
}

// Reads the entries first and only then applies them through the key table, so a file that cannot
// be read changes no setting. On failure the explanation is added to startFailureDetail and the
// code goes back to the caller.
Code CKest::ReadConfiguration() {
  return Guarded(ErrFailed, [&]() -> Code {
    BString path = Kw(kKwConfigBaseName);
    path.Append(Kw(kKwConfigExtension));
    std::vector<ConfigEntry> entries;
    Code code = config::ConfigReader(path).ReadEntries(entries);
    if (code == ErrNoConfigFile) {
      BString args[2] = {path, config::OpenFailureReason(path, config::OpenMode::kRead)};
      startFailureDetail.Append(FormatMessage(kMsgCannotOpenFile, args, 2));
    }
    if (code != kOk) return code;
    config::ConfigKeyTable table;
    // One state object serves both the database handlers and ApplyUserControlFieldNames, so it has
    // to outlive the table's Apply call.
    db::DatabaseReadingState reading;
    AddServerKeys(table, reading);
    std::size_t failedAt = 0;
    code = table.Apply(entries, &failedAt);
    // failedAt is an index into entries; the bound test skips the explanation when the failure
    // belongs to no entry, as with an empty list.
    if (code != kOk && failedAt < entries.size()) NoteConfigFailure(path, entries[failedAt]);
    // Runs only once the whole file has been applied, when the databases and the reading state are
    // complete.
    if (code == kOk) {
      db::ApplyUserControlFieldNames({databases, userControlDb, commandLevels, reading});
    }
    return code;
  });
}

// The line that stopped the reading, and for a table that would not open, the
// file and the system's reason (or that it opens but is no table).
void CKest::NoteConfigFailure(const BString& path, const ConfigEntry& entry) {
  BString number;
  number.SetNumber(entry.line, 10);
  BString where[3] = {path, number, entry.tag};
  startFailureDetail.Append(FormatMessage(kMsgConfigLineAt, where, 3));
  // Only these two keys name table files. For any other key the arguments are left out of the
  // text, which also keeps a cluster password from reaching the startup detail.
  if (!entry.tag.EqualsIgnoreCase(Kw(kKwDatabases)) &&
      !entry.tag.EqualsIgnoreCase(Kw(kKwUserControlDatabase))) {
    return;
  }
  // An empty reason means that the file opens. The search ends at the first file with a reason, so
  // one line gives rise to one file message.
  for (const BString& table : entry.arguments) {
    BString args[2] = {table, config::OpenFailureReason(table, config::OpenMode::kRead)};
    if (args[1].Length() > 0) {
      startFailureDetail.Append(FormatMessage(kMsgCannotOpenFile, args, 2));
      return;
    }
  }
  // Every file opens, so one of them is no table the engine can read: the
  // first whose name no open table has (those before it opened).
  const auto opened = [&](const BString& table) {
    // Handle names are compared without a directory: "data/users.x" becomes "users.x". With no
    // slash, find_last_of returns npos, npos + 1 wraps to 0, and the name is kept whole.
    const std::string text = table.Text();
    const BString base(text.substr(text.find_last_of('/') + 1).c_str());
    return std::any_of(databases.begin(), databases.end(), [&](const auto& handle) {
      return handle->GetName().EqualsIgnoreCase(base);
    });
  };
  // If each name matches an open table, nothing is added beyond the path, line number and tag
  // noted above.
  for (const BString& table : entry.arguments) {
    if (!opened(table)) {
      startFailureDetail.Append(FormatMessage(kMsgNotATable, &table, 1));
      return;
    }
  }
}

// Builds the same table as ReadConfiguration but never applies an entry to it, so no handler runs
// and no setting changes. The reading state exists only because registering the database keys
// needs one.
std::vector<BString> CKest::ServerConfigKeywords() {
  config::ConfigKeyTable table;
  db::DatabaseReadingState reading;
  AddServerKeys(table, reading);
  return table.Keywords();
}

// Only registers handlers; they run later, from the table's Apply. They refer to this object and
// to reading, so both must still exist at that time.
void CKest::AddServerKeys(config::ConfigKeyTable& table, db::DatabaseReadingState& reading) {
  auto shown = [this](std::uint32_t bits) {
    // bits is captured by copy because the handler is run after shown and its argument are gone.
    return [this, bits](const ConfigEntry& e) -> Code {
      SetShown(bits, FirstNumber(e) != 0);
      return kOk;
    };
  };

  table.Add(Kw(kKwServerPort), [this](const ConfigEntry& e) -> Code {
    port = FirstNumber(e);
    return kOk;
  });
  table.Add(Kw(kKwAllowMovies), [this](const ConfigEntry& e) -> Code {
    // Stops at the first name that fails, by an exception; names before it on the line have been
    // allowed by then.
    for (const BString& name : e.arguments) ThrowIfFailed(SetMovieAllowed(name, true));
    return kOk;
  });
  table.Add(Kw(kKwShowLogonMessages), shown(kShowLogon | kShowRejected | kShowDisconnect));
  table.Add(Kw(kKwShowCreateMovieMessages), shown(kShowMovieCreated | kShowMovieDeleted));
  table.Add(Kw(kKwShowScanTimeMessages), shown(kShowScanTime));
  table.Add(Kw(kKwShowCreateGroupMessages), shown(kShowGroupCreated | kShowGroupDeleted));
  table.Add(Kw(kKwShowJoinGroupMessages), shown(kShowGroupJoined | kShowGroupLeft));
  table.Add(Kw(kKwConnectionLimit), [this](const ConfigEntry& e) -> Code {
    const std::int32_t n = FirstNumber(e);
    // Zero or a negative number leaves the limit as it was.
    if (n > 0) connectionLimit = n;
    return kOk;
  });
  table.Add(Kw(kKwSendOverflowBufferSize), [](const ConfigEntry& e) -> Code {
    const std::int32_t n = FirstNumber(e);
    // A static setting, shared by all sockets, which is why this handler captures nothing. Unlike
    // the connection limit, 0 is accepted as a value.
    if (n >= 0) net::TCPSocket::SetSendOverflowLimit(n);
    return kOk;
  });
  table.Add(Kw(kKwLogFileName), [this](const ConfigEntry& e) -> Code {
    logFileName = e.arguments[0];
    return kOk;
  });
  table.Add(Kw(kKwScanTimeReportInterval), [this](const ConfigEntry& e) -> Code {
    scanReportInterval = FirstNumber(e);
    return kOk;
  });
  table.Add(Kw(kKwMovieCfgPath), [this](const ConfigEntry& e) -> Code {
    movieConfigPath = e.arguments[0];
    return kOk;
  });
  table.Add(Kw(kKwIdleTimeout), [this](const ConfigEntry& e) -> Code {
    idleTimeout = static_cast<std::uint32_t>(FirstNumber(e));
    return kOk;
  });
  table.Add(Kw(kKwEncryptionKey), [this](const ConfigEntry& e) -> Code {
    // A short key is lengthened with the built-in one, so the cipher always
    // gets at least kKeyLength characters.
    encryptionKey = e.arguments[0];
    if (encryptionKey.Length() < kKeyLength) encryptionKey.Append(Kw(kKwDefaultEncryptionKey));
    return kOk;
  });
  table.Add(Kw(kKwEcho), [](const ConfigEntry& e) -> Code {
    // The text is logged as soon as its line is applied, not after the whole file has been read.
    // The line break is a separate call.
    AppendToLog(e.arguments[0]);
    AppendToLog(Kw(kKwNewline));
    return kOk;
  });
  table.Add(BString(kBindAddressKeyword), [this](const ConfigEntry& e) -> Code {
    bindAddress = e.arguments[0];
    return kOk;
  });
  table.Add(BString(kMaxMessageSizeKeyword), [this](const ConfigEntry& e) -> Code {
    const std::int32_t n = FirstNumber(e);
    if (n > 0) maxMessageSize = n;
    return kOk;
  });
  table.Add(BString(kMaxPendingPerAddressKeyword), [this](const ConfigEntry& e) -> Code {
    const std::int32_t n = FirstNumber(e);
    if (n >= 0) maxPendingPerAddress = n;
    return kOk;
  });
  table.Add(BString(kFanOutCoalescingKeyword), [](const ConfigEntry& e) -> Code {
    const std::int32_t n = FirstNumber(e);
    // Larger numbers are cut down to kMaxFanOutCoalescing instead of being refused; a negative one
    // changes nothing.
    if (n >= 0) net::TCPSocket::SetFanOutWindow(std::min(n, kMaxFanOutCoalescing));
    return kOk;
  });
  // The cluster's keys: checked here, used by Start.
  table.Add(BString(kClusterRedisKeyword), [this](const ConfigEntry& e) -> Code {
    std::string host;
    std::int32_t redisPort = 0;
    // Only the check matters here: host and redisPort are dropped and the text is stored whole.
    if (!SplitHostPort(e.arguments[0], host, redisPort)) {
      LogMessage(kMsgClusterBadAddress, e.arguments[0]);
      return ErrConfig;
    }
    clusterRedis = e.arguments[0];
    return kOk;
  });
  table.Add(BString(kClusterNodeKeyword), [this](const ConfigEntry& e) -> Code {
    const BString& name = e.arguments[0];
    if (name.Length() < 1 || name.Length() > kMaxClusterNodeName) {
      LogMessage(kMsgClusterBadNodeName, name);
      return ErrConfig;
    }
    clusterNodeName = name;
    return kOk;
  });
  table.Add(BString(kClusterPrefixKeyword), [this](const ConfigEntry& e) -> Code {
    clusterPrefix = e.arguments[0];
    return kOk;
  });
  // A secret: no line, not even a refusal, repeats it.
  table.Add(BString(kClusterPasswordKeyword), [this](const ConfigEntry& e) -> Code {
    // One or two words are accepted. The test comes before the old credentials are cleared, so a
    // refused line leaves them in place.
    if (e.arguments.size() > 2) {
      LogMessage(kMsgClusterBadPassword);
      return ErrConfig;
    }
    // Without this, a second line with the key would add its words to those of the first instead
    // of replacing them.
    clusterCredentials.clear();
    for (const BString& word : e.arguments) {
      clusterCredentials.emplace_back(word.Text(), static_cast<std::size_t>(word.Length()));
    }
    return kOk;
  });
  table.Add(BString(kWebSocketPortKeyword), [this](const ConfigEntry& e) -> Code {
    const std::int32_t n = FirstNumber(e);
    // The port stays unchanged for 0 or less, and StartWebPort opens nothing while the stored port
    // is not positive.
    if (n > 0) webSettings.port = n;
    return kOk;
  });
  table.Add(BString(kTlsCertificateKeyword), [this](const ConfigEntry& e) -> Code {
    webSettings.certificate = e.arguments[0].Text();
    return kOk;
  });
  table.Add(BString(kTlsKeyKeyword), [this](const ConfigEntry& e) -> Code {
    webSettings.privateKey = e.arguments[0].Text();
    return kOk;
  });
  table.Add(BString(kWebRootKeyword), [this](const ConfigEntry& e) -> Code {
    // An empty value is allowed: StartWebPort then puts DefaultWebRoot in its place.
    webSettings.webRoot = e.arguments[0].Text();
    return kOk;
  });
  table.Add(BString(kMaxGroupsKeyword), [this](const ConfigEntry& e) -> Code {
    const std::int32_t n = FirstNumber(e);
    if (n > 0) maxGroups = n;
    return kOk;
  });
  table.Add(BString(kMaxRecipientsKeyword), [this](const ConfigEntry& e) -> Code {
    const std::int32_t n = FirstNumber(e);
    if (n > 0) maxRecipients = n;
    return kOk;
  });
  // For both: a positive number sets the limit, 0 turns the rule off, a
  // negative one leaves the line without effect.
  table.Add(BString(kMaxLogonFailuresKeyword), [this](const ConfigEntry& e) -> Code {
    const std::int32_t n = FirstNumber(e);
    if (n >= 0) maxLogonFailures = n;
    return kOk;
  });
  table.Add(BString(kAddressLogonFailuresKeyword), [this](const ConfigEntry& e) -> Code {
    const std::int32_t n = FirstNumber(e);
    if (n >= 0) logonThrottle.SetLimit(n);
    return kOk;
  });
  // "userlevel", "databases" and the user control keys.
  db::AddDatabaseKeys(table, {databases, userControlDb, commandLevels, reading});
}

}  // namespace kest::server
