#include "server/comrade.h"

#include "db/database_commands.h"
#include "db/kest_database.h"
#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "movies/movie.h"
#include "net/tcp_manager.h"
#include "net/tcp_socket.h"
#include "protocol/frame.h"
#include "protocol/value_encoding.h"
#include "protocol/wire_message.h"
#include "server/c_kest.h"
#include "server/cluster_node.h"

namespace kest::server {

namespace {

std::uint32_t NowSeconds() {
  CKest* server = TheServer();
  return server != nullptr ? server->NowSeconds() : 0;
}

}  // namespace

Comrade::Comrade() = default;

Comrade::~Comrade() {
  rejections.End();
  refusalReasons.End();
  logonProblems.End();
  if (CKest* server = TheServer()) server->ForgetComrade(this);
  (void)ReleaseDatabase();
  if (CKest* server = TheServer(); server != nullptr && server->GetClusterNode() != nullptr) {
    server->GetClusterNode()->Forget(this);
  }
  if (socket == nullptr) return;
  socket->SetOwner(nullptr);
  CKest* server = TheServer();
  // Recycling logs its own failure; a destructor has nobody to tell.
  if (server != nullptr) server->RecycleConnection(socket);
  socket = nullptr;
}

Code Comrade::Attach(net::TCPSocket* newSocket, bool awaitLogon) {
  return Guarded(ErrInternal, [&] {
    socket = newSocket;
    if (socket != nullptr) {
      socket->SetOwner(this);
      socket->SetConnected(true);
    }
    // No receive memory yet: a connection that never sends costs none. Its
    // first bytes reserve room (TCPSocket::AppendReceived).
    connectTime = lastActivity = NowSeconds();
    CKest* server = TheServer();
    if (awaitLogon && server != nullptr) server->AddAwaitingLogon(this);
  });
}

void Comrade::ReleaseSocket() {
  if (socket != nullptr) socket->SetOwner(nullptr);
  socket = nullptr;
}

void Comrade::EndClusterWait() {
  if (--clusterWaits > 0) return;
  if (CKest* server = TheServer()) server->MarkReady(this);
}

bool Comrade::ContinueLater(Continuation rest) {
  // Only a connected, logged-on comrade is serviced again.
  CKest* server = TheServer();
  if (server == nullptr || socket == nullptr || movie == nullptr || !rest) return false;
  continuation = std::move(rest);
  server->MarkReady(this);
  return true;
}

bool Comrade::WantsService() const {
  // Waiting for the cluster's answer to its logon, it handles nothing more;
  // the answer makes it ready again.
  if (socket == nullptr || AwaitingCluster()) return false;
  if (continuation) return true;
  // A delayed logon waits for its timer, which makes it ready again.
  if (logonDelayed) return false;
  return socket->WantsRead() || receiveBuffer.HasCompleteMessage();
}

std::uint32_t Comrade::IPAddress() const { return socket != nullptr ? socket->GetIPAddress() : 0; }

void Comrade::FormatIPAddress(BString& out) const {
  if (socket != nullptr) {
    socket->FormatIPAddress(out);
  } else {
    out.Assign("");
  }
}

Comrade* AsComrade(movies::MovieUser* user) { return dynamic_cast<Comrade*>(user); }

// ---- Input ----

Code Comrade::Service() {
  return Guarded(ErrServiceFailed, [&]() -> Code {
    Code result = kOk;
    if (socket != nullptr) {
      result = socket->FlushOverflow();
      if (result != kOk) return result;
      // Messages read earlier and not yet handled wait in the buffer; reading
      // more before they are gone would let a fast sender grow it without end.
      // The bytes stay with the connection until then.
      // A peer that has gone is noticed here, even half-way through a
      // command: the rest of it goes with the comrade.
      if (!receiveBuffer.HasCompleteMessage()) result = socket->Read(receiveBuffer);
      if (result == kOk && continuation && !AwaitingCluster() && movie != nullptr) {
        // The command under way before any further message.
        Continuation rest = std::move(continuation);
        continuation = nullptr;
        rest(*movie, *this);
      } else if (result == kOk && !LogonWaits()) {
        result = ProcessInput(1);
      }
    }
    // Its last refusal has been answered; the connection goes now.
    if (closeForRefusals) return ErrBadPassword;
    if (movie != nullptr && lastActivity < movie->IdleCutoff()) return ErrIdle;
    return result;
  });
}

std::int32_t Comrade::MessageLimit() const {
  if (movie == nullptr) return kLogonMessageLimit;
  CKest* server = TheServer();
  return server != nullptr ? server->MaxMessageSize() : CKest::kDefaultMaxMessageSize;
}

Code Comrade::CheckFrame(bool& complete) const {
  const protocol::FrameState state = protocol::CheckFrame(receiveBuffer, MessageLimit());
  complete = state == protocol::FrameState::kComplete;
  switch (state) {
    case protocol::FrameState::kBadMark:
      return ErrBadMessage;
    case protocol::FrameState::kBadLength:
      return ErrNoMemory;
    default:
      return kOk;
  }
}

bool Comrade::StampAndAddress(std::uint32_t shown, BString& stamp, BString& address) const {
  CKest* server = TheServer();
  if (server == nullptr || !server->IsShown(shown)) return false;
  server->TimeStamp(stamp);
  if (socket != nullptr) socket->FormatIPAddress(address);
  return true;
}

void Comrade::LogDropped(Code why) const {
  BString stamp;
  BString address;
  if (!StampAndAddress(kShowDisconnect, stamp, address)) return;
  if (why == ErrBadMessage) {
    LogMessage(kMsgDroppedBadFrame, stamp, address);
    return;
  }
  BString declared;
  declared.SetNumber(receiveBuffer.DeclaredMessageLength(), 10);
  BString limit;
  limit.SetNumber(MessageLimit(), 10);
  LogMessage(kMsgDroppedOversized, stamp, address, declared, limit, BString());
}

Code Comrade::ProcessInput(std::int32_t maxCount) {
  return Guarded(ErrNoMemory, [&]() -> Code {
    bool complete = false;
    if (const Code frame = CheckFrame(complete); frame != kOk) {
      LogDropped(frame);
      return frame;
    }
    // A logon waiting for the cluster's answer is answered first.
    if (AwaitingCluster()) return kOk;
    for (std::int32_t handled = 0;
         handled < maxCount && complete && !AwaitingCluster() && !continuation; ++handled) {
      lastActivity = NowSeconds();
      std::unique_ptr<NetBuffer> message = receiveBuffer.TakeMessage();
      if (message == nullptr) return ErrNoMemory;
      if (CKest* server = TheServer()) server->CountReceived(socket, message->Length());
      // A buffer that grew for a large message gives the memory back once
      // that message is out of it.
      net::TCPSocket::GiveBackReceiveMemory(receiveBuffer);
      // Undeliverable messages are dropped; the connection stays.
      (void)HandleMessage(std::move(message));
      // The limit may have changed with a logon; the next frame is judged now.
      if (const Code frame = CheckFrame(complete); frame != kOk) {
        LogDropped(frame);
        return frame;
      }
    }
    return kOk;
  });
}

// ---- Output ----

Code Comrade::SendBytes(const NetBuffer& buffer) {
  if (socket == nullptr) return kOk;
  if (CKest* server = TheServer()) server->CountSent(socket, buffer.Length());
  // The bytes of a relayed message go by reference (SendMessage names them).
  if (relaying != nullptr && relaying->get() == &buffer) return socket->SendShared(*relaying);
  return socket->Send(buffer);
}

Code Comrade::SendBuffer(const NetBuffer& buffer) {
  const Code result = Guarded(ErrConnectionLost, [&] { return SendBytes(buffer); });
  if (result == ErrConnectionLost) {
    if (CKest* server = TheServer()) server->QueueForDeletion(this);
  }
  return result;
}

Code Comrade::SendMessage(const protocol::WireMessage& message) {
  if (CKest* server = TheServer()) server->CountDelivery();
  const net::SharedBytes shared = message.SharedBuffer();
  relaying = &shared;
  const Code result = SendBuffer(*shared);
  relaying = nullptr;
  return result;
}

Code Comrade::SendReply(Code code, const BString& sender, const BString& subject,
                        const NetBuffer& content) {
  NetBuffer out;
  const Code built = Guarded(ErrConnectionLost, [&] {
    ThrowIfFailed(
        protocol::WireMessage::BuildInto(out, code, subject, sender, {userName}, content));
  });
  return built != kOk ? built : SendBuffer(out);
}

Code Comrade::SendReplyInteger(Code code, const BString& sender, const BString& subject,
                               std::int32_t n) {
  NetBuffer content;
  const Code built =
      Guarded(ErrConnectionLost, [&] { ThrowIfFailed(protocol::PutIntegerValue(content, n)); });
  return built != kOk ? built : SendReply(code, sender, subject, content);
}

Code Comrade::SendReplyString(Code code, const BString& sender, const BString& subject,
                              const BString& text) {
  NetBuffer content;
  const Code built =
      Guarded(ErrConnectionLost, [&] { ThrowIfFailed(protocol::PutStringValue(content, text)); });
  return built != kOk ? built : SendReply(code, sender, subject, content);
}

Code Comrade::SendReplyStringList(Code code, const BString& sender, const BString& subject,
                                  const std::vector<BString>& list) {
  NetBuffer content;
  const Code built = Guarded(ErrConnectionLost,
                             [&] { ThrowIfFailed(protocol::PutStringListValue(content, list)); });
  return built != kOk ? built : SendReply(code, sender, subject, content);
}

// ---- Databases and status ----

Code Comrade::SelectDatabase(db::KestDatabase* handle) {
  return Guarded(ErrDatabase, [&] { return db::SelectView(databaseView, handle); });
}

Code Comrade::ReleaseDatabase() {
  return Guarded(ErrDatabase, [&] { db::ReleaseView(databaseView); });
}

void Comrade::ReportStatus() const {
  LogMessage(kMsgComradeStatus, userName);
  LogMessage(kMsgUserLevel, static_cast<std::int32_t>(userLevel));
  if (socket != nullptr) socket->LogStatus();
}

}  // namespace kest::server
