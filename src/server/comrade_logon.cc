// Comrade: the logon request and joining a movie.
#include <cstdio>

#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "foundation/string_vector.h"
#include "movies/movie.h"
#include "net/tcp_socket.h"
#include "protocol/logon_request.h"
#include "protocol/wire_message.h"
#include "server/c_kest.h"
#include "server/cluster_node.h"
#include "server/comrade.h"

namespace kest::server {

namespace {

// The logon content, deciphered: movie, user, password.
constexpr std::size_t kLogonFieldCount = 3;
// Stands for "the message is no logon request" in LogLogonProblem.
constexpr Code kNotALogon = kOk;

}  // namespace

Code Comrade::DecryptLogon(protocol::WireMessage& message, const BString& key,
                           std::vector<BString>& out) {
  return Guarded(ErrBadMessage, [&] {
    const BString ownKey(key);
    return protocol::DecryptLogonContent(message, ownKey, out);
  });
}

// A refusal is told by its code's name next to the rejected-logon line; a
// request that never got that far (not a logon, or content that does not
// decipher into three names: a client with another key) by a line of its own.
void Comrade::LogLogonProblem(Code why, bool decoded) {
  BString stamp;
  BString address;
  if (!StampAndAddress(kShowRejected, stamp, address)) return;
  const char* name = CodeName(why);
  char hexText[16];
  std::snprintf(hexText, sizeof hexText, "0x%08X", static_cast<unsigned>(why));
  const BString hex(hexText);
  // Each kind of line collapses when a client repeats it (LogRepeat); the
  // reason follows its rejected-logon line in step, both logged or both held.
  CKest* server = TheServer();
  const auto now = static_cast<std::int64_t>(server != nullptr ? server->NowMs() : 0);
  if (decoded) {
    const BString args[2] = {BString(name != nullptr ? name : ""), hex};
    refusalReasons.Log(now, FormatMessage(kMsgLogonRefusedWith, args, 2));
    return;
  }
  if (why == kNotALogon) {
    const BString args[2] = {stamp, address};
    logonProblems.Log(now, FormatMessage(kMsgLogonNotALogon, args, 2));
  } else {
    const BString args[3] = {stamp, address, BString(name != nullptr ? name : "")};
    logonProblems.Log(now, FormatMessage(kMsgLogonUnreadable, args, 3));
  }
}

// Every outcome is answered: errorCode the result, recipient this comrade's
// name (still empty when the logon failed), content the movie asked for. In a
// cluster the name must also be free on the other nodes: the answer then comes
// when the cluster has given it, and so does the reply.
Code Comrade::Logon(protocol::WireMessage& message) {
  CKest* server = TheServer();
  BString movieName;
  std::vector<BString> fields;
  std::int8_t level = kDefaultUserLevel;  // the user table's, or the default
  bool answerLater = false;
  const Code result = Guarded(ErrInternal, [&]() -> Code {
    if (server == nullptr) return ErrInternal;
    if (!message.SubjectEquals(StringVector::Get(kKwLogon))) {
      LogLogonProblem(kNotALogon, false);
      return ErrBadMessage;
    }
    Code deciphered = DecryptLogon(message, server->EncryptionKey(), fields);
    if (deciphered == kOk && fields.size() != kLogonFieldCount) deciphered = ErrBadMessage;
    if (deciphered != kOk) {
      LogLogonProblem(deciphered, false);
      fields.clear();
      return deciphered;
    }
    movieName = fields[0];
    // Names travel in replies, lists and log lines: a longer one is refused.
    const Code code = fields[1].Length() > kMaxUserNameLength
                          ? ErrBadUser
                          : server->CheckLogon(movieName, fields[1], fields[2], level);
    if (code != kOk || server->GetClusterNode() == nullptr) return code;
    movies::Movie* wanted = server->FindMovie(movieName);
    if (wanted == nullptr) return code;
    pendingLogon =
        std::make_unique<PendingLogon>(PendingLogon{movieName, fields[1], fields[2], level});
    answerLater =
        server->GetClusterNode()->ClaimUser(*this, *wanted, fields[1], [this](Code answer) {
          const std::unique_ptr<PendingLogon> pending = std::move(pendingLogon);
          if (pending == nullptr) return;
          (void)FinishLogon(answer, pending->movieName, pending->user, pending->password,
                            pending->level);
          // What it sent meanwhile waits in its buffer: the next pass takes it.
          if (CKest* kest = TheServer()) kest->MarkReady(this);
        });
    if (!answerLater) pendingLogon.reset();
    return code;
  });
  if (answerLater) return kOk;
  if (fields.size() != kLogonFieldCount) {
    // Not a logon, or unreadable: answered at once with nothing joined.
    if (server != nullptr) server->CountRefusedLogon(result);
    if (result != kOk) NoteRefusedLogon();
    return SendReplyString(result, StringVector::Get(kKwSystem), StringVector::Get(kKwLogon),
                           movieName);
  }
  return FinishLogon(result, movieName, fields[1], fields[2], level);
}

Code Comrade::FinishLogon(Code code, const BString& movieName, const BString& user,
                          const BString& password, std::int8_t level) {
  CKest* server = TheServer();
  const Code result = Guarded(ErrInternal, [&]() -> Code {
    if (server == nullptr) return ErrInternal;
    Code joined = code;
    if (joined == kOk) joined = JoinMovie(movieName, user);
    if (joined == kOk) {
      // A user that "@AllUsers" does not hold (memory ran out) is nobody's:
      // no movie would service or destroy it, and its movie pointer would
      // outlive the movie. It has not logged on; it stays awaiting logon.
      joined = movie->AddUser(this);
      if (joined != kOk) {
        movie = nullptr;
        userName = BString();
      }
    }
    if (joined == kOk) {
      userLevel = level;
      server->RemoveAwaitingLogon(this);
      server->LogComradeEvent(kEventConnected, this, movieName, user, password);
    } else {
      server->LogComradeEvent(kEventRejected, this, movieName, user, password);
      server->CountRefusedLogon(joined);
      LogLogonProblem(joined, true);
    }
    return joined;
  });
  if (result != kOk) NoteRefusedLogon();
  return SendReplyString(result, StringVector::Get(kKwSystem), StringVector::Get(kKwLogon),
                         movieName);
}

void Comrade::NoteRefusedLogon() {
  CKest* server = TheServer();
  if (server == nullptr) return;
  ++refusedLogons;
  server->Throttle().NoteRefusal(IPAddress(), server->NowMs());
  // A client may retry on the same connection, but not for ever.
  const std::int32_t limit = server->MaxLogonFailures();
  if (limit <= 0 || refusedLogons < limit || closeForRefusals) return;
  closeForRefusals = true;
  if (!server->IsShown(kShowRejected)) return;
  BString stamp, address, count;
  server->TimeStamp(stamp);
  if (socket != nullptr) socket->FormatIPAddress(address);
  count.SetNumber(refusedLogons, 10);
  LogMessage(kMsgTooManyLogonFailures, stamp, address, count);
}

bool Comrade::LogonWaits() {
  if (movie != nullptr || !receiveBuffer.HasCompleteMessage()) return false;
  CKest* server = TheServer();
  if (server == nullptr) return false;
  const std::uint64_t now = server->NowMs();
  if (logonDelayed) {
    if (now < logonDueMs) return true;
    logonDelayed = false;
    return false;
  }
  // Only the waiting comrade waits: the poll goes on for everybody else, and
  // the logon stays in the receive buffer, which takes nothing more meanwhile.
  bool longer = false;
  const std::uint64_t delay = server->Throttle().DelayMs(IPAddress(), now, &longer);
  if (delay == 0) return false;
  logonDelayed = true;
  logonDueMs = now + delay;
  server->ScheduleLogonDelay(this, logonDueMs);
  if (longer && server->IsShown(kShowRejected)) {
    BString stamp, address, milliseconds;
    server->TimeStamp(stamp);
    if (socket != nullptr) socket->FormatIPAddress(address);
    milliseconds.SetNumber(static_cast<std::int32_t>(delay), 10);
    LogMessage(kMsgLogonsDelayed, stamp, address, milliseconds);
  }
  return true;
}

Code Comrade::JoinMovie(const BString& movieName, const BString& newUserName) {
  return Guarded(ErrServiceFailed, [&]() -> Code {
    CKest* server = TheServer();
    if (server == nullptr) return ErrServiceFailed;
    if (Comrade* old = server->FindUser(movieName, newUserName)) {
      // The same name from the same address is the same person coming back
      // (a client that lost its connection without noticing): the new
      // connection takes over. From elsewhere the name is taken.
      if (old->IPAddress() != IPAddress()) return ErrBadUser;
      if (server->FindMovie(movieName) == nullptr) return ErrNoMovie;
      old->Supersede();
    }
    movies::Movie* joined = server->FindOrCreateMovie(movieName, false);
    if (joined == nullptr) return ErrMovieRefused;
    userName = newUserName;
    movie = joined;
    return kOk;
  });
}

// The old comrade leaves every group now, so nobody reaches it any more, and
// forgets its movie, so that its destruction at the end of the poll is no
// disconnection: no log line, no notice.
void Comrade::Supersede() {
  // The rest of a command of its own would put it back into groups.
  continuation = nullptr;
  if (movie != nullptr) movie->RemoveUserFromAllGroups(this);
  movie = nullptr;
  if (CKest* server = TheServer()) server->QueueForDeletion(this);
}

}  // namespace kest::server
