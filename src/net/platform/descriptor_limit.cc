#include "net/platform/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace kest::net {

namespace {

// An unlimited hard limit cannot be the soft one for descriptors; this is far
// beyond any connection limit the server is given.
constexpr rlim_t kUnlimitedCap = 1 << 20;
// Descriptors kept for the server's own files beside its connections.
constexpr std::int64_t kReservedDescriptors = 64;

}  // namespace

Code RaiseDescriptorLimit(std::int64_t& softLimit) {
  rlimit limit{};
  softLimit = 0;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return ErrNet;
  softLimit = static_cast<std::int64_t>(limit.rlim_cur);
  rlim_t target = limit.rlim_max == RLIM_INFINITY ? kUnlimitedCap : limit.rlim_max;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return kOk;
  rlimit raised = limit;
  raised.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return ErrNet;
  softLimit = static_cast<std::int64_t>(target);
  return kOk;
}

std::int64_t CurrentDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::int64_t>(kUnlimitedCap);
  return static_cast<std::int64_t>(limit.rlim_cur);
}

std::int32_t PoolLimitForDescriptors(std::int32_t wanted, std::int64_t softLimit) {
  if (softLimit <= 0) return wanted;
  const std::int64_t reserved = std::min(kReservedDescriptors, softLimit / 2);
  const std::int64_t room = softLimit - reserved;
  return wanted > room ? static_cast<std::int32_t>(room) : wanted;
}

}  // namespace kest::net
