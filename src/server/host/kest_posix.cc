#include "server/host/kest_posix.h"

#include "foundation/s_exception.h"
#include "net/platform/descriptor_limit.h"
#include "net/platform/tcp_manager_posix.h"

namespace kest::server {

Code KestPosix::Start() {
  return Guarded(ErrFailed, [&]() -> Code {
    // Every pooled connection needs a descriptor of its own. Where the limit
    // cannot be raised the pool still works up to the limit there is.
    std::int64_t softLimit = 0;
    (void)net::RaiseDescriptorLimit(softLimit);
    return CKest::Start();
  });
}

std::unique_ptr<net::TCPManager> KestPosix::CreateConnectionManager() {
  return std::make_unique<net::TCPManagerPosix>(*this, ConnectionLimit(), Port(), BindAddress());
}

}  // namespace kest::server
