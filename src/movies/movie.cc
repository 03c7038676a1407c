/*
 * Runs one movie: its groups, its users, its settings and the commands sent to it. The groups list
 * owns the groups in creation order with "@AllUsers" in front, and groupIndex holds iterators into
 * it under folded names, so the two must change together. Construction makes "@AllUsers", then
 * applies the movie's configuration file, whose key handlers write straight into the object. An
 * incoming command is looked up in the command table and, unless its row is unchecked, must pass a
 * permission check before its handler runs.
 */
#include "movies/movie.h"

#include <iterator>

#include "config/config_reader.h"
#include "db/database_config_keys.h"
#include "db/kest_database_cb.h"
#include "db/user_control_database.h"
#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "foundation/string_vector.h"
#include "movies/command_table.h"
#include "movies/movie_host.h"
#include "movies/movie_user.h"
#include "movies/server_commands.h"
#include "protocol/wire_message.h"

namespace kest::movies {

Movie::Movie(MovieHost& movieHost, const BString& movieName, bool isPersistent)
    : host(movieHost), name(movieName), persistent(isPersistent) {
  const BString& allUsers = StringVector::Get(kKwAllUsers);
  host.LogTimedEvent(kShowGroupCreated, kMsgGroupCreated, allUsers, name);
  groups.push_back(std::make_unique<Group>(host, memberships, allUsers, nextGroupSequence++));
  groups.front()->SetPersistent(true);
  // Must come before the first AddMember: memberships files a user by name only when the group
  // joined is this one.
  memberships.SetAllUsers(groups.front().get());
  groupIndex.emplace(FoldedName(allUsers), groups.begin());
  CommandTable::Acquire();
  // From here on a failure must give back what the destructor would have.
  try {
    // The movie starts from its own copy of the host's levels, and the database keys of the
    // configuration are handed that copy to work on.
    commandLevels = host.CommandLevels();
    ThrowIfFailed(ReadMovieConfiguration());
  } catch (...) {
    // C++ runs no destructor for an object whose constructor throws, so the Acquire above would
    // stay unbalanced.
    CloseDatabases();
    CommandTable::Release();
    throw;
  }
}

Movie::~Movie() {
  std::vector<MovieUser*> users;
  // The users are copied out first because groups hold only references: once the groups are gone,
  // this list is what the deletion below works from.
  if (!groups.empty()) AllUsers().CopyMembersTo(users);
  groupIndex.clear();
  // Popping from the back takes the groups in reverse order of creation, so "@AllUsers" goes last.
  while (!groups.empty()) {
    host.LogTimedEvent(kShowGroupDeleted, kMsgGroupDeleted, groups.back()->Name(), name);
    groups.pop_back();
  }
  for (auto it = users.rbegin(); it != users.rend(); ++it) delete *it;
  CloseDatabases();
  userControlDb.reset();
  CommandTable::Release();
}

void Movie::CloseDatabases() {
  for (auto& database : databases) (void)database->Close();
  databases.clear();
}

// Makes the index key: "@Lobby" and "@LOBBY" both give "@lobby". Bytes outside A to Z stay as they
// are, so accented letters still differ by case.
std::string Movie::FoldedName(const BString& groupName) {
  std::string folded(groupName.Text(), static_cast<std::size_t>(groupName.Length()));
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

Group* Movie::FindGroup(const BString& groupName) {
  // No group has a longer name; such a text is not even folded.
  if (groupName.Length() > kMaxGroupNameLength) return nullptr;
  auto it = groupIndex.find(FoldedName(groupName));
  return it == groupIndex.end() ? nullptr : it->second->get();
}

// "@AllUsers" is refused here although FindGroup finds it. The group limit is not checked:
// JoinGroup asks CanCreateGroup first, while groups named in the configuration may exceed it.
Code Movie::FindOrCreateGroup(const BString& groupName, Group*& out) {
  return Guarded(ErrFailed, [&]() -> Code {
    if (!IsUserGroupName(groupName)) return ErrBadGroupName;
    if (Group* existing = FindGroup(groupName)) {
      out = existing;
      return kOk;
    }
    host.LogTimedEvent(kShowGroupCreated, kMsgGroupCreated, groupName, name);
    groups.push_back(std::make_unique<Group>(host, memberships, groupName, nextGroupSequence++));
    out = groups.back().get();
    groupIndex.emplace(FoldedName(groupName), std::prev(groups.end()));
    return kOk;
  });
}

// Members are neither removed nor reported here, so a caller empties the group first; otherwise
// memberships would keep a pointer to it. The caller's pointer is dangling afterwards.
void Movie::DeleteGroup(Group* group) {
  if (group == nullptr || group == &AllUsers()) return;
  auto found = groupIndex.find(FoldedName(group->Name()));
  if (found == groupIndex.end() || found->second->get() != group) return;
  host.LogTimedEvent(kShowGroupDeleted, kMsgGroupDeleted, group->Name(), name);
  // The list iterator is read from the index entry, so that entry has to be erased second.
  groups.erase(found->second);
  groupIndex.erase(found);
}

Code Movie::AddUser(MovieUser* user) {
  return Guarded(ErrInternal, [&] { return AllUsers().AddMember(user); });
}

bool Movie::CanCreateGroup() const {
  // "@AllUsers" does not count towards the limit: with a limit of 10, a list of 10 groups holds 9
  // user groups and leaves room for one more, and a list of 11 is full.
  const auto userGroups = static_cast<std::int64_t>(groups.size()) - 1;
  return userGroups < host.MaxGroups();
}

void Movie::RemoveUserFromAllGroups(MovieUser* user) {
  // GroupsOf returns a fresh vector, so the loop stays valid while RemoveMember changes the
  // memberships and DeleteGroup destroys groups already passed.
  for (Group* group : memberships.GroupsOf(user)) {
    (void)group->RemoveMember(user);
    if (group != &AllUsers() && group->MemberCount() == 0 && !group->Persistent()) {
      DeleteGroup(group);
    }
  }
}

// A text that is no group name, or one that names no group, gives kOk: the message is dropped and
// the sender's caller sees no failure.
Code Movie::SendToGroup(const BString& groupName, const protocol::WireMessage& message) {
  if (!IsGroupName(groupName)) return kOk;
  Group* group = FindGroup(groupName);
  return group == nullptr ? kOk : group->Deliver(message);
}

Code Movie::SendNoticeToGroup(const BString& groupName, Code errorCode, const BString& subject,
                              const BString& senderID, const NetBuffer& content) {
  return Guarded(ErrConnectionLost, [&]() -> Code {
    if (!IsGroupName(groupName)) return kOk;
    Group* group = FindGroup(groupName);
    if (group == nullptr) return kOk;
    // The recipient is written with the group's own spelling, which can differ in case from the
    // groupName passed in.
    auto message =
        protocol::WireMessage::Build(errorCode, subject, senderID, {group->Name()}, content);
    return group->Deliver(*message);
  });
}

std::uint32_t Movie::IdleCutoff() const {
  if (idleTimeout == 0) return host.IdleCutoff();
  // From the server's clock of this poll: no walk over the movies keeps a
  // copy up to date.
  const std::uint32_t now = host.NowSeconds();
  // With a timeout of 300, a clock at 1000 gives 700; a clock at 200 gives 0, where the unsigned
  // subtraction would wrap to a huge cutoff.
  return now > idleTimeout ? now - idleTimeout : 0;
}

void Movie::ReportStatus() {
  LogMessage(kMsgMovieStatus, name);
  LogMessage(kMsgGroupCount, static_cast<std::int32_t>(groups.size()));
  for (auto& group : groups) group->ReportStatus();
}

// A command found in the table yields kOk even when it was refused, since the refusal is itself
// the answer. An unknown subject is answered with ErrUnknownCommand and the content that came in,
// and the result of that send is returned.
Code Movie::DispatchSystemMessage(MovieUser& user, protocol::WireMessage& message) {
  return Guarded(ErrInternal, [&]() -> Code {
    BString subject;
    message.GetSubject(subject);
    const CommandTable* table = CommandTable::Instance();
    if (table == nullptr) return ErrInternal;
    if (const CommandRow* row = table->Find(subject)) {
      if (row->refusal != Refusal::kUnchecked && !CommandAllowed(*this, user, row->levelSlot)) {
        SendRefusal(user, *row, message);
      } else {
        row->handler(*this, user, message);
      }
      return kOk;
    }
    auto content = message.ContentBytes();
    NetBuffer received(content.data, content.length, true);
    return user.SendReply(ErrUnknownCommand, StringVector::Get(kKwSystem), subject, received);
  });
}

// A name with a path separator or a colon gives an empty file name, which ReadMovieConfiguration
// takes as having no file; so a movie name cannot point outside the configuration path.
BString Movie::ConfigFileName() const {
  for (const char* forbidden : {"\\", "/", ":"}) {
    if (name.Find(0, forbidden) >= 0) return BString();
  }
  BString file(host.MovieConfigPath());
  file.Append(name);
  file.Append(StringVector::Get(kKwConfigExtension));
  return file;
}

Code Movie::ReadMovieConfiguration() {
  return Guarded(ErrFailed, [&]() -> Code {
    BString fileName = ConfigFileName();
    if (fileName.Length() == 0) return kOk;
    std::vector<config::ConfigEntry> entries;
    Code read = config::ConfigReader(fileName).ReadEntries(entries);
    // A movie without a file is normal and keeps its defaults. Other read errors are returned, and
    // the constructor turns them into an exception.
    if (read == ErrNoConfigFile) return kOk;
    if (read != kOk) return read;
    config::ConfigKeyTable table;
    AddMovieKeys(table);
    db::DatabaseReadingState reading;
    const db::DatabaseKeyHolder holder{databases, userControlDb, commandLevels, reading};
    db::AddDatabaseKeys(table, holder);
    const Code code = table.Apply(entries);
    // Runs after all entries have been applied, and only if they all succeeded.
    if (code == kOk) db::ApplyUserControlFieldNames(holder);
    return code;
  });
}

namespace {

// The host of a movie made only to list its keys: it logs nothing and lends
// nothing.
class ProbeHost : public MovieHost {
 public:
  const config::CommandLevelTable& CommandLevels() const override { return levels; }
  std::uint32_t NowSeconds() const override { return 0; }
  std::uint32_t IdleCutoff() const override { return 0; }
  std::int32_t ServerTicks() override { return 0; }
  void TimeStamp(BString& out) override { out.Assign(""); }
  const std::vector<Movie*>& MovieList() const override { return movieList; }
  Code SetMovieAllowed(const BString&, bool) override { return kOk; }
  const std::vector<std::unique_ptr<db::KestDatabaseCB>>& Databases() const override {
    return databases;
  }
  db::UserControlDatabase* UserControlDb() const override { return nullptr; }
  const BString& MovieConfigPath() const override { return path; }
  void LogTimedEvent(std::uint32_t, std::int32_t, const BString&, const BString&) override {}

 private:
  // Kept as members because the overrides above return references to them, which must stay valid
  // after the call.
  config::CommandLevelTable levels;
  std::vector<Movie*> movieList;
  std::vector<std::unique_ptr<db::KestDatabaseCB>> databases;
  BString path;
};

}  // namespace

std::vector<BString> Movie::ConfigKeywords() {
  // A movie whose name may not be a file name reads no file.
  ProbeHost host;
  // Declared after its host so that it is destroyed first: the destructor still logs through the
  // host.
  Movie probe(host, StringVector::Get(kKwBackslash), false);
  config::ConfigKeyTable table;
  probe.AddMovieKeys(table);
  db::DatabaseReadingState reading;
  db::AddDatabaseKeys(table, {probe.databases, probe.userControlDb, probe.commandLevels, reading});
  return table.Keywords();
}

// The handlers capture this movie, so the table must not be used after the movie is gone. They run
// only when Apply meets their key; ConfigKeywords registers them just to list the names.
void Movie::AddMovieKeys(config::ConfigKeyTable& table) {
  using config::ConfigEntry;
  table.Add(StringVector::Get(kKwConnectionLimit), [this](const ConfigEntry& e) {
    std::int32_t n = e.arguments[0].ToInt();
    // Zero or a negative number leaves the limit as it was.
    if (n > 0) connectionLimit = n;
    return kOk;
  });
  table.Add(StringVector::Get(kKwNotifyDisconnect), [this](const ConfigEntry& e) {
    notifyGroup = e.arguments[0];
    return kOk;
  });
  table.Add(StringVector::Get(kKwIdleTimeout), [this](const ConfigEntry& e) {
    idleTimeout = static_cast<std::uint32_t>(e.arguments[0].ToInt());
    return kOk;
  });
  table.Add(StringVector::Get(kKwGroupSizeLimits), [this](const ConfigEntry& e) {
    // Name and limit pairs; a last name without a limit is ignored.
    for (std::size_t i = 0; i + 1 < e.arguments.size(); i += 2) {
      Group* group = nullptr;
      // A bad name, "@AllUsers" included, throws here and so ends the reading of the
      // configuration.
      ThrowIfFailed(FindOrCreateGroup(e.arguments[i], group));
      // The limit is held unsigned, so -1 becomes 4294967295, in effect no limit.
      group->SetSizeLimit(static_cast<std::uint32_t>(e.arguments[i + 1].ToInt()));
      // Persistent groups outlive their last member; without this the first emptying would delete
      // the group and its limit with it.
      group->SetPersistent(true);
    }
    return kOk;
  });
  table.Add(StringVector::Get(kKwEcho), [](const ConfigEntry& e) {
    for (const BString& argument : e.arguments) {
      AppendToLog(argument);
      AppendToLog(StringVector::Get(kKwSpace));
    }
    AppendToLog(StringVector::Get(kKwNewline));
    return kOk;
  });
}

}  // namespace kest::movies
