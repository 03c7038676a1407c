#include "net/web/web_port.h"

#include <arpa/inet.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "net/platform/socket_call.h"
#include "net/web/web_port_host.h"

namespace kest::net {

namespace {

constexpr std::int32_t kFrameHeaderBytes = 6;
// The most the library hands the socket in one call; the rest of a larger
// write waits with it for room. One turn's batch goes in one call.
constexpr std::size_t kLargestWrite =
    4 * static_cast<std::size_t>(WebSocketConnection::kBatchLimit);
// Passes of the loop that closing the library may take; a library that needs
// more leaves its loop unfreed rather than freed under it.
constexpr int kClosingPasses = 1000;

// The library's first error line, the most specific one, for the operator's
// start-up failure line. Everything else it would say stays quiet: the
// console is ours.
std::string gLibraryError;

void KeepLibraryError(int level, const char* line) {
  if ((level & LLL_ERR) == 0 || line == nullptr || !gLibraryError.empty()) return;
  gLibraryError = line;
  while (!gLibraryError.empty() && (gLibraryError.back() == '\n' || gLibraryError.back() == '\r')) {
    gLibraryError.pop_back();
  }
}

std::uint32_t PeerAddress(lws* wsi) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  const int fd = lws_get_socket_fd(wsi);
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
      peer.sin_family != AF_INET) {
    return 0;
  }
  return ntohl(peer.sin_addr.s_addr);
}

// A WebSocket message carries exactly one protocol message: frame marks, and
// a declared length that is the rest of the message.
bool IsOneWholeMessage(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < static_cast<std::size_t>(kFrameHeaderBytes) || bytes[0] != 0x61 ||
      bytes[1] != 0x00) {
    return false;
  }
  const std::uint32_t declared = (std::uint32_t{bytes[2]} << 24) | (std::uint32_t{bytes[3]} << 16) |
                                 (std::uint32_t{bytes[4]} << 8) | std::uint32_t{bytes[5]};
  return declared == bytes.size() - kFrameHeaderBytes;
}

std::string ReadableProblem(const std::string& path) {
  if (::access(path.c_str(), R_OK) == 0) return {};
  return std::strerror(errno);
}

}  // namespace

// Per connection, zeroed by the library before first use.
struct WebPort::Session {
  WebSocketConnection* connection;
  std::string* response;                  // an HTTP body waiting for its write
  std::vector<std::uint8_t>* assembling;  // a WebSocket message being received
  bool closing;                           // the close has been started
};

WebPort::WebPort(WebPortHost& host) : host(host) {}

WebPort::~WebPort() {
  DestroyLibrary();
  connections.clear();
}

void WebPort::DestroyLibrary() {
  if (readiness != nullptr && loopHandle >= 0) readiness->Unwatch(loopHandle);
  loopHandle = -1;
  readiness = nullptr;
  if (loop == nullptr) return;
  // The library closes its sockets and timers through the loop; once they
  // are closed, a second destroy frees the context and sets context to null.
  for (int round = 0; round < 2 && context != nullptr; ++round) {
    lws_context_destroy(context);
    for (int i = 0; i < kClosingPasses && uv_loop_alive(loop) != 0; ++i) {
      uv_run(loop, UV_RUN_NOWAIT);
    }
  }
  if (context == nullptr && uv_loop_close(loop) == 0) delete loop;
  context = nullptr;
  loop = nullptr;
}

