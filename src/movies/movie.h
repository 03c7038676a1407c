// Movie: the namespace one client application logs on to. It owns its groups
// ("@AllUsers" first, holding every logged-on user; the others in creation
// order), its databases and user control database, its command levels (a copy
// of the server's taken at construction, then changed by the movie's own file)
// and, through "@AllUsers", its users, which it destroys with itself. Group
// pointers stay valid until the group is deleted (LeaveGroup) or the movie is.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/command_level_table.h"
#include "config/config_key_table.h"
#include "foundation/b_string.h"
#include "foundation/error_codes.h"
#include "foundation/net_buffer.h"
#include "movies/group.h"
#include "movies/memberships.h"

namespace kest::protocol {
class WireMessage;
}
namespace kest::db {
class KestDatabaseCB;
class UserControlDatabase;
}  // namespace kest::db

namespace kest::movies {

class MovieHost;
class MovieUser;

class Movie {
 public:
  static constexpr std::int32_t kNoConnectionLimit = 0x7fffffff;

  // Copies the host's command levels, then reads the movie's configuration
  // file; throws SException with the reading's code when it fails (a missing
  // file is no failure). The host outlives the movie.
  Movie(MovieHost& host, const BString& name, bool persistent);
  // Deletes the groups, last first, then destroys the users, last first.
  ~Movie();
  Movie(const Movie&) = delete;
  Movie& operator=(const Movie&) = delete;

  Group& AllUsers() { return *groups.front(); }
  // The user of exactly that name (case included), or null: one lookup.
  MovieUser* FindUser(const BString& userName) const { return memberships.FindUser(userName); }
  // The groups user is in, "@AllUsers" first, then in the order of creation.
  std::vector<Group*> GroupsOf(const MovieUser* user) const { return memberships.GroupsOf(user); }
  bool IsMember(Group& group, const MovieUser* user) const {
    return memberships.IsMember(group, user);
  }
  // Whether a user may create one more group: the movie holds fewer groups
  // besides "@AllUsers" than its host's limit.
  bool CanCreateGroup() const;
  // The first group whose name equals name without regard to ASCII case.
  Group* FindGroup(const BString& name);
  // ErrBadGroupName unless name is a user group name; creates an empty,
  // non-persistent group when none has the name.
  [[nodiscard]] Code FindOrCreateGroup(const BString& name, Group*& out);
  // Deletes a group other than "@AllUsers", logging it.
  void DeleteGroup(Group* group);
  [[nodiscard]] Code AddUser(MovieUser* user);
  // Takes user out of every group it is in; a group it leaves empty goes as
  // LeaveGroup would take it (unless persistent), so that users who come and
  // go leave no groups behind.
  void RemoveUserFromAllGroups(MovieUser* user);
  std::int32_t UserCount() { return AllUsers().MemberCount(); }
  // Delivers to the group of that name when it is one; 0 and nothing sent otherwise.
  [[nodiscard]] Code SendToGroup(const BString& groupName, const protocol::WireMessage& message);
  // Builds a message from the server to the group of that name and delivers it.
  [[nodiscard]] Code SendNoticeToGroup(const BString& groupName, Code errorCode,
                                       const BString& subject, const BString& senderID,
                                       const NetBuffer& content);
  std::uint32_t IdleCutoff() const;
  void ReportStatus();
  // A message to "System" from a logged-on user of this movie: runs the
  // command its subject names, or answers ErrUnknownCommand with the subject
  // and content it received.
  // The level is tested here, once, before the command runs; a user below it
  // gets the command's refusal instead.
  [[nodiscard]] Code DispatchSystemMessage(MovieUser& user, protocol::WireMessage& message);

  MovieHost& Host() const { return host; }
  const BString& Name() const { return name; }
  bool Persistent() const { return persistent; }
  std::int32_t ConnectionLimit() const { return connectionLimit; }
  const BString& NotifyGroup() const { return notifyGroup; }
  std::uint32_t IdleTimeout() const { return idleTimeout; }
  config::CommandLevelTable& CommandLevels() { return commandLevels; }
  const std::vector<std::unique_ptr<db::KestDatabaseCB>>& Databases() const { return databases; }
  // The movie's own user table; logons to it are checked there alone.
  db::UserControlDatabase* UserControlDb() const { return userControlDb.get(); }
  const std::list<std::unique_ptr<Group>>& Groups() const { return groups; }
  // GetNewGroupName's counter: the next number to try.
  std::int32_t& RandomGroupCounter() { return randomGroupCounter; }
  // The movie's file: moviecfgpath, the name, ".cfg"; empty when the name
  // could leave that folder ("\", "/" or ":" in it).
  BString ConfigFileName() const;
  // Every key a movie file accepts, in the order the reading tries them.
  static std::vector<BString> ConfigKeywords();

 private:
  [[nodiscard]] Code ReadMovieConfiguration();
  void AddMovieKeys(config::ConfigKeyTable& table);
  void CloseDatabases();
  // A group name with A-Z folded to a-z: the key of groupIndex.
  static std::string FoldedName(const BString& groupName);

  MovieHost& host;
  BString name;
  // Declared before the groups, which report to it until they are gone.
  Memberships memberships;
  std::uint64_t nextGroupSequence = 0;
  // A list, so that deleting a group neither moves the others nor
  // invalidates the index's positions.
  std::list<std::unique_ptr<Group>> groups;
  // Every group of groups by its folded name. Names are unique without regard
  // to case, so this finds the group a walk of the list would, without the
  // walk: a request may name tens of thousands of groups.
  std::unordered_map<std::string, std::list<std::unique_ptr<Group>>::iterator> groupIndex;
  std::vector<std::unique_ptr<db::KestDatabaseCB>> databases;
  std::unique_ptr<db::UserControlDatabase> userControlDb;
  std::int32_t randomGroupCounter = 0;
  std::int32_t connectionLimit = kNoConnectionLimit;
  bool persistent;
  BString notifyGroup;
  std::uint32_t idleTimeout = 0;
  config::CommandLevelTable commandLevels;
};

}  // namespace kest::movies
