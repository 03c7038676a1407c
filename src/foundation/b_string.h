// BString: the system's string. A mutable NUL-terminated 8-bit string that keeps
// up to 63 characters inline and moves to an exactly sized heap block (capacity
// + 1 bytes) when it outgrows them; capacity never shrinks. There is no stored
// length: the length is the count of bytes before the first NUL, so a NUL
// written into the middle shortens the string. Copies are independent; pointers
// from Text()/Buffer() are invalidated by any operation that grows the string.
// Out-of-range positions never fail: they are absorbed as each operation says.
#pragma once

#include <cstdint>

namespace kest {

class BString {
 public:
  static constexpr std::int32_t kInlineCapacity = 63;

  BString();
  explicit BString(std::int32_t reserveCapacity);
  BString(const char* text);  // NOLINT: implicit, a literal is a BString
  BString(const BString& other);
  BString& operator=(const BString& other);
  BString& operator=(const char* text) { return Assign(text); }
  virtual ~BString();

  // Guarantees room for n characters plus the NUL. Growth is exact.
  virtual void Reserve(std::int32_t n);

  BString& Assign(const char* text);
  // Exactly count bytes of text, then a NUL; text is not scanned for a NUL.
  BString& Assign(const char* text, std::int32_t count);
  BString& Append(const BString& other);
  BString& AppendChar(char ch);
  // Inserts before pos; at or beyond the end, appends.
  BString& Insert(std::int32_t pos, const BString& other);
  // Removes up to count characters at pos; nothing for pos < 0, count <= 0 or
  // pos at or beyond the end.
  BString& Erase(std::int32_t pos, std::int32_t count);
  // Removes trailing code-32 spaces only.
  BString& TrimRight();
  // Replaces the first occurrence, searched from position 0, exactly once.
  BString& ReplaceFirst(const BString& needle, const BString& replacement);
  BString& RemoveFirst(const BString& needle);
  // out = count characters at pos; a range past the end gives "".
  void SubString(std::int32_t pos, std::int32_t count, BString& out) const;

  std::int32_t Length() const;
  // A negative pos reads position 0; there is no upper bound check.
  char CharAt(std::int32_t pos) const { return data[pos < 0 ? 0 : pos]; }
  // First occurrence at or after start, or -1. The empty needle is never found.
  std::int32_t Find(std::int32_t start, const BString& needle) const;
  // Last occurrence (occurrences may overlap), or -1.
  std::int32_t FindLast(const BString& needle) const;
  // Equal once A-Z are folded to a-z; no other characters are folded.
  bool EqualsIgnoreCase(const BString& other) const;
  // Leading white space, optional sign, decimal digits; no digits gives 0.
  std::int32_t ToInt() const;
  // Radix 10 ("%d") or 16 ("%x" of the 32-bit pattern); other radixes change nothing.
  BString& SetNumber(std::int32_t value, std::int32_t radix);
  // Loads string resource id (at most 999 characters). False, and the string
  // empty, when the resource is missing or empty.
  bool LoadResourceString(std::int32_t id);

  const char* Text() const { return data; }
  char* Buffer() { return data; }
  std::int32_t Capacity() const { return capacity; }
  bool OwnsHeap() const { return ownsHeap != 0; }

 private:
  char* data;
  std::int32_t capacity;
  std::uint8_t ownsHeap;
  char inlineBuffer[kInlineCapacity + 1];
};

// Byte-wise, case-sensitive, as unsigned bytes; a prefix sorts first.
bool operator==(const BString& a, const BString& b);
inline bool operator!=(const BString& a, const BString& b) { return !(a == b); }
bool operator<(const BString& a, const BString& b);

}  // namespace kest
