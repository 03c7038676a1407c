// UserControlDatabase: decides whether a user may log on, from a table of users
// with an ID field, a password field and optionally a level field. It owns its
// table handle (Table() lends it, e.g. as a source for SelectDatabase, and stays
// valid until the next OpenTable or destruction). The table needs a tag named
// like the ID field; a record with the ID "*" admits unknown users, a stored
// password "*" admits any password. VerifyUser moves the table's position.
// Users may select the table like any other: nobody reads its passwords, and
// only the administrative level writes its ID, password and level fields.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "db/kest_database_cb.h"
#include "foundation/b_string.h"
#include "foundation/error_codes.h"

namespace kest::db {

class UserControlDatabase {
 public:
  static constexpr std::int8_t kLowestLevel = 0;
  static constexpr std::int8_t kHighestLevel = 100;
  // The write level of the ID, password and level fields unless the
  // configuration gave a field one with "userlevel writing": the level the
  // administrative server commands need, so that a user cannot change an
  // account or raise its own level.
  static constexpr std::int32_t kAccountWriteLevel = 80;

  UserControlDatabase() = default;
  UserControlDatabase(const UserControlDatabase&) = delete;
  UserControlDatabase& operator=(const UserControlDatabase&) = delete;
  // Closes and destroys the table.
  ~UserControlDatabase();

  // Makes the table handle (kept even when the open fails), opens it at path
  // and takes the field names. Returns the open's result; an unexpected failure
  // gives ErrFailed.
  [[nodiscard]] Code OpenTable(const BString& path, const BString& idFieldName,
                               const BString& passwordFieldName, const BString& levelFieldName);
  // Stores the names; each non-empty one has its index looked up in the table
  // (0 when the table lacks it), an empty one keeps its index. The password
  // field becomes unreadable by everybody. The three fields found get
  // kAccountWriteLevel as write level, except one whose write level a
  // configuration line set; a field an earlier call guarded that no longer
  // holds one of the three gets the default level back.
  void SetFieldNames(const BString& idFieldName, const BString& passwordFieldName,
                     const BString& levelFieldName);

  // The logon check. 0 admits the user: its record's password matches exactly
  // (letter case significant; the stored one without trailing blanks) or is
  // "*", or the ID is unknown and a wildcard record exists. ErrBadUser: unknown
  // and no wildcard record; ErrBadPassword: wrong password; ErrNoMemory: no
  // table, or no usable password field. A record counts only when its ID equals
  // userId exactly. On success with a usable level field, level becomes the
  // admitting record's number clamped to 0-100; otherwise level is untouched.
  [[nodiscard]] Code VerifyUser(const BString& userId, const BString& password, std::int8_t& level);
  [[nodiscard]] Code VerifyUser(const BString& userId, const BString& password);

  // When view is open on this table's file (selected under another name, say
  // from the databases list), gives its ID, password and level fields at
  // least the protections they have here.
  void Protect(KestDatabase& view) const;

  KestDatabaseCB* Table() const { return table.get(); }
  const BString& IdField() const { return idField; }
  std::int32_t IdFieldIndex() const { return idFieldIndex; }
  const BString& PasswordField() const { return passwordField; }
  std::int32_t PasswordFieldIndex() const { return passwordFieldIndex; }
  const BString& LevelField() const { return levelField; }
  std::int32_t LevelFieldIndex() const { return levelFieldIndex; }

 private:
  void CloseTable();
  // Gives the account fields their write level (see SetFieldNames).
  void GuardAccountFields();
  // Seeks id and walks to the live record that holds exactly that ID.
  bool SeekExactly(const BString& id);
  // The current record's level when the level field holds a number.
  void ReadLevel(std::int8_t& level);

  std::unique_ptr<KestDatabaseCB> table;
  BString idField;
  std::int32_t idFieldIndex = 0;
  BString passwordField;
  std::int32_t passwordFieldIndex = 0;
  BString levelField;
  std::int32_t levelFieldIndex = 0;
  // The fields GuardAccountFields raised last, 0 for none.
  std::array<std::int32_t, 3> guardedIndices{};
};

}  // namespace kest::db
