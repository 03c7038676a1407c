/*
 * Turns a Value into literal text and reads such text back. Printing walks the value recursively,
 * appending to one output string. Parsing is a single pass from left to right: the Parser's
 * methods share a cursor, and each leaves it just past what it accepted so that the next can carry
 * on from there. The first failure records a column and a message, and false then travels up
 * through the callers. Both directions share one test for name characters, so a symbol printed
 * without quotes is also read without them.
 */
#include "client/value_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace kest::client {
namespace {

// Tests ASCII ranges directly, so the locale has no say and bytes from 0x80 up never count.
// Widening this set changes which symbols print bare and also where numbers and the words inf and
// nan end.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void PrintQuoted(const std::string& text, std::string& out) {
  out += '"';
  for (char c : text) {
    // Where char is signed, a byte such as 0xC3 would compare as -61 and pass the test for control
    // bytes below; as unsigned it is 195 and is copied through unchanged.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          // Exactly a backslash, 'x', two digits and the closing NUL: byte 0x1F becomes \x1F. Two
          // digits are fixed because the parser takes exactly two, so a digit that follows in the
          // text stays separate.
          char cell[5];
          std::snprintf(cell, sizeof cell, "\\x%02X", u);
          out += cell;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void PrintSymbol(const std::string& name, std::string& out) {
  out += '#';
  // An empty name is not plain: it prints as #"", since a lone '#' is refused on reading.
  bool plain = !name.empty();
  for (char c : name) plain = plain && IsNameChar(c);
  if (plain) {
    out += name;
  } else {
    PrintQuoted(name, out);
  }
}

void PrintFloat(double d, std::string& out) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest text that reads back as the same double.
  char cell[64];
  auto [end, ec] = std::to_chars(cell, cell + sizeof cell, d);
  std::string text(cell, ec == std::errc() ? end : cell);
  // A whole number may come out as bare digits: 2.0 gives "2", which would read back as an
  // Integer, so it becomes "2.0". A text such as "1e+300" already has its exponent and is left
  // alone.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  out += text;
}

void PrintInto(const Value& v, std::string& out) {
  switch (v.GetKind()) {
    case Value::Kind::Integer:
      out += std::to_string(v.AsInteger());
      return;
    case Value::Kind::Float:
      PrintFloat(v.AsFloat(), out);
      return;
    case Value::Kind::String:
      PrintQuoted(v.Text(), out);
      return;
    case Value::Kind::Symbol:
      PrintSymbol(v.Text(), out);
      return;
    case Value::Kind::List: {
      out += '[';
      const char* separator = "";
      for (const Value& item : v.Items()) {
        out += separator;
        PrintInto(item, out);
        separator = ", ";
      }
      out += ']';
      return;
    }
    case Value::Kind::PropList: {
      // "[]" would read back as an empty List, which is a different kind and compares unequal.
      if (v.Properties().empty()) {
        out += "[:]";
        return;
      }
      out += '[';
      const char* separator = "";
      for (const Value::Property& p : v.Properties()) {
        out += separator;
        PrintSymbol(p.name, out);
        out += ": ";
        PrintInto(p.value, out);
        separator = ", ";
      }
      out += ']';
      return;
    }
  }
}

// Recursive descent over the text. Each Parse* starts at the first character
// of its item (white space already skipped) and returns false with error set.
class Parser {
 public:
  // Keeps a view, not a copy, so the characters must outlive the parser.
  explicit Parser(std::string_view text) : text(text) {}

  // Trailing white space is accepted, but "1 2" fails at column 3, where the second value starts.
  bool ParseWhole(Value& out) {
    SkipSpace();
    if (!ParseValue(out, 0)) return false;
    SkipSpace();
    if (pos != text.size()) return Fail("unexpected text after the value");
    return true;
  }

  const std::string& Error() const { return error; }

 private:
  bool Fail(const std::string& what) { return FailAt(pos, what); }
  // Takes a 0-based byte offset and reports it counted from 1. Callers pass an earlier offset when
  // the start of the item says more than the cursor does, as for a string left open. Returning
  // false lets them write "return Fail(...)".
  bool FailAt(std::size_t at, const std::string& what) {
    error = "column " + std::to_string(at + 1) + ": " + what;
    return false;
  }

  bool AtEnd() const { return pos >= text.size(); }
  // The '\0' at the end matches no syntax character, so callers can compare without a bounds
  // check. A real NUL byte in the text looks the same, so use AtEnd where the difference matters.
  char Peek() const { return AtEnd() ? '\0' : text[pos]; }

