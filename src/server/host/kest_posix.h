// KestPosix: the server as this platform runs it. It adds to CKest only what
// the platform needs at start-up (room for a descriptor per connection), the
// platform's connection manager, listening on the configured port and address,
// and the operator's lines that need the platform's words: the address it
// listens on, and why it could not; and the cluster link's host name lookups.
// A turn makes several passes while input waits, so that a backlog leaves in
// few sends. Ownership and teardown are CKest's.
#pragma once

#include <memory>
#include <string>

#include "server/c_kest.h"

namespace kest::server {

class KestPosix : public CKest {
 public:
  // Up to this many passes a turn while input waits (CKest::SetPassesPerTurn).
  static constexpr std::int32_t kPassesPerTurn = 64;
  KestPosix() { SetPassesPerTurn(kPassesPerTurn); }
  ~KestPosix() override = default;

  [[nodiscard]] Code Start() override;
  void ReportListening() override;
  void ReportListenerFailure() override;
  // The descriptor of the connection manager's readiness source, -1 without
  // a manager: the host waits on it beside its own.
  int ReadinessHandle() const;
  // The system's monotonic clock in 64 bits: nothing to unwrap.
  std::uint64_t MonotonicMs() override;

 protected:
  std::unique_ptr<net::TCPManager> CreateConnectionManager() override;
  BString HostName() override;
  // The standard resolver's non-blocking lookups.
  cluster::HostResolverFactory ClusterResolvers() override;
  // The demo page installed with the program (share/kest/web beside its
  // bin folder) when there is one; otherwise the build's.
  std::string DefaultWebRoot() const override;
};

}  // namespace kest::server
