/*
 * Runs a real server on the loopback address with real clients against it, in two ways.
 * LiveServerTest advances the server by polling it from the test, with a clock that moves a fixed
 * step per poll. BackgroundLiveServer polls from a worker thread by the real clock and publishes
 * the outcome of the start under stateLock. The functions at the end build messages and contents
 * byte by byte, so that tests can send what a client would not.
 */
#include "support/live_server.h"

#include <filesystem>

#include "client/value_text.h"
#include "foundation/net_buffer.h"
#include "net/platform/tcp_manager_posix.h"
#include "protocol/value_encoding.h"
#include "server/comrade.h"
#include "support/wait_until.h"

namespace kest::server::testing {

// Gives 0 if there is no connection manager or it is of another kind.
std::uint16_t LiveServer::ListeningPort() const {
  auto* manager = dynamic_cast<net::TCPManagerPosix*>(ConnectionManager());
  return manager != nullptr ? static_cast<std::uint16_t>(manager->ListeningPort()) : 0;
}

std::unique_ptr<net::TCPManager> LiveServer::CreateConnectionManager() {
  return std::make_unique<net::TCPManagerPosix>(*this, ConnectionLimit(), 0, "127.0.0.1");
}

// The configuration must be written before Start, which reads it. Listening may begin only some
// polls later, so up to 200 are allowed, 2000 ms on the server's clock. A failed ASSERT leaves
// only this helper, not the test that called it.
void LiveServerTest::StartServer(const std::string& config) {
  folder.Write("Ambly.cfg", "connectionlimit = 16\n" + config);
  ASSERT_EQ(server->Start(), kOk) << capture.Text();
  for (int i = 0; i < 200 && !server->IsListening(); ++i) Poll();
  ASSERT_TRUE(server->IsListening()) << capture.Text();
  ASSERT_NE(server->ListeningPort(), 0);
}

void LiveServerTest::Poll(int count) {
  for (int i = 0; i < count; ++i) {
    server->clock += 10;
    ASSERT_EQ(server->Poll(), kOk);
  }
}

std::unique_ptr<client::KestClient> LiveServerTest::Connect() {
  auto client = std::make_unique<client::KestClient>();
  // No polling is needed here: the system completes a TCP connection to a listening socket before
  // the server accepts it. The server learns of the client only in later polls.
  const Code code = client->Connect("127.0.0.1", server->ListeningPort(), kWaitMs);
  EXPECT_EQ(code, kOk) << client->LastError();
  if (code != kOk) return nullptr;
  return client;
}

// Uses a fixed password. A failure is recorded and gives null, which the caller has to check
// before using the client.
std::unique_ptr<client::KestClient> LiveServerTest::LogOn(const std::string& movie,
                                                          const std::string& user) {
  auto client = Connect();
  if (client == nullptr) return nullptr;
  const Code code = Run([&] { return client->Logon(movie, user, "secret"); });
  EXPECT_EQ(code, kOk) << user << " logging on to " << movie << "\n" << capture.Text();
  if (code != kOk) return nullptr;
  return client;
}

std::unique_ptr<client::KestClient> LiveServerTest::LogOn(const std::string& movie,
                                                          const std::string& user,
                                                          const std::string& password) {
  auto client = Connect();
  if (client == nullptr) return nullptr;
  const Code code = TryLogOn(*client, movie, user, password);
  EXPECT_EQ(code, kOk) << user << " logging on to " << movie << "\n" << capture.Text();
  if (code != kOk) return nullptr;
  return client;
}

// Records no failure itself, so a test can also expect a refusal.
Code LiveServerTest::TryLogOn(client::KestClient& client, const std::string& movie,
                              const std::string& user, const std::string& password) {
  return Run([&] { return client.Logon(movie, user, password); });
}

client::Message LiveServerTest::Ask(client::KestClient& client, const std::string& subject,
                                    const client::Value& value) {
  client::Message reply;
  const Code code = Run([&] {
    const Code sent = client.Command(subject, value);
    // A failed send is returned at once instead of waiting for a reply that cannot come.
    return sent != kOk ? sent : client.Await(subject, kWaitMs, reply, "System");
  });
  EXPECT_EQ(code, kOk) << "no reply to " << subject;
  return reply;
}

// Gives one line to compare, the code's description and then the printed value, "(no content)" for
// an empty reply, or "<bad>" for content that did not decode. An empty literal sends a default
// Value.
std::string LiveServerTest::AskText(client::KestClient& client, const std::string& subject,
                                    const std::string& literal) {
  const client::Message reply =
      Ask(client, subject, literal.empty() ? client::Value() : Literal(literal));
  return client::DescribeCode(reply.errorCode) + ": " +
         (reply.valueDecoded ? client::ValueText::Print(reply.value)
                             : std::string(reply.content.empty() ? "(no content)" : "<bad>"));
}

// The result of receiving is dropped, so an empty list can mean that nothing came or that
// receiving failed.
std::vector<client::Message> LiveServerTest::Drain(client::KestClient& client, int quietMs) {
  std::vector<client::Message> out;
  (void)Run([&] { return client.ReceiveAll(quietMs, out); });
  return out;
}

void LiveServerTest::PollUntilAwaiting(std::size_t count) {
  (void)kest::testing::WaitUntil([&] {
    Poll();
    return server->AwaitingLogon().size() >= count;
  });
  // The wait ends at count or more, and this then insists on the exact number, so a surplus
  // connection fails the test.
  ASSERT_EQ(server->AwaitingLogon().size(), count);
}

BackgroundLiveServer::BackgroundLiveServer(const std::string& settings, const Files& movieFiles) {
  folder.Write("Ambly.cfg", "connectionlimit = 32\nmoviecfgpath = movies/\n" + settings);
  std::filesystem::create_directory(folder.Path() / "movies");
  for (const auto& [movie, text] : movieFiles) folder.Write("movies/" + movie + ".cfg", text);
  // Set, like the files above, before the worker starts, so it needs no lock.
  server->realClock = true;
  worker = std::thread([this] { Run(); });
  std::unique_lock<std::mutex> wait(stateLock);
  // Longer than the 20 seconds Run allows for listening, so a server that never listens is
  // normally reported by Run and not by this wait running out.
  started.wait_for(wait, std::chrono::seconds(30), [this] { return ready; });
}

BackgroundLiveServer::~BackgroundLiveServer() {
  stop = true;
  // The worker uses the server and the locks, so it must be finished before the members are
  // destroyed.
  if (worker.joinable()) worker.join();
}

// kOk alone does not mean the server is reachable: if the time for listening ran out, the result
// is still kOk while Listening is false.
Code BackgroundLiveServer::StartResult() {
  std::lock_guard<std::mutex> guard(stateLock);
  return ready ? startResult : ErrFailed;
}

bool BackgroundLiveServer::Listening() {
  std::lock_guard<std::mutex> guard(stateLock);
  return ready && listening;
}

std::uint16_t BackgroundLiveServer::Port() {
  std::lock_guard<std::mutex> guard(stateLock);
  return port;
}

void BackgroundLiveServer::Run() {
  Code result = server->Start();
  bool up = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (result == kOk && !up && std::chrono::steady_clock::now() < deadline) {
    result = server->Poll();
    up = server->IsListening();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    // All four values change under one lock, so a reader that sees ready also sees the values
    // belonging to it.
    std::lock_guard<std::mutex> guard(stateLock);
    ready = true;
    listening = up;
    startResult = result;
    port = up ? server->ListeningPort() : 0;
  }
  started.notify_all();
  while (up && !stop) {
    {
      // Held for one poll at a time and released during the sleep, so a thread that takes pollLock
      // finds the server between polls.
      std::lock_guard<std::mutex> guard(pollLock);
      if (server->Poll() != kOk) break;
    }
    // The pace of the polls, not a wait for anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
}

namespace {

// Highest byte first: 258 becomes 00 00 01 02. Shifting the unsigned copy keeps negative codes
// well defined; -1 becomes FF FF FF FF.
void PutInt32(std::vector<std::uint8_t>& out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(u >> shift));
}

// Written by hand rather than with the server's own builder, so that texts may
// hold any byte, NUL included.
void PutWireString(std::vector<std::uint8_t>& out, const std::string& text) {
  // The length leaves out the padding byte that makes an odd text even: "bob" becomes 00 00 00 03,
  // its three letters, then 00.
  PutInt32(out, static_cast<std::int32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  if (text.size() & 1) out.push_back(0);
}

}  // namespace

std::vector<std::uint8_t> MessageBytes(Code errorCode, const std::string& subject,
                                       const std::string& senderID,
                                       const std::vector<std::string>& recipients,
                                       const std::vector<std::uint8_t>& content) {
  // The last four of these six bytes hold the length, filled in below once the rest is built.
  std::vector<std::uint8_t> out = {0x61, 0x00, 0, 0, 0, 0};
  PutInt32(out, errorCode);
  PutWireString(out, subject);
  PutWireString(out, senderID);
  PutInt32(out, static_cast<std::int32_t>(recipients.size()));
  for (const std::string& name : recipients) PutWireString(out, name);
  // Appended as it is, without length or padding, so the caller must pass content already encoded.
  out.insert(out.end(), content.begin(), content.end());
  // Counts what follows the six header bytes. Subject "Note", sender "bob", no recipients and no
  // content give 4 + 8 + 8 + 4 = 24, stored as 00 00 00 18.
  const auto length = static_cast<std::uint32_t>(out.size() - 6);
  for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  return out;
}

// A text that does not parse is recorded as a failure of the test, which still goes on with the
// value.
client::Value Literal(const std::string& text) {
  client::Value value;
  std::string error;
  EXPECT_EQ(client::ValueText::Parse(text, value, error), kOk) << text << ": " << error;
  return value;
}

std::vector<std::uint8_t> StringContent(const std::string& text) {
  NetBuffer out;
  // Passed as a C string, so the text ends at its first NUL, unlike the texts given to
  // MessageBytes.
  EXPECT_EQ(protocol::PutStringValue(out, text.c_str()), kOk);
  return {out.Data(), out.Data() + out.Length()};
}

}  // namespace kest::server::testing
