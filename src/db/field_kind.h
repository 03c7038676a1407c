// FieldKind: how a field's value travels on the wire, decided once from the
// table's type letter when the table is opened. Text fields travel as String,
// Number fields as Float; a field of kind Other (memo, binary and the like) is
// listed with the others but can never be read or written by a client.
#pragma once

#include <cstdint>

namespace kest::db {

enum class FieldKind : std::int32_t {
  Other = 0,
  Text = 1,
  Number = 2,
};

// Type letter  Kind
//   C, D       Text    (a date travels as its stored CCYYMMDD text)
//   F, L, N    Number  (a logical field reads 1 for T/t/Y/y, else 0)
//   anything   Other
// The letter compares exactly: tables store it in upper case.
constexpr FieldKind KindOfTypeLetter(char type) {
  switch (type) {
    case 'C':
    case 'D':
      return FieldKind::Text;
    case 'F':
    case 'L':
    case 'N':
      return FieldKind::Number;
    default:
      return FieldKind::Other;
  }
}

}  // namespace kest::db
