/*
 * Edits NUL-terminated text in place, in a buffer that starts inside the object and is replaced by
 * a heap block once it is too small. Operations that lengthen the text measure it first, call
 * Reserve, and only then write through data, because Reserve may replace that pointer. Text taken
 * from the string's own buffer is therefore copied first where growing or shifting would spoil it.
 * Length is rescanned on each call, so the terminator must be right after every edit.
 */
#include "foundation/b_string.h"

#include <cstdio>
#include <cstring>

#include "foundation/string_table.h"

namespace kest {

namespace {

std::int32_t TextLength(const char* text) {
  return text == nullptr ? 0 : static_cast<std::int32_t>(std::strlen(text));
}

}  // namespace

BString::BString() : data(inlineBuffer), capacity(kInlineCapacity), ownsHeap(0) {
  inlineBuffer[0] = '\0';
}

BString::BString(std::int32_t reserveCapacity) : BString() { Reserve(reserveCapacity); }

BString::BString(const char* text) : BString() { Assign(text); }

// Reserving n + 1 moves a 63-character copy to the heap (64 exceeds 63), while Assign of the same
// plain text stays inline.
BString::BString(const BString& other) : BString() {
  std::int32_t n = other.Length();
  if (n > 0) {
    Reserve(n + 1);
    std::memcpy(data, other.data, static_cast<size_t>(n) + 1);
  }
}

BString& BString::operator=(const BString& other) {
  if (this != &other) Assign(other.data);
  return *this;
}

BString::~BString() {
  if (ownsHeap) delete[] data;
  ownsHeap = 0;
  data = nullptr;
}

// Growth leaves no slack, so beyond 63 characters AppendChar reallocates for each further
// character until a larger Reserve has made room. The whole old buffer is copied, not just the
// text up to its NUL.
void BString::Reserve(std::int32_t n) {
  if (n <= capacity) return;
  char* block = new char[static_cast<size_t>(n) + 1];
  std::memcpy(block, data, static_cast<size_t>(capacity) + 1);
  if (ownsHeap) delete[] data;
  data = block;
  capacity = n;
  ownsHeap = 1;
}

BString& BString::Assign(const char* text) {
  if (text == data) return *this;
  std::int32_t n = TextLength(text);
  if (n > capacity && text != nullptr && text >= data && text <= data + capacity) {
    // The text lies inside our own buffer, which Reserve would free.
    BString copy(text);
    return Assign(copy.data);
  }
  Reserve(n);
  // memmove, since text may be a tail of this same buffer: assigning Text() + 2 of "abcd" slides
  // "cd" to the front.
  if (n > 0) std::memmove(data, text, static_cast<size_t>(n));
  data[n] = '\0';
  return *this;
}

BString& BString::Assign(const char* text, std::int32_t count) {
  if (count < 0) count = 0;
  if (text == nullptr) count = 0;
  // Tests count + 1 because that is what gets reserved below; the copy keeps the source bytes
  // alive when the old block is freed.
  if (count + 1 > capacity && text != nullptr && text >= data && text <= data + capacity) {
    BString copy;
    copy.Assign(text, count);
    return Assign(copy.data, count);
  }
  Reserve(count + 1);
  if (count > 0) std::memmove(data, text, static_cast<size_t>(count));
  data[count] = '\0';
  return *this;
}

BString& BString::Append(const BString& other) {
  std::int32_t n = Length();
  std::int32_t k = other.Length();
  if (k == 0) return *this;
  if (&other == this) {
    BString copy(other);
    return Append(copy);
  }
  Reserve(n + k);
  std::memcpy(data + n, other.data, static_cast<size_t>(k));
  data[n + k] = '\0';
  return *this;
}

BString& BString::AppendChar(char ch) {
  std::int32_t n = Length();
  Reserve(n + 1);
  data[n] = ch;
  data[n + 1] = '\0';
  return *this;
}

BString& BString::Insert(std::int32_t pos, const BString& other) {
  std::int32_t n = Length();
  if (pos < 0) pos = 0;
  if (pos >= n) return Append(other);
  // Opening the gap would shift the very bytes still to be inserted, so a self-insert works from a
  // copy.
  if (&other == this) {
    BString copy(other);
    return Insert(pos, copy);
  }
  std::int32_t k = other.Length();
  if (k == 0) return *this;
  Reserve(n + k);
  // The tail moves before the gap is filled. Inserting "cd" at 2 in "abef" moves "ef" to 4, ends
  // the text at 6, then writes "cd" at 2.
  std::memmove(data + pos + k, data + pos, static_cast<size_t>(n - pos));
  data[n + k] = '\0';
  std::memcpy(data + pos, other.data, static_cast<size_t>(k));
  return *this;
}

BString& BString::Erase(std::int32_t pos, std::int32_t count) {
  if (pos < 0 || count <= 0) return *this;
  std::int32_t n = Length();
  if (pos >= n) return *this;
  // The 64-bit sum lets a huge count mean "to the end" without overflowing.
  if (static_cast<std::int64_t>(pos) + count >= n) {
    data[pos] = '\0';
    return *this;
  }
  std::memmove(data + pos, data + pos + count, static_cast<size_t>(n - pos - count));
  data[n - count] = '\0';
  return *this;
}

BString& BString::TrimRight() {
  std::int32_t n = Length();
  while (n > 0 && data[n - 1] == ' ') --n;
  data[n] = '\0';
  return *this;
}

BString& BString::ReplaceFirst(const BString& needle, const BString& replacement) {
  std::int32_t p = Find(0, needle);
  if (p < 0) return *this;
  BString with(replacement);  // the replacement may be this string itself
  Erase(p, needle.Length());
  // If the needle ended the text, p now equals the length and Insert appends.
  return Insert(p, with);
}

BString& BString::RemoveFirst(const BString& needle) {
  std::int32_t p = Find(0, needle);
  if (p >= 0) Erase(p, needle.Length());
  return *this;
}

void BString::SubString(std::int32_t pos, std::int32_t count, BString& out) const {
  if (&out == this) {
    BString copy(*this);
    copy.SubString(pos, count, out);
    return;
  }
  out.Assign("");
  // The range must fit entirely: position 1, count 3 of "abc" gives "", not "bc".
  if (pos < 0 || count < 0 || static_cast<std::int64_t>(pos) + count > Length()) return;
  out.Assign(data + pos, count);
}

std::int32_t BString::Length() const { return TextLength(data); }

std::int32_t BString::Find(std::int32_t start, const BString& needle) const {
  std::int32_t len = Length();
  std::int32_t k = needle.Length();
  if (start < 0) start = 0;
  for (std::int32_t p = start; p < len; ++p) {
    if (data[p] == needle.data[0] && p + k <= len &&
        std::memcmp(data + p, needle.data, static_cast<size_t>(k)) == 0) {
      return p;
    }
  }
  return -1;
}

std::int32_t BString::FindLast(const BString& needle) const {
  std::int32_t last = -1;
  // Restarting at p + 1 rather than past the match finds overlaps: "aa" in "aaa" matches at 0,
  // then 1, and 1 is returned.
  for (std::int32_t p = Find(0, needle); p != -1; p = Find(p + 1, needle)) last = p;
  return last;
}

bool BString::EqualsIgnoreCase(const BString& other) const {
  auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; };
  const unsigned char* a = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(other.data);
  for (;; ++a, ++b) {
    if (fold(*a) != fold(*b)) return false;
    // Reached only when both bytes match, so a NUL here ends both strings; a shorter string
    // already differed at its NUL.
    if (*a == 0) return true;
  }
}

