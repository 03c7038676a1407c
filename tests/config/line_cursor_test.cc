#include "config/line_cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kest::config {
namespace {

// NextToken has three outcomes that callers tell apart: a token, the end of the
// line (out emptied) and trailing blanks only (out left alone).
TEST(LineCursorTest, NextTokenOutcomes) {
  struct Row {
    const char* name;
    const char* line;
    std::vector<std::string> tokens;  // taken in order until NextToken fails
    std::string outAfterFailure;      // out starts as "keep" before each call
  };
  const Row rows[] = {
      {"empty line", "", {}, ""},
      {"blanks only", " \t ", {}, "keep"},
      {"spaces and tabs separate", "a\tb  c", {"a", "b", "c"}, ""},
      {"trailing blanks keep out", "a b \t", {"a", "b"}, "keep"},
      {"leading blanks", "\t  x", {"x"}, ""},
      {"no other separator", "a=b,c;d\\ \r", {"a=b,c;d\\", "\r"}, ""},
      {"high bytes are characters", "\xff\x80 \x7f", {"\xff\x80", "\x7f"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LineCursor cursor(row.line);
    std::vector<std::string> got;
    BString out("keep");
    while (cursor.NextToken(out)) {
      got.emplace_back(out.Text());
      out = "keep";
    }
    EXPECT_EQ(got, row.tokens);
    EXPECT_STREQ(out.Text(), row.outAfterFailure.c_str());
    EXPECT_EQ(cursor.CurrentChar(), '\0');
  }
}

TEST(LineCursorTest, SkipBlanksStopsOnlyAtSpaceAndTab) {
  LineCursor cursor(" \t\v\n x");
  EXPECT_TRUE(cursor.SkipBlanks());
  EXPECT_EQ(cursor.CurrentChar(), '\v');
  EXPECT_EQ(cursor.Position(), 2);

  LineCursor blank("  \t");
  EXPECT_FALSE(blank.SkipBlanks());
  EXPECT_EQ(blank.CurrentChar(), '\0');
}

TEST(LineCursorTest, RestOfLineKeepsEveryBlank) {
  LineCursor cursor("echo   Hello \t world  ");
  BString token;
  ASSERT_TRUE(cursor.NextToken(token));
  ASSERT_TRUE(cursor.SkipBlanks());
  BString rest;
  EXPECT_TRUE(cursor.RestOfLine(rest));
  EXPECT_STREQ(rest.Text(), "Hello \t world  ");

  // At the end nothing is taken, and out is emptied.
  rest = "stale";
  EXPECT_FALSE(cursor.RestOfLine(rest));
  EXPECT_STREQ(rest.Text(), "");
}

TEST(LineCursorTest, RestOfLineIncludesLeadingBlanksUnderThePosition) {
  LineCursor cursor("tag  # = \\ ");
  BString token;
  ASSERT_TRUE(cursor.NextToken(token));
  BString rest;
  EXPECT_TRUE(cursor.RestOfLine(rest));
  EXPECT_STREQ(rest.Text(), "  # = \\ ");
}

TEST(LineCursorTest, LongTokenIsTakenWhole) {
  std::string line(100000, 'x');
  line += " y";
  LineCursor cursor(line.c_str());
  BString token;
  ASSERT_TRUE(cursor.NextToken(token));
  EXPECT_EQ(token.Length(), 100000);
  ASSERT_TRUE(cursor.NextToken(token));
  EXPECT_STREQ(token.Text(), "y");
}

}  // namespace
}  // namespace kest::config
