// The manager and its connections over real sockets on 127.0.0.1: start-up,
// serving up to the limit, recycling, reading in bounded steps, peer closes,
// a slow reader against the overflow limit, and a port already taken.
#include "net/platform/tcp_manager_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net/platform/epoll_readiness_posix.h"
#include "net/platform/tcp_socket_posix.h"
#include "net_test_support.h"

namespace kest::net {
namespace {

using testing::BufferText;
using testing::FakeHost;
using testing::FakeOwner;
using testing::LogCapture;
using testing::LoopbackClient;
using testing::Pattern;
using testing::PollUntil;
using testing::PutText;
using testing::WaitForUnreadBytes;

const char kRejected[] = "* Connection rejected since server has no more connections.\n";
const char kDataLost[] = "* Data lost sending to a connection.\n";

// A message of body bytes whose content starts with its sequence number
// (six digits), the rest a pattern of its own.
std::string NumberedFrame(int seq, std::int32_t body) {
  std::string text = std::to_string(100000 + seq) +
                     Pattern(static_cast<size_t>(body - 6), static_cast<unsigned>(seq));
  std::string frame("\x61\x00", 2);
  for (int shift = 24; shift >= 0; shift -= 8)
    frame.push_back(static_cast<char>((body >> shift) & 0xFF));
  return frame + text;
}

// The stream read back as numbered frames: each one whole and as sent,
// sequence numbers rising. The number of frames, or -1 at the first one that
// is not.
int WholeFramesInOrder(const std::string& got, const std::function<std::string(int)>& frameOf) {
  int frames = 0;
  int lastSeq = -1;
  size_t at = 0;
  while (at < got.size()) {
    if (got.size() - at < 12) {
      ADD_FAILURE() << "cut short at " << at;
      return -1;
    }
    const int seq = std::stoi(got.substr(at + 6, 6)) - 100000;
    const std::string frame = frameOf(seq);
    if (seq <= lastSeq || got.compare(at, frame.size(), frame) != 0) {
      ADD_FAILURE() << "frame " << seq << " (after " << lastSeq << ") broken at " << at;
      return -1;
    }
    lastSeq = seq;
    ++frames;
    at += frame.size();
  }
  return frames;
}

// The messages a log reports lost: its data-lost lines in full and those
// counted in its repeat lines.
int LostMessages(const std::string& text) {
  const std::regex repeats("Repeated ([0-9]+) more times: \\* Data lost");
  int lost = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), repeats), end; it != end; ++it) {
    lost += std::stoi((*it)[1]);
  }
  const std::string line(kDataLost);
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') ++lost;
  }
  return lost;
}

class PosixManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (manager) manager->CloseAll();
    TCPSocket::SetSendOverflowLimit(TCPSocket::kDefaultSendOverflowLimit);
  }

  void Make(std::int32_t limit, std::int32_t port = 0, const char* bindAddress = "127.0.0.1") {
    manager = std::make_unique<TCPManagerPosix>(host, limit, port, BString(bindAddress));
  }
  void Poll() { ASSERT_EQ(manager->Service(), kOk); }
  // Polls until the state is reached; the distinct states passed on the way.
  std::vector<std::int32_t> PollTo(std::int32_t state) {
    std::vector<std::int32_t> seen{manager->GetState()};
    PollUntil(
        [&] {
          Poll();
          if (seen.back() != manager->GetState()) seen.push_back(manager->GetState());
        },
        [&] { return manager->GetState() == state; });
    return seen;
  }
  void StartListening(std::int32_t limit) {
    Make(limit);
    ASSERT_EQ(manager->Start(), kOk);
    PollTo(TCPManager::kListening);
    ASSERT_EQ(manager->GetState(), TCPManager::kListening);
    port = manager->ListeningPort();
    ASSERT_GT(port, 0);
  }
  // Connects a client and polls until the manager has handed it a connection
  // (or turned it away: then the owner count does not grow).
  std::unique_ptr<LoopbackClient> Connect(int receiveBufferSize = 0) {
    auto client = std::make_unique<LoopbackClient>(port, receiveBufferSize);
    EXPECT_TRUE(client->Connected()) << client->ConnectError();
    const size_t owners = host.OwnerCount();
    const int rejected = log.Count(kRejected);
    PollUntil([&] { Poll(); },
              [&] { return host.OwnerCount() > owners || log.Count(kRejected) > rejected; });
    return client;
  }
  // Reads slowly until the socket's overflow is empty, then ends the stream
  // and reads to its end: what the server sent may still sit in its socket's
  // send buffer, waiting for the reader's window.
  void ReadAfterTheOverflow(LoopbackClient& client, TCPSocketPosix& socket, std::string& got) {
    PollUntil(
        [&] {
          client.ReceiveNow(got, 700);
          ASSERT_EQ(socket.FlushOverflow(), kOk);
        },
        [&] { return socket.OverflowLength() == 0; });
    ASSERT_EQ(::shutdown(socket.GetHandle(), SHUT_WR), 0);
    ASSERT_TRUE(client.ReadToEnd(got));
  }

  // A send buffer of 4 KB, so that a few messages fill the network.
  static bool SmallSendBuffer(int fd) {
    int small = 4096;
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
  }
  TCPSocketPosix& SocketOf(size_t owner) {
    return *static_cast<TCPSocketPosix*>(host.Owner(owner)->socket);
  }
  // Pushes bytes at the connection until the network takes no more; returns them.
  std::string FillNetwork(TCPSocketPosix& socket) {
    std::string pushed;
    NetBuffer chunk;
    PutText(chunk, Pattern(65536, 9));
    for (int i = 0; i < 1000; ++i) {
      std::int32_t sent = 0;
      EXPECT_EQ(socket.RawSend(chunk, sent), kOk);
      if (sent == 0) return pushed;
      pushed.append(reinterpret_cast<const char*>(chunk.Data()), static_cast<size_t>(sent));
    }
    ADD_FAILURE() << "the network never filled up";
    return pushed;
  }

  LogCapture log;
  FakeHost host{&log};
  std::unique_ptr<TCPManagerPosix> manager;
  int port = 0;
};

TEST_F(PosixManagerTest, StartUpAllocatesThePoolBeforeListeningAndLogsEachStep) {
  Make(10);
  ASSERT_EQ(manager->Start(), kOk);
  EXPECT_EQ(manager->GetState(), TCPManager::kCreated);
  // The lookup's answer (state 13) comes and is acted on within one poll.
  EXPECT_EQ(PollTo(TCPManager::kAllocating), (std::vector<std::int32_t>{6, 7, 10}));

  // Bound but not yet listening: the system refuses clients meanwhile.
  port = manager->ListeningPort();
  ASSERT_GT(port, 0);
  LoopbackClient early(port);
  EXPECT_FALSE(early.Connected());
  EXPECT_EQ(early.ConnectError(), ECONNREFUSED);

  EXPECT_EQ(PollTo(TCPManager::kListening), (std::vector<std::int32_t>{10, 19, 20}));
  EXPECT_EQ(log.Text(),
            "# Allocating connections.\n..\n# Allocated 10 connections.\n"
            "# 12:34:56 Waiting for incoming connections.\n");
  EXPECT_EQ(log.Text().substr(host.logLengthAtEnable),
            "# 12:34:56 Waiting for incoming connections.\n");
  EXPECT_EQ(manager->AvailableCount(), 10);
  // Started once only; a second Start leaves the listener as it was.
  EXPECT_EQ(manager->Start(), ErrNoMemory);
  EXPECT_EQ(manager->GetState(), TCPManager::kListening);
  LoopbackClient late(port);
  EXPECT_TRUE(late.Connected());
  ASSERT_TRUE(PollUntil([&] { Poll(); }, [&] { return host.OwnerCount() == 1; }));
}

// Clients that connect all at once, before the server has accepted any, all
// get through at once: the backlog is the system's, not a handful. (With a
// handful the rest wait for their connect to retry, a second or more.)
TEST_F(PosixManagerTest, ManyClientsConnectingAtOnceAreAllTakenByTheBacklog) {
  StartListening(64);
  constexpr int kClients = 40;
  std::vector<int> fds;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << errno;
  }
  // No poll of the manager meanwhile: only the backlog holds them. A generous
  // wait, far below the connect's first retry.
  std::vector<pollfd> waits;
  for (int fd : fds) waits.push_back({fd, POLLOUT, 0});
  int connected = 0;
  for (int round = 0; round < 50 && connected < kClients; ++round) {
    (void)::poll(waits.data(), waits.size(), 10);
    connected = 0;
    for (const pollfd& w : waits) {
      int error = -1;
      socklen_t length = sizeof error;
      if ((w.revents & POLLOUT) && ::getsockopt(w.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
          error == 0)
        ++connected;
    }
  }
  EXPECT_EQ(connected, kClients);
  PollUntil([&] { Poll(); }, [&] { return host.OwnerCount() == kClients; });
  EXPECT_EQ(host.OwnerCount(), static_cast<size_t>(kClients));
  for (int fd : fds) ::close(fd);
}

