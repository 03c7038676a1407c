// Index key expressions: which forms compile, their key type and length, and the keys of a record.
#include "db/engine/key_expression.h"

#include <gtest/gtest.h>

#include "db/engine/engine_result.h"
#include "db/engine/number_text.h"

namespace kest::db::engine {
namespace {

class KeyExpressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string header;
    ASSERT_EQ(kOk, DbfStructure::Build(0x03,
                                       {{"ID", 'C', 4, 0},
                                        {"NAME", 'C', 6, 0},
                                        {"AGE", 'N', 5, 1},
                                        {"BORN", 'D', 8, 0},
                                        {"OK", 'L', 1, 0}},
                                       &header));
    ASSERT_EQ(kOk, DbfStructure::Parse(header, &s_));
    // deletion | ID | NAME | AGE | BORN | OK
    record_ = std::string(" ") + "ab  " + "Smith " + " 42.5" + "19800229" + "T";
  }
  DbfStructure s_;
  // One record of 25 bytes in the layout of s_: the deletion flag at 0, ID at 1, NAME at 5, AGE at
  // 11, BORN at 16 and OK at 24.
  std::string record_;
};

TEST_F(KeyExpressionTest, CompilesTheSupportedForms) {
  using T = KeyExpression::Type;
  // STR without a width gives 10 columns and no decimals, so 42.5 becomes 43. A sum is as long as
  // its parts: ID+DTOS(BORN)+STR(AGE,5,1) has 4 + 8 + 5 = 17 bytes. A bare date is keyed by its
  // day number, 2444299 for 1980-02-29.
  struct Row {
    const char* text;
    T type;
    int length;
    std::string key;
  } rows[] = {
      {"name", T::kCharacter, 6, "Smith "},
      {" UPPER( name ) ", T::kCharacter, 6, "SMITH "},
      {"ID+NAME", T::kCharacter, 10, "ab  Smith "},
      {"upper(ID + NAME)", T::kCharacter, 10, "AB  SMITH "},
      {"DTOS(BORN)", T::kCharacter, 8, "19800229"},
      {"STR(AGE)", T::kCharacter, 10, "        43"},
      {"STR(AGE,8,2)", T::kCharacter, 8, "   42.50"},
      {"ID+DTOS(BORN)+STR(AGE,5,1)", T::kCharacter, 17, "ab  19800229 42.5"},
      {"AGE", T::kNumeric, 8, NumberText::NumberKey(42.5)},
      {"BORN", T::kDate, 8, NumberText::NumberKey(2444299)},
      {"OK", T::kLogical, 1, "T"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    KeyExpression e;
    ASSERT_EQ(kOk, KeyExpression::Compile(row.text, s_, &e));
    EXPECT_EQ(row.type, e.type());
    EXPECT_EQ(row.length, e.keyLength());
    // Evaluate gets a pointer without a length, so the record must be as long as the structure
    // says.
    EXPECT_EQ(row.key, e.Evaluate(record_.data()));
  }
}

// One result code covers unknown names and functions, mixed types around +, arguments of the wrong
// type, text that ends early or runs on, and STR widths out of range.
TEST_F(KeyExpressionTest, RefusesWhatItCannotEvaluate) {
  for (const char* text : {"", "NOSUCH", "LEFT(NAME,3)", "NAME+AGE", "AGE+NAME", "DELETED()",
                           "UPPER(AGE)", "STR(NAME)", "DTOS(NAME)", "NAME +", "NAME NAME",
                           "UPPER(NAME", "STR(AGE,0)", "STR(AGE,300)", "ALIAS->NAME"}) {
    SCOPED_TRACE(text);
    KeyExpression e;
    EXPECT_EQ(kErrUnsupported, KeyExpression::Compile(text, s_, &e));
  }
}

TEST_F(KeyExpressionTest, BlankDatesGiveTheEmptyKey) {
  KeyExpression born, dtos;
  ASSERT_EQ(kOk, KeyExpression::Compile("BORN", s_, &born));
  ASSERT_EQ(kOk, KeyExpression::Compile("DTOS(BORN)", s_, &dtos));
  for (const char* blank : {"        ", "00000000"}) {
    SCOPED_TRACE(blank);
    std::string r = record_;
    // BORN starts at 1 + 4 + 6 + 5 = 16. Spaces and zeros must give the same key; DTOS turns the
    // zeros into spaces, which sort before the digits of a real date.
    r.replace(16, 8, blank);
    EXPECT_EQ(NumberText::NumberKey(0), born.Evaluate(r.data()));
    EXPECT_EQ("        ", dtos.Evaluate(r.data()));
  }
}

}  // namespace
}  // namespace kest::db::engine
