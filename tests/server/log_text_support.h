// Log text for comparing: time stamps taken out. Header-only, so that the
// movie tests, a program of their own, can use it as well.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>

namespace kest::server::testing {

// Replaces each time stamp (digits and colons, "2024:01:02:03:04:05") with
// "T", so logs compare as plain text.
inline std::string Unstamped(const std::string& log) {
  std::string out;
  for (std::size_t i = 0; i < log.size();) {
    std::size_t j = i;
    while (j < log.size() && (std::isdigit(static_cast<unsigned char>(log[j])) || log[j] == ':'))
      ++j;
    if (j - i == 19 && log[i + 4] == ':') {
      out += 'T';
      i = j;
    } else {
      out += log[i++];
    }
  }
  return out;
}

}  // namespace kest::server::testing