  void SkipSpace() {
    while (!AtEnd() &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
      ++pos;
    }
  }

  // The word must end where it matches: "inf]" is accepted, "info" is not. pos must not lie beyond
  // the end of the text, or substr throws.
  bool StartsWithWord(std::string_view word) const {
    if (text.substr(pos, word.size()) != word) return false;
    std::size_t after = pos + word.size();
    return after >= text.size() || !IsNameChar(text[after]);
  }

  // The first character alone selects the form, so nothing is ever retried. enclosingLists counts
  // the lists already open around this value; it is 0 at the top.
  bool ParseValue(Value& out, int enclosingLists) {
    if (AtEnd()) return Fail("expected a value, found the end of the text");
    char c = Peek();
    if (c == '"') {
      std::string s;
      if (!ParseQuoted(s)) return false;
      out = Value::String(std::move(s));
      return true;
    }
    if (c == '#') {
      std::string name;
      if (!ParseSymbolName(name)) return false;
      out = Value::Symbol(std::move(name));
      return true;
    }
    if (c == '[') return ParseList(out, enclosingLists);
    // Signed forms such as "-inf" get in through their sign; ParseNumber looks for the words again
    // after it.
    if (c == '-' || c == '+' || IsDigit(c) || StartsWithWord("inf") || StartsWithWord("nan")) {
      return ParseNumber(out);
    }
    return Fail(std::string("expected a value, found '") + c + "'");
  }

