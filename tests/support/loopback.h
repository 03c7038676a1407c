// Plain sockets on 127.0.0.1 for tests: a port that is free, a listener of the
// test's own, blocking connections with time-outs on both directions, and the
// ways a misbehaving client ends. Every wait here is bounded.
#pragma once

#include <cstdint>
#include <vector>

namespace kest::testing {

// A port that was free a moment ago on 127.0.0.1, below the ports the system
// gives outgoing connections (so none of them takes it meanwhile).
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

// The port the socket is bound to on this side; -1 when it has none.
int LocalPort(int fd);
// Waits until the peer has taken every byte written on fd so far (and its end,
// after a shutdown): on the loopback they then wait in the peer's receive
// queue, read or not. False when some are still unacknowledged at the end.
bool WaitUntilDelivered(int fd, int timeoutMs = 10000);
// Waits until the end of the connection from 127.0.0.1:clientPort has reached
// its other end on 127.0.0.1:port (an orderly end or a reset, read or not):
// how a test knows a client that closed is seen closed at the server's next
// look. False when the connection is still open there at the end.
bool WaitUntilEndArrives(int port, int clientPort, int timeoutMs = 10000);

}  // namespace kest::testing
