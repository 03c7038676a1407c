// FieldInfo: what the database layer knows of one field of a table: its name
// as the engine reports it, who may read and write it, and how its value
// travels. A plain value: handles keep one per field in table order and hand
// out copies; a clone copies them, so later changes do not reach it.
#pragma once

#include <cstdint>

#include "db/field_kind.h"
#include "foundation/b_string.h"

namespace kest::db {

struct FieldInfo {
  static constexpr std::int32_t kDefaultLevel = 20;

  BString name;
  // Lowest user levels that may read / write the field.
  std::int32_t readLevel = kDefaultLevel;
  std::int32_t writeLevel = kDefaultLevel;
  FieldKind kind = FieldKind::Other;
  // Set only on the password field of a user table: nobody may read it,
  // whatever readLevel says. Writing it stays governed by writeLevel.
  bool neverReadable = false;
  // A "userlevel writing" line of the configuration set writeLevel. A user
  // table then keeps that level instead of the administrative one it gives its
  // ID, password and level fields otherwise.
  bool writeLevelConfigured = false;
};

}  // namespace kest::db
