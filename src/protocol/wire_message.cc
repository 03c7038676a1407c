#include "protocol/wire_message.h"

#include <cstring>
#include <utility>

#include "foundation/s_exception.h"

namespace kest::protocol {

namespace {

std::int32_t Int32At(const std::uint8_t* p) {
  std::uint32_t u = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                    (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  return static_cast<std::int32_t>(u);
}

// Bytes a wire string of text takes: length field, text, pad after odd length.
std::int64_t WireStringSize(const BString& text) {
  std::int64_t n = text.Length();
  return 4 + n + (n & 1);
}

// Appends one whole message at out's end. out's length must be even, since the
// pad bytes of the wire strings are placed by the buffer's length.
Code AppendMessage(NetBuffer& out, Code errorCode, const BString& subject, const BString& senderID,
                   const std::vector<BString>& recipients, const std::uint8_t* content,
                   std::int32_t contentLength) {
  return Guarded(ErrFailed, [&] {
    std::int32_t start = out.Length();
    if (start & 1) throw SException(ErrFailed);
    if (contentLength < 0) contentLength = 0;

    // One reservation for the whole message instead of one per field.
    std::int64_t size = NetBuffer::kHeaderSize + 4 + WireStringSize(subject) +
                        WireStringSize(senderID) + 4 + std::int64_t{contentLength};
    for (const BString& name : recipients) size += WireStringSize(name);
    if (size + start > INT32_MAX) throw SException(ErrNoMemory);
    ThrowIfFailed(out.Reserve(static_cast<std::int32_t>(size + start)));

    ThrowIfFailed(out.PutByte(NetBuffer::kFrameMark0));
    ThrowIfFailed(out.PutByte(NetBuffer::kFrameMark1));
    ThrowIfFailed(out.PutInt32(0));  // messageLength, patched below
    ThrowIfFailed(out.PutInt32(errorCode));
    ThrowIfFailed(out.PutString(subject));
    ThrowIfFailed(out.PutString(senderID));
    ThrowIfFailed(out.PutStringList(recipients));
    ThrowIfFailed(out.PutBytes(content, contentLength));
    out.PatchInt32(start + 2, out.Length() - start - NetBuffer::kHeaderSize);
  });
}

}  // namespace

WireMessage::WireMessage(std::unique_ptr<NetBuffer> bytes) : buffer(std::move(bytes)) {}

std::unique_ptr<WireMessage> WireMessage::Build(Code errorCode, const BString& subject,
                                                const BString& senderID,
                                                const std::vector<BString>& recipients,
                                                const NetBuffer& contentSource) {
  auto bytes = std::make_unique<NetBuffer>();
  std::int32_t n = contentSource.Remaining();
  const std::uint8_t* content = n > 0 ? contentSource.Data() + contentSource.ReadPos() : nullptr;
  ThrowIfFailed(AppendMessage(*bytes, errorCode, subject, senderID, recipients, content, n));
  std::unique_ptr<WireMessage> message(new WireMessage(std::move(bytes)));
  // The positions are found exactly as a receiver finds them.
  if (!message->Locate()) throw SException(ErrInternal);
  return message;
}

Code WireMessage::BuildInto(NetBuffer& out, Code errorCode, const BString& subject,
                            const BString& senderID, const std::vector<BString>& recipients,
                            const NetBuffer& content) {
  if (&out == &content) return ErrFailed;
  return AppendMessage(out, errorCode, subject, senderID, recipients, content.Data(),
                       content.Length());
}

Code WireMessage::Parse(std::unique_ptr<NetBuffer> buffer, std::unique_ptr<WireMessage>& out) {
  out.reset();
  if (buffer == nullptr) return ErrBadMessage;
  // Only the positions vector is allocated here; failing that is a lack of memory.
  return Guarded(ErrNoMemory, [&]() -> Code {
    std::unique_ptr<WireMessage> message(new WireMessage(std::move(buffer)));
    if (!message->Locate()) return ErrBadMessage;
    out = std::move(message);
    return kOk;
  });
}

bool WireMessage::Locate() {
  const std::uint8_t* data = buffer->Data();
  const std::int64_t end = buffer->Length();
  if (end < kSubjectPosition) return false;
  if (data[0] != NetBuffer::kFrameMark0 || data[1] != NetBuffer::kFrameMark1) return false;
  if (std::int64_t{Int32At(data + 2)} + NetBuffer::kHeaderSize != end) return false;

  // Steps over the wire string at pos: its length field, its bytes and the pad
  // byte after an odd length must all lie inside the message.
  auto skipString = [&](std::int64_t& pos) {
    if (end - pos < 4) return false;
    std::int64_t n = Int32At(data + pos);
    if (n < 0) return false;
    std::int64_t next = pos + 4 + n + (n & 1);
    if (next > end) return false;
    pos = next;
    return true;
  };

  std::int64_t pos = kSubjectPosition;
  if (!skipString(pos)) return false;
  std::int64_t sender = pos;
  if (!skipString(pos)) return false;
  if (end - pos < 4) return false;
  std::int64_t count = Int32At(data + pos);
  pos += 4;
  // Each recipient takes at least its 4-byte length, so a larger count cannot
  // fit; checking it first also bounds the reservation below.
  if (count < 0 || count * 4 > end - pos) return false;

  std::vector<std::int32_t> positions;
  positions.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    positions.push_back(static_cast<std::int32_t>(pos));
    if (!skipString(pos)) return false;
  }

  senderPosition = static_cast<std::int32_t>(sender);
  recipientPositions = std::move(positions);
  contentPosition = static_cast<std::int32_t>(pos);
  contentLength = static_cast<std::int32_t>(end - pos);
  return true;
}

std::int32_t WireMessage::FieldLength(std::int32_t pos) const {
  return Int32At(buffer->Data() + pos);
}

void WireMessage::GetField(std::int32_t pos, BString& out) const {
  out.Assign(reinterpret_cast<const char*>(buffer->Data() + pos + 4), FieldLength(pos));
}

bool WireMessage::FieldEquals(std::int32_t pos, const BString& keyword) const {
  std::int32_t n = FieldLength(pos);
  return n == keyword.Length() &&
         std::memcmp(buffer->Data() + pos + 4, keyword.Text(), static_cast<std::size_t>(n)) == 0;
}

Code WireMessage::ErrorCode() const { return Int32At(buffer->Data() + kErrorCodePosition); }

void WireMessage::GetSubject(BString& out) const { GetField(kSubjectPosition, out); }

void WireMessage::GetSender(BString& out) const { GetField(senderPosition, out); }

bool WireMessage::SubjectEquals(const BString& keyword) const {
  return FieldEquals(kSubjectPosition, keyword);
}

bool WireMessage::SenderEquals(const BString& name) const {
  return FieldEquals(senderPosition, name);
}

void WireMessage::GetRecipient(std::int32_t i, BString& out) const {
  if (i < 0 || i >= RecipientCount()) return;
  GetField(recipientPositions[static_cast<std::size_t>(i)], out);
}

bool WireMessage::RecipientEquals(std::int32_t i, const BString& keyword) const {
  if (i < 0 || i >= RecipientCount()) return false;
  return FieldEquals(recipientPositions[static_cast<std::size_t>(i)], keyword);
}

}  // namespace kest::protocol