  bool ParseQuoted(std::string& out) {
    std::size_t open = pos;
    ++pos;
    while (true) {
      if (AtEnd()) return FailAt(open, "string is not closed");
      char c = text[pos];
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c != '\\') {
        out += c;
        ++pos;
        continue;
      }
      std::size_t escape = pos;
      ++pos;
      // A backslash that ends the text yields '\0' here and is reported as an unknown escape.
      switch (Peek()) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'x': {
          unsigned v = 0;
          // The range is cut at the end of the text, so "\x4" there cannot read beyond it.
          // Requiring the conversion to stop exactly two characters on also rejects "\x4g", where
          // it stops after one.
          auto [end, ec] = std::from_chars(text.data() + pos + 1,
                                           text.data() + std::min(pos + 3, text.size()), v, 16);
          if (ec != std::errc() || end != text.data() + pos + 3) {
            return FailAt(escape, "\\x needs two hexadecimal digits");
          }
          out += static_cast<char>(v);
          // Skips the first two of the three characters "xHH"; the increment after the switch
          // takes the last.
          pos += 2;
          break;
        }
        default:
          return FailAt(escape, "unknown escape (use \\\" \\\\ \\n \\t \\r or \\xHH)");
      }
      ++pos;
    }
  }

  // '#' then a plain name or a quoted one.
  bool ParseSymbolName(std::string& out) {
    std::size_t hash = pos;
    ++pos;
    if (Peek() == '"') return ParseQuoted(out);
    while (!AtEnd() && IsNameChar(text[pos])) out += text[pos++];
    // Relies on out being empty on entry. Only the bare form is refused when empty; #"" has
    // already returned through ParseQuoted.
    if (out.empty()) return FailAt(hash, "'#' must be followed by a name");
    return true;
  }

  // Finds the extent of the number with a local index first, then converts exactly that range. pos
  // moves only on success.
  bool ParseNumber(Value& out) {
    std::size_t start = pos;
    std::size_t p = pos;
    bool negative = false;
    if (text[p] == '-' || text[p] == '+') negative = text[p++] == '-';
    std::string_view rest = text.substr(p);
    for (std::string_view word : {"inf", "nan"}) {
      if (rest.substr(0, word.size()) == word &&
          (rest.size() == word.size() || !IsNameChar(rest[word.size()]))) {
        double d = word == "inf" ? std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::quiet_NaN();
        out = Value::Float(negative ? -d : d);
        pos = p + word.size();
        return true;
      }
    }
    std::size_t digits = p;
    while (p < text.size() && IsDigit(text[p])) ++p;
    if (p == digits) return FailAt(start, "expected digits");
    bool isFloat = false;
    if (p < text.size() && text[p] == '.') {
      isFloat = true;
      ++p;
      std::size_t fraction = p;
      while (p < text.size() && IsDigit(text[p])) ++p;
      if (p == fraction) return FailAt(p, "expected digits after '.'");
    }
    if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
      isFloat = true;
      ++p;
      if (p < text.size() && (text[p] == '-' || text[p] == '+')) ++p;
      std::size_t exponent = p;
      while (p < text.size() && IsDigit(text[p])) ++p;
      if (p == exponent) return FailAt(p, "expected digits in the exponent");
    }
    // Makes "12ab" one error at the 'a' instead of an Integer followed by stray text.
    if (p < text.size() && IsNameChar(text[p]))
      return FailAt(p, "unexpected character in a number");
    // from_chars takes no leading '+'.
    std::size_t from = text[start] == '+' ? start + 1 : start;
    // A minus stays inside the range, so -2147483648 converts directly although its magnitude
    // alone would not fit in 32 bits.
    const char* first = text.data() + from;
    const char* last = text.data() + p;
    if (isFloat) {
      double d = 0;
      auto [end, ec] = std::from_chars(first, last, d);
      if (ec == std::errc::result_out_of_range) return FailAt(start, "float out of range");
      if (ec != std::errc() || end != last) return FailAt(start, "malformed float");
      out = Value::Float(d);
    } else {
      std::int32_t v = 0;
      auto [end, ec] = std::from_chars(first, last, v);
      if (ec == std::errc::result_out_of_range) {
        return FailAt(start, "integer out of the 32-bit range (write 1e10 for a float)");
      }
      if (ec != std::errc() || end != last) return FailAt(start, "malformed integer");
      out = Value::Integer(v);
    }
    pos = p;
    return true;
  }

  // '[' opens a List or a PropList; a PropList is recognised by its first
  // entry, a symbol followed by ':', and then every entry must be one.
  bool ParseList(Value& out, int enclosingLists) {
    std::size_t open = pos;
    // The outermost list arrives with 0, so 64 nested lists pass and the 65th is refused. This
    // also bounds the recursion.
    if (enclosingLists >= Value::kMaxDepth) {
      return Fail("lists nested deeper than " + std::to_string(Value::kMaxDepth));
    }
    ++pos;
    SkipSpace();
    if (Peek() == ']') {
      ++pos;
      out = Value::List();
      return true;
    }
    if (Peek() == ':') {
      ++pos;
      SkipSpace();
      if (Peek() != ']') return Fail("expected ']' after '[:'");
      ++pos;
      out = Value::PropList();
      return true;
    }
    std::vector<Value> items;
    std::vector<Value::Property> properties;
    bool isPropList = false;
    while (true) {
      if (AtEnd()) return FailAt(open, "list is not closed");
      std::size_t entry = pos;
      Value item;
      // A property's name is read as an ordinary value too, because only the ':' after it tells
      // the two kinds of list apart.
      if (!ParseValue(item, enclosingLists + 1)) return false;
      SkipSpace();
      bool named = Peek() == ':';
      // Decided once, while both vectors are still empty. "[#a, #b: 1]" is therefore a List and
      // fails at its ':', while "[1: 2]" counts as a property list and fails because 1 is no
      // symbol.
      if (items.empty() && properties.empty()) isPropList = named;
      if (isPropList) {
        if (!named || !item.Is(Value::Kind::Symbol)) {
          return FailAt(entry, "expected '#name: value' in a property list");
        }
        ++pos;
        SkipSpace();
        Value value;
        if (!ParseValue(value, enclosingLists + 1)) return false;
        // Order and repeated names are kept as written.
        properties.push_back({item.Text(), std::move(value)});
        SkipSpace();
      } else {
        if (named) return Fail("':' inside a list (a property list starts with '#name:')");
        items.push_back(std::move(item));
      }
      if (Peek() == ',') {
        ++pos;
        SkipSpace();
        // The next round demands an entry, so "[1,]" is an error at the ']'.
        continue;
      }
      if (Peek() == ']') {
        ++pos;
        out = isPropList ? Value::PropList(std::move(properties)) : Value::List(std::move(items));
        return true;
      }
      if (AtEnd()) return FailAt(open, "list is not closed");
      return Fail("expected ',' or ']'");
    }
  }

  std::string_view text;
  std::size_t pos = 0;
  std::string error;
};

}  // namespace

std::string ValueText::Print(const Value& value) {
  std::string out;
  PrintInto(value, out);
  return out;
}

Code ValueText::Parse(std::string_view text, Value& out, std::string& error) {
  Parser parser(text);
  // Parsing into a local keeps the caller's value intact on failure. error is written only on
  // failure, so an old message survives a success.
  Value v;
  if (!parser.ParseWhole(v)) {
    error = parser.Error();
    return ErrBadMessage;
  }
  out = std::move(v);
  return kOk;
}

}  // namespace kest::client