Code WebPort::Start(const WebPortSettings& newSettings, std::string& why, Readiness* source) {
  if (context != nullptr) {
    why = "the HTTP port is already open";
    return ErrNetStart;
  }
  settings = newSettings;
  files = std::make_unique<StaticFiles>(settings.webRoot);
  const bool tls = !settings.certificate.empty() || !settings.privateKey.empty();
  if (tls && (settings.certificate.empty() || settings.privateKey.empty())) {
    why = "tlscertificate and tlskey must be given together";
    return ErrNetStart;
  }
  if (tls) {
    for (const std::string* file : {&settings.certificate, &settings.privateKey}) {
      const std::string problem = ReadableProblem(*file);
      if (!problem.empty()) {
        why = "cannot read " + *file + ": " + problem;
        return ErrNetStart;
      }
    }
  }
  in_addr ignored{};
  if (!settings.bindAddress.empty() &&
      ::inet_pton(AF_INET, settings.bindAddress.c_str(), &ignored) != 1) {
    why = settings.bindAddress + " is not an IPv4 address";
    return ErrNetStart;
  }

  static const lws_protocols kProtocols[] = {
      {"kest",
       [](lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t length) {
         return Callback(wsi, static_cast<int>(reason), user, in, length);
       },
       sizeof(Session), 0, 0, nullptr, kLargestWrite},
      {nullptr, nullptr, 0, 0, 0, nullptr, 0},
  };
  loop = new uv_loop_t;
  if (uv_loop_init(loop) != 0) {
    delete loop;
    loop = nullptr;
    why = "cannot make the event loop of the HTTP port";
    return ErrNetStart;
  }
  void* loops[1] = {loop};
  lws_context_creation_info info;
  std::memset(&info, 0, sizeof info);
  info.port = settings.port;
  info.iface = settings.bindAddress.empty() ? nullptr : settings.bindAddress.c_str();
  info.protocols = kProtocols;
  info.gid = -1;
  info.uid = -1;
  // The context first, on the port's loop; the listening vhost after it, so
  // that a port or certificate it cannot use fails that step alone.
  info.options =
      LWS_SERVER_OPTION_DISABLE_IPV6 | LWS_SERVER_OPTION_LIBUV | LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
  info.foreign_loops = loops;
  info.pcontext = &context;
  if (tls) {
    info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.ssl_cert_filepath = settings.certificate.c_str();
    info.ssl_private_key_filepath = settings.privateKey.c_str();
    // One connection per WebSocket: browsers then upgrade as over plain HTTP.
    info.alpn = "http/1.1";
  }
  info.user = this;
  gLibraryError.clear();
  lws_set_log_level(LLL_ERR, KeepLibraryError);
  context = lws_create_context(&info);
  lws_vhost* vhost = context != nullptr ? lws_create_vhost(context, &info) : nullptr;
  if (vhost == nullptr) {
    why = "cannot open the HTTP port " + std::to_string(settings.port) +
          (gLibraryError.empty() ? std::string() : ": " + gLibraryError);
    DestroyLibrary();
    return ErrNetStart;
  }
  listeningPort = lws_get_vhost_listen_port(vhost);
  if (source != nullptr) {
    loopHandle = uv_backend_fd(loop);
    if (loopHandle < 0 || source->Watch(loopHandle, Readiness::kReadable, &loopWake) != kOk) {
      loopHandle = -1;
      why = "cannot wait on the sockets of the HTTP port";
      DestroyLibrary();
      return ErrNetStart;
    }
    readiness = source;
  }
  // The library finishes setting up in its first pass.
  RunLibrary();
  return kOk;
}

void WebPort::LoopWake::OnReady(std::uint32_t /*events*/) { port.loopReady = true; }

std::int64_t WebPort::LibraryDelayMs() const {
  if (loop == nullptr) return -1;
  if (loopReady || loopChanged) return 0;
  // The loop's clock moves only in its passes.
  uv_update_time(loop);
  // With nothing to watch a loop says 0, which here means never.
  if (uv_loop_alive(loop) == 0) return -1;
  return uv_backend_timeout(loop);
}

void WebPort::RunLibrary() {
  if (loop == nullptr) return;
  loopReady = false;
  loopChanged = false;
  uv_run(loop, UV_RUN_NOWAIT);
  // Bytes the library already holds (received behind a paused message, or
  // decrypted ahead) wait for no socket: its own wake-up makes the next pass
  // handle them.
  if (context != nullptr && lws_service_adjust_timeout(context, 1, 0) == 0) {
    lws_cancel_service(context);
  }
}

void WebPort::Service() {
  if (context == nullptr) return;
  std::vector<WebSocketConnection*> collected;
  collected.swap(toFlush);
  for (std::size_t i = 0; i < collected.size(); ++i) {
    // The next connection is fetched while this one's send runs: after a
    // send's work in the system, little of a wide fan-out stays cached.
    if (i + 1 < collected.size()) __builtin_prefetch(&collected[i + 1]->flushListed);
    WebSocketConnection* c = collected[i];
    c->flushListed = false;
    c->Flush();
  }
  if (readiness == nullptr || LibraryDelayMs() == 0) RunLibrary();
  std::vector<WebSocketConnection*> ready;
  ready.swap(readyReports);
  for (WebSocketConnection* c : ready) {
    if (!c->released && c->GetOwner() != nullptr) host.WebClientReady(c->GetOwner());
  }
  std::vector<WebSocketConnection*> closed;
  closed.swap(closedReports);
  for (WebSocketConnection* c : closed) {
    if (!c->released && c->GetOwner() != nullptr) host.WebClientClosed(c->GetOwner());
  }
}

