// ValueText: the one literal syntax in which people write and read Values.
// Print gives text that Parse reads back as an equal value, for every value;
// Parse accepts that text plus free white space and the alternative spellings
// below. Both are pure functions; nothing is kept between calls.
#pragma once

#include <string>
#include <string_view>

#include "client/value.h"
#include "foundation/error_codes.h"

namespace kest::client {

// Integer   42  -7              (32-bit; out of range is an error, not a float)
// Float     2.5  -0.25  1e3  inf  -inf  nan
//           printed with a '.' or an exponent so it reads back as a Float
// String    "text"  escapes \" \\ \n \t \r and \xHH for any other byte
// Symbol    #name  (letters, digits, '_')  or  #"any name" for other names
// List      [1, "a", #b]   empty: []
// PropList  [#name: "bob", #age: 42]   empty: [:]
class ValueText {
 public:
  static std::string Print(const Value& value);
  // ErrBadMessage with error set to "column N: what was expected" (N counts
  // from 1) when text is not exactly one value; out is then unchanged.
  [[nodiscard]] static Code Parse(std::string_view text, Value& out, std::string& error);
};

}  // namespace kest::client
