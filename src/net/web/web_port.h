// WebPort: the server's one HTTP port, over libwebsockets. It serves
//   GET /kest     WebSocket upgrade: a client connection like a TCP one, each
//                 binary WebSocket message one protocol message
//   GET /metrics  Prometheus text from the host
//   GET /status   JSON from the host
//   GET /...      static files under the web root (StaticFiles)
// with TLS (wss, https) when a certificate and key are given. The library
// runs no thread of its own: Service() lets it handle, without waiting,
// whatever its sockets have ready, once per poll. The port owns every
// WebSocketConnection; the host's user object borrows one and gives it back
// with Recycle. A connection is freed once it is both handed back and closed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error_codes.h"
#include "net/web/static_files.h"
#include "net/web/web_socket_connection.h"

struct lws;
struct lws_context;

namespace kest::net {

class WebPortHost;

struct WebPortSettings {
  // 0 lets the system choose (see ListeningPort).
  std::int32_t port = 0;
  // An IPv4 address in dotted form; empty listens on every address.
  std::string bindAddress;
  std::string webRoot;
  // Both set: TLS; neither: plain HTTP.
  std::string certificate;
  std::string privateKey;
  // Largest protocol message accepted, its 6 header bytes excluded; a
  // WebSocket message longer than a message of this size closes with 1009.
  std::int32_t maxMessageSize = 1 << 20;
};

class WebPort : public WebSocketConnection::Link {
 public:
  static constexpr const char* kSocketPath = "/kest";
  static constexpr std::int32_t kCloseTryAgainLater = 1013;
  static constexpr std::int32_t kServiceIntervalMs = 2;

  explicit WebPort(WebPortHost& host);
  WebPort(const WebPort&) = delete;
  WebPort& operator=(const WebPort&) = delete;
  // Closes every connection still open; the host has released its owners.
  ~WebPort() override;

  // Opens the listening socket. ErrNetStart, with why set to a sentence for
  // the operator, when the certificate or key cannot be used, the address is
  // not an IPv4 address or the port cannot be had.
  [[nodiscard]] Code Start(const WebPortSettings& settings, std::string& why);
  // What the sockets have ready, then the owners with a message waiting and
  // those whose peer closed are told to the host.
  void Service();
  // The port listened on; 0 before Start.
  std::int32_t ListeningPort() const { return listeningPort; }
  // WebSocket connections open and not yet handed back.
  std::int32_t ConnectionCount() const;
  // Takes back a connection lent to an owner: closes it if it is still open.
  // ErrFailed for a connection this port does not know.
  [[nodiscard]] Code Recycle(TCPSocket* connection);

 private:
  struct Session;
  static int Callback(lws* wsi, int reason, void* user, void* in, std::size_t length);
  int HandleHttp(lws* wsi, Session& session, const char* uri);
  int WriteResponse(lws* wsi, Session& session);
  int Established(lws* wsi, Session& session);
  int ReceiveFragment(lws* wsi, Session& session, const void* in, std::size_t length);
  int Writable(lws* wsi, Session& session);
  void Closed(Session& session);
  void Forget(WebSocketConnection* connection);

  void WantWrite(WebSocketConnection& connection) override;
  void SetReceiving(WebSocketConnection& connection, bool on) override;
  lws* LinkOf(const WebSocketConnection& connection) const;

  WebPortHost& host;
  WebPortSettings settings;
  std::unique_ptr<StaticFiles> files;
  lws_context* context = nullptr;
  std::int32_t listeningPort = 0;
  struct Entry {
    std::unique_ptr<WebSocketConnection> connection;
    lws* wsi;
  };
  std::vector<Entry> connections;
  // Owners with a message waiting and owners whose peer closed, told to the
  // host after the library's turn.
  std::vector<WebSocketConnection*> readyReports;
  std::vector<WebSocketConnection*> closedReports;
};

}  // namespace kest::net
