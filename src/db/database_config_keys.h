// The database keys of a configuration file, for the server's file and a
// movie's alike: "usercontroldatabase", the three user field names,
// "databases", "databaseuserlevels" and both forms of "userlevel". The holder
// owns what the keys fill and, for the reading of one file, what the lines
// share; a DatabaseKeyHolder only refers to them and must not outlive them.
// ApplyUserControlFieldNames ends the file's reading.
#pragma once

#include <memory>
#include <vector>

#include "config/command_level_table.h"
#include "config/config_key_table.h"
#include "foundation/b_string.h"

namespace kest::db {

class KestDatabaseCB;
class UserControlDatabase;

class KestDatabase;

// What the database lines of one file share while it is read; fresh for every
// file.
struct DatabaseReadingState {
  // Field names of the user control database, applied after the last line.
  BString idFieldName;
  BString passwordFieldName;
  BString levelFieldName;
  // The database that "userlevel" lines name fields and commands of; not owned.
  KestDatabase* currentDatabase = nullptr;
};

struct DatabaseKeyHolder {
  std::vector<std::unique_ptr<KestDatabaseCB>>& databases;
  std::unique_ptr<UserControlDatabase>& userControlDb;
  // The holder's command levels, first in line for "userlevel" <command>.
  config::CommandLevelTable& commandLevels;
  DatabaseReadingState& reading;
};

// Adds the seven database keys, bound to holder. Failures: "databases" and
// "usercontroldatabase" give the open's code (the open logs it); the others
// log their message and give ErrConfig.
void AddDatabaseKeys(config::ConfigKeyTable& table, const DatabaseKeyHolder& holder);

// The last step of reading a file: the user control database, if the holder
// has one, takes the field names as the file left them, so the field keys may
// stand before or after "usercontroldatabase".
void ApplyUserControlFieldNames(const DatabaseKeyHolder& holder);

}  // namespace kest::db
