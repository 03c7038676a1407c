// Comrade: one client connection seen from the server, from acceptance until
// the server destroys it at the end of a poll. It owns its receive buffer and
// its private database view and borrows its TCPSocket from the connection
// manager, handing it back (Recycle) when destroyed. Before logon it has no
// name and no movie and is listed as awaiting logon; afterwards its movie's
// groups hold it. Its movie pointer stays valid for the comrade's whole life.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/b_string.h"
#include "foundation/error_codes.h"
#include "foundation/net_buffer.h"
#include "movies/movie_user.h"
#include "net/log_repeat.h"
#include "net/output_queue.h"
#include "net/socket_owner.h"
#include "server/comrade_timers.h"

namespace kest::net {
class TCPSocket;
}
namespace kest::movies {
class Movie;
}
namespace kest::protocol {
class WireMessage;
}
namespace kest::db {
class KestDatabase;
}

namespace kest::server {

class Comrade : public net::SocketOwner, public movies::MovieUser {
 public:
  static constexpr std::int8_t kDefaultUserLevel = 20;
  // Before logon the only message worth receiving is a logon request, three
  // short strings: no frame may declare more than this.
  static constexpr std::int32_t kLogonMessageLimit = 16384;
  // A longer user name is refused at logon (ErrBadUser): names travel in
  // replies, lists and log lines, and no client needs more.
  static constexpr std::int32_t kMaxUserNameLength = 1024;

  Comrade();
  // Releases the database view and gives the connection back to the server's
  // connection manager.
  ~Comrade() override;
  Comrade(const Comrade&) = delete;
  Comrade& operator=(const Comrade&) = delete;

  // Takes the connection (becoming its owner, marking it connected), stamps
  // the connection time and, when awaitLogon is set, enters the server's list
  // of connections awaiting logon. No receive memory is reserved yet.
  [[nodiscard]] virtual Code Attach(net::TCPSocket* newSocket, bool awaitLogon);
  // Once per pass over the ready connections: flush the send overflow, at most
  // one read, then one turn's share of the command under way or else at most
  // one message handled, then the idle rule. Nonzero: this comrade has failed
  // and must be dropped.
  [[nodiscard]] Code Service();
  // Forgets the connection without giving it back: for a comrade whose
  // attachment failed, whose connection the manager takes back itself.
  void ReleaseSocket();

  // Replies from the server to this comrade alone: errorCode code, the given
  // subject and sender, this comrade's name as the one recipient. SendReply
  // sends the whole of content (an encoded value); the others encode theirs.
  [[nodiscard]] Code SendReply(Code code, const BString& sender, const BString& subject,
                               const NetBuffer& content) override;
  [[nodiscard]] Code SendReplyInteger(Code code, const BString& sender, const BString& subject,
                                      std::int32_t n) override;
  [[nodiscard]] Code SendReplyString(Code code, const BString& sender, const BString& subject,
                                     const BString& text) override;
  [[nodiscard]] Code SendReplyStringList(Code code, const BString& sender, const BString& subject,
                                         const std::vector<BString>& list) override;
  // Sends bytes as they are. A connection reset by the peer (ErrConnectionLost)
  // queues this comrade for deletion; the code goes back to the caller.
  [[nodiscard]] virtual Code SendBuffer(const NetBuffer& buffer);
  // A received message passed on unchanged: its very bytes, never a copy.
  // The connection queues them by reference, shared with every other
  // recipient of the message.
  [[nodiscard]] Code SendMessage(const protocol::WireMessage& message) override;
  [[nodiscard]] virtual Code SendBytes(const NetBuffer& buffer);

  // One complete message cut from the receive buffer: logon before this
  // comrade has logged on, a server command, or a message to relay. A message
  // that cannot be routed is dropped; the result is for tracing only.
  [[nodiscard]] virtual Code HandleMessage(std::unique_ptr<NetBuffer> bytes);
  // Handles up to maxCount complete messages. Nonzero (a receive buffer that
  // can never make a message) means the comrade must be dropped.
  [[nodiscard]] virtual Code ProcessInput(std::int32_t maxCount);
  // The logon request; always answered with a "Logon" reply.
  [[nodiscard]] virtual Code Logon(protocol::WireMessage& message);
  [[nodiscard]] virtual Code DecryptLogon(protocol::WireMessage& message, const BString& key,
                                          std::vector<BString>& out);
  [[nodiscard]] virtual Code JoinMovie(const BString& movieName, const BString& newUserName);

  // The private copy of a selected database (the database commands).
  [[nodiscard]] virtual Code SelectDatabase(db::KestDatabase* handle);
  virtual Code ReleaseDatabase();
  db::KestDatabase* CurrentDatabase() const { return databaseView.get(); }
  std::unique_ptr<db::KestDatabase>& DatabaseView() override { return databaseView; }

  // The status lines: name, level, then the connection's line.
  void ReportStatus() const override;

  // The rejected-logon lines of this connection, collapsed when they repeat.
  net::LogRepeat& RejectionLog() { return rejections; }
  std::int32_t RefusedLogons() const { return refusedLogons; }

