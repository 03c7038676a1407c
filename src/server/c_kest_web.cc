// The server's side of the HTTP port: WebSocket clients join the same path
// as TCP ones, and /status and /metrics describe the live server.
#include <cstdio>
#include <ctime>
#include <string>

#include "db/database_commands.h"
#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "foundation/string_vector.h"
#include "movies/group.h"
#include "movies/movie.h"
#include "server/c_kest.h"

#ifndef KEST_VERSION
// Fallback for a build that does not define the macro; StatusJson reports this value as the
// version.
#define KEST_VERSION "unknown"
#endif
#ifndef KEST_DEFAULT_WEB_ROOT
// Fallback directory, used through DefaultWebRoot when the configuration leaves the web root
// empty.
#define KEST_DEFAULT_WEB_ROOT "web"
#endif

namespace kest::server {

namespace {

std::string Json(const std::string& text) {
  std::string out = "\"";
  // The loop variable is unsigned so that bytes from 0x80 up are not taken as negative and caught
  // by the test for control characters.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      // An escape is six characters plus the terminator, seven bytes in all, so it fits.
      char cell[8];
      std::snprintf(cell, sizeof cell, "\\u%04X", c);
      out += cell;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A label value of the text exposition format.
std::string Label(const std::string& text) {
  // Unlike Json, this adds no surrounding quotes; the caller writes them.
  std::string out;
  for (char c : text) {
    // The backslash goes out first and the character itself follows at the end of the loop. A line
    // feed is replaced by two characters instead, because a raw one would end the sample's line.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Gives the index into the per-transport counters. A null socket counts as index 0, which is
// reported as "tcp".
std::size_t TransportOf(const net::TCPSocket* socket) {
  return socket != nullptr ? static_cast<std::size_t>(socket->GetTransport()) : 0;
}

// Indexed by the numeric value of net::Transport, so the names must stay in the order of that
// enumeration.
constexpr const char* kTransports[net::kTransportCount] = {"tcp", "websocket"};

std::string Text(const BString& s) {
  return std::string(s.Text(), static_cast<std::size_t>(s.Length()));
}

// A code as a label value and a JSON key: "ok" for 0, the system's name for
// its own codes, hexadecimal for anything else.
std::string CodeLabel(std::uint32_t code) {
  if (code == 0) return "ok";
  // A null name means that the code is not one of the system's own, and the hexadecimal form is
  // used: 0x1234 becomes "0x00001234".
  if (const char* name = CodeName(static_cast<Code>(code))) return name;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  return hex;
}

// A database command's result key: the reply's code, or none.
std::string ResultLabel(std::int64_t result) {
  // CountDatabaseCommand stores codes as unsigned values widened to 64 bits, so a negative key can
  // only be its marker for a missing reply.
  return result < 0 ? "none" : CodeLabel(static_cast<std::uint32_t>(result));
}

// command is an index into DatabaseCommands(), not a code. CountDatabaseCommand drops indexes out
// of range before they are stored, so the keys of databaseCommands can be used here.
std::string CommandLabel(std::size_t command) {
  return Text(db::DatabaseCommandName(db::DatabaseCommands()[command]));
}

// A bound of the poll duration histogram, in seconds.
std::string Bound(std::uint64_t ms) {
  char bound[32];
  // %g drops trailing zeros: 250 ms becomes "0.25" and 1000 ms becomes "1". StatusJson and
  // MetricsText share this, so their bounds read alike.
  std::snprintf(bound, sizeof bound, "%g", static_cast<double>(ms) / 1000.0);
  return bound;
}

std::string Seconds(double seconds) {
  char text[32];
  // Fixed notation with six decimals: 0.0125 becomes "0.012500". A long total therefore never
  // switches to an exponent.
  std::snprintf(text, sizeof text, "%.6f", seconds);
  return text;
}

// Logged-on users and groups over every movie.
struct UserTotals {
  std::int64_t users = 0;
  std::int64_t groups = 0;
};

// Adds up the movies' own counts at the time of the call; nothing is cached. A user name present
// in two movies counts twice.
UserTotals TotalsOf(const std::vector<movies::Movie*>& movies) {
  UserTotals totals;
  for (movies::Movie* movie : movies) {
    totals.users += movie->UserCount();
    totals.groups += static_cast<std::int64_t>(movie->Groups().size());
  }
  return totals;
}

}  // namespace

std::string CKest::DefaultWebRoot() const { return KEST_DEFAULT_WEB_ROOT; }

Code CKest::StartWebPort() {
  // Both times are taken before the port is checked, so they are set even when no web port is
  // wanted. Uptime comes from the monotonic clock, which setting the system's clock does not
  // disturb; the wall clock serves only for the start time shown.
  startMs = MonotonicMs();
  startTime = static_cast<std::int64_t>(std::time(nullptr));
  // No port configured is a normal case, not an error: webPort stays null, and the counting
  // methods below then use 0 for it.
  if (webSettings.port <= 0) return kOk;
  // These settings are shared with the TCP side and are copied only now, so the configuration must
  // have been read before this call.
  webSettings.bindAddress = Text(bindAddress);
  webSettings.maxMessageSize = maxMessageSize;
  if (webSettings.webRoot.empty()) webSettings.webRoot = DefaultWebRoot();
  webPort = std::make_unique<net::WebPort>(*this);
  std::string why;
  // The port is given the connection manager's readiness source if there is a manager, so that one
  // has to be created first for the two to share it.
  const Code code = webPort->Start(
      webSettings, why, connectionManager ? connectionManager->ReadinessSource() : nullptr);
  if (code != kOk) {
    // Other methods take a non-null webPort as a running port, so one that failed to start must
    // not be left behind.
    webPort.reset();
    BString args[1] = {BString(why.c_str())};
    startFailureDetail.Append(FormatMessage(kMsgWebPortCannotStart, args, 1));
    return code;
  }
  // The log shows the port the listener reports, not the configured number.
  BString where;
  where.SetNumber(webPort->ListeningPort(), 10);
  BString args[3] = {
      BString(webSettings.bindAddress.empty() ? "0.0.0.0" : webSettings.bindAddress.c_str()), where,
      BString(webSettings.webRoot.c_str())};
  AppendToLog(FormatMessage(
      webSettings.certificate.empty() ? kMsgWebPortListening : kMsgWebPortListeningTls, args, 3));
  return kOk;
}

// Returns a socket to whichever side owns it, judged by its transport. A null socket is ignored,
// and so is a TCP socket when there is no connection manager.
void CKest::RecycleConnection(net::TCPSocket* socket) {
  if (socket == nullptr) return;
  if (webPort && socket->GetTransport() == net::Transport::kWebSocket) {
    (void)webPort->Recycle(socket);
    return;
  }
  if (connectionManager) (void)connectionManager->Recycle(socket);
}

// The manager's current limit wins over the configured one, which counts only while no manager
// exists.
std::int32_t CKest::ServedConnectionLimit() const {
  return connectionManager ? connectionManager->GetConnectionLimit() : connectionLimit;
}

// These are the connections that connectionManager's InUseCount leaves out; the limit covers both
// together.
std::int32_t CKest::ConnectionsElsewhere() const {
  return webPort ? webPort->ConnectionCount() : 0;
}

// Called by the running port, so webPort is used without a null test. With a limit of 100 and 60
// TCP clients, the 40th web client brings the total to 100 and is let in; the 41st makes 101 and
// is refused with ErrNet.
Code CKest::AcceptWebClient(net::TCPSocket& socket) {
  const std::int32_t tcp = connectionManager ? connectionManager->InUseCount() : 0;
  // The port counts the new connection already.
  if (tcp + webPort->ConnectionCount() > ServedConnectionLimit()) {
    LogMessage(kMsgRejectedNoConnections);
    return ErrNet;
  }
  return AcceptClient(socket);
}

void CKest::WebClientClosed(net::SocketOwner* owner) { ConnectionClosed(owner); }

// bytes must not be negative, as it is cast to an unsigned type before being added. The totals
// only grow, which the counter type in MetricsText requires.
void CKest::CountReceived(const net::TCPSocket* socket, std::int32_t bytes) {
  const std::size_t t = TransportOf(socket);
  ++messagesIn[t];
  bytesIn[t] += static_cast<std::uint64_t>(bytes);
}

// Mirrors CountReceived for the outgoing side; a call stands for one message, whatever its size.
void CKest::CountSent(const net::TCPSocket* socket, std::int32_t bytes) {
  const std::size_t t = TransportOf(socket);
  ++messagesOut[t];
  bytesOut[t] += static_cast<std::uint64_t>(bytes);
}

// Puts the poll into exactly one bucket, the first whose bound is not below its duration. With
// neighbouring bounds of 10 and 50, a poll of 10 ms goes to the first and one of 10.5 ms to the
// second. The bounds must be in ascending order.
void CKest::CountPoll(double seconds) {
  const double ms = seconds * 1000.0;
  std::size_t i = 0;
  while (i < std::size(kPollBoundsMs) && ms > static_cast<double>(kPollBoundsMs[i])) ++i;
  // For a poll longer than the last bound, i equals the number of bounds, so pollBuckets needs one
  // slot more than kPollBoundsMs.
  ++pollBuckets[i];
  pollSecondsTotal += seconds;
  ++pollCount;
}

void CKest::CountDatabaseCommand(std::size_t command, std::optional<Code> result) {
  if (command >= db::kDatabaseCommandCount) return;
  // Going through uint32_t keeps a code with its top bit set positive: 0x80000001 is stored as
  // 2147483649. That leaves -1 free to mean that no reply came.
  const std::int64_t key = result ? std::int64_t{static_cast<std::uint32_t>(*result)} : -1;
  ++databaseCommands[{command, key}];
}

// Builds the lists as separate strings first and joins them at the end. Names go through Json,
// while numbers and the fixed transport names need no escaping.
std::string CKest::StatusJson() {
  const UserTotals totals = TotalsOf(movies);
  std::string movieList;
  for (movies::Movie* movie : movies) {
    // An empty string so far means the first item, which gets no comma before it; JSON does not
    // allow a trailing one.
    if (!movieList.empty()) movieList += ",\n";
    movieList += "    {\"name\": " + Json(Text(movie->Name())) +
                 ", \"users\": " + std::to_string(movie->UserCount()) +
                 ", \"groups\": " + std::to_string(movie->Groups().size()) +
                 ", \"persistent\": " + (movie->Persistent() ? "true" : "false") + "}";
  }
  const std::int32_t tcp = connectionManager ? connectionManager->InUseCount() : 0;
  const std::int32_t web = webPort ? webPort->ConnectionCount() : 0;
  // Put together from the same two strings as in ReadConfiguration, so both must change together
  // for the name shown to be the file read.
  BString cfg = StringVector::Get(kKwConfigBaseName);
  cfg.Append(StringVector::Get(kKwConfigExtension));
  std::string traffic;
  for (std::size_t t = 0; t < net::kTransportCount; ++t) {
    traffic += std::string(t == 0 ? "" : ",\n") + "    \"" + kTransports[t] +
               "\": {\"messagesReceived\": " + std::to_string(messagesIn[t]) +
               ", \"bytesReceived\": " + std::to_string(bytesIn[t]) +
               ", \"messagesSent\": " + std::to_string(messagesOut[t]) +
               ", \"bytesSent\": " + std::to_string(bytesOut[t]) + ", \"sendOverflowDrops\": " +
               std::to_string(net::TCPSocket::DroppedMessages(static_cast<net::Transport>(t))) +
               "}";
  }
  std::string refused;
  for (const auto& [code, count] : refusedLogons) {
    refused += std::string(refused.empty() ? "" : ", ") + Json(CodeLabel(code)) + ": " +
               std::to_string(count);
  }
  std::string buckets;
  // Buckets are stored one by one but reported as running sums: with two bounds and stored counts
  // 3, 2 and 1, the output is 3, 5 and, for +Inf, 6. The last value is pollCount, because
  // CountPoll raises it along with one bucket.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < std::size(kPollBoundsMs); ++i) {
    cumulative += pollBuckets[i];
    buckets += "\"" + Bound(kPollBoundsMs[i]) + "\": " + std::to_string(cumulative) + ", ";
  }
  buckets += "\"+Inf\": " + std::to_string(pollCount);
  std::string commands;
  // Groups the results of a command into one object. This needs the entries sorted by command
  // first; otherwise the same key would appear twice. The inner loop moves the iterator on, so the
  // outer one has no step of its own.
  for (auto at = databaseCommands.begin(); at != databaseCommands.end();) {
    const std::size_t command = at->first.first;
    commands +=
        std::string(commands.empty() ? "" : ",\n") + "    " + Json(CommandLabel(command)) + ": {";
    for (bool first = true; at != databaseCommands.end() && at->first.first == command;
         ++at, first = false) {
      commands += std::string(first ? "" : ", ") + Json(ResultLabel(at->first.second)) + ": " +
                  std::to_string(at->second);
    }
    commands += "}";
  }
  // The uptime is divided as whole numbers, so 1999 ms shows as 1 second. The empty tests near the
  // end keep line breaks out of the list of commands or movies when there is nothing in it.
  return "{\n  \"version\": " + Json(KEST_VERSION) +
         ",\n  \"startTime\": " + std::to_string(startTime) +
         ",\n  \"uptimeSeconds\": " + std::to_string((MonotonicMs() - startMs) / 1000) +
         ",\n  \"configurationFile\": " + Json(Text(cfg)) +
         ",\n  \"listening\": " + (IsListening() ? "true" : "false") +
         ",\n  \"connections\": {\"tcp\": " + std::to_string(tcp) +
         ", \"websocket\": " + std::to_string(web) +
         ", \"limit\": " + std::to_string(ServedConnectionLimit()) + "}" +
         ",\n  \"awaitingLogon\": " + std::to_string(awaitingLogon.size()) +
         ",\n  \"users\": " + std::to_string(totals.users) +
         ",\n  \"groups\": " + std::to_string(totals.groups) + ",\n  \"traffic\": {\n" + traffic +
         "\n  }" + ",\n  \"deliveries\": " + std::to_string(deliveries) +
         ",\n  \"fanOutHeldBatches\": " + std::to_string(net::TCPSocket::HeldBatches()) +
         ",\n  \"refusedLogons\": {" + refused + "}" +
         ",\n  \"pollDuration\": {\"count\": " + std::to_string(pollCount) +
         ", \"sumSeconds\": " + Seconds(pollSecondsTotal) + ", \"buckets\": {" + buckets + "}}" +
         ",\n  \"databaseCommands\": {" + (commands.empty() ? "" : "\n" + commands + "\n  ") + "}" +
         ",\n  \"movies\": [\n" + movieList + (movieList.empty() ? "" : "\n") + "  ]\n}\n";
}

// Writes the text exposition format: for each metric a HELP and a TYPE line, then its samples. A
// new metric needs its head written before its first sample, and label text that is not fixed must
// go through Label.
std::string CKest::MetricsText() {
  std::string out;
  auto head = [&](const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  auto gauge = [&](const char* name, const char* help) { head(name, "gauge", help); };
  gauge("kest_connections", "Client connections open, by transport.");
  out += "kest_connections{transport=\"tcp\"} " +
         std::to_string(connectionManager ? connectionManager->InUseCount() : 0) + "\n";
  out += "kest_connections{transport=\"websocket\"} " +
         std::to_string(webPort ? webPort->ConnectionCount() : 0) + "\n";
  gauge("kest_connection_limit",
        "Connections the server serves at once, both transports together.");
  out += "kest_connection_limit " + std::to_string(ServedConnectionLimit()) + "\n";
  gauge("kest_awaiting_logon", "Connections that have not logged on yet.");
  out += "kest_awaiting_logon " + std::to_string(awaitingLogon.size()) + "\n";
  const UserTotals totals = TotalsOf(movies);
  gauge("kest_users", "Logged-on users.");
  out += "kest_users " + std::to_string(totals.users) + "\n";
  gauge("kest_movies", "Movies.");
  out += "kest_movies " + std::to_string(movies.size()) + "\n";
  gauge("kest_groups", "Groups of all movies, their all-users groups included.");
  out += "kest_groups " + std::to_string(totals.groups) + "\n";
  gauge("kest_movie_users", "Logged-on users of one movie.");
  // One sample per movie, told apart by the label, so the number of series follows the number of
  // movies.
  for (movies::Movie* movie : movies) {
    out += "kest_movie_users{movie=\"" + Label(Text(movie->Name())) + "\"} " +
           std::to_string(movie->UserCount()) + "\n";
  }
  // values must have an entry for each transport, in the order of kTransports.
  auto counter = [&](const char* name, const char* help, const std::uint64_t* values) {
    head(name, "counter", help);
    for (std::size_t t = 0; t < net::kTransportCount; ++t) {
      out += std::string(name) + "{transport=\"" + kTransports[t] + "\"} " +
             std::to_string(values[t]) + "\n";
    }
  };
  counter("kest_messages_received_total", "Whole messages received from clients.", messagesIn);
  counter("kest_received_bytes_total", "Bytes of the messages received from clients.", bytesIn);
  counter("kest_messages_sent_total", "Messages handed to client connections, replies included.",
          messagesOut);
  counter("kest_sent_bytes_total", "Bytes of the messages handed to client connections.", bytesOut);
  // Dropped messages are counted by TCPSocket itself, so they are copied into an array of the
  // shape that counter expects.
  std::uint64_t dropped[net::kTransportCount];
  for (std::size_t t = 0; t < net::kTransportCount; ++t) {
    dropped[t] = net::TCPSocket::DroppedMessages(static_cast<net::Transport>(t));
  }
  counter("kest_send_overflow_dropped_messages_total",
          "Messages discarded because the connection's send overflow was full (data lost).",
          dropped);
  head("kest_deliveries_total", "counter", "Messages relayed to a user, one per recipient.");
  out += "kest_deliveries_total " + std::to_string(deliveries) + "\n";
  head("kest_fanout_held_batches_total", "counter",
       "Batches of relayed messages held back to share a send with later ones.");
  out += "kest_fanout_held_batches_total " + std::to_string(net::TCPSocket::HeldBatches()) + "\n";
  head("kest_logons_refused_total", "counter", "Logons answered with an error, by its code.");
  for (const auto& [code, count] : refusedLogons) {
    out += "kest_logons_refused_total{code=\"" + Label(CodeLabel(code)) + "\"} " +
           std::to_string(count) + "\n";
  }
  head("kest_poll_duration_seconds", "histogram", "Time one poll of the server took.");
  // The le buckets of a histogram are cumulative, so the stored counts are summed here as in
  // StatusJson.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < std::size(kPollBoundsMs); ++i) {
    cumulative += pollBuckets[i];
    out += "kest_poll_duration_seconds_bucket{le=\"" + Bound(kPollBoundsMs[i]) + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  // The +Inf bucket has to equal the _count sample below; taking both from pollCount ensures that.
  out += "kest_poll_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(pollCount) + "\n";
  out += "kest_poll_duration_seconds_sum " + Seconds(pollSecondsTotal) + "\n";
  out += "kest_poll_duration_seconds_count " + std::to_string(pollCount) + "\n";
  head("kest_database_commands_total", "counter",
       "Database commands run, by command and by the code of the reply (none: no reply).");
  // Each pair of command and result is a sample of its own, so no grouping is needed here, unlike
  // in StatusJson.
  for (const auto& [key, count] : databaseCommands) {
    out += "kest_database_commands_total{command=\"" + Label(CommandLabel(key.first)) +
           "\",result=\"" + Label(ResultLabel(key.second)) + "\"} " + std::to_string(count) + "\n";
  }
  return out;
}

}  // namespace kest::server
