#include "net/platform/end_one_socket.h"

#include <cstdint>

#include "foundation/b_string.h"
#include "foundation/log_message.h"
#include "foundation/string_ids.h"
#include "net/platform/socket_call.h"

namespace kest::net {

namespace {

// Draining lets the peer's last bytes be read off so that the close is a
// clean one rather than a reset. A peer that keeps sending could keep the
// drain going for ever, so it stops after this many receives (64 KiB).
constexpr int kMaxDrainReceives = 256;
constexpr std::int32_t kDrainChunk = 256;

void LogStepFailure(const char* step, std::int32_t error) {
  LogMessage(kMsgConnectionFunctionError, BString(step), error);
}

}  // namespace

void EndOneSocket(SocketHandle& handle) {
  if (handle == kNoHandle) return;
  if (handle < 0) {
    handle = kNoHandle;
    return;
  }
  using Outcome = SocketCall::Outcome;

  SocketCall::Result r = SocketCall::ShutdownSend(handle);
  const bool sendShutDown = r.Ok();
  if (!sendShutDown) LogStepFailure("EndOneSocket() and first shutdown()", r.error);

  std::uint8_t chunk[kDrainChunk];
  for (int i = 0; i < kMaxDrainReceives; ++i) {
    r = SocketCall::Receive(handle, chunk, kDrainChunk);
    if (r.Ok() && r.count > 0) continue;
    if (!r.Ok() && r.outcome != Outcome::kWouldBlock && r.outcome != Outcome::kShutDown &&
        r.outcome != Outcome::kReset) {
      LogStepFailure("EndOneSocket() and recv()", r.error);
    }
    break;
  }

  r = SocketCall::ShutdownBoth(handle);
  // Once our own end is shut down, the peer's acknowledgement (or its end of
  // the stream) can complete the close before this call: the system then has
  // nothing left to shut down and says "not connected", though both directions
  // are shut as this step wants. That is the already-shut-down outcome of an
  // orderly close, not a failure. A connection that was already gone before
  // the first shutdown has been logged there and is logged here too.
  const bool alreadyShutDown = sendShutDown && r.outcome == Outcome::kNotConnected;
  if (!r.Ok() && !alreadyShutDown) {
    LogStepFailure("EndOneSocket() and second shutdown()", r.error);
  }

  r = SocketCall::CloseHandle(handle);
  if (!r.Ok()) LogStepFailure("EndOneSocket() and closesocket()", r.error);

  handle = kNoHandle;
}

}  // namespace kest::net
