// CKest: the server. One per process, reached through TheServer() by the
// server's own parts and as their MovieHost by the movies. It owns the
// connection manager, the comrades awaiting logon or queued for deletion, the
// movies (raw pointers it deletes), its databases, the command levels and every
// server-wide setting, and runs start-up, the poll (one turn of the loop: the
// connections that reported, the timers that are due), the status report, the
// console keys and the teardown. Comrades and disabled movies are destroyed
// only at the end of a poll, so pointers to them stay valid until then.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cluster/host_resolver.h"
#include "config/command_level_table.h"
#include "config/config_key_table.h"
#include "foundation/b_string.h"
#include "foundation/error_codes.h"
#include "foundation/log_message.h"
#include "movies/movie_host.h"
#include "net/connection_host.h"
#include "net/log_repeat.h"
#include "net/tcp_manager.h"
#include "net/web/web_port.h"
#include "net/web/web_port_host.h"
#include "server/comrade_timers.h"
#include "server/load_gauge.h"
#include "server/logon_throttle.h"

namespace kest::movies {
class Movie;
}
namespace kest::cluster {
class EventLoopSeam;
}
namespace kest::db {
class KestDatabaseCB;
class UserControlDatabase;
struct DatabaseReadingState;
}  // namespace kest::db

namespace kest::server {

class ClusterNode;
class Comrade;

// What LogComradeEvent reports.
enum ComradeEvent : std::int32_t {
  kEventConnected = 0,     // joined a movie
  kEventRejected = 1,      // logon refused
  kEventDisconnected = 2,  // left its movie
  kEventLogonTimeout = 3,  // never logged on
};

class CKest : public net::ConnectionHost, public net::WebPortHost, public movies::MovieHost {
 public:
  static constexpr std::int32_t kDefaultPort = 9999;
  static constexpr std::int32_t kDefaultConnectionLimit = 100;
  static constexpr std::int32_t kDefaultScanReportInterval = 10;
  static constexpr std::uint32_t kDefaultIdleTimeout = 3600;
  static constexpr std::uint32_t kLogonTimeoutSeconds = 15;
  static constexpr std::int32_t kListeningState = 20;
  static constexpr std::int32_t kKeyLength = 20;
  static constexpr std::int32_t kDefaultMaxMessageSize = 1048576;
  // Keys of the server file beyond the keyword table's.
  static constexpr const char* kBindAddressKeyword = "bindaddress";
  static constexpr const char* kMaxMessageSizeKeyword = "maxmessagesize";
  // Connections from one address that may await logon at the same time.
  static constexpr const char* kMaxPendingPerAddressKeyword = "maxpendingperaddress";
  static constexpr std::int32_t kDefaultMaxPendingPerAddress = 8;
  // Microseconds a stream of relayed messages to a wide group may wait for
  // the next ones, to reach each member in fewer sends (0: never waits).
  static constexpr const char* kFanOutCoalescingKeyword = "fanoutcoalescing";
  static constexpr std::int32_t kMaxFanOutCoalescing = 1000000;
  // The cluster's keys: the Redis that holds it, this node's name, the prefix
  // of every key and channel, and the password Redis asks for (with a user
  // name, optionally), which is never logged or shown.
  static constexpr const char* kClusterRedisKeyword = "clusterredis";
  static constexpr const char* kClusterNodeKeyword = "clusternode";
  static constexpr const char* kClusterPrefixKeyword = "clusterprefix";
  static constexpr const char* kClusterPasswordKeyword = "clusterpassword";
  static constexpr const char* kDefaultClusterPrefix = "kest";
  static constexpr std::int32_t kMaxClusterNodeName = 64;
  // The HTTP port: WebSocket clients, metrics, status and the demo page.
  static constexpr const char* kWebSocketPortKeyword = "websocketport";
  static constexpr const char* kTlsCertificateKeyword = "tlscertificate";
  static constexpr const char* kTlsKeyKeyword = "tlskey";
  static constexpr const char* kWebRootKeyword = "webroot";
  // The most recipients one relayed message may name.
  static constexpr const char* kMaxRecipientsKeyword = "maxrecipients";
  // The most groups one movie may hold besides "@AllUsers".
  static constexpr const char* kMaxGroupsKeyword = "maxgroups";
  // Refused logons after which one connection is closed, and refused logons
  // from one address within a minute after which its logons wait.
  static constexpr const char* kMaxLogonFailuresKeyword = "maxlogonfailures";
  static constexpr const char* kAddressLogonFailuresKeyword = "addresslogonfailures";
  static constexpr std::int32_t kDefaultMaxLogonFailures = 10;
  static constexpr std::int32_t kDefaultMaxRecipients = 1000;

