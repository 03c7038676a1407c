// HostLookup: one non-blocking lookup of a host name's first IPv4 address with
// the process's Resolver (getaddrinfo_a unless a test put another in place).
// Start returns at once; Check, called on later polls, tells whether the
// answer has come. The resolver may still write into a lookup that is given
// up; such a lookup is kept, and freed once the resolver is done with it, so
// nothing is freed under the resolver's feet, not even at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kest::net {

class HostLookup {
 public:
  enum class Status { kIdle, kPending, kDone, kFailed };

  HostLookup();
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;
  ~HostLookup();

  // Starts resolving name (any previous lookup is given up). False when the
  // lookup cannot start; Error() then holds the errno to show, or 0.
  bool Start(const char* name);
  // Never waits. kDone: Address() holds the result; kFailed: no IPv4 address.
  Status Check();
  // Gives up an outstanding lookup.
  void Abandon();

  std::uint32_t Address() const { return address; }  // host byte order
  std::int32_t Error() const { return error; }

  // Lookups given up that the resolver still works on (process-wide).
  static std::size_t AbandonedCount();

  struct Request;  // what the resolver works on; defined with the code

 private:
  std::unique_ptr<Request> request;
  Status status;
  std::uint32_t address;
  std::int32_t error;
};

}  // namespace kest::net
