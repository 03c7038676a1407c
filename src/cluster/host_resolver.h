// HostResolver: what the cluster link needs to turn a host name into an address
// without waiting: a lookup is started, then checked on later turns of the loop
// until it has its answer. One lookup at a time; a new Start gives up the last.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kest::cluster {

class HostResolver {
 public:
  enum class Status { kPending, kDone, kFailed };

  virtual ~HostResolver() = default;
  // Starts looking up name's IPv4 address; false when the lookup cannot start.
  virtual bool Start(const std::string& name) = 0;
  // Never waits. kDone: dotted holds the address ("a.b.c.d").
  virtual Status Check(std::string& dotted) = 0;
  // Gives up an outstanding lookup.
  virtual void Abandon() = 0;
};

// Makes one resolver for each link that needs one.
using HostResolverFactory = std::function<std::unique_ptr<HostResolver>()>;

}  // namespace kest::cluster
