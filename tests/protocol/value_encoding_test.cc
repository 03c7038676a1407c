/*
 * Pins down the byte form of tagged values and how the readers treat damaged or unexpected input.
 * A value is a two-byte tag and a big-endian payload, with a zero byte after a text of odd length.
 * Writers are compared with literal hex, and readers run over a Content whose guard bytes expose
 * an overrun. Reader tests mostly check code, value and read position together, because some
 * readers return kOk without storing anything or use up a tag they then reject.
 */
#include "protocol/value_encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "foundation/s_exception.h"
#include "protocol/wire_bytes.h"

namespace kest::protocol {
namespace {

using testing::Bytes;
using testing::BytesOf;
using testing::Concat;
using testing::Hex;
using testing::ToHex;

// Guarded is there for writers that throw through ThrowIfFailed, which lets a lambda put several
// values and return only the last code. A failure is recorded but does not stop the caller, which
// then gets whatever was written so far.
Bytes Encode(const std::function<Code(NetBuffer&)>& write) {
  NetBuffer out;
  EXPECT_EQ(Guarded(ErrFailed, [&] { return write(out); }), kOk);
  return BytesOf(out);
}

// Uses the writer under test, so the reader tests built on it lean on the literal float bytes
// checked in ValueWriters.
Bytes FloatValue(double d) {
  return Encode([d](NetBuffer& b) { return PutFloatValue(b, d); });
}

// Content followed by guard bytes the reader must never reach: the reader sees
// a borrowed buffer over exactly the content, as it does inside a message.
class Content {
 public:
  explicit Content(const Bytes& bytes) : storage(bytes) {
    // Must come before the view is made, since growing the vector can move its bytes and leave a
    // borrowed pointer dangling. Eight guard bytes cover a whole float payload, so an overrun
    // reads EE where zeros are expected.
    storage.insert(storage.end(), 8, 0xEE);
    view =
        std::make_unique<NetBuffer>(storage.data(), static_cast<std::int32_t>(bytes.size()), true);
  }
  NetBuffer& In() { return *view; }

