#include "server/logon_throttle.h"

#include <gtest/gtest.h>

namespace kest::server {
namespace {

// A flood from many addresses holds memory only while it lasts: a refusal a
// minute later forgets every address that has been quiet since.
TEST(LogonThrottleTest, QuietAddressesAreForgotten) {
  LogonThrottle throttle;
  for (std::uint32_t address = 1; address <= 10000; ++address) {
    throttle.NoteRefusal(address, 1000 + address / 100);
  }
  EXPECT_EQ(throttle.AddressCount(), 10000u);
  throttle.NoteRefusal(7, 1000 + 100 + LogonThrottle::kWindowMs);
  EXPECT_EQ(throttle.AddressCount(), 1u);
}

// One address refused without end keeps only what can still lengthen its
// delay, and the delay stops at its longest.
TEST(LogonThrottleTest, OneAddressHoldsABoundedHistory) {
  LogonThrottle throttle;
  throttle.SetLimit(2);
  EXPECT_EQ(throttle.DelayMs(9, 0), 0u);
  for (std::uint64_t t = 0; t < 100000; ++t) throttle.NoteRefusal(9, t / 10);
  EXPECT_EQ(throttle.RecentRefusals(9, 10000), 5);
  EXPECT_EQ(throttle.DelayMs(9, 10000), LogonThrottle::kLongestDelayMs);
  throttle.SetLimit(0);
  EXPECT_EQ(throttle.DelayMs(9, 10000), 0u);
}

}  // namespace
}  // namespace kest::server
