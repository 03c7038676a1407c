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
// Only the sender's own movie is searched; names that match nothing are
// skipped without a word. Relayed messages are the very bytes received, the
// same buffer handed to every recipient.
#include <cstring>

#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "movies/group.h"
#include "movies/movie.h"
#include "protocol/wire_message.h"
#include "server/c_kest.h"
#include "server/cluster_node.h"
#include "server/comrade.h"
#include "foundation/string_vector.h"

namespace kest::server {

namespace {

std::int32_t Int32At(const std::uint8_t* p) {
  return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                   (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
}

// Whether the message's senderID is exactly name, byte count included: a
// senderID of the sender's name followed by a NUL and more is somebody else.
// The message has been parsed, so its subject and senderID lie inside it.
bool SenderIs(const protocol::WireMessage& message, const BString& name) {
  const std::uint8_t* data = message.Bytes().Data();
  const std::int32_t subjectLength = Int32At(data + protocol::WireMessage::kSubjectPosition);
  const std::int32_t senderPosition =
      protocol::WireMessage::kSubjectPosition + 4 + subjectLength + (subjectLength & 1);
  const std::int32_t senderLength = Int32At(data + senderPosition);
  return senderLength == name.Length() && std::memcmp(data + senderPosition + 4, name.Text(),
                                                      static_cast<std::size_t>(senderLength)) == 0;
}

}  // namespace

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
  if (!SenderIs(message, userName)) return ErrBadMessage;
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
  if (CKest* server = TheServer(); server != nullptr && server->GetClusterNode() != nullptr) {
    server->GetClusterNode()->Relayed(*movie, message, allFoundHere);
  }
  return kOk;
}

}  // namespace kest::server
