/*
 * Compiles an index key expression into a tree of nodes and evaluates that tree on the bytes of a
 * record. Compile drives Parser with two lambdas that call each other, and keeps the root node,
 * key type, key length and its own copy of the fields, so the table structure is not needed
 * afterwards. Evaluate builds character and logical keys by walking the tree with Append, and
 * reads a lone number or date field directly. The record passed in must have the layout the
 * expression was compiled for.
 */
#include "db/engine/key_expression.h"

#include <cctype>
#include <cstring>
#include <functional>

#include "db/engine/engine_result.h"
#include "db/engine/number_text.h"

namespace kest::db::engine {
// Only a-z change, whatever the locale; bytes above 0x7F pass through untouched.
std::string UpperAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return r;
}

namespace {

// A small recursive-descent parser over the expression text.
class Parser {
 public:
  // The text is held as a view and the table by reference, so both must outlive the parser.
  Parser(std::string_view text, const DbfStructure& table) : text_(text), table_(table) {}

  bool Done() {
    Blanks();
    return at_ == text_.size();
  }
  // On a mismatch only blanks have been consumed, so the caller can go on to try something else.
  bool Take(char c) {
    Blanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // An empty result means that no name starts here.
  std::string Word() {
    Blanks();
    size_t start = at_;
    while (at_ < text_.size() &&
           (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_'))
      ++at_;
    return UpperAscii(text_.substr(start, at_ - start));
  }
  bool Integer(int* v) {
    Blanks();
    size_t start = at_;
    int n = 0;
    // The limit keeps n from overflowing: it stops at four digits, so 12345 reads as 1234 and the
    // 5 left over makes the caller's next Take fail.
    while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_])) && n < 1000) {
      n = n * 10 + (text_[at_++] - '0');
    }
    *v = n;
    return at_ > start;
  }
  const DbfStructure& table() const { return table_; }

 private:
  void Blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }
  std::string_view text_;
  const DbfStructure& table_;
  size_t at_ = 0;
};

}  // namespace

KeyExpression::Type KeyExpression::GuessType(std::string_view text) {
  std::string t = UpperAscii(text);
  size_t i = t.find_first_not_of(' ');
  if (i == std::string::npos) return Type::kCharacter;
  t = t.substr(i);
  for (const char* numeric : {"VAL(", "RECNO(", "YEAR(", "MONTH(", "DAY(", "LEN("}) {
    // The match must be at the start: YEAR(D) is taken as numeric, STR(YEAR(D)) as character.
    if (t.rfind(numeric, 0) == 0) return Type::kNumeric;
  }
  return Type::kCharacter;
}

