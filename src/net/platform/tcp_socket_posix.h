// TCPSocketPosix: a pooled connection over a non-blocking POSIX socket. It owns
// its descriptor while one is attached (Close ends it; so does destruction).
// The manager's readiness source tells it when data has arrived: a Read with
// nothing reported costs no system call and gives what a would-block receive
// gives. While its overflow holds bytes it is watched for room to write.
// What waits to be sent leaves in one sendmsg over its pieces.
// Once the peer closed or failed, every Read asks the socket again, so the end
// of the stream or the error is always seen.
#pragma once

#include <cstdint>

#include "net/platform/readiness.h"
#include "net/tcp_socket.h"

namespace kest::net {

class TCPManagerPosix;

class TCPSocketPosix : public TCPSocket, public ReadinessClient {
 public:
  TCPSocketPosix();
  ~TCPSocketPosix() override;

  [[nodiscard]] Code Read(NetBuffer& dest) override;
  [[nodiscard]] Code Close() override;
  [[nodiscard]] Code RawSend(const NetBuffer& buffer, std::int32_t& sent) override;
  // Shared messages are queued by reference and leave gathered (sendmsg).
  [[nodiscard]] Code SendShared(const SharedBytes& message) override {
    return QueueShared(message);
  }
  [[nodiscard]] Code RawSendRuns(const OutputQueue::Run* runs, std::size_t count,
                                 std::int32_t& sent) override;
  // A new handle counts as readable once, so bytes that came with the
  // connection are read without waiting for a report.
  void SetHandle(SocketHandle newHandle) override;
  SocketHandle GetHandle() const override { return handle; }

  // Data arrived: the next Read receives.
  void MarkReadable() { readable = 1; }
  // The peer closed or the socket failed and the socket no longer reports:
  // every Read from now on receives.
  void MarkFinished() {
    readable = 1;
    finished = 1;
  }
  bool IsMarkedReadable() const { return readable != 0; }
  bool PeerGone() const override { return finished != 0; }
  bool ReportsReadiness() const override { return manager != nullptr; }
  bool WantsRead() const override { return manager == nullptr || readable != 0; }

  // The manager whose readiness source reports for this connection.
  void SetManager(TCPManagerPosix* owner) { manager = owner; }
  void OnReady(std::uint32_t events) override;

 protected:
  void OverflowWaiting(bool waiting) override;

 private:
  TCPManagerPosix* manager = nullptr;
  SocketHandle handle;
  std::uint8_t readable;
  std::uint8_t finished;
};

}  // namespace kest::net
