// SocketOwner: the base of the user object that borrows a pooled connection
// (the server's per-client object derives from it). A connection records its
// owner but never owns it; the owner clears itself from the connection and
// hands it back to the manager when it goes.
#pragma once

namespace kest::net {

class SocketOwner {
 public:
  virtual ~SocketOwner() = default;
};

}  // namespace kest::net