TEST_F(PosixManagerTest, ServesUpToTheLimitAndClosesTheNextClientAtOnce) {
  StartListening(3);
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Connect());
  ASSERT_EQ(host.OwnerCount(), 3u);
  EXPECT_EQ(log.Count(kRejected), 0);

  auto fourth = Connect();
  EXPECT_EQ(host.OwnerCount(), 3u);
  EXPECT_EQ(log.Count(kRejected), 1);
  std::string rest;
  EXPECT_TRUE(fourth->ReadToEnd(rest));
  EXPECT_EQ(rest, "");

  log.Clear();
  manager->LogStatus();
  EXPECT_EQ(log.Text(), "# Number of connections: 0 available,  3 in use.\n");
  BString address;
  SocketOf(0).FormatIPAddress(address);
  EXPECT_STREQ(address.Text(), "127.0.0.1");
  EXPECT_TRUE(SocketOf(2).IsConnected());

  // The served clients are still connected: nothing is waiting for them.
  std::string nothing;
  EXPECT_EQ(clients[0]->ReceiveNow(nothing), -1);
  EXPECT_EQ(clients[0]->lastError, EAGAIN);
}

TEST_F(PosixManagerTest, RecycledConnectionIsHandedToTheNextClient) {
  StartListening(2);
  auto first = Connect();
  ASSERT_EQ(host.OwnerCount(), 1u);
  TCPSocket* used = host.Owner(0)->socket;
  ASSERT_EQ(host.Drop(host.Owner(0), *manager), kOk);
  EXPECT_EQ(manager->AvailableCount(), 2);
  EXPECT_EQ(manager->InUseCount(), 0);
  std::string rest;
  EXPECT_TRUE(first->ReadToEnd(rest));

  auto second = Connect();
  ASSERT_EQ(host.OwnerCount(), 2u);
  EXPECT_EQ(host.Owner(1)->socket, used);
  EXPECT_TRUE(used->IsConnected());
}

TEST_F(PosixManagerTest, BurstIsReadAtMost8192BytesPerPollAndIdleReadsCostNothing) {
  StartListening(1);
  auto client = Connect();
  ASSERT_EQ(host.OwnerCount(), 1u);
  FakeOwner& owner = *host.Owner(0);
  TCPSocketPosix& socket = SocketOf(0);

  // Nothing sent yet: a read gives nothing, and after the socket said so once
  // it is not asked again until the poller reports data.
  EXPECT_EQ(socket.Read(owner.receiveBuffer), kOk);
  EXPECT_EQ(owner.receiveBuffer.Length(), 0);
  EXPECT_FALSE(socket.IsMarkedReadable());
  for (int i = 0; i < 3; ++i) Poll();
  EXPECT_FALSE(socket.IsMarkedReadable());

  const std::string burst = Pattern(20000, 5);
  ASSERT_TRUE(client->SendAll(burst));
  ASSERT_TRUE(PollUntil([&] { Poll(); }, [&] { return socket.IsMarkedReadable(); }));
  // Every byte of the burst has landed before the first read.
  ASSERT_TRUE(WaitForUnreadBytes(socket.GetHandle(), 20000));

  std::vector<std::int32_t> steps;
  PollUntil(
      [&] {
        Poll();
        std::int32_t before = owner.receiveBuffer.Length();
        ASSERT_EQ(socket.Read(owner.receiveBuffer), kOk);
        if (owner.receiveBuffer.Length() > before)
          steps.push_back(owner.receiveBuffer.Length() - before);
      },
      [&] { return owner.receiveBuffer.Length() >= 20000; });
  EXPECT_EQ(steps, (std::vector<std::int32_t>{8192, 8192, 3616}));
  EXPECT_EQ(BufferText(owner.receiveBuffer), burst);
  EXPECT_FALSE(socket.IsMarkedReadable());

  // Later bytes are reported and read as well.
  ASSERT_TRUE(client->SendAll("more"));
  ASSERT_TRUE(PollUntil([&] { Poll(); }, [&] { return socket.IsMarkedReadable(); }));
  ASSERT_EQ(socket.Read(owner.receiveBuffer), kOk);
  EXPECT_EQ(BufferText(owner.receiveBuffer), burst + "more");
}

