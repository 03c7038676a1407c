// MovieUser: what a movie, its groups and the commands need of one logged-on
// user, without knowing the connection behind it: its name and level, the way
// to send it a message or a reply, its database slot, its address, and a way
// to finish a long command in later turns. The server's per-connection object
// implements it.
// A movie owns its users through "@AllUsers" and destroys them with itself;
// groups only refer to them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/b_string.h"
#include "foundation/error_codes.h"
#include "foundation/net_buffer.h"

namespace kest::protocol {
class WireMessage;
}
namespace kest::db {
class KestDatabase;
}

namespace kest::movies {

class Movie;

class MovieUser {
 public:
  virtual ~MovieUser() = default;

  virtual const BString& UserName() const = 0;
  // Compared, as a signed 8-bit number, with command and field levels.
  virtual std::int8_t UserLevel() const = 0;
  // The dotted IPv4 address of the user's connection; empty without one.
  virtual void FormatIPAddress(BString& out) const = 0;

  // A message passed on unchanged. A user whose connection is lost queues
  // itself for deletion; the code goes back to the caller.
  [[nodiscard]] virtual Code SendMessage(const protocol::WireMessage& message) = 0;
  // Replies to this user alone: errorCode code, the given sender and subject,
  // the user's name as the one recipient and content one value.
  [[nodiscard]] virtual Code SendReply(Code code, const BString& sender, const BString& subject,
                                       const NetBuffer& content) = 0;
  [[nodiscard]] virtual Code SendReplyInteger(Code code, const BString& sender,
                                              const BString& subject, std::int32_t n) = 0;
  [[nodiscard]] virtual Code SendReplyString(Code code, const BString& sender,
                                             const BString& subject, const BString& text) = 0;
  [[nodiscard]] virtual Code SendReplyStringList(Code code, const BString& sender,
                                                 const BString& subject,
                                                 const std::vector<BString>& list) = 0;

  // The user's private copy of the database it selected, or null.
  virtual std::unique_ptr<db::KestDatabase>& DatabaseView() = 0;
  // The status lines of the operator's report.
  virtual void ReportStatus() const = 0;

  // The rest of a command that has done one turn's share of its work. The
  // user runs it in a later turn of the server, after the others ready then
  // have been served, and handles none of its further messages before it has
  // run, so its answers keep the order of its requests. A user that goes
  // meanwhile drops it unrun. False when this user cannot wait: the command
  // then goes on at once.
  using Continuation = std::function<void(Movie& movie, MovieUser& user)>;
  virtual bool ContinueLater(Continuation rest) {
    (void)rest;
    return false;
  }
};

}  // namespace kest::movies
