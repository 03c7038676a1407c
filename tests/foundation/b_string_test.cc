/*
 * Exercises a text class that keeps up to 63 characters in an inline buffer and longer text on the
 * heap, pinning down exact results, capacities and edge cases. Most tests walk a local table: a
 * fresh string per row, one operation, then a comparison with the expected text or number, with
 * SCOPED_TRACE naming the row on failure. The resource tests at the end share a process-wide
 * lookup override, which their fixture installs before each test and removes afterwards.
 */
#include "foundation/b_string.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "foundation/string_ids.h"
#include "foundation/string_table.h"

namespace kest {
namespace {

// Copies up to the first NUL, so comparisons made through it do not see bytes stored behind an
// embedded NUL.
std::string Str(const BString& s) { return std::string(s.Text()); }

TEST(BStringTest, NewStringIsEmptyAndInline) {
  BString s;
  EXPECT_EQ(s.Length(), 0);
  EXPECT_EQ(s.CharAt(0), '\0');
  EXPECT_EQ(s.Capacity(), 63);
  EXPECT_FALSE(s.OwnsHeap());

  // The cast gives the null a text pointer type, so the text constructor is the one called; it
  // treats null as empty text.
  BString fromNull(static_cast<const char*>(nullptr));
  EXPECT_STREQ(fromNull.Text(), "");
  EXPECT_FALSE(fromNull.OwnsHeap());
}

TEST(BStringTest, LengthStopsAtTheFirstNul) {
  BString s("abcdef");
  // Length follows the buffer contents, so a NUL written by hand shortens the text to 2.
  // AppendChar then writes 'x' over that NUL at index 2 and ends the text at index 3, where 'd'
  // was.
  s.Buffer()[2] = '\0';
  EXPECT_EQ(s.Length(), 2);
  s.AppendChar('x');
  EXPECT_STREQ(s.Text(), "abx");
  // The counted form copies NULs and does not stop at them.
  s.Assign("ab\0cd", 5);
  EXPECT_EQ(s.Length(), 2);
  // The bytes behind the embedded NUL are still copied, and a terminator follows the fifth one,
  // although Length reports only 2.
  EXPECT_EQ(s.Buffer()[3], 'c');
  EXPECT_EQ(s.Buffer()[5], '\0');
}

TEST(BStringTest, CharAtReadsPositionZeroForNegativeAndNulAtLength) {
  BString s("xyz");
  EXPECT_EQ(s.CharAt(-5), 'x');
  EXPECT_EQ(s.CharAt(2), 'z');
  EXPECT_EQ(s.CharAt(3), '\0');
}

// Every lengthening operation reserves exactly what the new text needs; the
// 64th character is the one that leaves the inline buffer.
TEST(BStringTest, GrowthIsExact) {
  const std::string s63(63, 'a');
  const std::string s64(64, 'b');
  struct Case {
    const char* name;
    std::function<void(BString&)> op;
    // Expected Capacity() after the operation, counted in characters without the terminator.
    std::int32_t capacity;
    std::string text;
  };
  // Growth is not rounded up or doubled: 63 + 2 characters give 65, and 64 + 10 give 74. With the
  // counted Assign, 62 characters need 63 and stay inline, while 63 need 64 and go to the heap.
  const Case cases[] = {
      {"63 characters stay inline", [&](BString& s) { s.Assign(s63.c_str()); }, 63, s63},
      {"AppendChar to 63", [&](BString& s) { s.Assign(s63.c_str()).AppendChar('z'); }, 64,
       s63 + "z"},
      {"Append to 63", [&](BString& s) { s.Assign(s63.c_str()).Append("zz"); }, 65, s63 + "zz"},
      {"Insert into 63", [&](BString& s) { s.Assign(s63.c_str()).Insert(1, "z"); }, 64,
       "a" + std::string("z") + std::string(62, 'a')},
      {"Assign 64", [&](BString& s) { s.Assign(s64.c_str()); }, 64, s64},
      // The counted form reserves room for one more than it copies.
      {"Assign counted 63", [&](BString& s) { s.Assign(s63.c_str(), 63); }, 64, s63},
      {"Assign counted 62", [&](BString& s) { s.Assign(s63.c_str(), 62); }, 63,
       std::string(62, 'a')},
      {"Append twice", [&](BString& s) { s.Assign(s64.c_str()).Append("0123456789"); }, 74,
       s64 + "0123456789"},
      {"SetNumber stays inline", [&](BString& s) { s.SetNumber(INT32_MIN, 10); }, 63,
       "-2147483648"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BString s;
    c.op(s);
    EXPECT_EQ(Str(s), c.text);
    EXPECT_EQ(s.Capacity(), c.capacity);
    // Heap ownership follows from capacity alone: 63 is the inline buffer, and 64 or more means a
    // heap block.
    EXPECT_EQ(s.OwnsHeap(), c.capacity > 63);
  }
}

TEST(BStringTest, CapacityNeverShrinks) {
  BString s(std::string(100, 'q').c_str());
  ASSERT_EQ(s.Capacity(), 100);
  s.Assign("x");
  EXPECT_EQ(s.Capacity(), 100);
  EXPECT_TRUE(s.OwnsHeap());
  // A request below the current capacity changes nothing; the larger one below grows the block and
  // keeps the text.
  s.Reserve(10);
  EXPECT_EQ(s.Capacity(), 100);
  s.Reserve(120);
  EXPECT_EQ(s.Capacity(), 120);
  EXPECT_STREQ(s.Text(), "x");

  // An integer argument reserves room and leaves the text empty; it is not converted to digits.
  BString reserved(200);
  EXPECT_EQ(reserved.Capacity(), 200);
  EXPECT_EQ(reserved.Length(), 0);
}

TEST(BStringTest, CopiesAreIndependent) {
  const std::string longText(80, 'L');
  // One text fits inline and the other, at 80 characters, needs the heap, so both kinds of storage
  // are copied.
  for (const char* text : {"short", longText.c_str()}) {
    SCOPED_TRACE(text);
    BString original(text);
    BString copy(original);
    BString assigned;
    assigned = original;
    // Each of the three strings is changed in a different place, and each check looks where
    // another string was changed. Shared storage would show up as a '#', a '%' or an extra
    // character in the wrong string.
    copy.Buffer()[0] = '#';
    assigned.Append("!");
    original.Buffer()[1] = '%';
    EXPECT_EQ(copy.Text()[1], text[1]);
    EXPECT_EQ(assigned.Text()[0], text[0]);
    EXPECT_EQ(std::strlen(original.Text()), std::strlen(text));
    EXPECT_NE(copy.Text(), original.Text());
    EXPECT_NE(assigned.Text(), original.Text());
  }
}

TEST(BStringTest, CopyConstructionReservesOneMore) {
  BString empty;
  BString emptyCopy(empty);
  EXPECT_EQ(emptyCopy.Capacity(), 63);
  EXPECT_FALSE(emptyCopy.OwnsHeap());

  BString s62(std::string(62, 'c').c_str());
  // 62 + 1 is 63, which still fits inline; one character more makes the copy below reserve 64 and
  // move to the heap, although its source is inline.
  EXPECT_FALSE(BString(s62).OwnsHeap());

  BString s63(std::string(63, 'c').c_str());
  BString copy63(s63);
  EXPECT_EQ(copy63.Capacity(), 64);
  EXPECT_EQ(Str(copy63), std::string(63, 'c'));
}

TEST(BStringTest, SelfAssignmentKeepsTheText) {
  BString s(std::string(70, 's').c_str());
  BString& ref = s;
  s = ref;
  EXPECT_EQ(Str(s), std::string(70, 's'));
  // The source pointer lies inside the block being written, so that text must stay readable until
  // it is copied. Characters 60 to 69 become characters 0 to 9.
  s.Assign(s.Text() + 60);  // a tail of itself
  EXPECT_EQ(Str(s), std::string(10, 's'));
}

// Operations whose argument is the string itself, on a text long enough that
// the operation moves it to a bigger heap block while reading it.
TEST(BStringTest, OperationsOnItself) {
  const std::string base = "0123456789012345678901234567890123456789";
  {
    BString s(base.c_str());
    // 40 + 40 characters exceed the inline 63, so the argument's own storage changes during the
    // call. Its length and text must be those from before the append, or the result would not be
    // exactly two copies.
    s.Append(s);
    EXPECT_EQ(Str(s), base + base);
  }
  {
    BString s(base.c_str());
    s.Insert(1, s);
    EXPECT_EQ(Str(s), "0" + base + base.substr(1));
  }
  {
    BString s("abc");
    // This one stays inline: the tail "c" shifts right within the buffer that also holds the
    // replacement, which must still be inserted as the original "abc".
    s.ReplaceFirst("b", s);
    EXPECT_STREQ(s.Text(), "aabcc");
  }
  {
    BString s("abcd");
    // Source and output are the same object, so clearing the output before reading from it would
    // lose the text.
    s.SubString(1, 2, s);
    EXPECT_STREQ(s.Text(), "bc");
  }
  {
    // Assigning all of itself by count needs one more byte than it has.
    const std::string text = base + base.substr(0, 30);
    BString s(text.c_str());
    ASSERT_EQ(s.Capacity(), 70);
    // Growing from 70 to 71 can replace the block while the argument still points into the old
    // one, so the old text must outlive the copy.
    s.Assign(s.Text(), 70);
    EXPECT_EQ(Str(s), text);
    EXPECT_EQ(s.Capacity(), 71);
  }
}

// A range that does not lie wholly inside the text gives an empty result and is not clamped:
// position 2 with count 5 exceeds length 4. With INT32_MAX as count, position plus count does not
// fit in 32 bits, so a plain sum cannot be used for the check.
TEST(BStringTest, SubStringRange) {
  struct Case {
    const char* name;
    std::int32_t pos, count;
    const char* want;
  };
  const Case cases[] = {
      {"past the end gives empty", 2, 5, ""},
      {"to the end", 1, 3, "bcd"},
      {"empty at the end", 4, 0, ""},
      {"whole", 0, 4, "abcd"},
      {"last character", 3, 1, "d"},
      {"start beyond end", 5, 0, ""},
      {"negative pos", -1, 2, ""},
      {"negative count", 1, -1, ""},
      {"huge count", 1, INT32_MAX, ""},
  };
  const BString s("abcd");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old content shows that a rejected range clears the output instead of leaving it alone.
    BString out("previous");
    s.SubString(c.pos, c.count, out);
    EXPECT_STREQ(out.Text(), c.want);
  }
  EXPECT_STREQ(s.Text(), "abcd");
}

// Unlike SubString, Erase cuts an overlong count down to the end of the text, so position 1 with
// count 100 leaves "a". A negative position, a start at or past the end, or a count of zero or
// less leaves the text unchanged.
TEST(BStringTest, EraseRange) {
  struct Case {
    const char* name;
    std::int32_t pos, count;
    const char* want;
  };
  const Case cases[] = {
      {"runs past the end", 1, 100, "a"},
      {"at the end", 4, 1, "abcd"},
      {"zero count", 1, 0, "abcd"},
      {"negative count", 1, -2, "abcd"},
      {"negative pos", -1, 2, "abcd"},
      {"beyond the end", 9, 1, "abcd"},
      {"middle", 1, 2, "ad"},
      {"exactly to the end", 2, 2, "ab"},
      {"all", 0, 4, ""},
      {"huge count", 1, INT32_MAX, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BString s("abcd");
    s.Erase(c.pos, c.count);
    EXPECT_STREQ(s.Text(), c.want);
  }
}

// A position past the end is treated as the end, so inserting at 10 into "ab" appends.
TEST(BStringTest, InsertPositions) {
  struct Case {
    const char* name;
    const char* text;
    std::int32_t pos;
    const char* insert;
    const char* want;
  };
  const Case cases[] = {
      {"beyond the end appends", "ab", 10, "x", "abx"},
      {"at the end appends", "ab", 2, "x", "abx"},
      {"at the front", "ab", 0, "x", "xab"},
      {"in the middle", "ab", 1, "xy", "axyb"},
      {"into empty", "", 0, "x", "x"},
      {"nothing", "ab", 1, "", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BString s(c.text);
    s.Insert(c.pos, c.insert);
    EXPECT_STREQ(s.Text(), c.want);
  }
}

TEST(BStringTest, FindAndFindLast) {
  struct Case {
    const char* name;
    const char* text;
    std::int32_t start;
    const char* needle;
    // Expected result of Find, counted from the beginning of the text and not from start; -1 means
    // no match.
    std::int32_t first;
    // Expected result of FindLast, which takes no start, so it stays 3 for "abcb" in every row
    // that looks for "b". Matches may overlap: "aa" is last found at 2 in "aaaa".
    std::int32_t last;
  };
  const Case cases[] = {
      {"first and last", "abcb", 0, "b", 1, 3},
      {"from after the first", "abcb", 2, "b", 3, 3},
      {"from the length", "abcb", 4, "b", -1, 3},
      {"from beyond the length", "abcb", 40, "b", -1, 3},
      {"empty needle", "abcb", 0, "", -1, -1},
      {"empty text", "", 0, "a", -1, -1},
      {"needle runs past the end", "abcb", 0, "cbx", -1, -1},
      {"overlapping occurrences", "aaa", 0, "aa", 0, 1},
      {"overlapping, longer", "aaaa", 1, "aa", 1, 2},
      {"whole text", "abc", 0, "abc", 0, 0},
      {"case matters", "Logon", 0, "logon", -1, -1},
      {"absent", "abc", 0, "x", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BString s(c.text);
    EXPECT_EQ(s.Find(c.start, c.needle), c.first);
    EXPECT_EQ(s.FindLast(c.needle), c.last);
  }
}

TEST(BStringTest, ReplaceFirstAndRemoveFirst) {
  const std::string longReplacement(70, 'r');
  struct Case {
    const char* name;
    const char* text;
    const char* needle;
    const char* replacement;
    // Null marks the row whose expected text is built in the loop, from the 70-character
    // replacement. That result has 72 characters and so outgrows the inline buffer.
    const char* replaced;
    const char* removed;
  };
  const Case cases[] = {
      {"only the first", "<1> and <1>", "<1>", "x", "x and <1>", " and <1>"},
      {"replacement holds the needle", "ab", "a", "aa", "aab", "b"},
      {"replacement is the needle", "<1>", "<1>", "<1>", "<1>", ""},
      {"absent needle", "abc", "x", "y", "abc", "abc"},
      {"empty needle", "abc", "", "y", "abc", "abc"},
      {"at the end", "abc", "c", "", "ab", "ab"},
      {"longer replacement", "a<1>b", "<1>", longReplacement.c_str(), nullptr, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BString s(c.text);
    s.ReplaceFirst(c.needle, c.replacement);
    const std::string want = c.replaced ? c.replaced : "a" + longReplacement + "b";
    EXPECT_EQ(Str(s), want);
    BString r(c.text);
    r.RemoveFirst(c.needle);
    EXPECT_STREQ(r.Text(), c.removed);
  }
}

// The search restarts at position 0 on each call, so text put in by one
// replacement is found by the next.
TEST(BStringTest, ReplaceFirstSearchesFromTheStartEachTime) {
  BString s("<1> then <2>");
  // The text is now "<2> then <2>", so the next call replaces the inserted marker at position 0
  // and the original one stays. Callers filling several markers depend on this order.
  s.ReplaceFirst("<1>", "<2>");
  s.ReplaceFirst("<2>", "Z");
  EXPECT_STREQ(s.Text(), "Z then <2>");
}

// Trimming stops at the first character from the right that is not a space, so in "ab \t " the tab
// protects the space before it.
TEST(BStringTest, TrimRightRemovesSpacesOnly) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"ab  ", "ab"},    {"ab\t", "ab\t"},    {"   ", ""},       {"", ""},
      {" a b ", " a b"}, {"ab \t ", "ab \t"}, {"ab\n ", "ab\n"}, {"ab", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BString s(c.text);
    s.TrimRight();
    EXPECT_STREQ(s.Text(), c.want);
  }
}

// Leading whitespace is skipped, one sign is accepted, and digits are read up to the first other
// character. Without a digit directly after the sign the result is 0, so 0 does not tell "abc"
// from a real zero.
TEST(BStringTest, ToInt) {
  struct Case {
    const char* text;
    std::int32_t want;
  };
  const Case cases[] = {
      {" 42abc", 42},
      {"abc", 0},
      {"-7", -7},
      {"+5", 5},
      {"\t\n 12", 12},
      {"", 0},
      {"-", 0},
      {"4 2", 4},
      {"007", 7},
      {"- 3", 0},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(BString(c.text).ToInt(), c.want);
  }
}

// Radix 10 is signed, while radix 16 shows the 32-bit pattern in lower case without padding, so -1
// gives "ffffffff". Any other radix in the table leaves the previous text in place.
TEST(BStringTest, SetNumber) {
  struct Case {
    std::int32_t value, radix;
    const char* want;
  };
  const Case cases[] = {
      {-1, 10, "-1"},
      {255, 16, "ff"},
      {-1, 16, "ffffffff"},
      {0, 10, "0"},
      {0, 16, "0"},
      {INT32_MIN, 10, "-2147483648"},
      {INT32_MIN, 16, "80000000"},
      {-2147216190, 10, "-2147216190"},
      {5, 8, "previous"},
      {5, 0, "previous"},
      {5, 2, "previous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " radix " + std::to_string(c.radix));
    BString s("previous");
    s.SetNumber(c.value, c.radix);
    EXPECT_STREQ(s.Text(), c.want);
  }
}

// Ignoring bit 0x20 in every byte would wrongly match '[' (0x5B) with '{' (0x7B), so only A to Z
// and a to z may be folded. Both directions are checked because the result must be symmetric.
TEST(BStringTest, EqualsIgnoreCaseFoldsOnlyAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Logon", "LOGON", true},
      {"Logon", "Logon", true},
      {"", "", true},
      {"abc", "ab", false},
      {"ab", "abc", false},
      // These pairs differ exactly in the bit that separates upper and lower case.
      {"[", "{", false},
      {"@", "`", false},
      {"^", "~", false},
      {"\xC4", "\xE4", false},
      {"Z", "z", true},
      {"A", "a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(BString(c.a).EqualsIgnoreCase(c.b), c.equal);
    EXPECT_EQ(BString(c.b).EqualsIgnoreCase(c.a), c.equal);
  }
  EXPECT_FALSE(BString("Logon") == BString("LOGON"));
  EXPECT_TRUE(BString("Logon") != BString("LOGON"));
}

// With signed bytes 0x80 would be negative and sort before 0x7f; compared as unsigned it comes
// after. A text that is a prefix of another sorts first.
TEST(BStringTest, OrderingIsUnsignedByteOrder) {
  struct Case {
    const char* less;
    const char* greater;
  };
  const Case cases[] = {
      {"B", "a"},       {"ab", "abc"}, {"", "a"},      {"a", "b"},
      {"\x7f", "\x80"}, {"Z", "\xE4"}, {"abc", "abd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.less) + " < " + c.greater);
    EXPECT_TRUE(BString(c.less) < BString(c.greater));
    EXPECT_FALSE(BString(c.greater) < BString(c.less));
    EXPECT_FALSE(BString(c.less) == BString(c.greater));
  }
  EXPECT_FALSE(BString("same") < BString("same"));
  EXPECT_TRUE(BString("same") == BString("same"));
}

// Texts the program does not have, to load through LoadResourceString.
constexpr std::int32_t kLongId = 1;
constexpr std::int32_t kExactId = 2;
constexpr std::int32_t kEmptyId = 3;

const char* TestResources(std::int32_t id) {
  // 'y' is the 999th character and 'z' the 1000th, so a cut that is off by one in either direction
  // changes the last character loaded. The strings are static because the returned pointers must
  // stay valid after the function returns.
  static const std::string longText = std::string(998, 'x') + "yz" + std::string(500, 'w');
  static const std::string exactText(999, 'e');
  switch (id) {
    case kLongId:
      return longText.c_str();
    case kExactId:
      return exactText.c_str();
    case kEmptyId:
      return "";
    default:
      // Null passes the id on to the program's own table, whereas an empty string counts as an
      // answer.
      return nullptr;
  }
}

class LoadResourceStringTest : public ::testing::Test {
 protected:
  void SetUp() override { SetResourceOverride(TestResources); }
  // The override is global, so leaving it installed would affect whichever tests run next in the
  // same process.
  void TearDown() override { SetResourceOverride(nullptr); }
};

TEST_F(LoadResourceStringTest, MissingOrEmptyResourceEmptiesTheString) {
  for (std::int32_t id : {0, -1, 999999, kEmptyId}) {
    SCOPED_TRACE(id);
    BString s("previous text");
    EXPECT_FALSE(s.LoadResourceString(id));
    EXPECT_STREQ(s.Text(), "");
  }
}

TEST_F(LoadResourceStringTest, LoadsAtMost999Characters) {
  BString s;
  // Truncation still reports success, so the return value does not reveal that text was cut off.
  EXPECT_TRUE(s.LoadResourceString(kLongId));
  EXPECT_EQ(s.Length(), 999);
  EXPECT_EQ(Str(s), std::string(998, 'x') + "y");

  EXPECT_TRUE(s.LoadResourceString(kExactId));
  EXPECT_EQ(Str(s), std::string(999, 'e'));
}

TEST_F(LoadResourceStringTest, OverrideLeavesOtherIdsToTheProgramTable) {
  BString s;
  EXPECT_TRUE(s.LoadResourceString(kKwLogonId));
  EXPECT_STREQ(s.Text(), "Logon");
  // Once the override is gone kLongId is found nowhere, and the failed load also clears the
  // "Logon" left by the previous one.
  SetResourceOverride(nullptr);
  EXPECT_FALSE(s.LoadResourceString(kLongId));
  EXPECT_STREQ(s.Text(), "");
}

}  // namespace
}  // namespace kest
