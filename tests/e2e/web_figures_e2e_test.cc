// The real kest-server program with its HTTP port: clients on TCP and on
// WebSocket drive traffic, /metrics and /status show every figure moving with
// it, and the two transports share one "connectionlimit".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/kest_client.h"
#include "client/message.h"
#include "client/value.h"
#include "e2e/server_process_support.h"
#include "foundation/error_codes.h"
#include "foundation/net_buffer.h"
#include "net/web/web_socket_frames.h"
#include "protocol/logon_request.h"
#include "protocol/wire_message.h"
#include "support/server_scope.h"
#include "support/table_builder.h"
#include "support/wait_until.h"

namespace kest::server {
namespace {

using client::KestClient;
using client::Value;
using kest::testing::CreateTable;
using net::testing::ClientFrame;
using net::testing::Frame;
using net::testing::TakeFrame;
using net::testing::UpgradeRequest;
using testing::ConnectLoopback;
using testing::FreeLoopbackPort;
using testing::ServerChild;
using testing::TempFolder;
using Bytes = std::vector<std::uint8_t>;

const char* kBinary = KEST_BINARY_DIR "/apps/kest-server/kest-server";
const char* kRejected = "* Connection rejected since server has no more connections.\n";
constexpr int kWaitMs = 10000;

Bytes BytesOf(const NetBuffer& buffer) {
  return Bytes(buffer.Data(), buffer.Data() + buffer.Length());
}

// A whole protocol message from sender to the recipients, a String as content.
Bytes MessageBytes(const std::string& sender, const std::vector<std::string>& recipients,
                   const std::string& subject, const std::string& text) {
  NetBuffer content;
  EXPECT_EQ(Value::String(text).Encode(content), kOk);
  std::vector<BString> to;
  for (const std::string& r : recipients) to.emplace_back(r.c_str());
  NetBuffer out;
  EXPECT_EQ(protocol::WireMessage::BuildInto(out, kOk, BString(subject.c_str()),
                                             BString(sender.c_str()), to, content),
            kOk);
  return BytesOf(out);
}

// Reads from fd until have() holds for what arrived, the peer closes or the
// wait runs out; true when have() holds.
template <class Have>
bool ReadUntil(int fd, std::string& in, Have have, int milliseconds = kWaitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!have(in)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) != 1) continue;
    char buffer[16384];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return have(in);
    in.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// True when the peer ends the connection (an orderly end or a reset) within
// the wait without having sent a byte.
bool EndsWithoutAByte(int fd, int milliseconds = kWaitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n > 0) return false;
    if (n == 0 || errno == ECONNRESET) return true;
  }
  return false;
}

// One GET on its own connection; the body, or empty when no whole response came.
std::string HttpGet(int port, const std::string& path) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string in;
  std::size_t bodyAt = std::string::npos;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    ReadUntil(fd, in, [&](const std::string& s) {
      const auto head = s.find("\r\n\r\n");
      if (head == std::string::npos) return false;
      const auto length = s.find("content-length: ");
      if (length == std::string::npos || length > head) return false;
      bodyAt = head + 4;
      return s.size() >= bodyAt + std::stoul(s.substr(length + 16));
    });
  }
  ::close(fd);
  return bodyAt == std::string::npos ? std::string() : in.substr(bodyAt);
}

// The text exposition as a map from each sample's name and labels, exactly as
// written, to its value.
using Samples = std::map<std::string, double>;

// The sample's value; -1 when it is missing.
double Sample(const Samples& samples, const std::string& name) {
  const auto at = samples.find(name);
  return at == samples.end() ? -1 : at->second;
}