int KeyExpression::Compile(std::string_view text, const DbfStructure& table, KeyExpression* out) {
  Parser p(text, table);
  KeyExpression e;
  e.fields_ = table.fields;
  // term := NAME | UPPER(concat) | DTOS(field) | STR(field[,w[,d]]); concat := term {+ term}
  // Each node records its type: 'C' character, or the field's own type for a lone field.
  struct Result {
    Node node;
    char type;
    int length;
  };
  // Declared before term, which captures it by reference and calls it for UPPER; it must be
  // assigned before term first runs.
  std::function<bool(Result*)> concat;
  std::function<bool(Result*)> term = [&](Result* r) -> bool {
    std::string word = p.Word();
    if (word.empty()) return false;
    // The parenthesis decides between function and field, so a field that is itself named UPPER
    // can still be used alone.
    if (p.Take('(')) {
      if (word == "UPPER") {
        Result inner;
        if (!concat(&inner) || inner.type != 'C' || !p.Take(')')) return false;
        r->node.kind = Node::kUpper;
        r->node.children.push_back(std::move(inner.node));
        r->type = 'C';
        r->length = inner.length;
        return true;
      }
      // The functions below take a plain field name only; a nested call fails at the lookup or at
      // the closing parenthesis.
      std::string name = p.Word();
      int f = table.Find(name);
      if (f < 0) return false;
      const FieldDesc& fd = table.fields[static_cast<size_t>(f)];
      r->node.field = f;
      r->type = 'C';
      if (word == "DTOS") {
        // The key is the field's eight bytes: a narrower date field (a crafted header) is no
        // date this expression can read.
        if (fd.type != 'D' || fd.width != 8 || !p.Take(')')) return false;
        r->node.kind = Node::kDtos;
        r->length = 8;
        return true;
      }
      if (word == "STR") {
        if (fd.type != 'N' && fd.type != 'F') return false;
        // STR(N) means 10 wide without decimals; STR(N,8,2) sets both, and decimals cannot be
        // given without a width.
        int w = 10, d = 0;
        if (p.Take(',')) {
          if (!p.Integer(&w)) return false;
          if (p.Take(',') && !p.Integer(&d)) return false;
        }
        if (!p.Take(')') || w < 1 || w > 240 || d < 0 || d > 15) return false;
        r->node.kind = Node::kStr;
        r->node.width = w;
        r->node.decimals = d;
        r->length = w;
        return true;
      }
      return false;
    }
    int f = table.Find(word);
    if (f < 0) return false;
    const FieldDesc& fd = table.fields[static_cast<size_t>(f)];
    if (fd.type != 'C' && fd.type != 'N' && fd.type != 'F' && fd.type != 'D' && fd.type != 'L')
      return false;
    r->node.kind = Node::kField;
    r->node.field = f;
    r->type = fd.type;
    r->length = fd.width;
    return true;
  };
  concat = [&](Result* r) -> bool {
    if (!term(r)) return false;
    // Without a plus the term keeps its own type, which is how a lone N, F, D or L field reaches
    // the switch below.
    if (!p.Take('+')) return true;
    // A plus joins text only, so adding two N fields is refused rather than computed.
    if (r->type != 'C') return false;
    Node all;
    all.kind = Node::kConcat;
    all.children.push_back(std::move(r->node));
    do {
      Result next;
      if (!term(&next) || next.type != 'C') return false;
      // Each term has a fixed length, so a C field of 10 plus STR(N,5) always gives 15 bytes.
      r->length += next.length;
      all.children.push_back(std::move(next.node));
    } while (p.Take('+'));
    r->node = std::move(all);
    return true;
  };
  Result r;
  // Text left over after a valid expression also refuses it.
  if (!concat(&r) || !p.Done()) return kErrUnsupported;
  switch (r.type) {
    case 'C':
      e.type_ = Type::kCharacter;
      e.keyLength_ = r.length;
      break;
    case 'N':
    case 'F':
      e.type_ = Type::kNumeric;
      // The field's own width in r.length is dropped here, because the key is the 8-byte number
      // form.
      e.keyLength_ = 8;
      break;
    case 'D':
      e.type_ = Type::kDate;
      e.keyLength_ = 8;
      break;
    case 'L':
      e.type_ = Type::kLogical;
      e.keyLength_ = 1;
      break;
    default:
      return kErrUnsupported;
  }
  // The limit applies to the whole key: a C field 300 wide fails here although its table parses.
  if (e.keyLength_ < 1 || e.keyLength_ > 240) return kErrUnsupported;
  e.root_ = std::move(r.node);
  *out = std::move(e);
  return kOk;
}

// Adds the node's text to the end of out, so the terms of a concatenation line up by being visited
// in order.
void KeyExpression::Append(const Node& node, const char* record, std::string* out) const {
  switch (node.kind) {
    case Node::kField: {
      const FieldDesc& f = fields_[static_cast<size_t>(node.field)];
      // The full width is copied, trailing spaces included, which keeps keys at the compiled
      // length.
      out->append(record + f.offset, static_cast<size_t>(f.width));
      break;
    }
    case Node::kUpper: {
      // out may already hold earlier terms: in A+UPPER(B) only the bytes added for B may be
      // raised.
      size_t from = out->size();
      Append(node.children[0], record, out);
      for (size_t i = from; i < out->size(); ++i) {
        char& c = (*out)[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      break;
    }
    case Node::kDtos: {
      const FieldDesc& f = fields_[static_cast<size_t>(node.field)];
      // Compile accepted only D fields exactly 8 wide, so the fixed length stays inside the field.
      std::string_view text(record + f.offset, 8);
      out->append(NumberText::BlankDate(text) ? std::string(8, ' ') : std::string(text));
      break;
    }
    case Node::kStr: {
      const FieldDesc& f = fields_[static_cast<size_t>(node.field)];
      double v =
          NumberText::ReadNumber(std::string_view(record + f.offset, static_cast<size_t>(f.width)));
      // FormatNumber gets a bare pointer, so the buffer must have its full width before the call.
      std::string s(static_cast<size_t>(node.width), ' ');
      NumberText::FormatNumber(v, node.width, node.decimals, s.data());
      out->append(s);
      break;
    }
    case Node::kConcat:
      for (const Node& c : node.children) Append(c, record, out);
      break;
  }
}

std::string KeyExpression::Evaluate(const char* record) const {
  if (type_ == Type::kCharacter || type_ == Type::kLogical) {
    std::string key;
    key.reserve(static_cast<size_t>(keyLength_));
    Append(root_, record, &key);
    return key;
  }
  // Functions and concatenations give character type, so for number and date keys the root is a
  // lone field and root_.field is valid.
  const FieldDesc& f = fields_[static_cast<size_t>(root_.field)];
  std::string_view text(record + f.offset, static_cast<size_t>(f.width));
  if (type_ == Type::kDate)
    return NumberText::NumberKey(static_cast<double>(NumberText::DayNumber(text)));
  return NumberText::NumberKey(NumberText::ReadNumber(text));
}

}  // namespace kest::db::engine
