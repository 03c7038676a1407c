/*
 * Holds the binary form of a Value to fixed bytes and to its own round trip. Sample values are
 * encoded into a NetBuffer, and byte blocks are read back through an exactly sized heap copy, so
 * both directions pass through the same two small helpers. The refusal tests cut, forge or
 * over-nest those bytes and expect ErrBadMessage, and the last test damages them at random.
 */
#include "client/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "client/value_print.h"
#include "protocol/wire_bytes.h"

namespace kest::client {
namespace {

using protocol::testing::Bytes;
using protocol::testing::BytesOf;
using protocol::testing::Hex;
using protocol::testing::ToHex;

// A failed encode is reported but does not stop the test, because a function that returns a value
// cannot use ASSERT; the comparison that follows then works on whatever was written.
Bytes Encoded(const Value& v) {
  NetBuffer out;
  EXPECT_EQ(v.Encode(out), kOk);
  return BytesOf(out);
}

// Decodes from a heap block of exactly the bytes' size, so that a read past the
// end is seen by the sanitizers.
Code DecodeExact(const Bytes& bytes, Value& out) {
  std::vector<std::uint8_t> exact(bytes);
  exact.shrink_to_fit();
  return Value::FromBytes(exact.data(), static_cast<std::int32_t>(exact.size()), out);
}

// Mixes the kinds and includes an empty property list, nested lists and a string with a NUL, so
// that cuts and flips land in many different kinds of field.
Value Sample() {
  return Value::PropList({
      {"name", Value::String("bob")},
      {"age", Value::Integer(42)},
      {"scores", Value::List({Value::Float(2.5), Value::Integer(-7), Value::Symbol("odd")})},
      {"empty", Value::PropList()},
      {"nested", Value::List({Value::List({Value::String(std::string("a\0b", 3))})})},
  });
}

TEST(Value, EncodesTheWireLayout) {
  struct Row {
    const char* name;
    Value value;
    const char* hex;
  };
  // A two-byte tag comes first. Texts carry a four-byte length that leaves out the padding:
  // "groupName" has length 9 and one zero byte after it, making ten. A property list counts pairs,
  // so one name with one value gives count 1.
  const Row rows[] = {
      {"negative integer", Value::Integer(-2), "00 01 FF FF FF FE"},
      {"float", Value::Float(1.5), "00 06 3F F8 00 00 00 00 00 00"},
      {"symbol, odd length padded", Value::Symbol("groupName"),
       "00 02 00 00 00 09 67 72 6F 75 70 4E 61 6D 65 00"},
      {"string keeps a NUL byte", Value::String(std::string("a\0b", 3)),
       "00 03 00 00 00 03 61 00 62 00"},
      {"empty list", Value::List(), "00 07 00 00 00 00"},
      {"property list", Value::PropList({{"n", Value::Integer(3)}}),
       "00 0A 00 00 00 01 | 00 02 00 00 00 01 6E 00 | 00 01 00 00 00 03"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ToHex(Encoded(row.value)), ToHex(Hex(row.hex)));
    Value back;
    ASSERT_EQ(DecodeExact(Hex(row.hex), back), kOk);
    EXPECT_EQ(back, row.value);
  }
}

TEST(Value, DecodeReadsOneValueAtTheReadPosition) {
  NetBuffer stream;
  ASSERT_EQ(Value::Integer(1).Encode(stream), kOk);
  ASSERT_EQ(Sample().Encode(stream), kOk);
  Value first, second;
  ASSERT_EQ(Value::Decode(stream, first), kOk);
  // Integer 1 takes two tag bytes and four value bytes, so Decode must stop at 6 for the second
  // value to start at its own tag.
  EXPECT_EQ(stream.ReadPos(), 6);
  ASSERT_EQ(Value::Decode(stream, second), kOk);
  EXPECT_EQ(stream.Remaining(), 0);
  EXPECT_EQ(first, Value::Integer(1));
  EXPECT_EQ(second, Sample());
  ASSERT_NE(second.Find("age"), nullptr);
  EXPECT_EQ(second.Find("age")->AsInteger(), 42);
  EXPECT_EQ(second.Find("missing"), nullptr);

  // What FromBytes adds: nothing may follow the value.
  Bytes withTail = Encoded(Value::Integer(1));
  withTail.push_back(0);
  withTail.push_back(0);
  Value v;
  EXPECT_EQ(DecodeExact(withTail, v), ErrBadMessage);
}

TEST(Value, EveryTruncationIsRefusedAndLeavesTheOutputAlone) {
  const Bytes whole = Encoded(Sample());
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE("first " + std::to_string(n) + " bytes");
    // A marker value shows whether a failed decode wrote a partial result into its output.
    Value out = Value::Symbol("untouched");
    EXPECT_EQ(DecodeExact(Bytes(whole.begin(), whole.begin() + n), out), ErrBadMessage);
    EXPECT_EQ(out, Value::Symbol("untouched"));
  }
}

TEST(Value, HostileHeadersAreRefused) {
  struct Row {
    const char* name;
    const char* hex;
  };
  // The row with a count of 2 holds just one complete pair, an empty symbol and the integer 1, so
  // reading must fail where the second name should start.
  const Row rows[] = {
      {"unknown tag", "00 05 00 00 00 01"},
      {"list count far beyond the bytes", "00 07 7F FF FF FF 00 01 00 00 00 01"},
      {"negative list count", "00 07 FF FF FF FF"},
      {"property list count beyond the bytes",
       "00 0A 00 00 00 02 00 02 00 00 00 00 00 01 00 00 00 01"},
      {"property name that is a string", "00 0A 00 00 00 01 00 03 00 00 00 00 00 01 00 00 00 01"},
      {"string longer than the content", "00 03 00 00 00 09 61 62"},
      {"negative string length", "00 03 FF FF FF FE"},
      {"float cut short", "00 06 3F F8 00 00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Value out;
    EXPECT_EQ(DecodeExact(Hex(row.hex), out), ErrBadMessage);
  }
}

TEST(Value, NestingIsBoundedByMaxDepth) {
  // Wraps an integer in the given number of one-element lists, at six bytes a level. The integer
  // itself does not count as a level, since exactly kMaxDepth lists around it must still decode.
  auto nested = [](int lists) {
    Bytes bytes;
    for (int i = 0; i < lists; ++i) {
      Bytes header = Hex("00 07 00 00 00 01");
      bytes.insert(bytes.end(), header.begin(), header.end());
    }
    Bytes leaf = Hex("00 01 00 00 00 05");
    bytes.insert(bytes.end(), leaf.begin(), leaf.end());
    return bytes;
  };
  Value out;
  EXPECT_EQ(DecodeExact(nested(Value::kMaxDepth), out), kOk);
  EXPECT_EQ(DecodeExact(nested(Value::kMaxDepth + 1), out), ErrBadMessage);
  // Deep enough to overflow the stack of an unbounded reader.
  EXPECT_EQ(DecodeExact(nested(100000), out), ErrBadMessage);
}

TEST(Value, CorruptedBytesNeverCrashAndWhatDecodesReencodes) {
  const Bytes whole = Encoded(Sample());
  // The seed differs on each run and is put in the trace, so a failing run can be repeated by
  // setting it here.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int decoded = 0;
  for (int round = 0; round < 2000; ++round) {
    Bytes bytes = whole;
    int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) {
      bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
    }
    Value out;
    // A refusal is a valid outcome for damaged bytes; what is accepted must survive another encode
    // and decode unchanged.
    if (DecodeExact(bytes, out) != kOk) continue;
    ++decoded;
    Value again;
    ASSERT_EQ(DecodeExact(Encoded(out), again), kOk);
    EXPECT_EQ(again, out);
  }
  // Flips inside texts and numbers leave a valid value: the loop saw both kinds.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace kest::client
