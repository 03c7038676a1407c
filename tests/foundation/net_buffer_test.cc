/*
 * Exercises a byte buffer for wire data: writes append big-endian values at the end, while reads
 * move a separate position. Storage starts inline at 128 bytes and moves to a heap block when
 * outgrown, unless the buffer works in memory borrowed from its caller, which it can't grow.
 * Table-driven tests build a fresh buffer for each row and compare capacity, length, read position
 * and content. Short or malformed input is read through a block of exact size. The framing tests
 * append arrived bytes, ask whether a whole message is there, and only then take it from the
 * front.
 */
#include "foundation/net_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error_codes.h"

namespace kest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Spans the content from its first byte to Length() whatever the read position is, so a comparison
// still holds after reads.
Bytes Content(const NetBuffer& b) { return Bytes(b.Data(), b.Data() + b.Length()); }

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The iterator arithmetic is unchecked, so n must not exceed b.size().
Bytes Head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }

// A frame: mark 61 00, the 32-bit body length, the body.
Bytes Frame(const Bytes& body) {
  // The length counts the body alone, without the six header bytes: the body "abc" gives 61 00 00
  // 00 00 03 61 62 63.
  auto n = static_cast<std::uint32_t>(body.size());
  Bytes f = {0x61,
             0x00,
             static_cast<std::uint8_t>(n >> 24),
             static_cast<std::uint8_t>(n >> 16),
             static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n)};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Wire bytes in a heap block of exactly their size, read through a borrowed
// buffer: a read past the last byte is a heap overflow the sanitizer reports.
class ExactBytes {
 public:
  // The comma expression copies the bytes before the pointer reaches the borrowed buffer. Empty
  // input still gets a one-byte block, although the buffer is told its length is 0.
  explicit ExactBytes(const Bytes& bytes)
      : block(new std::uint8_t[bytes.empty() ? 1 : bytes.size()]),
        buffer((std::copy(bytes.begin(), bytes.end(), block.get()), block.get()),
               static_cast<std::int32_t>(bytes.size()), true) {}
  NetBuffer& operator*() { return buffer; }
  NetBuffer* operator->() { return &buffer; }

 private:
  // Must stay declared before the buffer: members are built in this order and destroyed in
  // reverse, so the memory exists before it is borrowed and is freed after the buffer is gone.
  std::unique_ptr<std::uint8_t[]> block;
  NetBuffer buffer;
};

// Writes the index modulo 256, so byte 256 of a longer fill is 0 again. Bytes go in singly, which
// leaves the capacity at exactly n once n passes 128. A failed ASSERT here returns only from this
// helper, not from the calling test.
void Fill(NetBuffer& b, std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i) ASSERT_EQ(b.PutByte(static_cast<std::uint8_t>(i)), kOk);
}

TEST(NetBufferTest, NewBufferIsInlineAndEmpty) {
  NetBuffer b;
  EXPECT_EQ(b.Capacity(), 128);
  EXPECT_EQ(b.Length(), 0);
  EXPECT_EQ(b.ReadPos(), 0);
  EXPECT_FALSE(b.OwnsHeap());
  EXPECT_FALSE(b.Borrowed());
}

TEST(NetBufferTest, The129thByteMovesToAnExactHeapBlock) {
  NetBuffer b;
  Fill(b, 128);
  EXPECT_EQ(b.Capacity(), 128);
  EXPECT_FALSE(b.OwnsHeap());
  // A copy, because the next write moves the content to another block.
  const Bytes before = Content(b);

  ASSERT_EQ(b.PutByte(0xAB), kOk);
  EXPECT_TRUE(b.OwnsHeap());
  EXPECT_EQ(b.Capacity(), 129);
  EXPECT_EQ(b.Length(), 129);
  Bytes want = before;
  want.push_back(0xAB);
  EXPECT_EQ(Content(b), want);
}