  // Throws SException when the command level table cannot be built.
  CKest();
  // Tears down in order: movies, databases, allowed names, comrades still
  // listed, the connection manager, the log file.
  ~CKest() override;
  CKest(const CKest&) = delete;
  CKest& operator=(const CKest&) = delete;

  // Connections.
  virtual void QueueForDeletion(Comrade* comrade);
  virtual void ProcessDeletions(Comrade* stopComrade);
  virtual void AddAwaitingLogon(Comrade* comrade);
  virtual void RemoveAwaitingLogon(Comrade* comrade);
  const std::vector<Comrade*>& AwaitingLogon() const { return awaitingLogon; }
  const std::vector<Comrade*>& PendingDeletion() const { return pendingDeletion; }
  net::TCPManager* ConnectionManager() const { return connectionManager.get(); }
  // The HTTP port, when "websocketport" opened one.
  net::WebPort* WebPortOpen() const { return webPort.get(); }
  // Opens the HTTP port when "websocketport" asks for one; ErrNetStart, with
  // the reason in the start-up failure line, when it cannot be opened.
  [[nodiscard]] Code StartWebPort();
  void CountPoll(double seconds);
  // Traffic for /metrics, by transport of the connection.
  void CountReceived(const net::TCPSocket* socket, std::int32_t bytes);
  void CountSent(const net::TCPSocket* socket, std::int32_t bytes);
  void CountDelivery() { ++deliveries; }
  void CountRefusedLogon(Code code) { ++refusedLogons[static_cast<std::uint32_t>(code)]; }
  void CountDatabaseCommand(std::size_t command, std::optional<Code> result) override;
  // The most connections served at once, TCP and WebSocket together:
  // "connectionlimit", or the pool the platform could make when it is smaller.
  std::int32_t ServedConnectionLimit() const;
  // Gives a connection back to whichever of the two lent it.
  void RecycleConnection(net::TCPSocket* socket);

  // Movies. Names compare exactly, case included.
  virtual Comrade* FindUser(const BString& movieName, const BString& userName);
  // Creates the movie (reading its file) when none has the name; null when
  // its construction fails.
  virtual movies::Movie* FindOrCreateMovie(const BString& name, bool persistent);
  virtual movies::Movie* FindMovie(const BString& name, std::int32_t* position = nullptr);
  // Allowing adds the name to the allowed set. Disallowing removes it and takes
  // a movie of that name out of Movies() at once; the movie and its users are
  // destroyed at the end of the poll, without replies, notices or log lines,
  // so that a caller inside that movie (a command) is safe until it returns.
  [[nodiscard]] Code SetMovieAllowed(const BString& name, bool allowed) override;
  std::vector<movies::Movie*>& Movies() { return movies; }
  const std::vector<movies::Movie*>& MovieList() const override { return movies; }
  const std::set<BString>& AllowedMovies() const { return allowedMovies; }
  // Movies taken out by SetMovieAllowed and not yet destroyed.
  const std::vector<movies::Movie*>& DisabledMovies() const { return disabledMovies; }
  // The logon check: the allowed-movie rule, then the movie (created here,
  // with its file, when none has the name yet, so that its own user table
  // decides even the first logon; ErrMovieRefused when it cannot be made), its
  // connection limit, then the movie's user control database or, without one,
  // the server's. On success level becomes the admitting record's level when
  // that table has a level field holding a number; otherwise it is untouched.
  // A refused logon leaves a movie made here empty, for the end of the poll.
  [[nodiscard]] virtual Code CheckLogon(const BString& movieName, const BString& userName,
                                        const BString& password, std::int8_t& level);

  // Databases of the server file.
  db::UserControlDatabase* UserControlDb() const override { return userControlDb.get(); }
  const std::vector<std::unique_ptr<db::KestDatabaseCB>>& Databases() const override {
    return databases;
  }

