// An index key expression compiled against a table's fields. Understood forms (names and
// functions in any letter case, blanks allowed): a field name; UPPER(c); DTOS(d);
// STR(n[, width[, decimals]]); and concatenations c1 + c2 + ... of character terms. A character
// expression gives its text as the key; a lone N or F field the 8-byte number key, a lone D field
// the number key of its Julian day (0 when blank), a lone L field its stored letter. Anything else
// fails to compile; the tag then stays readable but the table cannot be changed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine/dbf_structure.h"

namespace kest::db::engine {

// s with the ASCII letters a-z made upper case: how tag names, field names and
// expressions compare, whatever case a file or a caller spells them in.
std::string UpperAscii(std::string_view s);

class KeyExpression {
 public:
  enum class Type { kCharacter, kNumeric, kDate, kLogical };

  // kOk, or kErrUnsupported when the text is not an expression the engine can evaluate.
  static int Compile(std::string_view text, const DbfStructure& table, KeyExpression* out);
  // Guesses the key type of an expression that did not compile, from its leading function.
  static Type GuessType(std::string_view text);

  Type type() const { return type_; }
  int keyLength() const { return keyLength_; }
  // The byte that fills the unused end of a key: space for character keys, 0 for number keys.
  char Pad() const { return Pad(type_); }
  static char Pad(Type type) {
    return type == Type::kCharacter || type == Type::kLogical ? ' ' : '\0';
  }

  // The key of a record (recordLength bytes).
  std::string Evaluate(const char* record) const;

 private:
  struct Node {
    enum Kind { kField, kUpper, kDtos, kStr, kConcat } kind = kField;
    int field = -1;  // position in the table's fields
    int width = 0, decimals = 0;
    std::vector<Node> children;
  };
  void Append(const Node& node, const char* record, std::string* out) const;

  Type type_ = Type::kCharacter;
  int keyLength_ = 0;
  Node root_;
  std::vector<FieldDesc> fields_;
};

}  // namespace kest::db::engine
