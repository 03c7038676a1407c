/*
 * Adds up turn time until the span is long enough to judge, then starts a new span.
 */
#include "server/load_gauge.h"

namespace kest::server {

bool LoadGauge::Observe(std::int64_t turnStartUs, std::int64_t turnUs) {
  if (spanStartUs < 0) spanStartUs = turnStartUs;
  busyUs += turnUs;
  const std::int64_t spanUs = turnStartUs + turnUs - spanStartUs;
  if (spanUs < kSpanUs) return busy;
  const double share = static_cast<double>(busyUs) / static_cast<double>(spanUs);
  // At 12000 us busy in 20000 the share is 0.6, which leaves either state as it was.
  busy = busy ? share >= kIdleShare : share >= kBusyShare;
  spanStartUs = turnStartUs + turnUs;
  busyUs = 0;
  return busy;
}

}  // namespace kest::server
