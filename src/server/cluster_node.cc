/*
 * Ties one server to the cluster's shared state. Local events go out as calls on the state, and
 * its answers and reports come back as callbacks that act on the server's own movies and users.
 * Questions are asynchronous: a numbered token stands for the waiting client, so an answer that
 * comes after the client has gone finds no token and does it no harm. For that, Forget has to be
 * called before a client object is destroyed. Messages go out as raw bytes, and each receiving
 * node parses them and serves its own recipients.
 */
#include "server/cluster_node.h"

#include <set>
#include <utility>
#include <vector>

#include "foundation/net_buffer.h"
#include "foundation/s_exception.h"
#include "movies/group.h"
#include "movies/movie.h"
#include "protocol/wire_message.h"
#include "server/c_kest.h"
#include "server/comrade.h"

namespace kest::server {

namespace {

// Takes the length from the BString, so a zero byte inside the text does not cut it short; Text
// below does the same the other way round.
std::string Str(const BString& text) {
  return std::string(text.Text(), static_cast<std::size_t>(text.Length()));
}

BString Text(const std::string& s) {
  BString out;
  out.Assign(s.data(), static_cast<std::int32_t>(s.size()));
  return out;
}

std::string AddressOf(const movies::MovieUser& user) {
  BString address;
  user.FormatIPAddress(address);
  return Str(address);
}

}  // namespace

// The state is given *this and calls back into the node through it.
ClusterNode::ClusterNode(CKest& serverIn, cluster::EventLoopSeam& loop,
                         cluster::ClusterConfig config)
    : server(serverIn),
      state(std::make_unique<cluster::ClusterState>(loop, std::move(config), *this)) {}

// Stops the state while claims and waits still exist, because the pending callbacks hold this and
// look into both.
ClusterNode::~ClusterNode() { state->Stop(); }

void ClusterNode::Start() { state->Start(); }

// True means that the answer comes later through done; false means that no claim is pending and
// done will not be used, so the caller decides alone.
bool ClusterNode::ClaimUser(Comrade& comrade, movies::Movie& movie, const BString& user,
                            std::function<void(Code)> done) {
  if (!Active()) return false;
  const std::string movieName = Str(movie.Name());
  // The movie's persistent user groups are registered before the claim goes out, and again with
  // each further claim.
  for (const auto& group : movie.Groups()) {
    if (group->Persistent() && movies::IsUserGroupName(group->Name())) {
      (void)state->RegisterGroup(movieName, Str(group->Name()));
    }
  }
  // The callback holds this number instead of the Comrade pointer, which could be dangling when
  // the answer comes. Ask draws from the same counter, so a token is never in both maps.
  const std::uint64_t token = nextClaim++;
  const std::string userName = Str(user);
  Code sent =
      state->ClaimUser(movieName, userName, AddressOf(comrade), movie.ConnectionLimit(),
                       [this, token, movieName, userName, done = std::move(done)](Code result) {
                         auto it = claims.find(token);
                         if (it == claims.end()) {
                           // Nobody is left to use the name.
                           if (result == kOk) {
                             (void)state->ReleaseUser(movieName, userName, false, false, nullptr);
                           }
                           return;
                         }
                         // Erased before done runs, so done may itself start a claim or call
                         // Forget without upsetting the iterator.
                         claims.erase(it);
                         // A network error does not keep the user out: done gets kOk, and the
                         // logon goes on with this node alone. Other codes are passed on as they
                         // are.
                         done(result == ErrNet ? kOk : result);
                       });
  if (sent != kOk) return false;
  // Stored only after the state has accepted the claim, so the answer must not arrive inside the
  // call above: it would find no token and be treated as if the client had gone.
  claims[token] = &comrade;
  return true;
}

// Drops all tokens of this client from both maps, since it may have several questions open. Their
// late answers then end without touching it.
void ClusterNode::Forget(Comrade* comrade) {
  for (auto* tokens : {&claims, &waits}) {
    for (auto it = tokens->begin(); it != tokens->end();) {
      it = it->second == comrade ? tokens->erase(it) : std::next(it);
    }
  }
}

// Returns false, with no wait begun, if the question could not be sent. What name and number mean
// depends on the question: name is a group or, for kUserAddress, a user; kLeaveGroup only tests
// whether number is 1.
bool ClusterNode::Ask(movies::Movie& movie, movies::MovieUser& user, Question question,
                      const BString& name, std::uint32_t number, Done done) {
  Comrade* comrade = AsComrade(&user);
  if (!Active() || comrade == nullptr) return false;
  const std::uint64_t token = nextClaim++;
  const std::string movieName = Str(movie.Name());
  // Hands the answer on while the comrade and its movie are still there.
  auto finish = [this, token, movieName, done = std::move(done)](const Answer& answer) {
    // No token means that Forget has removed the client, so there is nobody to answer and no wait
    // to end.
    auto it = waits.find(token);
    if (it == waits.end()) return;
    Comrade* waiting = it->second;
    waits.erase(it);
    // Once its last question is answered, the messages that waited behind it
    // are handled in the next pass.
    waiting->EndClusterWait();
    // The movie is looked up again by name because it may have ended meanwhile. Comparing pointers
    // also catches a client that has moved to another movie, or a new movie under the old name.
    movies::Movie* still = server.FindMovie(Text(movieName));
    if (still == nullptr || waiting->GetMovie() != still) return;
    if (done) done(*still, *waiting, answer);
  };
  auto withNames = [finish](Code code, const std::vector<std::string>& list) {
    Answer answer;
    answer.code = code;
    for (const std::string& each : list) answer.names.push_back(Text(each));
    finish(answer);
  };
  auto withCode = [finish](Code code) {
    Answer answer;
    answer.code = code;
    finish(answer);
  };
  const std::string group = Str(name);
  const std::string userName = Str(user.UserName());
  // Starting from an error makes a question without a case below return false instead of waiting
  // for an answer that never comes.
  Code sent = ErrNet;
  switch (question) {
    case Question::kGroupList:
      sent = state->GroupList(movieName, withNames);
      break;
    case Question::kUserGroups:
      sent = state->UserGroups(movieName, userName, withNames);
      break;
    case Question::kGroupMembers:
      sent = state->GroupMembers(movieName, group, withNames);
      break;
    case Question::kMemberCount:
      sent = state->MemberCount(movieName, group, [finish](Code code, std::int64_t count) {
        Answer answer;
        answer.code = code;
        answer.count = count;
        finish(answer);
      });
      break;
    case Question::kNewGroupName:
      sent = state->NewGroupName(movieName, [finish](Code code, const std::string& text) {
        Answer answer;
        answer.code = code;
        answer.text = Text(text);
        finish(answer);
      });
      break;
    case Question::kJoinGroup:
      sent = state->JoinGroup(movieName, userName, group, number, withCode);
      break;
    case Question::kLeaveGroup:
      sent = state->LeaveGroup(movieName, userName, group, number == 1, withCode);
      break;
    // Here the string called group holds the name of the user whose address is wanted.
    case Question::kUserAddress:
      sent = state->UserAddress(movieName, group, [finish](Code code, const std::string& text) {
        Answer answer;
        answer.code = code;
        answer.text = Text(text);
        finish(answer);
      });
      break;
    case Question::kMovieList:
      sent = state->MovieList(withNames);
      break;
  }
  if (sent != kOk) return false;
  waits[token] = comrade;
  // Each wait begun here is matched by one EndClusterWait in finish, so a client with two
  // questions open goes on only after the second answer.
  comrade->BeginClusterWait();
  return true;
}

// Call this after the user has been taken out of the movie: the count below must already be
// without them, or the movie would not be forgotten when its last local user leaves.
void ClusterNode::UserLeft(movies::Movie& movie, const BString& user) {
  const std::string movieName = Str(movie.Name());
  (void)state->ReleaseUser(movieName, Str(user), movie.Persistent(), true, nullptr);
  if (movie.UserCount() == 0) state->ForgetMovie(movieName);
}

// Gives up the names of all local users first and then leaves, so the releases go out ahead of the
// departure. When the node is not active the result is false and done is not called.
bool ClusterNode::Leave(std::function<void()> done) {
  if (!Active()) return false;
  for (movies::Movie* movie : server.Movies()) {
    const std::string movieName = Str(movie->Name());
    for (movies::MovieUser* member : movie->AllUsers().Members()) {
      (void)state->ReleaseUser(movieName, Str(member->UserName()), movie->Persistent(), true,
                               nullptr);
    }
  }
  return state->LeaveCluster(std::move(done));
}

// Must run while the movie still has its members, because their names are read from it to be
// released.
void ClusterNode::MovieEnded(movies::Movie& movie) {
  const std::string movieName = Str(movie.Name());
  for (movies::MovieUser* member : movie.AllUsers().Members()) {
    (void)state->ReleaseUser(movieName, Str(member->UserName()), false, false, nullptr);
  }
  state->ForgetMovie(movieName);
}

// Passes a message on only if some recipient was not found on this node; otherwise no other node
// needs it.
void ClusterNode::Relayed(movies::Movie& movie, const protocol::WireMessage& message,
                          bool allFoundHere) {
  if (allFoundHere || !Active()) return;
  const NetBuffer& bytes = message.Bytes();
  const std::string payload(reinterpret_cast<const char*>(bytes.Data()),
                            static_cast<std::size_t>(bytes.Length()));
  const std::string movieName = Str(movie.Name());
  // A group may have members on any node: every node of the movie gets the
  // message once. Named users only: the nodes holding them, as Redis knows
  // them when it publishes, each once.
  std::vector<std::string> users;
  std::set<std::string> named;
  BString name;
  for (std::int32_t i = 0; i < message.RecipientCount(); ++i) {
    message.GetRecipient(i, name);
    // Skips an entry that does not match the name read from it. OnRelayedMessage applies the same
    // test, so sender and receiver agree on who is addressed.
    if (!message.RecipientEquals(i, name)) continue;
    if (movies::IsGroupName(name)) {
      (void)state->PublishToMovie(movieName, payload);
      // One group is enough to end the search: the whole movie gets the message, which covers the
      // users collected so far as well.
      return;
    }
    std::string user = Str(name);
    // The set filters duplicates and the vector keeps the order: A, B, A gives A, B. The payload
    // still names A twice, so A gets the message twice.
    if (named.insert(user).second) users.push_back(std::move(user));
  }
  if (!users.empty()) (void)state->PublishToHolders(movieName, users, payload);
}

// Skips changes that came from the cluster itself; without this test a node would publish again
// what it has just been told.
void ClusterNode::MovieAllowed(const BString& name, bool allowed) {
  if (applyingRemote) return;
  (void)state->SetMovieAllowed(Str(name), allowed, nullptr);
}

movies::Movie* ClusterNode::LocalMovie(const std::string& name) {
  return server.FindMovie(Text(name));
}

// Describes what this node holds at the moment: its persistent user groups, its users with their
// groups, and the allowed movies.
cluster::ClusterSnapshot ClusterNode::Snapshot() {
  cluster::ClusterSnapshot snapshot;
  for (movies::Movie* movie : server.Movies()) {
    const std::string movieName = Str(movie->Name());
    for (const auto& group : movie->Groups()) {
      if (group->Persistent() && movies::IsUserGroupName(group->Name())) {
        snapshot.persistentGroups.emplace_back(movieName, Str(group->Name()));
      }
    }
    for (movies::MovieUser* member : movie->AllUsers().Members()) {
      cluster::ClusterUser user{movieName, Str(member->UserName()), AddressOf(*member), {}};
      // Membership is looked up from the group's side, so each user is checked against each group
      // of the movie. Groups without a user group name are left out, as they are above.
      for (const auto& group : movie->Groups()) {
        if (movies::IsUserGroupName(group->Name()) && group->Contains(member)) {
          user.groups.push_back(Str(group->Name()));
        }
      }
      snapshot.users.push_back(std::move(user));
    }
  }
  for (const BString& name : server.AllowedMovies()) snapshot.allowedMovies.push_back(Str(name));
  return snapshot;
}

// Delivers to this node's recipients only: each other node does the same for
// its own, so every recipient is reached once per time it is named.
void ClusterNode::OnRelayedMessage(const std::string& movieName, const std::string& bytes) {
  movies::Movie* movie = LocalMovie(movieName);
  // The buffer's length is a signed 32-bit number, so anything above 2147483647 bytes is dropped,
  // as is a message for a movie that this node does not have.
  if (movie == nullptr || bytes.size() > 0x7fffffff) return;
  (void)Guarded(ErrConnectionLost, [&] {
    auto buffer = std::make_unique<NetBuffer>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              static_cast<std::int32_t>(bytes.size()), false);
    std::unique_ptr<protocol::WireMessage> message;
    // A message that does not parse leaves the block here, before anything has been delivered.
    ThrowIfFailed(protocol::WireMessage::Parse(std::move(buffer), message));
    BString name;
    for (std::int32_t i = 0; i < message->RecipientCount(); ++i) {
      message->GetRecipient(i, name);
      if (!message->RecipientEquals(i, name)) continue;
      // A named user who is not on this node is passed over without an error, since another node
      // may hold them.
      if (movies::IsGroupName(name)) {
        (void)movie->SendToGroup(name, *message);
      } else if (movies::MovieUser* recipient = movie->FindUser(name)) {
        (void)recipient->SendMessage(*message);
      }
    }
  });
}

// Tells the local movie that a user has gone; without such a movie here there is nobody to tell.
void ClusterNode::OnUserGone(const std::string& movieName, const std::string& user) {
  if (movies::Movie* movie = LocalMovie(movieName)) server.SendDisconnectNotice(*movie, Text(user));
}

void ClusterNode::OnUserReplaced(const std::string& movieName, const std::string& user) {
  movies::Movie* movie = LocalMovie(movieName);
  if (movie == nullptr) return;
  if (Comrade* comrade = AsComrade(movie->FindUser(Text(user)))) comrade->Supersede();
}

void ClusterNode::OnMovieDisabled(const std::string& movieName) {
  // The flag must be up during the whole call, because MovieAllowed reads it to tell this change
  // from a local one. OnMovieEnabled follows the same pattern.
  applyingRemote = true;
  (void)server.SetMovieAllowed(Text(movieName), false);
  applyingRemote = false;
}

void ClusterNode::OnMovieEnabled(const std::string& movieName) {
  applyingRemote = true;
  (void)server.SetMovieAllowed(Text(movieName), true);
  applyingRemote = false;
}

}  // namespace kest::server
