// The parsed header of a .dbf table: version, header and record length, flags, code page and
// the field layout. Built by Parse from the header bytes (untrusted) or by Build for a new table.
// Header layout (little-endian):
//   0 version | 1-3 last update YY MM DD | 4-7 record count | 8-9 header length (= offset of
//   record 1) | 10-11 record length (deletion byte included) | 15 encryption flag | 28 table flags
//   (0x01 structural index) | 29 code page | 32.. 32-byte field descriptors, ended by 0x0D.
// Descriptor: 0-10 name (NUL padded) | 11 type | 12-15 ignored | 16 width | 17 decimals (for C,
//   the high byte of the width) | 18 VFP flags (0x01 hidden system field).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kest::db::engine {

struct FieldDesc {
  std::string name;  // upper or mixed case as stored
  char type = 'C';
  int width = 0;
  int decimals = 0;
  int offset = 0;  // inside the record; the deletion byte is offset 0
  uint8_t flags = 0;
  bool hidden = false;  // VFP system field (_NullFlags): in the record, not in the field list
};

// A field of a table about to be created.
struct FieldSpec {
  std::string name;
  char type = 'C';
  int width = 0;
  int decimals = 0;
};

class DbfStructure {
 public:
  static constexpr size_t kHeaderSize = 32;
  static constexpr int kVfpBacklink = 263;

  // Parses the header region (the first headerLength bytes of the file, or fewer when the file
  // is shorter). Returns kOk, or kErrFormat for a table version or layout the engine refuses.
  static int Parse(std::string_view bytes, DbfStructure* out);
  // Checks a field list and makes the header bytes (count 0) of a new table of that version.
  static int Build(uint8_t version, const std::vector<FieldSpec>& fields, std::string* header);

  bool IsVfp() const { return version == 0x30 || version == 0x31 || version == 0x32; }
  // The record of a blank append: spaces for text-stored fields, binary zero for VFP binary ones.
  std::string BlankRecord() const;
  // 0-based position in `fields` of the listed field called name (case-insensitive), or -1.
  int Find(std::string_view name) const;

  uint8_t version = 0;
  uint32_t headerCount = 0;  // as read at open; the engine re-reads it from the file
  uint16_t headerLength = 0;
  uint16_t recordLength = 0;
  uint8_t tableFlags = 0;
  uint8_t codePage = 0;
  std::vector<FieldDesc> fields;  // every descriptor, hidden ones included
  std::vector<int> listed;        // positions in `fields` of the fields the engine reports
};

}  // namespace kest::db::engine
