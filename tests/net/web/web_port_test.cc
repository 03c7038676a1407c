// The HTTP port on a real loopback socket, driven by hand-made requests and
// WebSocket frames, the port serviced in the test's own thread between reads.
#include "net/web/web_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "net/platform/epoll_readiness_posix.h"
#include "net/socket_owner.h"
#include "net/web/web_port_host.h"
#include "net/web/web_socket_frames.h"
#include "support/log_capture.h"

// libwebsockets 4.1 keeps two small blocks when it fails to make a context
// (a port in use, a certificate it cannot load); the leak checker is told to
// pass over the library's own allocations.
extern "C" const char* __lsan_default_suppressions() { return "leak:libwebsockets.so\n"; }

namespace kest::net {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::ClientFrame;
using testing::Frame;
using testing::TakeFrame;
using testing::UpgradeRequest;

// The reply to a logon of abc: one whole protocol message.
const Bytes kMessage = {0x61, 0x00, 0x00, 0x00, 0x00, 0x2E, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x05, 0x4C, 0x6F, 0x67, 0x6F, 0x6E, 0x00, 0x00, 0x00,
                        0x00, 0x06, 0x53, 0x79, 0x73, 0x74, 0x65, 0x6D, 0x00, 0x00, 0x00,
                        0x01, 0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63, 0x00, 0x00, 0x03,
                        0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63, 0x00};

struct FakeOwner : SocketOwner {
  TCPSocket* connection = nullptr;
};

class FakeHost : public WebPortHost {
 public:
  Code AcceptWebClient(TCPSocket& connection) override {
    if (refuse) return ErrMovieFull;
    owners.push_back(std::make_unique<FakeOwner>());
    owners.back()->connection = &connection;
    connection.SetOwner(owners.back().get());
    return kOk;
  }
  void WebClientReady(SocketOwner* owner) override { ready.push_back(owner); }
  void WebClientClosed(SocketOwner* owner) override { closed.push_back(owner); }
  std::string StatusJson() override { return "{\"users\": 2}\n"; }
  std::string MetricsText() override { return "kest_users 2\n"; }

  bool refuse = false;
  std::vector<std::unique_ptr<FakeOwner>> owners;
  std::vector<SocketOwner*> ready;
  std::vector<SocketOwner*> closed;
};

class WebPortTest : public ::testing::Test {
 protected:
  static constexpr int kWaitMs = 3000;
  // The longest a readiness-driven Pump waits before it looks at done again.
  static constexpr int kSliceMs = 20;

  void SetUp() override {
    root = fs::temp_directory_path() / ("kest-web-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    std::ofstream(root / "index.html") << "<p>demo</p>";
    std::ofstream(root / "app.js") << "export {};";
  }
  void TearDown() override {
    for (int fd : clients) ::close(fd);
    port.reset();
    fs::remove_all(root);
  }

  void Start(std::int32_t maxMessageSize = 1 << 20) {
    port = std::make_unique<WebPort>(host);
    WebPortSettings settings;
    settings.bindAddress = "127.0.0.1";
    settings.webRoot = root.string();
    settings.maxMessageSize = maxMessageSize;
    std::string why;
    ASSERT_EQ(port->Start(settings, why), kOk) << why;
    ASSERT_GT(port->ListeningPort(), 0);
  }

  int Connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port->ListeningPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    clients.push_back(fd);
    return fd;
  }

  void Write(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Services the port until done() holds or the wait runs out. With a
  // readiness source, as the server's loop does: only when the source has
  // reported or the port's own delay has run out.
  bool Pump(const std::function<bool()>& done, int deadlineMs = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (source == nullptr) {
        port->Service();
        ::usleep(500);
        continue;
      }
      const std::int64_t delay = port->ServiceDelayMs();
      const int waitMs = delay < 0 || delay > kSliceMs ? kSliceMs : static_cast<int>(delay);
      const bool reported = source->Dispatch(waitMs, 16) > 0;
      if (reported || (delay >= 0 && delay <= kSliceMs)) port->Service();
    }
    return true;
  }

