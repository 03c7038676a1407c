// Readiness: the seam between the connection layer and the system's readiness
// source. Descriptors are watched for reading and/or writing, each with the
// ReadinessClient to tell; Dispatch waits (bounded) and tells every client
// whose descriptor is ready. The listener, the connections and any other kind
// of endpoint (a further listener of another protocol) register on the same
// source, so one wait covers them all. The source does not own the clients; a
// client is unwatched before it goes. Single-threaded.
#pragma once

#include <cstdint>

#include "foundation/error_codes.h"

namespace kest::net {

class ReadinessClient {
 public:
  virtual ~ReadinessClient() = default;
  // events: Readiness::kReadable, kWritable, kHangUp, kError, or-ed.
  virtual void OnReady(std::uint32_t events) = 0;
};

class Readiness {
 public:
  static constexpr std::uint32_t kReadable = 0x1;
  static constexpr std::uint32_t kWritable = 0x2;
  static constexpr std::uint32_t kHangUp = 0x4;  // the peer closed (or half-closed)
  static constexpr std::uint32_t kError = 0x8;

  virtual ~Readiness() = default;
  // Starts watching fd, or changes what is watched (interest 0: nothing, the
  // descriptor stays registered). ErrNet when the system refuses.
  [[nodiscard]] virtual Code Watch(int fd, std::uint32_t interest, ReadinessClient* client) = 0;
  virtual void Unwatch(int fd) = 0;
  // Waits at most timeoutMs (0: not at all, -1: until something is ready) and
  // tells the clients of up to maxEvents ready descriptors; how many it told,
  // -1 when the wait itself failed.
  virtual int Dispatch(int timeoutMs, int maxEvents) = 0;
  // A descriptor that is readable while reports wait, for a host that waits
  // on more than this source; -1 when there is none.
  virtual int WaitHandle() const = 0;
};

}  // namespace kest::net
