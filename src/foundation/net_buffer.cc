/*
 * Keeps wire bytes in one contiguous block and encodes, decodes and frames them. Writers first
 * obtain room through Reserve, then append at length, while readers advance readPos separately, so
 * filling and parsing do not disturb each other. Code that receives data checks HasCompleteMessage
 * before TakeMessage, which copies the front frame into a buffer of its own and closes the gap
 * with Consume. Storage starts in the object itself and moves to the heap when a larger capacity
 * is reserved; ownsHeap records whether data must be freed.
 */
#include "foundation/net_buffer.h"

#include <cstddef>
#include <cstring>
#include <functional>
#include <new>

#include "foundation/s_exception.h"

namespace kest {

// data points into this same object, so a memberwise copy would point at another object's storage;
// this is why copying is deleted.
NetBuffer::NetBuffer()
    : data(inlineBuffer),
      capacity(kInlineCapacity),
      length(0),
      readPos(0),
      ownsHeap(0),
      borrowed(0) {}

// Delegating first makes the object fully constructed, so its destructor runs even if the copy
// below throws.
NetBuffer::NetBuffer(const std::uint8_t* bytes, std::int32_t n, bool borrow) : NetBuffer() {
  if (n < 0) n = 0;
  if (borrow) {
    data = const_cast<std::uint8_t*>(bytes);
    // Capacity equals length, so there is no spare room and Reserve refuses any growth.
    capacity = n;
    length = n;
    borrowed = 1;
    return;
  }
  ThrowIfFailed(Reserve(n));
  if (n > 0) std::memcpy(data, bytes, static_cast<size_t>(n));
  length = n;
}

void NetBuffer::Release() {
  if (ownsHeap && data != nullptr) {
    delete[] data;
    // Clearing the flag lets the destructor run after an explicit Release without freeing the
    // block twice.
    ownsHeap = 0;
    data = nullptr;
  }
}

// n is the total capacity wanted, not an addition to it. The new block is obtained before the old
// one is touched, so a failure leaves content and capacity as they were.
Code NetBuffer::Reserve(std::int32_t n) {
  if (n <= capacity) return kOk;
  if (borrowed) return ErrNoMemory;
  std::uint8_t* block = new (std::nothrow) std::uint8_t[static_cast<size_t>(n)];
  if (block == nullptr) return ErrNoMemory;
  if (length > 0) std::memcpy(block, data, static_cast<size_t>(length));
  if (ownsHeap) delete[] data;
  data = block;
  capacity = n;
  ownsHeap = 1;
  return kOk;
}

namespace {

// length + n without signed overflow; -1 when it would not fit in 32 bits.
std::int32_t Grown(std::int32_t length, std::int64_t n) {
  std::int64_t total = static_cast<std::int64_t>(length) + n;
  return total > INT32_MAX ? -1 : static_cast<std::int32_t>(total);
}

}  // namespace

// With capacity 128 and length 100, 50 extra bytes need 150 and reserve 256; 400 extra need 500,
// more than the double, and reserve exactly 500.
Code NetBuffer::ReserveMore(std::int64_t extra) {
  if (extra < 0) extra = 0;
  const std::int32_t need = Grown(length, extra);
  if (need < 0) return ErrNoMemory;
  if (need <= capacity) return kOk;
  const std::int64_t doubled = static_cast<std::int64_t>(capacity) * 2;
  const std::int32_t target =
      doubled > need ? static_cast<std::int32_t>(doubled > INT32_MAX ? INT32_MAX : doubled) : need;
  // Doubling is a wish, the need is not: short of memory for the first, the
  // second may still be had.
  if (Reserve(target) == kOk) return kOk;
  return Reserve(need);
}

Code NetBuffer::PutByte(std::uint8_t b) {
  std::int32_t need = Grown(length, 1);
  if (need < 0 || Reserve(need) != kOk) return ErrNoMemory;
  data[length++] = b;
  return kOk;
}

// Room for both bytes is reserved before either is written, so a failure appends nothing. The
// unsigned copy gives the two's complement bytes: -2 goes out as FF FE.
Code NetBuffer::PutInt16(std::int16_t v) {
  std::int32_t need = Grown(length, 2);
  if (need < 0 || Reserve(need) != kOk) return ErrNoMemory;
  std::uint16_t u = static_cast<std::uint16_t>(v);
  data[length++] = static_cast<std::uint8_t>(u >> 8);
  data[length++] = static_cast<std::uint8_t>(u);
  return kOk;
}

Code NetBuffer::PutInt32(std::int32_t v) {
  std::int32_t need = Grown(length, 4);
  if (need < 0 || Reserve(need) != kOk) return ErrNoMemory;
  std::uint32_t u = static_cast<std::uint32_t>(v);
  data[length++] = static_cast<std::uint8_t>(u >> 24);
  data[length++] = static_cast<std::uint8_t>(u >> 16);
  data[length++] = static_cast<std::uint8_t>(u >> 8);
  data[length++] = static_cast<std::uint8_t>(u);
  return kOk;
}

Code NetBuffer::PutBytes(const std::uint8_t* bytes, std::int32_t n, bool mayGrow) {
  if (n <= 0) return kOk;
  std::int32_t need = Grown(length, n);
  if (need < 0 || need > capacity) {
    if (!mayGrow) return ErrBufferFull;
    if (need < 0) return ErrNoMemory;
    // The source may be our own content (a buffer appended to itself); growing
    // frees the old block, so find the bytes again in the new one.
    std::less<const std::uint8_t*> before;
    // std::less gives a defined order even for pointers into unrelated blocks, where a plain <
    // does not.
    bool own = !before(bytes, data) && before(bytes, data + capacity);
    std::ptrdiff_t offset = own ? bytes - data : 0;
    if (Code c = Reserve(need); c != kOk) return c;
    if (own) bytes = data + offset;
  }
  // memmove, because a source inside this buffer may overlap the place written to.
  std::memmove(data + length, bytes, static_cast<size_t>(n));
  length += n;
  return kOk;
}

Code NetBuffer::PutBuffer(const NetBuffer& other) { return PutBytes(other.data, other.length); }

Code NetBuffer::PadToEven() { return (length & 1) ? PutByte(0) : kOk; }

// Padding follows the length of the whole buffer, not of the text: "abc" in an empty buffer takes
// 4 + 3 bytes and one pad, 8 in all. A failure midway leaves the bytes already appended.
Code NetBuffer::PutString(const BString& text) {
  return Guarded(ErrFailed, [&]() -> Code {
    std::int32_t n = text.Length();
    ThrowIfFailed(PutInt32(n));
    ThrowIfFailed(PutBytes(reinterpret_cast<const std::uint8_t*>(text.Text()), n));
    return PadToEven();
  });
}

Code NetBuffer::PutStringList(const std::vector<BString>& list) {
  return Guarded(ErrFailed, [&]() -> Code {
    // Counts the whole list first so that one Reserve serves all the appends. From an even length,
    // "ab" and "c" give 4 + 6 + 6 = 16 bytes.
    std::int64_t size = 4;
    for (const BString& s : list) {
      std::int32_t n = s.Length();
      size += 4 + n + (n & 1);
    }
    std::int32_t need = Grown(length, size);
    if (need < 0) return ErrNoMemory;
    ThrowIfFailed(Reserve(need));
    ThrowIfFailed(PutInt32(static_cast<std::int32_t>(list.size())));
    for (const BString& s : list) ThrowIfFailed(PutString(s));
    return kOk;
  });
}

void NetBuffer::PatchInt32(std::int32_t pos, std::int32_t v) {
  // Never written outside the content, whatever the caller passes.
  if (pos < 0 || static_cast<std::int64_t>(pos) + 4 > length) return;
  std::uint32_t u = static_cast<std::uint32_t>(v);
  data[pos] = static_cast<std::uint8_t>(u >> 24);
  data[pos + 1] = static_cast<std::uint8_t>(u >> 16);
  data[pos + 2] = static_cast<std::uint8_t>(u >> 8);
  data[pos + 3] = static_cast<std::uint8_t>(u);
}

std::int16_t NetBuffer::GetInt16() {
  if (Remaining() < 2) {
    // SetReadPos accepts positions past length; taking the larger value keeps a failed read from
    // moving backwards.
    readPos = length > readPos ? length : readPos;
    return 0;
  }
  std::uint16_t u = static_cast<std::uint16_t>((data[readPos] << 8) | data[readPos + 1]);
  readPos += 2;
  return static_cast<std::int16_t>(u);
}

std::int32_t NetBuffer::GetInt32() {
  if (Remaining() < 4) {
    readPos = length > readPos ? length : readPos;
    return 0;
  }
  const std::uint8_t* p = data + readPos;
  std::uint32_t u = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                    (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  readPos += 4;
  return static_cast<std::int32_t>(u);
}

std::int32_t NetBuffer::GetBytes(std::uint8_t* dest, std::int32_t n) {
  std::int32_t k = n < Remaining() ? n : Remaining();
  if (k <= 0) return 0;
  std::memcpy(dest, data + readPos, static_cast<size_t>(k));
  readPos += k;
  return k;
}

// Skips the pad byte PadToEven wrote, judging by the position from the buffer's start. At the end
// of the content it stays put.
void NetBuffer::AlignReadPos() {
  if ((readPos & 1) && readPos < length) ++readPos;
}

Code NetBuffer::GetString(BString& out) {
  return Guarded(ErrFailed, [&]() -> Code {
    // Must be tested before GetInt32, whose 0 for a short read would look like a valid empty
    // string.
    bool whole = Remaining() >= 4;
    std::int32_t n = GetInt32();
    if (!whole || n < 0 || n > Remaining()) {
      out.Assign("");
      return ErrNoMemory;
    }
    out.Assign(reinterpret_cast<const char*>(data + readPos), n);
    readPos += n;
    AlignReadPos();
    return kOk;
  });
}

std::int32_t NetBuffer::DeclaredMessageLength() const {
  std::uint32_t u = (std::uint32_t{data[2]} << 24) | (std::uint32_t{data[3]} << 16) |
                    (std::uint32_t{data[4]} << 8) | std::uint32_t{data[5]};
  return static_cast<std::int32_t>(u);
}

bool NetBuffer::HasCompleteMessage() const {
  if (length < kHeaderSize) return false;
  if (data[0] != kFrameMark0 || data[1] != kFrameMark1) return false;
  std::int32_t n = DeclaredMessageLength();
  if (n < 0) return false;
  // Added in 64 bits, since a declared length near 2^31-1 plus the header would overflow 32. A
  // body of 10 bytes needs length 16.
  return static_cast<std::int64_t>(length) >= static_cast<std::int64_t>(n) + kHeaderSize;
}

std::unique_ptr<NetBuffer> NetBuffer::TakeMessage() {
  std::int64_t n = static_cast<std::int64_t>(DeclaredMessageLength()) + kHeaderSize;
  // A negative declared length fails here too: -1 + 6 is 5, below the header size.
  if (n < kHeaderSize || n > length) return nullptr;
  try {
    auto message = std::make_unique<NetBuffer>(data, static_cast<std::int32_t>(n), false);
    // Runs only once the copy exists, so a failed allocation leaves the frame in place.
    Consume(static_cast<std::int32_t>(n));
    return message;
  } catch (...) {
    return nullptr;
  }
}

// Later bytes slide to the front, so the next frame again starts at offset 0. Capacity is kept; n
// at or beyond length empties the buffer.
void NetBuffer::Consume(std::int32_t n) {
  if (n < 0) n = 0;
  if (n < length) {
    std::memmove(data, data + n, static_cast<size_t>(length - n));
    length -= n;
  } else {
    length = 0;
  }
  readPos = 0;
}

Code NetBuffer::ShrinkTo(std::int32_t n) {
  if (borrowed || !ownsHeap) return kOk;
  // Never below length, so no content is lost: with 40 bytes held, ShrinkTo(0) targets 40 and
  // returns to the inline storage.
  const std::int32_t target = n > length ? n : length;
  if (target >= capacity) return kOk;
  std::uint8_t* block = inlineBuffer;
  std::int32_t newCapacity = kInlineCapacity;
  if (target > kInlineCapacity) {
    block = new (std::nothrow) std::uint8_t[static_cast<size_t>(target)];
    if (block == nullptr) return ErrNoMemory;
    newCapacity = target;
  }
  if (length > 0) std::memcpy(block, data, static_cast<size_t>(length));
  delete[] data;
  data = block;
  capacity = newCapacity;
  ownsHeap = block != inlineBuffer ? 1 : 0;
  if (readPos > length) readPos = length;
  return kOk;
}

}  // namespace kest
