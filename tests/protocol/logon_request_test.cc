/*
 * Builds logon requests into a stream, takes them off again as a receiver would and opens the
 * content with DecryptLogonContent. The header travels readable; only the content, a list of
 * movie, user and password, is enciphered. Deciphering overwrites the message's own bytes, so
 * anything checked about the enciphered form has to come first.
 */
#include "protocol/logon_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "protocol/value_encoding.h"
#include "protocol/wire_bytes.h"

namespace kest::protocol {
namespace {

using testing::Bytes;
using testing::BytesOf;
using testing::Hex;
using testing::ToHex;

// A function that returns a value cannot use ASSERT, so a failed parse may still return null and
// callers check for it.
std::unique_ptr<WireMessage> Receive(NetBuffer& stream) {
  EXPECT_TRUE(stream.HasCompleteMessage());
  std::unique_ptr<WireMessage> message;
  EXPECT_EQ(WireMessage::Parse(stream.TakeMessage(), message), kOk);
  return message;
}

TEST(LogonRequest, DefaultKeyIsTwentyCharacters) {
  EXPECT_EQ(BString(kDefaultEncryptionKey).Length(), 20);
}

TEST(LogonRequest, ServerSideReadsBackWhatTheClientSent) {
  struct Row {
    const char* movie;
    const char* user;
    const char* password;
    const char* key;
  };
  const Row rows[] = {
      {"chat", "abc", "secret", kDefaultEncryptionKey},
      {"m", "", "", kDefaultEncryptionKey},
      {"a longer movie name", "user with spaces", "a password of some thirty chars",
       "abcQuartz lantern plume"},
      {"chat", "abc", "pw", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.movie) + "/" + row.user + "/" + row.key);
    NetBuffer stream;
    ASSERT_EQ(BuildLogonRequest(stream, row.movie, row.user, row.password, row.key), kOk);
    std::unique_ptr<WireMessage> message = Receive(stream);
    ASSERT_NE(message, nullptr);

    EXPECT_TRUE(message->SubjectEquals("Logon"));
    ASSERT_EQ(message->RecipientCount(), 1);
    EXPECT_TRUE(message->RecipientEquals(0, "System"));
    BString sender;
    message->GetSender(sender);
    EXPECT_EQ(sender, BString(row.user));
    EXPECT_EQ(message->ErrorCode(), kOk);

    NetBuffer plain;
    ASSERT_EQ(PutStringListValue(plain, {row.movie, row.user, row.password}), kOk);
    // Points into the message rather than at a copy, so the last check of this loop sees the
    // deciphered bytes through it.
    WireMessage::Content content = message->ContentBytes();
    // The cipher adds no padding, so the length matches the plain list exactly.
    ASSERT_EQ(content.length, plain.Length());
    EXPECT_NE(std::memcmp(content.data, plain.Data(), content.length), 0);

    std::vector<BString> credentials;
    ASSERT_EQ(DecryptLogonContent(*message, row.key, credentials), kOk);
    EXPECT_EQ(credentials, (std::vector<BString>{row.movie, row.user, row.password}));
    // Deciphered inside the message itself.
    EXPECT_EQ(ToHex(Bytes(content.data, content.data + content.length)), ToHex(BytesOf(plain)));
  }
}

TEST(LogonRequest, HeaderAsTheServerExpectsIt) {
  NetBuffer stream;
  ASSERT_EQ(BuildLogonRequest(stream, "chat", "abc", "secret", kDefaultEncryptionKey), kOk);
  // List of three strings: 6 + 10 + 10 + 12 bytes of content.
  const Bytes header = Hex(
      "61 00 00 00 00 4A | 00 00 00 00 | 00 00 00 05 4C 6F 67 6F 6E 00 | 00 00 00 03 61 62 63 00 |"
      "00 00 00 01 | 00 00 00 06 53 79 73 74 65 6D");
  Bytes bytes = BytesOf(stream);
  // The length field 4A is 74: 36 header bytes after the first six, plus 38 of content. The
  // content is only counted here, as its bytes are enciphered.
  ASSERT_EQ(bytes.size(), header.size() + 38);
  EXPECT_EQ(ToHex(Bytes(bytes.begin(), bytes.begin() + header.size())), ToHex(header));
}

TEST(LogonRequest, WrongKeyDoesNotYieldTheCredentials) {
  NetBuffer stream;
  ASSERT_EQ(BuildLogonRequest(stream, "chat", "abc", "secret", kDefaultEncryptionKey), kOk);
  std::unique_ptr<WireMessage> message = Receive(stream);
  ASSERT_NE(message, nullptr);
  std::vector<BString> credentials;
  Code code = DecryptLogonContent(*message, "Quartz lantern plumE", credentials);
  // Garbage may fail to parse or may happen to parse as other texts. Either is fine, so only
  // success with the true credentials is ruled out.
  EXPECT_FALSE(code == kOk && credentials == (std::vector<BString>{"chat", "abc", "secret"}));
}

TEST(LogonRequest, CipherIsItsOwnInverse) {
  // Fourteen bytes, one full cipher block and part of a second.
  Bytes bytes = Hex("00 07 00 00 00 01 00 03 00 00 00 01 61 00");
  const Bytes original = bytes;
  ApplyLogonCipher("k", bytes.data(), static_cast<std::int32_t>(bytes.size()));
  EXPECT_NE(bytes, original);
  // Restores the bytes only because each call starts the keystream anew.
  ApplyLogonCipher("k", bytes.data(), static_cast<std::int32_t>(bytes.size()));
  EXPECT_EQ(bytes, original);
}

}  // namespace
}  // namespace kest::protocol
