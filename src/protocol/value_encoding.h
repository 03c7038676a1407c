// The typed values carried in a message's content. Each value is a 16-bit tag
// followed by its payload; writers append at a NetBuffer's length, readers read
// at its read position and never look beyond its length, so a reader laid over
// a borrowed buffer stays inside those bytes. Every operation returns a Code.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/b_string.h"
#include "foundation/error_codes.h"
#include "foundation/net_buffer.h"

namespace kest::protocol {

// Tag  Type      Payload after the 2-byte tag
//  1   Integer   4 bytes, signed
//  2   Symbol    wire string: the name without its leading '#'
//  3   String    wire string (4-byte length, bytes, zero pad after odd length)
//  6   Float     8 bytes, IEEE 754 binary64, most significant byte first
//  7   List      4-byte signed count n, then n tagged values
// 10   PropList  4-byte signed count n of pairs, then n (Symbol, value) pairs
enum class ValueType : std::int16_t {
  Integer = 1,
  Symbol = 2,
  String = 3,
  Float = 6,
  List = 7,
  PropList = 10,
};

// Writers. A buffer that cannot grow gives ErrNoMemory; anything unexpected
// ErrFailed.
[[nodiscard]] Code PutIntegerValue(NetBuffer& out, std::int32_t v);
[[nodiscard]] Code PutFloatValue(NetBuffer& out, double d);
[[nodiscard]] Code PutStringValue(NetBuffer& out, const BString& text);
// One leading '#' is dropped from the name; the caller's text is unchanged.
[[nodiscard]] Code PutSymbolValue(NetBuffer& out, const BString& text);
// The caller then writes the n elements (or the n name/value pairs).
[[nodiscard]] Code PutListHeader(NetBuffer& out, std::int32_t n);
[[nodiscard]] Code PutPropListHeader(NetBuffer& out, std::int32_t n);
// A List of String values, one per text, in order.
[[nodiscard]] Code PutStringListValue(NetBuffer& out, const std::vector<BString>& list);

// Readers. A tag cut short by the end of the content reads as tag 0, which no
// type uses; a 4-byte integer or count cut short reads as 0.
//
// n = the count of a List or PropList. Any other tag is left unread and n = 1:
// a single value is a list of one, and the next reader sees its tag again.
[[nodiscard]] Code GetListCount(NetBuffer& in, std::int32_t& n);
// ErrBadMessage (tag consumed) unless the tag is String; ErrNoMemory, out
// empty, when the string runs past the content.
[[nodiscard]] Code GetStringValue(NetBuffer& in, BString& out);
// As GetStringValue for a Symbol; the name is returned exactly as received.
[[nodiscard]] Code GetSymbolValue(NetBuffer& in, BString& out);
// Appends to out the elements of a list (or the single value) read as above;
// strings and symbols alike. Another tag stops the walk with ErrBadName; what
// was appended before a failure stays. A count <= 0 reads nothing.
[[nodiscard]] Code GetStringListValue(NetBuffer& in, std::vector<BString>& out);
// Walks what GetStringListValue reads, with the same result, without copying
// a text: starts gets the position in `in` of each element's length field,
// from which NetBuffer::GetString reads it later.
[[nodiscard]] Code CheckStringListValue(NetBuffer& in, std::vector<std::int32_t>& starts);
// Integer as is; Float truncated toward zero, NaN giving 0 and values beyond
// the 32-bit range giving INT32_MAX or INT32_MIN. Any other tag is consumed,
// its payload not skipped, out left unchanged, and the result is 0: a caller
// that wants a default stores it in out first.
[[nodiscard]] Code GetIntegerValue(NetBuffer& in, std::int32_t& out);
// Integer converted exactly; Float as is. A Float cut short reads as if its
// missing trailing bytes were zero. Other tags as for GetIntegerValue.
[[nodiscard]] Code GetFloatValue(NetBuffer& in, double& out);

}  // namespace kest::protocol
