// TCPSocket: one pooled client connection as the server sees it. The manager
// owns every TCPSocket for its whole life and lends one to each accepted client;
// the borrowing SocketOwner is recorded but not owned. Bytes that the network
// would not take at once wait in the overflow buffer, capped per connection by
// the process-wide send overflow limit. Waiting bytes are an OutputQueue: a
// message several connections send is queued by reference, not copied. The
// platform binding supplies the handle and the calls that touch the network
// (Read, Close, RawSend, and RawSendRuns where it can send gathered bytes).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/b_string.h"
#include "foundation/error_codes.h"
#include "foundation/net_buffer.h"
#include "net/log_repeat.h"
#include "net/output_queue.h"

namespace kest::net {

class SocketOwner;

// The platform's identifier of a socket; kNoHandle (0) means none attached.
using SocketHandle = std::int32_t;
inline constexpr SocketHandle kNoHandle = 0;

// How a client reaches the server; an index for counters kept per transport.
enum class Transport : std::uint8_t { kTcp = 0, kWebSocket = 1 };
inline constexpr std::size_t kTransportCount = 2;

class TCPSocket {
 public:
  static constexpr std::int32_t kDefaultSendOverflowLimit = 4096;
  static constexpr std::int32_t kReceiveScratchSize = 8192;
  // A receive buffer gets this much with its first bytes, and keeps up to
  // kReceiveKeep after a large message; beyond that it gives memory back.
  static constexpr std::int32_t kReceiveReserve = 2048;
  static constexpr std::int32_t kReceiveKeep = 16384;

  TCPSocket();
  TCPSocket(const TCPSocket&) = delete;
  TCPSocket& operator=(const TCPSocket&) = delete;
  virtual ~TCPSocket();

  // One receive of up to kReceiveScratchSize bytes, appended to dest. Nothing
  // pending (would block) is 0 with dest unchanged; a peer that closed, or any
  // other receive failure, is ErrNet.
  [[nodiscard]] virtual Code Read(NetBuffer& dest) = 0;
  // Ends the platform socket (if any) and clears the connected flag.
  [[nodiscard]] virtual Code Close() = 0;
  // Sends a whole message: flushes the overflow first; offers the message to
  // the network only when the overflow is empty, so bytes leave in order. A
  // peer never gets part of a message: the rest of a message the network took
  // in part is always kept; a message it took none of is buffered whole or,
  // when it would bring the overflow to the limit or past it, discarded whole
  // (logged, the repeats for this connection collapsed to one line a second;
  // still 0). ErrConnectionLost when the peer reset or aborted the connection.
  [[nodiscard]] virtual Code Send(const NetBuffer& message);
  // The same for a message whose buffer other connections are sent too. A
  // binding that sends gathered bytes queues it by reference (QueueShared);
  // the default sends it as Send does.
  [[nodiscard]] virtual Code SendShared(const SharedBytes& message) { return Send(*message); }
  // Offers the overflow to the network once and drops what it took.
  [[nodiscard]] virtual Code FlushOverflow();
  virtual bool IsConnected() const;
  // The platform has told that the peer closed or reset the connection (its
  // next read reports it); false when nothing is known yet.
  virtual bool PeerGone() const { return false; }
  // Whether the platform reports arriving data for this connection; one that
  // does not is asked on every pass.
  virtual bool ReportsReadiness() const { return false; }
  // Whether a Read now may find something (always, without reports).
  virtual bool WantsRead() const { return true; }
  virtual void SetConnected(bool on);
  virtual void LogStatus() const;
  virtual SocketOwner* GetOwner() const;
  virtual void SetOwner(SocketOwner* newOwner);
  // The connection ends: the overflow is emptied and a count of data-lost
  // lines still held back is logged.
  virtual void ClearOverflow();
  // The peer address as dotted decimal, most significant octet first.
  virtual void FormatIPAddress(BString& out) const;
  virtual std::uint32_t GetIPAddress() const;
  // address: IPv4 with the first octet in the most significant byte.
  virtual void SetIPAddress(std::uint32_t address);
  // One platform send of buffer's whole content; sent = bytes taken (0 when not
  // connected, when it would block, or on an error other than reset/abort).
  [[nodiscard]] virtual Code RawSend(const NetBuffer& buffer, std::int32_t& sent) = 0;
  // One platform send of runs[0..count) in order, as if they were one buffer;
  // sent as for RawSend. The default copies them together for one RawSend.
  [[nodiscard]] virtual Code RawSendRuns(const OutputQueue::Run* runs, std::size_t count,
                                         std::int32_t& sent);
  virtual void SetHandle(SocketHandle handle) = 0;
  virtual SocketHandle GetHandle() const = 0;
  virtual Transport GetTransport() const { return Transport::kTcp; }

  std::int32_t OverflowLength() const { return overflow.Length(); }
  // Runs offered to the network in one call at most.
  static constexpr std::size_t kMaxRuns = 256;

  // Appends received bytes to a receive buffer, growing it geometrically
  // (at least kReceiveReserve, then doubling). ErrNoMemory when it cannot grow.
  [[nodiscard]] static Code AppendReceived(NetBuffer& dest, const std::uint8_t* bytes,
                                           std::int32_t n);
  // Shrinks a receive buffer that is far larger than what it holds and what
  // the message at its front declares; called after a message was taken.
  static void GiveBackReceiveMemory(NetBuffer& buffer);

