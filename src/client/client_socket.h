// ClientSocket: the client's one TCP connection, the only place in the client
// that touches the POSIX socket calls and errno. It owns its descriptor (closed
// by Close and by the destructor) and is not copyable. Every call waits at most
// the time it is given, so nothing above it can hang on a silent peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/error_codes.h"

namespace kest::client {

// The outcome of a wait that ran out. The client produces ErrFailed only for
// this, so a caller can tell a time-out from a network failure (ErrNet) and
// from a connection the peer closed (ErrConnectionLost).
inline constexpr Code kTimedOut = ErrFailed;

class ClientSocket {
 public:
  ClientSocket() = default;
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;
  ~ClientSocket() { Close(); }

  // Resolves host (a name or a dotted address) and tries each address in turn
  // with a non-blocking connect, all within timeoutMs. ErrNet on failure, with
  // the reason in error (the system's text, "Connection refused", or "timed out").
  [[nodiscard]] Code Connect(const std::string& host, std::uint16_t port, int timeoutMs,
                             std::string& error);
  // Writes all n bytes. ErrConnectionLost when the peer has gone, kTimedOut
  // when it stopped taking bytes for timeoutMs, ErrNet otherwise.
  [[nodiscard]] Code Write(const std::uint8_t* bytes, std::size_t n, int timeoutMs);
  // Waits up to timeoutMs (0: just look) for bytes and reads what is there, at
  // most capacity. kOk with got > 0; kTimedOut; ErrConnectionLost at the end of
  // the stream or on a reset; ErrNet otherwise.
  [[nodiscard]] Code Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs,
                          std::size_t& got);
  // Half-closes: the peer sees the end of the stream, replies still arrive.
  void ShutdownWrite();
  void Close();

  bool IsOpen() const { return fd >= 0; }
  // For an event loop that waits on several sources; -1 when closed.
  int Descriptor() const { return fd; }

 private:
  int fd = -1;
};

}  // namespace kest::client
