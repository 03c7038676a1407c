/*
 * Runs one hiredis connection as a state machine stepped by loop timers, descriptor readiness and
 * hiredis callbacks. An attempt goes from Connect, through CheckLookup when the host is a name, to
 * ConnectTo, OnConnected, Authenticate when there are credentials, and BecomeUp; failures on the
 * way lead to ScheduleRetry, which starts the path again. Requests pass Admit and Send, and their
 * replies come back through OnReply to Finish, which returns the queue room they took. The context
 * pointer and the up flag are shared by all of this, and context is cleared before it is freed,
 * because freeing it runs callbacks that re-enter the link.
 */
#include "cluster/redis_link.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <utility>

#include "foundation/b_string.h"
#include "foundation/log_message.h"
#include "foundation/string_ids.h"

namespace kest::cluster {

namespace {

// Makes a deep copy, nested arrays included, because hiredis frees its reply once the callback
// returns. Text is copied by length, so zero bytes survive.
RedisReply CopyReply(const redisReply* reply) {
  RedisReply out;
  if (reply == nullptr) return out;  // kLost
  switch (reply->type) {
    case REDIS_REPLY_NIL:
      out.kind = RedisReply::Kind::kNil;
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::kInteger;
      out.integer = static_cast<std::int64_t>(reply->integer);
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      out.kind = reply->type == REDIS_REPLY_STRING   ? RedisReply::Kind::kString
                 : reply->type == REDIS_REPLY_STATUS ? RedisReply::Kind::kStatus
                                                     : RedisReply::Kind::kError;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::kArray;
      out.elements.reserve(reply->elements);
      for (std::size_t i = 0; i < reply->elements; ++i)
        out.elements.push_back(CopyReply(reply->element[i]));
      break;
    default:
      // A reply type not listed above counts as an error with empty text, so callers need no case
      // for it.
      out.kind = RedisReply::Kind::kError;
      break;
  }
  return out;
}

RedisLink* LinkOf(const redisAsyncContext* context) {
  return static_cast<RedisLink*>(context->data);
}

// Four numbers of one to three digits, each at most 255, between three dots.
bool IsDottedQuad(const std::string& host) {
  int dots = 0;
  int digits = 0;
  int value = 0;
  for (const char c : host) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (++digits > 3 || value > 255) return false;
    } else if (c == '.' && digits > 0 && dots < 3) {
      ++dots;
      digits = 0;
      value = 0;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

// What hiredis can connect to without looking anything up: a host name has no
// colon, so one with colons is an IPv6 address.
bool IsAddress(const std::string& host) {
  return IsDottedQuad(host) || host.find(':') != std::string::npos;
}

// How often an outstanding lookup is asked for its answer.
constexpr std::int64_t kLookupPollMs = 5;

}  // namespace

// One command sent and not yet answered. Owned by hiredis (as its privdata)
// from Send until OnReply.
struct RedisLink::Pending {
  RedisLink* link;
  ReplyCallback callback;
  // Tells Finish which queue's counters to take this request back from; bytes is what was added to
  // publishBytes, kept here because the arguments are gone by then.
  bool publish;
  std::size_t bytes;
};

RedisLink::RedisLink(EventLoopSeam& loopIn, std::string hostIn, std::int32_t portIn,
                     RedisLinkLimits limitsIn, Listener* listenerIn,
                     std::unique_ptr<HostResolver> resolverIn)
    : loop(loopIn),
      host(std::move(hostIn)),
      port(portIn),
      address(host + ":" + std::to_string(port)),
      limits(limitsIn),
      listener(listenerIn),
      resolver(std::move(resolverIn)),
      backoffMs(limitsIn.backoffFirstMs) {}

RedisLink::~RedisLink() { Stop(); }

void RedisLink::Start() {
  if (running) return;
  running = true;
  backoffMs = limits.backoffFirstMs;
  Connect();
}

void RedisLink::Stop() {
  // Cleared first, so that ScheduleRetry does nothing if the teardown below reaches it.
  running = false;
  loop.CancelTimer(retryTimer);
  loop.CancelTimer(connectTimer);
  loop.CancelTimer(checkTimer);
  loop.CancelTimer(lookupTimer);
  retryTimer = connectTimer = checkTimer = lookupTimer = 0;
  if (resolving) {
    resolving = false;
    resolver->Abandon();
  }
  if (context != nullptr) {
    // With context and up cleared before the free, OnDisconnected sees a link that was not up, and
    // so reports no loss to the listener.
    redisAsyncContext* closing = context;
    context = nullptr;
    up = connecting = false;
    // Pending callbacks run with kLost from in here; the listener is not told.
    redisAsyncFree(closing);
  }
}

void RedisLink::Connect() {
  // The timer that led here has fired. Left nonzero, its id would make ScheduleRetry believe a
  // retry is still waiting, and the link would stop trying.
  retryTimer = 0;
  if (!running || context != nullptr || resolving) return;
  if (IsAddress(host)) return ConnectTo(host);
  if (resolver == nullptr || !resolver->Start(host)) return LookupFailed();
  resolving = true;
  lookupStartMs = loop.NowMs();
  // Checked once at once, so an answer that is already there costs no timer.
  CheckLookup();
}

void RedisLink::CheckLookup() {
  lookupTimer = 0;
  if (!resolving) return;
  std::string dotted;
  switch (resolver->Check(dotted)) {
    case HostResolver::Status::kDone:
      resolving = false;
      return ConnectTo(dotted);
    case HostResolver::Status::kFailed:
      resolving = false;
      return LookupFailed();
    case HostResolver::Status::kPending:
      break;
  }
  // The lookup has its own allowance of connectTimeoutMs; ConnectTo then starts a fresh timer of
  // the same length. With 2000 ms, one attempt by name can take about 4000 ms.
  if (loop.NowMs() - lookupStartMs >= limits.connectTimeoutMs) {
    resolving = false;
    resolver->Abandon();
    return LookupFailed();
  }
  lookupTimer = loop.StartTimer(kLookupPollMs, [this] { CheckLookup(); });
}

void RedisLink::LookupFailed() {
  // The retry is set before the listener is told, so a listener that calls Stop from inside the
  // call also cancels that retry.
  ScheduleRetry();
  if (listener != nullptr) listener->OnLookupFailed(*this);
}

void RedisLink::ConnectTo(const std::string& where) {
  redisAsyncContext* made = redisAsyncConnect(where.c_str(), port);
  // hiredis can return a context that already carries an error. It is freed before any hook or
  // callback is set, so nothing reaches the link from it.
  if (made == nullptr || made->err != 0) {
    if (made != nullptr) redisAsyncFree(made);
    ScheduleRetry();
    return;
  }
  // Set before the hooks are used: registering the connect callback below calls HookAddWrite, and
  // Watch reads the descriptor from context.
  context = made;
  connecting = true;
  context->data = this;
  context->ev.data = this;
  context->ev.addRead = HookAddRead;
  context->ev.delRead = HookDelRead;
  context->ev.addWrite = HookAddWrite;
  context->ev.delWrite = HookDelWrite;
  context->ev.cleanup = HookCleanup;
  redisAsyncSetDisconnectCallback(context, OnDisconnected);
  // Asks for the first write readiness: that is how the connection is seen made.
  redisAsyncSetConnectCallback(context, OnConnected);
  connectTimer = loop.StartTimer(limits.connectTimeoutMs, [this] {
    connectTimer = 0;
    // Still covers the wait for AUTH's answer, since up stays false until BecomeUp.
    if (context == nullptr || up) return;
    redisAsyncContext* closing = context;
    context = nullptr;
    connecting = false;
    redisAsyncFree(closing);
    // If the free already ran OnDisconnected, a retry is waiting and this call changes nothing.
    ScheduleRetry();
  });
}

void RedisLink::ScheduleRetry() {
  // At most one retry waits at a time, so several failure paths may call this for the same attempt
  // without doubling the delay twice.
  if (!running || retryTimer != 0) return;
  std::int64_t delay = backoffMs;
  // With the default limits the delays run 50, 100, 200, 400, 800, 1600 and then 2000 ms. BecomeUp
  // sets them back to the first, so refused credentials keep lengthening the wait.
  backoffMs = std::min(backoffMs * 2, limits.backoffMaxMs);
  retryTimer = loop.StartTimer(delay, [this] { Connect(); });
}

void RedisLink::OnConnected(const redisAsyncContext* context, int status) {
  RedisLink* link = LinkOf(context);
  if (status != REDIS_OK) {
    link->connecting = false;
    link->loop.CancelTimer(link->connectTimer);
    link->connectTimer = 0;
    // hiredis frees the context after this call.
    link->context = nullptr;
    link->ScheduleRetry();
    return;
  }
  if (link->credentials.empty()) return link->BecomeUp();
  link->Authenticate();
}

// AUTH goes first and its answer is awaited (the connect time-out still
// running): nothing else may reach a Redis that has not taken the password.
void RedisLink::Authenticate() {
  std::vector<std::string> argv{"AUTH"};
  argv.insert(argv.end(), credentials.begin(), credentials.end());
  // Goes straight to Send, since Command refuses while the link is not up. It is counted as a
  // command because Finish will take one off commandsInFlight.
  auto* pending = new Pending{this,
                              [this](const RedisReply& reply) {
                                // A lost connection is retried like any other.
                                if (reply.kind == RedisReply::Kind::kLost) return;
                                if (reply.kind != RedisReply::Kind::kError) return BecomeUp();
                                if (listener != nullptr) listener->OnAuthRefused(*this);
                                // The refusal has settled this attempt, so the time-out must not
                                // fire while the connection closes. OnDisconnected then schedules
                                // the retry.
                                loop.CancelTimer(connectTimer);
                                connectTimer = 0;
                                // Closed once this reply is handled; a retry follows.
                                if (context != nullptr) redisAsyncDisconnect(context);
                              },
                              false, 0};
  if (Send(argv, pending) == kOk) ++commandsInFlight;
}

void RedisLink::BecomeUp() {
  connecting = false;
  loop.CancelTimer(connectTimer);
  connectTimer = 0;
  // Set before the listener is told, so that OnLinkUp can send commands at once.
  up = true;
  backoffMs = limits.backoffFirstMs;
  lastProgressMs = loop.NowMs();
  // A new connection has no subscriptions in Redis, so the whole set is sent again, ahead of
  // OnLinkUp.
  for (const std::string& channel : channels) SendSubscribe("SUBSCRIBE", channel);
  if (!subscriber) CheckReplyTimeout();
  if (listener != nullptr) listener->OnLinkUp(*this);
}

void RedisLink::OnDisconnected(const redisAsyncContext* context, int) {
  RedisLink* link = LinkOf(context);
  // hiredis frees the context after this call; pending callbacks have run.
  link->context = nullptr;
  link->ConnectionGone();
}

void RedisLink::ConnectionGone() {
  // Remembered before the flags are cleared: an attempt that fails during AUTH was never reported
  // as up, so it is not reported as down either.
  bool wasUp = up;
  up = connecting = false;
  loop.CancelTimer(checkTimer);
  loop.CancelTimer(connectTimer);
  checkTimer = connectTimer = 0;
  ScheduleRetry();
  if (wasUp && running && listener != nullptr) listener->OnLinkDown(*this);
}

void RedisLink::CheckReplyTimeout() {
  // Looks five times per time-out: with 5000 ms it wakes every 1000 ms, so a silent connection is
  // dropped roughly 5 to 6 seconds after the last progress. The minimum of 1 keeps a tiny limit
  // from giving a zero delay.
  checkTimer = loop.StartTimer(std::max<std::int64_t>(limits.replyTimeoutMs / 5, 1), [this] {
    checkTimer = 0;
    if (!up || context == nullptr) return;
    // What is measured is the time since any reply arrived, not the age of one request. An idle
    // link has nothing in flight and is left alone.
    if (commandsInFlight + publishesInFlight > 0 &&
        loop.NowMs() - lastProgressMs >= limits.replyTimeoutMs) {
      // Redis holds the connection open but answers nothing: start over.
      redisAsyncContext* closing = context;
      context = nullptr;
      redisAsyncFree(closing);  // runs the callbacks, then OnDisconnected
      // OnDisconnected clears up when the free runs it; this covers a free that did not, so the
      // loss is handled once.
      if (up) ConnectionGone();
      return;
    }
    CheckReplyTimeout();
  });
}

bool RedisLink::Admit(Queue& queue, bool hasRoom, std::int32_t fullMessage) {
  // Once a queue has refused, it keeps refusing even with room, until Settle ends the period. With
  // a limit of 4096 commands, refusal starts at 4096 in flight and ends at 2048, which keeps the
  // log from flickering around the limit.
  if (hasRoom && !queue.refusing) return true;
  if (!queue.refusing) {
    queue.refusing = true;
    LogMessage(fullMessage, BString(address.c_str()));
  }
  ++queue.refusedInPeriod;
  ++refusedTotal;
  return false;
}

void RedisLink::Settle(Queue& queue, bool belowHalf) {
  if (!queue.refusing || !belowHalf) return;
  queue.refusing = false;
  // The 64-bit count is capped at the largest 32-bit value for the log message.
  LogMessage(kMsgClusterRoomAgain, BString(address.c_str()),
             static_cast<std::int32_t>(std::min<std::uint64_t>(queue.refusedInPeriod, 0x7fffffff)));
  queue.refusedInPeriod = 0;
}

Code RedisLink::Command(const std::vector<std::string>& argv, ReplyCallback callback) {
  if (!up || context == nullptr || subscriber) return ErrNet;
  if (!Admit(commandQueue, commandsInFlight < limits.commandLimit, kMsgClusterCommandsFull)) {
    return ErrBufferFull;
  }
  auto* pending = new Pending{this, std::move(callback), false, 0};
  Code sent = Send(argv, pending);
  // Counted only when Send accepted the request; a failed Send has freed pending, and no Finish
  // will come to undo the count.
  if (sent == kOk) ++commandsInFlight;
  return sent;
}

Code RedisLink::Publish(const std::string& channel, const std::string& payload) {
  return PublishCommand({"PUBLISH", channel, payload});
}

Code RedisLink::PublishCommand(const std::vector<std::string>& argv) {
  if (!up || context == nullptr || subscriber) return ErrNet;
  std::size_t bytes = 0;
  // Starts at 1 to leave out the command word: PUBLISH to "ch" with "hello" counts 2 + 5 = 7
  // bytes.
  for (std::size_t i = 1; i < argv.size(); ++i) bytes += argv[i].size();
  bool room =
      publishesInFlight < limits.publishLimit && publishBytes + bytes <= limits.publishBytesLimit;
  if (!Admit(publishQueue, room, kMsgClusterPublishesFull)) return ErrBufferFull;
  auto* pending = new Pending{this, nullptr, true, bytes};
  Code sent = Send(argv, pending);
  if (sent == kOk) {
    ++publishesInFlight;
    publishBytes += bytes;
  }
  return sent;
}

Code RedisLink::Send(const std::vector<std::string>& argv, Pending* pending) {
  std::vector<const char*> parts;
  std::vector<std::size_t> lengths;
  parts.reserve(argv.size());
  lengths.reserve(argv.size());
  for (const std::string& each : argv) {
    parts.push_back(each.data());
    lengths.push_back(each.size());
  }
  // The first request after an idle spell restarts the clock; otherwise the idle time would count
  // as silence and the next check could drop a healthy connection.
  if (commandsInFlight + publishesInFlight == 0) lastProgressMs = loop.NowMs();
  int status = redisAsyncCommandArgv(context, OnReply, pending, static_cast<int>(argv.size()),
                                     parts.data(), lengths.data());
  if (status != REDIS_OK) {
    // hiredis did not take the request, so OnReply will not run for it and the record is freed
    // here, its callback uncalled.
    delete pending;
    return ErrNet;
  }
  return kOk;
}

void RedisLink::OnReply(redisAsyncContext* context, void* reply, void* privdata) {
  (void)context;
  auto* pending = static_cast<Pending*>(privdata);
  pending->link->Finish(pending, CopyReply(static_cast<const redisReply*>(reply)));
}

void RedisLink::Finish(Pending* pending, const RedisReply& reply) {
  lastProgressMs = loop.NowMs();
  if (pending->publish) {
    --publishesInFlight;
    publishBytes -= pending->bytes;
    Settle(publishQueue, publishesInFlight <= limits.publishLimit / 2 &&
                             publishBytes <= limits.publishBytesLimit / 2);
  } else {
    --commandsInFlight;
    Settle(commandQueue, commandsInFlight <= limits.commandLimit / 2);
  }
  // The counters are already lowered and the record freed before the callback runs, so a command
  // it sends can use the room just returned.
  ReplyCallback callback = std::move(pending->callback);
  delete pending;
  if (callback && running) callback(reply);
}

void RedisLink::Subscribe(const std::string& channel) {
  // Stays set for the life of the link: from here on Command and PublishCommand return ErrNet.
  subscriber = true;
  // A channel already in the set is not asked for twice. While the link is down the set alone is
  // changed, and BecomeUp sends it.
  if (!channels.insert(channel).second) return;
  if (up) SendSubscribe("SUBSCRIBE", channel);
}

void RedisLink::Unsubscribe(const std::string& channel) {
  if (channels.erase(channel) == 0) return;
  if (up) SendSubscribe("UNSUBSCRIBE", channel);
}

void RedisLink::SendSubscribe(const char* verb, const std::string& channel) {
  const char* parts[] = {verb, channel.data()};
  const std::size_t lengths[] = {std::char_traits<char>::length(verb), channel.size()};
  (void)redisAsyncCommandArgv(context, OnSubscriberReply, this, 2, parts, lengths);
}

void RedisLink::OnSubscriberReply(redisAsyncContext* context, void* reply, void* privdata) {
  (void)context;
  auto* link = static_cast<RedisLink*>(privdata);
  const auto* r = static_cast<const redisReply*>(reply);
  // A lost connection arrives as a null reply. Confirmations of SUBSCRIBE and UNSUBSCRIBE also
  // have three elements, and are dropped below because their first one is not "message".
  if (r == nullptr || r->type != REDIS_REPLY_ARRAY || r->elements != 3) return;
  const redisReply* kind = r->element[0];
  const redisReply* channel = r->element[1];
  const redisReply* payload = r->element[2];
  if (kind->type != REDIS_REPLY_STRING || std::string(kind->str, kind->len) != "message") return;
  if (channel->type != REDIS_REPLY_STRING || payload->type != REDIS_REPLY_STRING) return;
  if (link->listener == nullptr || !link->running) return;
  link->listener->OnChannelMessage(std::string(channel->str, channel->len),
                                   std::string(payload->str, payload->len));
}

void RedisLink::Watch() {
  if (context == nullptr) return;
  int fd = context->c.fd;
  // Withdraws a watch left on another descriptor before the new one is registered, so the loop
  // holds at most one watch for this link.
  if (watchedFd >= 0 && watchedFd != fd) loop.WatchDescriptor(watchedFd, false, false, this);
  watchedFd = (wantRead || wantWrite) ? fd : -1;
  loop.WatchDescriptor(fd, wantRead, wantWrite, this);
}

void RedisLink::OnReadable() {
  // Handling the read can end the connection and free the context, so nothing may use it after
  // this call.
  if (context != nullptr) redisAsyncHandleRead(context);
}

void RedisLink::OnWritable() {
  if (context != nullptr) redisAsyncHandleWrite(context);
}

void RedisLink::HookAddRead(void* data) {
  auto* link = static_cast<RedisLink*>(data);
  link->wantRead = true;
  link->Watch();
}

void RedisLink::HookDelRead(void* data) {
  auto* link = static_cast<RedisLink*>(data);
  link->wantRead = false;
  link->Watch();
}

void RedisLink::HookAddWrite(void* data) {
  auto* link = static_cast<RedisLink*>(data);
  link->wantWrite = true;
  link->Watch();
}

void RedisLink::HookDelWrite(void* data) {
  auto* link = static_cast<RedisLink*>(data);
  link->wantWrite = false;
  link->Watch();
}

void RedisLink::HookCleanup(void* data) {
  auto* link = static_cast<RedisLink*>(data);
  link->wantRead = link->wantWrite = false;
  // Works from watchedFd, since context may already be null when hiredis calls this during a free.
  if (link->watchedFd >= 0) link->loop.WatchDescriptor(link->watchedFd, false, false, link);
  link->watchedFd = -1;
}

}  // namespace kest::cluster