Samples ParseMetrics(const std::string& text) {
  Samples out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

// The number after the last of the keys, each looked for after the one
// before it: ("traffic", "tcp", "bytesSent") in our own layout of /status.
// -1 when a key is missing.
double JsonNumber(const std::string& json, const std::vector<std::string>& keys) {
  std::size_t at = 0;
  for (const std::string& key : keys) {
    at = json.find("\"" + key + "\": ", at);
    if (at == std::string::npos) return -1;
    at += key.size() + 4;
  }
  return std::stod(json.substr(at));
}

// A WebSocket client of the test's own on a blocking socket.
class WebSocketClient {
 public:
  ~WebSocketClient() {
    if (fd >= 0) ::close(fd);
  }
  // Connects and asks for the upgrade on /kest; the response's first line.
  // A receive buffer, when given, is set before connecting.
  std::string Open(int port, int receiveBuffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    if (!Write(UpgradeRequest("/kest"))) return {};
    ReadUntil(fd, in, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    const auto head = in.find("\r\n\r\n");
    if (head == std::string::npos) return in;
    const std::string status = in.substr(0, in.find("\r\n"));
    in.erase(0, head + 4);
    return status;
  }
  bool Write(const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool Send(const Bytes& message) { return Write(ClientFrame(2, message)); }
  // The next frame; opcode -1 when none came in time.
  Frame Next(int milliseconds = kWaitMs) {
    Frame frame;
    ReadUntil(
        fd, in, [&](std::string& s) { return TakeFrame(s, frame); }, milliseconds);
    return frame;
  }
  // Logs on; the code of the reply, ErrFailed when none came.
  Code Logon(const std::string& movie, const std::string& user) {
    NetBuffer request;
    if (protocol::BuildLogonRequest(request, BString(movie.c_str()), BString(user.c_str()),
                                    BString("pw"),
                                    BString(protocol::kDefaultEncryptionKey)) != kOk ||
        !Send(BytesOf(request))) {
      return ErrFailed;
    }
    const Frame reply = Next();
    if (reply.opcode != 2 || reply.payload.size() < 10) return ErrFailed;
    return static_cast<Code>(std::uint32_t{reply.payload[6]} << 24 |
                             std::uint32_t{reply.payload[7]} << 16 |
                             std::uint32_t{reply.payload[8]} << 8 | reply.payload[9]);
  }
  // A normal close from this side, then the end of the socket.
  void Close() {
    (void)Write(ClientFrame(8, {0x03, 0xE8}));
    ::shutdown(fd, SHUT_WR);
    std::string rest;
    ReadUntil(
        fd, rest, [](const std::string&) { return false; }, 2000);
    ::close(fd);
    fd = -1;
  }

  int fd = -1;
  std::string in;
};

class WebFiguresTest : public ::testing::Test {
 protected:
  void Start(const std::string& extra) {
    tcpPort = FreeLoopbackPort();
    do {
      webPort = FreeLoopbackPort();
    } while (webPort == tcpPort);
    ASSERT_GT(tcpPort, 0);
    ASSERT_GT(webPort, 0);
    folder.Write("Ambly.cfg", "serverport = " + std::to_string(tcpPort) +
                                  "\nbindaddress = 127.0.0.1\nwebsocketport = " +
                                  std::to_string(webPort) + "\n" + extra);
    server = std::make_unique<ServerChild>(kBinary, folder.Path().string());
    ASSERT_TRUE(server->WaitFor("# Listening on 127.0.0.1:" + std::to_string(tcpPort) + ".\n"))
        << server->Output();
    ASSERT_TRUE(server->WaitFor("on 127.0.0.1:" + std::to_string(webPort))) << server->Output();
  }
  void TearDown() override {
    if (server) (void)server->Stop(SIGTERM);
  }

  Samples Metrics() { return ParseMetrics(HttpGet(webPort, "/metrics")); }
  std::string Status() { return HttpGet(webPort, "/status"); }
  // Reads /metrics until the sample has the value; the last value read.
  double WaitForSample(const std::string& name, double value) {
    double seen = -1;
    kest::testing::WaitUntil([&] {
      seen = Sample(Metrics(), name);
      return seen == value;
    });
    return seen;
  }
  // Waits until the server's output holds text count times; the count then.
  std::size_t WaitForCount(const std::string& text, std::size_t count) {
    kest::testing::WaitUntil([&] { return server->Count(text) >= count; });
    return server->Count(text);
  }

  std::unique_ptr<KestClient> LogOnTcp(const std::string& user) {
    auto c = std::make_unique<KestClient>();
    const Code connected = c->Connect("127.0.0.1", static_cast<std::uint16_t>(tcpPort));
    if (connected != kOk) {
      ADD_FAILURE() << "connect: " << c->LastError() << "\n" << server->Output();
      return nullptr;
    }
    const Code logon = c->Logon("chat", user, "pw", protocol::kDefaultEncryptionKey, kWaitMs);
    if (logon != kOk) {
      ADD_FAILURE() << "logon of " << user << ": " << logon << "\n" << server->Output();
      return nullptr;
    }
    return c;
  }
  // Sends a command and waits for its reply; the reply's code.
  static Code Ask(KestClient& c, const std::string& subject, const Value& value = Value()) {
    client::Message reply;
    if (c.Command(subject, value) != kOk) return ErrFailed;
    if (c.Await(subject, kWaitMs, reply, "System") != kOk) return ErrFailed;
    return reply.errorCode;
  }

  TempFolder folder;
  int tcpPort = 0;
  int webPort = 0;
  std::unique_ptr<ServerChild> server;
};

// The change of every figure a step makes, step by step; then /status holds
// the same figures as /metrics.
TEST_F(WebFiguresTest, EveryFigureFollowsTheTrafficOfBothTransports) {
  CreateTable("people.dbf", {{"NAME", 'C', 10}}, {}, {{"amy"}, {"wendy"}});
  Start("connectionlimit = 10\ndatabases = people.dbf\n");

  const Samples idle = Metrics();
  for (const char* name :
       {"kest_connections{transport=\"tcp\"}", "kest_connections{transport=\"websocket\"}",
        "kest_users", "kest_movies", "kest_groups", "kest_deliveries_total",
        "kest_send_overflow_dropped_messages_total{transport=\"tcp\"}",
        "kest_send_overflow_dropped_messages_total{transport=\"websocket\"}",
        "kest_messages_received_total{transport=\"tcp\"}"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(idle.count(name), 1u);
    EXPECT_EQ(idle.at(name), 0);
  }
  EXPECT_EQ(idle.at("kest_connection_limit"), 10);

  auto amy = LogOnTcp("amy");
  ASSERT_NE(amy, nullptr);
  WebSocketClient wendy;
  ASSERT_EQ(wendy.Open(webPort), "HTTP/1.1 101 Switching Protocols");
  ASSERT_EQ(wendy.Logon("chat", "wendy"), kOk);
  const Samples on = Metrics();
  EXPECT_EQ(on.at("kest_connections{transport=\"tcp\"}"), 1);
  EXPECT_EQ(on.at("kest_connections{transport=\"websocket\"}"), 1);
  EXPECT_EQ(on.at("kest_users"), 2);
  EXPECT_EQ(on.at("kest_movies"), 1);
  EXPECT_EQ(on.at("kest_groups"), 1);  // @AllUsers
  EXPECT_EQ(on.at("kest_movie_users{movie=\"chat\"}"), 2);
  EXPECT_EQ(on.at("kest_messages_received_total{transport=\"tcp\"}"), 1);  // the logons
  EXPECT_EQ(on.at("kest_messages_received_total{transport=\"websocket\"}"), 1);

  // Three messages from TCP to the WebSocket user: in on one transport, out
  // on the other, the same bytes, three deliveries.
  const Bytes toWendy = MessageBytes("amy", {"wendy"}, "chat", "hello over there");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(amy->SendRaw(toWendy), kOk);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(wendy.Next().payload, toWendy);
  // Two the other way.
  const Bytes toAmy = MessageBytes("wendy", {"amy"}, "chat", "and back");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(wendy.Send(toAmy));
  std::vector<client::Message> got;
  ASSERT_EQ(amy->ReceiveCount(2, kWaitMs, got), kOk);
  const Samples moved = Metrics();
  const auto delta = [&](const std::string& name) { return moved.at(name) - on.at(name); };
  const double n = static_cast<double>(toWendy.size());
  const double m = static_cast<double>(toAmy.size());
  EXPECT_EQ(delta("kest_messages_received_total{transport=\"tcp\"}"), 3);
  EXPECT_EQ(delta("kest_received_bytes_total{transport=\"tcp\"}"), 3 * n);
  EXPECT_EQ(delta("kest_messages_sent_total{transport=\"websocket\"}"), 3);
  EXPECT_EQ(delta("kest_sent_bytes_total{transport=\"websocket\"}"), 3 * n);
  EXPECT_EQ(delta("kest_messages_received_total{transport=\"websocket\"}"), 2);
  EXPECT_EQ(delta("kest_received_bytes_total{transport=\"websocket\"}"), 2 * m);
  EXPECT_EQ(delta("kest_messages_sent_total{transport=\"tcp\"}"), 2);
  EXPECT_EQ(delta("kest_sent_bytes_total{transport=\"tcp\"}"), 2 * m);
  EXPECT_EQ(delta("kest_deliveries_total"), 5);
  EXPECT_GT(delta("kest_poll_duration_seconds_count"), 0);

  // A group, a refused logon, and database commands with each kind of result.
  ASSERT_EQ(Ask(*amy, "JoinGroup", Value::String("@team")), kOk);
  KestClient twin;
  ASSERT_EQ(twin.Connect("127.0.0.1", static_cast<std::uint16_t>(tcpPort)), kOk);
  // A user name past the longest one taken.
  const Code refused = twin.Logon("chat", std::string(1100, 'x'), "pw");
  ASSERT_NE(refused, kOk);
  EXPECT_EQ(Ask(*amy, "GetRecordCount"), ErrNoDatabase);
  // Not a name at all: no reply; the next command's reply shows it has run.
  ASSERT_EQ(amy->Command("SelectDatabase", Value::Integer(5)), kOk);
  EXPECT_EQ(Ask(*amy, "SelectDatabase", Value::List()), ErrArgCount);
  EXPECT_EQ(Ask(*amy, "SelectDatabase", Value::String("people.dbf")), kOk);
  EXPECT_EQ(Ask(*amy, "GetRecordCount"), kOk);
  const Samples after = Metrics();
  EXPECT_EQ(after.at("kest_groups"), 2);
  const std::string refusedLabel = CodeName(refused) != nullptr ? CodeName(refused) : "";
  EXPECT_EQ(after.at("kest_logons_refused_total{code=\"" + refusedLabel + "\"}"), 1);
  const std::map<std::string, double> commands = {
      {"GetRecordCount\",result=\"ErrNoDatabase", 1},
      {"GetRecordCount\",result=\"ok", 1},
      {"SelectDatabase\",result=\"none", 1},
      {"SelectDatabase\",result=\"ErrArgCount", 1},
      {"SelectDatabase\",result=\"ok", 1},
  };
  std::size_t rows = 0;
  for (const auto& [name, value] : after) {
    if (name.rfind("kest_database_commands_total{", 0) == 0) ++rows;
  }
  EXPECT_EQ(rows, commands.size());
  for (const auto& [labels, count] : commands) {
    const std::string name = "kest_database_commands_total{command=\"" + labels + "\"}";
    SCOPED_TRACE(name);
    ASSERT_EQ(after.count(name), 1u);
    EXPECT_EQ(after.at(name), count);
  }
  // The histogram is cumulative and ends with every poll.
  double last = 0;
  for (const char* bound :
       {"0.001", "0.002", "0.005", "0.01", "0.02", "0.05", "0.1", "0.25", "1", "+Inf"}) {
    const double count =
        after.at("kest_poll_duration_seconds_bucket{le=\"" + std::string(bound) + "\"}");
    EXPECT_GE(count, last) << bound;
    last = count;
  }
  EXPECT_EQ(last, after.at("kest_poll_duration_seconds_count"));

  // /status now: nothing moved since but the polls.
  const std::string status = Status();
  const Samples again = Metrics();
  struct Same {
    std::vector<std::string> keys;
    std::string sample;
  };
  const Same same[] = {
      {{"connections", "tcp"}, "kest_connections{transport=\"tcp\"}"},
      {{"connections", "websocket"}, "kest_connections{transport=\"websocket\"}"},
      {{"connections", "limit"}, "kest_connection_limit"},
      {{"awaitingLogon"}, "kest_awaiting_logon"},
      {{"users"}, "kest_users"},
      {{"groups"}, "kest_groups"},
      {{"traffic", "tcp", "messagesReceived"}, "kest_messages_received_total{transport=\"tcp\"}"},
      {{"traffic", "tcp", "bytesReceived"}, "kest_received_bytes_total{transport=\"tcp\"}"},
      {{"traffic", "tcp", "messagesSent"}, "kest_messages_sent_total{transport=\"tcp\"}"},
      {{"traffic", "tcp", "bytesSent"}, "kest_sent_bytes_total{transport=\"tcp\"}"},
      {{"traffic", "tcp", "sendOverflowDrops"},
       "kest_send_overflow_dropped_messages_total{transport=\"tcp\"}"},
      {{"traffic", "websocket", "messagesReceived"},
       "kest_messages_received_total{transport=\"websocket\"}"},
      {{"traffic", "websocket", "bytesReceived"},
       "kest_received_bytes_total{transport=\"websocket\"}"},
      {{"traffic", "websocket", "messagesSent"},
       "kest_messages_sent_total{transport=\"websocket\"}"},
      {{"traffic", "websocket", "bytesSent"}, "kest_sent_bytes_total{transport=\"websocket\"}"},
      {{"traffic", "websocket", "sendOverflowDrops"},
       "kest_send_overflow_dropped_messages_total{transport=\"websocket\"}"},
      {{"deliveries"}, "kest_deliveries_total"},
      {{"refusedLogons", refusedLabel}, "kest_logons_refused_total{code=\"" + refusedLabel + "\"}"},
      {{"databaseCommands", "GetRecordCount", "ErrNoDatabase"},
       "kest_database_commands_total{command=\"GetRecordCount\",result=\"ErrNoDatabase\"}"},
      {{"databaseCommands", "SelectDatabase", "none"},
       "kest_database_commands_total{command=\"SelectDatabase\",result=\"none\"}"},
  };
  for (const Same& row : same) {
    SCOPED_TRACE(row.sample);
    EXPECT_EQ(JsonNumber(status, row.keys), again.at(row.sample)) << status;
  }
  EXPECT_GT(JsonNumber(status, {"pollDuration", "count"}), 0) << status;
  EXPECT_NE(status.find("{\"name\": \"chat\", \"users\": 2, \"groups\": 2, \"persistent\": false}"),
            std::string::npos)
      << status;
}

// Readers that never read lose messages; each transport counts its own.
TEST_F(WebFiguresTest, MessagesTheSendOverflowDropsAreCountedPerTransport) {
  Start("connectionlimit = 10\nsendoverflowbuffersize = 4096\n");
  auto sender = LogOnTcp("sender");
  auto tcpSink = LogOnTcp("tsink");
  ASSERT_NE(sender, nullptr);
  ASSERT_NE(tcpSink, nullptr);
  int small = 4096;
  (void)::setsockopt(tcpSink->Descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  WebSocketClient webSink;
  ASSERT_EQ(webSink.Open(webPort, small), "HTTP/1.1 101 Switching Protocols");
  ASSERT_EQ(webSink.Logon("chat", "wsink"), kOk);

  // Each message names both sinks 50 times: 100 deliveries of 16 KiB. Sent
  // until both transports have dropped some (a few megabytes fill the
  // sockets' buffers).
  std::vector<std::string> recipients(50, "tsink");
  recipients.insert(recipients.end(), 50, "wsink");
  const Bytes bulk = MessageBytes("sender", recipients, "bulk", std::string(16384, 'z'));
  const std::string tcpDrops = "kest_send_overflow_dropped_messages_total{transport=\"tcp\"}";
  const std::string webDrops = "kest_send_overflow_dropped_messages_total{transport=\"websocket\"}";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Samples m;
  while (std::chrono::steady_clock::now() < deadline) {
    m = Metrics();
    if (Sample(m, tcpDrops) > 0 && Sample(m, webDrops) > 0) break;
    ASSERT_EQ(sender->SendRaw(bulk), kOk);
  }
  EXPECT_GT(Sample(m, tcpDrops), 0);
  EXPECT_GT(Sample(m, webDrops), 0);
  EXPECT_TRUE(server->WaitFor("* Data lost sending to a connection.\n")) << server->Output();

  // Once the server has handled all it was sent, the figures stand still and
  // /status holds them too.
  Samples before;
  Samples now = Metrics();
  const auto moving = [&] {
    for (const std::string& name : {tcpDrops, webDrops, std::string("kest_deliveries_total")}) {
      if (Sample(now, name) != Sample(before, name)) return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && moving(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    before = now;
    now = Metrics();
  }
  const std::string status = Status();
  EXPECT_EQ(JsonNumber(status, {"traffic", "tcp", "sendOverflowDrops"}), Sample(now, tcpDrops))
      << status;
  EXPECT_EQ(JsonNumber(status, {"traffic", "websocket", "sendOverflowDrops"}),
            Sample(now, webDrops))
      << status;
}

// With a limit of 2, any mix of the two transports holds two clients; a
// third on either is turned away as a TCP client beyond a full pool is (the
// line; no user object; its connection ended: a TCP one at once, a WebSocket
// with 1013, try again later), and a seat freed on one serves the other.
TEST_F(WebFiguresTest, BothTransportsShareOneConnectionLimit) {
  Start("connectionlimit = 2\n");
  // The refusals: a TCP client gets nothing but the end of its stream.
  const auto tcpRefused = [&] {
    const int fd = ConnectLoopback(tcpPort);
    if (fd < 0) return false;
    const bool ended = EndsWithoutAByte(fd);
    ::close(fd);
    return ended;
  };
  const auto webRefused = [&] {
    WebSocketClient c;
    if (c.Open(webPort) != "HTTP/1.1 101 Switching Protocols") return false;
    const Frame frame = c.Next();
    return frame.opcode == 8 && frame.CloseCode() == 1013;
  };

  auto amy = LogOnTcp("amy");
  ASSERT_NE(amy, nullptr);
  auto wendy = std::make_unique<WebSocketClient>();
  ASSERT_EQ(wendy->Open(webPort), "HTTP/1.1 101 Switching Protocols");
  ASSERT_EQ(wendy->Logon("chat", "wendy"), kOk);

  EXPECT_TRUE(tcpRefused());
  EXPECT_EQ(WaitForCount(kRejected, 1), 1u);
  EXPECT_TRUE(webRefused());
  EXPECT_EQ(WaitForCount(kRejected, 2), 2u);
  EXPECT_EQ(WaitForSample("kest_users", 2), 2);

  // The WebSocket's seat, once its user has gone, takes a TCP client.
  wendy->Close();
  EXPECT_EQ(WaitForSample("kest_connections{transport=\"websocket\"}", 0), 0);
  auto bob = LogOnTcp("bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_TRUE(webRefused());
  EXPECT_TRUE(tcpRefused());
  EXPECT_EQ(WaitForCount(kRejected, 4), 4u);

  // And a TCP seat freed takes a WebSocket client.
  amy.reset();
  EXPECT_EQ(WaitForSample("kest_connections{transport=\"tcp\"}", 1), 1);
  WebSocketClient again;
  ASSERT_EQ(again.Open(webPort), "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(again.Logon("chat", "wendy"), kOk);
  EXPECT_EQ(WaitForSample("kest_users", 2), 2);
  EXPECT_EQ(server->Count(kRejected), 4u);
}

// Senders flooding a wide group keep the server busy, so it holds relayed
// messages back to share sends (a long window here, a second): they send
// until the held batches are counted, then each sends its count, and every
// member still gets every message once, each sender's in order, the last of
// them without any further input to wake the server.
TEST_F(WebFiguresTest, BusyServerHoldsWideFanOutsBackAndLosesNothing) {
  constexpr int kWindowMs = 1000, kMembers = 18, kSenders = 3, kMostMessages = 200000;
  Start("fanoutcoalescing = " + std::to_string(kWindowMs * 1000) +
        "\nsendoverflowbuffersize = 8388608\n");
  std::vector<std::unique_ptr<KestClient>> members;
  for (int i = 0; i < kMembers; ++i) {
    members.push_back(LogOnTcp("m" + std::to_string(i)));
    ASSERT_NE(members.back(), nullptr);
    ASSERT_EQ(Ask(*members.back(), "JoinGroup", Value::String("@fan")), kOk);
  }
  std::vector<std::unique_ptr<KestClient>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(LogOnTcp("s" + std::to_string(i)));
    ASSERT_NE(senders.back(), nullptr);
  }
  const double heldBefore = Sample(Metrics(), "kest_fanout_held_batches_total");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (auto& sender : senders) {
    threads.emplace_back([&sender, &stop] {
      int n = 0;
      for (; n < kMostMessages && !stop; ++n) {
        if (sender->Send({"@fan"}, "n", Value::Integer(n)) != kOk) return;
      }
      (void)sender->Send({"@fan"}, "end", Value::Integer(n));
    });
  }
  // Per member: each sender's next number, and the senders that have ended
  // with the count they sent; a failure's text.
  struct Seen {
    std::map<std::string, std::int64_t> next;
    std::map<std::string, std::int64_t> ended;
    std::string failure;
  };
  std::vector<Seen> seen(kMembers);
  for (int i = 0; i < kMembers; ++i) {
    threads.emplace_back([&, i] {
      Seen& mine = seen[static_cast<size_t>(i)];
      while (mine.ended.size() < static_cast<size_t>(kSenders) && mine.failure.empty()) {
        client::Message m;
        if (members[static_cast<size_t>(i)]->Receive(60000, m) != kOk) {
          mine.failure = "nothing more arrived";
        } else if (m.subject == "end") {
          mine.ended[m.senderID] = m.value.AsInteger();
        } else if (m.value.AsInteger() != mine.next[m.senderID]++) {
          mine.failure = "out of order from " + m.senderID;
        }
      }
    });
  }
  EXPECT_TRUE(kest::testing::WaitUntil(
      [&] { return Sample(Metrics(), "kest_fanout_held_batches_total") > heldBefore; }, 60000));
  stop = true;
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kMembers; ++i) {
    SCOPED_TRACE("member " + std::to_string(i));
    const Seen& mine = seen[static_cast<size_t>(i)];
    ASSERT_EQ(mine.failure, "");
    for (const auto& [sender, count] : mine.ended) {
      EXPECT_EQ(mine.next.count(sender) ? mine.next.at(sender) : 0, count) << "from " << sender;
    }
  }
}

}  // namespace
}  // namespace kest::server
