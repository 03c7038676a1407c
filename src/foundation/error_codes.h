// The system's result codes. Every operation that can fail reports one 32-bit
// code: 0 for success, otherwise one of the values below. The same values travel
// to clients in a reply's errorCode field, so they are part of the protocol and
// never change. Values between them that are not listed are never produced.
// Each code's comment says when it is returned.
#pragma once

#include <cstdint>

namespace kest {

using Code = std::int32_t;

// Success.
inline constexpr Code kOk = 0;

// The sender is not logged on where a message must be relayed or dispatched.
inline constexpr Code ErrNoMovie = static_cast<Code>(0x800414A0u);
// A failure without a code of its own: the catch-all of most operations.
inline constexpr Code ErrFailed = static_cast<Code>(0x800414A1u);
// Logon to a movie the allowed set refuses or whose file cannot be read.
inline constexpr Code ErrMovieRefused = static_cast<Code>(0x800414A2u);
// Logon: name taken from another address or not in the user table; no such user.
inline constexpr Code ErrBadUser = static_cast<Code>(0x800414A3u);
// Logon: the stored password is not the one given (nor the wildcard).
inline constexpr Code ErrBadPassword = static_cast<Code>(0x800414A4u);
// Logon: the movie already holds as many users as its connection limit.
inline constexpr Code ErrMovieFull = static_cast<Code>(0x800414A7u);
// A name of the wrong kind: not a string or symbol, no such field, empty.
inline constexpr Code ErrBadName = static_cast<Code>(0x800414A8u);
// The socket layer cannot be started, or the listener is missing.
inline constexpr Code ErrNetStart = static_cast<Code>(0x800414A9u);
// A receive failed, the peer closed, or the listener cannot be made or armed.
inline constexpr Code ErrNet = static_cast<Code>(0x800414AAu);
// A database command got the wrong number of names or pairs.
inline constexpr Code ErrArgCount = static_cast<Code>(0x800414ADu);
// No memory, a buffer cannot grow, or a length claims more than is there.
inline constexpr Code ErrNoMemory = static_cast<Code>(0x800414AEu);
// An append that may not grow the buffer would pass its capacity.
inline constexpr Code ErrBufferFull = static_cast<Code>(0x800414B0u);
// A message or value of the wrong form (frame mark, logon, senderID, type).
inline constexpr Code ErrBadMessage = static_cast<Code>(0x800414B1u);
// The user was silent longer than the idle limit and is dropped.
inline constexpr Code ErrIdle = static_cast<Code>(0x800414B3u);
// A failure without a code while a connection is serviced or joins a movie.
inline constexpr Code ErrServiceFailed = static_cast<Code>(0x800414B4u);
// Sending found the connection reset; the catch-all of delivery.
inline constexpr Code ErrConnectionLost = static_cast<Code>(0x800414B5u);
// A failure without a code at start-up, logon, in movies, groups, commands.
inline constexpr Code ErrInternal = static_cast<Code>(0x800414BBu);
// JoinGroup refused: the group is full or no group users may join.
inline constexpr Code ErrJoinGroup = static_cast<Code>(0x800414BCu);
// LeaveGroup refused: no such group, not a member, or "@AllUsers".
inline constexpr Code ErrLeaveGroup = static_cast<Code>(0x800414BDu);
// A group name that is empty, lacks the "@", or is "@AllUsers" where barred.
inline constexpr Code ErrBadGroupName = static_cast<Code>(0x800414BEu);
// A message to "System" whose subject names no command.
inline constexpr Code ErrUnknownCommand = static_cast<Code>(0x800414BFu);
// The user's level is below the command's or the field's level.
inline constexpr Code ErrLevel = static_cast<Code>(0x800414C0u);
// A database failure: no such database, no copy, engine or open failure.
inline constexpr Code ErrDatabase = static_cast<Code>(0x800414C1u);
// A configuration line that cannot be used, or a log file that cannot open.
inline constexpr Code ErrConfig = static_cast<Code>(0x800414C2u);
// A field-list command without a selected database.
inline constexpr Code ErrNoDatabaseForList = static_cast<Code>(0x800414C4u);
// The record is locked by another user.
inline constexpr Code ErrRecordLocked = static_cast<Code>(0x800414C7u);
// A unique key would repeat.
inline constexpr Code ErrDuplicateKey = static_cast<Code>(0x800414C8u);
// LockRecord without a current record.
inline constexpr Code ErrNoRecord = static_cast<Code>(0x800414C9u);
// The table engine found no such entry.
inline constexpr Code ErrNotFound = static_cast<Code>(0x800414CAu);
// A move passed the end or the beginning of the table.
inline constexpr Code ErrEndOfTable = static_cast<Code>(0x800414CBu);
// A seek found no matching record.
inline constexpr Code ErrNoMatch = static_cast<Code>(0x800414CCu);
// An operation that needs a selected tag found none.
inline constexpr Code ErrNoTag = static_cast<Code>(0x800414CDu);
// A database command (but SelectDatabase, the field lists) with none selected.
inline constexpr Code ErrNoDatabase = static_cast<Code>(0x800414CEu);
// A configuration file cannot be opened (fatal only for the server's own).
inline constexpr Code ErrNoConfigFile = static_cast<Code>(0x800414CFu);
// SetFields, DeleteRecord or RecallRecord without holding the record lock.
inline constexpr Code ErrNotLocked = static_cast<Code>(0x800414D0u);

// The symbolic name of a code ("ErrBadMessage"), or nullptr for 0 and for values
// that are not system codes. For tools and tests that print codes readably.
const char* CodeName(Code code);

}  // namespace kest
