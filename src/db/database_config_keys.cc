/*
 * Turns the database lines of a configuration file into open databases and user levels by
 * registering one closure per key. The closures work together through the shared reading state:
 * field-name keys store names there, and the key that picks a database sets the current one that
 * later level lines change. Line order therefore matters for levels, while the field names are
 * handed over again once the file is read.
 */
#include "db/database_config_keys.h"

#include <utility>

#include "db/kest_database_cb.h"
#include "db/user_control_database.h"
#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "foundation/string_table.h"

namespace kest::db {

namespace {

using config::ConfigEntry;

constexpr std::int32_t kLowestLevel = 0;
constexpr std::int32_t kHighestLevel = 100;

BString Keyword(std::int32_t id) {
  const char* text = ResourceText(id);
  return BString(text != nullptr ? text : "");
}

Code Unreadable() {
  LogMessage(kMsgUnreadableUserLevel);
  return ErrConfig;
}

// The level argument of "userlevel": a number from 0 to 100.
bool ReadLevel(const BString& argument, std::int32_t& level) {
  // level is written even when the test fails, so callers use it only after a true result; 0 and
  // 100 pass, -1 and 101 do not.
  level = argument.ToInt();
  return level >= kLowestLevel && level <= kHighestLevel;
}

// userlevel reading|writing <field> <any> <level>: a field of the current
// database gets its read or write level; the other one stays.
Code FieldLevel(const ConfigEntry& entry, DatabaseReadingState& state, bool write) {
  if (state.currentDatabase == nullptr) {
    LogMessage(kMsgUserLevelNoDatabase);
    return ErrConfig;
  }
  const std::vector<BString>& args = entry.arguments;
  std::int32_t level = 0;
  // args[0] is the form word and args[2] is not looked at, so four arguments are needed; the size
  // test must come first because it guards args[3].
  if (args.size() < 4 || !ReadLevel(args[3], level)) return Unreadable();
  FieldInfo info;
  std::int32_t index = 0;
  // The field's whole record is fetched, one level in it is changed and the record is stored back
  // under the same index, which is how the other level survives.
  if (!state.currentDatabase->FindField(args[1], info, index)) return Unreadable();
  if (write) {
    info.writeLevel = level;
    info.writeLevelConfigured = true;
  } else {
    info.readLevel = level;
  }
  if (!state.currentDatabase->SetFieldInfo(index, info)) return Unreadable();
  return kOk;
}

// userlevel <command> <any> <level>: the holder's table first, then the
// current database's. Command names compare exactly.
Code CommandLevel(const ConfigEntry& entry, DatabaseReadingState& state,
                  config::CommandLevelTable& levels) {
  const std::vector<BString>& args = entry.arguments;
  std::int32_t level = 0;
  if (args.size() < 3 || !ReadLevel(args[2], level)) return Unreadable();
  // The first table that accepts the name ends the search, so a command found in the holder's
  // table leaves the current database untouched.
  if (levels.SetLevelByName(args[0], level)) return kOk;
  if (state.currentDatabase != nullptr &&
      state.currentDatabase->GetLevels().SetLevelByName(args[0], level)) {
    return kOk;
  }
  return Unreadable();
}

}  // namespace

void AddDatabaseKeys(config::ConfigKeyTable& table, const DatabaseKeyHolder& holder) {
  table.Add(Keyword(kKwUserIdFieldId), [holder](const ConfigEntry& e) -> Code {
    DatabaseReadingState& state = holder.reading;
    state.idFieldName = e.arguments[0];
    return kOk;
  });
  table.Add(Keyword(kKwUserPasswordFieldId), [holder](const ConfigEntry& e) -> Code {
    DatabaseReadingState& state = holder.reading;
    state.passwordFieldName = e.arguments[0];
    return kOk;
  });
  table.Add(Keyword(kKwUserLevelFieldId), [holder](const ConfigEntry& e) -> Code {
    DatabaseReadingState& state = holder.reading;
    state.levelFieldName = e.arguments[0];
    return kOk;
  });

  table.Add(Keyword(kKwUserControlDatabaseId), [holder](const ConfigEntry& e) -> Code {
    DatabaseReadingState& state = holder.reading;
    // A second line replaces the first database; "userlevel" must not go on
    // naming the table that goes with it.
    if (holder.userControlDb != nullptr && state.currentDatabase != nullptr &&
        state.currentDatabase == holder.userControlDb->Table()) {
      state.currentDatabase = nullptr;
    }
    // The assignment destroys any earlier database, which is why the pointer to its table was
    // cleared first. The new object stays with the holder even if the open fails.
    holder.userControlDb = std::make_unique<UserControlDatabase>();
    return holder.userControlDb->OpenTable(e.arguments[0], state.idFieldName,
                                           state.passwordFieldName, state.levelFieldName);
  });

  table.Add(Keyword(kKwDatabasesId), [holder](const ConfigEntry& e) -> Code {
    // Databases opened before a failing path stay in the list: with three paths and a bad second
    // one, the first is kept and the third is not tried.
    for (const BString& path : e.arguments) {
      auto database = std::make_unique<KestDatabaseCB>();
      const Code code = database->Open(path);
      if (code != kOk) {
        (void)database->Close();
        return code;
      }
      holder.databases.push_back(std::move(database));
    }
    return kOk;
  });

  table.Add(Keyword(kKwDatabaseUserLevelsId), [holder](const ConfigEntry& e) -> Code {
    DatabaseReadingState& state = holder.reading;
    const BString& name = e.arguments[0];
    // Cleared first, so that after an unknown name a field level fails instead of changing the
    // database chosen before.
    state.currentDatabase = nullptr;
    KestDatabaseCB* users =
        holder.userControlDb != nullptr ? holder.userControlDb->Table() : nullptr;
    if (users != nullptr && users->GetName().EqualsIgnoreCase(name)) {
      state.currentDatabase = users;
    } else {
      state.currentDatabase = KestDatabaseCB::FindByName(holder.databases, name);
    }
    if (state.currentDatabase != nullptr) return kOk;
    LogMessage(kMsgDatabaseUserLevelsError, name);
    return ErrConfig;
  });

  table.Add(Keyword(kKwUserLevelId), [holder](const ConfigEntry& e) -> Code {
    DatabaseReadingState& state = holder.reading;
    const BString& form = e.arguments[0];
    // The two form words are tested first, in any letter case, so a command with one of these
    // names cannot get its level here.
    if (form.EqualsIgnoreCase(Keyword(kKwReadingId))) return FieldLevel(e, state, false);
    if (form.EqualsIgnoreCase(Keyword(kKwWritingId))) return FieldLevel(e, state, true);
    return CommandLevel(e, state, holder.commandLevels);
  });
}

void ApplyUserControlFieldNames(const DatabaseKeyHolder& holder) {
  if (holder.userControlDb == nullptr) return;
  const DatabaseReadingState& state = holder.reading;
  // Overwrites the names given to OpenTable, which were only those set by lines above it.
  holder.userControlDb->SetFieldNames(state.idFieldName, state.passwordFieldName,
                                      state.levelFieldName);
}

}  // namespace kest::db
