// The load gauge: busy only after a span nearly filled with turns, and not
// busy again only once a span is less than half filled.
#include "server/load_gauge.h"

#include <gtest/gtest.h>

#include <vector>

namespace kest::server {
namespace {

// Turns of `length` microseconds every `period`, for `spans` whole spans.
bool Turns(LoadGauge& gauge, std::int64_t& now, std::int64_t length, std::int64_t period,
           int spans) {
  const std::int64_t end = now + spans * LoadGauge::kSpanUs;
  bool busy = gauge.Busy();
  for (; now < end; now += period) busy = gauge.Observe(now, length);
  return busy;
}

TEST(LoadGaugeTest, TurnsOnNearlyFullAndOffOnlyBelowHalf) {
  struct Step {
    const char* name;
    std::int64_t length;  // of each turn, every 100 us
    bool busyAfter;
  };
  const std::vector<Step> steps = {
      {"idle", 5, false},
      {"70% busy is not enough", 70, false},
      {"80% busy", 80, true},
      {"60% keeps it on", 60, true},
      {"55% still", 55, true},
      {"40% turns it off", 40, false},
      {"60% does not turn it on again", 60, false},
      {"full", 100, true},
  };
  LoadGauge gauge;
  std::int64_t now = 1000000;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(Turns(gauge, now, step.length, 100, 3), step.busyAfter);
  }
}

// A long quiet gap is one span with almost nothing in it.
TEST(LoadGaugeTest, AQuietGapEndsBusyAtTheNextTurn) {
  LoadGauge gauge;
  std::int64_t now = 0;
  ASSERT_TRUE(Turns(gauge, now, 100, 100, 2));
  EXPECT_FALSE(gauge.Observe(now + 5000000, 100));
}

}  // namespace
}  // namespace kest::server
