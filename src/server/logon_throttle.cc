#include "server/logon_throttle.h"

#include <cstdint>
#include <iterator>

namespace kest::server {

namespace {

// The delay reaches its longest after this many refusals past the limit
// (1, 2, 4, 8 s); older refusals beyond those cannot change anything.
constexpr std::size_t kDoublings = 3;

// now - then for a clock that only goes forward; a time from the future (a
// clock that was set back) counts as long ago.
std::uint64_t Since(std::uint64_t then, std::uint64_t nowMs) {
  return nowMs >= then ? nowMs - then : UINT64_MAX;
}

}  // namespace

void LogonThrottle::Expire(Refusals& refusals, std::uint64_t nowMs) const {
  while (!refusals.times.empty() && Since(refusals.times.front(), nowMs) >= kWindowMs) {
    refusals.times.pop_front();
  }
}

void LogonThrottle::Sweep(std::uint64_t nowMs) {
  lastSweepMs = nowMs;
  for (auto it = addresses.begin(); it != addresses.end();) {
    Expire(it->second, nowMs);
    it = it->second.times.empty() ? addresses.erase(it) : std::next(it);
  }
}

void LogonThrottle::NoteRefusal(std::uint32_t address, std::uint64_t nowMs) {
  if (limit <= 0) return;
  if (Since(lastSweepMs, nowMs) >= kWindowMs) Sweep(nowMs);
  Refusals& refusals = addresses[address];
  Expire(refusals, nowMs);
  refusals.times.push_back(nowMs);
  const std::size_t kept = static_cast<std::size_t>(limit) + kDoublings;
  while (refusals.times.size() > kept) refusals.times.pop_front();
}

std::int32_t LogonThrottle::RecentRefusals(std::uint32_t address, std::uint64_t nowMs) {
  auto it = addresses.find(address);
  if (it == addresses.end()) return 0;
  Expire(it->second, nowMs);
  const auto count = static_cast<std::int32_t>(it->second.times.size());
  if (count == 0) addresses.erase(it);
  return count;
}

std::uint64_t LogonThrottle::DelayMs(std::uint32_t address, std::uint64_t nowMs, bool* longer) {
  if (longer != nullptr) *longer = false;
  if (limit <= 0) return 0;
  const std::int32_t count = RecentRefusals(address, nowMs);
  if (count < limit) return 0;
  std::uint64_t delay = kFirstDelayMs;
  for (std::int32_t past = count - limit; past > 0 && delay < kLongestDelayMs; --past) delay *= 2;
  if (delay > kLongestDelayMs) delay = kLongestDelayMs;
  Refusals& refusals = addresses[address];
  if (longer != nullptr) *longer = delay > refusals.reportedDelayMs;
  refusals.reportedDelayMs = delay;
  return delay;
}

}  // namespace kest::server
