/*
 * Gives the connection tests both ends of a connection: a host that gives each client it takes an
 * owner, and a plain socket client to talk to it. Owner and socket point at each other;
 * AcceptClient sets both links and Drop clears both before the manager gets the socket back.
 * FakeConnection stands in for the network, recording closes and sent bytes in memory. The waiting
 * helpers report a missed deadline by returning false.
 */
#include "net_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace kest::net::testing {

Code FakeHost::AcceptClient(TCPSocket& socket) {
  if (refuseWith != kOk) return refuseWith;
  auto owner = std::make_unique<FakeOwner>();
  owner->socket = &socket;
  socket.SetOwner(owner.get());
  socket.SetConnected(true);
  if (Code c = owner->receiveBuffer.Reserve(2048); c != kOk) return c;
  // The socket holds a raw pointer to the owner; the unique_ptr keeps that address fixed while the
  // vector grows.
  owners.push_back(std::move(owner));
  return kOk;
}

void FakeHost::EnableLogFile(bool on) {
  logFileOn = on;
  // Marks where the later text starts, so a test can cut off what was logged before the switch.
  if (capture != nullptr) logLengthAtEnable = capture->Text().size();
}

Code FakeHost::Drop(FakeOwner* owner, TCPManager& manager) {
  TCPSocket* socket = owner->socket;
  // Cleared first, so a second Drop of the same owner returns kOk without recycling again. The
  // owner itself stays in owners, which keeps indices and its buffer valid.
  owner->socket = nullptr;
  if (socket == nullptr) return kOk;
  socket->SetOwner(nullptr);
  return manager.Recycle(socket);
}

// No constructor resets these two, so they add up across connections until a test sets them back.
int FakeConnection::destroyed = 0;
std::vector<SocketHandle> FakeConnection::closeOrder;

Code FakeConnection::Close() {
  closedHandles.push_back(handle);
  closeOrder.push_back(handle);
  handle = kNoHandle;
  SetConnected(false);
  return kOk;
}

Code FakeConnection::RawSend(const NetBuffer& buffer, std::int32_t& sent) {
  ++rawSends;
  sent = 0;
  if (sendFails != kOk) return sendFails;
  // With takes at 4, a 10-byte buffer gives sent = 4 and wire gains the first 4 bytes; takes at 0
  // plays a full network, kOk with nothing sent.
  sent = std::min(buffer.Length(), takes);
  wire.append(reinterpret_cast<const char*>(buffer.Data()), static_cast<size_t>(sent));
  return kOk;
}

LoopbackClient::LoopbackClient(int port, int receiveBufferSize) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    connectError = errno;
    return;
  }
  // Must come before connect, because TCP settles its window scaling during the handshake.
  if (receiveBufferSize > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferSize, sizeof receiveBufferSize);
  }
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else {
    connectError = errno;
  }
}

LoopbackClient::~LoopbackClient() { Close(); }

bool LoopbackClient::SendAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE would end the test
    // program.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Appends to out, so repeated calls collect a stream; lastError changes only on failure.
long ReceiveWith(int fd, std::string& out, size_t max, int flags, int& lastError) {
  std::string chunk(max, '\0');
  ssize_t n;
  do {
    n = ::recv(fd, chunk.data(), max, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    lastError = errno;
    return -1;
  }
  out.append(chunk.data(), static_cast<size_t>(n));
  return n;
}

}  // namespace

long LoopbackClient::ReceiveNow(std::string& out, size_t max) {
  return ReceiveWith(fd, out, max, MSG_DONTWAIT, lastError);
}

long LoopbackClient::Receive(std::string& out, size_t max) {
  return ReceiveWith(fd, out, max, 0, lastError);
}

// A time-out counts as false, and out keeps what came before it. The 2 s apply to each receive,
// not to the whole read.
bool LoopbackClient::ReadToEnd(std::string& out) {
  for (;;) {
    long n = Receive(out);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

void LoopbackClient::Reset() {
  if (fd < 0) return;
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Close();
}

void LoopbackClient::Close() {
  if (fd >= 0) ::close(fd);
  // Makes a repeated Close harmless: the destructor can't close a descriptor number that has since
  // been reused.
  fd = -1;
}

bool WaitForUnreadBytes(int fd, std::int64_t count, int timeoutMs) {
  for (int waited = 0;; ++waited) {
    int unread = 0;
    // FIONREAD counts without consuming. Checking before the deadline gives even a zero time-out
    // one look.
    if (::ioctl(fd, FIONREAD, &unread) == 0 && unread >= count) return true;
    if (waited >= timeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool PollUntil(const std::function<void()>& step, const std::function<bool()>& done,
               int timeoutMs) {
  return kest::testing::WaitUntil(
      [&] {
        step();
        return done();
      },
      timeoutMs);
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // Without i / 251 the bytes would repeat every 256; with seed 1, byte 0 is 13 but byte 256 is
  // (1792 + 13 + 1) & 0xFF = 14, so a shifted block shows.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed * 13 + i / 251) & 0xFF);
  return s;
}

void PutText(NetBuffer& buffer, const std::string& bytes) {
  (void)buffer.PutBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                        static_cast<std::int32_t>(bytes.size()));
}

std::string BufferText(const NetBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.Data()),
                     static_cast<size_t>(buffer.Length()));
}

}  // namespace kest::net::testing
