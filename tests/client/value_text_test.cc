/*
 * Checks the literal syntax of a Value in both directions against the wire format. Accepted texts
 * are parsed, sent through wire bytes, printed in canonical form and parsed again, with the values
 * compared at each stage. Refused texts must give an exact message with its column and leave the
 * output as it was. Parser and decoder are both held to Value::kMaxDepth.
 */
#include "client/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "client/value_print.h"
#include "foundation/net_buffer.h"

namespace kest::client {
namespace {

// text -> Value -> wire bytes -> Value -> text. printed is the canonical form;
// it must also parse back to the same value.
TEST(ValueText, RoundTripThroughTheWire) {
  struct Row {
    const char* text;
    const char* printed;
    Value::Kind kind;
  };
  // The canonical form drops a plus sign and spare blanks, keeps ".0" on whole floats, writes \x
  // escapes with capital digits and quotes a symbol just when its name needs it: #"plain" prints
  // as #plain, while #"#hash" keeps its quotes. "[ : ]" is the empty property list, distinct from
  // the empty list "[]".
  const Row rows[] = {
      {"42", "42", Value::Kind::Integer},
      {"-7", "-7", Value::Kind::Integer},
      {"+5", "5", Value::Kind::Integer},
      {"2147483647", "2147483647", Value::Kind::Integer},
      {"-2147483648", "-2147483648", Value::Kind::Integer},
      {"2.5", "2.5", Value::Kind::Float},
      {"1e3", "1000.0", Value::Kind::Float},
      {"3.0", "3.0", Value::Kind::Float},
      {"-0.25", "-0.25", Value::Kind::Float},
      {"1E-7", "1e-07", Value::Kind::Float},
      {"0.1", "0.1", Value::Kind::Float},
      {"-inf", "-inf", Value::Kind::Float},
      {"nan", "nan", Value::Kind::Float},
      {"\"text\"", "\"text\"", Value::Kind::String},
      {"\"\"", "\"\"", Value::Kind::String},
      {R"("q\" b\\ n\n t\t")", R"("q\" b\\ n\n t\t")", Value::Kind::String},
      {R"("\x00\x1f\x7F\r")", R"("\x00\x1F\x7F\r")", Value::Kind::String},
      {"\"caf\xC3\xA9\"", "\"caf\xC3\xA9\"", Value::Kind::String},
      {"#name", "#name", Value::Kind::Symbol},
      {"#group_2", "#group_2", Value::Kind::Symbol},
      {"#\"two words\"", "#\"two words\"", Value::Kind::Symbol},
      {"#\"#hash\"", "#\"#hash\"", Value::Kind::Symbol},
      {"#\"plain\"", "#plain", Value::Kind::Symbol},
      {"[]", "[]", Value::Kind::List},
      {"[ : ]", "[:]", Value::Kind::PropList},
      {"[1, \"a\", #b]", "[1, \"a\", #b]", Value::Kind::List},
      {" [ 1 ,2\n,\t3 ] ", "[1, 2, 3]", Value::Kind::List},
      {"[#name: \"bob\", #age: 42]", "[#name: \"bob\", #age: 42]", Value::Kind::PropList},
      {"[#name:\"bob\"]", "[#name: \"bob\"]", Value::Kind::PropList},
      {"[#\"odd key\": [:]]", "[#\"odd key\": [:]]", Value::Kind::PropList},
      {"[[1, [2.5, []]], [#k: [#j: #v]], \"x\"]", "[[1, [2.5, []]], [#k: [#j: #v]], \"x\"]",
       Value::Kind::List},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Value parsed;
    std::string error;
    ASSERT_EQ(ValueText::Parse(row.text, parsed, error), kOk) << error;
    EXPECT_EQ(parsed.GetKind(), row.kind);

    NetBuffer wire;
    ASSERT_EQ(parsed.Encode(wire), kOk);
    Value decoded;
    ASSERT_EQ(Value::FromBytes(wire.Data(), wire.Length(), decoded), kOk);
    // For the nan row this needs Value equality to treat two NaNs as equal, which a bare
    // comparison of doubles would not.
    EXPECT_EQ(decoded, parsed);
    EXPECT_EQ(ValueText::Print(decoded), row.printed);

    Value reparsed;
    // Parsing the printed form catches output that looks right but reads back as another value or
    // kind.
    ASSERT_EQ(ValueText::Parse(row.printed, reparsed, error), kOk) << error;
    EXPECT_EQ(reparsed, parsed);
  }
}

TEST(ValueText, FloatsPrintSoTheyReadBackExactly) {
  // One third needs many digits, -5e-324 is the negative number nearest to zero, and the large
  // whole numbers could easily be printed without a sign that they are floats.
  const double samples[] = {1.0 / 3.0, 1e300, -5e-324, 123456789.0, 0.0, -0.0, 1e21};
  for (double d : samples) {
    SCOPED_TRACE(d);
    std::string text = ValueText::Print(Value::Float(d));
    Value back;
    std::string error;
    ASSERT_EQ(ValueText::Parse(text, back, error), kOk) << text << ": " << error;
    // Without a point or exponent, 123456789.0 would print as 123456789 and come back as an
    // Integer.
    ASSERT_TRUE(back.Is(Value::Kind::Float)) << text;
    // Zero and negative zero compare equal, so the sign bit has to be compared separately.
    EXPECT_EQ(std::signbit(back.AsFloat()), std::signbit(d)) << text;
    EXPECT_EQ(back.AsFloat(), d) << text;
  }
}

TEST(ValueText, ErrorsNameTheColumn) {
  struct Row {
    const char* text;
    const char* error;
  };
  // Columns count from 1. In "[1, #a: 2]" the colon is the seventh character, hence column 7.
  // Something left open is reported where it began, so "[1, 2" names column 1, whereas a missing
  // part is reported where it was expected: "1." names column 3, just past its end. A bad escape
  // is reported at its backslash, as in column 3 of "a\qb" with its opening quote counted.
  const Row rows[] = {
      {"", "column 1: expected a value, found the end of the text"},
      {"   ", "column 4: expected a value, found the end of the text"},
      {"hello", "column 1: expected a value, found 'h'"},
      {"42 43", "column 4: unexpected text after the value"},
      {"[1 2]", "column 4: expected ',' or ']'"},
      {"[1, 2", "column 1: list is not closed"},
      {"[1,]", "column 4: expected a value, found ']'"},
      {"[1, #a: 2]", "column 7: ':' inside a list (a property list starts with '#name:')"},
      {"[#a: 1, 2]", "column 9: expected '#name: value' in a property list"},
      {"[#a: 1, #b]", "column 9: expected '#name: value' in a property list"},
      {"[\"a\": 1]", "column 2: expected '#name: value' in a property list"},
      {"[:", "column 3: expected ']' after '[:'"},
      {"\"abc", "column 1: string is not closed"},
      {"\"a\\qb\"", "column 3: unknown escape (use \\\" \\\\ \\n \\t \\r or \\xHH)"},
      {"\"\\x4\"", "column 2: \\x needs two hexadecimal digits"},
      {"#", "column 1: '#' must be followed by a name"},
      {"# name", "column 1: '#' must be followed by a name"},
      {"2147483648", "column 1: integer out of the 32-bit range (write 1e10 for a float)"},
      {"1.", "column 3: expected digits after '.'"},
      {"1e", "column 3: expected digits in the exponent"},
      {"12ab", "column 3: unexpected character in a number"},
      {"-", "column 1: expected digits"},
      {"1e999", "column 1: float out of range"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Value out = Value::Symbol("untouched");
    std::string error;
    // The error text is compared whole, so rewording a message in the parser means changing its
    // row here too.
    EXPECT_EQ(ValueText::Parse(row.text, out, error), ErrBadMessage);
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(out, Value::Symbol("untouched"));
  }
}

TEST(ValueText, NestingIsBoundedLikeTheDecoder) {
  // The innermost list is empty, so the number of brackets is the depth: kMaxDepth of them must
  // parse and one more must not.
  auto nested = [](int lists) { return std::string(lists, '[') + std::string(lists, ']'); };
  Value out;
  std::string error;
  EXPECT_EQ(ValueText::Parse(nested(Value::kMaxDepth), out, error), kOk) << error;
  EXPECT_EQ(ValueText::Parse(nested(Value::kMaxDepth + 1), out, error), ErrBadMessage);
  EXPECT_NE(error.find("nested deeper"), std::string::npos) << error;
  // These lists are never closed. The text would be refused for that alone, so what matters is
  // that the parser returns an error and does not exhaust the stack on 100000 levels.
  EXPECT_EQ(ValueText::Parse(std::string(100000, '['), out, error), ErrBadMessage);
}

}  // namespace
}  // namespace kest::client
