// The database keys of a configuration file, for the server's file and a
// movie's alike: "usercontroldatabase", the three user field names,
// "databases", "databaseuserlevels" and both forms of "userlevel". The holder
// owns what the keys fill; a DatabaseKeyHolder only refers to it and must not
// outlive it. ApplyUserControlFieldNames ends the file's reading.
#pragma once

#include <memory>
#include <vector>

#include "config/command_level_table.h"
#include "config/config_key_table.h"

namespace kest::db {

class KestDatabaseCB;
class UserControlDatabase;

struct DatabaseKeyHolder {
  std::vector<std::unique_ptr<KestDatabaseCB>>& databases;
  std::unique_ptr<UserControlDatabase>& userControlDb;
  // The holder's command levels, first in line for "userlevel" <command>.
  config::CommandLevelTable& commandLevels;
};

// Adds the seven database keys, bound to holder. Failures: "databases" and
// "usercontroldatabase" give the open's code (the open logs it); the others
// log their message and give ErrConfig.
void AddDatabaseKeys(config::ConfigKeyTable& table, const DatabaseKeyHolder& holder);

// The last step of reading a file: the user control database, if the holder
// has one, takes the field names as the file left them, so the field keys may
// stand before or after "usercontroldatabase".
void ApplyUserControlFieldNames(const DatabaseKeyHolder& holder,
                                const config::ConfigReadingState& state);

}  // namespace kest::db
