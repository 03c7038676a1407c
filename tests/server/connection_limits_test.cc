// Long uptime and hostile connections against the real server object on
// 127.0.0.1: the clock passing 2^32 milliseconds, connections that never log
// on from one address, and the memory a connection keeps after a large
// message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/comrade.h"
#include "support/live_server.h"
#include "support/loopback.h"

namespace kest::server {
namespace {

using kest::testing::ConnectLoopback;
using kest::testing::PeerClosesWithin;
using testing::LiveServerTest;

class ConnectionLimitsTest : public LiveServerTest {};

// A 32-bit millisecond counter wraps after 49.7 days. A connection accepted
// and a user active just before must still time out and go idle after it.
TEST_F(ConnectionLimitsTest, TimeOutsHoldAcrossTheClockWrap) {
  StartServer("idletimeout = 60\n");
  server->clock = 0xFFFFFFFFu - 10000u;  // 10 s before the wrap
  Poll();
  auto alice = LogOn("m", "alice");
  ASSERT_NE(alice, nullptr);
  auto silent = Connect();
  ASSERT_NE(silent, nullptr);
  PollUntilAwaiting(1);

  server->clock += 5000;  // 5 s before the wrap: nothing is due yet
  Poll(3);
  EXPECT_EQ(server->AwaitingLogon().size(), 1u);
  EXPECT_NE(server->FindUser("m", "alice"), nullptr);

  server->clock += 60000;  // 55 s after the wrap
  Poll(3);
  EXPECT_TRUE(server->AwaitingLogon().empty()) << capture.Text();
  EXPECT_EQ(server->FindUser("m", "alice"), nullptr) << capture.Text();
  EXPECT_NE(capture.Text().find("rejected for logon timeout."), std::string::npos);
  EXPECT_NE(capture.Text().find("alice disconnected from movie m."), std::string::npos);
}

// Connections that never log on hold places of the pool; one address may hold
// only so many. A further one is closed at once, with a line saying why, and
// the address may connect again once one of its connections has logged on.
TEST_F(ConnectionLimitsTest, ConnectionsAwaitingLogonAreLimitedPerAddress) {
  EXPECT_EQ(server->MaxPendingPerAddress(), 8);
  StartServer("maxpendingperaddress = 2\n");
  auto first = Connect();
  auto second = Connect();
  ASSERT_NE(second, nullptr);
  PollUntilAwaiting(2);

  const int third = ConnectLoopback(server->ListeningPort());
  ASSERT_GE(third, 0);
  EXPECT_TRUE(Run([&] { return PeerClosesWithin(third, 3000); }));
  close(third);
  EXPECT_EQ(server->AwaitingLogon().size(), 2u);
  EXPECT_NE(
      capture.Text().find(" Connection from 127.0.0.1 closed: 2 connections from that address are "
                          "awaiting logon.\n"),
      std::string::npos)
      << capture.Text();

  ASSERT_EQ(Run([&] { return first->Logon("m", "first", "x"); }), kOk);
  auto fourth = Connect();
  ASSERT_NE(fourth, nullptr);
  PollUntilAwaiting(2);
  ASSERT_EQ(Run([&] { return fourth->Logon("m", "fourth", "x"); }), kOk);
}

// One large message must not leave its size behind in the connection's
// receive buffer: an idle connection holds what a small one holds.
TEST_F(ConnectionLimitsTest, ReceiveBufferGivesMemoryBackAfterALargeMessage) {
  StartServer();
  auto alice = LogOn("m", "alice");
  ASSERT_NE(alice, nullptr);
  auto bob = LogOn("m", "bob");
  ASSERT_NE(bob, nullptr);
  Comrade* comrade = server->FindUser("m", "alice");
  ASSERT_NE(comrade, nullptr);

  ASSERT_EQ(alice->SendContent({"bob"}, "small", testing::StringContent("hello")), kOk);
  client::Message first;
  ASSERT_EQ(Run([&] { return bob->Await("small", 8000, first); }), kOk);
  const std::int32_t small = comrade->ReceiveBuffer().Capacity();

  ASSERT_EQ(Run([&] {
              return alice->SendContent({"bob"}, "big",
                                        testing::StringContent(std::string(900000, 'x')));
            }),
            kOk);
  client::Message big;
  ASSERT_EQ(Run([&] { return bob->Await("big", 8000, big); }), kOk);
  EXPECT_LE(comrade->ReceiveBuffer().Capacity(), std::max(small, net::TCPSocket::kReceiveKeep));
}

}  // namespace
}  // namespace kest::server
