// The server's side of the HTTP port: WebSocket clients join the same path
// as TCP ones, and /status and /metrics describe the live server.
#include <cstdio>
#include <ctime>
#include <string>

#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "foundation/string_vector.h"
#include "movies/group.h"
#include "movies/movie.h"
#include "server/c_kest.h"

#ifndef KEST_VERSION
#define KEST_VERSION "unknown"
#endif
#ifndef KEST_DEFAULT_WEB_ROOT
#define KEST_DEFAULT_WEB_ROOT "web"
#endif

namespace kest::server {

namespace {

// Upper bounds of the poll duration histogram, in milliseconds.
constexpr std::uint64_t kPollBuckets[] = {1, 2, 5, 10, 20, 50, 100, 250, 1000};

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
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
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

std::size_t TransportOf(const net::TCPSocket* socket) {
  return dynamic_cast<const net::WebSocketConnection*>(socket) != nullptr ? 1 : 0;
}

constexpr const char* kTransports[] = {"tcp", "websocket"};

std::string Text(const BString& s) {
  return std::string(s.Text(), static_cast<std::size_t>(s.Length()));
}

}  // namespace

Code CKest::StartWebPort() {
  startMs = MonotonicMs();
  startTime = static_cast<std::int64_t>(std::time(nullptr));
  if (webSettings.port <= 0) return kOk;
  webSettings.bindAddress = Text(bindAddress);
  webSettings.maxMessageSize = maxMessageSize;
  if (webSettings.webRoot.empty()) webSettings.webRoot = KEST_DEFAULT_WEB_ROOT;
  webPort = std::make_unique<net::WebPort>(*this);
  std::string why;
  const Code code = webPort->Start(
      webSettings, why, connectionManager ? connectionManager->ReadinessSource() : nullptr);
  if (code != kOk) {
    webPort.reset();
    BString args[1] = {BString(why.c_str())};
    startFailureDetail.Append(FormatMessage(kMsgWebPortCannotStart, args, 1));
    return code;
  }
  BString where;
  where.SetNumber(webPort->ListeningPort(), 10);
  BString args[3] = {
      BString(webSettings.bindAddress.empty() ? "0.0.0.0" : webSettings.bindAddress.c_str()), where,
      BString(webSettings.webRoot.c_str())};
  AppendToLog(FormatMessage(
      webSettings.certificate.empty() ? kMsgWebPortListening : kMsgWebPortListeningTls, args, 3));
  return kOk;
}

void CKest::RecycleConnection(net::TCPSocket* socket) {
  if (socket == nullptr) return;
  if (webPort && dynamic_cast<net::WebSocketConnection*>(socket) != nullptr) {
    (void)webPort->Recycle(socket);
    return;
  }
  if (connectionManager) (void)connectionManager->Recycle(socket);
}

Code CKest::AcceptWebClient(net::TCPSocket& socket) {
  const std::int32_t tcp = connectionManager ? connectionManager->InUseCount() : 0;
  // The port counts the new connection already.
  if (tcp + webPort->ConnectionCount() > connectionLimit) {
    LogMessage(kMsgRejectedNoConnections);
    return ErrNet;
  }
  return AcceptClient(socket);
}

void CKest::WebClientClosed(net::SocketOwner* owner) { ConnectionClosed(owner); }

void CKest::CountReceived(const net::TCPSocket* socket, std::int32_t bytes) {
  const std::size_t t = TransportOf(socket);
  ++messagesIn[t];
  bytesIn[t] += static_cast<std::uint64_t>(bytes);
}

void CKest::CountSent(const net::TCPSocket* socket, std::int32_t bytes) {
  const std::size_t t = TransportOf(socket);
  ++messagesOut[t];
  bytesOut[t] += static_cast<std::uint64_t>(bytes);
}

void CKest::CountPoll(std::uint64_t elapsedMs) {
  if (pollBuckets.empty()) pollBuckets.assign(std::size(kPollBuckets) + 1, 0);
  std::size_t i = 0;
  while (i < std::size(kPollBuckets) && elapsedMs > kPollBuckets[i]) ++i;
  ++pollBuckets[i];
  pollSecondsTotal += static_cast<double>(elapsedMs) / 1000.0;
  ++pollCount;
}

std::string CKest::StatusJson() {
  std::int32_t users = 0;
  std::string movieList;
  for (movies::Movie* movie : movies) {
    users += movie->UserCount();
    if (!movieList.empty()) movieList += ",\n";
    movieList += "    {\"name\": " + Json(Text(movie->Name())) +
                 ", \"users\": " + std::to_string(movie->UserCount()) +
                 ", \"groups\": " + std::to_string(movie->Groups().size()) +
                 ", \"persistent\": " + (movie->Persistent() ? "true" : "false") + "}";
  }
  const std::int32_t tcp = connectionManager ? connectionManager->InUseCount() : 0;
  const std::int32_t web = webPort ? webPort->ConnectionCount() : 0;
  BString cfg = StringVector::Get(kKwConfigBaseName);
  cfg.Append(StringVector::Get(kKwConfigExtension));
  return "{\n  \"version\": " + Json(KEST_VERSION) +
         ",\n  \"startTime\": " + std::to_string(startTime) +
         ",\n  \"uptimeSeconds\": " + std::to_string((MonotonicMs() - startMs) / 1000) +
         ",\n  \"configurationFile\": " + Json(Text(cfg)) +
         ",\n  \"listening\": " + (IsListening() ? "true" : "false") +
         ",\n  \"connections\": {\"tcp\": " + std::to_string(tcp) +
         ", \"websocket\": " + std::to_string(web) +
         ", \"limit\": " + std::to_string(connectionLimit) + "}" +
         ",\n  \"awaitingLogon\": " + std::to_string(awaitingLogon.size()) +
         ",\n  \"users\": " + std::to_string(users) + ",\n  \"movies\": [\n" + movieList +
         (movieList.empty() ? "" : "\n") + "  ]\n}\n";
}

std::string CKest::MetricsText() {
  std::string out;
  auto gauge = [&](const char* name, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
  };
  gauge("kest_connections", "Client connections open, by transport.");
  out += "kest_connections{transport=\"tcp\"} " +
         std::to_string(connectionManager ? connectionManager->InUseCount() : 0) + "\n";
  out += "kest_connections{transport=\"websocket\"} " +
         std::to_string(webPort ? webPort->ConnectionCount() : 0) + "\n";
  gauge("kest_connection_limit", "Connections the server serves at once.");
  out += "kest_connection_limit " + std::to_string(connectionLimit) + "\n";
  gauge("kest_awaiting_logon", "Connections that have not logged on yet.");
  out += "kest_awaiting_logon " + std::to_string(awaitingLogon.size()) + "\n";
  std::int64_t users = 0;
  std::int64_t groups = 0;
  for (movies::Movie* movie : movies) {
    users += movie->UserCount();
    groups += static_cast<std::int64_t>(movie->Groups().size());
  }
  gauge("kest_users", "Logged-on users.");
  out += "kest_users " + std::to_string(users) + "\n";
  gauge("kest_movies", "Movies.");
  out += "kest_movies " + std::to_string(movies.size()) + "\n";
  gauge("kest_groups", "Groups of all movies, their all-users groups included.");
  out += "kest_groups " + std::to_string(groups) + "\n";
  gauge("kest_movie_users", "Logged-on users of one movie.");
  for (movies::Movie* movie : movies) {
    out += "kest_movie_users{movie=\"" + Label(Text(movie->Name())) + "\"} " +
           std::to_string(movie->UserCount()) + "\n";
  }
  auto counter = [&](const char* name, const char* help, const std::uint64_t* values) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " counter\n";
    for (std::size_t t = 0; t < 2; ++t) {
      out += std::string(name) + "{transport=\"" + kTransports[t] + "\"} " +
             std::to_string(values[t]) + "\n";
    }
  };
  counter("kest_messages_received_total", "Whole messages received from clients.", messagesIn);
  counter("kest_received_bytes_total", "Bytes of the messages received from clients.", bytesIn);
  counter("kest_messages_sent_total", "Messages handed to client connections, replies included.",
          messagesOut);
  counter("kest_sent_bytes_total", "Bytes of the messages handed to client connections.", bytesOut);
  out +=
      "# HELP kest_deliveries_total Messages relayed to a user, one per recipient.\n"
      "# TYPE kest_deliveries_total counter\nkest_deliveries_total " +
      std::to_string(deliveries) + "\n";
  out +=
      "# HELP kest_logons_refused_total Logons answered with an error, by its code.\n"
      "# TYPE kest_logons_refused_total counter\n";
  for (const auto& [code, count] : refusedLogons) {
    const char* name = CodeName(static_cast<Code>(code));
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    out += std::string("kest_logons_refused_total{code=\"") + (name != nullptr ? name : hex) +
           "\"} " + std::to_string(count) + "\n";
  }
  out +=
      "# HELP kest_poll_duration_seconds Time one poll of the server took.\n"
      "# TYPE kest_poll_duration_seconds histogram\n";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < std::size(kPollBuckets); ++i) {
    cumulative += pollBuckets.empty() ? 0 : pollBuckets[i];
    char bound[32];
    std::snprintf(bound, sizeof bound, "%g", static_cast<double>(kPollBuckets[i]) / 1000.0);
    out += std::string("kest_poll_duration_seconds_bucket{le=\"") + bound + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  out += "kest_poll_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(pollCount) + "\n";
  char sum[32];
  std::snprintf(sum, sizeof sum, "%.3f", pollSecondsTotal);
  out += std::string("kest_poll_duration_seconds_sum ") + sum + "\n";
  out += "kest_poll_duration_seconds_count " + std::to_string(pollCount) + "\n";
  return out;
}

}  // namespace kest::server
