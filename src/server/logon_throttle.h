// LogonThrottle: refused logons counted per client address over the last
// minute, and the delay that an address's next logon waits for once it has
// had too many: 1 s at the limit, doubling with each further refusal up to
// 8 s. The server owns one; it is told of every refused logon and asked before
// a logon is handled. Each address keeps at most the few refusal times that
// can still change its delay, and addresses quiet for a minute are forgotten,
// so what it holds is bounded by the addresses active within a minute or two.
// Times are milliseconds of a monotonic clock.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_map>

namespace kest::server {

class LogonThrottle {
 public:
  static constexpr std::int32_t kDefaultLimit = 20;
  static constexpr std::uint64_t kWindowMs = 60000;
  static constexpr std::uint64_t kFirstDelayMs = 1000;
  static constexpr std::uint64_t kLongestDelayMs = 8000;

  // limit refusals within a minute start the delays; 0 turns them off.
  void SetLimit(std::int32_t newLimit) { limit = newLimit; }
  std::int32_t Limit() const { return limit; }

  void NoteRefusal(std::uint32_t address, std::uint64_t nowMs);
  // How long a logon from address that arrives now waits before it is
  // handled; 0 below the limit. longer (when given) tells whether the delay
  // is longer than the one this address had last, so that it is worth a line.
  std::uint64_t DelayMs(std::uint32_t address, std::uint64_t nowMs, bool* longer = nullptr);
  // Refusals from address within the last minute.
  std::int32_t RecentRefusals(std::uint32_t address, std::uint64_t nowMs);
  std::size_t AddressCount() const { return addresses.size(); }

 private:
  struct Refusals {
    std::deque<std::uint64_t> times;
    std::uint64_t reportedDelayMs = 0;
  };
  // Drops the times that have left the window.
  void Expire(Refusals& refusals, std::uint64_t nowMs) const;
  // Forgets every address without a refusal within the window.
  void Sweep(std::uint64_t nowMs);

  std::int32_t limit = kDefaultLimit;
  std::unordered_map<std::uint32_t, Refusals> addresses;
  std::uint64_t lastSweepMs = 0;
};

}  // namespace kest::server
