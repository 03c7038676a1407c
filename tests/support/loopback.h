// Plain sockets on 127.0.0.1 for tests: a port that is free, a listener of the
// test's own, blocking connections with time-outs on both directions, and the
// ways a misbehaving client ends. Every wait here is bounded.
#pragma once

#include <cstdint>
#include <vector>

namespace kest::testing {

// A port that was free a moment ago on 127.0.0.1.
int FreeLoopbackPort();
// A listening socket of the test's own on 127.0.0.1:port (the port is then
// in use); -1 when it cannot be made.
int ListenLoopback(int port);
// Sets the send and receive time-outs of the socket.
void SetSocketTimeouts(int fd, int milliseconds);
// A blocking TCP connection to 127.0.0.1:port with send and receive
// time-outs of timeoutMs; -1 when none could be made within that time
// (it tries again while the port refuses).
int ConnectLoopback(int port, int timeoutMs = 2000);
// Writes every byte (bounded by the socket's send time-out); false on failure.
bool WriteAllBytes(int fd, const std::vector<std::uint8_t>& bytes);
// Reads and discards until the peer closes or resets (true) or nothing closes
// within milliseconds (false).
bool PeerClosesWithin(int fd, int milliseconds);
// Closes with a reset instead of an orderly end.
void CloseWithReset(int fd);

}  // namespace kest::testing
