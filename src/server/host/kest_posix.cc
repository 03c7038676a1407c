#include "server/host/kest_posix.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/steady_clock.h"
#include "foundation/string_ids.h"
#include "net/platform/descriptor_limit.h"
#include "net/platform/tcp_manager_posix.h"
#include "server/host/host_resolver_posix.h"

namespace kest::server {

namespace {

BString DottedAddress(std::uint32_t ip) {
  char text[INET_ADDRSTRLEN] = {};
  const in_addr address{htonl(ip)};
  if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return BString();
  return BString(text);
}

BString Number(std::int32_t n) {
  BString text;
  text.SetNumber(n, 10);
  return text;
}

}  // namespace

#ifndef KEST_INSTALLED_WEB_ROOT
#define KEST_INSTALLED_WEB_ROOT "../share/kest/web"
#endif

std::string KestPosix::DefaultWebRoot() const {
  // The program's own path, whatever folder the server was started in.
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string path(self, static_cast<std::size_t>(n));
    path = path.substr(0, path.rfind('/') + 1) + KEST_INSTALLED_WEB_ROOT;
    char resolved[PATH_MAX];
    struct stat info {};
    if (::realpath(path.c_str(), resolved) != nullptr && ::stat(resolved, &info) == 0 &&
        S_ISDIR(info.st_mode)) {
      return resolved;
    }
  }
  return CKest::DefaultWebRoot();
}

Code KestPosix::Start() {
  return Guarded(ErrFailed, [&]() -> Code {
    // Every pooled connection needs a descriptor of its own. Where the limit
    // cannot be raised the pool still works up to the limit there is.
    std::int64_t softLimit = 0;
    (void)net::RaiseDescriptorLimit(softLimit);
    return CKest::Start();
  });
}

int KestPosix::ReadinessHandle() const {
  auto* manager = dynamic_cast<net::TCPManagerPosix*>(ConnectionManager());
  return manager != nullptr ? manager->ReadinessHandle() : -1;
}

std::uint64_t KestPosix::MonotonicMs() { return static_cast<std::uint64_t>(SteadyMilliseconds()); }

cluster::HostResolverFactory KestPosix::ClusterResolvers() {
  return [] { return std::make_unique<HostResolverPosix>(); };
}

std::unique_ptr<net::TCPManager> KestPosix::CreateConnectionManager() {
  // A pool larger than the descriptors allow would only show itself as accept
  // failing over and over once they run out: say so now and keep the pool to
  // what can be served.
  const std::int64_t descriptors = net::CurrentDescriptorLimit();
  const std::int32_t pool = net::PoolLimitForDescriptors(ConnectionLimit(), descriptors);
  if (pool < ConnectionLimit()) {
    BString wanted;
    wanted.SetNumber(ConnectionLimit(), 10);
    LogMessage(kMsgConnectionLimitCapped, wanted, static_cast<std::int32_t>(descriptors), pool);
  }
  return std::make_unique<net::TCPManagerPosix>(*this, pool, Port(), BindAddress());
}

void KestPosix::ReportListening() {
  const auto* manager = dynamic_cast<const net::TCPManagerPosix*>(ConnectionManager());
  if (manager == nullptr) return;
  LogMessage(kMsgListeningOn, DottedAddress(manager->BindIp()), Number(manager->ListeningPort()));
}

void KestPosix::ReportListenerFailure() {
  const auto* manager = dynamic_cast<const net::TCPManagerPosix*>(ConnectionManager());
  if (manager == nullptr) return;
  in_addr parsed{};
  if (BindAddress().Length() > 0 && ::inet_pton(AF_INET, BindAddress().Text(), &parsed) != 1) {
    LogMessage(kMsgNotAnIpv4Address, BindAddress());
    return;
  }
  if (manager->ListenError() == 0) return;  // the lookup failed; its line said so
  LogMessage(kMsgCannotListen, DottedAddress(manager->BindIp()), Number(Port()),
             BString(std::strerror(manager->ListenError())));
}

BString KestPosix::HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return CKest::HostName();
  return BString(name);
}

}  // namespace kest::server
