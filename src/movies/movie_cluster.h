// MovieCluster: what the group commands ask of the cluster when the server is a
// node of one, so that they answer for the users of every node. The server
// implements it; a single server, or a node cut off from Redis, has none and
// the commands answer from the movie alone. An answer comes later, on the
// server's thread, and only while the user and its movie still exist; until
// it has come the user's further messages wait, so its answers keep the order
// of its requests.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/b_string.h"
#include "foundation/error_codes.h"

namespace kest::movies {

class Movie;
class MovieUser;

class MovieCluster {
 public:
  enum class Question {
    kGroupList,     // every group, "@AllUsers" first, in creation order: names
    kUserGroups,    // the user's groups, "@AllUsers" first: names
    kGroupMembers,  // the members of group name in join order: names
    kMemberCount,   // the number of members of group name: count
    kNewGroupName,  // a group name free on every node: text
    kJoinGroup,     // join group name of size limit number: code (ErrJoinGroup when full)
    kLeaveGroup,    // leave group name, persistent when number is 1: code
    kUserAddress,   // the address of user name: text (ErrBadUser when no node holds it)
    kMovieList,     // the movies of every node, sorted: names
  };
  struct Answer {
    // ErrNet: the cluster could not answer after all; answer from the movie.
    Code code = kOk;
    std::vector<BString> names;
    std::int64_t count = 0;
    BString text;
  };
  using Done = std::function<void(Movie& movie, MovieUser& user, const Answer& answer)>;

  virtual ~MovieCluster() = default;
  // False when nothing was asked (done never runs).
  virtual bool Ask(Movie& movie, MovieUser& user, Question question, const BString& name,
                   std::uint32_t number, Done done) = 0;
};

}  // namespace kest::movies