// From a full inline buffer, each write reserves exactly the length it needs.
TEST(NetBufferTest, EachWriteGrowsExactly) {
  NetBuffer seven;
  Fill(seven, 7);
  const std::uint8_t ten[10] = {};
  struct Case {
    const char* name;
    std::function<Code(NetBuffer&)> write;
    std::int32_t capacity;
  };
  // Each expected capacity is 128 plus the bytes written. PutString of "abc" adds 4 for the
  // length, 3 for the text and 1 pad byte, giving 136. Reserve takes a total and not an addition,
  // so asking for 5 changes nothing.
  const Case cases[] = {
      {"PutByte", [](NetBuffer& b) { return b.PutByte(1); }, 129},
      {"PutInt16", [](NetBuffer& b) { return b.PutInt16(1); }, 130},
      {"PutInt32", [](NetBuffer& b) { return b.PutInt32(1); }, 132},
      {"PutBytes", [&](NetBuffer& b) { return b.PutBytes(ten, 10); }, 138},
      {"PutBuffer", [&](NetBuffer& b) { return b.PutBuffer(seven); }, 135},
      {"PutString odd", [](NetBuffer& b) { return b.PutString("abc"); }, 136},
      {"Reserve", [](NetBuffer& b) { return b.Reserve(1000); }, 1000},
      {"Reserve less", [](NetBuffer& b) { return b.Reserve(5); }, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetBuffer b;
    Fill(b, 128);
    ASSERT_EQ(c.write(b), kOk);
    EXPECT_EQ(b.Capacity(), c.capacity);
    // Growth has to carry the old content into the new block unchanged.
    for (std::int32_t i = 0; i < 128; ++i) ASSERT_EQ(b.Data()[i], static_cast<std::uint8_t>(i));
  }
}

TEST(NetBufferTest, CapacityNeverShrinks) {
  NetBuffer b;
  Fill(b, 200);
  // Consuming everything lowers the length only; the 200-byte heap block stays for later writes.
  b.Consume(200);
  EXPECT_EQ(b.Length(), 0);
  EXPECT_EQ(b.Capacity(), 200);
  EXPECT_TRUE(b.OwnsHeap());
  ASSERT_EQ(b.Reserve(10), kOk);
  EXPECT_EQ(b.Capacity(), 200);
}

TEST(NetBufferTest, ReserveMoreGrowsAtLeastTwofold) {
  struct Case {
    const char* name;
    std::int32_t filled;
    std::int64_t extra;
    std::int32_t capacity;
  };
  // The argument is room beyond the current length. 100 + 28 just fits in 128; 128 + 1 needs 129,
  // so the doubled 256 is taken; 128 + 1000 needs 1128, which is more than 256, so the need itself
  // is taken.
  const Case cases[] = {
      {"fits: nothing moves", 100, 28, 128},
      {"one byte over: doubles", 128, 1, 256},
      {"more than double: exactly the need", 128, 1000, 1128},
      {"nothing asked", 128, 0, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetBuffer b;
    Fill(b, c.filled);
    ASSERT_EQ(b.ReserveMore(c.extra), kOk);
    EXPECT_EQ(b.Capacity(), c.capacity);
    EXPECT_EQ(b.Length(), c.filled);
    for (std::int32_t i = 0; i < c.filled; ++i)
      ASSERT_EQ(b.Data()[i], static_cast<std::uint8_t>(i));
  }
}

TEST(NetBufferTest, ReserveMoreRefusesWhatCannotBe) {
  NetBuffer b;
  Fill(b, 10);
  // 10 bytes held plus INT32_MAX is more than a signed 32-bit length can express. The request
  // travels as 64 bits, and a refusal leaves the capacity as it was.
  EXPECT_EQ(b.ReserveMore(std::int64_t{INT32_MAX}), ErrNoMemory);
  EXPECT_EQ(b.Capacity(), 128);
  std::uint8_t memory[6] = {};
  // All six borrowed bytes count as content from the start, so the buffer is full and one more
  // byte would need memory of its own.
  NetBuffer borrowed(memory, 6, true);
  EXPECT_EQ(borrowed.ReserveMore(1), ErrNoMemory);
  EXPECT_EQ(borrowed.Data(), memory);
}

TEST(NetBufferTest, CopyingConstructorStaysInlineUpTo128) {
  // 128 is the last size kept inline and 129 the first on the heap, where the block is exactly n
  // bytes. At 0 the vector's data pointer may be null, and the constructor has to accept that.
  for (std::int32_t n : {0, 1, 128, 129, 300}) {
    SCOPED_TRACE(n);
    Bytes source(static_cast<size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) source[i] = static_cast<std::uint8_t>(i * 7);
    NetBuffer b(source.data(), n, false);
    EXPECT_EQ(Content(b), source);
    EXPECT_NE(b.Data(), source.data());
    EXPECT_FALSE(b.Borrowed());
    EXPECT_EQ(b.OwnsHeap(), n > 128);
    EXPECT_EQ(b.Capacity(), n > 128 ? n : 128);
  }
}

TEST(NetBufferTest, BorrowedBufferWorksInTheCallersMemory) {
  std::uint8_t memory[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  NetBuffer b(memory, 8, true);
  EXPECT_TRUE(b.Borrowed());
  EXPECT_FALSE(b.OwnsHeap());
  EXPECT_EQ(b.Data(), memory);
  EXPECT_EQ(b.Capacity(), 8);
  EXPECT_EQ(b.Length(), 8);
  EXPECT_EQ(b.GetInt32(), 0x01020304);

  b.Consume(8);
  // With the length back at 0, the write starts at memory[0]. The value -2 is FF FF FF FE, so the
  // caller sees it in the first four bytes.
  ASSERT_EQ(b.PutInt32(-2), kOk);
  EXPECT_EQ(memory[0], 0xFF);
  EXPECT_EQ(memory[3], 0xFE);
  EXPECT_EQ(memory[4], 5);  // beyond what was written
}

TEST(NetBufferTest, BorrowedBufferRefusesToGrow) {
  const std::uint8_t one = 1;
  struct Case {
    const char* name;
    std::function<Code(NetBuffer&)> write;
    Code want;
  };
  // The buffer starts full, with six bytes of content in six of capacity. Reserve(6) asks for a
  // total it already has and succeeds. PutBytes reports ErrBufferFull when told not to grow, and
  // ErrNoMemory when growth was allowed but could not be had.
  const Case cases[] = {
      {"Reserve within", [](NetBuffer& b) { return b.Reserve(6); }, kOk},
      {"Reserve beyond", [](NetBuffer& b) { return b.Reserve(7); }, ErrNoMemory},
      {"PutByte", [](NetBuffer& b) { return b.PutByte(1); }, ErrNoMemory},
      {"PutInt16", [](NetBuffer& b) { return b.PutInt16(1); }, ErrNoMemory},
      {"PutInt32", [](NetBuffer& b) { return b.PutInt32(1); }, ErrNoMemory},
      {"PutBytes growing", [&](NetBuffer& b) { return b.PutBytes(&one, 1); }, ErrNoMemory},
      {"PutBytes not growing", [&](NetBuffer& b) { return b.PutBytes(&one, 1, false); },
       ErrBufferFull},
      {"PutString", [](NetBuffer& b) { return b.PutString("x"); }, ErrNoMemory},
      {"PutStringList", [](NetBuffer& b) { return b.PutStringList({"x"}); }, ErrNoMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t memory[6] = {9, 8, 7, 6, 5, 4};
    NetBuffer b(memory, 6, true);
    EXPECT_EQ(c.write(b), c.want);
    EXPECT_EQ(b.Data(), memory);
    EXPECT_EQ(b.Capacity(), 6);
    EXPECT_EQ(b.Length(), 6);
    // A refused write leaves nothing behind, not even the length field of the string or the count
    // of the list.
    EXPECT_EQ(Content(b), (Bytes{9, 8, 7, 6, 5, 4}));
  }
}

TEST(NetBufferTest, PutBytesWithoutGrowthStopsAtCapacity) {
  const Bytes nine(9, 0xEE);
  NetBuffer b;
  Fill(b, 120);
  // 120 + 9 is one more than 128, so the write is refused whole; the eight bytes that would fit
  // are not stored.
  EXPECT_EQ(b.PutBytes(nine.data(), 9, false), ErrBufferFull);
  EXPECT_EQ(b.Length(), 120);
  EXPECT_EQ(b.Capacity(), 128);
  EXPECT_FALSE(b.OwnsHeap());

  ASSERT_EQ(b.PutBytes(nine.data(), 8, false), kOk);  // fills it exactly
  EXPECT_EQ(b.Length(), 128);
  EXPECT_EQ(b.PutBytes(nine.data(), 1, false), ErrBufferFull);
  EXPECT_EQ(b.Length(), 128);
}

TEST(NetBufferTest, IntegersAreBigEndian) {
  NetBuffer b;
  ASSERT_EQ(b.PutInt16(0x0102), kOk);
  ASSERT_EQ(b.PutInt16(-2), kOk);
  ASSERT_EQ(b.PutInt32(0x01020304), kOk);
  ASSERT_EQ(b.PutInt32(-1), kOk);
  ASSERT_EQ(b.PutInt32(INT32_MIN), kOk);
  ASSERT_EQ(b.PutByte(0x80), kOk);
  EXPECT_EQ(Content(b), (Bytes{0x01, 0x02, 0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF,
                               0xFF, 0x80, 0x00, 0x00, 0x00, 0x80}));
  EXPECT_EQ(b.GetInt16(), 0x0102);
  // The bytes FF FE must be sign-extended, or this would read as 65534.
  EXPECT_EQ(b.GetInt16(), -2);
  EXPECT_EQ(b.GetInt32(), 0x01020304);
  EXPECT_EQ(b.GetInt32(), -1);
  EXPECT_EQ(b.GetInt32(), INT32_MIN);
  // Two 16-bit and three 32-bit reads take 2 * 2 + 3 * 4 = 16 bytes, leaving the final 0x80
  // unread.
  EXPECT_EQ(b.ReadPos(), 16);
}

// A read that lacks bytes gives 0 and uses up the leftovers, so no later read can start in the
// middle of a broken integer.
TEST(NetBufferTest, ShortIntegerReadsYieldZeroAndStopAtLength) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::int32_t startAt;
    bool wide;
  };
  const Case cases[] = {
      {"int32 of 3", {1, 2, 3}, 0, true},
      {"int32 of 0", {}, 0, true},
      {"int32 of 3 after 2", {9, 9, 1, 2, 3}, 2, true},
      {"int16 of 1", {7}, 0, false},
      {"int16 of 0", {}, 0, false},
      {"int16 of 1 after 3", {9, 9, 9, 7}, 3, false},
      {"int32 past the end", {1, 2}, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExactBytes b(c.bytes);
    b->SetReadPos(c.startAt);
    const std::int32_t value = c.wide ? b->GetInt32() : b->GetInt16();
    EXPECT_EQ(value, 0);
    // The position never moves backwards: starting at 5 in a buffer of length 2 it stays at 5, and
    // Remaining() is then 0 rather than -3.
    EXPECT_EQ(b->ReadPos(), std::max<std::int32_t>(c.startAt, b->Length()));
    EXPECT_EQ(b->Remaining(), 0);
  }
}

// A string travels as a 32-bit length, the text, and one zero byte if the length is odd. The
// length leaves out the pad: "abc" has length 3 but takes 8 bytes. Text bytes above 0x7F pass
// through unchanged.
TEST(NetBufferTest, WireStringBytes) {
  struct Case {
    const char* text;
    Bytes want;
  };
  const Case cases[] = {
      {"abc", {0, 0, 0, 3, 0x61, 0x62, 0x63, 0}},
      {"ab", {0, 0, 0, 2, 0x61, 0x62}},
      {"", {0, 0, 0, 0}},
      {"a", {0, 0, 0, 1, 0x61, 0}},
      {"\xE4\x80", {0, 0, 0, 2, 0xE4, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NetBuffer b;
    ASSERT_EQ(b.PutString(c.text), kOk);
    EXPECT_EQ(Content(b), c.want);

    ExactBytes r(c.want);
    // Starts with text in it, so the row with the empty string shows that old content is replaced.
    BString out("previous");
    ASSERT_EQ(r->GetString(out), kOk);
    EXPECT_STREQ(out.Text(), c.text);
    EXPECT_EQ(r->ReadPos(), r->Length());
  }
}

TEST(NetBufferTest, LongWireStringRoundTrips) {
  const std::string text(301, 'q');
  NetBuffer b;
  ASSERT_EQ(b.PutString(text.c_str()), kOk);
  // The 306 bytes don't fit inline, so this string is also read back from the heap.
  EXPECT_EQ(b.Length(), 4 + 301 + 1);
  BString out;
  ASSERT_EQ(b.GetString(out), kOk);
  EXPECT_EQ(std::string(out.Text()), text);
  EXPECT_EQ(b.ReadPos(), b.Length());
}

TEST(NetBufferTest, GetStringSkipsThePadBeforeTheNextItem) {
  NetBuffer b;
  ASSERT_EQ(b.PutString("a"), kOk);
  ASSERT_EQ(b.PutString("bc"), kOk);
  ASSERT_EQ(b.PutInt16(77), kOk);
  BString first, second;
  ASSERT_EQ(b.GetString(first), kOk);
  // The length and the letter end at 5, and the pad moves the position to 6. Reading on from 5
  // would take 00 00 00 00 as the next length and return an empty string instead of "bc".
  EXPECT_EQ(b.ReadPos(), 6);
  ASSERT_EQ(b.GetString(second), kOk);
  EXPECT_STREQ(first.Text(), "a");
  EXPECT_STREQ(second.Text(), "bc");
  EXPECT_EQ(b.GetInt16(), 77);
}

TEST(NetBufferTest, GetStringOfOddLengthAtTheVeryEnd) {
  ExactBytes b(Bytes{0, 0, 0, 3, 0x61, 0x62, 0x63});  // no pad byte arrived
  BString out;
  ASSERT_EQ(b->GetString(out), kOk);
  EXPECT_STREQ(out.Text(), "abc");
  // The pad is skipped only if it is there, so the position stops at the length, 7, and not at 8.
  EXPECT_EQ(b->ReadPos(), 7);
}

TEST(NetBufferTest, GetStringRefusesALengthItCannotHave) {
  struct Case {
    const char* name;
    Bytes bytes;           // read from offset 2
    std::int32_t readPos;  // expected afterwards
  };
  // Reading starts at 2, and a complete length field moves the position to 6, where a refused
  // length leaves it. A field cut short reads as 0 and moves to the end, yet the result is an
  // error, so a missing length is not mistaken for an empty string.
  const Case cases[] = {
      {"longer than the rest", {0xAA, 0xAA, 0, 0, 0, 4, 0x61, 0x62, 0x63}, 6},
      {"negative", {0xAA, 0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0x61, 0x62}, 6},
      {"most negative", {0xAA, 0xAA, 0x80, 0, 0, 0, 0x61, 0x62}, 6},
      {"huge", {0xAA, 0xAA, 0x7F, 0xFF, 0xFF, 0xFF, 0x61}, 6},
      {"length field cut short", {0xAA, 0xAA, 0, 0, 0}, 5},
      {"nothing left", {0xAA, 0xAA}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExactBytes b(c.bytes);
    b->SetReadPos(2);
    BString out("previous");
    EXPECT_EQ(b->GetString(out), ErrNoMemory);
    // Failure clears the output, so a caller can't go on with the text from before.
    EXPECT_STREQ(out.Text(), "");
    EXPECT_EQ(b->ReadPos(), c.readPos);
  }
}

TEST(NetBufferTest, GetBytesCopiesWhatRemains) {
  struct Case {
    const char* name;
    std::int32_t asked;
    std::int32_t got;
  };
  const Case cases[] = {
      {"more than remain", 8, 5}, {"exactly", 5, 5}, {"fewer", 2, 2}, {"none", 0, 0},
      {"negative", -3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExactBytes b(Bytes{9, 9, 1, 2, 3, 4, 5});
    b->SetReadPos(2);
    Bytes dest(8, 0xCC);
    EXPECT_EQ(b->GetBytes(dest.data(), c.asked), c.got);
    EXPECT_EQ(b->ReadPos(), 2 + c.got);
    for (std::int32_t i = 0; i < 8; ++i) {
      // The copied bytes are 1, 2, 3 and so on; from the returned count onwards the destination
      // must still hold its 0xCC filler.
      EXPECT_EQ(dest[i], i < c.got ? i + 1 : 0xCC) << "at " << i;
    }
  }
  ExactBytes empty(Bytes{});
  std::uint8_t dest = 0;
  EXPECT_EQ(empty->GetBytes(&dest, 4), 0);
  EXPECT_EQ(empty->ReadPos(), 0);
}

// Alignment rounds up to an even position: 3 becomes 4 and 4 stays. From 5 it would reach 6, but
// the length of 5 holds it back.
TEST(NetBufferTest, AlignReadPosNeverPassesLength) {
  NetBuffer b;
  Fill(b, 5);
  b.SetReadPos(3);
  b.AlignReadPos();
  EXPECT_EQ(b.ReadPos(), 4);
  b.AlignReadPos();
  EXPECT_EQ(b.ReadPos(), 4);
  b.SetReadPos(5);
  b.AlignReadPos();
  EXPECT_EQ(b.ReadPos(), 5);
}

TEST(NetBufferTest, ConsumeRemovesFromTheFront) {
  struct Case {
    std::int32_t n;
    std::string rest;
  };
  const Case cases[] = {{0, "0123456789"}, {4, "456789"}, {9, "9"}, {10, ""}, {50, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    NetBuffer b;
    ASSERT_EQ(b.PutBytes(Text("0123456789").data(), 10), kOk);
    // Consume puts the read position back to 0 whatever its argument, even for 0 bytes, since old
    // offsets mean nothing once the content has shifted. Asking for more than is held, as with 50,
    // simply empties the buffer.
    b.SetReadPos(3);
    b.Consume(c.n);
    EXPECT_EQ(Content(b), Text(c.rest));
    EXPECT_EQ(b.ReadPos(), 0);
  }
}

TEST(NetBufferTest, HasCompleteMessage) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool complete;
  };
  // Both frames arrive with their full 200-byte bodies, so only the wrong mark can make them fail.
  Bytes badMark = Frame(Bytes(200, 1));
  badMark[0] = 0x62;
  Bytes badSecond = Frame(Bytes(200, 1));
  badSecond[1] = 0x01;
  // A message is complete when the mark is 61 00 and at least 6 plus the length bytes have
  // arrived. Lengths at the extremes must not slip through the sum: -1 + 6 gives 5, which 70
  // arrived bytes would satisfy, and 0x7FFFFFFF + 6 would wrap to a negative number in 32 bits.
  const Case cases[] = {
      {"5 bytes", {0x61, 0, 0, 0, 0}, false},
      {"empty", {}, false},
      {"exactly an empty message", {0x61, 0, 0, 0, 0, 0}, true},
      {"first mark wrong", {0x62, 0, 0, 0, 0, 0}, false},
      {"second mark wrong", {0x61, 1, 0, 0, 0, 0}, false},
      {"marks swapped", {0, 0x61, 0, 0, 0, 0}, false},
      {"first mark wrong, plenty arrived", badMark, false},
      {"second mark wrong, plenty arrived", badSecond, false},
      {"body one short", {0x61, 0, 0, 0, 0, 3, 1, 2}, false},
      {"body whole", {0x61, 0, 0, 0, 0, 3, 1, 2, 3}, true},
      {"more than the body", {0x61, 0, 0, 0, 0, 3, 1, 2, 3, 4}, true},
      {"negative length", Cat({{0x61, 0, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes(64, 0)}), false},
      {"most negative length", Cat({{0x61, 0, 0x80, 0, 0, 0}, Bytes(64, 0)}), false},
      {"largest length", Cat({{0x61, 0, 0x7F, 0xFF, 0xFF, 0xFF}, Bytes(64, 0)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExactBytes b(c.bytes);
    EXPECT_EQ(b->HasCompleteMessage(), c.complete);
  }
}

// A receive buffer holding two whole messages and the start of a third.
class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::int32_t i = 0; i < 150; ++i) second.push_back(static_cast<std::uint8_t>(i));
    // The third frame is 6 + 4 = 10 bytes, and its first 8 are the header and "wx".
    const Bytes arrived = Cat({Frame(first), Frame(second), Head(Frame(third), 8)});
    ASSERT_EQ(receive.PutBytes(arrived.data(), static_cast<std::int32_t>(arrived.size())), kOk);
  }

  Bytes first = Text("abc");
  Bytes second;  // longer than the inline storage
  Bytes third = Text("wxyz");
  NetBuffer receive;
};

TEST_F(FramingTest, TakesWholeMessagesInOrderAndKeepsThePartialOne) {
  ASSERT_TRUE(receive.HasCompleteMessage());
  // The taken message keeps its six header bytes and starts at read position 0, while the bytes
  // behind it become the front of the receive buffer.
  std::unique_ptr<NetBuffer> m1 = receive.TakeMessage();
  ASSERT_NE(m1, nullptr);
  EXPECT_EQ(Content(*m1), Frame(first));
  EXPECT_EQ(m1->ReadPos(), 0);
  EXPECT_FALSE(m1->Borrowed());

  ASSERT_TRUE(receive.HasCompleteMessage());
  std::unique_ptr<NetBuffer> m2 = receive.TakeMessage();
  ASSERT_NE(m2, nullptr);
  EXPECT_EQ(Content(*m2), Frame(second));
  // 6 + 150 = 156 bytes are too many for inline storage.
  EXPECT_TRUE(m2->OwnsHeap());

  EXPECT_FALSE(receive.HasCompleteMessage());
  EXPECT_EQ(Content(receive), Head(Frame(third), 8));
  EXPECT_EQ(receive.ReadPos(), 0);

  // The rest of the third arrives.
  ASSERT_EQ(receive.PutBytes(third.data() + 2, 2), kOk);
  // "yz" brings the frame to its full 10 bytes, joined to the part kept from before.
  ASSERT_TRUE(receive.HasCompleteMessage());
  std::unique_ptr<NetBuffer> m3 = receive.TakeMessage();
  ASSERT_NE(m3, nullptr);
  EXPECT_EQ(Content(*m3), Frame(third));
  EXPECT_EQ(receive.Length(), 0);
  EXPECT_FALSE(receive.HasCompleteMessage());
}

TEST_F(FramingTest, TakenMessagesOutliveTheReceiveBuffer) {
  std::unique_ptr<NetBuffer> m1 = receive.TakeMessage();
  ASSERT_NE(m1, nullptr);
  // Emptying the receive buffer and writing 300 other bytes would show up in the message if the
  // two shared memory.
  receive.Consume(receive.Length());
  ASSERT_EQ(receive.PutBytes(Bytes(300, 0xEE).data(), 300), kOk);
  EXPECT_EQ(Content(*m1), Frame(first));
}

TEST(NetBufferTest, PutStringList) {
  NetBuffer b;
  ASSERT_EQ(b.PutStringList({"abc", "ab", ""}), kOk);
  EXPECT_EQ(Content(b), (Bytes{0, 0, 0, 3,                       // count
                               0, 0, 0, 3, 0x61, 0x62, 0x63, 0,  // "abc"
                               0, 0, 0, 2, 0x61, 0x62,           // "ab"
                               0, 0, 0, 0}));                    // ""
  EXPECT_EQ(b.GetInt32(), 3);
  // Each item is padded by itself, so the strings are read back in turn with no extra step between
  // them.
  for (const char* want : {"abc", "ab", ""}) {
    BString s;
    ASSERT_EQ(b.GetString(s), kOk);
    EXPECT_STREQ(s.Text(), want);
  }
  EXPECT_EQ(b.Remaining(), 0);

  // An empty list still writes its count, as four zero bytes.
  NetBuffer empty;
  ASSERT_EQ(empty.PutStringList({}), kOk);
  EXPECT_EQ(Content(empty), (Bytes{0, 0, 0, 0}));
}

TEST(NetBufferTest, PutStringListReservesItsWholeSizeAtOnce) {
  std::vector<BString> names;
  for (int i = 0; i < 10; ++i) {
    // 21 is odd, so each name takes a pad byte that the reserved size has to include.
    names.emplace_back(std::string(21, static_cast<char>('a' + i)).c_str());
  }
  NetBuffer b;
  ASSERT_EQ(b.PutByte(0), kOk);
  ASSERT_EQ(b.PutByte(0), kOk);
  ASSERT_EQ(b.PutStringList(names), kOk);
  // 2 bytes before, the count, and per name 4 + 21 + 1 pad; the reservation made
  // for the list is exactly what it writes.
  EXPECT_EQ(b.Length(), 2 + 4 + 10 * 26);
  EXPECT_EQ(b.Capacity(), b.Length());
}

TEST(NetBufferTest, PatchInt32OverwritesInPlace) {
  NetBuffer b;
  ASSERT_EQ(b.PutInt32(0), kOk);
  ASSERT_EQ(b.PutString("abc"), kOk);
  // Leaves room for a length, writes the body, then fills the length in: 12 bytes less the 4 of
  // the field itself is 8.
  b.PatchInt32(0, b.Length() - 4);
  EXPECT_EQ(Content(b), (Bytes{0, 0, 0, 8, 0, 0, 0, 3, 0x61, 0x62, 0x63, 0}));
  // The last offset that fits, since 8 + 4 equals the length. At 9 the patch would end at 13, past
  // the 12 bytes held.
  b.PatchInt32(8, -1);
  EXPECT_EQ(Content(b), (Bytes{0, 0, 0, 8, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(b.Length(), 12);

  // A patch that would reach past the content writes nothing.
  b.PatchInt32(9, 0);
  b.PatchInt32(-1, 0);
  EXPECT_EQ(Content(b), (Bytes{0, 0, 0, 8, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(NetBufferTest, PutBufferCopiesAllContentWhateverWasRead) {
  NetBuffer source;
  ASSERT_EQ(source.PutString("abc"), kOk);
  // Moves past part of the source, yet all 8 bytes are copied and the source's position stays at
  // 5.
  source.SetReadPos(5);
  NetBuffer b;
  ASSERT_EQ(b.PutByte(0x11), kOk);
  ASSERT_EQ(b.PutBuffer(source), kOk);
  EXPECT_EQ(Content(b), Cat({{0x11}, Content(source)}));
  EXPECT_EQ(source.ReadPos(), 5);
}

TEST(NetBufferTest, PutBufferOfItselfDoublesTheContent) {
  for (std::int32_t n : {10, 100}) {  // 200 bytes leave the inline storage mid-copy
    SCOPED_TRACE(n);
    NetBuffer b;
    Fill(b, n);
    const Bytes once = Content(b);
    // Source and target are one object, so the count must be the length before the write, and the
    // bytes must come from storage still valid after any growth.
    ASSERT_EQ(b.PutBuffer(b), kOk);
    EXPECT_EQ(Content(b), Cat({once, once}));
  }
}

TEST(NetBufferTest, ReleaseFreesTheHeapBlockOnce) {
  NetBuffer b;
  Fill(b, 300);
  // Clears the pointer and the ownership together, which is what makes a second call harmless.
  // Inline storage has nothing to free and keeps its data pointer.
  b.Release();
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_FALSE(b.OwnsHeap());
  b.Release();  // and the destructor runs it again

  NetBuffer inlineOnly;
  inlineOnly.Release();
  EXPECT_NE(inlineOnly.Data(), nullptr);
}

}  // namespace
}  // namespace kest
