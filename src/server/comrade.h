// Comrade: one client connection seen from the server, from acceptance until
// the server destroys it at the end of a poll. It owns its receive buffer and
// borrows its TCPSocket from the connection manager, handing it back (Recycle)
// when destroyed. For now it only reads and discards whole messages: logon and
// routing build on Attach and Service.
#pragma once

#include <cstdint>

#include "foundation/b_string.h"
#include "foundation/error_codes.h"
#include "foundation/net_buffer.h"
#include "net/socket_owner.h"

namespace kest::net {
class TCPSocket;
}
namespace kest::movies {
class Movie;
}

namespace kest::server {

class Comrade : public net::SocketOwner {
 public:
  static constexpr std::int32_t kReceiveReserve = 2048;
  static constexpr std::int8_t kDefaultUserLevel = 20;

  Comrade() = default;
  // Gives the connection back to the server's connection manager.
  ~Comrade() override;
  Comrade(const Comrade&) = delete;
  Comrade& operator=(const Comrade&) = delete;

  // Takes the connection (becoming its owner, marking it connected), reserves
  // the receive buffer, stamps the connection time and, when awaitLogon is set,
  // enters the server's list of connections awaiting logon.
  [[nodiscard]] Code Attach(net::TCPSocket* newSocket, bool awaitLogon);
  // Once per poll: flush the send overflow, one read, at most one message.
  // Nonzero: this comrade has failed and must be dropped.
  [[nodiscard]] Code Service();
  // Forgets the connection without giving it back: for a comrade whose
  // attachment failed, whose connection the manager takes back itself.
  void ReleaseSocket();

  std::uint32_t ConnectTime() const { return connectTime; }
  std::uint32_t LastActivity() const { return lastActivity; }
  const BString& UserName() const { return userName; }
  std::int8_t UserLevel() const { return userLevel; }
  net::TCPSocket* Socket() const { return socket; }
  movies::Movie* GetMovie() const { return movie; }
  const NetBuffer& ReceiveBuffer() const { return receiveBuffer; }

 private:
  BString userName;
  NetBuffer receiveBuffer;
  net::TCPSocket* socket = nullptr;
  std::uint32_t connectTime = 0;
  movies::Movie* movie = nullptr;
  std::uint32_t lastActivity = 0;
  std::int8_t userLevel = kDefaultUserLevel;
};

}  // namespace kest::server
