// Helpers shared by the connection tests: a host that plays the
// server (one placeholder owner per accepted client), a scripted connection for
// the logic that needs no network, and a blocking loopback client. Every socket
// here lives on 127.0.0.1.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log_message.h"
#include "foundation/net_buffer.h"
#include "net/connection_host.h"
#include "net/socket_owner.h"
#include "net/tcp_manager.h"
#include "net/tcp_socket.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace kest::net::testing {

using kest::testing::LogCapture;

// What the server attaches to a connection; it owns nothing but its buffer.
class FakeOwner : public SocketOwner {
 public:
  NetBuffer receiveBuffer;
  TCPSocket* socket = nullptr;
};

class FakeHost : public ConnectionHost {
 public:
  explicit FakeHost(const LogCapture* capture = nullptr) : capture(capture) {}
  Code AcceptClient(TCPSocket& socket) override;
  void ConnectionClosed(SocketOwner* owner) override { closed.push_back(owner); }
  void ConnectionReady(SocketOwner* owner) override { readyReports.push_back(owner); }
  std::int32_t ConnectionsElsewhere() const override { return elsewhere; }
  void EnableLogFile(bool on) override;
  void TimeStamp(BString& out) override { out.Assign("12:34:56"); }

  // What the owner's destruction does: clear the owner, give the socket back.
  Code Drop(FakeOwner* owner, TCPManager& manager);
  FakeOwner* Owner(size_t i) { return owners.at(i).get(); }
  size_t OwnerCount() const { return owners.size(); }

  Code refuseWith = kOk;       // nonzero: AcceptClient fails with it
  std::int32_t elsewhere = 0;  // connections of another transport
  std::vector<SocketOwner*> closed;
  std::vector<SocketOwner*> readyReports;
  bool logFileOn = false;
  size_t logLengthAtEnable = 0;  // capture length when the log file was switched on

 private:
  const LogCapture* capture;
  std::vector<std::unique_ptr<FakeOwner>> owners;
};

// A connection whose network is a script: each RawSend takes at most
// `takes` bytes (appended to `wire`) or fails with `sendFails`.
class FakeConnection : public TCPSocket {
 public:
  static int destroyed;
  static std::vector<SocketHandle> closeOrder;  // handle at each Close, any connection
  ~FakeConnection() override { ++destroyed; }
  Code Read(NetBuffer&) override { return kOk; }
  Code Close() override;
  Code RawSend(const NetBuffer& buffer, std::int32_t& sent) override;
  void SetHandle(SocketHandle h) override { handle = h; }
  SocketHandle GetHandle() const override { return handle; }

  std::int32_t takes = 1 << 30;
  Code sendFails = kOk;
  std::string wire;
  std::vector<SocketHandle> closedHandles;  // handle at each Close
  int rawSends = 0;

 private:
  SocketHandle handle = kNoHandle;
};

// A blocking client socket connected to 127.0.0.1:port (receive time-out 2 s).
class LoopbackClient {
 public:
  explicit LoopbackClient(int port, int receiveBufferSize = 0);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool Connected() const { return connected; }
  int ConnectError() const { return connectError; }
  bool SendAll(const std::string& bytes);
  // One receive: bytes got, 0 at end of stream, -1 on error (errno in lastError).
  long Receive(std::string& out, size_t max = 65536);
  // The same without waiting: -1 with lastError EAGAIN when nothing is there.
  long ReceiveNow(std::string& out, size_t max = 65536);
  // Reads until end of stream or time-out; true on a clean end of stream.
  bool ReadToEnd(std::string& out);
  // Closes with a reset (linger 0) instead of an orderly close.
  void Reset();
  void Close();
  int lastError = 0;

 private:
  int fd = -1;
  bool connected = false;
  int connectError = 0;
};

// Calls step until done() holds, a millisecond apart; false when it still does
// not after timeoutMs (generous: a loaded machine, a sanitized build).
bool PollUntil(const std::function<void()>& step, const std::function<bool()>& done,
               int timeoutMs = kest::testing::kWaitDeadlineMs);

// Waits until at least count bytes wait unread on the descriptor (they have
// all arrived), at most timeoutMs; false if they never do.
bool WaitForUnreadBytes(int fd, std::int64_t count, int timeoutMs = 5000);

// n bytes of a recognisable pattern starting at seed.
std::string Pattern(size_t n, unsigned seed = 0);
void PutText(NetBuffer& buffer, const std::string& bytes);
std::string BufferText(const NetBuffer& buffer);

}  // namespace kest::net::testing
