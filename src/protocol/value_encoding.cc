#include "protocol/value_encoding.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "foundation/s_exception.h"

namespace kest::protocol {

namespace {

constexpr std::int16_t Tag(ValueType type) { return static_cast<std::int16_t>(type); }

// Sizes of the encoded forms: tag and 32-bit payload, tag and double, and a
// tagged wire string of n bytes.
constexpr std::int64_t kTaggedInt32Size = 6;
constexpr std::int64_t kTaggedFloatSize = 10;
constexpr std::int64_t TaggedStringSize(std::int32_t n) { return 6 + n + (n & 1); }

// Every writer makes its room with ReserveMore before it writes: replies are
// built one value at a time (a record, a field), and growing the buffer by
// each value's exact size would copy the whole reply once per value.
Code PutTagged(NetBuffer& out, ValueType type, std::int32_t v) {
  return Guarded(ErrFailed, [&] {
    ThrowIfFailed(out.ReserveMore(kTaggedInt32Size));
    ThrowIfFailed(out.PutInt16(Tag(type)));
    ThrowIfFailed(out.PutInt32(v));
  });
}

// The payload of a Float: up to eight bytes, the missing ones taken as zero.
double ReadFloatPayload(NetBuffer& in) {
  std::uint8_t bytes[8] = {};
  in.GetBytes(bytes, 8);
  std::uint64_t bits = 0;
  for (std::uint8_t b : bytes) bits = (bits << 8) | b;
  return std::bit_cast<double>(bits);
}

// Truncation toward zero, defined for every double: the cast itself would be
// undefined for NaN and for anything outside (INT32_MIN - 1, INT32_MAX + 1).
std::int32_t TruncateToInteger(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483648.0) return INT32_MAX;
  if (d <= -2147483649.0) return INT32_MIN;
  return static_cast<std::int32_t>(d);
}

// A numeric value of either kind; false, nothing consumed beyond the tag, for
// any other tag.
bool ReadNumber(NetBuffer& in, bool& isFloat, std::int32_t& integer, double& real) {
  std::int16_t tag = in.GetInt16();
  if (tag == Tag(ValueType::Integer)) {
    isFloat = false;
    integer = in.GetInt32();
    return true;
  }
  if (tag == Tag(ValueType::Float)) {
    isFloat = true;
    real = ReadFloatPayload(in);
    return true;
  }
  return false;
}

Code GetTaggedString(NetBuffer& in, ValueType type, BString& out) {
  return Guarded(ErrFailed, [&]() -> Code {
    if (in.GetInt16() != Tag(type)) return ErrBadMessage;
    return in.GetString(out);
  });
}

}  // namespace

Code PutIntegerValue(NetBuffer& out, std::int32_t v) {
  return PutTagged(out, ValueType::Integer, v);
}

Code PutFloatValue(NetBuffer& out, double d) {
  return Guarded(ErrFailed, [&] {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
    std::uint8_t bytes[8];
    for (int i = 7; i >= 0; --i) {
      bytes[i] = static_cast<std::uint8_t>(bits);
      bits >>= 8;
    }
    ThrowIfFailed(out.ReserveMore(kTaggedFloatSize));
    ThrowIfFailed(out.PutInt16(Tag(ValueType::Float)));
    ThrowIfFailed(out.PutBytes(bytes, 8));
  });
}

Code PutStringValue(NetBuffer& out, const BString& text) {
  return Guarded(ErrFailed, [&] {
    ThrowIfFailed(out.ReserveMore(TaggedStringSize(text.Length())));
    ThrowIfFailed(out.PutInt16(Tag(ValueType::String)));
    ThrowIfFailed(out.PutString(text));
  });
}

Code PutSymbolValue(NetBuffer& out, const BString& text) {
  return Guarded(ErrFailed, [&] {
    BString name(text);
    if (name.CharAt(0) == '#') name.RemoveFirst("#");
    ThrowIfFailed(out.ReserveMore(TaggedStringSize(name.Length())));
    ThrowIfFailed(out.PutInt16(Tag(ValueType::Symbol)));
    ThrowIfFailed(out.PutString(name));
  });
}