TEST_F(PosixManagerTest, BytesSentWithTheConnectionAreReadOnTheFirstAttempt) {
  StartListening(1);
  LoopbackClient client(port);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.SendAll("hello"));
  // Accepted on this poll; the poller has not reported the socket yet.
  ASSERT_TRUE(PollUntil([&] { Poll(); }, [&] { return host.OwnerCount() == 1; }));
  FakeOwner& owner = *host.Owner(0);
  ASSERT_TRUE(WaitForUnreadBytes(owner.socket->GetHandle(), 5));
  ASSERT_EQ(owner.socket->Read(owner.receiveBuffer), kOk);
  EXPECT_EQ(BufferText(owner.receiveBuffer), "hello");
}

TEST_F(PosixManagerTest, PeerThatClosesIsReportedOnceAndRecycled) {
  StartListening(2);
  auto client = Connect();
  ASSERT_EQ(host.OwnerCount(), 1u);
  FakeOwner& owner = *host.Owner(0);
  ASSERT_TRUE(client->SendAll("bye"));
  client->Close();

  ASSERT_TRUE(PollUntil([&] { Poll(); }, [&] { return !host.closed.empty(); }));
  EXPECT_EQ(host.closed, (std::vector<SocketOwner*>{&owner}));
  for (int i = 0; i < 10; ++i) Poll();
  EXPECT_EQ(host.closed.size(), 1u);

  // What the peer sent before closing can still be read; then the end shows.
  TCPSocket& socket = *owner.socket;
  ASSERT_EQ(socket.Read(owner.receiveBuffer), kOk);
  EXPECT_EQ(BufferText(owner.receiveBuffer), "bye");
  EXPECT_EQ(socket.Read(owner.receiveBuffer), ErrNet);

  ASSERT_EQ(host.Drop(&owner, *manager), kOk);
  EXPECT_EQ(manager->AvailableCount(), 2);
  EXPECT_EQ(manager->InUseCount(), 0);
  // Both ends have closed in order: ending the socket finds nothing to complain about.
  EXPECT_EQ(log.Text().find("EndOneSocket"), std::string::npos) << log.Text();
}

TEST_F(PosixManagerTest, ResetPeerIsNotReportedClosedButItsNextReadFails) {
  StartListening(1);
  auto client = Connect();
  ASSERT_EQ(host.OwnerCount(), 1u);
  FakeOwner& owner = *host.Owner(0);
  TCPSocketPosix& socket = SocketOf(0);
  EXPECT_EQ(socket.Read(owner.receiveBuffer), kOk);  // nothing there yet
  client->Reset();

  ASSERT_TRUE(PollUntil([&] { Poll(); }, [&] { return socket.IsMarkedReadable(); }));
  for (int i = 0; i < 5; ++i) Poll();
  EXPECT_TRUE(host.closed.empty());
  EXPECT_EQ(socket.Read(owner.receiveBuffer), ErrNet);
}

TEST_F(PosixManagerTest, EndingAConnectionThePeerResetLogsEachShutdownThatFails) {
  StartListening(1);
  auto client = Connect();
  ASSERT_EQ(host.OwnerCount(), 1u);
  FakeOwner& owner = *host.Owner(0);
  TCPSocketPosix& socket = SocketOf(0);
  client->Reset();
  ASSERT_TRUE(PollUntil([&] { Poll(); }, [&] { return socket.IsMarkedReadable(); }));
  ASSERT_EQ(socket.Read(owner.receiveBuffer), ErrNet);

  // Nothing is left to shut down, and unlike an orderly close that is news:
  // both shutdowns say so.
  log.Clear();
  ASSERT_EQ(host.Drop(&owner, *manager), kOk);
  EXPECT_EQ(log.Count("* Connection function EndOneSocket() and first shutdown() error: "), 1)
      << log.Text();
  EXPECT_EQ(log.Count("* Connection function EndOneSocket() and second shutdown() error: "), 1)
      << log.Text();
  EXPECT_EQ(manager->AvailableCount(), 1);
}

