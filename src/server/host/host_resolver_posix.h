// HostResolverPosix: the cluster link's host name lookups on this platform,
// through the standard resolver's non-blocking form (net::HostLookup): nothing
// waits on the loop's thread, and a lookup given up is left to the resolver.
#pragma once

#include <string>

#include "cluster/host_resolver.h"
#include "net/platform/host_lookup.h"

namespace kest::server {

class HostResolverPosix : public cluster::HostResolver {
 public:
  bool Start(const std::string& name) override { return lookup.Start(name.c_str()); }
  Status Check(std::string& dotted) override;
  void Abandon() override { lookup.Abandon(); }

 private:
  net::HostLookup lookup;
};

}  // namespace kest::server