Code PutListHeader(NetBuffer& out, std::int32_t n) { return PutTagged(out, ValueType::List, n); }

Code PutPropListHeader(NetBuffer& out, std::int32_t n) {
  return PutTagged(out, ValueType::PropList, n);
}

Code PutStringListValue(NetBuffer& out, const std::vector<BString>& list) {
  return Guarded(ErrFailed, [&] {
    if (list.size() > static_cast<std::size_t>(INT32_MAX)) throw SException(ErrNoMemory);
    // The whole list is reserved first, so it is written without growing.
    std::int64_t size = kTaggedInt32Size;
    for (const BString& text : list) size += TaggedStringSize(text.Length());
    ThrowIfFailed(out.ReserveMore(size));
    ThrowIfFailed(PutListHeader(out, static_cast<std::int32_t>(list.size())));
    for (const BString& text : list) ThrowIfFailed(PutStringValue(out, text));
  });
}

Code GetListCount(NetBuffer& in, std::int32_t& n) {
  return Guarded(ErrFailed, [&] {
    std::int32_t start = in.ReadPos();
    std::int16_t tag = in.GetInt16();
    if (tag == Tag(ValueType::List) || tag == Tag(ValueType::PropList)) {
      n = in.GetInt32();
      return;
    }
    // Back to the tag (also when it was cut short) so the value is read as the
    // list's one element.
    in.SetReadPos(start);
    n = 1;
  });
}

Code GetStringValue(NetBuffer& in, BString& out) {
  return GetTaggedString(in, ValueType::String, out);
}

Code GetSymbolValue(NetBuffer& in, BString& out) {
  return GetTaggedString(in, ValueType::Symbol, out);
}

// The walk of a list of strings and symbols that GetStringListValue and
// CheckStringListValue share: element(in) takes each one's text after its tag
// and returns its code. The count is untrusted: nothing is reserved for it,
// and a count larger than the content ends at the first missing tag.
template <typename Element>
Code WalkStringList(NetBuffer& in, Element element) {
  return Guarded(ErrFailed, [&]() -> Code {
    std::int32_t n = 0;
    ThrowIfFailed(GetListCount(in, n));
    for (std::int32_t i = 0; i < n; ++i) {
      std::int16_t tag = in.GetInt16();
      if (tag != Tag(ValueType::String) && tag != Tag(ValueType::Symbol)) return ErrBadName;
      ThrowIfFailed(element());
    }
    return kOk;
  });
}

Code GetStringListValue(NetBuffer& in, std::vector<BString>& out) {
  return WalkStringList(in, [&]() -> Code {
    BString text;
    ThrowIfFailed(in.GetString(text));
    out.push_back(text);
    return kOk;
  });
}

Code CheckStringListValue(NetBuffer& in, std::vector<std::int32_t>& starts) {
  return WalkStringList(in, [&]() -> Code {
    // As NetBuffer::GetString judges the length, without taking the text.
    const std::int32_t start = in.ReadPos();
    const bool whole = in.Remaining() >= 4;
    const std::int32_t length = in.GetInt32();
    if (!whole || length < 0 || length > in.Remaining()) return ErrNoMemory;
    in.SetReadPos(in.ReadPos() + length);
    in.AlignReadPos();
    starts.push_back(start);
    return kOk;
  });
}

Code GetIntegerValue(NetBuffer& in, std::int32_t& out) {
  return Guarded(ErrFailed, [&] {
    bool isFloat = false;
    std::int32_t integer = 0;
    double real = 0;
    if (!ReadNumber(in, isFloat, integer, real)) return;
    out = isFloat ? TruncateToInteger(real) : integer;
  });
}

Code GetFloatValue(NetBuffer& in, double& out) {
  return Guarded(ErrFailed, [&] {
    bool isFloat = false;
    std::int32_t integer = 0;
    double real = 0;
    if (!ReadNumber(in, isFloat, integer, real)) return;
    out = isFloat ? real : static_cast<double>(integer);
  });
}

}  // namespace kest::protocol