 private:
  // Declared before the view so that it is destroyed after it. The unique_ptr also rules out
  // copies, whose view would point into another object's storage.
  Bytes storage;
  std::unique_ptr<NetBuffer> view;
};

TEST(ValueWriters, ProduceTheWireBytes) {
  struct Row {
    const char* name;
    std::function<Code(NetBuffer&)> write;
    const char* hex;
  };
  // The length field counts the text without its pad: abc is sent as length 3 followed by four
  // bytes. A symbol loses one leading # before it is counted, so ##x has length 2 and the bytes 23
  // 78.
  const Row rows[] = {
      {"integer -2", [](NetBuffer& b) { return PutIntegerValue(b, -2); }, "00 01 FF FF FF FE"},
      {"integer min", [](NetBuffer& b) { return PutIntegerValue(b, INT32_MIN); },
       "00 01 80 00 00 00"},
      {"float 1.5", [](NetBuffer& b) { return PutFloatValue(b, 1.5); },
       "00 06 3F F8 00 00 00 00 00 00"},
      {"float -0.0 keeps its sign", [](NetBuffer& b) { return PutFloatValue(b, -0.0); },
       "00 06 80 00 00 00 00 00 00 00"},
      {"string abc, padded", [](NetBuffer& b) { return PutStringValue(b, "abc"); },
       "00 03 00 00 00 03 61 62 63 00"},
      {"string ab, no pad", [](NetBuffer& b) { return PutStringValue(b, "ab"); },
       "00 03 00 00 00 02 61 62"},
      {"empty string", [](NetBuffer& b) { return PutStringValue(b, ""); }, "00 03 00 00 00 00"},
      {"symbol groupName", [](NetBuffer& b) { return PutSymbolValue(b, "groupName"); },
       "00 02 00 00 00 09 67 72 6F 75 70 4E 61 6D 65 00"},
      {"symbol #groupName loses the #",
       [](NetBuffer& b) { return PutSymbolValue(b, "#groupName"); },
       "00 02 00 00 00 09 67 72 6F 75 70 4E 61 6D 65 00"},
      {"inner # stays", [](NetBuffer& b) { return PutSymbolValue(b, "a#b"); },
       "00 02 00 00 00 03 61 23 62 00"},
      {"only the first of two leading #", [](NetBuffer& b) { return PutSymbolValue(b, "##x"); },
       "00 02 00 00 00 02 23 78"},
      {"symbol # alone is empty", [](NetBuffer& b) { return PutSymbolValue(b, "#"); },
       "00 02 00 00 00 00"},
      {"list header", [](NetBuffer& b) { return PutListHeader(b, 2); }, "00 07 00 00 00 02"},
      {"property list header", [](NetBuffer& b) { return PutPropListHeader(b, 2); },
       "00 0A 00 00 00 02"},
      {"string list ab xyz",
       [](NetBuffer& b) {
         return PutStringListValue(b, {"ab", "xyz"});
       },
       "00 07 00 00 00 02 | 00 03 00 00 00 02 61 62 | 00 03 00 00 00 03 78 79 7A 00"},
      {"empty string list", [](NetBuffer& b) { return PutStringListValue(b, {}); },
       "00 07 00 00 00 00"},
      {"group as property list",
       [](NetBuffer& b) {
         // The header counts pairs, so 2 announces four values: a name and its value, twice.
         ThrowIfFailed(PutPropListHeader(b, 2));
         ThrowIfFailed(PutSymbolValue(b, "#groupName"));
         ThrowIfFailed(PutStringValue(b, "@team"));
         ThrowIfFailed(PutSymbolValue(b, "numberMembers"));
         return PutIntegerValue(b, 3);
       },
       "00 0A 00 00 00 02 | 00 02 00 00 00 09 67 72 6F 75 70 4E 61 6D 65 00 |"
       "00 03 00 00 00 05 40 74 65 61 6D 00 |"
       "00 02 00 00 00 0D 6E 75 6D 62 65 72 4D 65 6D 62 65 72 73 00 | 00 01 00 00 00 03"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both sides go through ToHex, so a mismatch prints as readable hex, and the bars in the table
    // are for the eye only.
    EXPECT_EQ(ToHex(Encode(row.write)), ToHex(Hex(row.hex)));
  }
}

TEST(ValueWriters, SymbolLeavesCallersTextAlone) {
  BString name("#groupName");
  NetBuffer out;
  ASSERT_EQ(PutSymbolValue(out, name), kOk);
  // The leading # is skipped on the way out, not cut from the argument, which the caller may use
  // again.
  EXPECT_EQ(name, BString("#groupName"));
}

TEST(ValueWriters, BufferThatCannotGrowGivesNoMemory) {
  const std::function<Code(NetBuffer&)> writers[] = {
      [](NetBuffer& b) { return PutIntegerValue(b, 1); },
      [](NetBuffer& b) { return PutFloatValue(b, 1.0); },
      [](NetBuffer& b) { return PutStringValue(b, "abc"); },
      [](NetBuffer& b) { return PutSymbolValue(b, "#abc"); },
      [](NetBuffer& b) { return PutListHeader(b, 1); },
      [](NetBuffer& b) { return PutPropListHeader(b, 1); },
      [](NetBuffer& b) {
        return PutStringListValue(b, {"a", "b"});
      },
  };
  for (std::size_t i = 0; i < std::size(writers); ++i) {
    SCOPED_TRACE(i);
    std::uint8_t storage[4] = {};
    // Borrowed and already full at four bytes, so even the shortest value, six bytes, would need
    // growth that cannot happen.
    NetBuffer full(storage, 4, true);
    EXPECT_EQ(writers[i](full), ErrNoMemory);
  }
}

TEST(ValueReaders, MixedListReadsBackInOrder) {
  Content content(Encode([](NetBuffer& b) {
    ThrowIfFailed(PutListHeader(b, 4));
    ThrowIfFailed(PutStringValue(b, "abc"));  // odd length: the pad must be skipped
    ThrowIfFailed(PutIntegerValue(b, -7));
    ThrowIfFailed(PutFloatValue(b, 2.5));
    return PutSymbolValue(b, "#name");
  }));
  NetBuffer& in = content.In();
  std::int32_t n = 0;
  BString text;
  std::int32_t integer = 0;
  double real = 0;
  ASSERT_EQ(GetListCount(in, n), kOk);
  EXPECT_EQ(n, 4);
  ASSERT_EQ(GetStringValue(in, text), kOk);
  EXPECT_EQ(text, BString("abc"));
  ASSERT_EQ(GetIntegerValue(in, integer), kOk);
  EXPECT_EQ(integer, -7);
  ASSERT_EQ(GetFloatValue(in, real), kOk);
  EXPECT_EQ(real, 2.5);
  // The writer dropped the #, so the name comes back without it.
  ASSERT_EQ(GetSymbolValue(in, text), kOk);
  EXPECT_EQ(text, BString("name"));
  // The whole content is used up: 6 for the header, then 10, 6, 10 and 10 bytes for the values, 42
  // in all.
  EXPECT_EQ(in.ReadPos(), in.Length());
}

TEST(ValueReaders, StringAndSymbolNeedTheirOwnTag) {
  struct Row {
    const char* name;
    bool symbol;
    const char* hex;
    Code code;
    const char* text;
    std::int32_t readPos;
  };
  // The read position shows how far each failure got. A wrong tag uses up its two bytes and leaves
  // the caller's text alone. Once the tag fits, a bad length clears the text and stops after tag
  // and length, at 6. A length field cut short uses up what there is, here 4.
  const Row rows[] = {
      {"string", false, "00 03 00 00 00 03 61 62 63 00", kOk, "abc", 10},
      {"symbol", true, "00 02 00 00 00 02 61 62", kOk, "ab", 8},
      {"symbol keeps a received #", true, "00 02 00 00 00 02 23 61", kOk, "#a", 8},
      {"string reader on a symbol", false, "00 02 00 00 00 02 61 62", ErrBadMessage, "before", 2},
      {"symbol reader on a string", true, "00 03 00 00 00 02 61 62", ErrBadMessage, "before", 2},
      {"string reader on an integer", false, "00 01 00 00 00 05", ErrBadMessage, "before", 2},
      {"length past the content", false, "00 03 00 00 00 09 61 62", ErrNoMemory, "", 6},
      {"negative length", false, "00 03 FF FF FF FF 61 62", ErrNoMemory, "", 6},
      {"length field cut short", false, "00 03 00 00", ErrNoMemory, "", 4},
      {"empty content", false, "", ErrBadMessage, "before", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Content content(Hex(row.hex));
    // A text that no row contains, so untouched and cleared can be told apart.
    BString text("before");
    Code code =
        row.symbol ? GetSymbolValue(content.In(), text) : GetStringValue(content.In(), text);
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(text, BString(row.text));
    EXPECT_EQ(content.In().ReadPos(), row.readPos);
  }
}

TEST(ValueReaders, ListCountTakesASingleValueAsAListOfOne) {
  struct Row {
    const char* name;
    const char* hex;
    std::int32_t count;
    std::int32_t readPos;
  };
  // A tag that is not a list's is left unread, position 0, so the caller can go on to read that
  // value as the only element. Empty content counts as 1 as well, which leaves the error to the
  // element read. A negative count comes back as it is, and callers have to cope with it.
  const Row rows[] = {
      {"list", "00 07 00 00 00 03", 3, 6},
      {"property list counts pairs", "00 0A 00 00 00 02", 2, 6},
      {"negative count is passed on", "00 07 FF FF FF FF", -1, 6},
      {"string value", "00 03 00 00 00 03 61 62 63 00", 1, 0},
      {"integer value", "00 01 00 00 00 05", 1, 0},
      {"empty content", "", 1, 0},
      {"tag cut short", "00", 1, 0},
      {"count cut short reads 0", "00 07 00 00", 0, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Content content(Hex(row.hex));
    // Differs from every expected count, so a count that was never stored shows.
    std::int32_t n = -99;
    EXPECT_EQ(GetListCount(content.In(), n), kOk);
    EXPECT_EQ(n, row.count);
    EXPECT_EQ(content.In().ReadPos(), row.readPos);
  }
}

TEST(ValueReaders, StringListAcceptsStringsAndSymbolsOnly) {
  const Bytes stringAbc = Hex("00 03 00 00 00 03 61 62 63 00");
  const Bytes symbolName = Hex("00 02 00 00 00 05 23 6E 61 6D 65 00");  // "#name"
  const Bytes integer5 = Hex("00 01 00 00 00 05");
  struct Row {
    const char* name;
    Bytes content;
    Code code;
    std::vector<BString> texts;
  };
  // Texts read before a failure stay in the result. The code tells how the walk ended: ErrBadName
  // where the next tag is missing or of another type, ErrNoMemory where a text claims more bytes
  // than remain. In the last failing list the text claims 256 bytes and has one. A huge count is
  // harmless as long as the walk ends at the first element it cannot read.
  const Row rows[] = {
      {"list of two",
       Encode([](NetBuffer& b) {
         return PutStringListValue(b, {"ab", "xyz"});
       }),
       kOk,
       {"ab", "xyz"}},
      {"a single string is a list of one", stringAbc, kOk, {"abc"}},
      {"symbol names are taken as received",
       Concat({Hex("00 07 00 00 00 01"), symbolName}),
       kOk,
       {"#name"}},
      {"integer element stops the walk",
       Concat({Hex("00 07 00 00 00 03"), stringAbc, symbolName, integer5}),
       ErrBadName,
       {"abc", "#name"}},
      {"a single integer", integer5, ErrBadName, {}},
      {"property list count is used unchanged",
       Encode([](NetBuffer& b) {
         // Two pairs make four values, but the reader takes the 2 as a number of elements, so the
         // second pair stays unread.
         ThrowIfFailed(PutPropListHeader(b, 2));
         ThrowIfFailed(PutSymbolValue(b, "groupName"));
         ThrowIfFailed(PutStringValue(b, "@team"));
         ThrowIfFailed(PutSymbolValue(b, "numberMembers"));
         return PutStringValue(b, "3");
       }),
       kOk,
       {"groupName", "@team"}},
      {"empty list", Hex("00 07 00 00 00 00"), kOk, {}},
      {"negative count reads nothing", Concat({Hex("00 07 80 00 00 00"), stringAbc}), kOk, {}},
      {"huge count ends where the content does",
       Concat({Hex("00 07 7F FF FF FF"), stringAbc, stringAbc}),
       ErrBadName,
       {"abc", "abc"}},
      {"element running past the content",
       Concat({Hex("00 07 00 00 00 02"), stringAbc, Hex("00 03 00 00 01 00 61")}),
       ErrNoMemory,
       {"abc"}},
      {"empty content", {}, ErrBadName, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Content content(row.content);
    std::vector<BString> texts;
    EXPECT_EQ(GetStringListValue(content.In(), texts), row.code);
    EXPECT_EQ(texts, row.texts);
    // The walk that copies nothing ends alike, and the texts stand where it
    // says they do.
    Content walked(row.content);
    std::vector<std::int32_t> starts;
    EXPECT_EQ(CheckStringListValue(walked.In(), starts), row.code);
    // After a failure the two walks are not required to stop at the same position.
    if (row.code == kOk) {
      EXPECT_EQ(walked.In().ReadPos(), content.In().ReadPos());
    }
    std::vector<BString> found;
    for (const std::int32_t start : starts) {
      // A start lies past the tag, at the text's length field, which is where GetString begins. In
      // the list of two, header 6 and tag 2 put the first at 8; ab takes 8 bytes with its tag, so
      // the second is at 16.
      walked.In().SetReadPos(start);
      BString text;
      EXPECT_EQ(walked.In().GetString(text), kOk);
      found.push_back(text);
    }
    // Holds for the failing rows too: starts found before the error are kept, just as the texts
    // are.
    EXPECT_EQ(found, row.texts);
  }
}

TEST(ValueReaders, StringListAppendsToWhatTheCallerHas) {
  Content content(Encode([](NetBuffer& b) { return PutStringListValue(b, {"b"}); }));
  // Elements already there stay in front, so a caller that reuses a vector has to clear it first.
  std::vector<BString> texts = {"a"};
  ASSERT_EQ(GetStringListValue(content.In(), texts), kOk);
  EXPECT_EQ(texts, (std::vector<BString>{"a", "b"}));
}

TEST(ValueReaders, PropertyListStopsAfterCountValues) {
  Content content(Encode([](NetBuffer& b) {
    ThrowIfFailed(PutPropListHeader(b, 2));
    ThrowIfFailed(PutSymbolValue(b, "a"));
    ThrowIfFailed(PutStringValue(b, "b"));
    // This name has no value after it. Reading whole pairs would run off the content here, while
    // stopping after two values never gets this far.
    return PutSymbolValue(b, "c");
  }));
  std::vector<BString> texts;
  ASSERT_EQ(GetStringListValue(content.In(), texts), kOk);
  // Header 6, symbol a 8, string b 8: the next pair's name is left unread.
  EXPECT_EQ(content.In().ReadPos(), 22);
}

TEST(ValueReaders, IntegerFromIntegerOrTruncatedFloat) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    Bytes content;
    std::int32_t value;
    std::int32_t readPos;
  };
  // The fraction is dropped before the range matters, so 2147483647.9 still fits and -2147483648.9
  // is exactly INT32_MIN. Beyond that the result sticks to the nearer limit and NaN gives 0,
  // because C++ leaves the conversion of an out-of-range double undefined.
  const Row rows[] = {
      {"integer", Hex("00 01 FF FF FF FE"), -2, 6},
      {"2.9 truncates to 2", FloatValue(2.9), 2, 10},
      {"-2.9 truncates to -2", FloatValue(-2.9), -2, 10},
      {"-0.5 truncates to 0", FloatValue(-0.5), 0, 10},
      {"largest that fits", FloatValue(2147483647.9), INT32_MAX, 10},
      {"one past the largest", FloatValue(2147483648.0), INT32_MAX, 10},
      {"far above", FloatValue(1e300), INT32_MAX, 10},
      {"+infinity", FloatValue(inf), INT32_MAX, 10},
      {"smallest that fits", FloatValue(-2147483648.9), INT32_MIN, 10},
      {"one past the smallest", FloatValue(-2147483649.0), INT32_MIN, 10},
      {"-infinity", FloatValue(-inf), INT32_MIN, 10},
      {"NaN", FloatValue(nan), 0, 10},
      {"float cut short is zero-filled: 40 -> 2.0", Hex("00 06 40"), 2, 3},
      {"integer cut short reads 0", Hex("00 01 00 00"), 0, 4},
      {"string: tag consumed, value unchanged", Hex("00 03 00 00 00 01 61 00"), 777, 2},
      {"list: tag consumed, value unchanged", Hex("00 07 00 00 00 01"), 777, 2},
      {"empty content leaves the default", {}, 777, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Content content(row.content);
    // The reader returns kOk even for a string, a list or empty content, so the code cannot tell a
    // caller whether a number was there. Only the unchanged default shows it.
    std::int32_t value = 777;
    EXPECT_EQ(GetIntegerValue(content.In(), value), kOk);
    EXPECT_EQ(value, row.value);
    EXPECT_EQ(content.In().ReadPos(), row.readPos);
  }
}

TEST(ValueReaders, FloatFromFloatOrInteger) {
  struct Row {
    const char* name;
    Bytes content;
    double value;
    std::int32_t readPos;
  };
  const Row rows[] = {
      {"integer 7", Hex("00 01 00 00 00 07"), 7.0, 6},
      {"integer min", Hex("00 01 80 00 00 00"), -2147483648.0, 6},
      {"float", FloatValue(-1.0e-300), -1.0e-300, 10},
      // The guard bytes after the content would turn this into another number.
      {"float cut short reads 1.5", Hex("00 06 3F F8"), 1.5, 4},
      {"tag only", Hex("00 06"), 0.0, 2},
      {"symbol: value unchanged", Hex("00 02 00 00 00 00"), -1.25, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Content content(row.content);
    // Not a result of any other row, so it appears only where nothing was stored.
    double value = -1.25;
    EXPECT_EQ(GetFloatValue(content.In(), value), kOk);
    // Exact comparison works for the integer rows as well, since a double holds every 32-bit
    // integer without rounding.
    EXPECT_EQ(value, row.value);
    EXPECT_EQ(content.In().ReadPos(), row.readPos);
  }
}

TEST(ValueReaders, FloatRoundTripsEveryBit) {
  // Chosen for their bits: 1/3 fills the whole mantissa, -4.9e-324 has only the sign and the
  // lowest bit set, and the maximum has the largest finite exponent.
  const double values[] = {0.0,           -0.0,      1.0 / 3.0,
                           6.02214076e23, -4.9e-324, std::numeric_limits<double>::max()};
  for (double d : values) {
    SCOPED_TRACE(d);
    Content content(FloatValue(d));
    double back = 0;
    ASSERT_EQ(GetFloatValue(content.In(), back), kOk);
    // Needed because -0.0 == 0.0, so the comparison below would miss a lost sign.
    EXPECT_EQ(std::signbit(back), std::signbit(d));
    EXPECT_EQ(back, d);
  }
}

// A long reply is built one value at a time. Each value growing the buffer by
// exactly its own size would move the whole content once per value; the
// storage must move only a logarithmic number of times.
TEST(ValueWriters, LongContentMovesItsStorageRarely) {
  struct Row {
    const char* name;
    std::function<Code(NetBuffer&)> write;
  };
  const Row rows[] = {
      {"integers", [](NetBuffer& b) { return PutIntegerValue(b, 7); }},
      {"floats", [](NetBuffer& b) { return PutFloatValue(b, 2.5); }},
      {"strings", [](NetBuffer& b) { return PutStringValue(b, "a name"); }},
      {"symbols", [](NetBuffer& b) { return PutSymbolValue(b, "#SCORE"); }},
      {"property list headers", [](NetBuffer& b) { return PutPropListHeader(b, 3); }},
      {"string lists",
       [](NetBuffer& b) {
         return PutStringListValue(b, {"ab", "xyz"});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NetBuffer out;
    int moves = 0;
    // Taken while the buffer is still empty, so a first allocation that changes the address counts
    // as a move.
    const std::uint8_t* storage = out.Data();
    for (int i = 0; i < 100000; ++i) {
      ASSERT_EQ(row.write(out), kOk);
      // Compares addresses, so growth that leaves the bytes where they are costs nothing here.
      if (out.Data() != storage) {
        ++moves;
        storage = out.Data();
      }
    }
    // The longest row, string lists of 24 bytes, reaches 2.4 million bytes. Doubling from a single
    // byte gets there in 22 steps, so 24 leaves a little room, while growth by exact size could
    // move the content up to 100000 times.
    EXPECT_LE(moves, 24) << "for " << out.Length() << " bytes";
  }
}

}  // namespace
}  // namespace kest::protocol
