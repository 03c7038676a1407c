// Raising the descriptor limit at start-up.
#include "net/platform/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace kest::net {
namespace {

TEST(DescriptorLimitTest, SoftLimitReachesTheHardLimit) {
  // Starts at a value that is no valid limit, so a call that succeeds without setting it fails
  // below.
  std::int64_t soft = -1;
  ASSERT_EQ(RaiseDescriptorLimit(soft), kOk);
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(static_cast<std::int64_t>(now.rlim_cur), soft);
  // An unlimited hard limit is not compared, so the soft one may stay below it.
  if (now.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, now.rlim_max);
  }
}

}  // namespace
}  // namespace kest::net
