// Comrade: the logon request and joining a movie.
#include <cstdio>

#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "movies/movie.h"
#include "protocol/logon_request.h"
#include "protocol/wire_message.h"
#include "server/c_kest.h"
#include "server/comrade.h"
#include "foundation/string_vector.h"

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
void Comrade::LogLogonProblem(Code why, bool decoded) const {
  BString stamp;
  BString address;
  if (!StampAndAddress(kShowRejected, stamp, address)) return;
  const char* name = CodeName(why);
  char hexText[16];
  std::snprintf(hexText, sizeof hexText, "0x%08X", static_cast<unsigned>(why));
  const BString hex(hexText);
  if (decoded) {
    LogMessage(kMsgLogonRefusedWith, BString(name != nullptr ? name : ""), hex);
    return;
  }
  if (why == kNotALogon) {
    LogMessage(kMsgLogonNotALogon, stamp, address);
  } else {
    LogMessage(kMsgLogonUnreadable, stamp, address, BString(name != nullptr ? name : ""));
  }
}

// Every outcome is answered: errorCode the result, recipient this comrade's
// name (still empty when the logon failed), content the movie asked for.
Code Comrade::Logon(protocol::WireMessage& message) {
  CKest* server = TheServer();
  BString movieName;
  const Code result = Guarded(ErrInternal, [&]() -> Code {
    if (server == nullptr) return ErrInternal;
    if (!message.SubjectEquals(StringVector::Get(kKwLogon))) {
      LogLogonProblem(kNotALogon, false);
      return ErrBadMessage;
    }
    std::vector<BString> fields;
    Code deciphered = DecryptLogon(message, server->EncryptionKey(), fields);
    if (deciphered == kOk && fields.size() != kLogonFieldCount) deciphered = ErrBadMessage;
    if (deciphered != kOk) {
      LogLogonProblem(deciphered, false);
      return deciphered;
    }
    movieName = fields[0];
    const BString& user = fields[1];
    const BString& password = fields[2];

    // The level the user table grants, or the default without one.
    std::int8_t level = kDefaultUserLevel;
    Code code = server->CheckLogon(movieName, user, password, level);
    if (code == kOk) code = JoinMovie(movieName, user);
    if (code == kOk) {
      userLevel = level;
      // A full "@AllUsers" cannot happen (its limit is the largest there is)
      // and would change nothing here: the user has joined the movie.
      (void)movie->AddUser(this);
      server->RemoveAwaitingLogon(this);
      server->LogComradeEvent(kEventConnected, this, movieName, user, password);
    } else {
      server->LogComradeEvent(kEventRejected, this, movieName, user, password);
      LogLogonProblem(code, true);
    }
    return code;
  });
  return SendReplyString(result, StringVector::Get(kKwSystem), StringVector::Get(kKwLogon),
                         movieName);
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
  if (movie != nullptr) movie->RemoveUserFromAllGroups(this);
  movie = nullptr;
  if (CKest* server = TheServer()) server->QueueForDeletion(this);
}

}  // namespace kest::server
