// WebPortHost: what the HTTP port needs from the server object that owns it,
// named here so that net/ never includes server/. The port holds a reference
// for its whole life; every call is made on the server's one thread, from
// inside WebPort::Service().
#pragma once

#include <string>

#include "foundation/error_codes.h"

namespace kest::net {

class SocketOwner;
class TCPSocket;

class WebPortHost {
 public:
  virtual ~WebPortHost() = default;
  // A WebSocket client finished its handshake on /kest: create and attach its
  // user object (it becomes connection.GetOwner()), as for a TCP client, or
  // refuse it (nonzero: the port closes it with 1013, try again later).
  virtual Code AcceptWebClient(TCPSocket& connection) = 0;
  // This owner's connection received a whole message: service it in this turn.
  virtual void WebClientReady(SocketOwner* owner) = 0;
  // The peer closed this owner's connection: the owner is disconnected on the
  // host's own schedule and hands the connection back with WebPort::Recycle.
  virtual void WebClientClosed(SocketOwner* owner) = 0;
  // The bodies of GET /status (JSON) and GET /metrics (Prometheus text).
  virtual std::string StatusJson() = 0;
  virtual std::string MetricsText() = 0;
};

}  // namespace kest::net