TEST_F(PosixManagerTest, RecycleDrainsUnreadBytesSoBytesStillOnTheirWayArrive) {
  StartListening(1);
  auto client = Connect(4096);
  ASSERT_EQ(host.OwnerCount(), 1u);
  TCPSocketPosix& socket = SocketOf(0);
  const std::string pushed = FillNetwork(socket);  // still in the system's buffers
  ASSERT_TRUE(client->SendAll(Pattern(3000)));     // never read by the server
  ASSERT_TRUE(WaitForUnreadBytes(socket.GetHandle(), 3000));

  // Closing with unread bytes would reset the connection and throw away what
  // the client has not received yet.
  ASSERT_EQ(host.Drop(host.Owner(0), *manager), kOk);
  std::string got;
  EXPECT_TRUE(client->ReadToEnd(got)) << "errno " << client->lastError;
  EXPECT_EQ(got.size(), pushed.size());
  EXPECT_TRUE(got == pushed);
  EXPECT_EQ(log.Text().find("EndOneSocket"), std::string::npos) << log.Text();
}

TEST_F(PosixManagerTest, SlowReaderFillsTheOverflowUpToTheLimitAndGetsBytesInOrder) {
  StartListening(1);
  auto client = Connect(4096);
  ASSERT_EQ(host.OwnerCount(), 1u);
  TCPSocketPosix& socket = SocketOf(0);
  ASSERT_TRUE(SmallSendBuffer(socket.GetHandle()));

  const std::string pushed = FillNetwork(socket);
  ASSERT_FALSE(pushed.empty());
  const std::string waiting = Pattern(4095, 7);
  NetBuffer message;
  PutText(message, waiting);
  ASSERT_EQ(socket.Send(message), kOk);
  EXPECT_EQ(socket.OverflowLength(), 4095);
  EXPECT_EQ(log.Count(kDataLost), 0);

  NetBuffer one;
  PutText(one, "!");
  ASSERT_EQ(socket.Send(one), kOk);  // 4095 + 1 reaches the limit
  EXPECT_EQ(socket.OverflowLength(), 4095);
  EXPECT_EQ(log.Count(kDataLost), 1);

  // The client reads at last: everything arrives once, oldest first, and the
  // discarded byte never does.
  std::string got;
  const size_t expected = pushed.size() + waiting.size();
  PollUntil(
      [&] {
        client->ReceiveNow(got);
        ASSERT_EQ(socket.FlushOverflow(), kOk);
      },
      [&] { return got.size() >= expected && socket.OverflowLength() == 0; });
  EXPECT_EQ(socket.OverflowLength(), 0);
  ASSERT_EQ(got.size(), expected);
  EXPECT_TRUE(got == pushed + waiting);
}

// Frames larger than the overflow limit to a reader that takes a few hundred
// bytes at a time: some are turned away whole, but every frame that arrives
// arrives whole and in order, so the reader's framing never breaks.
TEST_F(PosixManagerTest, SlowReaderGetsOnlyWholeMessages) {
  StartListening(1);
  auto client = Connect(4096);
  ASSERT_EQ(host.OwnerCount(), 1u);
  TCPSocketPosix& socket = SocketOf(0);
  ASSERT_TRUE(SmallSendBuffer(socket.GetHandle()));

  constexpr int kMessages = 150;
  constexpr std::int32_t kBody = 6000;  // past the 4096-byte limit
  auto frameOf = [&](int seq) { return NumberedFrame(seq, kBody); };
  std::string got;
  for (int seq = 0; seq < kMessages; ++seq) {
    NetBuffer message;
    PutText(message, frameOf(seq));
    ASSERT_EQ(socket.Send(message), kOk);
    client->ReceiveNow(got, 700);
  }
  ReadAfterTheOverflow(*client, socket, got);

  const int frames = WholeFramesInOrder(got, frameOf);
  EXPECT_GT(frames, 0);
  // The connection ends: what its data-lost lines held back is counted now.
  // Every message either arrived whole or was told lost, once in full or in
  // a count of repeats.
  socket.ClearOverflow();
  EXPECT_EQ(frames + LostMessages(log.Text()), kMessages) << log.Text();
}