std::int64_t WebPort::ServiceDelayMs() const {
  if (context == nullptr) return -1;
  if (!toFlush.empty() || !readyReports.empty() || !closedReports.empty()) return 0;
  const std::int64_t delay = LibraryDelayMs();
  if (readiness != nullptr) return delay;
  return delay < 0 ? kUnwatchedServiceMs : std::min<std::int64_t>(delay, kUnwatchedServiceMs);
}

std::int32_t WebPort::ConnectionCount() const {
  return static_cast<std::int32_t>(std::count_if(connections.begin(), connections.end(),
                                                 [](const auto& c) { return !c->released; }));
}

Code WebPort::Recycle(TCPSocket* connection) {
  auto at = std::find_if(connections.begin(), connections.end(),
                         [&](const auto& c) { return c.get() == connection; });
  if (at == connections.end() || (*at)->released) return ErrFailed;
  WebSocketConnection* c = at->get();
  c->released = true;
  c->SetOwner(nullptr);
  closedReports.erase(std::remove(closedReports.begin(), closedReports.end(), c),
                      closedReports.end());
  if (c->HasEnded()) {
    Forget(c);
  } else {
    c->RequestClose(LWS_CLOSE_STATUS_NORMAL);
  }
  return kOk;
}

void WebPort::Forget(WebSocketConnection* connection) {
  std::erase(readyReports, connection);
  std::erase(closedReports, connection);
  std::erase(toFlush, connection);
  std::erase_if(connections, [&](const auto& c) { return c.get() == connection; });
}

lws* WebPort::LinkOf(const WebSocketConnection& connection) {
  return static_cast<lws*>(connection.libraryLink);
}

bool WebPort::Write(WebSocketConnection& connection, std::uint8_t* bytes, std::size_t n) {
  lws* wsi = LinkOf(connection);
  if (wsi == nullptr) return false;
  // A plain connection whose socket the library has nothing of its own
  // waiting for (a pong, the rest of an earlier write) is written directly:
  // for a message fanned out to many connections the library's write path
  // costs more than the send itself. What the socket does not take, or a
  // failure, goes to the library as every write did, behind the bytes taken.
  if (!connection.tls && n <= static_cast<std::size_t>(INT32_MAX) &&
      lws_partial_buffered(wsi) == 0) {
    const SocketCall::Result sent =
        SocketCall::Send(connection.GetHandle(), bytes, static_cast<std::int32_t>(n));
    if (sent.Ok()) {
      bytes += sent.count;
      n -= static_cast<std::size_t>(sent.count);
    }
    if (n == 0) {
      connection.libraryHolds = false;
      return true;
    }
  }
  // Raw: the bytes are whole frames already.
  if (lws_write(wsi, bytes, n, LWS_WRITE_RAW) < 0) {
    lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
    loopChanged = true;
    return false;
  }
  // The library now waits for room to write the rest.
  connection.libraryHolds = lws_partial_buffered(wsi) != 0;
  if (connection.libraryHolds) loopChanged = true;
  return true;
}

void WebPort::WantFlush(WebSocketConnection& connection) {
  connection.flushListed = true;
  toFlush.push_back(&connection);
}

void WebPort::WantWrite(WebSocketConnection& connection) {
  if (lws* wsi = LinkOf(connection)) {
    lws_callback_on_writable(wsi);
    loopChanged = true;
  }
}

void WebPort::SetReceiving(WebSocketConnection& connection, bool on) {
  if (lws* wsi = LinkOf(connection)) {
    // Over TLS, pausing a connection whose decrypted bytes the library
    // already holds makes its service loop spin without end (seen with a
    // few kilobytes of messages in one record), so a TLS connection is
    // never paused: what it sends unread is bounded instead, when received.
    if (connection.tls) return;
    lws_rx_flow_control(wsi, on ? 1 : 0);
    loopChanged = true;
  }
}

