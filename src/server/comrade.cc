#include "server/comrade.h"

#include "foundation/s_exception.h"
#include "net/tcp_manager.h"
#include "net/tcp_socket.h"
#include "server/c_kest.h"

namespace kest::server {

Comrade::~Comrade() {
  if (socket == nullptr) return;
  socket->SetOwner(nullptr);
  CKest* server = TheServer();
  if (server != nullptr && server->ConnectionManager() != nullptr) {
    // Recycling logs its own failure; a destructor has nobody to tell.
    (void)server->ConnectionManager()->Recycle(socket);
  }
  socket = nullptr;
}

Code Comrade::Attach(net::TCPSocket* newSocket, bool awaitLogon) {
  return Guarded(ErrInternal, [&] {
    socket = newSocket;
    if (socket != nullptr) {
      socket->SetOwner(this);
      socket->SetConnected(true);
    }
    ThrowIfFailed(receiveBuffer.Reserve(kReceiveReserve));
    CKest* server = TheServer();
    connectTime = lastActivity = server != nullptr ? server->NowSeconds() : 0;
    if (awaitLogon && server != nullptr) server->AddAwaitingLogon(this);
  });
}

Code Comrade::Service() {
  return Guarded(ErrServiceFailed, [&]() -> Code {
    if (socket == nullptr) return kOk;
    Code code = socket->FlushOverflow();
    if (code != kOk) return code;
    code = socket->Read(receiveBuffer);
    if (code != kOk) return code;
    if (receiveBuffer.HasCompleteMessage()) {
      CKest* server = TheServer();
      if (server != nullptr) lastActivity = server->NowSeconds();
      // Logon and routing take the message from here; until then it is
      // dropped, one per poll, so a flood is still bounded.
      if (receiveBuffer.TakeMessage() == nullptr) return ErrNoMemory;
    }
    return kOk;
  });
}

void Comrade::ReleaseSocket() {
  if (socket != nullptr) socket->SetOwner(nullptr);
  socket = nullptr;
}

}  // namespace kest::server
