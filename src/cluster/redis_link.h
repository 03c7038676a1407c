// RedisLink: one connection to Redis over hiredis's asynchronous API, driven by an
// EventLoopSeam, so nothing ever waits on the network. It connects on Start and,
// whenever the connection is lost or cannot be made, tries again with back-off
// (first delay, doubling up to a cap) until Stop. Two bounded queues stand in
// front of Redis: commands waiting for their reply, and publishes in flight (by
// count and by bytes); a call that finds its queue full is refused with
// ErrBufferFull, the first refusal of a period is logged, and the end of the
// period ("room again", with the number refused) is logged too.
//
// The host is an address (dotted IPv4, or IPv6 with colons), handed to hiredis
// as it is, or a name, looked up through the HostResolver before every
// connection attempt, so a lookup never waits on the loop's thread; a lookup
// that fails or takes longer than the connect time-out counts as a failed
// attempt. Without a resolver only an address can be reached.
//
// With credentials, every connection first sends AUTH with them and counts as
// made only once Redis has taken them; a refusal is told to the listener and
// the connection is tried again with back-off.
//
// A link is either a command link (Command, Publish) or, once Subscribe is first
// called, a subscriber link: it keeps its set of channels and subscribes to all
// of them again after every reconnect; channel messages go to the listener.
//
// Callbacks: a command's callback runs exactly once when Command returned 0 (with
// kLost when the connection went before the reply), never when it returned
// nonzero. The listener and the callbacks must not destroy the link.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cluster/event_loop_seam.h"
#include "cluster/host_resolver.h"
#include "cluster/redis_reply.h"
#include "foundation/error_codes.h"

struct redisAsyncContext;

namespace kest::cluster {

struct RedisLinkLimits {
  std::int32_t commandLimit = 4096;          // commands waiting for their reply
  std::int32_t publishLimit = 4096;          // publishes waiting for their reply
  std::size_t publishBytesLimit = 8u << 20;  // their payload bytes
  std::int64_t backoffFirstMs = 50;
  std::int64_t backoffMaxMs = 2000;
  std::int64_t connectTimeoutMs = 2000;
  // A connection whose oldest unanswered command waits this long is taken as lost.
  std::int64_t replyTimeoutMs = 5000;
};

class RedisLink : private EventLoopSeam::Watcher {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // The connection is made (and, for a subscriber, its channels are asked for).
    virtual void OnLinkUp(RedisLink& link) = 0;
    // A connection that was up is gone; retries follow on their own.
    virtual void OnLinkDown(RedisLink& link) = 0;
    // A subscriber link received a message on channel.
    virtual void OnChannelMessage(const std::string& channel, const std::string& payload) = 0;
    // The host name gave no address (or none in time); retries follow.
    virtual void OnLookupFailed(RedisLink&) {}
    // Redis refused the credentials; retries follow.
    virtual void OnAuthRefused(RedisLink&) {}
  };

  using ReplyCallback = std::function<void(const RedisReply&)>;

  RedisLink(EventLoopSeam& loop, std::string host, std::int32_t port, RedisLinkLimits limits,
            Listener* listener, std::unique_ptr<HostResolver> resolver = nullptr);
  ~RedisLink() override;
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  // AUTH's arguments ([user] password) for every connection; before Start.
  void SetCredentials(std::vector<std::string> words) { credentials = std::move(words); }
  void Start();
  // Closes the connection and stops retrying; pending callbacks get kLost.
  void Stop();
  bool IsUp() const { return up; }
  // "HOST:PORT", for log lines.
  const std::string& Address() const { return address; }

  // Sends one command (each argument binary-safe). ErrNet while the link is not
  // up, ErrBufferFull when the command queue is full.
  [[nodiscard]] Code Command(const std::vector<std::string>& argv, ReplyCallback callback);
  // PUBLISH channel payload, counted on the publish queue; the reply is dropped.
  [[nodiscard]] Code Publish(const std::string& channel, const std::string& payload);
  // A command whose work is publishing (a script that publishes), counted on
  // the publish queue with the bytes of all its arguments; the reply is dropped.
  // It keeps its place among the link's other commands and publishes.
  [[nodiscard]] Code PublishCommand(const std::vector<std::string>& argv);

  // Adds or removes a channel of a subscriber link; takes effect at once when up,
  // otherwise on the next connection.
  void Subscribe(const std::string& channel);
  void Unsubscribe(const std::string& channel);
  const std::set<std::string>& Channels() const { return channels; }

  std::int32_t CommandsInFlight() const { return commandsInFlight; }
  std::int32_t PublishesInFlight() const { return publishesInFlight; }
  std::uint64_t Refused() const { return refusedTotal; }

 private:
  struct Pending;
  struct Queue {
    bool refusing = false;
    std::uint64_t refusedInPeriod = 0;
  };

  void Connect();
  void ConnectTo(const std::string& where);
  void CheckLookup();
  void LookupFailed();
  void ScheduleRetry();
  void Authenticate();
  void BecomeUp();
  void ConnectionGone();
  void Watch();
  void CheckReplyTimeout();
  [[nodiscard]] Code Send(const std::vector<std::string>& argv, Pending* pending);
  void SendSubscribe(const char* verb, const std::string& channel);
  bool Admit(Queue& queue, bool hasRoom, std::int32_t fullMessage);
  void Settle(Queue& queue, bool belowHalf);
  void Finish(Pending* pending, const RedisReply& reply);

  void OnReadable() override;
  void OnWritable() override;

  static void OnConnected(const redisAsyncContext* context, int status);
  static void OnDisconnected(const redisAsyncContext* context, int status);
  static void OnReply(redisAsyncContext* context, void* reply, void* privdata);
  static void OnSubscriberReply(redisAsyncContext* context, void* reply, void* privdata);
  static void HookAddRead(void* data);
  static void HookDelRead(void* data);
  static void HookAddWrite(void* data);
  static void HookDelWrite(void* data);
  static void HookCleanup(void* data);

  EventLoopSeam& loop;
  std::string host;
  std::int32_t port;
  std::string address;
  RedisLinkLimits limits;
  Listener* listener;
  std::unique_ptr<HostResolver> resolver;
  std::vector<std::string> credentials;

  redisAsyncContext* context = nullptr;
  int watchedFd = -1;
  bool wantRead = false;
  bool wantWrite = false;
  bool running = false;
  bool connecting = false;
  bool resolving = false;
  std::int64_t lookupStartMs = 0;
  bool up = false;
  bool subscriber = false;
  std::int64_t backoffMs;
  EventLoopSeam::TimerId retryTimer = 0;
  EventLoopSeam::TimerId connectTimer = 0;
  EventLoopSeam::TimerId checkTimer = 0;
  EventLoopSeam::TimerId lookupTimer = 0;

  std::set<std::string> channels;
  std::int32_t commandsInFlight = 0;
  std::int32_t publishesInFlight = 0;
  std::size_t publishBytes = 0;
  std::int64_t lastProgressMs = 0;
  Queue commandQueue;
  Queue publishQueue;
  std::uint64_t refusedTotal = 0;
};

}  // namespace kest::cluster
