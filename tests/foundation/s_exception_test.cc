#include "foundation/s_exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <set>
#include <stdexcept>
#include <string>

#include "foundation/error_codes.h"

namespace kest {
namespace {

TEST(SExceptionTest, GuardedTurnsFailuresIntoCodes) {
  struct Case {
    const char* name;
    std::function<Code()> body;
    Code catchAll;
    Code want;
  };
  const Case cases[] = {
      {"success", [] { return kOk; }, ErrFailed, kOk},
      {"returned code", [] { return ErrNoRecord; }, ErrFailed, ErrNoRecord},
      {"SException", []() -> Code { throw SException(ErrBadMessage); }, ErrInternal, ErrBadMessage},
      {"SException carrying the catch-all", []() -> Code { throw SException(ErrFailed); },
       ErrInternal, ErrFailed},
      {"bad_alloc", []() -> Code { throw std::bad_alloc(); }, ErrInternal, ErrInternal},
      {"bad_alloc in a buffer primitive", []() -> Code { throw std::bad_alloc(); }, ErrNoMemory,
       ErrNoMemory},
      {"runtime_error", []() -> Code { throw std::runtime_error("x"); }, ErrDatabase, ErrDatabase},
      {"not an exception class", []() -> Code { throw 42; }, ErrConnectionLost, ErrConnectionLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Guarded(c.catchAll, c.body), c.want);
  }
}

TEST(SExceptionTest, GuardedVoidBodySucceedsWithZero) {
  bool ran = false;
  EXPECT_EQ(Guarded(ErrFailed, [&] { ran = true; }), kOk);
  EXPECT_TRUE(ran);
  EXPECT_EQ(Guarded(ErrFailed, [] { throw std::bad_alloc(); }), ErrFailed);
}

// A routine passes on the first failure of what it calls and stops there;
// nothing after it runs, so later clean-up cannot replace the code.
TEST(SExceptionTest, FirstFailureIsWhatTheRoutineReports) {
  int steps = 0;
  auto step = [&](Code result) {
    ++steps;
    return result;
  };
  Code result = Guarded(ErrInternal, [&] {
    ThrowIfFailed(step(kOk));
    ThrowIfFailed(step(ErrNotLocked));
    ThrowIfFailed(step(ErrDatabase));
  });
  EXPECT_EQ(result, ErrNotLocked);
  EXPECT_EQ(steps, 2);
}

TEST(SExceptionTest, ThrowIfFailedCarriesTheCode) {
  EXPECT_NO_THROW(ThrowIfFailed(kOk));
  try {
    ThrowIfFailed(ErrLevel);
    FAIL() << "no exception";
  } catch (const SException& e) {
    EXPECT_EQ(e.code, ErrLevel);
  }
}

// Codes are signed 32-bit values with the high bit set; logged in decimal they
// read as negative numbers.
TEST(SExceptionTest, CodesAreNegativeAsSigned) {
  EXPECT_EQ(ErrFailed, -2147216223);
  EXPECT_EQ(ErrConfig, -2147216190);
  EXPECT_LT(ErrNoMovie, 0);
  EXPECT_LT(ErrNotLocked, 0);
}

TEST(SExceptionTest, CodeNameKnowsOnlySystemCodes) {
  EXPECT_STREQ(CodeName(ErrBadMessage), "ErrBadMessage");
  EXPECT_STREQ(CodeName(ErrNotLocked), "ErrNotLocked");
  EXPECT_EQ(CodeName(kOk), nullptr);
  // Gaps between the listed codes are never produced and have no name.
  for (unsigned gap : {0xA5u, 0xA6u, 0xABu, 0xACu, 0xAFu, 0xB2u, 0xB6u, 0xBAu, 0xC3u, 0xC5u, 0xC6u,
                       0xD1u, 0x9Fu}) {
    SCOPED_TRACE(gap);
    EXPECT_EQ(CodeName(static_cast<Code>(0x80041400u | gap)), nullptr);
  }
  // Every code in between is named distinctly.
  std::set<std::string> names;
  int named = 0;
  for (unsigned low = 0xA0; low <= 0xD0; ++low) {
    if (const char* name = CodeName(static_cast<Code>(0x80041400u | low))) {
      ++named;
      names.insert(name);
    }
  }
  EXPECT_EQ(named, 35);
  EXPECT_EQ(names.size(), 35u);
}

}  // namespace
}  // namespace kest
