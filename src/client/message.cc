#include "client/message.h"

#include <cstdio>

#include "client/value_text.h"

namespace kest::client {
namespace {

std::string TextOf(const BString& s) {
  return std::string(s.Text(), static_cast<std::size_t>(s.Length()));
}

// How much of undecodable content a line shows.
constexpr std::size_t kHexPreviewBytes = 16;

// A header field as it appears in a line: bare when that cannot be misread,
// otherwise as a quoted string literal. Blanks would blur where the field
// ends, commas and brackets where the recipient list does, and control bytes
// sent by another user must not reach the terminal raw.
std::string Field(const std::string& text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '"' || c == ',' || c == '[' || c == ']') {
      return ValueText::Print(Value::String(text));
    }
  }
  return text;
}

}  // namespace

Message Message::From(const protocol::WireMessage& wire) {
  Message m;
  m.errorCode = wire.ErrorCode();
  BString field;
  wire.GetSubject(field);
  m.subject = TextOf(field);
  wire.GetSender(field);
  m.senderID = TextOf(field);
  for (std::int32_t i = 0; i < wire.RecipientCount(); ++i) {
    wire.GetRecipient(i, field);
    m.recipients.push_back(TextOf(field));
  }
  const std::uint8_t* start = wire.Bytes().Data() + wire.ContentPosition();
  m.content.assign(start, start + wire.ContentLength());
  m.valueDecoded = !m.content.empty() &&
                   Value::FromBytes(m.content.data(), static_cast<std::int32_t>(m.content.size()),
                                    m.value) == kOk;
  return m;
}

std::string DescribeCode(Code code) {
  if (code == kOk) return "0 (ok)";
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  const char* name = CodeName(code);
  return name != nullptr ? std::string(name) + " " + hex : std::string(hex);
}

std::string Message::Describe() const {
  std::string line = "<- " + Field(senderID) + " " + Field(subject) + " [";
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    if (i > 0) line += ", ";
    line += Field(recipients[i]);
  }
  line += "] code " + DescribeCode(errorCode) + ": ";
  if (valueDecoded) {
    line += ValueText::Print(value);
  } else if (content.empty()) {
    line += "(no content)";
  } else {
    line += "<" + std::to_string(content.size()) + " bytes not a value:";
    char cell[4];
    for (std::size_t i = 0; i < content.size() && i < kHexPreviewBytes; ++i) {
      std::snprintf(cell, sizeof cell, " %02X", content[i]);
      line += cell;
    }
    if (content.size() > kHexPreviewBytes) line += " ...";
    line += ">";
  }
  return line;
}

}  // namespace kest::client
