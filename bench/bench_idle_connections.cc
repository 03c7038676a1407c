// bench-deps: kest_net_platform
// What idle connections cost a poll. For 1000 and 5000 clients connected on
// 127.0.0.1 that send nothing, it times the manager's Service() and one read
// attempt per connection (what each user's service step does every poll), and,
// for comparison, the same pass when every read attempt asks the system.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "foundation/b_string.h"
#include "foundation/log_message.h"
#include "foundation/net_buffer.h"
#include "net/connection_host.h"
#include "net/platform/descriptor_limit.h"
#include "net/platform/tcp_manager_posix.h"
#include "net/socket_owner.h"
#include "net/tcp_socket.h"

namespace {

using kest::BString;
using kest::Code;
using kest::NetBuffer;
using namespace kest::net;
using Clock = std::chrono::steady_clock;

// Pairs one accepted socket with its read buffer. The host owns this object and the socket gets
// only a raw pointer to it, so that pointer has to be cleared before the object goes.
struct Owner : SocketOwner {
  NetBuffer receiveBuffer;
  TCPSocket* socket = nullptr;
};

class BenchHost : public ConnectionHost {
 public:
  Code AcceptClient(TCPSocket& socket) override {
    auto owner = std::make_unique<Owner>();
    owner->socket = &socket;
    // The raw pointer stays valid when the vector below grows, because moving a unique_ptr does
    // not move the Owner it points to.
    socket.SetOwner(owner.get());
    (void)owner->receiveBuffer.Reserve(2048);
    // The size of this vector is the number of accepted connections, which Run compares with the
    // number of clients opened.
    owners.push_back(std::move(owner));
    return kest::kOk;
  }
  // Only counts. Run reads the count before it recycles the sockets, so a close seen there
  // happened while the clients should have been idle.
  void ConnectionClosed(SocketOwner*) override { ++closed; }
  void EnableLogFile(bool) override {}
  void TimeStamp(BString& out) override { out.Assign("bench"); }

  std::vector<std::unique_ptr<Owner>> owners;
  int closed = 0;
};

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Returns a descriptor the caller must close, or -1. The connect does not block, so EINPROGRESS
// counts as success: the thread that opens clients also has to run the manager that accepts them.
int OpenClient(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Run(int count) {
  // Declared before the manager, so it is destroyed after it and the manager's reference to the
  // host stays valid.
  BenchHost host;
  TCPManagerPosix manager(host, count, 0, BString("127.0.0.1"));
  if (manager.Start() != kest::kOk) return false;
  // Start alone does not reach the listening state; Service has to be called until it does. The
  // bound, 1010 polls for 1000 clients, stops a stuck manager from hanging the run.
  for (int i = 0; i < count + 10 && manager.GetState() != TCPManager::kListening; ++i) {
    if (manager.Service() != kest::kOk) return false;
  }
  if (manager.GetState() != TCPManager::kListening) {
    std::fprintf(stderr, "the manager did not reach its listening state\n");
    return false;
  }
  const int port = manager.ListeningPort();

  // The listener's backlog is 5: keep only a few connection attempts ahead of
  // the accepts, or the system drops them and the clients retry a second later.
  std::vector<int> clients;
  // Ends the loop when accepts stall; the count check after it then reports how many got through.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (static_cast<int>(host.owners.size()) < count && Clock::now() < deadline) {
    // With 10 opened and 7 accepted the gap is 3, so one more opens; at 11 the gap is 4 and the
    // loop waits for Service. The casts keep the subtraction signed.
    while (static_cast<int>(clients.size()) < count &&
           static_cast<int>(clients.size()) - static_cast<int>(host.owners.size()) < 4) {
      int fd = OpenClient(port);
      if (fd < 0) {
        std::fprintf(stderr, "client socket failed: errno %d\n", errno);
        return false;
      }
      clients.push_back(fd);
    }
    if (manager.Service() != kest::kOk) return false;
  }
  if (static_cast<int>(host.owners.size()) < count) {
    std::fprintf(stderr, "only %zu of %d clients were accepted\n", host.owners.size(), count);
    return false;
  }

  const int polls = 2000;
  // Untimed polls, so that work left over from the accepts does not count in the measurement.
  for (int i = 0; i < 100; ++i) (void)manager.Service();
  Clock::duration service{}, reads{};
  for (int i = 0; i < polls; ++i) {
    auto t0 = Clock::now();
    (void)manager.Service();
    auto t1 = Clock::now();
    // The flush is timed along with the read, so the figure printed for read attempts covers both
    // calls.
    for (auto& owner : host.owners) {
      (void)owner->socket->FlushOverflow();
      (void)owner->socket->Read(owner->receiveBuffer);
    }
    auto t2 = Clock::now();
    service += t1 - t0;
    reads += t2 - t1;
  }

  // The same read pass when every attempt is a receive call that would block.
  const int syscallPolls = 200;
  std::uint8_t scratch[TCPSocket::kReceiveScratchSize];
  long unexpected = 0;
  auto s0 = Clock::now();
  for (int i = 0; i < syscallPolls; ++i) {
    for (auto& owner : host.owners) {
      // Goes straight to the descriptor, past TCPSocket::Read. An idle connection gives -1; a
      // result of 0 means the peer closed, so it counts as unexpected just as data does.
      if (::recv(owner->socket->GetHandle(), scratch, sizeof scratch, MSG_DONTWAIT) >= 0)
        ++unexpected;
    }
  }
  auto syscalls = Clock::now() - s0;

  // Each total is divided by its own number of passes, 2000 or 200. If the reads took 40,000 us in
  // all for 1000 clients, that prints 20 us per poll and 20 ns each.
  std::printf(
      "%5d idle connections: Service %8.2f us/poll, read attempts %8.2f us/poll "
      "(%5.1f ns each); with a receive call per attempt %9.2f us/poll\n",
      count, Micros(service) / polls, Micros(reads) / polls, Micros(reads) * 1000.0 / polls / count,
      Micros(syscalls) / syscallPolls);
  // Only a warning: the figures are already printed and Run still returns true.
  if (unexpected != 0 || host.closed != 0) {
    std::fprintf(stderr, "idle clients were not idle (%ld reads, %d closes)\n", unexpected,
                 host.closed);
  }

  // Both links between socket and owner are cut before the socket is recycled, so it keeps no
  // pointer to an Owner that the host will free.
  for (auto& owner : host.owners) {
    TCPSocket* socket = owner->socket;
    owner->socket = nullptr;
    socket->SetOwner(nullptr);
    (void)manager.Recycle(socket);
  }
  manager.CloseAll();
  for (int fd : clients) ::close(fd);
  return true;
}

}  // namespace

int main() {
  kest::FillPlaceholders();
  std::int64_t soft = 0;
  if (RaiseDescriptorLimit(soft) != kest::kOk)
    std::fprintf(stderr, "could not raise the descriptor limit\n");
  std::printf("descriptor limit: %lld\n", static_cast<long long>(soft));
  for (int count : {1000, 5000}) {
    // Each client needs two descriptors here: the server's and its own.
    if (soft < 2LL * count + 64) {
      // 1000 clients need a limit of 2064 and 5000 need 10064, so a limit of 4096 runs the first
      // size and skips the second. A skipped size does not make the exit status a failure.
      std::printf("%5d idle connections: skipped, the descriptor limit is too low\n", count);
      continue;
    }
    if (!Run(count)) return 1;
  }
  return 0;
}
