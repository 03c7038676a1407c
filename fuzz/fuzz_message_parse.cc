// fuzz-deps: kest_protocol
// Arbitrary bytes through everything that reads wire data: as one message for
// the parser, as a receive stream cut into messages, and as content for the
// value readers. A parsed message must hold positions inside its bytes, rebuild
// to a message with the same fields, and survive its logon content being
// deciphered in place. The test suite replays the checked-in corpus through the
// same entry point.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/b_string.h"
#include "foundation/net_buffer.h"
#include "protocol/logon_request.h"
#include "protocol/value_encoding.h"
#include "protocol/wire_message.h"

namespace {

using kest::BString;
using kest::kOk;
using kest::NetBuffer;
using kest::protocol::WireMessage;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Up to 64 reads in a sequence chosen by selector; the cursor never passes the end.
void WalkValues(NetBuffer& in, std::uint32_t selector) {
  for (std::uint32_t step = 0; step < 64 && in.Remaining() > 0; ++step) {
    std::int32_t n = 0;
    double d = 0;
    BString text;
    std::vector<BString> list;
    switch ((selector + step) % 6) {
      case 0:
        (void)kest::protocol::GetListCount(in, n);
        break;
      case 1:
        (void)kest::protocol::GetStringValue(in, text);
        break;
      case 2:
        (void)kest::protocol::GetSymbolValue(in, text);
        break;
      case 3:
        (void)kest::protocol::GetStringListValue(in, list);
        break;
      case 4:
        (void)kest::protocol::GetIntegerValue(in, n);
        break;
      default:
        (void)kest::protocol::GetFloatValue(in, d);
        break;
    }
    Check(in.ReadPos() <= in.Length());
  }
}

void Exercise(WireMessage& message) {
  const NetBuffer& bytes = message.Bytes();
  Check(message.ContentPosition() + message.ContentLength() == bytes.Length());
  Check(bytes.DeclaredMessageLength() == bytes.Length() - NetBuffer::kHeaderSize);

  BString subject;
  BString sender;
  message.GetSubject(subject);
  message.GetSender(sender);
  (void)message.SubjectEquals("Logon");
  std::vector<BString> recipients;
  for (std::int32_t i = 0; i <= message.RecipientCount(); ++i) {
    BString name("unchanged");
    message.GetRecipient(i, name);
    (void)message.RecipientEquals(i, "System");
    if (i < message.RecipientCount()) recipients.push_back(name);
  }

  // Rebuilt from its fields, the message parses back to the same fields.
  WireMessage::Content content = message.ContentBytes();
  NetBuffer contentView(content.data, content.length, true);
  std::unique_ptr<WireMessage> rebuilt =
      WireMessage::Build(message.ErrorCode(), subject, sender, recipients, contentView);
  std::unique_ptr<WireMessage> reparsed;
  auto copy =
      std::make_unique<NetBuffer>(rebuilt->Bytes().Data(), rebuilt->Bytes().Length(), false);
  Check(WireMessage::Parse(std::move(copy), reparsed) == kOk);
  BString text;
  reparsed->GetSubject(text);
  Check(text == subject);
  reparsed->GetSender(text);
  Check(text == sender);
  Check(reparsed->RecipientCount() == message.RecipientCount());
  Check(reparsed->ContentLength() == content.length);
  Check(content.length == 0 ||
        std::memcmp(reparsed->ContentBytes().data, content.data, content.length) == 0);

  WalkValues(contentView, static_cast<std::uint32_t>(content.length));
  std::vector<BString> credentials;
  (void)kest::protocol::DecryptLogonContent(message, kest::protocol::kDefaultEncryptionKey,
                                            credentials);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 16)) return 0;
  const auto n = static_cast<std::int32_t>(size);

  std::unique_ptr<WireMessage> message;
  if (WireMessage::Parse(std::make_unique<NetBuffer>(data, n, false), message) == kOk) {
    Exercise(*message);
  } else {
    Check(message == nullptr);
  }

  NetBuffer stream;
  Check(stream.PutBytes(data, n) == kOk);
  while (stream.HasCompleteMessage()) {
    std::unique_ptr<NetBuffer> cut = stream.TakeMessage();
    Check(cut != nullptr);
    if (WireMessage::Parse(std::move(cut), message) == kOk) Exercise(*message);
  }

  NetBuffer values(data, n, true);
  WalkValues(values, size > 0 ? data[0] : 0);
  return 0;
}
