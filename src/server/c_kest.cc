#include "server/c_kest.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "config/file_problem.h"
#include "db/engine/table.h"
#include "db/kest_database_cb.h"
#include "db/user_control_database.h"
#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/steady_clock.h"
#include "foundation/string_ids.h"
#include "foundation/string_vector.h"
#include "movies/command_table.h"
#include "movies/movie.h"
#include "net/tcp_socket.h"
#include "protocol/value_encoding.h"
#include "server/cluster_node.h"
#include "server/comrade.h"

namespace kest::server {

namespace {

CKest* gServer = nullptr;

// What stands for the password in the rejected-logon line: the log never
// shows what was typed.
constexpr const char* kPasswordMask = "********";

// The operator's keys for the show switches: the capital letter turns a group
// of log categories on, the small one off. Keys compare case included.
struct KeySwitch {
  char on;
  char off;
  std::uint32_t bits;
};

constexpr KeySwitch kKeySwitches[] = {
    {'L', 'l', kShowLogon | kShowRejected | kShowDisconnect},
    {'A', 'a', kShowMovieCreated | kShowMovieDeleted},
    {'G', 'g', kShowGroupCreated | kShowGroupDeleted},
    {'J', 'j', kShowGroupJoined | kShowGroupLeft},
    {'T', 't', kShowScanTime},
};

void AppendTwoDigits(BString& out, int value) {
  if (value < 10) out.AppendChar('0');
  BString number;
  number.SetNumber(value, 10);
  out.Append(number);
}

}  // namespace

CKest* TheServer() { return gServer; }
void SetTheServer(CKest* server) { gServer = server; }

CKest::CKest() {
  FillPlaceholders();
  StringVector::Acquire();
  encryptionKey = StringVector::Get(kKwDefaultEncryptionKey);
  ThrowIfFailed(movies::SetDefaultCommandLevels(commandLevels));
  SetShown(kShowAll, true);
  SetShown(kShowScanTime, false);
}

CKest::~CKest() {
  clusterNode.reset();
  // Logged-on comrades still queued go with their movies, not twice.
  std::erase_if(pendingDeletion, [](Comrade* c) { return c->GetMovie() != nullptr; });
  DestroyMovies();
  DestroyDisabledMovies();
  DestroyDatabases();
  allowedMovies.clear();
  // Comrades still listed own connections of the manager: they give them back
  // before the manager closes everything.
  DestroyListedComrades();
  webPort.reset();
  if (connectionManager) {
    connectionManager->CloseAll();
    connectionManager.reset();
  }
  if (logFile != nullptr) {
    std::fclose(logFile);
    logFile = nullptr;
  }
  logFileName.Assign("");
}

// ---- Connections ----

void CKest::QueueForDeletion(Comrade* comrade) {
  if (comrade == nullptr) return;
  if (std::find(pendingDeletion.begin(), pendingDeletion.end(), comrade) == pendingDeletion.end()) {
    pendingDeletion.push_back(comrade);
  }
}

void CKest::ProcessDeletions(Comrade* stopComrade) {
  // Drained from the end: comrades queued in one poll go in reverse order.
  while (!pendingDeletion.empty()) {
    Comrade* comrade = pendingDeletion.back();
    if (comrade == stopComrade) break;
    pendingDeletion.pop_back();
    // A disabled movie destroys its users itself, silently.
    if (IsDisabled(comrade->GetMovie())) continue;
    if (comrade->GetMovie() != nullptr) DisconnectFromMovie(comrade);
    // A connection closed by its peer before logon is queued while still
    // awaiting logon; it must not stay listed once it is gone.
    RemoveAwaitingLogon(comrade);
    delete comrade;
  }
  DeleteEmptyMovies();
}

void CKest::AddAwaitingLogon(Comrade* comrade) {
  Code code = Guarded(ErrFailed, [&] {
    awaitingLogon.push_back(comrade);
    pendingByAddress[comrade->IPAddress()].push_back(comrade);
    comrade->rankMovie = 0;
    comrade->rankJoin = ++rankCounter;
    ScheduleLogonTimeout(comrade);
  });
  if (code != kOk) LogMessage(kMsgErrorAddingConnection);
  // Bytes that came with the connection are read in the next pass.
  MarkReady(comrade);
}

void CKest::RemoveAwaitingLogon(Comrade* comrade) {
  auto it = std::find(awaitingLogon.begin(), awaitingLogon.end(), comrade);
  if (it == awaitingLogon.end()) return;
  awaitingLogon.erase(it);
  timers.Cancel(comrade->logonTimer);
  // Logged on: from now on the idle time-out is what is due.
  if (comrade->GetMovie() != nullptr) {
    auto rank = movieRank.find(comrade->GetMovie());
    comrade->rankMovie = rank != movieRank.end() ? rank->second : 0;
    comrade->rankJoin = ++rankCounter;
    ScheduleIdleTimeout(comrade);
  }
  auto listed = pendingByAddress.find(comrade->IPAddress());
  if (listed == pendingByAddress.end()) return;
  std::erase(listed->second, comrade);
  if (listed->second.empty()) pendingByAddress.erase(listed);
}

std::int32_t CKest::PendingFromAddress(std::uint32_t address) const {
  auto it = pendingByAddress.find(address);
  if (it == pendingByAddress.end()) return 0;
  // Connections whose peer is already known to be gone are on their way out
  // and hold no place (a client that reset its connections and comes back).
  std::int32_t live = 0;
  for (const Comrade* waiting : it->second) {
    if (waiting->Socket() == nullptr || !waiting->Socket()->PeerGone()) ++live;
  }
  return live;
}

Code CKest::AcceptClient(net::TCPSocket& socket) {
  return Guarded(ErrInternal, [&]() -> Code {
    // Connections that never log on must not hold the pool for everybody: one
    // address gets only so many at a time. Closed at once (the manager ends
    // the connection when this refuses it), with a line saying why.
    const std::int32_t waiting = PendingFromAddress(socket.GetIPAddress());
    if (maxPendingPerAddress > 0 && waiting >= maxPendingPerAddress) {
      if (IsShown(kShowRejected)) {
        BString stamp;
        BString address;
        BString count;
        TimeStamp(stamp);
        socket.FormatIPAddress(address);
        count.SetNumber(waiting, 10);
        BString args[] = {stamp, address, count};
        pendingRefusals.Log(static_cast<std::int64_t>(nowMs),
                            FormatMessage(kMsgTooManyPendingFromAddress, args, 3));
      }
      return ErrNet;
    }
    auto comrade = std::make_unique<Comrade>();
    Code code = comrade->Attach(&socket, true);
    if (code != kOk) {
      // The manager ends and recycles this connection itself.
      RemoveAwaitingLogon(comrade.get());
      comrade->ReleaseSocket();
      return code;
    }
    comrade.release();  // held by awaitingLogon from here on
    return kOk;
  });
}

void CKest::ConnectionClosed(net::SocketOwner* owner) {
  QueueForDeletion(dynamic_cast<Comrade*>(owner));
}

void CKest::ConnectionReady(net::SocketOwner* owner) {
  if (auto* comrade = dynamic_cast<Comrade*>(owner)) MarkReady(comrade);
}

void CKest::MarkReady(Comrade* comrade) {
  if (comrade == nullptr || comrade->readyListed) return;
  comrade->readyListed = true;
  ready.push_back(comrade);
}

void CKest::ForgetComrade(Comrade* comrade) {
  timers.Cancel(comrade->logonTimer);
  timers.Cancel(comrade->idleTimer);
  timers.Cancel(comrade->delayTimer);
  if (comrade->readyListed) {
    std::erase(ready, comrade);
    comrade->readyListed = false;
  }
  std::replace(pass.begin(), pass.end(), comrade, static_cast<Comrade*>(nullptr));
}

void CKest::AnotherPass() {
  ProcessDeletions(nullptr);
  ServiceReady();
}

bool CKest::BacklogWaits() const {
  return std::any_of(ready.begin(), ready.end(), [](const Comrade* comrade) {
    return comrade->ReceiveBuffer().HasCompleteMessage();
  });
}

void CKest::ServiceReady() {
  // The comrades ready now, each serviced once: at most one message each per
  // pass, so a flood from one client waits behind everybody else's next
  // message. Whoever still has input is ready again for the next pass.
  pass.swap(ready);
  for (Comrade* comrade : pass) comrade->readyListed = false;
  // In the order a walk over everybody would take: connections awaiting logon
  // in the order they came, then each movie's users in the order they joined,
  // movie by movie. Whoever is served first can matter (a command that
  // disables a movie other users of it also asked for).
  if (pass.size() > 1) {
    std::sort(pass.begin(), pass.end(), [](const Comrade* a, const Comrade* b) {
      return std::pair(a->rankMovie, a->rankJoin) < std::pair(b->rankMovie, b->rankJoin);
    });
  }
  for (std::size_t i = 0; i < pass.size(); ++i) {
    Comrade* comrade = pass[i];
    if (comrade == nullptr) continue;
    // A disabled movie's users go with it at the end of the poll, unserviced.
    if (IsDisabled(comrade->GetMovie())) continue;
    const bool awaiting = comrade->GetMovie() == nullptr;
    if (comrade->Service() != kOk) {
      if (awaiting) RemoveAwaitingLogon(comrade);
      QueueForDeletion(comrade);
      continue;
    }
    // Gone during its own service? Then its entry was cleared.
    if (pass[i] == nullptr) continue;
    if (comrade->WantsService()) MarkReady(comrade);
  }
  pass.clear();
}

std::uint32_t CKest::IdleTimeoutOf(const Comrade* comrade) const {
  const movies::Movie* movie = comrade->GetMovie();
  if (movie == nullptr) return 0;
  return movie->IdleTimeout() != 0 ? movie->IdleTimeout() : idleTimeout;
}

void CKest::ScheduleLogonTimeout(Comrade* comrade) {
  timers.Cancel(comrade->logonTimer);
  // Timed out in the first second in which more than the time-out has passed.
  const std::uint64_t due =
      (static_cast<std::uint64_t>(comrade->ConnectTime()) + kLogonTimeoutSeconds + 1) * 1000u;
  comrade->logonTimer = timers.Add(due, comrade, ComradeTimers::Kind::kLogonTimeout);
}

void CKest::ScheduleIdleTimeout(Comrade* comrade) {
  timers.Cancel(comrade->idleTimer);
  const std::uint32_t limit = IdleTimeoutOf(comrade);
  if (limit == 0) return;
  // Idle in the first second in which its last activity lies before the cut-off.
  const std::uint64_t due =
      (static_cast<std::uint64_t>(comrade->LastActivity()) + limit + 1) * 1000u;
  comrade->idleTimer = timers.Add(due, comrade, ComradeTimers::Kind::kIdle);
}

void CKest::ScheduleLogonDelay(Comrade* comrade, std::uint64_t dueMs) {
  timers.Cancel(comrade->delayTimer);
  comrade->delayTimer = timers.Add(dueMs, comrade, ComradeTimers::Kind::kLogonDelay);
}

void CKest::RunDueTimers() {
  while (std::optional<ComradeTimers::Entry> due = timers.TakeDue(nowMs)) {
    Comrade* comrade = due->comrade;
    if (due->kind == ComradeTimers::Kind::kLogonDelay) {
      comrade->delayTimer.reset();
      MarkReady(comrade);
      continue;
    }
    if (due->kind == ComradeTimers::Kind::kLogonTimeout) {
      comrade->logonTimer.reset();
      const std::uint32_t connected = comrade->ConnectTime();
      if (nowSeconds > connected && nowSeconds - connected > kLogonTimeoutSeconds) {
        LogComradeEvent(kEventLogonTimeout, comrade, BString(), BString(), BString());
        RemoveAwaitingLogon(comrade);
        QueueForDeletion(comrade);
        if (comrade->readyListed) {
          std::erase(ready, comrade);
          comrade->readyListed = false;
        }
      } else {
        ScheduleLogonTimeout(comrade);
      }
      continue;
    }
    comrade->idleTimer.reset();
    movies::Movie* movie = comrade->GetMovie();
    if (movie == nullptr || IsDisabled(movie)) continue;
    if (comrade->LastActivity() < movie->IdleCutoff()) {
      QueueForDeletion(comrade);
    } else {
      // Active since: due again a time-out after its last activity.
      ScheduleIdleTimeout(comrade);
    }
  }
}

std::int64_t CKest::NextTurnDelayUs() {
  if (!ready.empty() || !pendingDeletion.empty() || !disabledMovies.empty()) return 0;
  const std::int64_t heldUs = net::TCPSocket::HeldDelayMicroseconds();
  const std::uint64_t now = MonotonicMs();
  std::int64_t delay = -1;
  const auto sooner = [&](std::uint64_t at) {
    const std::int64_t d = at > now ? static_cast<std::int64_t>(at - now) : 0;
    if (delay < 0 || d < delay) delay = d;
  };
  if (connectionManager) {
    const std::int64_t d = connectionManager->ServiceDelayMs();
    if (d >= 0) sooner(now + static_cast<std::uint64_t>(d));
  }
  if (std::optional<std::uint64_t> due = timers.NextDue()) sooner(*due);
  if (webPort) {
    const std::int64_t d = webPort->ServiceDelayMs();
    if (d >= 0) sooner(now + static_cast<std::uint64_t>(d));
  }
  if (IsListening() && IsShown(kShowScanTime) && scanReportInterval > 0) {
    sooner(lastScanReport + static_cast<std::uint64_t>(scanReportInterval) * 1000u + 1);
  }
  const std::int64_t delayUs = delay < 0 ? -1 : delay * 1000;
  if (heldUs >= 0 && (delayUs < 0 || heldUs < delayUs)) return heldUs;
  return delayUs;
}

// ---- Movies ----

Comrade* CKest::FindUser(const BString& movieName, const BString& userName) {
  movies::Movie* movie = FindMovie(movieName);
  return movie != nullptr ? AsComrade(movie->FindUser(userName)) : nullptr;
}

movies::Movie* CKest::FindOrCreateMovie(const BString& name, bool persistent) {
  if (movies::Movie* existing = FindMovie(name)) return existing;
  if (IsShown(kShowMovieCreated)) {
    BString stamp;
    TimeStamp(stamp);
    LogMessage(kMsgMovieCreated, stamp, name);
  }
  movies::Movie* created = nullptr;
  // A movie whose file fails never comes into being; the caller reports it.
  (void)Guarded(ErrFailed, [&] {
    auto movie = std::make_unique<movies::Movie>(*this, name, persistent);
    movieRank[movie.get()] = ++rankCounter;
    movies.push_back(movie.get());
    created = movie.release();
  });
  return created;
}

movies::Movie* CKest::FindMovie(const BString& name, std::int32_t* position) {
  for (std::size_t i = 0; i < movies.size(); ++i) {
    if (movies[i]->Name() == name) {
      if (position != nullptr) *position = static_cast<std::int32_t>(i);
      return movies[i];
    }
  }
  if (position != nullptr) *position = -1;
  return nullptr;
}

Code CKest::SetMovieAllowed(const BString& name, bool allowed) {
  return Guarded(ErrFailed, [&] {
    if (clusterNode) clusterNode->MovieAllowed(name, allowed);
    if (allowed) {
      allowedMovies.insert(name);
      return;
    }
    allowedMovies.erase(name);
    std::int32_t position = -1;
    if (movies::Movie* movie = FindMovie(name, &position)) {
      // Reserve first, so that the movie is never out of both lists.
      disabledMovies.reserve(disabledMovies.size() + 1);
      movies.erase(movies.begin() + position);
      disabledMovies.push_back(movie);
    }
  });
}

Code CKest::CheckLogon(const BString& movieName, const BString& userName, const BString& password,
                       std::int8_t& level) {
  return Guarded(ErrInternal, [&]() -> Code {
    // While some names are allowed, no other name is.
    if (!allowedMovies.empty() && allowedMovies.count(movieName) == 0) return ErrMovieRefused;
    // A movie's own user table must decide its very first logon too, so the
    // movie comes into being (its file read) before anybody is checked. When
    // the logon is refused it stays empty and goes at the end of the poll.
    movies::Movie* movie = FindOrCreateMovie(movieName, false);
    if (movie == nullptr) return ErrMovieRefused;
    if (movie->UserCount() >= movie->ConnectionLimit()) return ErrMovieFull;
    // A movie with its own user table decides alone; otherwise the server's.
    db::UserControlDatabase* users =
        movie->UserControlDb() != nullptr ? movie->UserControlDb() : userControlDb.get();
    if (users == nullptr) return kOk;
    std::int8_t verified = level;
    const Code code = users->VerifyUser(userName, password, verified);
    if (code == kOk) level = verified;
    return code;
  });
}

void CKest::DisconnectFromMovie(Comrade* comrade) {
  movies::Movie* movie = comrade->GetMovie();
  LogComradeEvent(kEventDisconnected, comrade, movie->Name(), comrade->UserName(), BString());
  movie->RemoveUserFromAllGroups(comrade);
  if (clusterNode) clusterNode->UserLeft(*movie, comrade->UserName());
  SendDisconnectNotice(*movie, comrade->UserName());
}

void CKest::SendDisconnectNotice(movies::Movie& movie, const BString& userName) {
  if (movie.NotifyGroup().Length() == 0) return;
  NetBuffer content;
  if (protocol::PutStringValue(content, userName) != kOk) return;
  // Recipients whose connection fails queue themselves and are drained next.
  (void)movie.SendNoticeToGroup(movie.NotifyGroup(), kOk, StringVector::Get(kKwDisconnected),
                                StringVector::Get(kKwSystem), content);
}

void CKest::DeleteEmptyMovies() {
  std::size_t position = 0;
  while (position < movies.size()) {
    movies::Movie* movie = movies[position];
    if (movie->UserCount() != 0 || movie->Persistent()) {
      ++position;
      continue;
    }
    movies.erase(movies.begin() + static_cast<std::ptrdiff_t>(position));
    DeleteMovieLogged(movie);
  }
}

void CKest::DeleteMovieLogged(movies::Movie* movie) {
  const BString name = movie->Name();
  movieRank.erase(movie);
  delete movie;
  if (IsShown(kShowMovieDeleted)) {
    BString stamp;
    TimeStamp(stamp);
    LogMessage(kMsgMovieDeleted, stamp, name);
  }
}

bool CKest::IsDisabled(const movies::Movie* movie) const {
  return movie != nullptr &&
         std::find(disabledMovies.begin(), disabledMovies.end(), movie) != disabledMovies.end();
}

void CKest::DestroyDisabledMovies() {
  while (!disabledMovies.empty()) {
    movies::Movie* movie = disabledMovies.back();
    disabledMovies.pop_back();
    // Its users go with it; none may stay listed for a second destruction.
    std::erase_if(pendingDeletion, [movie](Comrade* c) { return c->GetMovie() == movie; });
    // The cluster forgets them too (without notices, as here).
    if (clusterNode) clusterNode->MovieEnded(*movie);
    movieRank.erase(movie);
    delete movie;
  }
}

void CKest::ReportMovieStatus() {
  for (movies::Movie* movie : movies) movie->ReportStatus();
}

void CKest::DestroyMovies() {
  while (!movies.empty()) {
    movies::Movie* movie = movies.back();
    movies.pop_back();
    DeleteMovieLogged(movie);
  }
}

void CKest::DestroyDatabases() {
  for (auto& database : databases) (void)database->Close();
  databases.clear();
  userControlDb.reset();
}

void CKest::DestroyListedComrades() {
  std::vector<Comrade*> all = pendingDeletion;
  for (Comrade* comrade : awaitingLogon) {
    if (std::find(all.begin(), all.end(), comrade) == all.end()) all.push_back(comrade);
  }
  pendingDeletion.clear();
  awaitingLogon.clear();
  for (Comrade* comrade : all) delete comrade;
}

// ---- Lifecycle ----

std::unique_ptr<net::TCPManager> CKest::CreateConnectionManager() { return nullptr; }

Code CKest::Start() {
  startFailureDetail.Assign("");
  Code result = Guarded(ErrInternal, [&]() -> Code {
    ThrowIfFailed(ReadConfiguration());
    if (portOverride >= 0) port = portOverride;
    WarnReadOnlyTables();
    ThrowIfFailed(OpenLogFile());
    for (const BString& name : allowedMovies) FindOrCreateMovie(name, true);
    ThrowIfFailed(StartCluster());
    connectionManager = CreateConnectionManager();
    if (connectionManager) ThrowIfFailed(connectionManager->Start());
    // The HTTP port's sockets wait on the readiness source the manager made.
    return StartWebPort();
  });
  if (result != kOk) {
    LogMessage(kMsgInitError, result);
    if (startFailureDetail.Length() > 0) AppendToLog(startFailureDetail);
  }
  return result;
}

movies::MovieCluster* CKest::Cluster() {
  return clusterNode && clusterNode->Active() ? clusterNode.get() : nullptr;
}

Code CKest::StartCluster() {
  if (clusterRedis.Length() == 0 || clusterLoop == nullptr) return kOk;
  cluster::ClusterConfig config;
  if (!SplitHostPort(clusterRedis, config.host, config.port)) return ErrConfig;
  BString node = clusterNodeName;
  if (node.Length() == 0) {
    node = HostName();
    node.Append(":");
    BString number;
    number.SetNumber(port, 10);
    node.Append(number);
  }
  config.node.assign(node.Text(),
                     static_cast<std::size_t>(std::min(node.Length(), kMaxClusterNodeName)));
  const BString& prefix =
      clusterPrefix.Length() > 0 ? clusterPrefix : BString(kDefaultClusterPrefix);
  config.prefix.assign(prefix.Text(), static_cast<std::size_t>(prefix.Length()));
  const BString& stem = StringVector::Get(kKwRndGroup);
  config.newGroupStem.assign(stem.Text(), static_cast<std::size_t>(stem.Length()));
  config.resolvers = ClusterResolvers();
  config.credentials = clusterCredentials;
  clusterNode = std::make_unique<ClusterNode>(*this, *clusterLoop, std::move(config));
  clusterNode->Start();
  return kOk;
}

void CKest::WarnReadOnlyTables() {
  const auto warn = [](const db::KestDatabaseCB* handle) {
    if (handle == nullptr || handle->GetTableCell() == nullptr) return;
    if (handle->GetTableCell()->ReadOnly()) LogMessage(kMsgTableReadOnly, handle->GetName());
  };
  if (userControlDb) warn(userControlDb->Table());
  for (const auto& handle : databases) warn(handle.get());
}

bool CKest::ListenerFailed() const {
  return connectionManager && connectionManager->GetState() == net::TCPManager::kStopped;
}

Code CKest::Poll() {
  // Whatever ends the poll, the turn's messages leave.
  struct TurnEnd {
    ~TurnEnd() { net::TCPSocket::EndTurn(); }
  } turnEnd;
  return Guarded(ErrFailed, [&]() -> Code {
    // The poll's own duration, for /metrics, on the system's clock at its
    // finest (the server's clock counts milliseconds).
    const auto pollStart = std::chrono::steady_clock::now();
    const std::uint64_t now = MonotonicMs();
    nowMs = now;
    const bool report =
        IsListening() && IsShown(kShowScanTime) && scanReportInterval > 0 &&
        now > lastScanReport + static_cast<std::uint64_t>(scanReportInterval) * 1000u;
    if (report) lastScanReport = now;

    // Seconds in 32 bits last 136 years of uptime.
    nowSeconds = static_cast<std::uint32_t>(now / 1000);
    if (idleTimeout != 0) idleCutoff = nowSeconds > idleTimeout ? nowSeconds - idleTimeout : 0;

    if (connectionManager) {
      Code code = connectionManager->Service();
      if (code != kOk) return code;
    }
    // What is sent in this turn leaves at its end, one call per connection.
    net::TCPSocket::BeginTurn();
    RunDueTimers();
    // The HTTP port's library first: what it received makes comrades ready
    // for this very pass.
    if (webPort) webPort->Service();
    ServiceReady();
    // A backlog (whole messages already read and waiting): more passes in
    // this turn, so that what they send leaves with the rest, one call per
    // connection. Bytes that have only just arrived wait for the next turn,
    // and this turn's sends do not wait for them.
    std::int32_t passes = 1;
    for (; passes < passesPerTurn && BacklogWaits() && MonotonicMs() - now < kTurnBudgetMs;
         ++passes) {
      AnotherPass();
    }
    const Code result = kOk;
    ProcessDeletions(nullptr);
    DestroyDisabledMovies();
    // What this turn sent on WebSocket connections leaves now, one write each.
    if (webPort) webPort->Service();
    // A wide fan-out takes a while to send. Input that arrives meanwhile is
    // taken between stretches of it, one more pass each time, and what that
    // pass sends joins the batches not yet sent: one call per connection
    // still carries both, and the newer message does not wait for the whole
    // of the older one's sending.
    bool tookMore = false;
    while (net::TCPSocket::SendPartOfTurn(kSendsBetweenLooks) && passes < passesPerTurn &&
           connectionManager && MonotonicMs() - now < kSendingBudgetMs) {
      connectionManager->CollectReports();
      if (ready.empty()) continue;
      ++passes;
      tookMore = true;
      AnotherPass();
    }
    if (tookMore) {
      // What those passes left for the end of the poll, and what they sent on
      // WebSocket connections, as after the first passes.
      ProcessDeletions(nullptr);
      DestroyDisabledMovies();
      if (webPort) webPort->Service();
    }
    net::TCPSocket::EndTurn();
    const auto pollTime = std::chrono::steady_clock::now() - pollStart;
    CountPoll(std::chrono::duration<double>(pollTime).count());
    const auto micros = [](auto d) {
      return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };
    net::TCPSocket::SetFanOutHolding(
        loadGauge.Observe(micros(pollStart.time_since_epoch()), micros(pollTime)));

    if (report) {
      const auto elapsed = static_cast<std::int32_t>(MonotonicMs() - now);
      const std::int32_t inUse =
          connectionManager->GetConnectionLimit() - connectionManager->AvailableCount();
      BString stamp;
      TimeStamp(stamp);
      LogMessage(kMsgScanTime, stamp, inUse, elapsed);
    }
    return result;
  });
}

bool CKest::IsListening() const {
  return connectionManager && connectionManager->GetState() == kListeningState;
}

// ---- Operator ----

void CKest::OnKey(char key) {
  if (key == 'R') {
    ReportStatus();
    return;
  }
  for (const KeySwitch& keys : kKeySwitches) {
    if (key == keys.on || key == keys.off) {
      SetShown(keys.bits, key == keys.on);
      return;
    }
  }
}

void CKest::ReportStatus() {
  LogMessage(kMsgAwaitingLogonCount, static_cast<std::int32_t>(awaitingLogon.size()));
  LogMessage(kMsgMovieCount, static_cast<std::int32_t>(movies.size()));
  ReportMovieStatus();
  if (connectionManager) connectionManager->LogStatus();
}

void CKest::SetShown(std::uint32_t bits, bool on) {
  if (on) {
    showFlags |= bits;
  } else {
    showFlags &= ~bits;
  }
}

Code CKest::OpenLogFile() {
  if (logFileName.Length() == 0) return kOk;
  logFile = std::fopen(logFileName.Text(), "a");
  if (logFile != nullptr) return kOk;
  BString args[2] = {logFileName,
                     config::OpenFailureReason(logFileName, config::OpenMode::kAppend)};
  startFailureDetail.Append(FormatMessage(kMsgCannotOpenFile, args, 2));
  return ErrConfig;
}

void CKest::ReopenLogFile() {
  if (logFileName.Length() == 0) return;
  if (logFile != nullptr) {
    std::fclose(logFile);
    logFile = nullptr;
  }
  logFile = std::fopen(logFileName.Text(), "a");
  if (logFile == nullptr) {
    LogMessage(kMsgCannotOpenFile, logFileName,
               config::OpenFailureReason(logFileName, config::OpenMode::kAppend));
    return;
  }
  BString stamp;
  TimeStamp(stamp);
  LogMessage(kMsgLogFileReopened, stamp, logFileName);
}

void CKest::WriteLogFile(const BString& text) {
  if (!logFileEnabled || logFile == nullptr) return;
  const std::int32_t length = text.Length();
  if (length == 0) return;
  // Flushed per write so that the file follows the console line by line and a
  // failing disk is noticed at the write that failed. After a failure the file
  // is given up for the rest of the run, without a word: the console goes on.
  if (std::fwrite(text.Text(), 1, static_cast<std::size_t>(length), logFile) !=
          static_cast<std::size_t>(length) ||
      std::fflush(logFile) != 0) {
    std::fclose(logFile);
    logFile = nullptr;
  }
}

void CKest::LogTimedEvent(std::uint32_t showBit, std::int32_t id, const BString& a,
                          const BString& b) {
  if (!IsShown(showBit)) return;
  BString stamp;
  TimeStamp(stamp);
  LogMessage(id, stamp, a, b);
}

void CKest::LogComradeEvent(std::int32_t kind, Comrade* comrade, const BString& movieName,
                            const BString& userName, const BString& /*password*/) {
  BString address;
  if (comrade != nullptr && comrade->Socket() != nullptr)
    comrade->Socket()->FormatIPAddress(address);
  BString stamp;
  // A user arriving in or leaving a movie: one line with the time, the user
  // and the movie, when that kind of line is shown.
  const auto logUserInMovie = [&](std::uint32_t shown, std::int32_t message) {
    if (!IsShown(shown)) return;
    TimeStamp(stamp);
    LogMessage(message, stamp, userName, movieName);
  };
  switch (kind) {
    case kEventConnected:
      logUserInMovie(kShowLogon, kMsgUserConnected);
      break;
    case kEventRejected: {
      if (!IsShown(kShowRejected)) return;
      TimeStamp(stamp);
      const BString args[5] = {stamp, userName, address, movieName, BString(kPasswordMask)};
      const BString line = FormatMessage(kMsgLogonRejected, args, 5);
      // A client may fail its logons as fast as it likes: its lines collapse.
      if (comrade != nullptr) {
        comrade->RejectionLog().Log(static_cast<std::int64_t>(NowMs()), line);
      } else {
        AppendToLog(line);
      }
      break;
    }
    case kEventDisconnected:
      logUserInMovie(kShowDisconnect, kMsgUserDisconnected);
      break;
    case kEventLogonTimeout:
      if (!IsShown(kShowLogon)) return;
      TimeStamp(stamp);
      LogMessage(kMsgLogonTimeout, stamp, address);
      break;
    default:
      break;
  }
}

// ---- Clock ----

std::uint32_t CKest::TickCount() { return static_cast<std::uint32_t>(SteadyMilliseconds()); }

std::uint64_t CKest::MonotonicMs() {
  const std::uint32_t tick = TickCount();
  // A step back of more than half the range is the counter passing 2^32; a
  // smaller one (a clock set back) is taken as it is.
  if (tick < lastTick && lastTick - tick > 0x80000000u) tickHigh += std::uint64_t{1} << 32;
  lastTick = tick;
  return tickHigh | tick;
}

std::int32_t CKest::ServerTicks() {
  return static_cast<std::int32_t>(static_cast<double>(static_cast<std::int32_t>(TickCount())) *
                                   0.06);
}

void CKest::TimeStamp(BString& out) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (const std::tm* t = std::localtime(&now)) local = *t;
  out.Assign("");
  BString year;
  year.SetNumber(local.tm_year + 1900, 10);
  out.Append(year);
  const int parts[] = {local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
  for (int part : parts) {
    out.AppendChar(':');
    AppendTwoDigits(out, part);
  }
}

}  // namespace kest::server
