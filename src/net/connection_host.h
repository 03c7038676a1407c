// ConnectionHost: what the connection manager needs from the server object
// that owns it. The manager holds a reference for its whole life; the host
// outlives the manager. Every call is made on the server's one thread, from
// inside the manager's Service().
#pragma once

#include <cstdint>

#include "foundation/b_string.h"
#include "foundation/error_codes.h"

namespace kest::net {

class SocketOwner;
class TCPSocket;

class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  // Creates the user object for a connection just handed out and attaches it
  // (it becomes socket.GetOwner()). Nonzero: the manager ends the connection
  // and recycles it; the host must then not recycle it itself.
  virtual Code AcceptClient(TCPSocket& socket) = 0;
  // Connections the host serves through another transport, which count
  // against the manager's connection limit as its own do.
  virtual std::int32_t ConnectionsElsewhere() const { return 0; }
  // The peer closed this owner's connection: the host disconnects the owner on
  // its own schedule (the connection stays in use until the owner recycles it).
  virtual void ConnectionClosed(SocketOwner* owner) = 0;
  // This owner's connection has something for it (bytes arrived, room to
  // send what waits, its end): service it in this turn.
  virtual void ConnectionReady(SocketOwner* /*owner*/) {}
  // Switched on right before the "waiting for incoming connections" line.
  virtual void EnableLogFile(bool on) = 0;
  // The time stamp shown in the "waiting for incoming connections" line.
  virtual void TimeStamp(BString& out) = 0;
};

}  // namespace kest::net