// The same with messages shared between connections, sent in turns beside
// small ones of the connection's own: pieces that leave gathered in one call
// and wait by reference still reach the reader whole and in order.
TEST_F(PosixManagerTest, SlowReaderOfSharedMessagesInTurnsGetsOnlyWholeMessages) {
  StartListening(1);
  auto client = Connect(4096);
  ASSERT_EQ(host.OwnerCount(), 1u);
  TCPSocketPosix& socket = SocketOf(0);
  ASSERT_TRUE(SmallSendBuffer(socket.GetHandle()));

  constexpr int kMessages = 300;
  auto frameOf = [&](int seq) {
    // Every third message is a small one; the others pass the 4096-byte limit.
    return NumberedFrame(seq, seq % 3 == 2 ? 40 : 2500 + 10 * (seq % 7));
  };
  std::string got;
  for (int seq = 0; seq < kMessages; seq += 3) {
    TCPSocket::BeginTurn();
    for (int i = seq; i < seq + 3; ++i) {
      auto shared = std::make_shared<NetBuffer>();
      PutText(*shared, frameOf(i));
      NetBuffer own;
      PutText(own, frameOf(i));
      ASSERT_EQ(i % 3 == 2 ? socket.Send(own) : socket.SendShared(shared), kOk);
    }
    TCPSocket::EndTurn();
    client->ReceiveNow(got, 700);
  }
  ReadAfterTheOverflow(*client, socket, got);

  const int frames = WholeFramesInOrder(got, frameOf);
  EXPECT_GT(frames, 0);
  socket.ClearOverflow();
  EXPECT_EQ(frames + LostMessages(log.Text()), kMessages) << log.Text();
}

