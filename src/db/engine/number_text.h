// Conversions between field text and numbers, dates and index keys. Stateless.
//   ReadNumber: leading blanks, optional sign, digits, optional '.' and digits, optional
//     exponent; reading stops at the first other byte; text with no digits ('     ', '*****',
//     garbage) reads as 0.
//   FormatNumber: rounded half away from zero to `decimals` places, exactly that many decimals,
//     right-aligned; -0 becomes 0; a value that does not fit fills the field with '*'.
//   Logical fields read T/t/Y/y as 1 and everything else as 0, and store "T" or "F".
//   Dates are CCYYMMDD text; blank, zero or malformed dates have day number 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kest::db::engine {

class NumberText {
 public:
  static double ReadNumber(std::string_view text);
  // Writes the value into width bytes at out; false (and '*' everywhere) when it does not fit.
  static bool FormatNumber(double value, int width, int decimals, char* out);
  static double ReadLogical(std::string_view text);
  static char LogicalLetter(double value) { return value != 0 ? 'T' : 'F'; }
  // Astronomical Julian day number of CCYYMMDD text; 0 for an empty or invalid date.
  static int64_t DayNumber(std::string_view text);
  // True when the text is a blank date: only spaces and zeros.
  static bool BlankDate(std::string_view text);
  // The 8-byte index key of a number: IEEE double, big-endian, sign-adjusted so that unsigned
  // byte order is numeric order.
  static std::string NumberKey(double value);
};

}  // namespace kest::db::engine
