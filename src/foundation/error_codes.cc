/*
 * Turns result codes into their symbolic names through a single switch, with no state and no
 * allocation.
 */
#include "foundation/error_codes.h"

namespace kest {

// The names are string literals, so the pointer stays valid for the whole run and the caller must
// not free it. Each case label needs a distinct value, or the switch does not compile.
const char* CodeName(Code code) {
  switch (code) {
    case ErrNoMovie:
      return "ErrNoMovie";
    case ErrFailed:
      return "ErrFailed";
    case ErrMovieRefused:
      return "ErrMovieRefused";
    case ErrBadUser:
      return "ErrBadUser";
    case ErrBadPassword:
      return "ErrBadPassword";
    case ErrMovieFull:
      return "ErrMovieFull";
    case ErrBadName:
      return "ErrBadName";
    case ErrNetStart:
      return "ErrNetStart";
    case ErrNet:
      return "ErrNet";
    case ErrArgCount:
      return "ErrArgCount";
    case ErrNoMemory:
      return "ErrNoMemory";
    case ErrBufferFull:
      return "ErrBufferFull";
    case ErrBadMessage:
      return "ErrBadMessage";
    case ErrIdle:
      return "ErrIdle";
    case ErrServiceFailed:
      return "ErrServiceFailed";
    case ErrConnectionLost:
      return "ErrConnectionLost";
    case ErrInternal:
      return "ErrInternal";
    case ErrJoinGroup:
      return "ErrJoinGroup";
    case ErrLeaveGroup:
      return "ErrLeaveGroup";
    case ErrBadGroupName:
      return "ErrBadGroupName";
    case ErrUnknownCommand:
      return "ErrUnknownCommand";
    case ErrLevel:
      return "ErrLevel";
    case ErrDatabase:
      return "ErrDatabase";
    case ErrConfig:
      return "ErrConfig";
    case ErrNoDatabaseForList:
      return "ErrNoDatabaseForList";
    case ErrRecordLocked:
      return "ErrRecordLocked";
    case ErrDuplicateKey:
      return "ErrDuplicateKey";
    case ErrNoRecord:
      return "ErrNoRecord";
    case ErrNotFound:
      return "ErrNotFound";
    case ErrEndOfTable:
      return "ErrEndOfTable";
    case ErrNoMatch:
      return "ErrNoMatch";
    case ErrNoTag:
      return "ErrNoTag";
    case ErrNoDatabase:
      return "ErrNoDatabase";
    case ErrNoConfigFile:
      return "ErrNoConfigFile";
    case ErrNotLocked:
      return "ErrNotLocked";
    // Codes without a case, kOk among them, give null, so callers must check before printing the
    // result as a C string. A BString built from that null is simply empty. A new code needs its
    // own case above; without one it compiles and ends up here.
    default:
      return nullptr;
  }
}

}  // namespace kest
