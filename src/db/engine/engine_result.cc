/*
 * Turns a result number into a fixed English text through one switch; the texts are string
 * literals, so the returned pointer stays valid for the whole run and must not be freed.
 */
#include "db/engine/engine_result.h"

namespace kest::db::engine {

const char* ResultText(int result) {
  switch (result) {
    case kOk:
      return "success";
    case kAfter:
      return "no exact match";
    case kEof:
      return "end of table";
    case kBof:
      return "beginning of table";
    case kNotFound:
      return "not found";
    case kUnique:
      return "unique key would repeat";
    case kLocked:
      return "locked by another handle";
    case kNoTag:
      return "no tag selected";
    case kErrIo:
      return "file read or write failed";
    case kErrOpen:
      return "cannot open file";
    case kErrFormat:
      return "not a supported table";
    case kErrIndexCorrupt:
      return "index file is damaged";
    case kErrNotLocked:
      return "record is not locked";
    case kErrTooLong:
      return "text longer than the field";
    case kErrReadOnly:
      return "table cannot be changed";
    case kErrArgument:
      return "bad argument";
    case kErrUnsupported:
      return "not supported";
    case kErrBusy:
      return "file busy";
    case kErrNoRecord:
      return "no such record";
    case kErrFieldType:
      return "field type not readable or writable";
    case kErrOverflow:
      return "number too wide for the field";
    case kErrExists:
      return "already exists";
    // A number without a case, such as 1 or -15, ends here, so the result is never null. A
    // constant newly added to the header reads as this text until it gets its own case.
    default:
      return "engine error";
  }
}

}  // namespace kest::db::engine
