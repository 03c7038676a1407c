// LoadGauge: whether the server has lately been busy nearly all the time.
// Told the start and length of each turn (microseconds of a monotonic clock),
// it judges the share of wall time spent in turns over spans of at least
// kSpanUs: busy from a span at kBusyShare or more, no longer busy after one
// below kIdleShare. The gap between the two keeps what it switches (holding
// back wide fan-outs to share sends) from flapping as that lowers the load.
#pragma once

#include <cstdint>

namespace kest::server {

class LoadGauge {
 public:
  static constexpr std::int64_t kSpanUs = 20000;
  static constexpr double kBusyShare = 0.75;
  static constexpr double kIdleShare = 0.5;

  // Notes one turn; whether the server counts as busy now.
  bool Observe(std::int64_t turnStartUs, std::int64_t turnUs);
  bool Busy() const { return busy; }

 private:
  std::int64_t spanStartUs = -1;
  std::int64_t busyUs = 0;
  bool busy = false;
};

}  // namespace kest::server
