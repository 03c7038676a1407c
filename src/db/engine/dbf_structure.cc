/*
 * Converts between the header bytes of a .dbf table and its field layout. Parse reads a header
 * into a local structure and moves it to the caller only on success, so a refused header leaves
 * the output untouched; BlankRecord and Find then work from that layout. Build goes the other way
 * and makes fewer versions and field types than Parse accepts. Both count field offsets from 1, in
 * descriptor order.
 */
#include "db/engine/dbf_structure.h"

#include <cctype>
#include <cstring>
#include <ctime>

#include "db/engine/engine_result.h"

namespace kest::db::engine {
namespace {

// The casts through uint8_t keep a byte above 0x7F from being sign-extended. The caller must have
// checked that at + 1 is inside b.
uint32_t Le16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}

bool AcceptedVersion(uint8_t v) {
  return v == 0x03 || v == 0x83 || v == 0x8B || v == 0xF5 || v == 0x30 || v == 0x31 || v == 0x32;
}

// Types whose blank value is binary zero in a VFP table.
bool BinaryBlank(const FieldDesc& f, bool vfp) {
  if (!vfp) return false;
  switch (f.type) {
    case 'I':
    case 'B':
    case 'Y':
    case 'T':
    case 'V':
    case 'Q':
    case 'P':
    case '0':
      return true;
    // The width decides for these types: a 4-byte field is blanked with zeros, a 10-byte one with
    // spaces.
    case 'M':
    case 'G':
    case 'W':
      return f.width == 4;
    default:
      return false;
  }
}

bool ValidName(std::string_view name) {
  // Ten characters leave at least one NUL in the 11-byte name slot of the descriptor.
  if (name.empty() || name.size() > 10) return false;
  if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

}  // namespace

int DbfStructure::Parse(std::string_view b, DbfStructure* out) {
  if (b.size() < kHeaderSize + 1) return kErrFormat;
  DbfStructure s;
  s.version = static_cast<uint8_t>(b[0]);
  if (!AcceptedVersion(s.version)) return kErrFormat;
  if (b[15] != 0) return kErrFormat;  // encrypted
  // Two 16-bit halves make the count: the bytes 01 00 01 00 give 1 | 1 << 16 = 65537.
  s.headerCount = static_cast<uint32_t>(Le16(b, 4) | Le16(b, 6) << 16);
  s.headerLength = static_cast<uint16_t>(Le16(b, 8));
  s.recordLength = static_cast<uint16_t>(Le16(b, 10));
  s.tableFlags = static_cast<uint8_t>(b[28]);
  s.codePage = static_cast<uint8_t>(b[29]);
  // At least one descriptor and the terminator must fit, 32 + 33 = 65 bytes. The size test lets
  // the loop index b freely below headerLength.
  if (s.headerLength < kHeaderSize + 33 || b.size() < s.headerLength) return kErrFormat;
  size_t at = kHeaderSize;
  int offset = 1;
  bool terminated = false;
  while (at < s.headerLength) {
    if (b[at] == 0x0D) {
      terminated = true;
      break;
    }
    // A descriptor cut off by the end of the header leaves terminated false, so the table is
    // refused below.
    if (at + 32 > s.headerLength) break;
    FieldDesc f;
    std::string_view raw = b.substr(at, 11);
    // A name with no NUL in its 11 bytes is cut to 10 characters.
    size_t nul = raw.find('\0');
    f.name.assign(raw.substr(0, nul == std::string_view::npos ? 10 : nul));
    f.type = static_cast<char>(std::toupper(static_cast<unsigned char>(b[at + 11])));
    f.width = static_cast<uint8_t>(b[at + 16]);
    f.decimals = static_cast<uint8_t>(b[at + 17]);
    if (f.type == 'C' && f.decimals != 0) {  // long character field: decimals are the high byte
      // Width byte 44 with decimals byte 1 gives 44 + 256 = 300.
      f.width += 256 * f.decimals;
      f.decimals = 0;
    }
    f.flags = static_cast<uint8_t>(b[at + 18]);
    f.hidden = s.IsVfp() && (f.type == '0' || (f.flags & 0x01) != 0);
    if (f.name.empty() || f.width == 0) return kErrFormat;
    f.offset = offset;
    offset += f.width;
    // The size before push_back is the position this field is about to get. A hidden field is
    // still stored and still moves the offset of those after it.
    if (!f.hidden) s.listed.push_back(static_cast<int>(s.fields.size()));
    s.fields.push_back(std::move(f));
    at += 32;
  }
  if (!terminated || s.fields.empty()) return kErrFormat;
  // The record may be longer than its fields but not shorter, so offset + width of every field
  // stays inside the record.
  if (offset > s.recordLength) return kErrFormat;
  *out = std::move(s);
  return kOk;
}

int DbfStructure::Build(uint8_t version, const std::vector<FieldSpec>& fields,
                        std::string* header) {
  if (version != 0x03 && version != 0x30) return kErrUnsupported;
  if (fields.empty() || fields.size() > 254) return kErrArgument;
  // Two fields make 32 + 64 + 1 = 97 bytes for version 0x03; version 0x30 adds 263 zero bytes
  // after the terminator, 360 in all.
  size_t length = kHeaderSize + 32 * fields.size() + 1 + (version == 0x30 ? kVfpBacklink : 0);
  std::string h(length, '\0');
  h[0] = static_cast<char>(version);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  h[1] = static_cast<char>(tm.tm_year);
  // tm_mon counts from 0, the header's month from 1.
  h[2] = static_cast<char>(tm.tm_mon + 1);
  h[3] = static_cast<char>(tm.tm_mday);
  int recordLength = 1;
  for (size_t i = 0; i < fields.size(); ++i) {
    FieldSpec f = fields[i];
    for (char& c : f.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!ValidName(f.name)) return kErrArgument;
    for (size_t j = 0; j < i; ++j) {
      // The upper-casing above changed only the copy f, so earlier names are still in the caller's
      // spelling and are raised again here: Name and NAME count as a repeat.
      std::string other = fields[j].name;
      for (char& c : other) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (other == f.name) return kErrArgument;
    }
    switch (f.type) {
      case 'C':
        if (f.width < 1 || f.width > 254 || f.decimals != 0) return kErrArgument;
        break;
      case 'N':
      case 'F':
        if (f.width < 1 || f.width > 20 || f.decimals < 0 || f.decimals > 15) return kErrArgument;
        // The point and one digit before it need two places, so a width of 5 allows at most 3
        // decimals.
        if (f.decimals > 0 && f.decimals > f.width - 2) return kErrArgument;
        break;
      case 'L':
        if (f.width != 1 || f.decimals != 0) return kErrArgument;
        break;
      case 'D':
        if (f.width != 8 || f.decimals != 0) return kErrArgument;
        break;
      default:
        return kErrUnsupported;
    }
    size_t at = kHeaderSize + 32 * i;
    std::memcpy(&h[at], f.name.data(), f.name.size());
    h[at + 11] = f.type;
    if (version == 0x30) {
      // Before this field's width is added, recordLength equals the field's offset in the record,
      // the same value Parse computes.
      h[at + 12] = static_cast<char>(recordLength & 0xFF);
      h[at + 13] = static_cast<char>(recordLength >> 8);
    }
    h[at + 16] = static_cast<char>(f.width);
    h[at + 17] = static_cast<char>(f.decimals);
    recordLength += f.width;
  }
  if (recordLength > 65535) return kErrArgument;
  h[kHeaderSize + 32 * fields.size()] = 0x0D;
  h[8] = static_cast<char>(length & 0xFF);
  h[9] = static_cast<char>(length >> 8);
  h[10] = static_cast<char>(recordLength & 0xFF);
  h[11] = static_cast<char>(recordLength >> 8);
  h[29] = 0x03;
  *header = std::move(h);
  return kOk;
}

std::string DbfStructure::BlankRecord() const {
  // The space at offset 0 marks the record as not deleted.
  std::string r(recordLength, ' ');
  for (const FieldDesc& f : fields) {
    if (BinaryBlank(f, IsVfp()))
      r.replace(static_cast<size_t>(f.offset), static_cast<size_t>(f.width),
                static_cast<size_t>(f.width), '\0');
  }
  return r;
}

// Hidden fields are not found. If a parsed header repeats a name, the first listed field wins.
int DbfStructure::Find(std::string_view name) const {
  for (int i : listed) {
    const std::string& n = fields[static_cast<size_t>(i)].name;
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < n.size() && same; ++k) {
      same = std::toupper(static_cast<unsigned char>(n[k])) ==
             std::toupper(static_cast<unsigned char>(name[k]));
    }
    if (same) return i;
  }
  return -1;
}

}  // namespace kest::db::engine
