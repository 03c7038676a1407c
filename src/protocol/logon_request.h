// The logon request, both ends of it. A client sends subject "Logon" to the one
// recipient "System", its user name as senderID, and as content a List of three
// String values (movie, user, password) enciphered as one stream under the key
// it shares with the server. The server deciphers that content in place, inside
// the received message, and reads it back as a list of strings.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/b_string.h"
#include "foundation/error_codes.h"
#include "foundation/net_buffer.h"
#include "protocol/wire_message.h"

namespace kest::protocol {

// The key both ends use when none is configured (20 characters).
inline constexpr char kDefaultEncryptionKey[] = "Quartz lantern plume";
inline constexpr char kLogonSubject[] = "Logon";
inline constexpr char kSystemName[] = "System";

// Runs a freshly keyed cipher once over bytes[0..n), in place: enciphers plain
// content and deciphers enciphered content alike.
void ApplyLogonCipher(const BString& key, std::uint8_t* bytes, std::int32_t n);

// Appends the whole request message at out's end (out's length must be even).
// On failure out holds a partial message and is to be discarded.
[[nodiscard]] Code BuildLogonRequest(NetBuffer& out, const BString& movie, const BString& user,
                                     const BString& password, const BString& key);

// Deciphers the message's content in place and appends the strings it holds to
// out, with the reading codes of GetStringListValue (a single string is a list
// of one). Whether there are exactly three is the caller's question.
[[nodiscard]] Code DecryptLogonContent(WireMessage& message, const BString& key,
                                       std::vector<BString>& out);

}  // namespace kest::protocol
