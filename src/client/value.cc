#include "client/value.h"

#include <cmath>
#include <limits>
#include <utility>

#include "client/value_text.h"
#include "foundation/s_exception.h"
#include "protocol/value_encoding.h"

namespace kest::client {
namespace {

using protocol::ValueType;

constexpr std::int16_t Tag(ValueType type) { return static_cast<std::int16_t>(type); }

// The smallest encodings: an Integer or an empty String/Symbol/List is 6 bytes,
// so a list of n elements needs at least 6n bytes after its count, and a
// property list 12 per pair. Counts that could not fit are refused before
// anything is reserved for them.
constexpr std::int32_t kMinValueBytes = 6;
constexpr std::int32_t kMinPairBytes = 2 * kMinValueBytes;

// Strings are written with the buffer's own primitives rather than through a
// BString, whose text ends at its first NUL: a client must send and read back
// any bytes it is given.
void PutWireText(NetBuffer& out, ValueType type, const std::string& text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw SException(ErrNoMemory);
  }
  auto n = static_cast<std::int32_t>(text.size());
  ThrowIfFailed(out.PutInt16(Tag(type)));
  ThrowIfFailed(out.PutInt32(n));
  ThrowIfFailed(out.PutBytes(reinterpret_cast<const std::uint8_t*>(text.data()), n));
  ThrowIfFailed(out.PadToEven());
}

// The payload of a String or Symbol after its tag; false when the length is cut
// short or the bytes, with the pad byte that keeps the next value at an even
// offset, run past what remains.
bool ReadWireText(NetBuffer& in, std::string& out) {
  if (in.Remaining() < 4) return false;
  std::int32_t n = in.GetInt32();
  if (n < 0 || n > in.Remaining()) return false;
  std::int32_t end = in.ReadPos() + n;
  if ((end & 1) != 0 && n == in.Remaining()) return false;
  out.assign(reinterpret_cast<const char*>(in.Data() + in.ReadPos()), static_cast<std::size_t>(n));
  in.SetReadPos(end);
  in.AlignReadPos();
  return true;
}

std::int32_t CountOf(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw SException(ErrNoMemory);
  }
  return static_cast<std::int32_t>(size);
}

// Bytes v takes on the wire.
std::int64_t EncodedSize(const Value& v) {
  auto text = [](const std::string& t) {
    const std::int64_t n = static_cast<std::int64_t>(t.size());
    return 6 + n + (n & 1);
  };
  switch (v.GetKind()) {
    case Value::Kind::Integer:
      return 6;
    case Value::Kind::Float:
      return 10;
    case Value::Kind::String:
    case Value::Kind::Symbol:
      return text(v.Text());
    case Value::Kind::List: {
      std::int64_t size = 6;
      for (const Value& item : v.Items()) size += EncodedSize(item);
      return size;
    }
    case Value::Kind::PropList: {
      std::int64_t size = 6;
      for (const Value::Property& p : v.Properties()) size += text(p.name) + EncodedSize(p.value);
      return size;
    }
  }
  return 0;
}

void EncodeInto(const Value& v, NetBuffer& out) {
  switch (v.GetKind()) {
    case Value::Kind::Integer:
      ThrowIfFailed(protocol::PutIntegerValue(out, v.AsInteger()));
      return;
    case Value::Kind::Float:
      ThrowIfFailed(protocol::PutFloatValue(out, v.AsFloat()));
      return;
    case Value::Kind::String:
      PutWireText(out, ValueType::String, v.Text());
      return;
    case Value::Kind::Symbol:
      PutWireText(out, ValueType::Symbol, v.Text());
      return;
    case Value::Kind::List:
      ThrowIfFailed(protocol::PutListHeader(out, CountOf(v.Items().size())));
      for (const Value& item : v.Items()) EncodeInto(item, out);
      return;
    case Value::Kind::PropList:
      ThrowIfFailed(protocol::PutPropListHeader(out, CountOf(v.Properties().size())));
      for (const Value::Property& p : v.Properties()) {
        PutWireText(out, ValueType::Symbol, p.name);
        EncodeInto(p.value, out);
      }
      return;
  }
}

}  // namespace

Value::Value() = default;

Value Value::Integer(std::int32_t v) {
  Value out;
  out.kind = Kind::Integer;
  out.integer = v;
  return out;
}

Value Value::Float(double d) {
  Value out;
  out.kind = Kind::Float;
  out.real = d;
  return out;
}

Value Value::String(std::string text) {
  Value out;
  out.text = std::move(text);
  return out;
}

Value Value::Symbol(std::string name) {
  Value out;
  out.kind = Kind::Symbol;
  out.text = std::move(name);
  return out;
}

Value Value::List(std::vector<Value> items) {
  Value out;
  out.kind = Kind::List;
  out.items = std::move(items);
  return out;
}

