// The byte examples that the JavaScript client is tested against, made here by
// the C++ encoders so that both sides answer to one source. The test renders
// every example (values, bad values, messages, bad messages, cipher streams and
// logon requests) as JSON and compares the text with the committed file; run it
// with KEST_WRITE_VECTORS=1 to rewrite that file after a deliberate change.
//
// Texts in the file are JSON strings whose characters stand for single bytes
// (U+0000 to U+00FF), so any byte sequence is written exactly; hex strings are
// bytes as two digits each, separated by blanks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "client/value.h"
#include "foundation/error_codes.h"
#include "protocol/bad_messages.h"
#include "protocol/logon_request.h"
#include "protocol/wire_bytes.h"
#include "protocol/wire_message.h"

namespace kest::client {
namespace {

using protocol::testing::BadMessageRows;
using protocol::testing::Bytes;
using protocol::testing::BytesOf;
using protocol::testing::Hex;
using protocol::testing::kLogonReply;
using protocol::testing::PatchInt32;

// Tables of examples feed Render, which encodes each one, checks it against hand-written bytes or
// an expected error where the table gives one, and appends it to a single JSON text. HexOf, Quoted
// and Tree turn bytes, texts and values into the notation of that file. The test at the end
// compares the whole text byte for byte, so row order, row names, spacing and separators are as
// much part of the result as the encoded bytes, and changing any of them means rewriting the file.
const char kVectorsPath[] = KEST_SOURCE_DIR "/clients/js/test/vectors.json";

// The blank goes before every byte except the first, so 01 FF gives "01 FF" and no bytes give an
// empty text. A cell holds at most a blank, two digits and the terminator, which is exactly its
// four bytes.
std::string HexOf(const Bytes& bytes) {
  std::string out;
  char cell[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(cell, sizeof cell, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += cell;
  }
  return out;
}

std::string Quoted(const std::string& bytes) {
  std::string out = "\"";
  char cell[8];
  for (char c : bytes) {
    // Where char is signed, C3 would be negative: it would pass for a control character and print
    // as FFFFFFC3.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u > 0x7E) {
      std::snprintf(cell, sizeof cell, "\\u%04X", u);
      out += cell;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A value as a JSON tree: {"integer": -2}, {"float": "<8 bytes hex>"} (the
// bits, so that -0 and NaN are exact), {"string": "..."}, {"symbol": "..."},
// {"list": [...]}, {"propList": [["name", value], ...]}.
std::string Tree(const Value& v) {
  switch (v.GetKind()) {
    case Value::Kind::Integer:
      return "{\"integer\": " + std::to_string(v.AsInteger()) + "}";
    case Value::Kind::Float: {
      NetBuffer bits;
      EXPECT_EQ(v.Encode(bits), kOk);
      Bytes b = BytesOf(bits);
      // The first two bytes of the encoding are the type tag and are dropped: 1.5 encodes as 00 06
      // 3F F8 and six zero bytes, and the tree shows only the eight bytes from 3F on.
      return "{\"float\": \"" + HexOf(Bytes(b.begin() + 2, b.end())) + "\"}";
    }
    case Value::Kind::String:
      return "{\"string\": " + Quoted(v.Text()) + "}";
    case Value::Kind::Symbol:
      return "{\"symbol\": " + Quoted(v.Text()) + "}";
    case Value::Kind::List: {
      std::string out = "{\"list\": [";
      for (std::size_t i = 0; i < v.Items().size(); ++i) {
        out += (i == 0 ? "" : ", ") + Tree(v.Items()[i]);
      }
      return out + "]}";
    }
    case Value::Kind::PropList: {
      std::string out = "{\"propList\": [";
      for (std::size_t i = 0; i < v.Properties().size(); ++i) {
        const Value::Property& p = v.Properties()[i];
        // Each property is written as a pair in an array, which keeps the order and would keep a
        // repeated name; a JSON object promises neither.
        out += (i == 0 ? "[" : ", [") + Quoted(p.name) + ", " + Tree(p.value) + "]";
      }
      return out + "]}";
    }
  }
  // Reached only by a kind that none of the cases handles.
  return "null";
}

// A failed encoding is recorded, but the function still returns whatever the buffer holds, so
// rendering goes on.
Bytes Encoded(const Value& v) {
  NetBuffer out;
  EXPECT_EQ(v.Encode(out), kOk);
  return BytesOf(out);
}

// The cast makes codes with the top bit set print as positive numbers: ErrBadUser, 80 04 14 A3 in
// a message, becomes 2147751075.
std::string Unsigned(Code code) { return std::to_string(static_cast<std::uint32_t>(code)); }

struct ValueRow {
  const char* name;
  Value value;
  // The bytes written down by hand where the layout is worth stating; empty
  // where the encoder's own output is the example.
  const char* hex;
};

// The hex texts show the layout: a two-byte tag, then the number itself, or a four-byte length or
// count followed by the contents, high byte first. A text of odd length gets a zero byte that its
// length doesn't count: abc has length 3 and four bytes after it, ab has length 2 and no pad. The
// bars only separate the parts for the reader.
std::vector<ValueRow> ValueRows() {
  return {
      {"integer -2", Value::Integer(-2), "00 01 FF FF FF FE"},
      {"integer min", Value::Integer(INT32_MIN), "00 01 80 00 00 00"},
      {"integer max", Value::Integer(INT32_MAX), "00 01 7F FF FF FF"},
      {"float 1.5", Value::Float(1.5), "00 06 3F F8 00 00 00 00 00 00"},
      {"float -0.0 keeps its sign", Value::Float(-0.0), "00 06 80 00 00 00 00 00 00 00"},
      {"float -2.9", Value::Float(-2.9), ""},
      {"string abc, padded", Value::String("abc"), "00 03 00 00 00 03 61 62 63 00"},
      {"string ab, no pad", Value::String("ab"), "00 03 00 00 00 02 61 62"},
      {"empty string", Value::String(""), "00 03 00 00 00 00"},
      {"string keeps a NUL byte", Value::String(std::string("a\0b", 3)),
       "00 03 00 00 00 03 61 00 62 00"},
      {"string of bytes above 0x7F", Value::String("\xC3\xA9\xFF"),
       "00 03 00 00 00 03 C3 A9 FF 00"},
      {"symbol groupName", Value::Symbol("groupName"),
       "00 02 00 00 00 09 67 72 6F 75 70 4E 61 6D 65 00"},
      {"symbol with an inner #", Value::Symbol("a#b"), "00 02 00 00 00 03 61 23 62 00"},
      {"empty list", Value::List(), "00 07 00 00 00 00"},
      {"string list ab xyz", Value::List({Value::String("ab"), Value::String("xyz")}),
       "00 07 00 00 00 02 | 00 03 00 00 00 02 61 62 | 00 03 00 00 00 03 78 79 7A 00"},
      {"empty property list", Value::PropList(), "00 0A 00 00 00 00"},
      {"group as property list",
       Value::PropList(
           {{"groupName", Value::String("@team")}, {"numberMembers", Value::Integer(3)}}),
       "00 0A 00 00 00 02 | 00 02 00 00 00 09 67 72 6F 75 70 4E 61 6D 65 00 |"
       "00 03 00 00 00 05 40 74 65 61 6D 00 |"
       "00 02 00 00 00 0D 6E 75 6D 62 65 72 4D 65 6D 62 65 72 73 00 | 00 01 00 00 00 03"},
      {"nested lists and properties",
       Value::PropList({
           {"name", Value::String("bob")},
           {"age", Value::Integer(42)},
           {"scores", Value::List({Value::Float(2.5), Value::Integer(-7), Value::Symbol("odd")})},
           {"empty", Value::PropList()},
           {"nested", Value::List({Value::List({Value::String(std::string("a\0b", 3))})})},
       }),
       ""},
  };
}

// Bytes that no reader may take for a value.
std::vector<std::pair<const char*, Bytes>> BadValueRows() {
  // Render expects ErrBadMessage for each of these. Counts and lengths are wrong in both
  // directions: 7F FF FF FF announces far more items than the single one present, and FF FF FF FF
  // is negative when read as a signed number.
  std::vector<std::pair<const char*, Bytes>> rows = {
      {"nothing", {}},
      {"tag cut short", Hex("00")},
      {"unknown tag", Hex("00 05 00 00 00 01")},
      {"integer cut short", Hex("00 01 00 00 01")},
      {"list count far beyond the bytes", Hex("00 07 7F FF FF FF 00 01 00 00 00 01")},
      {"negative list count", Hex("00 07 FF FF FF FF")},
      {"property list count beyond the bytes",
       Hex("00 0A 00 00 00 02 00 02 00 00 00 00 00 01 00 00 00 01")},
      {"property name that is a string",
       Hex("00 0A 00 00 00 01 00 03 00 00 00 00 00 01 00 00 00 01")},
      {"string longer than the content", Hex("00 03 00 00 00 09 61 62")},
      {"negative string length", Hex("00 03 FF FF FF FE")},
      {"odd string without its pad byte", Hex("00 03 00 00 00 03 61 62 63")},
      {"float cut short", Hex("00 06 3F F8 00 00")},
      {"bytes left after the value", Hex("00 01 00 00 00 01 00 00")},
  };
  // One list more than the nesting a reader follows.
  Bytes deep;
  // The <= gives kMaxDepth + 1 headers, each a list with one item; with a limit of 2 there would
  // be three. The integer put inside the innermost list makes the bytes complete, so the depth is
  // the only thing wrong with them.
  for (int i = 0; i <= Value::kMaxDepth; ++i) {
    Bytes header = Hex("00 07 00 00 00 01");
    deep.insert(deep.end(), header.begin(), header.end());
  }
  Bytes leaf = Hex("00 01 00 00 00 05");
  deep.insert(deep.end(), leaf.begin(), leaf.end());
  rows.emplace_back("lists nested one deeper than allowed", deep);
  return rows;
}

// The content is held as encoded bytes and not as a Value, so a row can carry content that no
// Value produces, such as the unknown tag 00 05.
struct MessageRow {
  const char* name;
  Code errorCode;
  std::string subject;
  std::string sender;
  std::vector<std::string> recipients;
  Bytes content;
  const char* hex;
};

// The length after 61 00 counts everything that follows it. For bob it is 0x22, or 34: code 4,
// subject 6, sender 6, recipient count 4, recipient 8 and content 6. For bobb it is also 34,
// because the fourth letter takes the place of the pad byte. With all parts empty, the four
// remaining fields of four bytes give 0x10.
std::vector<MessageRow> MessageRows() {
  return {
      {"logon reply",
       kOk,
       "Logon",
       "System",
       {"abc"},
       Hex("00 03 00 00 00 03 61 62 63 00"),
       kLogonReply},
      {"all empty, no content",
       kOk,
       "",
       "",
       {},
       {},
       "61 00 00 00 00 10 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00"},
      {"three-character recipient is padded before the content",
       kOk,
       "s",
       "u",
       {"bob"},
       Hex("00 01 00 00 00 05"),
       "61 00 00 00 00 22 | 00 00 00 00 | 00 00 00 01 73 00 | 00 00 00 01 75 00 |"
       "00 00 00 01 | 00 00 00 03 62 6F 62 00 | 00 01 00 00 00 05"},
      {"four-character recipient is not",
       kOk,
       "s",
       "u",
       {"bobb"},
       Hex("00 01 00 00 00 05"),
       "61 00 00 00 00 22 | 00 00 00 00 | 00 00 00 01 73 00 | 00 00 00 01 75 00 |"
       "00 00 00 01 | 00 00 00 04 62 6F 62 62 | 00 01 00 00 00 05"},
      {"error code and two recipients",
       ErrBadUser,
       "Hi",
       "ann",
       {"@team", ""},
       {},
       "61 00 00 00 00 24 | 80 04 14 A3 | 00 00 00 02 48 69 | 00 00 00 03 61 6E 6E 00 |"
       "00 00 00 02 | 00 00 00 05 40 74 65 61 6D 00 | 00 00 00 00"},
      {"content of an unknown type passes as bytes",
       kOk,
       "chat",
       "ann",
       {"@AllUsers"},
       Hex("00 05 01 02"),
       ""},
      {"group reply with a property list",
       kOk,
       "GetGroupInfo",
       "System",
       {"ann"},
       Encoded(Value::PropList(
           {{"groupName", Value::String("@team")}, {"numberMembers", Value::Integer(3)}})),
       ""},
  };
}

// Gives a fixed pattern that needs no table: 0B, 30, 55 and so on, cut to eight bits, so index 7
// gives 270 - 256 = 0E. As 37 is odd, no byte repeats within 256, and a shifted or swapped byte
// shows up.
Bytes Counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return b;
}

struct CipherRow {
  const char* name;
  // Render passes the key as a C string, so it would end at a NUL byte; none of the rows contains
  // one.
  std::string key;
  Bytes plain;
};

std::vector<CipherRow> CipherRows() {
  std::string longKey;
  // Since i stays below 90, the 73 characters are all different, running from '!' to 'i'. That is
  // one more than the 72 that count, so an implementation that also used the last one could give
  // other bytes.
  for (int i = 0; i < 73; ++i) longKey += static_cast<char>('!' + i % 90);
  // Enciphering 24 zero bytes lays the keystream itself open, three blocks of eight. Lengths such
  // as 37, 19 and 9 end inside a block, so the handling of a partly used last block is covered
  // too.
  return {
      {"default key, keystream of three blocks", protocol::kDefaultEncryptionKey, Bytes(24, 0)},
      {"default key, 37 bytes", protocol::kDefaultEncryptionKey, Counting(37)},
      {"empty key", "", Counting(19)},
      {"five-byte key wraps across words", "\x01\x02\x03\x04\x05", Counting(16)},
      {"key of 73 bytes counts its first 72", longKey, Counting(9)},
      {"key of bytes above 0x7F", "\xC3\xA9t\xC3\xA9", Counting(8)},
      {"nothing to encipher", "k", {}},
  };
}

struct LogonRow {
  const char* name;
  std::string movie;
  std::string user;
  std::string password;
  std::string key;
};

// These rows have no hand-written bytes. Only the comparison with the committed file guards them,
// so the request must come out the same on every run.
std::vector<LogonRow> LogonRows() {
  return {
      {"default key", "chat", "abc", "secret", protocol::kDefaultEncryptionKey},
      {"empty user and password", "m", "", "", protocol::kDefaultEncryptionKey},
      {"configured key", "a longer movie name", "user with spaces",
       "a password of some thirty chars", "abcQuartz lantern plume"},
      {"empty key", "chat", "abc", "pw", ""},
  };
}

// Checking and writing happen in the same pass. The checks are EXPECTs, so a failing row is
// reported by its name and the rest is still rendered.
std::string Render() {
  std::ostringstream out;
  // Empty before the first row of a section and a comma with a line break after it, so commas
  // stand only between rows; JSON allows none after the last. It has to be reset for each section.
  const char* sep = "";
  out << "{\n  \"values\": [\n";
  for (const ValueRow& row : ValueRows()) {
    const Bytes bytes = Encoded(row.value);
    if (row.hex[0] != '\0') {
      // Passing the hand-written text through Hex and HexOf removes the bars and evens out the
      // blanks, so both sides have the same form and a mismatch is readable.
      EXPECT_EQ(HexOf(bytes), HexOf(Hex(row.hex))) << row.name;
    }
    Value back;
    EXPECT_EQ(Value::FromBytes(bytes.data(), static_cast<std::int32_t>(bytes.size()), back), kOk)
        << row.name;
    // Decoding the bytes must give the value back, which also tests the rows that have no
    // hand-written bytes.
    EXPECT_EQ(back, row.value) << row.name;
    out << sep << "    {\"name\": " << Quoted(std::string(row.name))
        << ",\n     \"value\": " << Tree(row.value) << ",\n     \"hex\": \"" << HexOf(bytes)
        << "\"}";
    sep = ",\n";
  }
  out << "\n  ],\n  \"badValues\": [\n";
  sep = "";
  for (const auto& [name, bytes] : BadValueRows()) {
    // Only the returned code matters here; the value is dropped. The first row passes a size of
    // zero, for which data() may be null.
    Value v;
    EXPECT_EQ(Value::FromBytes(bytes.data(), static_cast<std::int32_t>(bytes.size()), v),
              ErrBadMessage)
        << name;
    out << sep << "    {\"name\": " << Quoted(std::string(name)) << ", \"hex\": \"" << HexOf(bytes)
        << "\"}";
    sep = ",\n";
  }
  out << "\n  ],\n  \"messages\": [\n";
  sep = "";
  for (const MessageRow& row : MessageRows()) {
    std::vector<BString> recipients;
    for (const std::string& r : row.recipients) recipients.emplace_back(r.c_str());
    NetBuffer content;
    // The content is copied in as it stands, without an encoder, so content of an unknown type
    // reaches the message unchanged.
    EXPECT_EQ(content.PutBytes(row.content.data(), static_cast<std::int32_t>(row.content.size())),
              kOk);
    NetBuffer bytes;
    EXPECT_EQ(protocol::WireMessage::BuildInto(bytes, row.errorCode, row.subject.c_str(),
                                               row.sender.c_str(), recipients, content),
              kOk);
    const Bytes b = BytesOf(bytes);
    if (row.hex[0] != '\0') {
      EXPECT_EQ(HexOf(b), HexOf(Hex(row.hex))) << row.name;
    }
    out << sep << "    {\"name\": " << Quoted(std::string(row.name))
        << ",\n     \"errorCode\": " << Unsigned(row.errorCode)
        << ", \"subject\": " << Quoted(row.subject) << ", \"senderID\": " << Quoted(row.sender)
        << ",\n     \"recipients\": [";
    for (std::size_t i = 0; i < row.recipients.size(); ++i) {
      out << (i == 0 ? "" : ", ") << Quoted(row.recipients[i]);
    }
    out << "],\n     \"content\": \"" << HexOf(row.content) << "\",\n     \"hex\": \"" << HexOf(b)
        << "\"}";
    sep = ",\n";
  }
  out << "\n  ],\n  \"badMessages\": [\n";
  sep = "";
  for (const auto& [name, bytes] : BadMessageRows()) {
    // Declared before the message, so it is destroyed after it.
    protocol::testing::ExactStorage storage(bytes);
    std::unique_ptr<protocol::WireMessage> message;
    // The rows come from a table shared with the protocol tests, so a message added there also
    // changes the rendered text, and the file must be rewritten.
    EXPECT_EQ(protocol::WireMessage::Parse(storage.Buffer(), message), ErrBadMessage) << name;
    out << sep << "    {\"name\": " << Quoted(std::string(name)) << ", \"hex\": \"" << HexOf(bytes)
        << "\"}";
    sep = ",\n";
  }
  out << "\n  ],\n  \"cipher\": [\n";
  sep = "";
  for (const CipherRow& row : CipherRows()) {
    // The cipher works in place, so it gets a copy; the plain bytes are still needed for the
    // output.
    Bytes enciphered = row.plain;
    protocol::ApplyLogonCipher(row.key.c_str(), enciphered.data(),
                               static_cast<std::int32_t>(enciphered.size()));
    out << sep << "    {\"name\": " << Quoted(std::string(row.name))
        << ", \"key\": " << Quoted(row.key) << ",\n     \"plain\": \"" << HexOf(row.plain)
        << "\",\n     \"cipher\": \"" << HexOf(enciphered) << "\"}";
    sep = ",\n";
  }
  out << "\n  ],\n  \"logon\": [\n";
  sep = "";
  for (const LogonRow& row : LogonRows()) {
    NetBuffer request;
    EXPECT_EQ(protocol::BuildLogonRequest(request, row.movie.c_str(), row.user.c_str(),
                                          row.password.c_str(), row.key.c_str()),
              kOk);
    out << sep << "    {\"name\": " << Quoted(std::string(row.name))
        << ", \"movie\": " << Quoted(row.movie) << ", \"user\": " << Quoted(row.user)
        << ",\n     \"password\": " << Quoted(row.password) << ", \"key\": " << Quoted(row.key)
        << ",\n     \"hex\": \"" << HexOf(BytesOf(request)) << "\"}";
    sep = ",\n";
  }
  out << "\n  ]\n}\n";
  return out.str();
}

TEST(SharedVectors, CommittedFileIsWhatTheEncodersWrite) {
  const std::string expected = Render();
  // Only a value that starts with 1 rewrites the file; an empty value or 0 leaves it alone.
  if (const char* write = std::getenv("KEST_WRITE_VECTORS"); write != nullptr && *write == '1') {
    // The temporary stream is closed at the end of this statement, so the read below sees the
    // complete text. Binary mode on both streams keeps line ends from being translated, which the
    // exact comparison relies on.
    std::ofstream(kVectorsPath, std::ios::binary) << expected;
  }
  // The file is read back after a rewrite as well, so a write that failed or was cut short fails
  // the test.
  std::ifstream in(kVectorsPath, std::ios::binary);
  ASSERT_TRUE(in) << kVectorsPath << " is missing; run with KEST_WRITE_VECTORS=1 to write it";
  std::stringstream committed;
  committed << in.rdbuf();
  EXPECT_EQ(committed.str(), expected)
      << kVectorsPath << " differs from what the encoders write; if the change is meant, "
      << "rerun with KEST_WRITE_VECTORS=1 and commit the file";
}

}  // namespace
}  // namespace kest::client
