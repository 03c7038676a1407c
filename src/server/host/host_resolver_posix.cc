/*
 * Maps the state of a name lookup to the cluster link's own status and hands a found address over
 * as dotted text.
 */
#include "server/host/host_resolver_posix.h"

#include <arpa/inet.h>

namespace kest::server {

cluster::HostResolver::Status HostResolverPosix::Check(std::string& dotted) {
  switch (lookup.Check()) {
    case net::HostLookup::Status::kPending:
      return Status::kPending;
    case net::HostLookup::Status::kDone: {
      char text[INET_ADDRSTRLEN] = {};
      const in_addr address{htonl(lookup.Address())};
      if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return Status::kFailed;
      dotted = text;
      return Status::kDone;
    }
    // A lookup that was never started counts as failed, not as pending.
    case net::HostLookup::Status::kIdle:
    case net::HostLookup::Status::kFailed:
      break;
  }
  return Status::kFailed;
}

}  // namespace kest::server
