/*
 * Reads and writes single CSV rows, keeping no state between calls beyond the stream's position.
 * ReadRow goes character by character with one flag for being inside quotes; FormatRow quotes just
 * the fields that need it.
 */
#include "csv.h"

namespace kest::dbftool {

bool Csv::ReadRow(std::istream& in, std::vector<std::string>* row, std::string* error) {
  row->clear();
  error->clear();
  int c = in.get();
  // End of input counts as no row only at the start of a row, so a final newline does not produce
  // an extra empty one.
  if (c == EOF) return false;
  std::string field;
  bool quoted = false;
  for (;; c = in.get()) {
    if (quoted) {
      if (c == EOF) {
        *error = "unterminated quoted field";
        row->push_back(field);
        return true;
      }
      if (c == '"') {
        // Inside quotes a doubled quote stands for one character; a single one closes the quoted
        // part.
        if (in.peek() == '"') {
          field += '"';
          in.get();
        } else {
          quoted = false;
        }
      } else {
        field += static_cast<char>(c);
      }
      continue;
    }
    if (c == EOF || c == '\n') {
      if (!field.empty() && field.back() == '\r') field.pop_back();
      row->push_back(field);
      return true;
    }
    if (c == ',') {
      row->push_back(field);
      // A quote opens a quoted part only while the field is empty; in a"b it is ordinary text.
      field.clear();
    } else if (c == '"' && field.empty()) {
      quoted = true;
    } else {
      field += static_cast<char>(c);
    }
  }
}

std::string Csv::FormatRow(const std::vector<std::string>& row) {
  std::string out;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = row[i];
    if (f.find_first_of(",\"\r\n") == std::string::npos) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      // The field a"b is written as "a""b", which ReadRow turns back into a"b.
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out + "\n";
}

}  // namespace kest::dbftool