  // Reads what the server sent while servicing the port, until have() holds
  // for it or the peer closes.
  bool ReadUntil(int fd, std::string& in, const std::function<bool(std::string&)>& have) {
    bool ended = false;
    bool got = false;
    Pump([&] {
      if (!got) got = have(in);
      if (got || ended) return true;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) ended = true;
        if (n > 0) in.append(buffer, static_cast<std::size_t>(n));
      }
      got = have(in);
      return got;
    });
    return got;
  }

  // One HTTP exchange: the whole response.
  std::string Get(const std::string& request) {
    int fd = Connect();
    Write(fd, request);
    std::string in;
    ReadUntil(fd, in, [](std::string& s) {
      const auto head = s.find("\r\n\r\n");
      if (head == std::string::npos) return false;
      const auto length = s.find("content-length: ");
      if (length == std::string::npos || length > head) return true;
      return s.size() >= head + 4 + std::stoul(s.substr(length + 16));
    });
    return in;
  }

  // Completes the handshake on /kest (or path); the response's first line.
  std::string Upgrade(int fd, std::string& rest, const std::string& path = "/kest") {
    Write(fd, UpgradeRequest(path));
    std::string in;
    ReadUntil(fd, in, [](std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    const auto head = in.find("\r\n\r\n");
    if (head == std::string::npos) return in;
    rest = in.substr(head + 4);
    return in.substr(0, in.find("\r\n"));
  }

  Frame NextFrame(int fd, std::string& in) {
    Frame frame;
    ReadUntil(fd, in, [&](std::string& s) { return TakeFrame(s, frame); });
    return frame;
  }

  TCPSocket* Connection(std::size_t i) { return host.owners.at(i)->connection; }

  // An open WebSocket whose connection the host has accepted.
  int OpenSocket(std::string& rest) {
    int fd = Connect();
    EXPECT_EQ(Upgrade(fd, rest), "HTTP/1.1 101 Switching Protocols");
    return fd;
  }

  fs::path root;
  FakeHost host;
  // The readiness source the port waits on, when a test gives one.
  EpollReadinessPosix* source = nullptr;
  std::unique_ptr<WebPort> port;
  std::vector<int> clients;
};

std::string Body(const std::string& response) {
  const auto head = response.find("\r\n\r\n");
  return head == std::string::npos ? std::string() : response.substr(head + 4);
}

std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

TEST_F(WebPortTest, ServesStatusMetricsAndFiles) {
  Start();
  struct Row {
    const char* path;
    const char* status;
    const char* type;
    const char* body;
  };
  const Row rows[] = {
      {"/status", "HTTP/1.1 200 OK", "content-type: application/json", "{\"users\": 2}\n"},
      {"/metrics", "HTTP/1.1 200 OK", "content-type: text/plain; version=0.0.4; charset=utf-8",
       "kest_users 2\n"},
      {"/", "HTTP/1.1 200 OK", "content-type: text/html; charset=utf-8", "<p>demo</p>"},
      {"/app.js", "HTTP/1.1 200 OK", "content-type: text/javascript; charset=utf-8", "export {};"},
      {"/missing.js", "HTTP/1.1 404 Not Found", "content-type: text/plain", "Not found.\n"},
      {"/kest", "HTTP/1.1 400 Bad Request", "content-type: text/plain", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const std::string response = Get(std::string("GET ") + row.path +
                                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusLine(response), row.status) << response;
    EXPECT_NE(response.find(row.type), std::string::npos) << response;
    if (row.body != nullptr) {
      EXPECT_EQ(Body(response), row.body);
    }
  }
  EXPECT_EQ(StatusLine(Get("POST /status HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")),
            "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(StatusLine(Get("GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n")).substr(9, 3),
            "404");
  EXPECT_TRUE(host.owners.empty());
}

TEST_F(WebPortTest, EachBinaryMessageIsOneProtocolMessageBothWays) {
  Start();
  std::string in;
  int fd = OpenSocket(in);
  ASSERT_TRUE(Pump([&] { return host.owners.size() == 1; }));
  TCPSocket* connection = Connection(0);
  EXPECT_EQ(connection->GetIPAddress(), 0x7F000001u);
  EXPECT_TRUE(connection->IsConnected());
  EXPECT_EQ(port->ConnectionCount(), 1);

  // Two messages, the second in two fragments: read one at a time, in order.
  Bytes second = kMessage;
  second[13] = 0x04;  // another subject length: other bytes, same size
  Write(fd, ClientFrame(2, kMessage) +
                ClientFrame(2, Bytes(second.begin(), second.begin() + 20), false) +
                ClientFrame(0, Bytes(second.begin() + 20, second.end())));
  NetBuffer received;
  EXPECT_FALSE(connection->WantsRead());
  ASSERT_TRUE(Pump([&] { return !host.ready.empty(); }));
  EXPECT_EQ(host.ready[0], host.owners[0].get());
  EXPECT_TRUE(connection->WantsRead());
  ASSERT_TRUE(Pump([&] { return connection->Read(received) == kOk && received.Length() > 0; }));
  EXPECT_EQ(Bytes(received.Data(), received.Data() + received.Length()), kMessage);
  NetBuffer next;
  ASSERT_TRUE(Pump([&] { return connection->Read(next) == kOk && next.Length() > 0; }));
  EXPECT_EQ(Bytes(next.Data(), next.Data() + next.Length()), second);

  // Sent messages arrive as one binary frame each.
  NetBuffer out;
  ASSERT_EQ(out.PutBytes(kMessage.data(), static_cast<std::int32_t>(kMessage.size())), kOk);
  ASSERT_EQ(connection->Send(out), kOk);
  ASSERT_EQ(connection->Send(out), kOk);
  for (int i = 0; i < 2; ++i) {
    Frame frame = NextFrame(fd, in);
    EXPECT_EQ(frame.opcode, 2);
    EXPECT_EQ(frame.payload, kMessage);
  }

  // A ping is answered with its payload.
  Write(fd, ClientFrame(9, {1, 2, 3}));
  Frame pong = NextFrame(fd, in);
  EXPECT_EQ(pong.opcode, 10);
  EXPECT_EQ(pong.payload, (Bytes{1, 2, 3}));
}

TEST_F(WebPortTest, BadInputClosesThatConnectionWithTheMatchingCode) {
  Start(100);
  Bytes twice = kMessage;
  twice.insert(twice.end(), kMessage.begin(), kMessage.end());
  Bytes big(120, 0);
  big[0] = 0x61;
  big[5] = 114;
  struct Row {
    const char* name;
    std::string frames;
    int code;
  };
  const Row rows[] = {
      {"text message", ClientFrame(1, {'h', 'i'}), 1003},
      {"two protocol messages in one", ClientFrame(2, twice), 1007},
      {"a protocol message cut short",
       ClientFrame(2, Bytes(kMessage.begin(), kMessage.begin() + 30)), 1007},
      {"no frame mark", ClientFrame(2, Bytes(52, 0x62)), 1007},
      {"longer than the largest message", ClientFrame(2, big), 1009},
      {"fragments adding up to too much",
       ClientFrame(2, Bytes(big.begin(), big.begin() + 60), false) +
           ClientFrame(0, Bytes(big.begin() + 60, big.end())),
       1009},
  };
  std::string quietIn;
  int quiet = OpenSocket(quietIn);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string in;
    int fd = OpenSocket(in);
    Write(fd, row.frames);
    Frame frame = NextFrame(fd, in);
    EXPECT_EQ(frame.opcode, 8);
    EXPECT_EQ(frame.CloseCode(), row.code);
    ::shutdown(fd, SHUT_RDWR);
  }
  // The closed connections reach the host one by one; the quiet one stays.
  ASSERT_TRUE(Pump([&] { return host.closed.size() == std::size(rows); }));
  NetBuffer buffer;
  EXPECT_EQ(Connection(0)->Read(buffer), kOk);
  EXPECT_TRUE(Connection(0)->IsConnected());
  Write(quiet, ClientFrame(2, kMessage));
  ASSERT_TRUE(Pump([&] { return Connection(0)->Read(buffer) == kOk && buffer.Length() > 0; }));
  EXPECT_EQ(buffer.Length(), static_cast<std::int32_t>(kMessage.size()));
}

TEST_F(WebPortTest, HandshakeOnlyOnTheSocketPath) {
  Start();
  std::string in;
  int fd = Connect();
  EXPECT_NE(Upgrade(fd, in, "/elsewhere"), "HTTP/1.1 101 Switching Protocols");
  EXPECT_TRUE(host.owners.empty());
}

TEST_F(WebPortTest, RefusedClientIsClosedWithTryAgainLater) {
  Start();
  host.refuse = true;
  std::string in;
  int fd = OpenSocket(in);
  Frame frame = NextFrame(fd, in);
  EXPECT_EQ(frame.opcode, 8);
  EXPECT_EQ(frame.CloseCode(), WebPort::kCloseTryAgainLater);
  ASSERT_TRUE(Pump([&] { return port->ConnectionCount() == 0; }));
  EXPECT_TRUE(host.closed.empty());
}

TEST_F(WebPortTest, PeerCloseReachesTheHostAndRecycleFreesTheConnection) {
  Start();
  std::string in;
  int fd = OpenSocket(in);
  ASSERT_TRUE(Pump([&] { return host.owners.size() == 1; }));
  TCPSocket* connection = Connection(0);
  Write(fd, ClientFrame(2, kMessage) + ClientFrame(8, {0x03, 0xE8}));
  // Reading pauses while a message waits unread, so the close is seen only
  // after the message has been read.
  NetBuffer buffer;
  ASSERT_TRUE(Pump([&] { return connection->Read(buffer) == kOk && buffer.Length() > 0; }));
  EXPECT_EQ(buffer.Length(), static_cast<std::int32_t>(kMessage.size()));
  ASSERT_TRUE(Pump([&] { return host.closed.size() == 1; }));
  EXPECT_EQ(host.closed[0], host.owners[0].get());
  // Its seat under the connection limit is held until the owner gives it back.
  EXPECT_EQ(port->ConnectionCount(), 1);
  EXPECT_EQ(connection->Read(buffer), ErrNet);
  EXPECT_EQ(connection->Send(buffer), ErrConnectionLost);
  EXPECT_EQ(port->Recycle(connection), kOk);
  EXPECT_EQ(port->Recycle(connection), ErrFailed);
  EXPECT_EQ(port->ConnectionCount(), 0);
}

TEST_F(WebPortTest, RecycleOfAnOpenConnectionClosesItNormally) {
  Start();
  std::string in;
  int fd = OpenSocket(in);
  ASSERT_TRUE(Pump([&] { return host.owners.size() == 1; }));
  ASSERT_EQ(port->Recycle(Connection(0)), kOk);
  Frame frame = NextFrame(fd, in);
  EXPECT_EQ(frame.opcode, 8);
  EXPECT_EQ(frame.CloseCode(), 1000);
  EXPECT_EQ(port->ConnectionCount(), 0);
  EXPECT_TRUE(host.closed.empty());
}

// The port's sockets wait on the server's readiness source: once started it
// wants no service on a timer (no polling), and the handshake, a message each
// way and the close all happen with the port serviced only when the source
// reports or the port's own delay is due.
TEST_F(WebPortTest, WaitsOnTheReadinessSourceInsteadOfBeingPolled) {
  EpollReadinessPosix readiness;
  ASSERT_TRUE(readiness.Open());
  port = std::make_unique<WebPort>(host);
  WebPortSettings settings;
  settings.bindAddress = "127.0.0.1";
  settings.webRoot = root.string();
  std::string why;
  ASSERT_EQ(port->Start(settings, why, &readiness), kOk) << why;
  source = &readiness;
  // Set-up steps may ask for a pass or two; then nothing until a client.
  const auto idle = [&] {
    const std::int64_t delay = port->ServiceDelayMs();
    return delay < 0 || delay >= 1000;
  };
  ASSERT_TRUE(Pump(idle)) << port->ServiceDelayMs();

  std::string in;
  int fd = OpenSocket(in);
  ASSERT_TRUE(Pump([&] { return host.owners.size() == 1; }));
  // The library and its loop run on this thread alone.
  EXPECT_EQ(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()), 1);
  TCPSocket* connection = Connection(0);
  Write(fd, ClientFrame(2, kMessage));
  NetBuffer received;
  ASSERT_TRUE(Pump([&] { return connection->Read(received) == kOk && received.Length() > 0; }));
  EXPECT_EQ(Bytes(received.Data(), received.Data() + received.Length()), kMessage);
  ASSERT_EQ(connection->Send(received), kOk);
  Frame frame = NextFrame(fd, in);
  EXPECT_EQ(frame.opcode, 2);
  EXPECT_EQ(frame.payload, kMessage);
  ASSERT_TRUE(Pump(idle)) << port->ServiceDelayMs();

  ASSERT_EQ(port->Recycle(connection), kOk);
  Frame close = NextFrame(fd, in);
  EXPECT_EQ(close.opcode, 8);
  EXPECT_EQ(close.CloseCode(), 1000);
  port.reset();
}

