#include "server/host/event_loop.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cluster/cluster_test_support.h"  // tests/cluster
#include "cluster/redis_link.h"

namespace kest::server {
namespace {

// The host's loop drives the cluster link: a timer that fires in order, one
// that is cancelled, and a real Redis round trip and channel message handled
// from the same epoll set as the tick.
TEST(EventLoopTest, RunsTimersAndTheClusterLinksDescriptors) {
  cluster::testing::RedisProcess redis;
  ASSERT_TRUE(redis.Start()) << "redis-server must be installed (tools/prereqs.sh)";
  EventLoop loop;
  ASSERT_EQ(loop.Open(10), kOk);

  std::vector<int> fired;
  std::string got;
  const auto stopWhenDone = [&] {
    if (fired.size() >= 2 && !got.empty()) loop.Stop();
  };
  (void)loop.StartTimer(30, [&] { fired.push_back(2), stopWhenDone(); });
  (void)loop.StartTimer(10, [&] { fired.push_back(1); });
  loop.CancelTimer(loop.StartTimer(20, [&] { fired.push_back(99); }));

  struct Recorder : cluster::RedisLink::Listener {
    std::function<void(const std::string&)> onMessage;
    void OnLinkUp(cluster::RedisLink&) override {}
    void OnLinkDown(cluster::RedisLink&) override {}
    void OnChannelMessage(const std::string&, const std::string& payload) override {
      onMessage(payload);
    }
  } recorder;
  recorder.onMessage = [&](const std::string& payload) { got = payload, stopWhenDone(); };
  cluster::RedisLink publisher(loop, "127.0.0.1", redis.Port(), {}, nullptr);
  cluster::RedisLink subscriber(loop, "127.0.0.1", redis.Port(), {}, &recorder);
  subscriber.Subscribe("c");
  publisher.Start();
  subscriber.Start();
  // Publishes every 20 ms until the subscriber has one (its SUBSCRIBE may come late).
  std::function<void()> publish = [&] {
    if (publisher.IsUp()) (void)publisher.Publish("c", "hello");
    (void)loop.StartTimer(20, publish);
  };
  (void)loop.StartTimer(0, publish);
  bool timedOut = false;
  (void)loop.StartTimer(5000, [&] { timedOut = true, loop.Stop(); });
  int ticks = 0;
  loop.Run([&] { ++ticks; }, [] {});
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(got, "hello");
  ASSERT_GE(fired.size(), 2u);
  EXPECT_EQ(fired[0], 1);
  EXPECT_EQ(fired[1], 2);
  EXPECT_GT(ticks, 0);
  publisher.Stop();
  subscriber.Stop();
}

}  // namespace
}  // namespace kest::server