std::int32_t BString::ToInt() const {
  const char* p = data;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  // Accumulated as unsigned so that overflow wraps instead of being undefined.
  std::uint32_t value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10u + static_cast<std::uint32_t>(*p++ - '0');
  // Digits beyond 32 bits wrap: "4294967297" gives 1. Text after the digits is ignored, so "12ab"
  // gives 12.
  return static_cast<std::int32_t>(negative ? 0u - value : value);
}

BString& BString::SetNumber(std::int32_t value, std::int32_t radix) {
  // The longest result, "-2147483648", takes 11 characters; the 13 passed below is this capacity
  // plus the NUL.
  Reserve(12);
  if (radix == 10) {
    std::snprintf(data, 13, "%d", value);
  } else if (radix == 16) {
    std::snprintf(data, 13, "%x", static_cast<unsigned>(value));
  }
  return *this;
}

bool BString::LoadResourceString(std::int32_t id) {
  char scratch[1000];
  scratch[0] = '\0';
  if (const char* text = ResourceText(id)) {
    std::strncpy(scratch, text, sizeof scratch - 1);
    // strncpy writes no NUL when the text fills its limit.
    scratch[sizeof scratch - 1] = '\0';
  }
  Assign(scratch);
  return scratch[0] != '\0';
}

bool operator==(const BString& a, const BString& b) { return std::strcmp(a.Text(), b.Text()) == 0; }

bool operator<(const BString& a, const BString& b) {
  // strcmp compares as unsigned char, and a prefix (its NUL) sorts first.
  return std::strcmp(a.Text(), b.Text()) < 0;
}

}  // namespace kest
