/*
 * Turns the fixed-width text of table fields into doubles, day numbers and index keys, and formats
 * doubles back into field text. Malformed input is answered with 0, or with asterisks when
 * formatting, and no exception is raised for it. The functions keep no state between calls and do
 * not depend on each other's order.
 */
#include "db/engine/number_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kest::db::engine {
namespace {
bool Digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// The scan finds the longest decimal prefix itself, so strtod never sees forms such as "inf" or
// hex: "0x10" reads as 0 and "12abc" as 12.
double NumberText::ReadNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  std::string copy;
  size_t start = i;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  size_t digits = 0;
  while (i < text.size() && Digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && Digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0;
  size_t end = i;
  // The exponent counts only when at least one digit follows it, so "5e+" reads as 5.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '-' || text[j] == '+')) ++j;
    size_t expDigits = 0;
    while (j < text.size() && Digit(text[j])) ++j, ++expDigits;
    if (expDigits > 0) end = j;
  }
  // The view need not end in a NUL, and strtod would run on into the bytes of the next field; the
  // copy ends the text.
  copy.assign(text.substr(start, end - start));
  double v = std::strtod(copy.c_str(), nullptr);
  // An exponent too large for a double gives infinity, which is read as 0.
  if (!std::isfinite(v)) return 0;
  return v == 0 ? 0.0 : v;
}

// A width of zero or less returns false without touching out; otherwise exactly width bytes are
// written and no terminator. With 2 decimals 123.456 becomes "123.46", which fits a width of 6 but
// gives "*****" at 5.
bool NumberText::FormatNumber(double value, int width, int decimals, char* out) {
  if (width <= 0) return false;
  if (decimals < 0) decimals = 0;
  if (decimals > 15) decimals = 15;
  bool ok = std::isfinite(value);
  char buf[400];
  int n = 0;
  if (ok) {
    long double scale = std::pow(10.0L, decimals);
    long double r = std::round(static_cast<long double>(value) * scale) / scale;
    if (r == 0) r = 0;  // no "-0"
    // The bound keeps the printed text, at most about 300 digits plus sign, point and 15 decimals,
    // inside buf.
    if (std::fabs(r) >= 1e300L) {
      ok = false;
    } else {
      n = std::snprintf(buf, sizeof buf, "%.*Lf", decimals, r);
      if (n <= 0 || n > width) ok = false;
    }
  }
  if (!ok) {
    std::memset(out, '*', static_cast<size_t>(width));
    return false;
  }
  std::memset(out, ' ', static_cast<size_t>(width - n));
  std::memcpy(out + (width - n), buf, static_cast<size_t>(n));
  return true;
}

double NumberText::ReadLogical(std::string_view text) {
  if (text.empty()) return 0;
  char c = text[0];
  return (c == 'T' || c == 't' || c == 'Y' || c == 'y') ? 1 : 0;
}

bool NumberText::BlankDate(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '0') return false;
  }
  return true;
}

// Only the first 8 bytes are looked at. "20000101" gives 2451545.
int64_t NumberText::DayNumber(std::string_view text) {
  if (text.size() < 8 || BlankDate(text.substr(0, 8))) return 0;
  for (int i = 0; i < 8; ++i) {
    if (!Digit(text[static_cast<size_t>(i)])) return 0;
  }
  auto num = [&](int from, int len) {
    int v = 0;
    for (int i = from; i < from + len; ++i) v = v * 10 + (text[static_cast<size_t>(i)] - '0');
    return v;
  };
  int64_t y = num(0, 4), m = num(4, 2), d = num(6, 2);
  if (m < 1 || m > 12 || d < 1 || d > 31) return 0;
  // Gregorian calendar to Julian day number (Fliegel and Van Flandern).
  int64_t a = (14 - m) / 12;
  // The year is counted from March, which puts the leap day last: for January 2000 a is 1, yy 6799
  // and mm 10.
  int64_t yy = y + 4800 - a;
  int64_t mm = m + 12 * a - 3;
  return d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
}

std::string NumberText::NumberKey(double value) {
  if (value == 0 || !std::isfinite(value)) value = 0.0;
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if (bits >> 63) {
    bits = ~bits;
  } else {
    bits |= 1ull << 63;
  }
  std::string key(8, '\0');
  for (int i = 0; i < 8; ++i) key[static_cast<size_t>(i)] = static_cast<char>(bits >> (56 - 8 * i));
  return key;
}

}  // namespace kest::db::engine
