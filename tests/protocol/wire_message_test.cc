/*
 * Checks that wire messages are built, parsed and read back correctly, from exact bytes of known
 * messages to truncated and random input. Build returns a message object and BuildInto appends the
 * same bytes to a buffer; both are held against hex rows, which are then parsed and read through
 * the getters. Parse takes over a buffer and either hands out a message or answers ErrBadMessage.
 * Input that may be refused lies in ExactStorage, and the truncated and random messages that are
 * accepted go through ExpectInBounds, which reads their fields.
 */
#include "protocol/wire_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "protocol/bad_messages.h"
#include "protocol/value_encoding.h"
#include "protocol/wire_bytes.h"

namespace kest::protocol {
namespace {

using testing::Bytes;
using testing::BytesOf;
using testing::Concat;
using testing::ExactStorage;
using testing::Hex;
using testing::kLogonReply;
using testing::ToHex;

Code ParseBytes(const Bytes& bytes, std::unique_ptr<WireMessage>& out) {
  return WireMessage::Parse(
      std::make_unique<NetBuffer>(bytes.data(), static_cast<std::int32_t>(bytes.size()), false),
      out);
}

std::vector<BString> RecipientsOf(const WireMessage& message) {
  std::vector<BString> names(static_cast<std::size_t>(message.RecipientCount()));
  for (std::int32_t i = 0; i < message.RecipientCount(); ++i) message.GetRecipient(i, names[i]);
  return names;
}

// Checks the positions of an accepted message against its bytes: every field
// lies inside, the content runs to the end.
void ExpectInBounds(WireMessage& message) {
  const NetBuffer& bytes = message.Bytes();
  EXPECT_EQ(message.ContentPosition() + message.ContentLength(), bytes.Length());
  EXPECT_GE(message.ContentLength(), 0);
  // A field of odd length is followed by a pad byte, so the content starts at an even offset
  // whatever the names are.
  EXPECT_EQ(message.ContentPosition() % 2, 0);
  // The text is thrown away; the calls matter because they touch the bytes of each field, where a
  // sanitizer reports a read outside the block.
  BString text;
  message.GetSubject(text);
  message.GetSender(text);
  for (std::int32_t i = 0; i < message.RecipientCount(); ++i) message.GetRecipient(i, text);
  WireMessage::Content content = message.ContentBytes();
  // The content is a view into the message and not a copy, which ContentIsRewrittenInPlace relies
  // on.
  EXPECT_EQ(content.data, bytes.Data() + message.ContentPosition());
}

struct Fields {
  Code errorCode;
  BString subject;
  BString sender;
  std::vector<BString> recipients;
  Bytes content;
};

// Build and BuildInto must both give the row's bytes, and those bytes must parse into the same
// answers. The length field leaves out the first 6 bytes: the empty message has 22 bytes and
// declares 0x10, which is 16.
TEST(WireMessageBuild, ProducesTheWireBytesAndParsesBack) {
  struct Row {
    const char* name;
    Fields fields;
    const char* hex;
  };
  // The two recipient rows differ only in the pad: "bob" takes 4 + 3 + 1 bytes and "bobb" 4 + 4.
  // Both messages have 40 bytes and declare 0x22, so a wrong pad shows as content shifted by one.
  const Row rows[] = {
      {"logon reply",
       {0, "Logon", "System", {"abc"}, Hex("00 03 00 00 00 03 61 62 63 00")},
       kLogonReply},
      {"all empty, no content",
       {0, "", "", {}, {}},
       "61 00 00 00 00 10 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00"},
      {"three-character recipient is padded before the content",
       {0, "s", "u", {"bob"}, Hex("00 01 00 00 00 05")},
       "61 00 00 00 00 22 | 00 00 00 00 | 00 00 00 01 73 00 | 00 00 00 01 75 00 |"
       "00 00 00 01 | 00 00 00 03 62 6F 62 00 | 00 01 00 00 00 05"},
      {"four-character recipient is not",
       {0, "s", "u", {"bobb"}, Hex("00 01 00 00 00 05")},
       "61 00 00 00 00 22 | 00 00 00 00 | 00 00 00 01 73 00 | 00 00 00 01 75 00 |"
       "00 00 00 01 | 00 00 00 04 62 6F 62 62 | 00 01 00 00 00 05"},
      {"error code and two recipients",
       {ErrBadUser, "Hi", "ann", {"@team", ""}, {}},
       "61 00 00 00 00 24 | 80 04 14 A3 | 00 00 00 02 48 69 | 00 00 00 03 61 6E 6E 00 |"
       "00 00 00 02 | 00 00 00 05 40 74 65 61 6D 00 | 00 00 00 00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Fields& f = row.fields;
    const Bytes expected = Hex(row.hex);
    NetBuffer content(f.content.data(), static_cast<std::int32_t>(f.content.size()), false);

    std::unique_ptr<WireMessage> built =
        WireMessage::Build(f.errorCode, f.subject, f.sender, f.recipients, content);
    EXPECT_EQ(ToHex(BytesOf(built->Bytes())), ToHex(expected));
    NetBuffer into;
    ASSERT_EQ(WireMessage::BuildInto(into, f.errorCode, f.subject, f.sender, f.recipients, content),
              kOk);
    EXPECT_EQ(ToHex(BytesOf(into)), ToHex(expected));

    // A built message and a parsed one answer alike.
    std::unique_ptr<WireMessage> parsed;
    ASSERT_EQ(ParseBytes(expected, parsed), kOk);
    for (WireMessage* m : {built.get(), parsed.get()}) {
      BString text;
      EXPECT_EQ(m->ErrorCode(), f.errorCode);
      m->GetSubject(text);
      EXPECT_EQ(text, f.subject);
      m->GetSender(text);
      EXPECT_EQ(text, f.sender);
      EXPECT_EQ(RecipientsOf(*m), f.recipients);
      EXPECT_EQ(m->ContentLength(), static_cast<std::int32_t>(f.content.size()));
      EXPECT_EQ(m->ContentPosition(),
                static_cast<std::int32_t>(expected.size() - f.content.size()));
      WireMessage::Content c = m->ContentBytes();
      EXPECT_EQ(Bytes(c.data, c.data + c.length), f.content);
    }
  }
}

// The position 42 is the sum of header 6, error code 4, subject 4 + 5 + 1, sender 4 + 6, count 4
// and recipient 4 + 3 + 1.
TEST(WireMessageParse, LogonReplyFieldPositions) {
  std::unique_ptr<WireMessage> message;
  ASSERT_EQ(ParseBytes(Hex(kLogonReply), message), kOk);
  EXPECT_TRUE(message->SubjectEquals("Logon"));
  EXPECT_EQ(message->RecipientCount(), 1);
  EXPECT_TRUE(message->RecipientEquals(0, "abc"));
  EXPECT_EQ(message->ContentPosition(), 42);
  EXPECT_EQ(message->ContentLength(), 10);
  // The reader borrows the message's bytes, so the message must stay alive while values are read.
  NetBuffer reader(message->ContentBytes().data, message->ContentBytes().length, true);
  BString movie;
  ASSERT_EQ(GetStringValue(reader, movie), kOk);
  EXPECT_EQ(movie, BString("abc"));
}

// Names of 2, 3 and 4 characters put padded and unpadded fields before the content. The content
// itself gets no pad: with size 1 its reported length stays 1.
TEST(WireMessageBuild, MessageLengthIsTotalSizeMinusSix) {
  // Sizes on both sides of the buffer's inline capacity.
  for (std::int32_t size : {0, 1, 2, 95, 96, 97, 200, 5000}) {
    SCOPED_TRACE(size);
    Bytes bytes(static_cast<std::size_t>(size), 0x5A);
    NetBuffer content(bytes.data(), size, false);
    std::unique_ptr<WireMessage> message =
        WireMessage::Build(0, "subject", "sender", {"r1", "r22", "r333"}, content);
    const NetBuffer& out = message->Bytes();
    EXPECT_EQ(out.DeclaredMessageLength(), out.Length() - 6);
    EXPECT_TRUE(out.HasCompleteMessage());
    EXPECT_EQ(message->ContentLength(), size);
    EXPECT_EQ(message->RecipientCount(), 3);
  }
}

// With 2 of 8 bytes read, Build takes the remaining 6 and leaves out AA BB, while BuildInto takes
// all 8. The two are not interchangeable for a partly read buffer.
TEST(WireMessageBuild, ContentSourceReadPositionMarksTheContent) {
  const Bytes bytes = Hex("AA BB 00 01 00 00 00 07");
  NetBuffer source(bytes.data(), 8, false);
  source.SetReadPos(2);

  std::unique_ptr<WireMessage> message = WireMessage::Build(0, "s", "u", {"x"}, source);
  WireMessage::Content c = message->ContentBytes();
  EXPECT_EQ(ToHex(Bytes(c.data, c.data + c.length)), ToHex(Hex("00 01 00 00 00 07")));

  // A reply takes the whole content buffer, whatever has been read of it.
  NetBuffer reply;
  ASSERT_EQ(WireMessage::BuildInto(reply, 0, "s", "u", {"x"}, source), kOk);
  std::unique_ptr<WireMessage> parsed;
  ASSERT_EQ(ParseBytes(BytesOf(reply), parsed), kOk);
  EXPECT_EQ(parsed->ContentLength(), 8);

  // A position past the 8 bytes leaves nothing to take, which gives empty content and not a
  // failure.
  source.SetReadPos(100);
  EXPECT_EQ(WireMessage::Build(0, "s", "u", {"x"}, source)->ContentLength(), 0);
}

// TakeMessage has to cut off exactly one message by its declared length; otherwise the second
// would start at the wrong byte and the stream would not end empty.
TEST(WireMessageBuildInto, AppendsOneWholeMessageAfterAnother) {
  NetBuffer content;
  ASSERT_EQ(PutIntegerValue(content, 1), kOk);
  NetBuffer stream;
  ASSERT_EQ(WireMessage::BuildInto(stream, 0, "first", "System", {"abc"}, content), kOk);
  ASSERT_EQ(WireMessage::BuildInto(stream, 0, "second", "System", {"abc"}, content), kOk);

  for (const char* subject : {"first", "second"}) {
    SCOPED_TRACE(subject);
    ASSERT_TRUE(stream.HasCompleteMessage());
    std::unique_ptr<WireMessage> message;
    ASSERT_EQ(WireMessage::Parse(stream.TakeMessage(), message), kOk);
    EXPECT_TRUE(message->SubjectEquals(subject));
  }
  EXPECT_EQ(stream.Length(), 0);
}

// Pads go by even positions, so a buffer that already holds one byte is refused. So is a buffer
// named as both source and destination, whose content would change while it is read.
TEST(WireMessageBuildInto, RefusesWhatWouldMisplaceThePads) {
  NetBuffer content;
  ASSERT_EQ(PutIntegerValue(content, 1), kOk);
  NetBuffer odd;
  ASSERT_EQ(odd.PutByte(0), kOk);
  EXPECT_EQ(WireMessage::BuildInto(odd, 0, "s", "u", {}, content), ErrFailed);
  EXPECT_EQ(WireMessage::BuildInto(content, 0, "s", "u", {}, content), ErrFailed);
}

// "Log" and "Logons" against "Logon" catch a comparison that stops at the shorter text, and
// "Systen" one that leaves out the last character.
TEST(WireMessage, KeywordComparisonsAreWholeFieldAndCaseSensitive) {
  struct Row {
    const char* field;
    const char* keyword;
    bool equal;
  };
  const Row rows[] = {
      {"Logon", "Logon", true},   {"Log", "Logon", false},     {"Logons", "Logon", false},
      {"logon", "Logon", false},  {"", "System", false},       {"", "", true},
      {"System", "System", true}, {"Systen", "System", false},
  };
  NetBuffer none;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.field) + " vs " + row.keyword);
    std::unique_ptr<WireMessage> message =
        WireMessage::Build(0, row.field, row.field, {row.field}, none);
    EXPECT_EQ(message->SubjectEquals(row.keyword), row.equal);
    EXPECT_EQ(message->SenderEquals(row.keyword), row.equal);
    EXPECT_EQ(message->RecipientEquals(0, row.keyword), row.equal);
  }
}

