// Comrade: routing of one received message.
//
//   recipients              sender          goes to
//   exactly one, "System"   not logged on   Logon (whatever the subject)
//                           (no movie yet)
//   exactly one, "System"   logged on       the movie's command dispatcher
//   anything else           logged on,      each name in list order: "@..." the
//                           senderID is     group of that name (case ignored),
//                           its own name    else the user of exactly that name
//
// A message to relay that names more recipients than the server's limit is
// relayed to nobody: its sender gets a reply from "System" with the message's
// subject, errorCode ErrNoMemory and the limit as an Integer. One message
// cannot then cost more than the limit's worth of deliveries per name.
//
// Only the sender's own movie is searched; names that match nothing are
// skipped without a word. Relayed messages are the very bytes received, the
// same buffer handed to every recipient.
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "foundation/string_vector.h"
#include "movies/group.h"
#include "movies/movie.h"
#include "protocol/wire_message.h"
#include "server/c_kest.h"
#include "server/cluster_node.h"
#include "server/comrade.h"

namespace kest::server {

Code Comrade::HandleMessage(std::unique_ptr<NetBuffer> bytes) {
  return Guarded(ErrConnectionLost, [&]() -> Code {
    std::unique_ptr<protocol::WireMessage> message;
    // A message whose fields do not fit its length is dropped like any other
    // undeliverable one.
    ThrowIfFailed(protocol::WireMessage::Parse(std::move(bytes), message));
    if (message->RecipientCount() == 1 &&
        message->RecipientEquals(0, StringVector::Get(kKwSystem))) {
      // Having joined a movie is what makes a comrade logged on. Its name
      // cannot tell: a logon may give an empty one, and taking that comrade
      // for a newcomer would let it log on again into a second movie, or
      // replace itself, while its first movie still holds it.
      if (movie == nullptr) return Logon(*message);
      return movie->DispatchSystemMessage(*this, *message);
    }
    return Relay(*message);
  });
}

Code Comrade::Relay(const protocol::WireMessage& message) {
  if (movie == nullptr) return ErrNoMovie;
  if (!message.SenderEquals(userName)) return ErrBadMessage;
  CKest* server = TheServer();
  const std::int32_t limit =
      server != nullptr ? server->MaxRecipients() : CKest::kDefaultMaxRecipients;
  if (message.RecipientCount() > limit) {
    BString subject;
    message.GetSubject(subject);
    (void)SendReplyInteger(ErrNoMemory, StringVector::Get(kKwSystem), subject, limit);
    return ErrNoMemory;
  }
  BString name;
  // Whether every recipient is a user of this node: then no other node needs it.
  bool allFoundHere = true;
  for (std::int32_t i = 0; i < message.RecipientCount(); ++i) {
    message.GetRecipient(i, name);
    // A name with a NUL inside reads shorter than it is; it names nobody.
    if (!message.RecipientEquals(i, name)) continue;
    if (movies::IsGroupName(name)) {
      allFoundHere = false;
      ThrowIfFailed(movie->SendToGroup(name, message));
    } else if (movies::MovieUser* recipient = movie->FindUser(name)) {
      // A recipient whose connection fails queues itself; the others go on.
      (void)recipient->SendMessage(message);
    } else {
      allFoundHere = false;
    }
  }
  if (server != nullptr && server->GetClusterNode() != nullptr) {
    server->GetClusterNode()->Relayed(*movie, message, allFoundHere);
  }
  return kOk;
}

}  // namespace kest::server