  // Lifecycle.
  [[nodiscard]] virtual Code Start();
  [[nodiscard]] virtual Code Poll();
  // Passes over the ready comrades in one poll at most: while a backlog of
  // messages already read waits, the poll makes another pass (each still takes at most one message
  // per comrade, so nobody's flood overtakes anybody else's next message), and what all its passes
  // send leaves together at its end. No more passes once kTurnBudgetMs has gone by in the poll. 1
  // (the default): one pass a poll.
  static constexpr std::uint64_t kTurnBudgetMs = 2;
  // While the turn's sending lasts (up to kSendingBudgetMs into the poll), the
  // poll looks for new input after every kSendsBetweenLooks connections sent
  // and makes a pass for it (within the same count of passes).
  static constexpr std::size_t kSendsBetweenLooks = 8;
  static constexpr std::uint64_t kSendingBudgetMs = 10;
  void SetPassesPerTurn(std::int32_t passes) { passesPerTurn = passes < 1 ? 1 : passes; }
  [[nodiscard]] virtual Code ReadConfiguration();
  // Every key the server file accepts, in the order the reading tries them.
  std::vector<BString> ServerConfigKeywords();
  [[nodiscard]] virtual Code OpenLogFile();
  // Closes the log file and opens it again by its name (after a log rotation
  // moved it away); logs that it did, or why it could not.
  virtual void ReopenLogFile();
  // True once the listener has given up for good (bind or listen failed):
  // the start-up has failed even though Start returned 0.
  bool ListenerFailed() const;
  // The operator's lines for the listener: where it listens, once listening;
  // what it could not bind and why, once it has failed. The platform's server
  // knows the address and the reason; here they say nothing.
  virtual void ReportListening() {}
  virtual void ReportListenerFailure() {}

  // Operator.
  virtual void OnKey(char key);
  virtual void ReportStatus();
  virtual void SetShown(std::uint32_t bits, bool on);
  virtual bool IsShown(std::uint32_t bits) const { return (showFlags & bits) != 0; }
  std::uint32_t ShowFlags() const { return showFlags; }
  virtual void WriteLogFile(const BString& text);
  // kind is a ComradeEvent; the password is never logged.
  virtual void LogComradeEvent(std::int32_t kind, Comrade* comrade, const BString& movieName,
                               const BString& userName, const BString& password);

  // Clock. TickCount is a monotonic millisecond counter wrapping at 32 bits,
  // the form replies and log lines carry. Inside the server time is MonotonicMs,
  // 64 bits that never wrap: by default TickCount with its wraps counted (it
  // must be read at least once every 24 days; the poll does), and a platform
  // with a 64-bit clock of its own overrides both.
  virtual std::uint32_t TickCount();
  virtual std::uint64_t MonotonicMs();
  std::int32_t ServerTicks() override;
  // MonotonicMs at the start of the current poll.
  std::uint64_t NowMs() const { return nowMs; }
  std::uint32_t NowSeconds() const override { return nowSeconds; }
  std::uint32_t IdleCutoff() const override { return idleCutoff; }

  // Settings.
  std::int32_t Port() const { return port; }
  // A port from the command line: it takes the place of "serverport" once the
  // configuration has been read. Negative: none.
  void OverridePort(std::int32_t newPort) { portOverride = newPort; }
  std::int32_t ConnectionLimit() const { return connectionLimit; }
  std::int32_t ScanReportInterval() const { return scanReportInterval; }
  std::uint32_t IdleTimeout() const { return idleTimeout; }
  const BString& MovieConfigPath() const override { return movieConfigPath; }
  const BString& EncryptionKey() const { return encryptionKey; }
  const BString& LogFileName() const { return logFileName; }
  const BString& BindAddress() const { return bindAddress; }
  // The largest declared message length accepted from a logged-on client.
  std::int32_t MaxMessageSize() const { return maxMessageSize; }
  // Connections from one address that may await logon at once; 0: no limit.
  std::int32_t MaxPendingPerAddress() const { return maxPendingPerAddress; }
  // Connections awaiting logon from address (host byte order).
  std::int32_t PendingFromAddress(std::uint32_t address) const;
  // The most names one relayed message may carry in its recipient list.
  std::int32_t MaxRecipients() const { return maxRecipients; }
  std::int32_t MaxGroups() const override { return maxGroups; }
  // Refused logons after which a connection is closed; 0: never.
  std::int32_t MaxLogonFailures() const { return maxLogonFailures; }
  // Refused logons per client address, and the delays they bring.
  LogonThrottle& Throttle() { return logonThrottle; }
  bool LogFileEnabled() const { return logFileEnabled; }
  bool HasLogFile() const { return logFile != nullptr; }
  const config::CommandLevelTable& CommandLevels() const override { return commandLevels; }
  bool IsListening() const;

