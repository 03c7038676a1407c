/*
 * Runs a stream socket in non-blocking mode and turns each wait into a poll against a fixed
 * deadline. Connect stores a descriptor in fd only once the connection is established, and Write,
 * Read and ShutdownWrite work on that descriptor until Close sets it back to -1. Write and Read
 * try the system call first and poll only when it would block, then try again. Errno values become
 * Code results here, with a departed peer kept apart from other network failures.
 */
#include "client/client_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/deadline.h"

namespace kest::client {
namespace {

// poll on one descriptor until deadline, EINTR retried. 1 ready, 0 timed out,
// -1 failed.
int WaitFor(int fd, short events, Clock::time_point deadline, short& revents) {
  // The time left is worked out again on each pass, so repeated signals cannot stretch the wait. A
  // deadline already past gives poll a time-out of 0, which still reports a descriptor that is
  // ready.
  while (true) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    revents = p.revents;
    return n < 0 ? -1 : (n == 0 ? 0 : 1);
  }
}

bool IsPeerGone(int e) { return e == EPIPE || e == ECONNRESET || e == ECONNABORTED; }

}  // namespace

Code ClientSocket::Connect(const std::string& host, std::uint16_t port, int timeoutMs,
                           std::string& error) {
  // The old descriptor must go first: fd < 0 after the loop is what marks failure.
  Close();
  Clock::time_point deadline = DeadlineIn(timeoutMs);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    error = std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc);
    return ErrNet;
  }
  error = "no address for " + host;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      error = std::strerror(errno);
      continue;
    }
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
    int e = 0;
    if (::connect(s, a->ai_addr, a->ai_addrlen) != 0) {
      e = errno;
      if (e == EINPROGRESS || e == EINTR) {
        short revents = 0;
        int ready = WaitFor(s, POLLOUT, deadline, revents);
        if (ready == 0) {
          e = ETIMEDOUT;
        } else if (ready < 0) {
          e = errno;
        } else {
          // Writable only means the attempt has ended. SO_ERROR holds its result, 0 for success;
          // without this query a refused connection would pass as open.
          socklen_t len = sizeof e;
          if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
        }
      }
    }
    if (e == 0) {
      // Requests and replies are small; waiting to coalesce them only adds delay.
      int one = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd = s;
      break;
    }
    error = e == ETIMEDOUT ? std::string("timed out") : std::string(std::strerror(e));
    ::close(s);
    // All addresses share one deadline, so after a time-out the rest are not tried.
    if (e == ETIMEDOUT) break;
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    error = "cannot connect to " + host + ":" + std::to_string(port) + ": " + error;
    return ErrNet;
  }
  error.clear();
  return kOk;
}

Code ClientSocket::Write(const std::uint8_t* bytes, std::size_t n, int timeoutMs) {
  if (fd < 0) return ErrConnectionLost;
  // One deadline covers all n bytes; partial progress does not renew it. With n = 0 nothing is
  // sent and the result is kOk.
  Clock::time_point deadline = DeadlineIn(timeoutMs);
  std::size_t done = 0;
  while (done < n) {
    ssize_t k = ::send(fd, bytes + done, n - done, MSG_NOSIGNAL);
    if (k > 0) {
      done += static_cast<std::size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      short revents = 0;
      int ready = WaitFor(fd, POLLOUT, deadline, revents);
      if (ready == 0) return kTimedOut;
      if (ready < 0) return ErrNet;
      continue;
    }
    // errno is meaningful only for a negative k, hence the order of the tests.
    return k < 0 && IsPeerGone(errno) ? ErrConnectionLost : ErrNet;
  }
  return kOk;
}

Code ClientSocket::Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs,
                        std::size_t& got) {
  got = 0;
  if (fd < 0) return ErrConnectionLost;
  Clock::time_point deadline = DeadlineIn(timeoutMs);
  while (true) {
    ssize_t k = ::recv(fd, buffer, capacity, 0);
    if (k > 0) {
      got = static_cast<std::size_t>(k);
      return kOk;
    }
    // Zero is the end of the stream only because capacity is positive; a zero capacity would look
    // the same.
    if (k == 0) return ErrConnectionLost;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return IsPeerGone(errno) ? ErrConnectionLost : ErrNet;
    }
    short revents = 0;
    int ready = WaitFor(fd, POLLIN, deadline, revents);
    if (ready == 0) return kTimedOut;
    if (ready < 0) return ErrNet;
    // POLLHUP or POLLERR: the next recv reports which.
  }
}

void ClientSocket::ShutdownWrite() {
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void ClientSocket::Close() {
  if (fd >= 0) {
    ::close(fd);
    // The -1 makes a second Close, such as the destructor's, do nothing.
    fd = -1;
  }
}

}  // namespace kest::client
