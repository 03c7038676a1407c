#include "net/platform/resolver.h"

namespace kest::net {

namespace {

// getaddrinfo_a and its companions, one block at a time.
class StandardResolver : public Resolver {
 public:
  int Start(gaicb& block) override {
    gaicb* list[1] = {&block};
    return getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  }
  int Status(gaicb& block) override { return gai_error(&block); }
  int Cancel(gaicb& block) override { return gai_cancel(&block); }
  void Release(gaicb& block) override {
    if (block.ar_result != nullptr) freeaddrinfo(block.ar_result);
    block.ar_result = nullptr;
  }
};

Resolver* gResolver = nullptr;

}  // namespace

Resolver& Resolver::Current() {
  // Never destroyed: a lookup given up may still be with it at exit.
  static auto* standard = new StandardResolver;
  return gResolver != nullptr ? *gResolver : *standard;
}

void Resolver::Use(Resolver* resolver) { gResolver = resolver; }

}  // namespace kest::net
