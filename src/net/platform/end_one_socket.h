// EndOneSocket: closes one platform socket in an orderly way: stop sending,
// drain what the peer still sends (bounded), shut down both directions, close.
// Every step runs whatever the one before reported; failures are logged, never
// returned. handle is 0 afterwards; a 0 handle is left alone.
#pragma once

#include "net/tcp_socket.h"

namespace kest::net {

void EndOneSocket(SocketHandle& handle);

}  // namespace kest::net
