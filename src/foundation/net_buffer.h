// NetBuffer: the byte buffer for all wire data. 128 bytes inline, then an
// exactly sized heap block; each write grows it by exactly what it needs, and
// ReserveMore grows it geometrically for content built piece by piece. Its
// capacity never shrinks.
// A borrowed buffer lies over memory its creator keeps alive and can never grow.
// Writes append at Length(); reads advance ReadPos() and never look beyond
// Length(). All integers are big-endian. Not copyable: pass by reference.
//
// Frame of a message at the front of a receive buffer:
//   offset 0  1 byte   0x61
//   offset 1  1 byte   0x00
//   offset 2  4 bytes  message length n (signed), bytes that follow the header
//   offset 6  n bytes  the message body
// A negative n is never a complete message. protocol/frame.h judges a frame
// against a length limit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/b_string.h"
#include "foundation/error_codes.h"

namespace kest {

class NetBuffer {
 public:
  static constexpr std::int32_t kInlineCapacity = 128;
  static constexpr std::int32_t kHeaderSize = 6;
  static constexpr std::uint8_t kFrameMark0 = 0x61;
  static constexpr std::uint8_t kFrameMark1 = 0x00;

  NetBuffer();
  // borrow set: lies over bytes[0..n) without copying. Otherwise copies them;
  // throws SException(ErrNoMemory) when the copy cannot be reserved.
  NetBuffer(const std::uint8_t* bytes, std::int32_t n, bool borrow);
  NetBuffer(const NetBuffer&) = delete;
  NetBuffer& operator=(const NetBuffer&) = delete;
  ~NetBuffer() { Release(); }

  // Frees an owned heap block; the buffer is not used again afterwards.
  void Release();
  [[nodiscard]] Code Reserve(std::int32_t n);
  // Room for extra more bytes after Length(). When the buffer has to grow it
  // grows to at least twice its capacity, so content appended piece by piece
  // (a long reply) is copied a bounded number of times per byte, not once per
  // piece. ErrNoMemory when the total passes 2^31-1 or cannot be had.
  [[nodiscard]] Code ReserveMore(std::int64_t extra);

  [[nodiscard]] Code PutByte(std::uint8_t b);
  [[nodiscard]] Code PutInt16(std::int16_t v);
  [[nodiscard]] Code PutInt32(std::int32_t v);
  [[nodiscard]] Code PutBytes(const std::uint8_t* bytes, std::int32_t n, bool mayGrow = true);
  // The whole content of other (its read position is ignored); other may be
  // this buffer itself.
  [[nodiscard]] Code PutBuffer(const NetBuffer& other);
  [[nodiscard]] Code PadToEven();
  // Wire string: 32-bit length, the bytes, one zero pad byte if Length() is odd.
  [[nodiscard]] Code PutString(const BString& text);
  [[nodiscard]] Code PutStringList(const std::vector<BString>& list);
  // Requires: pos >= 0 and pos + 4 <= Length(); a patch outside the content is
  // not written.
  void PatchInt32(std::int32_t pos, std::int32_t v);

  // A short read (fewer than 2 or 4 bytes before Length()) yields 0 and moves
  // the read position to Length(); nothing beyond Length() is ever read.
  std::int16_t GetInt16();
  std::int32_t GetInt32();
  // Copies min(n, Remaining()) bytes; returns how many.
  std::int32_t GetBytes(std::uint8_t* dest, std::int32_t n);
  void AlignReadPos();
  // ErrNoMemory, out empty, when the length field is negative, longer than what
  // remains, or itself cut short.
  [[nodiscard]] Code GetString(BString& out);

  bool HasCompleteMessage() const;
  // Cuts the first message off the front. Requires: HasCompleteMessage().
  // Null on failure, the buffer unchanged.
  std::unique_ptr<NetBuffer> TakeMessage();
  // Removes the first n bytes; the read position returns to 0.
  void Consume(std::int32_t n);
  // Gives memory back: the capacity becomes max(n, Length()), inline when that
  // fits. A borrowed buffer is left alone. ErrNoMemory (buffer unchanged) when
  // the smaller block cannot be had.
  [[nodiscard]] Code ShrinkTo(std::int32_t n);

  const std::uint8_t* Data() const { return data; }
  std::uint8_t* Data() { return data; }
  std::int32_t Length() const { return length; }
  std::int32_t Capacity() const { return capacity; }
  std::int32_t ReadPos() const { return readPos; }
  void SetReadPos(std::int32_t pos) { readPos = pos < 0 ? 0 : pos; }
  std::int32_t Remaining() const { return readPos < length ? length - readPos : 0; }
  bool OwnsHeap() const { return ownsHeap != 0; }
  bool Borrowed() const { return borrowed != 0; }
  // Declared body length of the frame at the front; requires Length() >= 6.
  std::int32_t DeclaredMessageLength() const;

 private:
  std::uint8_t* data;
  std::int32_t capacity;
  std::int32_t length;
  std::int32_t readPos;
  std::uint8_t ownsHeap;
  std::uint8_t borrowed;
  std::uint8_t inlineBuffer[kInlineCapacity];
};

}  // namespace kest
