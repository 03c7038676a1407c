// Descriptor limits. RaiseDescriptorLimit lifts this process's soft limit on open descriptors to
// its hard limit, so that a large connection pool can be served where the
// system allows it. Called once by the host at start-up, before the manager
// exists. Touches nothing but the process's own limit.
#pragma once

#include <cstdint>

#include "foundation/error_codes.h"

namespace kest::net {

// softLimit receives the limit in force afterwards (raised or not). ErrNet when
// the limit could not be read or raised.
[[nodiscard]] Code RaiseDescriptorLimit(std::int64_t& softLimit);

// The soft limit in force now; 0 when it cannot be read.
std::int64_t CurrentDescriptorLimit();

// How many pooled connections fit under softLimit descriptors, leaving room for
// what the server itself opens (listener, poller, console, log file, tables).
// wanted when it fits; softLimit 0 (unknown) leaves wanted alone.
std::int32_t PoolLimitForDescriptors(std::int32_t wanted, std::int64_t softLimit);

}  // namespace kest::net
