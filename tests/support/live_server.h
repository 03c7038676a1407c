// The live-server harness: the real server object on real sockets of
// 127.0.0.1 (a port the system picks) in a fresh folder of its own, its log
// captured. Two ways to drive it:
// - LiveServerTest runs it in the test's own thread with a clock the test
//   sets. The test polls it: Poll for exact counts, Run to let a blocking
//   client call finish on a helper thread while the test thread keeps polling.
//   The server is touched by the test thread only; a client by one thread at a
//   time.
// - BackgroundLiveServer polls it every few milliseconds on a thread of its
//   own with the real clock, for tests whose clients simply block; Pause holds
//   the polls back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/kest_client.h"
#include "server/c_kest.h"
#include "support/server_scope.h"

namespace kest::server::testing {

class LiveServer : public CKest {
 public:
  std::uint32_t TickCount() override { return realClock ? CKest::TickCount() : clock; }
  // The port the listener was bound to; 0 before.
  std::uint16_t ListeningPort() const;
  // Far enough from 0 that "15 seconds ago" is a time.
  std::uint32_t clock = 1000000;
  // The system's clock instead of the one the test sets.
  bool realClock = false;

 protected:
  std::unique_ptr<net::TCPManager> CreateConnectionManager() override;
};

class LiveServerTest : public ::testing::Test {
 protected:
  static constexpr int kWaitMs = 3000;

  // Writes the server file (the port and address come first) and starts the
  // server, polling until it listens.
  void StartServer(const std::string& config = "");
  // Polls count times, the clock 10 ms further each time.
  void Poll(int count = 1);
  // Runs call on a helper thread, polling the server until it returns.
  template <class Call>
  auto Run(Call call) -> decltype(call()) {
    auto done = std::async(std::launch::async, call);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      Poll();
    }
    return done.get();
  }

  // A connected client; nullptr (and a test failure) when it cannot connect.
  std::unique_ptr<client::KestClient> Connect();
  // A client logged on to movie as user; nullptr (and a failure) otherwise.
  std::unique_ptr<client::KestClient> LogOn(const std::string& movie, const std::string& user);
  // A client logged on with this password; nullptr (and a failure) otherwise.
  std::unique_ptr<client::KestClient> LogOn(const std::string& movie, const std::string& user,
                                            const std::string& password);
  // The code of the logon reply (or of the wait when none came).
  Code TryLogOn(client::KestClient& client, const std::string& movie, const std::string& user,
                const std::string& password);
  // Sends a server command and returns its reply from "System"; a reply that
  // does not come fails the test and gives an empty message.
  client::Message Ask(client::KestClient& client, const std::string& subject,
                      const client::Value& value = client::Value());
  // Ask with the value written in the literal syntax (empty: the empty
  // String), the reply as one line: "0 (ok): [#NAME: \"bob\"]",
  // "ErrNotLocked 0x800414D0: [#AGE: 5]", "ErrLevel 0x800414C0: (no content)".
  std::string AskText(client::KestClient& client, const std::string& subject,
                      const std::string& literal = "");
  // Everything that reaches client until the line is quiet for quietMs.
  std::vector<client::Message> Drain(client::KestClient& client, int quietMs = 60);
  // Polls until the server holds count comrades awaiting logon.
  void PollUntilAwaiting(std::size_t count);

  TempFolder folder;
  LogCapture capture;
  ServerScope<LiveServer> server;
};

class BackgroundLiveServer {
 public:
  using Files = std::map<std::string, std::string>;

  // Writes the server file with settings and the movie files (under
  // "movies/"), starts the server on its thread and waits until it listens
  // or has failed to start.
  explicit BackgroundLiveServer(const std::string& settings, const Files& movieFiles = {});
  // Stops the polls and destroys the server.
  ~BackgroundLiveServer();
  BackgroundLiveServer(const BackgroundLiveServer&) = delete;
  BackgroundLiveServer& operator=(const BackgroundLiveServer&) = delete;

  // The result of the server's start; listening when it is 0.
  Code StartResult();
  bool Listening();
  std::uint16_t Port();
  std::string Log() const { return capture.Text(); }
  // While the lock is held the server is not polled: messages sent meanwhile
  // are all handled in the same poll.
  std::unique_lock<std::mutex> Pause() { return std::unique_lock<std::mutex>(pollLock); }

 private:
  void Run();

  TempFolder folder;
  LogCapture capture;
  ServerScope<LiveServer> server;
  std::mutex stateLock;
  std::condition_variable started;
  bool ready = false;
  bool listening = false;
  Code startResult = kOk;
  std::uint16_t port = 0;
  std::mutex pollLock;
  std::atomic<bool> stop{false};
  std::thread worker;
};

// A value written in the literal syntax ([#NAME: "bob"], 5, #x); a text that
// does not parse fails the test and gives the empty String.
client::Value Literal(const std::string& text);

// Raw bytes of a message, for feeding the server exactly what a test wants.
std::vector<std::uint8_t> MessageBytes(Code errorCode, const std::string& subject,
                                       const std::string& senderID,
                                       const std::vector<std::string>& recipients,
                                       const std::vector<std::uint8_t>& content);
// The content bytes of a String value.
std::vector<std::uint8_t> StringContent(const std::string& text);

}  // namespace kest::server::testing
