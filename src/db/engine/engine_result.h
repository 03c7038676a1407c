// Result numbers of every table engine operation. Zero and the positive values are the xBase
// outcomes the database handle maps one by one; negative values are engine errors, which the
// handle treats as its generic engine failure. ResultText gives an operator-readable name.
#pragma once

namespace kest::db::engine {

inline constexpr int kOk = 0;
inline constexpr int kAfter = 2;     // seek: no exact match, positioned on the next key
inline constexpr int kEof = 3;       // end of the table passed (or empty table)
inline constexpr int kBof = 4;       // beginning passed; the handle stays on the first record
inline constexpr int kNotFound = 5;  // a named entry (tag) does not exist
inline constexpr int kUnique = 20;   // a unique tag would hold the same key twice
inline constexpr int kLocked = 50;   // record (or whole table) locked by another handle
inline constexpr int kNoTag = 80;    // seek without a selected tag

inline constexpr int kErrIo = -1;            // a read or write of the file failed
inline constexpr int kErrOpen = -2;          // the file does not exist or cannot be opened
inline constexpr int kErrFormat = -3;        // not a table this engine accepts
inline constexpr int kErrIndexCorrupt = -4;  // the structural index failed validation
inline constexpr int kErrNotLocked = -5;     // lock enforcement: the record is not locked here
inline constexpr int kErrTooLong = -6;       // text longer than the field; stored cut
inline constexpr int kErrReadOnly = -7;      // this table may not be changed (see Table)
inline constexpr int kErrArgument = -8;      // bad field index, name or expression
inline constexpr int kErrUnsupported = -9;   // a valid request the engine does not implement
inline constexpr int kErrBusy = -10;         // a short header/index lock stayed busy
inline constexpr int kErrNoRecord = -11;     // no current record, or record number out of range
inline constexpr int kErrFieldType = -12;    // the field's type cannot be read or written
inline constexpr int kErrOverflow = -13;     // number too wide for its field; stored as '*'
inline constexpr int kErrExists = -14;       // a tag or file of that name exists already

// A short English name of a result, for tools and test messages.
const char* ResultText(int result);

}  // namespace kest::db::engine