// Out of descriptors, accept fails for as long as the shortage lasts. The
// line is shown once and then only as a count, the listener rests meanwhile,
// and the waiting client is served as soon as descriptors are free again.
TEST_F(PosixManagerTest, AcceptOutOfDescriptorsBacksOffWithoutFloodingTheLog) {
  StartListening(2);
  LoopbackClient client(port);
  ASSERT_TRUE(client.Connected());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hogs;
  for (int fd; (fd = ::dup(0)) >= 0 || (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
    hogs.push_back(fd);

  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int polls = 0;
  while (std::chrono::steady_clock::now() < until) {
    Poll();
    ++polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int fd : hogs) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_GT(polls, 20);  // many polls, yet the line stands once and a count or two
  EXPECT_EQ(host.OwnerCount(), 0u);
  EXPECT_EQ(log.Count("\n* Connection function accept() error: 24.\n"), 1) << log.Text();
  EXPECT_GE(log.Count("* Repeated "), 1) << log.Text();
  EXPECT_LE(log.Count("* Repeated "), 2) << log.Text();
  EXPECT_TRUE(PollUntil([&] { Poll(); }, [&] { return host.OwnerCount() == 1; }));
}

// The epoll source with every change of interest written down.
class RecordingReadiness : public EpollReadinessPosix {
 public:
  Code Watch(int fd, std::uint32_t interest, ReadinessClient* client) override {
    watches.push_back({fd, interest});
    return EpollReadinessPosix::Watch(fd, interest, client);
  }
  struct Change {
    int fd;
    std::uint32_t interest;
  };
  std::vector<Change> watches;
};

// A connection is watched for room to write only while its overflow holds
// bytes; when the room comes, its owner is told, and once the overflow is
// empty only reading is watched again.
TEST_F(PosixManagerTest, OverflowIsWatchedForRoomToWriteUntilItEmpties) {
  auto recording = std::make_unique<RecordingReadiness>();
  ASSERT_TRUE(recording->Open());
  RecordingReadiness* source = recording.get();
  manager =
      std::make_unique<TCPManagerPosix>(host, 1, 0, BString("127.0.0.1"), std::move(recording));
  ASSERT_EQ(manager->Start(), kOk);
  PollTo(TCPManager::kListening);
  port = manager->ListeningPort();
  auto client = Connect(4096);
  ASSERT_EQ(host.OwnerCount(), 1u);
  TCPSocketPosix& socket = SocketOf(0);
  const int fd = socket.GetHandle();
  auto interestOf = [&] {
    std::uint32_t last = 0;
    for (const auto& change : source->watches)
      if (change.fd == fd) last = change.interest;
    return last;
  };
  EXPECT_EQ(interestOf(), Readiness::kReadable);

  ASSERT_TRUE(SmallSendBuffer(fd));
  const std::string pushed = FillNetwork(socket);
  NetBuffer message;
  PutText(message, Pattern(1000, 3));
  ASSERT_EQ(socket.Send(message), kOk);
  ASSERT_EQ(socket.OverflowLength(), 1000);
  EXPECT_EQ(interestOf(), Readiness::kReadable | Readiness::kWritable);

  // The client reads: the room to write is reported to the owner.
  std::string got;
  host.readyReports.clear();
  EXPECT_TRUE(PollUntil(
      [&] {
        client->ReceiveNow(got);
        Poll();
      },
      [&] { return !host.readyReports.empty(); }));
  EXPECT_EQ(host.readyReports.front(), host.Owner(0));
  PollUntil(
      [&] {
        ASSERT_EQ(socket.FlushOverflow(), kOk);
        client->ReceiveNow(got);
      },
      [&] { return socket.OverflowLength() == 0; });
  EXPECT_EQ(socket.OverflowLength(), 0);
  EXPECT_EQ(interestOf(), Readiness::kReadable);
}

// A readiness source that reports only what the test scripts: the manager's
// reading of reports, without a network in between.
class ScriptedReadiness : public Readiness {
 public:
  Code Watch(int fd, std::uint32_t interest, ReadinessClient* client) override {
    watched[fd] = {interest, client};
    return kOk;
  }
  void Unwatch(int fd) override { watched.erase(fd); }
  int Dispatch(int, int maxEvents) override {
    int told = 0;
    while (!script.empty() && told < maxEvents) {
      const auto [fd, events] = script.front();
      script.erase(script.begin());
      auto it = watched.find(fd);
      if (it == watched.end()) continue;
      it->second.second->OnReady(events);
      ++told;
    }
    return told;
  }
  int WaitHandle() const override { return -1; }

  std::map<int, std::pair<std::uint32_t, ReadinessClient*>> watched;
  std::vector<std::pair<int, std::uint32_t>> script;
};

TEST_F(PosixManagerTest, ReportsAreReadAsTheirKindSays) {
  auto scripted = std::make_unique<ScriptedReadiness>();
  ScriptedReadiness* source = scripted.get();
  manager =
      std::make_unique<TCPManagerPosix>(host, 2, 0, BString("127.0.0.1"), std::move(scripted));
  ASSERT_EQ(manager->Start(), kOk);
  ASSERT_EQ(source->watched.size(), 1u);  // the listener, for reading
  const int listener = source->watched.begin()->first;
  EXPECT_EQ(source->watched.begin()->second.first, Readiness::kReadable);
  PollTo(TCPManager::kListening);
  port = manager->ListeningPort();

  // An error on the listener is logged and accepts nobody.
  LoopbackClient client(port);
  source->script = {{listener, Readiness::kError}};
  log.Clear();
  Poll();
  EXPECT_EQ(log.Text(), "* Connection function FD_ACCEPT error: 0.\n");
  EXPECT_EQ(host.OwnerCount(), 0u);
  // Readable: the waiting client is accepted and its connection watched.
  source->script = {{listener, Readiness::kReadable}};
  Poll();
  ASSERT_EQ(host.OwnerCount(), 1u);
  const int fd = SocketOf(0).GetHandle();
  ASSERT_EQ(source->watched.count(fd), 1u);

  // Data: the owner is told; a reset: the owner is told, the socket is no
  // longer watched, and no close is queued (its next read fails); a clean
  // close is queued for the host.
  host.readyReports.clear();
  source->script = {{fd, Readiness::kReadable}};
  Poll();
  EXPECT_EQ(host.readyReports, (std::vector<SocketOwner*>{host.Owner(0)}));
  EXPECT_TRUE(SocketOf(0).IsMarkedReadable());
  source->script = {{fd, Readiness::kHangUp | Readiness::kError}};
  Poll();
  EXPECT_EQ(source->watched.count(fd), 0u);
  EXPECT_TRUE(SocketOf(0).PeerGone());
  EXPECT_EQ(manager->ClosedReportCount(), 0);
  EXPECT_TRUE(host.closed.empty());
}

TEST_F(PosixManagerTest, ZeroOverflowLimitDiscardsWhatTheNetworkDoesNotTake) {
  TCPSocket::SetSendOverflowLimit(0);
  StartListening(1);
  auto client = Connect(4096);
  ASSERT_EQ(host.OwnerCount(), 1u);
  TCPSocketPosix& socket = SocketOf(0);

  NetBuffer message;
  PutText(message, "taken whole");
  ASSERT_EQ(socket.Send(message), kOk);  // an open network takes it all
  EXPECT_EQ(log.Count(kDataLost), 0);

  ASSERT_TRUE(SmallSendBuffer(socket.GetHandle()));
  FillNetwork(socket);
  ASSERT_EQ(socket.Send(message), kOk);
  EXPECT_EQ(socket.OverflowLength(), 0);
  EXPECT_EQ(log.Count(kDataLost), 1);
}

TEST_F(PosixManagerTest, PortInUseFailsTheBindAndTheServerRunsOnStopped) {
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);

  Make(3, ntohs(address.sin_port));
  ASSERT_EQ(manager->Start(), kOk);
  EXPECT_EQ(PollTo(TCPManager::kStopped), (std::vector<std::int32_t>{6, 7, 2, 1}));
  const std::string bindLine =
      "* Connection function bind() error: " + std::to_string(EADDRINUSE) + ".\n";
  EXPECT_EQ(log.Text(), "# Allocating connections.\n" + bindLine + "* Communications error: 0.\n");
  for (int i = 0; i < 5; ++i) Poll();
  EXPECT_EQ(manager->GetState(), TCPManager::kStopped);
  EXPECT_EQ(manager->AvailableCount(), 0);
  ::close(holder);
}

TEST_F(PosixManagerTest, UnreadableBindAddressFailsLikeALookup) {
  Make(3, 0, "not-an-address");
  ASSERT_EQ(manager->Start(), kOk);
  // The failed answer (state 2) is collected and acted on within one poll.
  EXPECT_EQ(PollTo(TCPManager::kStopped), (std::vector<std::int32_t>{6, 7, 1}));
  EXPECT_EQ(log.Text(),
            "# Allocating connections.\n* Connection function inet_pton() error: 0.\n"
            "* Communications error: 0.\n");
}

TEST_F(PosixManagerTest, CloseAllEndsEveryClient) {
  StartListening(4);
  auto a = Connect();
  auto b = Connect();
  ASSERT_EQ(host.OwnerCount(), 2u);
  manager->CloseAll();
  EXPECT_EQ(manager->AvailableCount(), 0);
  EXPECT_EQ(manager->InUseCount(), 0);
  std::string rest;
  EXPECT_TRUE(a->ReadToEnd(rest));
  EXPECT_TRUE(b->ReadToEnd(rest));
  manager.reset();
}

// Resolves a name of the test's choosing instead of this host's own.
class NamedHostManager : public TCPManagerPosix {
 public:
  NamedHostManager(ConnectionHost& host, const char* name)
      : TCPManagerPosix(host, 1, 0, BString("")), name(name) {}

 protected:
  std::int32_t GetHostName(BString& out) override {
    out.Assign(name);
    return 0;
  }

 private:
  const char* name;
};

TEST(PosixManagerLookupTest, BindsTheFirstAddressTheResolverGivesForTheHostName) {
  LogCapture log;
  FakeHost host(&log);
  NamedHostManager manager(host, "localhost");
  ASSERT_EQ(manager.Start(), kOk);
  ASSERT_TRUE(PollUntil([&] { ASSERT_EQ(manager.Service(), kOk); },
                        [&] {
                          return manager.GetState() == TCPManager::kListening ||
                                 manager.GetState() == TCPManager::kStopped;
                        },
                        5000));
  ASSERT_EQ(manager.GetState(), TCPManager::kListening) << log.Text();
  LoopbackClient client(manager.ListeningPort());
  EXPECT_TRUE(client.Connected());
  ASSERT_TRUE(PollUntil([&] { ASSERT_EQ(manager.Service(), kOk); },
                        [&] { return host.OwnerCount() == 1; }));
  manager.CloseAll();
}

TEST(PosixManagerLookupTest, LookupThatFindsNoAddressFailsTheStartUp) {
  LogCapture log;
  FakeHost host(&log);
  NamedHostManager manager(host, "");
  ASSERT_EQ(manager.Start(), kOk);
  ASSERT_TRUE(PollUntil([&] { ASSERT_EQ(manager.Service(), kOk); },
                        [&] { return manager.GetState() == TCPManager::kStopped; }, 5000))
      << log.Text();
  EXPECT_EQ(log.Text(),
            "# Allocating connections.\n"
            "* Connection function WSAAsyncGetHostByName() error: 0.\n"
            "* Communications error: 0.\n");
  manager.CloseAll();
}

}  // namespace
}  // namespace kest::net
