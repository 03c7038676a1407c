// SocketCall: the POSIX socket calls used by the connection layer, each made
// once with EINTR retried, and errno translated into the outcomes the layer
// tells apart. This is the one place where errno is read for sockets; callers
// keep the raw error number only to show it in a log line.
#pragma once

#include <sys/uio.h>

#include <cstdint>

namespace kest::net {

class SocketCall {
 public:
  enum class Outcome {
    kDone,            // the call succeeded
    kWouldBlock,      // EAGAIN / EWOULDBLOCK: nothing could be done now
    kMessageTooLong,  // EMSGSIZE
    kReset,           // ECONNRESET, or EPIPE (the peer is gone)
    kAborted,         // ECONNABORTED
    kShutDown,        // ESHUTDOWN
    kNotConnected,    // ENOTCONN: the connection has ended (or never began)
    kNoResources,     // EMFILE, ENFILE, ENOBUFS, ENOMEM: out of descriptors or memory
    kFailed,          // anything else; see error
  };

  struct Result {
    std::int64_t count;  // bytes moved, or the new descriptor; -1 on failure
    Outcome outcome;
    std::int32_t error;  // errno of a failure, 0 on success
    bool Ok() const { return outcome == Outcome::kDone; }
  };

  static Outcome Classify(int error);
  // The outcome of the last failed call on this thread (errno).
  static Result Failure();

  static Result Receive(int handle, void* bytes, std::int32_t n);
  // Never raises SIGPIPE: a vanished peer is an outcome (kReset).
  static Result Send(int handle, const void* bytes, std::int32_t n);
  // One send of pieces[0..count) in order (sendmsg), on the same terms.
  static Result SendGathered(int handle, const iovec* pieces, int count);
  static Result ShutdownSend(int handle);
  static Result ShutdownBoth(int handle);
  // The descriptor is released even when close reports EINTR, so that is success.
  static Result CloseHandle(int handle);
  // Descriptor 0 is never used for a socket: 0 means "no socket" in this layer.
  // A new descriptor that came out as 0 (stdin was closed) is moved higher.
  static int AvoidZero(int handle);
};

}  // namespace kest::net
