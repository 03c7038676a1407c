// LoopbackServer: a stand-in server for client tests. It listens on an
// ephemeral port of 127.0.0.1, accepts one connection on its own thread and
// runs the test's script on it, then closes it. The script reports through
// variables it captured; read them only after Join (or destruction). Every
// wait in here is bounded, so a broken client fails a test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace kest::client::testing {

class LoopbackServer {
 public:
  using Script = std::function<void(int fd)>;
  static constexpr int kWaitMs = 5000;

  explicit LoopbackServer(Script script) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = LoopbackAddress(0);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    socklen_t len = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);
    port = ntohs(address.sin_port);
    worker = std::thread([this, script = std::move(script)] {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, kWaitMs) != 1) return;
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      script(fd);
      ::close(fd);
    });
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { Join(); }

  std::uint16_t Port() const { return port; }

  void Join() {
    if (worker.joinable()) worker.join();
    if (listener >= 0) ::close(listener);
    listener = -1;
  }

  // A port on which nothing listens (bound for a moment, then released).
  static std::uint16_t UnusedPort() {
    return static_cast<std::uint16_t>(kest::testing::FreeLoopbackPort());
  }

  // Reads one whole frame (61 00, 32-bit length, body); false on a time-out,
  // the end of the stream or a bad frame mark.
  static bool ReadMessage(int fd, std::vector<std::uint8_t>& out) {
    out.clear();
    if (!ReadExactly(fd, 6, out) || out[0] != 0x61 || out[1] != 0x00) return false;
    std::uint32_t n = (std::uint32_t{out[2]} << 24) | (std::uint32_t{out[3]} << 16) |
                      (std::uint32_t{out[4]} << 8) | out[5];
    return n < (1u << 24) && ReadExactly(fd, n, out);
  }

  // Writes bytes as separate TCP writes, cut before each offset in cuts,
  // pausing between the pieces so that they arrive apart.
  static void WriteInPieces(int fd, const std::vector<std::uint8_t>& bytes,
                            const std::vector<std::size_t>& cuts, int pauseMs = 10) {
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
      if (to > from) WriteAll(fd, bytes.data() + from, to - from);
      from = to;
      if (i < cuts.size()) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
  }

  static void WriteAll(int fd, const std::uint8_t* bytes, std::size_t n) {
    while (n > 0) {
      ssize_t k = ::send(fd, bytes, n, MSG_NOSIGNAL);
      if (k <= 0) return;
      bytes += k;
      n -= static_cast<std::size_t>(k);
    }
  }

  // Waits until the client closes its end (or the wait runs out); what it
  // sends meanwhile is read and dropped.
  static void WaitForClose(int fd, int timeoutMs = kWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint8_t sink[512];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1 && ::recv(fd, sink, sizeof sink, 0) <= 0) return;
    }
  }

 private:
  static sockaddr_in LoopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  static bool ReadExactly(int fd, std::size_t n, std::vector<std::uint8_t>& out) {
    std::size_t start = out.size();
    out.resize(start + n);
    std::size_t got = 0;
    while (got < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kWaitMs) != 1) return false;
      ssize_t k = ::recv(fd, out.data() + start + got, n - got, 0);
      if (k <= 0) return false;
      got += static_cast<std::size_t>(k);
    }
    return true;
  }

  int listener = -1;
  std::uint16_t port = 0;
  std::thread worker;
};

}  // namespace kest::client::testing