TEST(WireMessage, RecipientIndexOutOfRangeIsIgnored) {
  NetBuffer none;
  std::unique_ptr<WireMessage> message = WireMessage::Build(0, "s", "u", {"System", "bob"}, none);
  for (std::int32_t i : {-1, 2, 3, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(i);
    BString out("kept");
    message->GetRecipient(i, out);
    EXPECT_EQ(out, BString("kept"));
    EXPECT_FALSE(message->RecipientEquals(i, "System"));
  }
  BString out;
  message->GetRecipient(1, out);
  EXPECT_EQ(out, BString("bob"));
}

TEST(WireMessage, ContentIsRewrittenInPlace) {
  std::unique_ptr<WireMessage> message;
  ASSERT_EQ(ParseBytes(Hex(kLogonReply), message), kOk);
  WireMessage::Content c = message->ContentBytes();
  // Writing through the view changes the message itself. The bytes before position 42 must stay as
  // they were, so the recipient still matches.
  for (std::int32_t i = 0; i < c.length; ++i) c.data[i] ^= 0xFF;
  Bytes after = BytesOf(message->Bytes());
  Bytes expected = Hex(kLogonReply);
  for (std::size_t i = 42; i < expected.size(); ++i) expected[i] ^= 0xFF;
  EXPECT_EQ(ToHex(after), ToHex(expected));
  EXPECT_TRUE(message->RecipientEquals(0, "abc"));
}

// Each row breaks the logon reply (or a message made for the row) in one way.
TEST(WireMessageParse, RefusesMalformedMessages) {
  for (const auto& [name, bytes] : testing::BadMessageRows()) {
    SCOPED_TRACE(name);
    // Declared before the message and so destroyed after it; the buffer given to Parse only
    // borrows this block.
    ExactStorage storage(bytes);
    std::unique_ptr<WireMessage> message;
    EXPECT_EQ(WireMessage::Parse(storage.Buffer(), message), ErrBadMessage);
    EXPECT_EQ(message, nullptr);
  }
  std::unique_ptr<WireMessage> message;
  EXPECT_EQ(WireMessage::Parse(nullptr, message), ErrBadMessage);
}

TEST(WireMessageParse, AcceptsRecipientsFillingTheRestExactly) {
  // Three empty recipients take exactly the 12 bytes after the count.
  ExactStorage storage(
      Hex("61 00 00 00 00 1C | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 |"
          "00 00 00 03 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00"));
  std::unique_ptr<WireMessage> message;
  ASSERT_EQ(WireMessage::Parse(storage.Buffer(), message), kOk);
  EXPECT_EQ(message->RecipientCount(), 3);
  EXPECT_EQ(message->ContentLength(), 0);
  // The third length field fills bytes 30 to 33 of 34, so this recipient's text would start just
  // past the block. The length 0 has to settle the comparison.
  EXPECT_FALSE(message->RecipientEquals(2, "System"));
}

// A message larger than the inline capacity, so that its prefixes straddle it.
Bytes LongMessage() {
  NetBuffer content;
  // EXPECT, since a fatal ASSERT returns without a value and cannot be used in a function that has
  // a result.
  EXPECT_EQ(PutStringListValue(content, {"a movie name", "a user", "and a password"}), kOk);
  std::unique_ptr<WireMessage> message = WireMessage::Build(
      0, "A subject of some length", "sender", {"bob", "@team", "", "System"}, content);
  return BytesOf(message->Bytes());
}

TEST(WireMessageParse, EveryPrefixIsRefusedOrReadInBounds) {
  const Bytes whole = LongMessage();
  std::unique_ptr<WireMessage> reference;
  ASSERT_EQ(ParseBytes(whole, reference), kOk);
  const std::size_t contentPosition = static_cast<std::size_t>(reference->ContentPosition());
  ASSERT_GT(whole.size(), 128u);

  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    NetBuffer receive;
    ASSERT_EQ(receive.PutBytes(prefix.data(), static_cast<std::int32_t>(n)), kOk);
    EXPECT_FALSE(receive.HasCompleteMessage());

    // As cut: the declared length no longer matches.
    ExactStorage cut(prefix);
    std::unique_ptr<WireMessage> message;
    EXPECT_EQ(WireMessage::Parse(cut.Buffer(), message), ErrBadMessage);

    // With the declared length made to match, only the fields can tell.
    if (n < 6) continue;
    // The big-endian length at offset 2 leaves out the 6 header bytes, so a cut to 50 bytes
    // declares 44. A cut below 6 bytes has no whole length field to patch.
    testing::PatchInt32(prefix, 2, static_cast<std::uint32_t>(n - 6));
    ExactStorage patched(prefix);
    Code code = WireMessage::Parse(patched.Buffer(), message);
    // A cut before the content loses part of a length, a name or the count. From there on only
    // content is missing: a cut exactly at its start gives length 0 with all recipients intact.
    if (n < contentPosition) {
      EXPECT_EQ(code, ErrBadMessage);
    } else {
      ASSERT_EQ(code, kOk);
      ExpectInBounds(*message);
      EXPECT_EQ(message->ContentLength(), static_cast<std::int32_t>(n - contentPosition));
      EXPECT_EQ(RecipientsOf(*message), RecipientsOf(*reference));
    }
  }
}

