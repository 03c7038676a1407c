// Value: one typed value of message content, as a client sees it: an Integer,
// Float, String, Symbol, List of values or PropList of (symbol name, value)
// pairs. A Value owns all it holds (lists own their elements), copies are deep
// and independent. Texts are byte strings and may hold any byte, NUL included;
// a Symbol's name is kept without the '#' the literal syntax writes before it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error_codes.h"
#include "foundation/net_buffer.h"

namespace kest::client {

class Value {
 public:
  enum class Kind { Integer, Float, String, Symbol, List, PropList };
  struct Property;

  // Most lists (or property lists) nested inside one another that Decode and
  // the literal parser accept; [[1]] nests two.
  static constexpr int kMaxDepth = 64;

  // The empty String.
  Value();
  // Declared here, defined below once Property is complete: a vector of an
  // incomplete type may be declared but not destroyed or copied.
  ~Value();
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  static Value Integer(std::int32_t v);
  static Value Float(double d);
  static Value String(std::string text);
  static Value Symbol(std::string name);
  static Value List(std::vector<Value> items = {});
  // (No default argument: Property is not complete here.)
  static Value PropList();
  static Value PropList(std::vector<Property> properties);

  Kind GetKind() const { return kind; }
  bool Is(Kind k) const { return kind == k; }
  // Each accessor answers for its own kind and gives a neutral result (0, 0.0,
  // empty) for any other, so a reply of an unexpected shape reads as empty.
  std::int32_t AsInteger() const { return kind == Kind::Integer ? integer : 0; }
  double AsFloat() const { return kind == Kind::Float ? real : 0.0; }
  // The text of a String or the name of a Symbol.
  const std::string& Text() const;
  const std::vector<Value>& Items() const { return items; }
  std::vector<Value>& Items() { return items; }
  const std::vector<Property>& Properties() const { return properties; }
  std::vector<Property>& Properties() { return properties; }
  // The value of the first property of that name (exact bytes), or nullptr.
  const Value* Find(std::string_view name) const;

  // Appends the value's wire bytes at out's end (out's length must be even).
  [[nodiscard]] Code Encode(NetBuffer& out) const;
  // Reads one value at in's read position and leaves the read position after
  // it. Any bytes are safe: every count and length is checked against the bytes
  // that remain and nesting is bounded by kMaxDepth; ErrBadMessage (out
  // unchanged) for bytes that are not a whole value.
  [[nodiscard]] static Code Decode(NetBuffer& in, Value& out);
  // Decodes bytes[0..n) as exactly one value: ErrBadMessage also when bytes are
  // left over after it.
  [[nodiscard]] static Code FromBytes(const std::uint8_t* bytes, std::int32_t n, Value& out);

  // The literal syntax (value_text.h): 42, 2.5, "text", #name, [1, "a"], [#k: 1].
  std::string ToText() const;

  // Same kind and same contents; floats compare by value (NaN equals NaN here,
  // so a decoded NaN matches the one that was sent).
  friend bool operator==(const Value& a, const Value& b);

 private:
  Code DecodeAt(NetBuffer& in, int enclosingLists);

  Kind kind = Kind::String;
  std::int32_t integer = 0;
  double real = 0.0;
  std::string text;
  std::vector<Value> items;
  std::vector<Property> properties;
};

struct Value::Property {
  std::string name;
  Value value;
  friend bool operator==(const Property& a, const Property& b) {
    return a.name == b.name && a.value == b.value;
  }
};

inline Value::~Value() = default;
inline Value::Value(const Value& other) = default;
inline Value::Value(Value&& other) noexcept = default;
inline Value& Value::operator=(const Value& other) = default;
inline Value& Value::operator=(Value&& other) noexcept = default;

}  // namespace kest::client
