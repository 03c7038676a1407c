// Resolver: the system's asynchronous name resolver, as HostLookup uses it. The
// resolver works on a gaicb of the caller's from Start until Status no longer
// reports it in progress, possibly on a thread of its own: the block must stay
// where it is until then, and only then may Release free what it holds. The
// standard resolver (getaddrinfo_a) serves the process unless a test puts
// another in its place, one that finishes its lookups when the test says.
#pragma once

#include <netdb.h>

namespace kest::net {

class Resolver {
 public:
  virtual ~Resolver() = default;

  // Starts resolving block.ar_name: 0, or an EAI_ code (EAI_SYSTEM with errno).
  virtual int Start(gaicb& block) = 0;
  // EAI_INPROGRESS while the resolver works on block; then 0 or why it failed.
  virtual int Status(gaicb& block) = 0;
  // Asks the resolver to drop block: EAI_CANCELED when it will not touch it
  // again, anything else when it may (EAI_NOTCANCELED, EAI_ALLDONE).
  virtual int Cancel(gaicb& block) = 0;
  // The caller is done with block: frees its result, if it has one.
  // Requires: Status(block) != EAI_INPROGRESS.
  virtual void Release(gaicb& block) = 0;

  // The process's resolver: the standard one unless Use put another in place.
  static Resolver& Current();
  // From now on lookups start on resolver (null: the standard one again).
  // Lookups already started stay with the resolver they started on, which
  // must outlive them.
  static void Use(Resolver* resolver);
};

}  // namespace kest::net
