// HostLookup against a resolver that finishes a lookup only when the test says
// so: a lookup given up while the resolver works on it is kept until the
// resolver is done, then freed once; nothing is freed under the resolver's
// feet, not even by the end of the program. The resolver writes its answer
// into the lookup's block the way the system's does, so a block freed too
// early is a use after free (reported by ASan) as well as a broken promise
// the resolver counts.
#include "net/platform/host_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "net/platform/resolver.h"

namespace kest::net {
namespace {

class HeldResolver : public Resolver {
 public:
  int Start(gaicb& block) override {
    held.push_back(&block);
    return 0;
  }
  int Status(gaicb& block) override {
    if (IsHeld(block)) return EAI_INPROGRESS;
    return block.ar_result != nullptr ? 0 : EAI_NONAME;
  }
  // It is busy with every lookup it holds: none can be called back.
  int Cancel(gaicb& block) override { return IsHeld(block) ? EAI_NOTCANCELED : EAI_ALLDONE; }
  void Release(gaicb& block) override {
    if (IsHeld(block)) ++releasedWhileHeld;
    if (!released.insert(&block).second) ++releasedTwice;
    if (block.ar_result != nullptr) {
      delete reinterpret_cast<sockaddr_in*>(block.ar_result->ai_addr);
      delete block.ar_result;
      block.ar_result = nullptr;
      ++resultsFreed;
    }
  }

  // Finishes every lookup held, writing an answer of address into its block,
  // as the system's resolver does from its own thread.
  void FinishAll(const char* address) {
    for (gaicb* block : held) {
      auto* in = new sockaddr_in{};
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = inet_addr(address);
      auto* result = new addrinfo{};
      result->ai_family = AF_INET;
      result->ai_addr = reinterpret_cast<sockaddr*>(in);
      result->ai_addrlen = sizeof *in;
      block->ar_result = result;
      ++resultsMade;
    }
    held.clear();
  }
  bool IsHeld(const gaicb& block) const {
    for (const gaicb* each : held) {
      if (each == &block) return true;
    }
    return false;
  }

  std::vector<gaicb*> held;
  std::set<const gaicb*> released;
  int releasedWhileHeld = 0;
  int releasedTwice = 0;
  int resultsMade = 0;
  int resultsFreed = 0;
};

class HostLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { Resolver::Use(&resolver); }
  void TearDown() override { Resolver::Use(nullptr); }
  HeldResolver resolver;
};

TEST_F(HostLookupTest, AnAnswerThatComesIsTakenAndFreedOnce) {
  HostLookup lookup;
  ASSERT_TRUE(lookup.Start("server.example"));
  EXPECT_EQ(lookup.Check(), HostLookup::Status::kPending);
  resolver.FinishAll("10.0.0.7");
  ASSERT_EQ(lookup.Check(), HostLookup::Status::kDone);
  EXPECT_EQ(lookup.Address(), 0x0a000007u);
  EXPECT_EQ(resolver.resultsFreed, 1);
  EXPECT_EQ(resolver.releasedTwice, 0);
}

// Given up three ways while the resolver is still at work: each lookup stays
// until the resolver has written its answer, then goes with that answer.
TEST_F(HostLookupTest, ALookupGivenUpIsKeptUntilTheResolverIsDoneThenFreedOnce) {
  {
    HostLookup abandoned;
    ASSERT_TRUE(abandoned.Start("one.example"));
    abandoned.Abandon();
    HostLookup restarted;
    ASSERT_TRUE(restarted.Start("two.example"));
    ASSERT_TRUE(restarted.Start("three.example"));
    HostLookup destroyed;
    ASSERT_TRUE(destroyed.Start("four.example"));
    EXPECT_EQ(restarted.Check(), HostLookup::Status::kPending);
    restarted.Abandon();
  }
  // (The count is the process's: other tests' lookups may be in it.)
  EXPECT_GE(HostLookup::AbandonedCount(), 4u);
  EXPECT_EQ(resolver.released.size(), 0u);

  resolver.FinishAll("10.0.0.8");
  (void)HostLookup::AbandonedCount();  // reaps what is done
  EXPECT_EQ(resolver.released.size(), 4u);
  EXPECT_EQ(resolver.resultsFreed, resolver.resultsMade);
  EXPECT_EQ(resolver.releasedWhileHeld, 0);
  EXPECT_EQ(resolver.releasedTwice, 0);
}

// At exit, after the program's own objects are gone, the resolver writes the
// answer of a lookup given up earlier. Only a lookup still kept is safe.
HeldResolver* gExitResolver = nullptr;

void FinishAtExit() {
  gExitResolver->FinishAll("10.0.0.9");
  if (gExitResolver->releasedWhileHeld > 0) _exit(3);
}

TEST(HostLookupExitTest, ALookupGivenUpOutlivesTheProgramsObjects) {
  // A fresh process, so that handlers registered now run after anything the
  // lookup code sets up for itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        gExitResolver = new HeldResolver;
        Resolver::Use(gExitResolver);
        std::atexit(FinishAtExit);
        HostLookup lookup;
        if (!lookup.Start("late.example")) _exit(2);
        lookup.Abandon();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kest::net