  // The cluster. The host offers its loop before Start; with "clusterredis"
  // set, Start makes this server a node of the cluster on that loop. Null:
  // a single server, with no Redis anywhere.
  void SetClusterLoop(cluster::EventLoopSeam* loop) { clusterLoop = loop; }
  ClusterNode* GetClusterNode() const { return clusterNode.get(); }
  const BString& ClusterRedis() const { return clusterRedis; }
  const BString& ClusterNodeName() const { return clusterNodeName; }
  const BString& ClusterPrefix() const { return clusterPrefix; }
  // Tells movie's notify group that user has gone (here or on another node).
  void SendDisconnectNotice(movies::Movie& movie, const BString& userName);
  // The turn's work. A comrade marked ready is serviced in the next pass over
  // the ready connections (one message each); one whose socket cannot report
  // readiness stays ready. ForgetComrade takes a comrade that goes out of
  // the ready set and the timers.
  void MarkReady(Comrade* comrade);
  void ForgetComrade(Comrade* comrade);
  // Makes comrade ready again at dueMs (of the 64-bit clock): the end of the
  // delay of its logon.
  void ScheduleLogonDelay(Comrade* comrade, std::uint64_t dueMs);
  std::size_t ReadyCount() const { return ready.size(); }
  // Microseconds until the next Poll has work (0: at once; -1: only when a
  // connection reports): what is ready, the manager's own steps, the earliest
  // timer, the next scan-time report, the soonest held fan-out batch.
  std::int64_t NextTurnDelayUs();

  // net::ConnectionHost.
  [[nodiscard]] Code AcceptClient(net::TCPSocket& socket) override;
  // The WebSocket connections, which share "connectionlimit" with the TCP ones.
  std::int32_t ConnectionsElsewhere() const override;
  void ConnectionClosed(net::SocketOwner* owner) override;
  void ConnectionReady(net::SocketOwner* owner) override;
  // The HTTP port's clients: counted against "connectionlimit" with the TCP
  // ones, then accepted exactly like them.
  [[nodiscard]] Code AcceptWebClient(net::TCPSocket& socket) override;
  void WebClientReady(net::SocketOwner* owner) override { ConnectionReady(owner); }
  void WebClientClosed(net::SocketOwner* owner) override;
  std::string StatusJson() override;
  std::string MetricsText() override;
  void EnableLogFile(bool on) override { logFileEnabled = on; }
  // Local time as year:month:day:hour:minute:second, two digits at least each.
  // (Both hosts ask for it.)
  void TimeStamp(BString& out) override;

  // movies::MovieHost, beyond the accessors above.
  movies::MovieCluster* Cluster() override;
  void LogTimedEvent(std::uint32_t showBit, std::int32_t id, const BString& a,
                     const BString& b) override;
  // Queues the comrade behind the user for deletion.

 protected:
  // The platform's connection manager for Start; none here, so that the logic
  // runs without sockets.
  virtual std::unique_ptr<net::TCPManager> CreateConnectionManager();
  // The keys of the server file, bound to this server; the database keys
  // share reading while the file is read.
  virtual void AddServerKeys(config::ConfigKeyTable& table, db::DatabaseReadingState& reading);
  // This host's name, for the default node name; the platform's server knows it.
  virtual BString HostName() { return BString("kest"); }
  // How the cluster link looks up a Redis host given by name; none here, so
  // only an address can be reached.
  virtual cluster::HostResolverFactory ClusterResolvers() { return {}; }
  // The folder the HTTP port serves without "webroot": the demo page the
  // build laid out.
  virtual std::string DefaultWebRoot() const;

 private:
  // Joins the cluster when "clusterredis" is set and the host gave a loop.
  [[nodiscard]] Code StartCluster();
  // One pass over the comrades ready at its start.
  void ServiceReady();
  // A further pass in the same poll, after the deletions the last one queued.
  void AnotherPass();
  // Whether a ready comrade holds a whole message it has read but not handled.
  bool BacklogWaits() const;
  // Logon and idle time-outs that are due.
  void RunDueTimers();
  void ScheduleLogonTimeout(Comrade* comrade);
  void ScheduleIdleTimeout(Comrade* comrade);
  std::uint32_t IdleTimeoutOf(const Comrade* comrade) const;
  void DisconnectFromMovie(Comrade* comrade);
  void DeleteEmptyMovies();
  // Destroys a movie with its users, then logs that it was deleted.
  void DeleteMovieLogged(movies::Movie* movie);
  bool IsDisabled(const movies::Movie* movie) const;
  void DestroyDisabledMovies();
  void ReportMovieStatus();
  // Start-up's account of a failure, shown after the initialization-error line.
  void NoteConfigFailure(const BString& path, const config::ConfigEntry& entry);
  void WarnReadOnlyTables();
  void DestroyMovies();
  void DestroyDatabases();
  void DestroyListedComrades();

