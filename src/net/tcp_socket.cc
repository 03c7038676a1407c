#include "net/tcp_socket.h"

#include <memory>

#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"

namespace kest::net {

namespace {

std::int32_t gSendOverflowLimit = TCPSocket::kDefaultSendOverflowLimit;

std::unique_ptr<NetBuffer> gReceiveScratch;
std::int32_t gReceiveScratchUsers = 0;

}  // namespace

TCPSocket::TCPSocket() : connected(0), owner(nullptr), ipAddress(0) {}

TCPSocket::~TCPSocket() = default;

Code TCPSocket::Send(const NetBuffer& message) {
  return Guarded(ErrFailed, [&]() -> Code {
    Code result = FlushOverflow();
    if (result != kOk) return result;
    const std::int32_t n = message.Length();
    if (n <= 0) return kOk;
    std::int32_t sent = 0;
    // Anything still waiting in the overflow goes first: the new message is
    // then not offered at all, or its bytes would overtake older ones.
    if (overflow.Length() == 0) result = RawSend(message, sent);
    if (result == kOk && sent < n) {
      const std::int64_t rest = static_cast<std::int64_t>(n) - sent;
      if (rest + overflow.Length() < gSendOverflowLimit) {
        result = overflow.PutBytes(message.Data() + sent, static_cast<std::int32_t>(rest));
      } else {
        LogMessage(kMsgDataLostSending);
      }
    }
    return result;
  });
}

Code TCPSocket::FlushOverflow() {
  return Guarded(ErrFailed, [&]() -> Code {
    if (overflow.Length() == 0) return kOk;
    std::int32_t sent = 0;
    ThrowIfFailed(RawSend(overflow, sent));
    if (sent > 0) overflow.Consume(sent);
    return kOk;
  });
}

bool TCPSocket::IsConnected() const { return connected != 0; }

void TCPSocket::SetConnected(bool on) { connected = on ? 1 : 0; }

void TCPSocket::LogStatus() const { LogMessage(kMsgSocketConnected, IsConnected() ? 1 : 0); }

SocketOwner* TCPSocket::GetOwner() const { return owner; }

void TCPSocket::SetOwner(SocketOwner* newOwner) { owner = newOwner; }

void TCPSocket::ClearOverflow() { overflow.Consume(overflow.Length()); }

void TCPSocket::FormatIPAddress(BString& out) const {
  out.Assign("");
  for (int shift = 24; shift >= 0; shift -= 8) {
    BString octet;
    octet.SetNumber(static_cast<std::int32_t>((ipAddress >> shift) & 0xFFu), 10);
    out.Append(octet);
    if (shift > 0) out.AppendChar('.');
  }
}

std::uint32_t TCPSocket::GetIPAddress() const { return ipAddress; }

void TCPSocket::SetIPAddress(std::uint32_t address) { ipAddress = address; }

void TCPSocket::SetSendOverflowLimit(std::int32_t limit) {
  if (limit >= 0) gSendOverflowLimit = limit;
}

std::int32_t TCPSocket::SendOverflowLimit() { return gSendOverflowLimit; }

NetBuffer* TCPSocket::ReceiveScratch() { return gReceiveScratch.get(); }

void TCPSocket::AcquireReceiveScratch() {
  if (gReceiveScratchUsers == 0) {
    auto scratch = std::make_unique<NetBuffer>();
    ThrowIfFailed(scratch->Reserve(kReceiveScratchSize));
    gReceiveScratch = std::move(scratch);
  }
  ++gReceiveScratchUsers;
}

void TCPSocket::ReleaseReceiveScratch() {
  if (gReceiveScratchUsers <= 0) return;
  if (--gReceiveScratchUsers == 0) gReceiveScratch.reset();
}

}  // namespace kest::net
