// The output queue against a plain string of the bytes it should hold, under
// seeded random pushes and sends.
#include "net/output_queue.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "net_test_support.h"

namespace kest::net {
namespace {

using testing::Pattern;
using testing::PutText;

// The caller ends up with the only reference, so use_count starts at 1 and anything above that is
// held by a queue.
SharedBytes SharedText(const std::string& text) {
  auto buffer = std::make_shared<NetBuffer>();
  PutText(*buffer, text);
  return buffer;
}

// Reads the front without consuming it; maxRuns limits the runs, not the bytes.
std::string Front(const OutputQueue& queue, std::size_t maxRuns) {
  std::vector<OutputQueue::Run> runs;
  queue.GatherRuns(runs, maxRuns);
  std::string out;
  for (const OutputQueue::Run& run : runs)
    out.append(reinterpret_cast<const char*>(run.data), static_cast<size_t>(run.length));
  return out;
}

TEST(OutputQueueTest, HoldsSharedBytesByReferenceAndJoinsItsOwnCopies) {
  const SharedBytes shared = SharedText(Pattern(40, 1));
  OutputQueue queue;
  ASSERT_EQ(queue.PushCopy(reinterpret_cast<const std::uint8_t*>("ab"), 2, true), kOk);
  ASSERT_EQ(queue.PushCopy(reinterpret_cast<const std::uint8_t*>("cd"), 2, true), kOk);
  ASSERT_EQ(queue.PushShared(shared, 10, 30), kOk);
  ASSERT_EQ(queue.PushCopy(reinterpret_cast<const std::uint8_t*>("ef"), 2, false), kOk);
  ASSERT_EQ(queue.PushCopy(reinterpret_cast<const std::uint8_t*>("gh"), 2, false), kOk);

  // Joined copies are one piece; unjoined ones are pieces of their own that
  // still lie back to back, so they leave as one run.
  EXPECT_EQ(queue.PieceCount(), 4u);
  // 4 joined bytes, 30 - 10 = 20 shared ones (the end is exclusive) and 4 unjoined ones.
  EXPECT_EQ(queue.Length(), 28);
  std::vector<OutputQueue::Run> runs;
  queue.GatherRuns(runs, 8);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1].data, shared->Data() + 10);  // the shared bytes themselves
  EXPECT_EQ(Front(queue, 8), "abcd" + Pattern(40, 1).substr(10, 20) + "efgh");
  EXPECT_EQ(Front(queue, 1), "abcd");
  // One reference is the test's own, the other the queued piece's.
  EXPECT_EQ(shared.use_count(), 2);

  // Takes "abcd" and 6 shared bytes, so the front moves to pattern offset 10 + 6 = 16, with 14
  // bytes left before 30.
  queue.Consume(10);
  EXPECT_EQ(Front(queue, 8), Pattern(40, 1).substr(16, 14) + "efgh");
  queue.Consume(14);
  EXPECT_EQ(shared.use_count(), 1);  // sent: the queue lets go of it
  // Only "efgh" is left: consuming more than the queue holds just empties it.
  queue.Consume(100);
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.PieceCount(), 0u);
}

// The string model gets the same pushes and loses the same sent bytes as the queue, so the two
// must agree after each step. Seeds are fixed and the trace names them, so a failure can be
// repeated.
TEST(OutputQueueTest, MatchesAStringModelUnderRandomPushesAndSends) {
  const std::vector<SharedBytes> blocks = {SharedText(Pattern(3, 1)), SharedText(Pattern(700, 2)),
                                           SharedText(Pattern(20000, 3))};
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Gives 0 to n - 1, so n must be positive. Plain modulo keeps the sequence the same on every
    // standard library, which uniform_int_distribution does not promise.
    auto below = [&](std::int32_t n) {
      return static_cast<std::int32_t>(random() % static_cast<unsigned>(n));
    };
    OutputQueue queue;
    std::string model;
    for (int step = 0; step < 400; ++step) {
      // 0 pushes shared bytes, 1 pushes a copy, 2 and 3 both send, so pushes and sends are equally
      // likely.
      const int what = below(4);
      if (what == 0) {
        const SharedBytes& block = blocks[static_cast<size_t>(below(3))];
        const std::int32_t begin = below(block->Length());
        // The + 1 lets end reach the block's length, and end may equal begin: in the 3-byte block,
        // begin 2 gives end 2 or 3, so empty ranges are pushed too.
        const std::int32_t end = begin + below(block->Length() - begin + 1);
        ASSERT_EQ(queue.PushShared(block, begin, end), kOk);
        model.append(reinterpret_cast<const char*>(block->Data()) + begin,
                     static_cast<size_t>(end - begin));
      } else if (what == 1) {
        // The text is gone after this branch, so later comparisons rely on the queue having its
        // own bytes.
        const std::string text = Pattern(static_cast<size_t>(below(5000)), seed + 7);
        ASSERT_EQ(queue.PushCopy(reinterpret_cast<const std::uint8_t*>(text.data()),
                                 static_cast<std::int32_t>(text.size()), below(2) == 0),
                  kOk);
        model += text;
      } else {
        // What a send of the front would take: some of it, or all.
        const std::string front = Front(queue, static_cast<size_t>(1 + below(6)));
        // Front stops after 1 to 6 runs, so it is compared with just as long a prefix of the
        // model.
        ASSERT_EQ(front, model.substr(0, front.size()));
        // Anything from nothing to the whole front, so a send can stop in the middle of a piece.
        const std::int32_t taken = below(static_cast<std::int32_t>(front.size()) + 1);
        queue.Consume(taken);
        model.erase(0, static_cast<size_t>(taken));
      }
      ASSERT_EQ(queue.Length(), static_cast<std::int32_t>(model.size())) << "step " << step;
    }
    // The run limit is far above the 400 steps, so this compares the whole content, not a prefix.
    ASSERT_EQ(Front(queue, 1 << 20), model);
    queue.Clear();
    // The blocks serve all the seeds; a count above 1 would mean that Clear left a reference
    // behind.
    for (const SharedBytes& block : blocks) EXPECT_EQ(block.use_count(), 1);
  }
}

}  // namespace
}  // namespace kest::net
