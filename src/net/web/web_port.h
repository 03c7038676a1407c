// WebPort: the server's one HTTP port, over libwebsockets. It serves
//   GET /kest     WebSocket upgrade: a client connection like a TCP one, each
//                 binary WebSocket message one protocol message
//   GET /metrics  Prometheus text from the host
//   GET /status   JSON from the host
//   GET /...      static files under the web root (StaticFiles)
// with TLS (wss, https) when a certificate and key are given. The port owns
// every WebSocketConnection; the host's user object borrows one and gives it
// back with Recycle. A connection is freed once it is both handed back and
// closed.
//
// How the library is driven. It runs no thread of its own and never waits:
// the server's one readiness source (the one its TCP connections wait on)
// tells when the port's sockets have something, and Service then lets the
// library handle exactly that. Debian builds libwebsockets without its
// external-poll hooks, so the library cannot tell a foreign loop which of its
// sockets want reading or writing. Accepting connections here and handing
// each socket to the library (adoption, then lws_service_fd when ready)
// would cover reading, but the library also writes when only it knows to:
// the rest of a partial write, a pong, the close handshake, TLS records, a
// file being served. Watching every socket for writing would wake the loop
// without end, never watching would stall those writes, and its own poll()
// over all its sockets can only be called on a timer. What the build does
// carry is its libuv event library, which accepts a loop made by the caller:
// the library registers each socket on that loop, for reading and for writing
// exactly when it needs either, and its timers as the loop's timers. The
// port makes that loop, never runs it on its own, and puts the loop's one
// descriptor (an epoll set holding the port's sockets) on the server's
// readiness source; Service runs one non-waiting
// pass of the loop when that descriptor is ready, when the library's next
// timer is due, or when something done outside a pass changed what a socket
// waits for. ServiceDelayMs says when the next pass is wanted, for the host's
// deadline; with nothing happening it is never, or the library's next timer.
// Bytes the library already holds for a socket that will not report them
// (received behind a paused message, decrypted ahead) are handed over by its
// own wake-up (lws_cancel_service), which the next pass handles.
//
// Sending: the frames each connection collected in a turn are handed to the
// library in one write at the end of the turn (Service); bytes the socket
// did not take stay with the library, which writes them when it may and then
// asks the connection for more.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error_codes.h"
#include "net/platform/readiness.h"
#include "net/web/static_files.h"
#include "net/web/web_socket_connection.h"

struct lws;
struct lws_context;
struct uv_loop_s;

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
  // Without a readiness source (a port serviced by hand) the library is run
  // on every Service, and wanted again at least this often.
  static constexpr std::int32_t kUnwatchedServiceMs = 2;

  explicit WebPort(WebPortHost& host);
  WebPort(const WebPort&) = delete;
  WebPort& operator=(const WebPort&) = delete;
  // Closes every connection still open; the host has released its owners.
  ~WebPort() override;

  // Opens the listening socket; the port's sockets wait on readiness (not
  // owned; it outlives the port) when one is given. ErrNetStart, with why
  // set to a sentence for the operator, when the certificate or key cannot
  // be used, the address is not an IPv4 address, the port cannot be had or
  // the loop cannot be made.
  [[nodiscard]] Code Start(const WebPortSettings& settings, std::string& why,
                           Readiness* readiness = nullptr);
  // Hands every connection's collected frames to the library, lets it handle
  // what its sockets have ready and its timers that are due (when there is
  // anything), then tells the host the owners with a message waiting and
  // those whose peer closed. The server calls it at the start of its turn and
  // again at the end, so what the turn sent leaves in it.
  void Service();
  // Milliseconds until the port wants Service: 0 at once, -1 only when its
  // readiness reports something.
  std::int64_t ServiceDelayMs() const;
  // The port listened on; 0 before Start.
  std::int32_t ListeningPort() const { return listeningPort; }
  // WebSocket connections not yet handed back, those whose peer has closed
  // included: like a pooled TCP connection, each is in use until its owner
  // gives it back.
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
  // How far a TLS connection may send ahead of the server's reading.
  std::size_t UnreadLimit() const;
  int Writable(lws* wsi, Session& session);
  void Closed(Session& session);
  void Forget(WebSocketConnection* connection);
  void RunLibrary();
  // The loop's wish: 0 now, -1 none, else milliseconds to its next timer.
  std::int64_t LibraryDelayMs() const;
  void DestroyLibrary();

  bool Write(WebSocketConnection& connection, std::uint8_t* bytes, std::size_t n) override;
  void WantFlush(WebSocketConnection& connection) override;
  void WantWrite(WebSocketConnection& connection) override;
  void SetReceiving(WebSocketConnection& connection, bool on) override;
  static lws* LinkOf(const WebSocketConnection& connection);

  // Told by the readiness source that the loop's descriptor is ready.
  struct LoopWake : ReadinessClient {
    explicit LoopWake(WebPort& p) : port(p) {}
    void OnReady(std::uint32_t events) override;
    WebPort& port;
  };

  WebPortHost& host;
  WebPortSettings settings;
  std::unique_ptr<StaticFiles> files;
  lws_context* context = nullptr;
  uv_loop_s* loop = nullptr;
  Readiness* readiness = nullptr;
  LoopWake loopWake{*this};
  int loopHandle = -1;
  // The loop's descriptor reported ready and no pass has run since.
  bool loopReady = false;
  // Something done outside a pass changed what a socket waits for; the loop
  // takes such changes into its epoll set only in its next pass.
  bool loopChanged = false;
  std::int32_t listeningPort = 0;
  std::vector<std::unique_ptr<WebSocketConnection>> connections;
  // Connections with frames collected in this turn.
  std::vector<WebSocketConnection*> toFlush;
  // Owners with a message waiting and owners whose peer closed, told to the
  // host after the library's turn.
  std::vector<WebSocketConnection*> readyReports;
  std::vector<WebSocketConnection*> closedReports;
};

}  // namespace kest::net
