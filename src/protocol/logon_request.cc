/*
 * Builds and opens logon requests around one shared cipher step. The builder encodes the three
 * strings, enciphers them and wraps them in a message; the reader reverses this, deciphering
 * before it parses the list.
 */
#include "protocol/logon_request.h"

#include "foundation/s_exception.h"
#include "protocol/blowfish_cipher.h"
#include "protocol/value_encoding.h"

namespace kest::protocol {

void ApplyLogonCipher(const BString& key, std::uint8_t* bytes, std::int32_t n) {
  BlowfishCipher cipher;
  cipher.SetKey(key);
  cipher.Decrypt(bytes, bytes, n);
}

Code BuildLogonRequest(NetBuffer& out, const BString& movie, const BString& user,
                       const BString& password, const BString& key) {
  return Guarded(ErrFailed, [&] {
    NetBuffer content;
    ThrowIfFailed(PutStringListValue(content, {movie, user, password}));
    // The list's tags and lengths are enciphered too, and the length stays the same.
    ApplyLogonCipher(key, content.Data(), content.Length());
    ThrowIfFailed(WireMessage::BuildInto(out, kOk, kLogonSubject, user, {kSystemName}, content));
  });
}

Code DecryptLogonContent(WireMessage& message, const BString& key, std::vector<BString>& out) {
  return Guarded(ErrFailed, [&] {
    WireMessage::Content content = message.ContentBytes();
    // This overwrites the message's own bytes, so a second call with the same key would encipher
    // them again.
    ApplyLogonCipher(key, content.data, content.length);
    NetBuffer reader(content.data, content.length, true);
    ThrowIfFailed(GetStringListValue(reader, out));
  });
}

}  // namespace kest::protocol