  std::uint32_t ConnectTime() const { return connectTime; }
  std::uint32_t LastActivity() const { return lastActivity; }
  const BString& UserName() const override { return userName; }
  void SetUserName(const BString& name) { userName = name; }
  std::int8_t UserLevel() const override { return userLevel; }
  void SetUserLevel(std::int8_t level) { userLevel = level; }
  net::TCPSocket* Socket() const { return socket; }
  void SetSocket(net::TCPSocket* newSocket) { socket = newSocket; }
  movies::Movie* GetMovie() const { return movie; }
  const NetBuffer& ReceiveBuffer() const { return receiveBuffer; }
  // The peer's IPv4 address, 0 without a connection.
  std::uint32_t IPAddress() const;
  void FormatIPAddress(BString& out) const override;

  // Whether a pass should service this comrade again: the rest of a command
  // waits, bytes may wait on its socket, or a complete message waits in its
  // receive buffer.
  bool WantsService() const;

  // movies::MovieUser: the rest of a long command runs in this comrade's next
  // service, in place of its next message.
  bool ContinueLater(Continuation rest) override;
  // The rest of a command is waiting to run.
  bool Continuing() const { return static_cast<bool>(continuation); }

  // A replaced comrade: out of its movie's groups and queued, so that the end
  // of the poll destroys it without a word to anybody.
  void Supersede();
  // True while the cluster is asked for this comrade's name: its logon is
  // answered then, and its further messages wait.
  bool AwaitingCluster() const { return pendingLogon != nullptr || clusterWaits > 0; }
  // A question to the cluster is out (or answered) for this comrade.
  void BeginClusterWait() { ++clusterWaits; }
  // The last answer awaited makes it ready again: what it sent meanwhile
  // waits in its buffer for the next pass.
  void EndClusterWait();

 private:
  friend class CKest;  // the ready set, the order and the timers below are the server's

  // A logon that passed the server's checks and waits for the cluster.
  struct PendingLogon {
    BString movieName;
    BString user;
    BString password;
    std::int8_t level;
  };
  // The second half of a logon: join the movie (when code is 0), log, answer.
  Code FinishLogon(Code code, const BString& movieName, const BString& user,
                   const BString& password, std::int8_t level);

  // Whether the front of the receive buffer can still become a message:
  // ErrBadMessage without the frame mark, ErrNoMemory for a declared length
  // that is negative or over the limit; complete tells whether a whole message
  // stands at the front. Checked before the buffer grows more.
  Code CheckFrame(bool& complete) const;
  // The operator's line for a connection dropped because of what it sent:
  // bytes that are no message (ErrBadMessage) or a message over the limit.
  void LogDropped(Code why) const;
  // The operator's line for a logon that was refused or could not be read.
  void LogLogonProblem(Code why, bool decoded);
  // The time stamp and the peer's address for such a line; false when lines
  // of that show switch are off (or there is no server).
  bool StampAndAddress(std::uint32_t shown, BString& stamp, BString& address) const;
  std::int32_t MessageLimit() const;
  // Counts a refused logon here and for this address; past the server's
  // limit the connection is to be closed.
  void NoteRefusedLogon();
  // Whether the logon at the front of the receive buffer must wait: its
  // address has had too many refusals, and its delay has not yet run out.
  bool LogonWaits();
  // Relays to the named users and groups of this comrade's movie.
  Code Relay(const protocol::WireMessage& message);

  BString userName;
  NetBuffer receiveBuffer;
  net::TCPSocket* socket = nullptr;
  // While SendMessage passes a relayed message down to SendBytes: its shared
  // buffer, so the connection can queue it by reference.
  const net::SharedBytes* relaying = nullptr;
  std::uint32_t connectTime = 0;
  std::unique_ptr<db::KestDatabase> databaseView;
  movies::Movie* movie = nullptr;
  std::uint32_t lastActivity = 0;
  std::int8_t userLevel = kDefaultUserLevel;
  std::unique_ptr<PendingLogon> pendingLogon;
  std::int32_t clusterWaits = 0;
  // The rest of the command under way, run one turn's share at a time.
  Continuation continuation;
  bool readyListed = false;
  std::uint64_t rankMovie = 0;  // 0 before logon, then its movie's number
  std::uint64_t rankJoin = 0;   // when it was accepted, then when it logged on
  std::optional<ComradeTimers::Handle> logonTimer;
  std::optional<ComradeTimers::Handle> idleTimer;
  std::optional<ComradeTimers::Handle> delayTimer;
  // The lines of refused logons, each kind collapsed on its own.
  net::LogRepeat rejections;
  net::LogRepeat refusalReasons;
  net::LogRepeat logonProblems;
  std::int32_t refusedLogons = 0;
  bool closeForRefusals = false;
  // The logon at the front of the receive buffer waits until logonDueMs.
  bool logonDelayed = false;
  std::uint64_t logonDueMs = 0;
};

// The comrade behind a movie's user, or null. Every user the server puts in a
// movie is a Comrade.
Comrade* AsComrade(movies::MovieUser* user);

}  // namespace kest::server