  std::vector<movies::Movie*> movies;
  std::vector<Comrade*> pendingDeletion;
  std::vector<std::unique_ptr<db::KestDatabaseCB>> databases;
  std::unique_ptr<db::UserControlDatabase> userControlDb;
  BString movieConfigPath;
  std::set<BString> allowedMovies;
  std::int32_t port = kDefaultPort;
  std::int32_t portOverride = -1;
  std::uint32_t showFlags = 0;
  std::int32_t connectionLimit = kDefaultConnectionLimit;
  BString encryptionKey;
  BString logFileName;
  std::FILE* logFile = nullptr;
  bool logFileEnabled = false;
  std::uint64_t lastScanReport = 0;
  std::uint64_t nowMs = 0;
  // MonotonicMs's count of TickCount's wraps (in the upper 32 bits).
  std::uint64_t tickHigh = 0;
  std::uint32_t lastTick = 0;
  std::int32_t scanReportInterval = kDefaultScanReportInterval;
  std::uint32_t idleTimeout = kDefaultIdleTimeout;
  std::uint32_t idleCutoff = 0;
  std::uint32_t nowSeconds = 0;
  config::CommandLevelTable commandLevels;
  std::unique_ptr<net::TCPManager> connectionManager;
  std::unique_ptr<net::WebPort> webPort;
  net::WebPortSettings webSettings;
  std::uint64_t startMs = 0;
  std::int64_t startTime = 0;  // seconds since the epoch
  // Poll durations for /metrics: counts at or below each bound (milliseconds),
  // the last one for everything longer.
  static constexpr std::uint64_t kPollBoundsMs[] = {1, 2, 5, 10, 20, 50, 100, 250, 1000};
  std::uint64_t pollBuckets[std::size(kPollBoundsMs) + 1] = {};
  double pollSecondsTotal = 0;
  std::uint64_t pollCount = 0;
  // By net::Transport.
  std::uint64_t messagesIn[net::kTransportCount] = {};
  std::uint64_t bytesIn[net::kTransportCount] = {};
  std::uint64_t messagesOut[net::kTransportCount] = {};
  std::uint64_t bytesOut[net::kTransportCount] = {};
  std::uint64_t deliveries = 0;
  std::map<std::uint32_t, std::uint64_t> refusedLogons;
  // Database commands run, by (position in db::DatabaseCommands(), the reply's
  // code or -1 for none).
  std::map<std::pair<std::size_t, std::int64_t>, std::uint64_t> databaseCommands;
  std::vector<Comrade*> awaitingLogon;
  // The IPv4 address the listener binds to; empty binds the host's own.
  BString bindAddress;
  std::int32_t maxMessageSize = kDefaultMaxMessageSize;
  std::int32_t maxPendingPerAddress = kDefaultMaxPendingPerAddress;
  // awaitingLogon by the peer's address; an address leaves with its last.
  std::unordered_map<std::uint32_t, std::vector<Comrade*>> pendingByAddress;
  // Refusals of one more connection from a busy address, collapsed.
  net::LogRepeat pendingRefusals;
  std::int32_t maxLogonFailures = kDefaultMaxLogonFailures;
  std::int32_t maxRecipients = kDefaultMaxRecipients;
  std::int32_t maxGroups = movies::MovieHost::kDefaultMaxGroups;
  LogonThrottle logonThrottle;
  // Whether the turns have lately filled nearly all the time: only then are
  // wide fan-outs held back to share sends (fanoutcoalescing).
  LoadGauge loadGauge;
  // Out of `movies`, waiting for the end of the poll.
  std::vector<movies::Movie*> disabledMovies;
  // Comrades to service in the next pass, and the pass under way (an entry of
  // a comrade destroyed meanwhile is null).
  std::vector<Comrade*> ready;
  std::vector<Comrade*> pass;
  std::int32_t passesPerTurn = 1;
  ComradeTimers timers;
  // The order of a pass (see ServiceReady): a number per movie in creation
  // order; comrades get theirs on acceptance and on logon.
  std::unordered_map<const movies::Movie*, std::uint64_t> movieRank;
  std::uint64_t rankCounter = 0;
  // What failed at start-up and where, in the operator's words; logged after
  // the initialization-error line.
  BString startFailureDetail;
  BString clusterRedis;
  BString clusterNodeName;
  BString clusterPrefix;
  std::vector<std::string> clusterCredentials;
  cluster::EventLoopSeam* clusterLoop = nullptr;
  // Destroyed first, so that nothing of the cluster calls back during teardown.
  std::unique_ptr<ClusterNode> clusterNode;
};

// "HOST:PORT" into its parts; false unless the port is a number from 1 to 65535
// and the host is not empty.
bool SplitHostPort(const BString& text, std::string& host, std::int32_t& port);

// The process-wide server, set by the host when it creates the server.
CKest* TheServer();
void SetTheServer(CKest* server);

}  // namespace kest::server
