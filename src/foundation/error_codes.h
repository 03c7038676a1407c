// The system's result codes. Every operation that can fail reports one 32-bit
// code: 0 for success, otherwise one of the values below. The same values travel
// to clients in a reply's errorCode field, so they are part of the protocol and
// never change. Values between them that are not listed are never produced.
#pragma once

#include <cstdint>

namespace kest {

using Code = std::int32_t;

inline constexpr Code kOk = 0;

inline constexpr Code ErrNoMovie = static_cast<Code>(0x800414A0u);
inline constexpr Code ErrFailed = static_cast<Code>(0x800414A1u);
inline constexpr Code ErrMovieRefused = static_cast<Code>(0x800414A2u);
inline constexpr Code ErrBadUser = static_cast<Code>(0x800414A3u);
inline constexpr Code ErrBadPassword = static_cast<Code>(0x800414A4u);
inline constexpr Code ErrMovieFull = static_cast<Code>(0x800414A7u);
inline constexpr Code ErrBadName = static_cast<Code>(0x800414A8u);
inline constexpr Code ErrNetStart = static_cast<Code>(0x800414A9u);
inline constexpr Code ErrNet = static_cast<Code>(0x800414AAu);
inline constexpr Code ErrArgCount = static_cast<Code>(0x800414ADu);
inline constexpr Code ErrNoMemory = static_cast<Code>(0x800414AEu);
inline constexpr Code ErrBufferFull = static_cast<Code>(0x800414B0u);
inline constexpr Code ErrBadMessage = static_cast<Code>(0x800414B1u);
inline constexpr Code ErrIdle = static_cast<Code>(0x800414B3u);
inline constexpr Code ErrServiceFailed = static_cast<Code>(0x800414B4u);
inline constexpr Code ErrConnectionLost = static_cast<Code>(0x800414B5u);
inline constexpr Code ErrInternal = static_cast<Code>(0x800414BBu);
inline constexpr Code ErrJoinGroup = static_cast<Code>(0x800414BCu);
inline constexpr Code ErrLeaveGroup = static_cast<Code>(0x800414BDu);
inline constexpr Code ErrBadGroupName = static_cast<Code>(0x800414BEu);
inline constexpr Code ErrUnknownCommand = static_cast<Code>(0x800414BFu);
inline constexpr Code ErrLevel = static_cast<Code>(0x800414C0u);
inline constexpr Code ErrDatabase = static_cast<Code>(0x800414C1u);
inline constexpr Code ErrConfig = static_cast<Code>(0x800414C2u);
inline constexpr Code ErrNoDatabaseForList = static_cast<Code>(0x800414C4u);
inline constexpr Code ErrRecordLocked = static_cast<Code>(0x800414C7u);
inline constexpr Code ErrDuplicateKey = static_cast<Code>(0x800414C8u);
inline constexpr Code ErrNoRecord = static_cast<Code>(0x800414C9u);
inline constexpr Code ErrNotFound = static_cast<Code>(0x800414CAu);
inline constexpr Code ErrEndOfTable = static_cast<Code>(0x800414CBu);
inline constexpr Code ErrNoMatch = static_cast<Code>(0x800414CCu);
inline constexpr Code ErrNoTag = static_cast<Code>(0x800414CDu);
inline constexpr Code ErrNoDatabase = static_cast<Code>(0x800414CEu);
inline constexpr Code ErrNoConfigFile = static_cast<Code>(0x800414CFu);
inline constexpr Code ErrNotLocked = static_cast<Code>(0x800414D0u);

// The symbolic name of a code ("ErrBadMessage"), or nullptr for 0 and for values
// that are not system codes. For tools and tests that print codes readably.
const char* CodeName(Code code);

}  // namespace kest
