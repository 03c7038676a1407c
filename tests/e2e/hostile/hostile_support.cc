/*
 * Builds message bytes by hand and moves them over loopback sockets, so an attack can send what a
 * regular client would not. The byte builders append to a growing buffer and can be nested: values
 * go into a frame as its content, and the frame's bytes then go to a socket. The socket helpers
 * keep no state of their own; the caller owns each descriptor and carries the write position from
 * call to call.
 */
#include "e2e/hostile/hostile_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/net_buffer.h"
#include "protocol/logon_request.h"
#include "protocol/value_encoding.h"

namespace kest::hostile {

namespace {

void PutInt32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Pads by the parity of the whole buffer, not of the text, so out must have even length on entry.
// In StringValue("abc") the 2 + 4 + 3 bytes make 9 and one zero follows, while the length field
// still says 3.
void PutWireString(Bytes& out, const std::string& text) {
  PutInt32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  if (out.size() & 1) out.push_back(0);
}

}  // namespace

bool LongForm() {
  const char* value = std::getenv("KEST_HOSTILE_LONG");
  // Unset, empty and exactly "0" mean the short form; any other text, even "false", means the long
  // one.
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

Bytes Frame(Code errorCode, const std::string& subject, const std::string& senderID,
            const std::vector<std::string>& recipients, const Bytes& content) {
  Bytes out = {0x61, 0x00, 0, 0, 0, 0};
  PutInt32(out, static_cast<std::uint32_t>(errorCode));
  PutWireString(out, subject);
  PutWireString(out, senderID);
  PutInt32(out, static_cast<std::uint32_t>(recipients.size()));
  for (const std::string& name : recipients) PutWireString(out, name);
  out.insert(out.end(), content.begin(), content.end());
  // The length is known only now, so its four zero bytes are filled in last; it leaves out the six
  // leading bytes. With empty strings, no recipients and no content it is 16.
  const auto length = static_cast<std::uint32_t>(out.size() - 6);
  for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  return out;
}

Bytes StringValue(const std::string& text) {
  Bytes out = {0x00, 0x03};
  PutWireString(out, text);
  return out;
}

Bytes ListOfStrings(const std::vector<std::string>& texts) {
  Bytes out = ListHeader(static_cast<std::uint32_t>(texts.size()));
  // Moving out into Concat's by-value parameter avoids copying the accumulated bytes for every
  // element.
  for (const std::string& text : texts) out = Concat(std::move(out), StringValue(text));
  return out;
}

Bytes ListHeader(std::uint32_t count) {
  Bytes out = {0x00, 0x07};
  PutInt32(out, count);
  return out;
}

Bytes LogonRequest(const std::string& movie, const std::string& user, const std::string& password,
                   const char* key) {
  NetBuffer out;
  (void)protocol::BuildLogonRequest(out, movie.c_str(), user.c_str(), password.c_str(),
                                    key != nullptr ? key : protocol::kDefaultEncryptionKey);
  return {out.Data(), out.Data() + out.Length()};
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

int Connect(int port, int timeoutMs) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connecting because on Linux a send time-out also bounds connect.
  kest::testing::SetSocketTimeouts(fd, timeoutMs);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True means finished or merely blocked; compare offset with the size to tell which, and pass the
// same offset again to resume.
bool WriteSome(int fd, const Bytes& bytes, std::size_t& offset) {
  while (offset < bytes.size()) {
    const ssize_t n =
        send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    offset += static_cast<std::size_t>(n);
  }
  return true;
}

bool DrainNow(int fd) {
  std::uint8_t scratch[65536];
  for (;;) {
    const ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return false;
    // An interrupted read also counts as still open, though bytes may remain unread.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
}

std::unique_ptr<client::KestClient> LogOn(Attack& attack, const std::string& movie,
                                          const std::string& user) {
  auto client = std::make_unique<client::KestClient>();
  Code code = ErrNet;
  // Only connecting is retried, with up to 50 pauses of 20 ms, about a second; the logon gets one
  // try.
  for (int tries = 0; tries < 50 && code != kOk; ++tries) {
    code = client->Connect("127.0.0.1", static_cast<std::uint16_t>(attack.port));
    if (code != kOk) usleep(20 * 1000);
  }
  if (code == kOk) code = client->Logon(movie, user, "pw");
  if (code != kOk) {
    attack.Problem("logon of " + user + " failed: " + std::to_string(code));
    return nullptr;
  }
  return client;
}

}  // namespace kest::hostile
