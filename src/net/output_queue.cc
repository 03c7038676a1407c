/*
 * Keeps outgoing bytes in send order as slices of reference-counted blocks, so queueing a shared
 * message copies none of its bytes. The push calls append slices and add to length, GatherRuns
 * shows the front without removing it, and Consume drops what the caller says has left. Spent
 * slots stay in the vector below first until Consume compacts it or Clear empties it.
 */
#include "net/output_queue.h"

#include <algorithm>

#include "foundation/s_exception.h"

namespace kest::net {

namespace {

// Piece slots kept after the queue empties; a connection that once had a long
// queue does not hold the room for it afterwards.
constexpr std::size_t kKeptPieceSlots = 16;

}  // namespace

Code OutputQueue::PushShared(const SharedBytes& block, std::int32_t begin, std::int32_t end) {
  return Guarded(ErrNoMemory, [&] {
    if (end <= begin) return;
    pieces.push_back(Piece{block, begin, end, false});
    length += end - begin;
    // A copy after this piece starts a block of its own, so that a block's
    // pieces stay in queue order.
    ownTail.reset();
  });
}

Code OutputQueue::PushCopy(const std::uint8_t* bytes, std::int32_t n, bool joinLast) {
  return Guarded(ErrNoMemory, [&] {
    if (n <= 0) return;
    // With 16000 bytes in the block, a copy of 500 starts a new one, since 16500 exceeds 16384. A
    // copy larger than the limit still goes in whole, into a fresh block. The sum is 64-bit so
    // that it cannot overflow.
    if (ownTail == nullptr || ownTail->Length() + std::int64_t{n} > kOwnBlockLimit) {
      ownTail = std::make_shared<NetBuffer>();
    }
    const std::int32_t start = ownTail->Length();
    ThrowIfFailed(ownTail->ReserveMore(n));
    ThrowIfFailed(ownTail->PutBytes(bytes, n));
    Piece* last = PieceCount() > 0 ? &pieces.back() : nullptr;
    // Joining needs the last piece to end exactly where the new bytes begin. If an earlier push
    // stored its bytes but failed to add its piece, the gap keeps those bytes out of the queue.
    if (joinLast && last != nullptr && last->owned && last->block.get() == ownTail.get() &&
        last->end == start) {
      last->end += n;
    } else {
      pieces.push_back(Piece{ownTail, start, start + n, true});
    }
    length += n;
  });
}

Code OutputQueue::PushPart(const Piece& piece, std::int32_t from, std::int32_t to) {
  if (piece.owned) return PushCopy(piece.block->Data() + from, to - from, true);
  return PushShared(piece.block, from, to);
}

void OutputQueue::GatherRuns(std::vector<Run>& runs, std::size_t maxRuns) const {
  runs.clear();
  for (std::size_t i = first; i < pieces.size(); ++i) {
    const Piece& piece = pieces[i];
    // Merging comes before the maxRuns test, so a full list can still grow its last run: with
    // maxRuns 1, pieces [0,10) and [10,30) of one block give one run of 30.
    if (!runs.empty() && runs.back().data + runs.back().length == piece.Data()) {
      runs.back().length += piece.Length();
      continue;
    }
    if (runs.size() >= maxRuns) break;
    runs.push_back(Run{piece.Data(), piece.Length()});
  }
}

void OutputQueue::Consume(std::int32_t n) {
  while (n > 0 && first < pieces.size()) {
    Piece& piece = pieces[first];
    const std::int32_t taken = std::min(n, piece.Length());
    piece.begin += taken;
    length -= taken;
    n -= taken;
    // Consuming 8 from pieces of 5 and 10 bytes drops the first and leaves the second in place
    // with 7.
    if (piece.begin < piece.end) break;
    piece.block.reset();
    ++first;
  }
  if (first == pieces.size()) {
    // Erasing only once at least half the slots are spent means no more live pieces are moved than
    // were dropped, which keeps long queues cheap.
    Clear();
  } else if (first >= kKeptPieceSlots && first * 2 >= pieces.size()) {
    pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(first));
    first = 0;
  }
}

void OutputQueue::Clear() {
  if (pieces.capacity() > kKeptPieceSlots) {
    std::vector<Piece>().swap(pieces);
  } else {
    pieces.clear();
  }
  first = 0;
  length = 0;
  ownTail.reset();
}

}  // namespace kest::net
