// WireMessage: one protocol message. It owns the buffer with the message's
// bytes and records where each field lies in it; the accessors read through
// those positions, so nothing is copied. The header bytes never change while
// the message lives, which keeps the positions valid; the content may be
// rewritten in place (logon content is deciphered inside the received message)
// until the buffer is shared (SharedBuffer): from then on it is not written.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/b_string.h"
#include "foundation/error_codes.h"
#include "foundation/net_buffer.h"

namespace kest::protocol {

// Offset  Size         Field
//  0      1            frame mark 0x61
//  1      1            frame mark 0x00
//  2      4            messageLength: bytes after this field (total size - 6)
//  6      4            errorCode
// 10      4 + n (+1)   subject, wire string (one zero pad byte after odd n)
//  ..     4 + n (+1)   senderID, wire string
//  ..     4            recipient count k, signed
//  ..     k strings    recipients, wire strings
//  ..     rest         content: one typed value, to the end of the message
// Every field starts at an even offset.
class WireMessage {
 public:
  static constexpr std::int32_t kErrorCodePosition = 6;
  static constexpr std::int32_t kSubjectPosition = 10;

  struct Content {
    std::uint8_t* data;
    std::int32_t length;
  };

  // A new message whose content is the unread part of contentSource (from its
  // read position to its length). Throws SException with the failing step's
  // code (ErrNoMemory when the buffer cannot grow).
  static std::unique_ptr<WireMessage> Build(Code errorCode, const BString& subject,
                                            const BString& senderID,
                                            const std::vector<BString>& recipients,
                                            const NetBuffer& contentSource);
  // The same bytes appended at out's end, with the whole of content (read
  // position ignored) as the content: how replies are made without a message
  // object. ErrFailed when out's length is odd (the pads would fall wrong) or
  // content is out itself. On failure out holds a partial message; discard it.
  [[nodiscard]] static Code BuildInto(NetBuffer& out, Code errorCode, const BString& subject,
                                      const BString& senderID,
                                      const std::vector<BString>& recipients,
                                      const NetBuffer& content);
  // Takes buffer, which holds exactly one whole message, and locates its
  // fields. ErrBadMessage, out null, when the frame marks are wrong, the
  // declared length is not the buffer's, a string's length (or its pad byte)
  // runs past the message, or the recipient count is negative or larger than a
  // quarter of the bytes after it.
  [[nodiscard]] static Code Parse(std::unique_ptr<NetBuffer> buffer,
                                  std::unique_ptr<WireMessage>& out);

  WireMessage(const WireMessage&) = delete;
  WireMessage& operator=(const WireMessage&) = delete;

  Code ErrorCode() const;
  void GetSubject(BString& out) const;
  void GetSender(BString& out) const;
  // Same byte count and same bytes, case-sensitive.
  bool SubjectEquals(const BString& keyword) const;
  // The same for the senderID: a senderID of name followed by a NUL and more
  // is somebody else.
  bool SenderEquals(const BString& name) const;
  std::int32_t RecipientCount() const {
    return static_cast<std::int32_t>(recipientPositions.size());
  }
  // For i outside 0 .. RecipientCount() - 1 out keeps its value.
  void GetRecipient(std::int32_t i, BString& out) const;
  // False for i out of range.
  bool RecipientEquals(std::int32_t i, const BString& keyword) const;
  // The content in place; writes change the message's bytes.
  Content ContentBytes() { return {buffer->Data() + contentPosition, contentLength}; }
  std::int32_t ContentPosition() const { return contentPosition; }
  std::int32_t ContentLength() const { return contentLength; }
  // The whole message, for sending it on unchanged.
  const NetBuffer& Bytes() const { return *buffer; }
  // The same buffer, owned jointly by whoever takes it: a message relayed to
  // many connections is queued on each by reference and lives until the last
  // has sent it. Its bytes are not written any more.
  std::shared_ptr<const NetBuffer> SharedBuffer() const { return buffer; }

 private:
  explicit WireMessage(std::unique_ptr<NetBuffer> bytes);

  // Fills the positions from the bytes; false when the message is malformed.
  bool Locate();
  std::int32_t FieldLength(std::int32_t pos) const;
  void GetField(std::int32_t pos, BString& out) const;
  bool FieldEquals(std::int32_t pos, const BString& keyword) const;

  std::shared_ptr<NetBuffer> buffer;
  std::int32_t senderPosition = 0;
  std::vector<std::int32_t> recipientPositions;
  std::int32_t contentPosition = 0;
  std::int32_t contentLength = 0;
};

}  // namespace kest::protocol