TEST(WireMessageParse, RandomAndMutatedBytesStayInBounds) {
  // Each run draws a new seed, and the trace prints it on failure. mt19937 repeats its sequence
  // for the same seed, so setting it here repeats the run.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const Bytes valid = LongMessage();
  auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  int accepted = 0;

  for (int round = 0; round < 4000; ++round) {
    Bytes bytes;
    if (round % 2 == 0) {
      // Random bodies behind a frame header that matches their length, with
      // small numbers often enough to pass the first checks.
      bytes.resize(6 + below(160));
      for (std::size_t i = 6; i < bytes.size(); ++i) {
        bytes[i] = below(3) == 0 ? static_cast<std::uint8_t>(random())
                                 : static_cast<std::uint8_t>(below(4));
      }
    } else {
      bytes = valid;
      for (std::uint32_t k = below(4) + 1; k > 0; --k) {
        bytes[6 + below(static_cast<std::uint32_t>(bytes.size() - 6))] =
            static_cast<std::uint8_t>(random());
      }
      // below(size - 5) gives at most size - 6, so the new size runs from 6 to the full size and a
      // round may keep the whole message.
      bytes.resize(6 + below(static_cast<std::uint32_t>(bytes.size() - 5)));
    }
    bytes[0] = 0x61;
    bytes[1] = 0x00;
    testing::PatchInt32(bytes, 2, static_cast<std::uint32_t>(bytes.size() - 6));

    ExactStorage storage(bytes);
    std::unique_ptr<WireMessage> message;
    Code code = WireMessage::Parse(storage.Buffer(), message);
    if (code == kOk) {
      ++accepted;
      ExpectInBounds(*message);
    } else {
      ASSERT_EQ(code, ErrBadMessage) << ToHex(bytes);
      EXPECT_EQ(message, nullptr);
    }
  }
  // Both outcomes must have been reached for the rounds to mean anything.
  EXPECT_GT(accepted, 100);
  EXPECT_LT(accepted, 3900);
}

}  // namespace
}  // namespace kest::protocol
