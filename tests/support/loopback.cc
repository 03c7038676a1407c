#include "support/loopback.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "support/wait_until.h"

namespace kest::testing {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

int LeftMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// True when a listener could bind 127.0.0.1:port now.
bool Bindable(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = LoopbackAddress(port);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

// The lowest port the system hands out to outgoing connections.
int LowestEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  range >> low;
  return low;
}

}  // namespace

int FreeLoopbackPort() {
  // A port the system picks is one of its ephemeral ports, which any outgoing
  // connection on the machine (other tests make thousands) may take as its own
  // before the test's server binds it. Below that range a port is only taken
  // by a listener that asks for it, so the port comes from there, at random.
  constexpr int kLowest = 10000;
  const int high = LowestEphemeralPort();
  if (high - kLowest >= 1000) {
    static std::mutex lock;
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    for (int attempt = 0; attempt < 200; ++attempt) {
      int port = 0;
      {
        std::lock_guard<std::mutex> hold(lock);
        port = kLowest + static_cast<int>(random() % static_cast<unsigned>(high - kLowest));
      }
      if (Bindable(port)) return port;
    }
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

int ListenLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = LoopbackAddress(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SetSocketTimeouts(int fd, int milliseconds) {
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int ConnectLoopback(int port, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    SetSocketTimeouts(fd, timeoutMs);
    sockaddr_in address = LoopbackAddress(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    // A listener that is not up yet: try again a moment later.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  return -1;
}

bool WriteAllBytes(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool PeerClosesWithin(int fd, int milliseconds) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  char buffer[4096];
  for (;;) {
    const int left = LeftMs(deadline);
    if (left == 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
}

void CloseWithReset(int fd) {
  const linger hard{1, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

int LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

bool WaitUntilDelivered(int fd, int timeoutMs) {
  return WaitUntil(
      [fd] {
        // Bytes written but not yet acknowledged by the peer.
        int outstanding = 0;
        return ioctl(fd, SIOCOUTQ, &outstanding) == 0 && outstanding == 0;
      },
      timeoutMs);
}

namespace {

// True while /proc/net/tcp lists the socket on 127.0.0.1:port connected to
// 127.0.0.1:peerPort as established. A line reads
// "  3: 0100007F:1F90 0100007F:C350 01 ...": local and remote address and
// port in hex, then the state (01 established, 08 the peer has ended). A
// socket that was reset is no longer listed.
bool Established(int port, int peerPort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    unsigned localAddress = 0;
    unsigned localPort = 0;
    unsigned remoteAddress = 0;
    unsigned remotePort = 0;
    unsigned state = 0;
    if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X", &localAddress, &localPort,
                    &remoteAddress, &remotePort, &state) != 5) {
      continue;
    }
    if (localPort == static_cast<unsigned>(port) && remotePort == static_cast<unsigned>(peerPort)) {
      return state == 0x01;
    }
  }
  return false;
}

}  // namespace

bool WaitUntilEndArrives(int port, int clientPort, int timeoutMs) {
  return WaitUntil([&] { return !Established(port, clientPort); }, timeoutMs);
}

}  // namespace kest::testing