// The frames the server makes itself: each length form (7, 16 and 64 bits)
// at its edges, several in one write.
TEST_F(WebPortTest, SentMessagesOfEveryLengthArriveAsOneFrameEach) {
  Start();
  std::string in;
  int fd = OpenSocket(in);
  ASSERT_TRUE(Pump([&] { return host.owners.size() == 1; }));
  const std::size_t sizes[] = {1, 125, 126, 65535, 65536, 200000, 6};
  for (std::size_t size : sizes) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + size);
    NetBuffer out;
    ASSERT_EQ(out.PutBytes(payload.data(), static_cast<std::int32_t>(size)), kOk);
    ASSERT_EQ(Connection(0)->Send(out), kOk);
  }
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    Frame frame = NextFrame(fd, in);
    EXPECT_EQ(frame.opcode, 2);
    ASSERT_EQ(frame.payload.size(), size);
    for (std::size_t i = 0; i < size; ++i) {
      ASSERT_EQ(frame.payload[i], static_cast<std::uint8_t>(i * 7 + size)) << i;
    }
  }
}

// A client that stops reading: once the socket is full, the frames sent
// behind what the library holds count against the overflow limit and those
// beyond it are dropped whole; what arrives is whole frames, in order, and the
// connection goes on working once the client reads again. The data-lost line
// collapses as on TCP: shown in full, then counted.
TEST_F(WebPortTest, MessagesBeyondTheOverflowLimitOfASlowReaderAreDroppedWhole) {
  kest::testing::LogCapture log;
  Start();
  std::string in;
  int fd = OpenSocket(in);
  ASSERT_TRUE(Pump([&] { return host.owners.size() == 1; }));
  const int small = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const int serverFd = Connection(0)->GetHandle();
  ASSERT_EQ(::setsockopt(serverFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::int32_t before = TCPSocket::SendOverflowLimit();
  TCPSocket::SetSendOverflowLimit(120);
  const std::uint64_t droppedBefore = TCPSocket::DroppedMessages(Transport::kWebSocket);
  const std::uint64_t tcpBefore = TCPSocket::DroppedMessages(Transport::kTcp);
  // Each message numbered in its last bytes, one turn each: far more than
  // the two sockets' buffers hold.
  constexpr int kSent = 4000;
  for (int i = 0; i < kSent; ++i) {
    Bytes message = kMessage;
    message[message.size() - 2] = static_cast<std::uint8_t>(i >> 8);
    message[message.size() - 1] = static_cast<std::uint8_t>(i);
    NetBuffer out;
    ASSERT_EQ(out.PutBytes(message.data(), static_cast<std::int32_t>(message.size())), kOk);
    ASSERT_EQ(Connection(0)->Send(out), kOk);
    port->Service();
  }
  TCPSocket::SetSendOverflowLimit(before);
  // Once the client reads again: a ping, and one more message (numbered
  // 0xFFFF) sent when the first frame has arrived.
  Write(fd, ClientFrame(9, {7}));
  int received = 0;
  int last = -1;
  bool sawPong = false;
  bool sawTail = false;
  while (!sawPong || !sawTail) {
    Frame frame = NextFrame(fd, in);
    ASSERT_NE(frame.opcode, -1) << "after " << received << " messages";
    if (frame.opcode == 10) {
      sawPong = true;
      continue;
    }
    ASSERT_EQ(frame.opcode, 2);
    ASSERT_EQ(frame.payload.size(), kMessage.size());
    EXPECT_TRUE(std::equal(kMessage.begin(), kMessage.end() - 2, frame.payload.begin()));
    const int number = frame.payload[kMessage.size() - 2] << 8 | frame.payload[kMessage.size() - 1];
    if (number == 0xFFFF) {
      sawTail = true;
      continue;
    }
    ASSERT_FALSE(sawTail);
    ASSERT_GT(number, last);
    last = number;
    if (received++ == 0) {
      Bytes tail = kMessage;
      tail[tail.size() - 2] = 0xFF;
      tail[tail.size() - 1] = 0xFF;
      NetBuffer out;
      ASSERT_EQ(out.PutBytes(tail.data(), static_cast<std::int32_t>(tail.size())), kOk);
      ASSERT_EQ(Connection(0)->Send(out), kOk);
    }
  }
  EXPECT_LT(received, kSent);
  // Every message that did not arrive was counted as dropped, on this
  // transport only.
  EXPECT_EQ(TCPSocket::DroppedMessages(Transport::kWebSocket) - droppedBefore,
            static_cast<std::uint64_t>(kSent - received));
  EXPECT_EQ(TCPSocket::DroppedMessages(Transport::kTcp), tcpBefore);

  // The connection ends: what its data-lost lines held back is counted now.
  // Every message that did not arrive was told lost, in full or in a count of
  // repeats (a line is shown in full again only after a quiet second, which a
  // busy machine may give the burst).
  clients.erase(std::find(clients.begin(), clients.end(), fd));
  ::close(fd);
  ASSERT_TRUE(Pump([&] { return host.closed.size() == 1; }));
  const std::string text = log.Text();
  const std::regex repeats(
      "\\* Repeated ([0-9]+) more times: \\* Data lost sending to a connection\\.");
  int shown = 0;
  int counted = 0;
  int countLines = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch count;
    if (line == "* Data lost sending to a connection.") {
      ++shown;
    } else if (std::regex_match(line, count, repeats)) {
      counted += std::stoi(count[1]);
      ++countLines;
    }
  }
  EXPECT_GE(shown, 1) << text;
  EXPECT_GE(countLines, 1) << text;
  // Thousands dropped in a burst: nearly all of them only counted.
  EXPECT_LT(shown, counted) << text;
  EXPECT_EQ(shown + counted, kSent - received) << text;
}

// The port speaking TLS with a self-signed certificate made here, and one
// client of it that verifies the certificate.
class WebPortTlsTest : public WebPortTest {
 protected:
  void TearDown() override {
    if (ssl != nullptr) SSL_free(ssl);
    if (tls != nullptr) SSL_CTX_free(tls);
    WebPortTest::TearDown();
  }

  void StartTls(EpollReadinessPosix* readiness = nullptr) {
    const std::string cert = (root / "cert.pem").string();
    const std::string key = (root / "key.pem").string();
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
        "subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << "openssl could not make a certificate";
    port = std::make_unique<WebPort>(host);
    WebPortSettings settings;
    settings.bindAddress = "127.0.0.1";
    settings.webRoot = root.string();
    settings.certificate = cert;
    settings.privateKey = key;
    std::string why;
    ASSERT_EQ(port->Start(settings, why, readiness), kOk) << why;
    source = readiness;

    tls = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(tls, nullptr);
    ASSERT_EQ(SSL_CTX_load_verify_locations(tls, cert.c_str(), nullptr), 1);
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
    const int fd = Connect();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ssl = SSL_new(tls);
    SSL_set_fd(ssl, fd);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    bool connected = false;
    ASSERT_TRUE(Pump([&] {
      const int r = SSL_connect(ssl);
      connected = r == 1;
      return connected || !Retry(r);
    }));
    ASSERT_TRUE(connected) << ERR_error_string(ERR_get_error(), nullptr) << " verify "
                           << SSL_get_verify_result(ssl);
    EXPECT_EQ(SSL_get_verify_result(ssl), X509_V_OK);
  }

  bool Retry(int result) const {
    const int error = SSL_get_error(ssl, result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  }

  // Writes bytes (in one TLS write while the socket takes them whole),
  // servicing the port meanwhile; false when they could not all be written.
  bool TlsWrite(const std::string& bytes) {
    std::size_t sent = 0;
    Pump([&] {
      const int n = SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      if (n > 0) sent += static_cast<std::size_t>(n);
      return sent == bytes.size() || (n <= 0 && !Retry(n));
    });
    return sent == bytes.size();
  }

  // Writes request, then reads until until has arrived.
  std::string Exchange(const std::string& request, const std::string& until) {
    EXPECT_TRUE(TlsWrite(request));
    std::string in;
    ReadUntil(in, [&](const std::string& s) { return s.find(until) != std::string::npos; });
    return in;
  }

  // Reads what the server sent until have() holds for it or the wait runs
  // out, servicing the port meanwhile.
  bool ReadUntil(std::string& in, const std::function<bool(const std::string&)>& have,
                 int deadlineMs = kWaitMs) {
    bool ended = false;
    const auto read = [&] {
      char buffer[4096];
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n > 0) in.append(buffer, static_cast<std::size_t>(n));
      if (n <= 0 && !Retry(n)) ended = true;
      return have(in) || ended;
    };
    return Pump(read, deadlineMs) && have(in);
  }

  void UpgradeTls() {
    const std::string upgrade = Exchange(UpgradeRequest("/kest"), "\r\n\r\n");
    EXPECT_EQ(StatusLine(upgrade), "HTTP/1.1 101 Switching Protocols");
    ASSERT_TRUE(Pump([&] { return host.owners.size() == 1; }));
  }

  SSL_CTX* tls = nullptr;
  SSL* ssl = nullptr;
  // For the tests that wait on one, as the server does; outlives the port.
  EpollReadinessPosix readiness;
};

// https and wss on the same port.
TEST_F(WebPortTlsTest, SpeaksTlsWithAGivenCertificate) {
  StartTls();
  const std::string status = Exchange("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "}\n");
  EXPECT_EQ(StatusLine(status), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(status), "{\"users\": 2}\n");
  UpgradeTls();
  ASSERT_TRUE(TlsWrite(ClientFrame(2, kMessage)));
  NetBuffer received;
  ASSERT_TRUE(Pump([&] { return Connection(0)->Read(received) == kOk && received.Length() > 0; }));
  EXPECT_EQ(Bytes(received.Data(), received.Data() + received.Length()), kMessage);
}

// Messages that arrive together in one TLS record wait decrypted inside the
// library, where no socket event reports them. Waiting on the readiness source
// as the server's loop does, each is still handed over, with nothing more from
// the client: small ones, and ones of a kilobyte and a half (which made the
// library's loop spin for good while reading on the connection was paused).
TEST_F(WebPortTlsTest, MessagesDecryptedTogetherAreAllHandledWithoutMoreTraffic) {
  ASSERT_TRUE(readiness.Open());
  StartTls(&readiness);
  UpgradeTls();
  TCPSocket* connection = Connection(0);
  constexpr int kMessages = 8;
  int round = 0;
  for (const std::int32_t body : {static_cast<std::int32_t>(kMessage.size()) - 6, 1500}) {
    SCOPED_TRACE(body);
    Bytes shape = kMessage;
    if (body != static_cast<std::int32_t>(kMessage.size()) - 6) {
      shape = {0x61,
               0,
               0,
               0,
               static_cast<std::uint8_t>(body >> 8),
               static_cast<std::uint8_t>(body & 0xFF)};
      shape.resize(static_cast<std::size_t>(body) + 6, 0x20);
    }
    std::string together;
    for (int i = 0; i < kMessages; ++i) {
      Bytes message = shape;
      message.back() = static_cast<std::uint8_t>(round * kMessages + i);
      together += ClientFrame(2, message);
    }
    ASSERT_TRUE(TlsWrite(together));
    // Each message read is sent back; the client only reads from here on.
    int handled = 0;
    std::string in;
    std::vector<int> replies;
    ASSERT_TRUE(ReadUntil(
        in,
        [&](const std::string&) {
          NetBuffer received;
          if (connection->Read(received) == kOk && received.Length() > 0) {
            EXPECT_EQ(received.Length(), static_cast<std::int32_t>(shape.size()));
            EXPECT_EQ(received.Data()[received.Length() - 1], round * kMessages + handled);
            ++handled;
            EXPECT_EQ(connection->Send(received), kOk);
          }
          std::string rest = in;
          Frame frame;
          replies.clear();
          while (TakeFrame(rest, frame)) replies.push_back(frame.payload.back());
          return static_cast<int>(replies.size()) == kMessages;
        },
        30000))
        << handled << " of " << kMessages << " handled";
    for (int i = 0; i < kMessages; ++i) {
      EXPECT_EQ(replies[static_cast<std::size_t>(i)], round * kMessages + i);
    }
    ++round;
  }
}

// Reading is never paused over TLS, so what a client sends ahead of the
// server's reading is bounded instead: past a few of the largest messages the
// connection is closed (1008, which the client may not see when the unread
// rest of its flood makes the close a reset), holding no more than that.
TEST_F(WebPortTlsTest, ClientFarAheadOfTheReadingIsClosed) {
  ASSERT_TRUE(readiness.Open());
  StartTls(&readiness);
  UpgradeTls();
  constexpr std::int32_t kBody = 60000;
  Bytes message = {0x61,
                   0,
                   0,
                   0,
                   static_cast<std::uint8_t>(kBody >> 8),
                   static_cast<std::uint8_t>(kBody & 0xFF)};
  message.resize(kBody + 6, 0x20);
  std::string flood;
  // Six megabytes, more than four of the largest messages (1 MiB here).
  for (int i = 0; i < 100; ++i) flood += ClientFrame(2, message);
  (void)TlsWrite(flood);  // the server may close before it has all of it
  ASSERT_TRUE(Pump([&] { return host.closed.size() == 1; }));
  const auto* connection = static_cast<const WebSocketConnection*>(Connection(0));
  EXPECT_LE(connection->Unread(), std::size_t{4} * ((1 << 20) + 6));
  std::string in;
  int code = 0;
  (void)ReadUntil(in, [&](const std::string& got) {
    std::string rest = got;
    Frame frame;
    while (TakeFrame(rest, frame)) {
      if (frame.opcode == 8) code = frame.CloseCode();
    }
    return code != 0;
  });
  if (code != 0) {
    EXPECT_EQ(code, 1008);
  }
}

TEST(WebPortStart, RefusesWhatItCannotUse) {
  FakeHost host;
  const fs::path dir = fs::temp_directory_path() / ("kest-tls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "junk.pem") << "not a certificate\n";
  struct Row {
    const char* name;
    WebPortSettings settings;
    const char* why;
  };
  WebPortSettings missing;
  missing.certificate = (dir / "none.pem").string();
  missing.privateKey = (dir / "none.key").string();
  WebPortSettings half;
  half.certificate = (dir / "junk.pem").string();
  WebPortSettings junk;
  junk.certificate = junk.privateKey = (dir / "junk.pem").string();
  WebPortSettings address;
  address.bindAddress = "not-an-address";
  const Row rows[] = {
      {"missing certificate", missing, "cannot read "},
      {"certificate without key", half, "tlscertificate and tlskey must be given together"},
      {"a file that is no certificate", junk, "cannot open the HTTP port 0"},
      {"bad address", address, "not-an-address is not an IPv4 address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WebPort port(host);
    std::string why;
    EXPECT_EQ(port.Start(row.settings, why), ErrNetStart);
    EXPECT_EQ(why.rfind(row.why, 0), 0u) << why;
  }
  fs::remove_all(dir);
}

TEST(WebPortStart, APortInUseIsAFailedStart) {
  FakeHost host;
  WebPort first(host);
  WebPortSettings settings;
  settings.bindAddress = "127.0.0.1";
  std::string why;
  ASSERT_EQ(first.Start(settings, why), kOk) << why;
  settings.port = first.ListeningPort();
  WebPort second(host);
  EXPECT_EQ(second.Start(settings, why), ErrNetStart);
  EXPECT_EQ(why.rfind("cannot open the HTTP port " + std::to_string(settings.port), 0), 0u) << why;
}

}  // namespace
}  // namespace kest::net
