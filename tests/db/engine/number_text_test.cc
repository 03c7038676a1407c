// Text conversions of field values and the byte form of number and date index keys.
#include "db/engine/number_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kest::db::engine {
namespace {

TEST(NumberTextTest, ReadsTheLeadingNumberAndZeroForNoNumber) {
  // Reading stops where the number ends: 12abc gives 12, and 1e gives 1 because its exponent has
  // no digits. A value too large for a double, such as 1.5e400, gives 0 rather than infinity.
  struct Row {
    const char* text;
    double value;
  } rows[] = {
      {"  42.5", 42.5}, {" -3", -3}, {"+7", 7},      {"  -.5", -0.5}, {"1.5E+10", 1.5e10},
      {"12abc", 12},    {"1e", 1},   {"", 0},        {"     ", 0},    {"*****", 0},
      {"abc", 0},       {"- 5", 0},  {"  0.000", 0}, {"-0", 0},       {"1.5e400", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    double v = NumberText::ReadNumber(row.text);
    EXPECT_EQ(row.value, v);
    // Minus zero compares equal to zero, so its sign needs a check of its own.
    EXPECT_FALSE(std::signbit(v) && v == 0);
  }
}

TEST(NumberTextTest, FormatsRightAlignedWithStarsWhenTooWide) {
  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. A value that rounds to zero loses
  // its minus sign. One that needs more than the width, or is not a number, fills the field with
  // stars.
  struct Row {
    double value;
    int width, decimals;
    const char* text;
    bool fits;
  } rows[] = {
      {42.46, 5, 1, " 42.5", true},
      {2.5, 3, 0, "  3", true},
      {-2.5, 3, 0, " -3", true},
      {-0.001, 5, 2, " 0.00", true},
      {0.125, 5, 2, " 0.13", true},
      {123456, 5, 0, "*****", false},
      {-1234.567, 8, 2, "-1234.57", true},
      {-12345.67, 8, 2, "********", false},
      {1e300, 20, 2, "********************", false},
      {NAN, 4, 0, "****", false},
      {7, 1, 0, "7", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The buffer has exactly the width of the field, and a byte left unwritten would show as a
    // question mark.
    std::string out(static_cast<size_t>(row.width), '?');
    EXPECT_EQ(row.fits, NumberText::FormatNumber(row.value, row.width, row.decimals, out.data()));
    EXPECT_EQ(row.text, out);
  }
}

TEST(NumberTextTest, LogicalLetters) {
  for (const char* yes : {"T", "t", "Y", "y"}) EXPECT_EQ(1, NumberText::ReadLogical(yes)) << yes;
  for (const char* no : {"F", "f", "N", "n", "?", " ", "1", ""})
    EXPECT_EQ(0, NumberText::ReadLogical(no)) << no;
  EXPECT_EQ('T', NumberText::LogicalLetter(-2));
  EXPECT_EQ('F', NumberText::LogicalLetter(0));
}

TEST(NumberTextTest, DayNumbers) {
  // These are Julian day numbers. Text that is no full date, such as one with month 13, gives 0
  // like a blank.
  struct Row {
    const char* text;
    int64_t day;
  } rows[] = {{"20000101", 2451545}, {"19800229", 2444299}, {"        ", 0}, {"00000000", 0},
              {"2026ab01", 0},       {"20261301", 0},       {"2026", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.day, NumberText::DayNumber(row.text));
  }
}

TEST(NumberTextTest, NumberKeysSortLikeTheNumbers) {
  // Keys are big-endian doubles altered to sort as bytes. Positive values get the sign bit set: 1
  // is 3FF0 and zeros, stored as BFF0. Negative values have their bits inverted: -1 is BFF0 and
  // zeros, stored as 400F and then all F.
  struct Row {
    double value;
    const char* hex;
  } rows[] = {{0, "8000000000000000"},  {-0.0, "8000000000000000"}, {1, "BFF0000000000000"},
              {-1, "400FFFFFFFFFFFFF"}, {42.5, "C045400000000000"}, {-3, "3FF7FFFFFFFFFFFF"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hex);
    std::string key = NumberText::NumberKey(row.value), hex;
    // Unsigned bytes keep values above 7F from being sign-extended into more than two hex digits.
    for (unsigned char c : key) {
      char b[3];
      std::snprintf(b, sizeof b, "%02X", c);
      hex += b;
    }
    EXPECT_EQ(row.hex, hex);
  }
  double values[] = {-1e9, -42.5, -1, -0.5, 0, 0.25, 1, 3, 1e9};
  for (size_t i = 1; i < std::size(values); ++i) {
    EXPECT_LT(NumberText::NumberKey(values[i - 1]), NumberText::NumberKey(values[i])) << values[i];
  }
}

}  // namespace
}  // namespace kest::db::engine
