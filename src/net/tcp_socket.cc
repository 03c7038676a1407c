#include "net/tcp_socket.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/steady_clock.h"
#include "foundation/string_ids.h"

namespace kest::net {

namespace {

std::int32_t gSendOverflowLimit = TCPSocket::kDefaultSendOverflowLimit;
std::uint64_t gDroppedMessages[kTransportCount] = {};

std::unique_ptr<NetBuffer> gReceiveScratch;
std::int32_t gReceiveScratchUsers = 0;

// The server's turn: open between BeginTurn and EndTurn; the connections that
// collected messages in it.
bool gTurnOpen = false;
std::vector<TCPSocket*> gTurnSockets;
// Those before this index have sent their batch (SendPartOfTurn) and are
// never looked at again; one that queues more is listed once more after it.
std::size_t gTurnSent = 0;

// The runs of one send, kept between sends (one thread, one send at a time).
std::vector<OutputQueue::Run> gRuns;

// Fan-out coalescing: the window, and the connections whose batches are held
// until it has passed since their last send, in the order they were held.
std::int64_t gFanOutWindowUs = TCPSocket::kDefaultFanOutWindowUs;
bool gHolding = true;
std::uint64_t gHeldBatches = 0;
std::vector<TCPSocket*> gHeld;
// The earliest last send among the held batches (when any are held): the
// first of them is due once the window has passed since it.
std::int64_t gHeldOldestUs = 0;
// The turn's number, and how many connections it has queued messages for.
std::uint64_t gTurnNumber = 0;
std::size_t gTurnWidth = 0;

TCPSocket::MicrosecondClock gClock = SteadyMicroseconds;

void FindHeldOldest() {
  gHeldOldestUs = INT64_MAX;
  for (const TCPSocket* socket : gHeld)
    gHeldOldestUs = std::min(gHeldOldestUs, socket->LastBatchUs());
}

}  // namespace

TCPSocket::TCPSocket() : connected(0), owner(nullptr), ipAddress(0) {}

TCPSocket::~TCPSocket() {
  if (!inTurn) return;
  if (held) StopHolding();
  const auto unsent = gTurnSockets.begin() + static_cast<std::ptrdiff_t>(gTurnSent);
  const auto at = std::find(unsent, gTurnSockets.end(), this);
  if (at != gTurnSockets.end()) gTurnSockets.erase(at);
}

Code TCPSocket::Send(const NetBuffer& message) { return Queue(nullptr, message); }

Code TCPSocket::QueueShared(const SharedBytes& message) {
  if (message == nullptr) return kOk;
  return Queue(&message, *message);
}

Code TCPSocket::Queue(const SharedBytes* shared, const NetBuffer& message) {
  return Guarded(ErrFailed, [&]() -> Code {
    Code result = FlushOverflow();
    if (result != kOk) return result;
    const std::int32_t n = message.Length();
    if (n <= 0) return kOk;
    if (gTurnOpen && IsConnected() && n <= kTurnBatchLimit) {
      // Within a turn, messages for this connection are collected and leave
      // together at its end (EndTurn): one system call for all of them.
      if (turnQueue.Length() + n > kTurnBatchLimit || turnQueue.PieceCount() >= kTurnPieceLimit) {
        ThrowIfFailed(SendTurnBatch());
      }
      if (queuedInTurn != gTurnNumber) {
        queuedInTurn = gTurnNumber;
        ++gTurnWidth;
      }
      if (shared != nullptr) {
        ThrowIfFailed(turnQueue.PushShared(*shared, 0, n));
      } else {
        ThrowIfFailed(turnQueue.PushCopy(message.Data(), n, false));
        turnFanOutOnly = false;
        if (held) {
          // What it holds leaves with this message, in this turn.
          StopHolding();
          gTurnSockets.push_back(this);
        }
      }
      if (!inTurn) {
        inTurn = true;
        gTurnSockets.push_back(this);
      }
      return kOk;
    }
    // Collected bytes are older than this message and leave first.
    ThrowIfFailed(SendTurnBatch());
    std::int32_t sent = 0;
    const bool wasWaiting = !overflow.Empty();
    // Anything still waiting in the overflow goes first: the new message is
    // then not offered at all, or its bytes would overtake older ones.
    if (!wasWaiting) result = RawSend(message, sent);
    if (result == kOk) result = KeepUnsent(shared, 0, message.Data(), n, sent);
    if (!wasWaiting && !overflow.Empty()) OverflowWaiting(true);
    return result;
  });
}

Code TCPSocket::KeepUnsent(const SharedBytes* shared, std::int32_t begin, const std::uint8_t* bytes,
                           std::int32_t n, std::int32_t sent) {
  if (sent >= n) return kOk;
  const std::int64_t rest = static_cast<std::int64_t>(n) - sent;
  // A message that has begun to leave must leave whole, or the peer's framing
  // never recovers: its rest is kept whatever the limit. The limit decides
  // only whether a message not yet begun is taken at all, so the overflow
  // holds at most the limit plus the rest of one message. It counts bytes
  // waiting, whether they are shared or copied.
  if (sent > 0 || rest + overflow.Length() < gSendOverflowLimit) {
    if (shared != nullptr) return overflow.PushShared(*shared, begin + sent, begin + n);
    return overflow.PushCopy(bytes + sent, static_cast<std::int32_t>(rest), true);
  }
  CountDroppedMessage(GetTransport());
  LogDataLost();
  return kOk;
}

void TCPSocket::LogDataLost() {
  dataLost.Log(SteadyMilliseconds(), FormatMessage(kMsgDataLostSending, nullptr, 0));
}

Code TCPSocket::SendTurnBatch() {
  if (turnQueue.Empty()) return kOk;
  Code result = FlushOverflow();
  const bool wasWaiting = !overflow.Empty();
  std::int32_t sent = 0;
  if (result == kOk && !wasWaiting) {
    lastBatchUs = gClock();
    turnQueue.GatherRuns(gRuns, kMaxRuns);
    result = RawSendRuns(gRuns.data(), gRuns.size(), sent);
  }
  if (result == kOk) {
    // Message by message, as if each had been sent on its own: the network
    // took the first `sent` bytes of them all.
    std::int32_t start = 0;
    for (std::size_t i = 0; i < turnQueue.PieceCount(); ++i) {
      const OutputQueue::Piece& piece = turnQueue.PieceAt(i);
      const std::int32_t n = piece.Length();
      const std::int32_t taken = std::clamp(sent - start, 0, n);
      if (result == kOk) {
        result =
            KeepUnsent(piece.owned ? nullptr : &piece.block, piece.begin, piece.Data(), n, taken);
      }
      start += n;
    }
  }
  turnQueue.Clear();
  turnFanOutOnly = true;
  if (!wasWaiting && !overflow.Empty()) OverflowWaiting(true);
  return result;
}

void TCPSocket::BeginTurn() {
  gTurnOpen = true;
  ++gTurnNumber;
  gTurnWidth = 0;
}

bool TCPSocket::SendPartOfTurn(std::size_t count) {
  const std::int64_t window = gHolding ? gFanOutWindowUs : 0;
  const bool wide = window > 0 && gTurnWidth >= kWideTurn;
  const std::int64_t now = wide || !gHeld.empty() ? gClock() : 0;
  // Once a held batch is due, every batch that has waited half the window
  // goes with it, so that a group's members, sent to one after another,
  // keep being sent together rather than each on a wake of its own.
  const bool releasing = !gHeld.empty() && now - gHeldOldestUs >= window;
  const std::int64_t holdFor = releasing ? window / 2 : window;
  if (releasing) {
    std::erase_if(gHeld, [&](TCPSocket* socket) {
      if (now - socket->lastBatchUs < holdFor) return false;
      socket->held = false;
      gTurnSockets.push_back(socket);
      return true;
    });
    FindHeldOldest();
  }
  // A failure here (the peer reset) has nobody to tell: the connection's next
  // read reports it, as the platform reports the reset.
  while (count > 0 && gTurnSent < gTurnSockets.size()) {
    TCPSocket* socket = gTurnSockets[gTurnSent++];
    if (wide && socket->turnFanOutOnly && !socket->turnQueue.Empty() &&
        now - socket->lastBatchUs < holdFor) {
      socket->held = true;  // still inTurn: it collects what comes next
      if (gHeld.empty() || socket->lastBatchUs < gHeldOldestUs) gHeldOldestUs = socket->lastBatchUs;
      gHeld.push_back(socket);
      ++gHeldBatches;
      continue;
    }
    socket->inTurn = false;
    (void)Guarded(ErrFailed, [&] { return socket->SendTurnBatch(); });
    --count;
  }
  return gTurnSent < gTurnSockets.size();
}

void TCPSocket::EndTurn() {
  gTurnOpen = false;
  (void)SendPartOfTurn(SIZE_MAX);
  gTurnSockets.clear();
  gTurnSent = 0;
}

void TCPSocket::SetFanOutWindow(std::int64_t microseconds) {
  if (microseconds >= 0) gFanOutWindowUs = microseconds;
}

void TCPSocket::SetFanOutHolding(bool on) { gHolding = on; }

std::uint64_t TCPSocket::HeldBatches() { return gHeldBatches; }

std::int64_t TCPSocket::HeldDelayMicroseconds() {
  if (gHeld.empty()) return -1;
  if (!gHolding) return 0;
  return std::max<std::int64_t>(0, gHeldOldestUs + gFanOutWindowUs - gClock());
}

void TCPSocket::StopHolding() {
  held = false;
  std::erase(gHeld, this);
  FindHeldOldest();
}

void TCPSocket::SetMicrosecondClock(MicrosecondClock clock) {
  gClock = clock != nullptr ? clock : SteadyMicroseconds;
}

Code TCPSocket::FlushOverflow() {
  return Guarded(ErrFailed, [&]() -> Code {
    if (overflow.Empty()) return kOk;
    overflow.GatherRuns(gRuns, kMaxRuns);
    std::int32_t sent = 0;
    ThrowIfFailed(RawSendRuns(gRuns.data(), gRuns.size(), sent));
    if (sent > 0) overflow.Consume(sent);
    if (overflow.Empty()) OverflowWaiting(false);
    return kOk;
  });
}

Code TCPSocket::RawSendRuns(const OutputQueue::Run* runs, std::size_t count, std::int32_t& sent) {
  sent = 0;
  if (count == 0) return kOk;
  if (count == 1) {
    const NetBuffer view(runs[0].data, runs[0].length, true);
    return RawSend(view, sent);
  }
  NetBuffer joined;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += runs[i].length;
  if (total > INT32_MAX) return ErrNoMemory;
  if (joined.Reserve(static_cast<std::int32_t>(total)) != kOk) return ErrNoMemory;
  for (std::size_t i = 0; i < count; ++i) {
    if (joined.PutBytes(runs[i].data, runs[i].length) != kOk) return ErrNoMemory;
  }
  return RawSend(joined, sent);
}

bool TCPSocket::IsConnected() const { return connected != 0; }

void TCPSocket::SetConnected(bool on) { connected = on ? 1 : 0; }

void TCPSocket::LogStatus() const { LogMessage(kMsgSocketConnected, IsConnected() ? 1 : 0); }

SocketOwner* TCPSocket::GetOwner() const { return owner; }

void TCPSocket::SetOwner(SocketOwner* newOwner) { owner = newOwner; }

void TCPSocket::ClearOverflow() {
  const bool wasWaiting = !overflow.Empty();
  overflow.Clear();
  turnQueue.Clear();
  turnFanOutOnly = true;
  if (held) {
    StopHolding();
    inTurn = false;
  }
  if (wasWaiting) OverflowWaiting(false);
  dataLost.End();
}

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

Code TCPSocket::AppendReceived(NetBuffer& dest, const std::uint8_t* bytes, std::int32_t n) {
  if (n <= 0) return kOk;
  const std::int64_t need = static_cast<std::int64_t>(dest.Length()) + n;
  if (need > dest.Capacity() && need <= INT32_MAX) {
    // Doubling: a large message arriving in receives of a few KiB is copied a
    // few times in all, not once per receive. Short of memory for the double,
    // the exact size may still be had, so the growth below is the fallback.
    const std::int64_t doubled =
        std::max<std::int64_t>(kReceiveReserve, 2 * std::int64_t{dest.Capacity()});
    const std::int64_t target = std::min<std::int64_t>(std::max(need, doubled), INT32_MAX);
    (void)dest.Reserve(static_cast<std::int32_t>(target));
  }
  return dest.PutBytes(bytes, n);
}

void TCPSocket::GiveBackReceiveMemory(NetBuffer& buffer) {
  if (buffer.Capacity() <= kReceiveKeep) return;
  // What the buffer must still hold: its bytes and, when the front is a frame
  // header, the whole message it declares (it is on its way).
  std::int64_t wanted = buffer.Length();
  if (buffer.Length() >= NetBuffer::kHeaderSize) {
    const std::int32_t declared = buffer.DeclaredMessageLength();
    if (declared > 0)
      wanted = std::max<std::int64_t>(wanted, std::int64_t{declared} + NetBuffer::kHeaderSize);
  }
  if (wanted * 4 > buffer.Capacity()) return;
  (void)buffer.ShrinkTo(static_cast<std::int32_t>(std::max<std::int64_t>(wanted, kReceiveReserve)));
}

void TCPSocket::SetSendOverflowLimit(std::int32_t limit) {
  if (limit >= 0) gSendOverflowLimit = limit;
}

std::int32_t TCPSocket::SendOverflowLimit() { return gSendOverflowLimit; }

std::uint64_t TCPSocket::DroppedMessages(Transport transport) {
  return gDroppedMessages[static_cast<std::size_t>(transport)];
}

void TCPSocket::CountDroppedMessage(Transport transport) {
  ++gDroppedMessages[static_cast<std::size_t>(transport)];
}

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
