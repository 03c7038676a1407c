#include "net/platform/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "net/platform/resolver.h"

namespace kest::net {

// Everything the resolver reads or writes while it works: it must stay at one
// address until the resolver no longer reports the lookup in progress.
struct HostLookup::Request {
  explicit Request(Resolver& r) : resolver(r) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() { resolver.Release(block); }

  bool InProgress() { return resolver.Status(block) == EAI_INPROGRESS; }

  Resolver& resolver;  // the one it started on
  std::string name;
  addrinfo hints{};
  gaicb block{};
};

namespace {

// Lookups given up while the resolver still worked on them. They stay
// reachable here and are freed by a later Start or Abandon once finished. The
// list itself is never destroyed: at exit the resolver's thread may still be
// writing into one of them, so none may be freed by the end of the program.
std::vector<std::unique_ptr<HostLookup::Request>>& Abandoned() {
  static auto* abandoned = new std::vector<std::unique_ptr<HostLookup::Request>>;
  return *abandoned;
}

void ReapAbandoned() {
  auto& abandoned = Abandoned();
  std::erase_if(abandoned, [](const auto& r) { return !r->InProgress(); });
}

}  // namespace

std::size_t HostLookup::AbandonedCount() {
  ReapAbandoned();
  return Abandoned().size();
}

HostLookup::HostLookup() : status(Status::kIdle), address(0), error(0) {}

HostLookup::~HostLookup() { Abandon(); }

bool HostLookup::Start(const char* name) {
  Abandon();
  error = 0;
  address = 0;
  auto r = std::make_unique<Request>(Resolver::Current());
  r->name = name;
  r->hints.ai_family = AF_INET;
  r->hints.ai_socktype = SOCK_STREAM;
  r->block.ar_name = r->name.c_str();
  r->block.ar_request = &r->hints;
  const int started = r->resolver.Start(r->block);
  if (started != 0) {
    error = started == EAI_SYSTEM ? errno : 0;
    status = Status::kFailed;
    return false;
  }
  request = std::move(r);
  status = Status::kPending;
  return true;
}

HostLookup::Status HostLookup::Check() {
  if (status != Status::kPending) return status;
  const int result = request->resolver.Status(request->block);
  if (result == EAI_INPROGRESS) return status;
  status = Status::kFailed;
  if (result == 0) {
    for (const addrinfo* a = request->block.ar_result; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
        sockaddr_in in{};
        std::memcpy(&in, a->ai_addr, sizeof in);
        address = ntohl(in.sin_addr.s_addr);
        status = Status::kDone;
        break;
      }
    }
  }
  request.reset();
  return status;
}

void HostLookup::Abandon() {
  if (request) {
    if (request->InProgress() && request->resolver.Cancel(request->block) != EAI_CANCELED &&
        request->InProgress()) {
      Abandoned().push_back(std::move(request));
    }
    request.reset();
  }
  if (status == Status::kPending) status = Status::kIdle;
  ReapAbandoned();
}

}  // namespace kest::net
