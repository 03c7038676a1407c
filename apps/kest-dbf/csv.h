// CSV as the table tool reads and writes it: comma-separated, fields with a comma, quote, CR or
// LF inside are quoted and their quotes doubled; LF or CRLF end a row. Stateless.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace kest::dbftool {

class Csv {
 public:
  // Reads one row; false at the end of input. *error is set for an unterminated quote.
  static bool ReadRow(std::istream& in, std::vector<std::string>* row, std::string* error);
  static std::string FormatRow(const std::vector<std::string>& row);
};

}  // namespace kest::dbftool