  // The server's turn. Between BeginTurn and EndTurn, Send collects the
  // messages for each connected connection (up to kTurnBatchLimit bytes and
  // kTurnPieceLimit messages at a time) instead of offering each to the
  // network; EndTurn sends what every
  // connection collected in one call each, with the overflow rules applied
  // message by message, as if each had been sent on its own.
  static constexpr std::int32_t kTurnBatchLimit = 65536;
  static constexpr std::size_t kTurnPieceLimit = kMaxRuns;
  static void BeginTurn();
  static void EndTurn();
  // Sends up to count batches of the open turn's connections, in the order
  // they began, and says whether any are still waiting. The turn stays
  // open: what is queued meanwhile joins a batch still waiting or begins a
  // new one, so a wide fan-out's sending can make way for input that arrives
  // while it lasts.
  //
  // Fan-out coalescing: in a turn that sends to kWideTurn connections or
  // more, a batch of relayed messages only (SendShared) for a connection that
  // was sent its last batch less than the fan-out window ago is held until
  // the window has passed since then. It collects what later passes and
  // turns send it, and leaves with the first stretch of sending after it is
  // due (HeldDelayMicroseconds says when), together with every held batch
  // whose last send is half the window ago or more, and any new batch as
  // old, so that a group's members stay in step. A stream of wide fan-outs
  // then reaches each recipient in fewer, fuller sends, at most the window
  // later; a message a connection alone is sent (a reply) leaves at once
  // with whatever its batch holds, and so does a connection's first message
  // after a quiet window. Nothing is held with a window of 0, or while the
  // host says holding does not pay (SetFanOutHolding).
  static constexpr std::size_t kWideTurn = 16;
  static constexpr std::int64_t kDefaultFanOutWindowUs = 2000;
  static bool SendPartOfTurn(std::size_t count);
  static void SetFanOutWindow(std::int64_t microseconds);
  // Whether holding is worth it now (the host's judgement of its load; on
  // until told otherwise). Off, nothing more is held and what is held goes
  // with the next stretch of sending.
  static void SetFanOutHolding(bool on);
  // Batches held back, since the process began.
  static std::uint64_t HeldBatches();
  // Microseconds until the soonest held batch is due (0 when one is), or -1
  // when none is held.
  static std::int64_t HeldDelayMicroseconds();
  // The clock the window is measured on (microseconds, monotonic); null
  // restores the system's steady clock.
  using MicrosecondClock = std::int64_t (*)();
  static void SetMicrosecondClock(MicrosecondClock clock);
  // When its last turn batch was offered to the network (the window's clock).
  std::int64_t LastBatchUs() const { return lastBatchUs; }
  // Sends what this connection collected in the turn so far (after its
  // overflow) in one call: at the end of the turn, and before it is closed.
  [[nodiscard]] Code SendTurnBatch();

  // One limit for every connection. A negative value leaves it unchanged.
  static void SetSendOverflowLimit(std::int32_t limit);
  static std::int32_t SendOverflowLimit();
  // Messages the send overflow rules discarded (each one a data-lost event),
  // on every connection of that transport since the process began.
  static std::uint64_t DroppedMessages(Transport transport);
  static void CountDroppedMessage(Transport transport);

  // The one receive scratch buffer shared by every connection (no two receives
  // are ever in progress at once). Counted: each manager acquires it when it is
  // made and releases it when it closes; the last release frees it. Null while
  // no manager holds it. Acquire throws SException(ErrNoMemory) when the
  // buffer cannot be made.
  static NetBuffer* ReceiveScratch();
  static void AcquireReceiveScratch();
  static void ReleaseReceiveScratch();

 protected:
  // SendShared for a binding whose RawSendRuns sends gathered bytes: the
  // message's buffer is referenced by the turn's queue and, when the network
  // does not take it at once, by the overflow.
  [[nodiscard]] Code QueueShared(const SharedBytes& message);
  // The overflow has just begun (true) or ceased (false) to hold bytes: a
  // binding with readiness reports watches for room to write meanwhile.
  virtual void OverflowWaiting(bool /*waiting*/) {}
  // A message to this connection was discarded: the "data lost" line, shown
  // once and then counted while the connection keeps losing data (LogRepeat).
  // ClearOverflow logs the count still held back.
  void LogDataLost();

 private:
  // Takes this connection's batch off the held list (it is on it).
  void StopHolding();
  // Send and QueueShared: shared is the message's own buffer, or null when
  // the bytes are to be copied.
  [[nodiscard]] Code Queue(const SharedBytes* shared, const NetBuffer& message);
  // What the overflow rules make of the part of a message the network did
  // not take (the message: bytes[0..n), which are shared[begin..begin+n) when
  // shared is set): kept whole, or (not begun, no room) discarded with a log
  // line.
  [[nodiscard]] Code KeepUnsent(const SharedBytes* shared, std::int32_t begin,
                                const std::uint8_t* bytes, std::int32_t n, std::int32_t sent);
  std::uint8_t connected;
  OutputQueue overflow;
  LogRepeat dataLost;
  SocketOwner* owner;
  std::uint32_t ipAddress;
  OutputQueue turnQueue;                     // messages collected in this turn, one piece each
  bool inTurn = false;                       // listed for EndTurn, or held for a later turn
  bool held = false;                         // listed among the held batches
  std::uint64_t queuedInTurn = 0;            // the last turn that queued for it
  bool turnFanOutOnly = true;                // turnQueue holds relayed messages only
  std::int64_t lastBatchUs = INT64_MIN / 2;  // see LastBatchUs
};

}  // namespace kest::net