Value Value::PropList() { return PropList(std::vector<Property>()); }

Value Value::PropList(std::vector<Property> properties) {
  Value out;
  out.kind = Kind::PropList;
  out.properties = std::move(properties);
  return out;
}

const std::string& Value::Text() const {
  static const std::string kEmpty;
  return kind == Kind::String || kind == Kind::Symbol ? text : kEmpty;
}

const Value* Value::Find(std::string_view name) const {
  for (const Property& p : Properties()) {
    if (p.name == name) return &p.value;
  }
  return nullptr;
}

Code Value::Encode(NetBuffer& out) const {
  return Guarded(ErrFailed, [&] {
    // Reserved whole: growing by each element's exact size would copy the
    // buffer once per element.
    const std::int64_t size = out.Length() + EncodedSize(*this);
    if (size > INT32_MAX) throw SException(ErrNoMemory);
    ThrowIfFailed(out.Reserve(static_cast<std::int32_t>(size)));
    EncodeInto(*this, out);
  });
}

Code Value::Decode(NetBuffer& in, Value& out) {
  return Guarded(ErrBadMessage, [&]() -> Code {
    Value v;
    std::int32_t start = in.ReadPos();
    Code result = v.DecodeAt(in, 0);
    if (result != kOk) {
      in.SetReadPos(start);
      return result;
    }
    out = std::move(v);
    return kOk;
  });
}

Code Value::FromBytes(const std::uint8_t* bytes, std::int32_t n, Value& out) {
  if (n < 0 || (n > 0 && bytes == nullptr)) return ErrBadMessage;
  NetBuffer in(bytes, n, true);
  Value v;
  Code result = Decode(in, v);
  if (result != kOk) return result;
  if (in.Remaining() != 0) return ErrBadMessage;
  out = std::move(v);
  return kOk;
}

Code Value::DecodeAt(NetBuffer& in, int enclosingLists) {
  if (in.Remaining() < 2) return ErrBadMessage;
  std::int32_t start = in.ReadPos();
  std::int16_t tag = in.GetInt16();
  switch (tag) {
    case Tag(ValueType::Integer): {
      if (in.Remaining() < 4) return ErrBadMessage;
      in.SetReadPos(start);
      kind = Kind::Integer;
      return protocol::GetIntegerValue(in, integer);
    }
    case Tag(ValueType::Float): {
      // The protocol reader would take a short float as zero-filled; a client
      // that checks what it was sent wants to hear that bytes are missing.
      if (in.Remaining() < 8) return ErrBadMessage;
      in.SetReadPos(start);
      kind = Kind::Float;
      return protocol::GetFloatValue(in, real);
    }
    case Tag(ValueType::String):
    case Tag(ValueType::Symbol):
      kind = tag == Tag(ValueType::String) ? Kind::String : Kind::Symbol;
      return ReadWireText(in, text) ? kOk : ErrBadMessage;
    case Tag(ValueType::List): {
      if (enclosingLists >= kMaxDepth || in.Remaining() < 4) return ErrBadMessage;
      std::int32_t n = in.GetInt32();
      if (n < 0 || n > in.Remaining() / kMinValueBytes) return ErrBadMessage;
      kind = Kind::List;
      items.resize(static_cast<std::size_t>(n));
      for (Value& item : items) {
        Code result = item.DecodeAt(in, enclosingLists + 1);
        if (result != kOk) return result;
      }
      return kOk;
    }
    case Tag(ValueType::PropList): {
      if (enclosingLists >= kMaxDepth || in.Remaining() < 4) return ErrBadMessage;
      std::int32_t n = in.GetInt32();
      if (n < 0 || n > in.Remaining() / kMinPairBytes) return ErrBadMessage;
      kind = Kind::PropList;
      properties.resize(static_cast<std::size_t>(n));
      for (Property& p : properties) {
        if (in.Remaining() < 2 || in.GetInt16() != Tag(ValueType::Symbol)) return ErrBadMessage;
        if (!ReadWireText(in, p.name)) return ErrBadMessage;
        Code result = p.value.DecodeAt(in, enclosingLists + 1);
        if (result != kOk) return result;
      }
      return kOk;
    }
    default:
      return ErrBadMessage;
  }
}

std::string Value::ToText() const { return ValueText::Print(*this); }

bool operator==(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::Integer:
      return a.integer == b.integer;
    case Value::Kind::Float:
      return a.real == b.real || (std::isnan(a.real) && std::isnan(b.real));
    case Value::Kind::String:
    case Value::Kind::Symbol:
      return a.text == b.text;
    case Value::Kind::List:
      return a.items == b.items;
    case Value::Kind::PropList:
      return a.properties == b.properties;
  }
  return false;
}

}  // namespace kest::client
