/*
 * Links one node to the cluster's shared state in Redis over two connections, one for commands,
 * scripts and publishing, the other for subscriptions. A request returns a Code that only says
 * whether it was sent; the outcome comes later through its callback. When both links are up,
 * Restore rewrites this node's share of the state and then reports the cluster as up, while a
 * repeating sweep renews the node's presence and cleans up after dead nodes. Notices from other
 * nodes arrive in OnChannelMessage and are passed to ClusterEvents. Restore's callbacks compare
 * restoreRound, so answers from before a lost link are dropped.
 */
#include "cluster/cluster_state.h"

#include <algorithm>
#include <map>
#include <utility>

#include "cluster/cluster_envelope.h"
#include "cluster/cluster_scripts.h"
#include "foundation/b_string.h"
#include "foundation/log_message.h"
#include "foundation/string_ids.h"
#include "foundation/string_table.h"

namespace kest::cluster {

namespace {

// Expects a name already folded; the resource text is folded here so that both sides compare
// without regard to case.
bool IsAllUsers(const std::string& folded) {
  return folded == ClusterKeys::Fold(ResourceText(kKwAllUsersId));
}

BString Text(const std::string& s) { return BString(s.c_str()); }

// Limits a count to the largest 32-bit signed value for the log: 3000000000 becomes 2147483647.
std::int32_t Clamp(std::size_t n) {
  return static_cast<std::int32_t>(std::min<std::size_t>(n, 0x7fffffff));
}

// The script's answer as a list, or ErrNet when there was none.
Code ListOf(const RedisReply& reply, std::vector<std::string>& out) {
  // On failure out keeps what it held, so callers that pass a fresh list report an empty one along
  // with ErrNet.
  if (reply.IsError() || reply.kind != RedisReply::Kind::kArray) return ErrNet;
  out = reply.Texts();
  return kOk;
}

// The answer's names after "@AllUsers", which every movie has and Redis does
// not hold.
RedisLink::ReplyCallback AfterAllUsers(ClusterState::ListCallback done) {
  return [done = std::move(done)](const RedisReply& reply) {
    // The entry is put in before the answer is examined, so even with ErrNet the callback gets a
    // list of one name.
    std::vector<std::string> list{ResourceText(kKwAllUsersId)};
    std::vector<std::string> groups;
    Code result = ListOf(reply, groups);
    list.insert(list.end(), groups.begin(), groups.end());
    done(result, list);
  };
}

}  // namespace

// The keys are built from the member config, because configIn has been moved from by then. The
// links are set up here but connect to nothing until Start.
ClusterState::ClusterState(EventLoopSeam& loopIn, ClusterConfig configIn, ClusterEvents& eventsIn)
    : loop(loopIn), config(std::move(configIn)), events(eventsIn), keys(config.prefix) {
  if (config.newGroupStem.empty()) config.newGroupStem = ResourceText(kKwRndGroupId);
  RedisLink::Listener* listener = this;
  // Called once for each link, so each gets a resolver of its own, or null when the configuration
  // supplies no factory.
  const auto resolver = [this]() -> std::unique_ptr<HostResolver> {
    return config.resolvers ? config.resolvers() : nullptr;
  };
  commands = std::make_unique<RedisLink>(loop, config.host, config.port, config.limits, listener,
                                         resolver());
  subscriptions = std::make_unique<RedisLink>(loop, config.host, config.port, config.limits,
                                              listener, resolver());
  commands->SetCredentials(config.credentials);
  subscriptions->SetCredentials(config.credentials);
  // These two channels do not depend on users and are subscribed once; Restore later adds and
  // drops movie channels only.
  subscriptions->Subscribe(keys.ControlChannel());
  subscriptions->Subscribe(keys.NodeChannel(config.node));
}

// The timer and command callbacks capture this, so the timer is cancelled and the links are
// stopped before the members go.
ClusterState::~ClusterState() { Stop(); }

void ClusterState::Start() {
  if (running) return;
  running = true;
  commands->Start();
  subscriptions->Start();
}

// restored is cleared before the links stop, so a link reported down during the stop does not
// raise OnClusterDown.
void ClusterState::Stop() {
  running = false;
  restored = false;
  loop.CancelTimer(sweepTimer);
  sweepTimer = 0;
  commands->Stop();
  subscriptions->Stop();
}

// Lays out EVAL with exactly one key, so args[0] becomes ARGV[1] in the script. The slot key only
// serves routing; the scripts build their key names from the base in ARGV[1].
Code ClusterState::Eval(const char* script, const std::string& slotKey,
                        std::vector<std::string> args, ReplyCallback done) {
  std::vector<std::string> argv{"EVAL", script, "1", slotKey};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  return commands->Command(argv, std::move(done));
}

// --- links ------------------------------------------------------------------

void ClusterState::OnLinkUp(RedisLink& link) {
  // Presence needs the command link alone, so the sweep does not wait for the subscriptions. The
  // log flags are reset so that the next failed lookup or refused login is reported again.
  if (&link == commands.get()) {
    lookupFailureLogged = authRefusalLogged = false;
    Sweep();
    ScheduleSweep();
  }
  // Whichever link comes up second starts the restore, since claims need the command link and the
  // notices need the subscriptions.
  if (commands->IsUp() && subscriptions->IsUp()) Restore();
}

void ClusterState::OnLinkDown(RedisLink&) {
  ++restoreRound;  // answers of an unfinished restore no longer count
  // Both links may fall one after the other; only the first fall after a finished restore finds
  // restored set, so OnClusterDown is raised once.
  bool wasUp = restored;
  restored = false;
  // Stays set until a restore completes, so repeated failed connections give one log line.
  if (!lossLogged) {
    lossLogged = true;
    LogMessage(kMsgClusterLost, Text(config.node), Text(commands->Address()));
  }
  if (wasUp) events.OnClusterDown();
}

// Both links look the name up; one line says it gives nothing, until it does.
void ClusterState::OnLookupFailed(RedisLink& link) {
  if (&link != commands.get() || lookupFailureLogged) return;
  lookupFailureLogged = true;
  LogMessage(kMsgClusterNoAddress, Text(config.node), Text(commands->Address()));
}

// Never with the credentials themselves.
void ClusterState::OnAuthRefused(RedisLink& link) {
  // Both links use the same credentials, so the command link's refusal speaks for both.
  if (&link != commands.get() || authRefusalLogged) return;
  authRefusalLogged = true;
  LogMessage(kMsgClusterAuthRefused, Text(commands->Address()));
}

// Puts this node's own state back: everything Redis says this node holds is
// removed, then its users are claimed again and rejoin their groups. Commands
// on one connection run in order, so the removals come before the claims.
void ClusterState::Restore() {
  // A new number makes the callbacks of an earlier, unfinished restore return without acting.
  std::uint64_t round = ++restoreRound;
  ClusterSnapshot snapshot = events.Snapshot();
  std::set<std::string> movies;
  for (const ClusterUser& each : snapshot.users) movies.insert(each.movie);
  std::set<std::string> allowed(snapshot.allowedMovies.begin(), snapshot.allowedMovies.end());

  // Loops over a copy, because Unsubscribe may change the link's own set. Control and node
  // channels fail MovieOfChannel and therefore stay.
  for (const std::string& channel : std::set<std::string>(subscriptions->Channels())) {
    std::string movie;
    if (keys.MovieOfChannel(channel, movie) && movies.count(movie) == 0)
      subscriptions->Unsubscribe(channel);
  }
  // Watch will treat these movies as known and send nothing for them, so the SADD further down has
  // to record them in Redis.
  watched = movies;
  for (const std::string& movie : movies) subscriptions->Subscribe(keys.MovieChannel(movie));

  // Shared because the callback needs the snapshot long after this function has returned.
  auto snap = std::make_shared<ClusterSnapshot>(std::move(snapshot));
  Code sent = commands->Command(
      {"SMEMBERS", keys.NodeMovies(config.node)},
      [this, round, snap, movies, allowed](const RedisReply& reply) {
        if (round != restoreRound) return;
        // Covers the movies in use now as well as those Redis still lists for this node. With A
        // and B in the snapshot and B and C in Redis, all three are purged, and only A and B are
        // filled again.
        std::set<std::string> purge = movies;
        for (const std::string& m : reply.Texts()) purge.insert(m);
        for (const std::string& movie : purge) {
          // Decides whether a movie that loses its last user here keeps its groups; the answer
          // comes from the snapshot, not from Redis.
          std::string persistent = allowed.count(movie) != 0 ? "1" : "0";
          (void)Eval(scripts::kReapNode, keys.MovieUsers(movie),
                     {keys.MovieBase(movie), config.node, persistent}, nullptr);
        }
        // Deleting before adding makes the list match the snapshot exactly, with no leftover
        // movie.
        std::vector<std::string> reset{"DEL", keys.NodeMovies(config.node)};
        (void)commands->Command(reset, nullptr);
        // SADD with no member is an error in Redis, hence the test for an empty set here and
        // below.
        if (!movies.empty()) {
          std::vector<std::string> add{"SADD", keys.NodeMovies(config.node)};
          add.insert(add.end(), movies.begin(), movies.end());
          (void)commands->Command(add, nullptr);
        }
        // Only adds, so movies allowed by other nodes stay in the shared set.
        if (!snap->allowedMovies.empty()) {
          std::vector<std::string> add{"SADD", keys.Allowed()};
          add.insert(add.end(), snap->allowedMovies.begin(), snap->allowedMovies.end());
          (void)commands->Command(add, nullptr);
        }
        // Must follow the purge, which can delete the groups of an emptied movie, and precede the
        // joins, so these groups come first in creation order.
        for (const auto& [movie, group] : snap->persistentGroups) (void)RegisterGroup(movie, group);
        auto count = std::make_shared<std::int32_t>(0);
        // The claim passes "1" for restoring, so the script never reads the limit "0" as a bound.
        for (const ClusterUser& each : snap->users) {
          std::string movie = each.movie;
          std::string user = each.user;
          (void)Eval(scripts::kClaimUser, keys.MovieUsers(movie),
                     {keys.MovieBase(movie), user, config.node, each.ip, "0", "1"},
                     [this, round, movie, user, count](const RedisReply& r) {
                       if (round != restoreRound) return;
                       if (r.At(0).text == "ok") {
                         ++*count;
                       } else if (r.At(0).text == "taken") {
                         // Another node took the name while this one was away, so the local user
                         // has to give way just as if a replacement notice had come.
                         LogMessage(kMsgClusterNameTaken, Text(user), Text(movie));
                         events.OnUserReplaced(movie, user);
                       }
                     });
          // The limit 4294967295 is the largest 32-bit value, so in practice a user gets back into
          // a group that has since filled up.
          for (const std::string& group : each.groups) {
            (void)JoinGroup(movie, user, group, 0xffffffffu, nullptr);
          }
        }
        (void)commands->Command({"PING"}, [this, round, count](const RedisReply& r) {
          // Answers come in the order of the commands, so when PING is answered every claim above
          // has been counted. An error leaves the node not restored.
          if (round != restoreRound || r.IsError()) return;
          restored = true;
          // Allows the next loss to be logged again.
          lossLogged = false;
          LogMessage(kMsgClusterConnected, Text(config.node), Text(commands->Address()));
          LogMessage(kMsgClusterRestored, Text(config.node), *count);
          events.OnClusterUp();
        });
      });
  (void)sent;  // a refused restore is tried again at the next connection
}

// --- presence ---------------------------------------------------------------

void ClusterState::ScheduleSweep() {
  // Drops a timer still pending from before a reconnect, which would otherwise leave two chains of
  // sweeps running.
  loop.CancelTimer(sweepTimer);
  sweepTimer = loop.StartTimer(config.refreshMs, [this] {
    // This timer has fired, so its id is cleared before anything could cancel it.
    sweepTimer = 0;
    // The chain ends here when the link is down; OnLinkUp starts a new one.
    if (!running || !commands->IsUp()) return;
    Sweep();
    ScheduleSweep();
  });
}

// One script call both renews the presence and finds the dead, so refreshMs has to be shorter than
// presenceTtlMs or the other nodes will take this one for dead between sweeps.
void ClusterState::Sweep() {
  (void)Eval(scripts::kSweep, keys.Nodes(),
             {keys.Registry(), config.node, std::to_string(config.presenceTtlMs),
              std::to_string(config.reapLockMs)},
             [this](const RedisReply& reply) {
               // The script took the clean-up lock for every name it returned, so Reap can begin
               // at once.
               for (const std::string& dead : reply.Texts()) Reap(dead);
             });
}

// Removes a dead node's users from each of its movies, tells every node (this
// one included) that they are gone, then forgets the node.
void ClusterState::Reap(const std::string& dead) {
  (void)commands->Command({"SMEMBERS", keys.NodeMovies(dead)}, [this,
                                                                dead](const RedisReply& reply) {
    // Shared by the callbacks of all the movies, which finish separately.
    struct Progress {
      std::size_t moviesLeft = 0;
      std::size_t removed = 0;
    };
    auto progress = std::make_shared<Progress>();
    // The node leaves the registry before its lock is deleted. In the other order, a sweep in
    // between would still find it dead and unlocked, and a second node would start the same
    // clean-up.
    auto finish = [this, dead, progress] {
      (void)commands->Command({"SREM", keys.Nodes(), dead}, nullptr);
      (void)commands->Command({"DEL", keys.NodeMovies(dead), keys.Reap(dead)}, nullptr);
      LogMessage(kMsgClusterNodeGone, Text(dead), Clamp(progress->removed));
    };
    std::vector<std::string> movies = reply.Texts();
    progress->moviesLeft = movies.size();
    // A node that held no movies has no callback to count down, so it is forgotten directly.
    if (movies.empty()) return finish();
    for (const std::string& movie : movies) {
      auto reaped = [this, movie, progress, finish](const RedisReply& gone) {
        for (const std::string& user : gone.Texts()) {
          ++progress->removed;
          (void)Announce(keys.MovieChannel(movie), ClusterEnvelope::kUserGone, movie, user);
          // OnChannelMessage discards what this node itself published, so the local event is
          // raised here, and only for movies it watches.
          if (watched.count(movie) != 0) events.OnUserGone(movie, user);
        }
        // With three movies the count runs 2, 1, 0, and the last answer calls finish.
        if (--progress->moviesLeft == 0) finish();
      };
      // Asks Redis, since the dead node's movies may be unknown here and their persistence decides
      // whether emptied groups are kept.
      Code sent = commands->Command({"SISMEMBER", keys.Allowed(), movie},
                                    [this, dead, movie, reaped](const RedisReply& member) {
                                      std::string persistent = member.integer == 1 ? "1" : "0";
                                      // Left undone when refused: the lock expires and a sweep
                                      // tries again.
                                      (void)Eval(scripts::kReapNode, keys.MovieUsers(movie),
                                                 {keys.MovieBase(movie), dead, persistent}, reaped);
                                    });
      // moviesLeft then never reaches zero, so finish does not run and the dead node stays
      // registered for a later sweep.
      if (sent != kOk) return;
    }
  });
}

// --- users ------------------------------------------------------------------

void ClusterState::Watch(const std::string& movie) {
  // A movie already watched needs neither a second subscription nor another entry in Redis.
  if (!watched.insert(movie).second) return;
  subscriptions->Subscribe(keys.MovieChannel(movie));
  (void)commands->Command({"SADD", keys.NodeMovies(config.node), movie}, nullptr);
}

// The reverse of Watch; calling it for a movie that is not watched does nothing.
void ClusterState::ForgetMovie(const std::string& movie) {
  if (watched.erase(movie) == 0) return;
  subscriptions->Unsubscribe(keys.MovieChannel(movie));
  (void)commands->Command({"SREM", keys.NodeMovies(config.node), movie}, nullptr);
}

// Users should be released beforehand, because this removes the lists through which another node
// would find and reap them. When it returns false, done is not called. The timer goes first, since
// another sweep would register the node again.
bool ClusterState::LeaveCluster(std::function<void()> done) {
  loop.CancelTimer(sweepTimer);
  sweepTimer = 0;
  if (commands->Command({"DEL", keys.Node(config.node), keys.NodeMovies(config.node)}, nullptr) !=
      kOk) {
    return false;
  }
  (void)commands->Command({"SREM", keys.Nodes(), config.node}, nullptr);
  // Answers to commands sent before may send more (the notices of released
  // users): a second round trip, asked once the first is answered, covers them.
  return commands->Command({"PING"}, [this, done](const RedisReply&) {
    // If the second PING cannot be sent there is nothing left to wait for, so done runs at once
    // and a waiting caller is not left hanging.
    if (commands->Command({"PING"}, [done](const RedisReply&) { done(); }) != kOk) done();
  }) == kOk;
}

// The callback gets kOk, ErrMovieFull when the connection limit is reached, ErrBadUser when the
// name is held from another ip, or ErrNet for any other answer.
Code ClusterState::ClaimUser(const std::string& movie, const std::string& user,
                             const std::string& ip, std::int64_t connectionLimit,
                             CodeCallback done) {
  Code sent = Eval(
      scripts::kClaimUser, keys.MovieUsers(movie),
      {keys.MovieBase(movie), user, config.node, ip, std::to_string(connectionLimit), "0"},
      [this, movie, user, done](const RedisReply& reply) {
        Code result = ErrNet;
        const std::string& answer = reply.At(0).text;
        if (answer == "ok") {
          result = kOk;
          const std::string& replaced = reply.At(1).text;
          // The former node must drop its connection for this name. When the former holder is this
          // same node no notice is sent, as it would be discarded on arrival.
          if (!replaced.empty() && replaced != config.node) {
            (void)Announce(keys.NodeChannel(replaced), ClusterEnvelope::kUserReplaced, movie, user);
          }
        } else if (answer == "full") {
          result = ErrMovieFull;
        } else if (answer == "taken") {
          result = ErrBadUser;
        }
        if (done) done(result);
      });
  // Done on sending, not on the answer, so the subscription is requested early. A movie whose
  // claim is then refused stays watched until ForgetMovie.
  if (sent == kOk) Watch(movie);
  return sent;
}

// With notify false the user is removed from Redis without telling the other nodes.
Code ClusterState::ReleaseUser(const std::string& movie, const std::string& user,
                               bool moviePersistent, bool notify, CodeCallback done) {
  return Eval(scripts::kReleaseUser, keys.MovieUsers(movie),
              {keys.MovieBase(movie), user, config.node, moviePersistent ? "1" : "0"},
              [this, movie, user, notify, done](const RedisReply& reply) {
                // The script's 0 means that this node does not hold the user, which becomes
                // ErrBadUser, and then no notice goes out.
                Code result = reply.IsError() ? ErrNet : reply.integer == 1 ? kOk : ErrBadUser;
                if (result == kOk && notify) {
                  (void)Announce(keys.MovieChannel(movie), ClusterEnvelope::kUserGone, movie, user);
                }
                if (done) done(result);
              });
}

// --- groups -----------------------------------------------------------------

Code ClusterState::JoinGroup(const std::string& movie, const std::string& user,
                             const std::string& group, std::uint32_t sizeLimit, CodeCallback done) {
  // Sends the name twice: for "News", "news" forms the key and "News" is kept as the spelling if
  // the group is new.
  return Eval(
      scripts::kJoinGroup, keys.MovieUsers(movie),
      {keys.MovieBase(movie), user, ClusterKeys::Fold(group), group, std::to_string(sizeLimit)},
      [done](const RedisReply& reply) {
        if (!done) return;
        // Being a member already (0) counts as success, just like a fresh join (1); only -1, a
        // full group, is ErrJoinGroup.
        done(reply.kind != RedisReply::Kind::kInteger ? ErrNet
             : reply.integer < 0                      ? ErrJoinGroup
                                                      : kOk);
      });
}

Code ClusterState::LeaveGroup(const std::string& movie, const std::string& user,
                              const std::string& group, bool persistent, CodeCallback done) {
  return Eval(scripts::kLeaveGroup, keys.MovieUsers(movie),
              {keys.MovieBase(movie), user, ClusterKeys::Fold(group), persistent ? "1" : "0"},
              [done](const RedisReply& reply) {
                if (!done) return;
                // Unlike a repeated join, leaving a group the user is not in is reported, as
                // ErrLeaveGroup.
                done(reply.kind != RedisReply::Kind::kInteger ? ErrNet
                     : reply.integer == 1                     ? kOk
                                                              : ErrLeaveGroup);
              });
}

// Nobody is told the outcome; registering a known group again leaves it as it was.
Code ClusterState::RegisterGroup(const std::string& movie, const std::string& group) {
  return Eval(scripts::kRegisterGroup, keys.MovieUsers(movie),
              {keys.MovieBase(movie), ClusterKeys::Fold(group), group}, nullptr);
}

Code ClusterState::GroupList(const std::string& movie, ListCallback done) {
  return Eval(scripts::kGroupList, keys.MovieUsers(movie), {keys.MovieBase(movie)},
              AfterAllUsers(std::move(done)));
}

Code ClusterState::GroupMembers(const std::string& movie, const std::string& group,
                                ListCallback done) {
  std::string folded = ClusterKeys::Fold(group);
  // The group of all users has no member set of its own, so the flag makes the script read the
  // movie's ":order" instead.
  return Eval(scripts::kGroupMembers, keys.MovieUsers(movie),
              {keys.MovieBase(movie), folded, IsAllUsers(folded) ? "1" : "0"},
              [done](const RedisReply& reply) {
                std::vector<std::string> members;
                Code result = ListOf(reply, members);
                done(result, members);
              });
}

Code ClusterState::MemberCount(const std::string& movie, const std::string& group,
                               CountCallback done) {
  std::string folded = ClusterKeys::Fold(group);
  // Reads the same sets as GroupMembers, so the count and the list agree when nothing changes in
  // between.
  std::vector<std::string> argv{"ZCARD", IsAllUsers(folded) ? keys.MovieBase(movie) + ":order"
                                                            : keys.MovieGroup(movie, group)};
  return commands->Command(argv, [done](const RedisReply& reply) {
    done(reply.kind == RedisReply::Kind::kInteger ? kOk : ErrNet, reply.integer);
  });
}

// A user in no group, or an unknown one, still gets the entry for all users with kOk.
Code ClusterState::UserGroups(const std::string& movie, const std::string& user,
                              ListCallback done) {
  return Eval(scripts::kUserGroups, keys.MovieUsers(movie), {keys.MovieBase(movie), user},
              AfterAllUsers(std::move(done)));
}

Code ClusterState::UserAddress(const std::string& movie, const std::string& user,
                               TextCallback done) {
  return commands->Command({"HGET", keys.MovieBase(movie) + ":ip", user},
                           [done](const RedisReply& reply) {
                             if (reply.IsError()) return done(ErrNet, std::string());
                             // HGET answers nil for an unknown user, which is not a string and so
                             // becomes ErrBadUser.
                             if (reply.kind != RedisReply::Kind::kString)
                               return done(ErrBadUser, std::string());
                             done(kOk, reply.text);
                           });
}

// Unlike UserAddress, a name nobody holds is no error here: the result is kOk, and the text must
// be looked at.
Code ClusterState::UserNode(const std::string& movie, const std::string& user, TextCallback done) {
  return commands->Command({"HGET", keys.MovieUsers(movie), user}, [done](const RedisReply& reply) {
    done(reply.IsError() ? ErrNet : kOk, reply.text);
  });
}

Code ClusterState::NewGroupName(const std::string& movie, TextCallback done) {
  // The folded stem serves to test for existing groups; the plain one forms the name handed back.
  return Eval(scripts::kNewGroupName, keys.MovieUsers(movie),
              {keys.MovieBase(movie), config.newGroupStem, ClusterKeys::Fold(config.newGroupStem)},
              [done](const RedisReply& reply) {
                done(reply.kind == RedisReply::Kind::kString ? kOk : ErrNet, reply.text);
              });
}

Code ClusterState::MovieList(ListCallback done) {
  return Eval(scripts::kMovieList, keys.Nodes(), {keys.Registry()},
              [done](const RedisReply& reply) {
                std::vector<std::string> list;
                Code result = ListOf(reply, list);
                done(result, list);
              });
}

// --- allowed movies ---------------------------------------------------------

Code ClusterState::SetMovieAllowed(const std::string& movie, bool allowed, CodeCallback done) {
  // done reports only on the change to the shared set; the notice to the other nodes has no
  // callback.
  std::vector<std::string> argv{allowed ? "SADD" : "SREM", keys.Allowed(), movie};
  Code sent = commands->Command(argv, [done](const RedisReply& reply) {
    if (done) done(reply.IsError() ? ErrNet : kOk);
  });
  // Published on the same connection after the change, so a node that reads the set on receiving
  // the notice finds it already changed. This node gets no event from its own notice.
  if (sent == kOk) {
    (void)Announce(keys.ControlChannel(),
                   allowed ? ClusterEnvelope::kMovieEnabled : ClusterEnvelope::kMovieDisabled,
                   movie, std::string());
  }
  return sent;
}

Code ClusterState::AllowedMovies(ListCallback done) {
  return commands->Command({"SMEMBERS", keys.Allowed()}, [done](const RedisReply& reply) {
    std::vector<std::string> list;
    Code result = ListOf(reply, list);
    // SMEMBERS promises no order, so sorting gives callers a stable list.
    std::sort(list.begin(), list.end());
    done(result, list);
  });
}

// --- routing ----------------------------------------------------------------

Code ClusterState::Announce(const std::string& channel, char kind, const std::string& movie,
                            const std::string& body) {
  // A name of more than 65535 bytes is refused before anything is encoded or sent.
  if (movie.size() > 0xffff) return ErrBadName;
  ClusterEnvelope envelope{kind, config.node, movie, body};
  return commands->Publish(channel, envelope.Encode());
}

Code ClusterState::PublishToMovie(const std::string& movie, const std::string& bytes) {
  return Announce(keys.MovieChannel(movie), ClusterEnvelope::kMessage, movie, bytes);
}

Code ClusterState::PublishToNode(const std::string& node, const std::string& movie,
                                 const std::string& bytes) {
  // Reaches one node through its own channel, so the receiver need not be subscribed to the movie.
  return Announce(keys.NodeChannel(node), ClusterEnvelope::kMessage, movie, bytes);
}

Code ClusterState::PublishToHolders(const std::string& movie, const std::vector<std::string>& users,
                                    const std::string& bytes) {
  if (movie.size() > 0xffff) return ErrBadName;
  ClusterEnvelope envelope{ClusterEnvelope::kMessage, config.node, movie, bytes};
  // Built by hand instead of through Eval because it goes out by PublishCommand. NodeChannel with
  // an empty name gives the stem "{P}:to:", to which the script appends each holder's node; with
  // no users it publishes nothing.
  std::vector<std::string> argv{"EVAL",
                                scripts::kPublishToHolders,
                                "1",
                                keys.MovieUsers(movie),
                                keys.MovieBase(movie),
                                config.node,
                                keys.NodeChannel(std::string()),
                                envelope.Encode()};
  argv.insert(argv.end(), users.begin(), users.end());
  return commands->PublishCommand(argv);
}

void ClusterState::OnChannelMessage(const std::string& channel, const std::string& payload) {
  ClusterEnvelope envelope;
  // Redis delivers to every subscriber, this node included, so its own messages are dropped here
  // along with those that fail to decode.
  if (!ClusterEnvelope::Decode(payload, envelope) || envelope.origin == config.node) return;
  bool toThisNode = channel == keys.NodeChannel(config.node);
  std::string movie;
  // The movie in the channel name must match the one in the envelope, or the message does not
  // count as movie traffic.
  bool movieChannel = keys.MovieOfChannel(channel, movie) && movie == envelope.movie;
  // Each kind is acted on only when it came by the channel meant for it: a replacement by this
  // node's channel, a departure by the movie's, enabling and disabling by the control channel. A
  // relayed message may come by either of the first two.
  switch (envelope.kind) {
    case ClusterEnvelope::kMessage:
      if (toThisNode || movieChannel) events.OnRelayedMessage(envelope.movie, envelope.body);
      break;
    case ClusterEnvelope::kUserGone:
      if (movieChannel) events.OnUserGone(envelope.movie, envelope.body);
      break;
    case ClusterEnvelope::kUserReplaced:
      if (toThisNode) events.OnUserReplaced(envelope.movie, envelope.body);
      break;
    case ClusterEnvelope::kMovieDisabled:
      if (channel == keys.ControlChannel()) events.OnMovieDisabled(envelope.movie);
      break;
    case ClusterEnvelope::kMovieEnabled:
      if (channel == keys.ControlChannel()) events.OnMovieEnabled(envelope.movie);
      break;
    // Unknown kinds are ignored without a log line.
    default:
      break;
  }
}

}  // namespace kest::cluster