int WebPort::Callback(lws* wsi, int reason, void* user, void* in, std::size_t length) {
  auto* port = static_cast<WebPort*>(lws_context_user(lws_get_context(wsi)));
  auto* session = static_cast<Session*>(user);
  if (port == nullptr) return 0;
  switch (static_cast<lws_callback_reasons>(reason)) {
    case LWS_CALLBACK_HTTP:
      return session != nullptr ? port->HandleHttp(wsi, *session, static_cast<const char*>(in))
                                : -1;
    case LWS_CALLBACK_HTTP_WRITEABLE:
      return session != nullptr ? port->WriteResponse(wsi, *session) : 0;
    case LWS_CALLBACK_HTTP_FILE_COMPLETION:
      return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
    case LWS_CALLBACK_HTTP_DROP_PROTOCOL:
    case LWS_CALLBACK_CLOSED_HTTP:
      if (session != nullptr) {
        delete session->response;
        session->response = nullptr;
      }
      return 0;
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
      char uri[64] = {};
      if (lws_hdr_copy(wsi, uri, sizeof uri, WSI_TOKEN_GET_URI) <= 0) return 1;
      return std::strcmp(uri, kSocketPath) == 0 ? 0 : 1;
    }
    case LWS_CALLBACK_ESTABLISHED:
      return session != nullptr ? port->Established(wsi, *session) : -1;
    case LWS_CALLBACK_RECEIVE:
      return session != nullptr ? port->ReceiveFragment(wsi, *session, in, length) : -1;
    case LWS_CALLBACK_SERVER_WRITEABLE:
      return session != nullptr ? port->Writable(wsi, *session) : 0;
    case LWS_CALLBACK_CLOSED:
      if (session != nullptr) port->Closed(*session);
      return 0;
    default:
      return 0;
  }
}

int WebPort::HandleHttp(lws* wsi, Session& session, const char* uri) {
  auto respond = [&](unsigned status, const char* type, std::string body) {
    unsigned char buffer[LWS_PRE + 512];
    unsigned char* start = buffer + LWS_PRE;
    unsigned char* p = start;
    unsigned char* end = buffer + sizeof buffer - 1;
    static const char kNoStore[] = "no-store";
    if (lws_add_http_common_headers(wsi, status, type, body.size(), &p, end) != 0 ||
        lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>("cache-control:"),
                                    reinterpret_cast<const unsigned char*>(kNoStore),
                                    sizeof kNoStore - 1, &p, end) != 0 ||
        lws_finalize_http_header(wsi, &p, end) != 0) {
      return 1;
    }
    if (lws_write(wsi, start, static_cast<std::size_t>(p - start), LWS_WRITE_HTTP_HEADERS) < 0)
      return 1;
    delete session.response;
    session.response = new std::string(LWS_PRE, '\0');
    session.response->append(body);
    lws_callback_on_writable(wsi);
    return 0;
  };
  const char* kText = "text/plain; charset=utf-8";
  if (lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) <= 0) {
    return respond(HTTP_STATUS_METHOD_NOT_ALLOWED, kText, "Only GET is served here.\n");
  }
  const std::string path = uri != nullptr ? uri : "";
  if (path == "/metrics") {
    return respond(HTTP_STATUS_OK, "text/plain; version=0.0.4; charset=utf-8", host.MetricsText());
  }
  if (path == "/status") return respond(HTTP_STATUS_OK, "application/json", host.StatusJson());
  if (path == kSocketPath) {
    return respond(HTTP_STATUS_BAD_REQUEST, kText, "This address takes WebSocket connections.\n");
  }
  const std::string file = files->Resolve(path);
  if (file.empty()) return respond(HTTP_STATUS_NOT_FOUND, kText, "Not found.\n");
  static const char kNoSniff[] = "x-content-type-options: nosniff\r\n";
  const int served = lws_serve_http_file(wsi, file.c_str(), StaticFiles::ContentType(file),
                                         kNoSniff, static_cast<int>(sizeof kNoSniff - 1));
  if (served < 0) return -1;
  if (served > 0 && lws_http_transaction_completed(wsi) != 0) return -1;
  return 0;
}

int WebPort::WriteResponse(lws* wsi, Session& session) {
  if (session.response == nullptr) return 0;
  std::string* body = session.response;
  session.response = nullptr;
  const std::size_t n = body->size() - LWS_PRE;
  const int written = lws_write(wsi, reinterpret_cast<unsigned char*>(body->data()) + LWS_PRE, n,
                                LWS_WRITE_HTTP_FINAL);
  delete body;
  if (written < 0) return -1;
  return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
}

