/*
 * Wraps the socket calls so that callers branch on an Outcome instead of errno. Receive and the
 * two sends loop while a signal interrupts them, then return either Done with the byte count or
 * Failure, which classifies errno. A send may move fewer bytes than asked, so callers must go by
 * count.
 */
#include "net/platform/socket_call.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kest::net {

namespace {

SocketCall::Result Done(std::int64_t count) {
  return SocketCall::Result{count, SocketCall::Outcome::kDone, 0};
}

}  // namespace

SocketCall::Outcome SocketCall::Classify(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, because duplicate case labels would not build.
    case EWOULDBLOCK:
#endif
      return Outcome::kWouldBlock;
    case EMSGSIZE:
      return Outcome::kMessageTooLong;
    case ECONNRESET:
    case EPIPE:
      return Outcome::kReset;
    case ECONNABORTED:
      return Outcome::kAborted;
    case ESHUTDOWN:
      return Outcome::kShutDown;
    case ENOTCONN:
      return Outcome::kNotConnected;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return Outcome::kNoResources;
    default:
      return Outcome::kFailed;
  }
}

SocketCall::Result SocketCall::Failure() {
  // Must run straight after the failed call, before anything else can overwrite errno.
  const int error = errno;
  return Result{-1, Classify(error), error};
}

SocketCall::Result SocketCall::Receive(int handle, void* bytes, std::int32_t n) {
  for (;;) {
    ssize_t got = ::recv(handle, bytes, static_cast<size_t>(n), 0);
    // Zero also counts as done: for a stream socket and a nonzero n it means the peer has ended
    // its sending side, so callers must check count as well as Ok().
    if (got >= 0) return Done(got);
    if (errno != EINTR) return Failure();
  }
}

SocketCall::Result SocketCall::Send(int handle, const void* bytes, std::int32_t n) {
  for (;;) {
    ssize_t put = ::send(handle, bytes, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (put >= 0) return Done(put);
    if (errno != EINTR) return Failure();
  }
}

SocketCall::Result SocketCall::SendGathered(int handle, const iovec* pieces, int count) {
  msghdr header{};
  // sendmsg only reads the array, but msghdr declares the pointer non-const.
  header.msg_iov = const_cast<iovec*>(pieces);
  header.msg_iovlen = static_cast<decltype(header.msg_iovlen)>(count);
  for (;;) {
    ssize_t put = ::sendmsg(handle, &header, MSG_NOSIGNAL);
    if (put >= 0) return Done(put);
    if (errno != EINTR) return Failure();
  }
}

SocketCall::Result SocketCall::ShutdownSend(int handle) {
  return ::shutdown(handle, SHUT_WR) == 0 ? Done(0) : Failure();
}

SocketCall::Result SocketCall::ShutdownBoth(int handle) {
  return ::shutdown(handle, SHUT_RDWR) == 0 ? Done(0) : Failure();
}

SocketCall::Result SocketCall::CloseHandle(int handle) {
  // Retrying close after EINTR could close a descriptor opened meanwhile.
  if (::close(handle) == 0 || errno == EINTR) return Done(0);
  return Failure();
}

int SocketCall::AvoidZero(int handle) {
  if (handle != 0) return handle;
  // Picks the lowest free descriptor from 1 up and sets close-on-exec, which a plain duplicate
  // would lose. If this fails, 0 is closed all the same and the caller gets -1, like any failed
  // open.
  int moved = ::fcntl(handle, F_DUPFD_CLOEXEC, 1);
  ::close(handle);
  return moved;
}

}  // namespace kest::net
