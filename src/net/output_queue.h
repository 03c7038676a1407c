// OutputQueue: bytes waiting to be sent on one connection, in order, as a list
// of pieces. A piece either refers into a buffer that several connections
// share (a message fanned out to a group is encoded once and every
// recipient's queue points at it) or into a block of the queue's own, where
// bytes meant for this connection alone are copied. Shared buffers are never
// written while queued; the queue only keeps them alive. The queue counts its
// bytes, not the memory it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/error_codes.h"
#include "foundation/net_buffer.h"

namespace kest::net {

// Bytes that several connections send: the buffer is not written any more.
using SharedBytes = std::shared_ptr<const NetBuffer>;

class OutputQueue {
 public:
  // One contiguous range to hand to the network.
  struct Run {
    const std::uint8_t* data;
    std::int32_t length;
  };
  // Bytes [begin, end) of block. owned: the block is this queue's own copy.
  struct Piece {
    SharedBytes block;
    std::int32_t begin;
    std::int32_t end;
    bool owned;
    const std::uint8_t* Data() const { return block->Data() + begin; }
    std::int32_t Length() const { return end - begin; }
  };
  // An own block is not appended to past this size, so a block part of which
  // has already left holds at most this much that no longer counts.
  static constexpr std::int32_t kOwnBlockLimit = 16384;

  OutputQueue() = default;
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  std::int32_t Length() const { return length; }
  bool Empty() const { return length == 0; }
  std::size_t PieceCount() const { return pieces.size() - first; }
  // Requires: i < PieceCount().
  const Piece& PieceAt(std::size_t i) const { return pieces[first + i]; }

  // Bytes [begin, end) of a shared buffer, by reference.
  // Requires: 0 <= begin <= end <= block->Length().
  [[nodiscard]] Code PushShared(const SharedBytes& block, std::int32_t begin, std::int32_t end);
  // A copy of bytes[0..n). joinLast: appended to the last piece when that is
  // the end of an own block with room, so small messages share one piece;
  // otherwise the copy is a piece of its own (it may still share the block).
  [[nodiscard]] Code PushCopy(const std::uint8_t* bytes, std::int32_t n, bool joinLast);
  // Appends the pieces' bytes [from, to) of piece, referenced when it is
  // shared and copied (joined) when it is the other queue's own.
  [[nodiscard]] Code PushPart(const Piece& piece, std::int32_t from, std::int32_t to);

  // The front of the queue as at most maxRuns runs into runs (cleared first);
  // pieces that lie back to back in one block make one run.
  void GatherRuns(std::vector<Run>& runs, std::size_t maxRuns) const;
  // Drops the first n bytes (all of them when n >= Length()).
  void Consume(std::int32_t n);
  // Drops everything and gives the memory back.
  void Clear();

 private:
  std::vector<Piece> pieces;  // live from index first
  std::size_t first = 0;
  std::int32_t length = 0;
  std::shared_ptr<NetBuffer> ownTail;  // the own block still appended to
};

}  // namespace kest::net