int WebPort::Established(lws* wsi, Session& session) {
  connections.push_back(
      std::make_unique<WebSocketConnection>(*this, lws_get_socket_fd(wsi), PeerAddress(wsi)));
  WebSocketConnection* c = connections.back().get();
  c->libraryLink = wsi;
  c->tls = lws_is_ssl(wsi) != 0;
  session.connection = c;
  if (host.AcceptWebClient(*c) != kOk || c->GetOwner() == nullptr) {
    c->released = true;
    c->SetOwner(nullptr);
    c->RequestClose(kCloseTryAgainLater);
  }
  return 0;
}

std::size_t WebPort::UnreadLimit() const {
  // A few of the largest messages, and never less than a megabyte: far more
  // than a client that waits for its answers ever has outstanding.
  const std::size_t largest = static_cast<std::size_t>(settings.maxMessageSize) + kFrameHeaderBytes;
  return std::max<std::size_t>(std::size_t{1} << 20, 4 * largest);
}

int WebPort::ReceiveFragment(lws* wsi, Session& session, const void* in, std::size_t length) {
  WebSocketConnection* c = session.connection;
  if (c == nullptr || c->CloseCode() != 0) return 0;
  auto close = [&](lws_close_status status) {
    delete session.assembling;
    session.assembling = nullptr;
    lws_close_reason(wsi, status, nullptr, 0);
    return -1;
  };
  if (lws_frame_is_binary(wsi) == 0) return close(LWS_CLOSE_STATUS_UNACCEPTABLE_OPCODE);
  if (session.assembling == nullptr || lws_is_first_fragment(wsi) != 0) {
    delete session.assembling;
    session.assembling = new std::vector<std::uint8_t>();
  }
  const std::size_t limit = static_cast<std::size_t>(settings.maxMessageSize) + kFrameHeaderBytes;
  if (session.assembling->size() + length > limit) return close(LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE);
  const auto* bytes = static_cast<const std::uint8_t*>(in);
  session.assembling->insert(session.assembling->end(), bytes, bytes + length);
  if (lws_is_final_fragment(wsi) == 0 || lws_remaining_packet_payload(wsi) != 0) return 0;
  std::unique_ptr<std::vector<std::uint8_t>> message(session.assembling);
  session.assembling = nullptr;
  if (!IsOneWholeMessage(*message)) return close(LWS_CLOSE_STATUS_INVALID_PAYLOAD);
  // A TLS connection is not paused while messages wait (see SetReceiving):
  // one that sends far ahead of what the server has read is closed.
  if (c->tls && c->Unread() + message->size() > UnreadLimit()) {
    return close(LWS_CLOSE_STATUS_POLICY_VIOLATION);
  }
  c->Received(std::move(*message));
  if (std::find(readyReports.begin(), readyReports.end(), c) == readyReports.end()) {
    readyReports.push_back(c);
  }
  return 0;
}

// The library wrote all it held (or a close was asked for): what was
// collected meanwhile goes now, and a close after it.
int WebPort::Writable(lws* wsi, Session& session) {
  WebSocketConnection* c = session.connection;
  if (c == nullptr) return 0;
  c->libraryHolds = lws_partial_buffered(wsi) != 0;
  c->Flush();
  if (c->libraryHolds) return 0;
  if (c->CloseCode() != 0 && !session.closing) {
    // The library's own close sends the close frame and waits for the
    // peer's answer. It is started from its timer rather than by failing
    // this callback: its libuv build closes a connection that fails a
    // callback a second time at once, before the close frame has gone. Of
    // the timer's reasons, only an idle keep-alive ends a connection politely
    // (any other is taken for a dead peer).
    session.closing = true;
    lws_close_reason(wsi, static_cast<lws_close_status>(c->CloseCode()), nullptr, 0);
    lws_set_timeout(wsi, PENDING_TIMEOUT_HTTP_KEEPALIVE_IDLE, LWS_TO_KILL_ASYNC);
  }
  return 0;
}

void WebPort::Closed(Session& session) {
  delete session.assembling;
  session.assembling = nullptr;
  WebSocketConnection* c = session.connection;
  session.connection = nullptr;
  if (c == nullptr) return;
  c->Ended();
  if (c->released) {
    Forget(c);
  } else {
    closedReports.push_back(c);
  }
}

}  // namespace kest::net
