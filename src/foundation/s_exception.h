// SException: the one exception of the system. It carries exactly one result
// code (error_codes.h) and no text; it is thrown by value and caught by
// reference. Guarded() is the boundary of a public operation: it turns an
// SException back into its code and any other failure (memory exhaustion and
// the like) into the operation's own catch-all code.
#pragma once

#include <type_traits>

#include "foundation/error_codes.h"

namespace kest {

class SException {
 public:
  explicit SException(Code c) : code(c) {}
  Code code;
};

// Throws SException(code) when code is not 0: how a routine passes on the first
// failure of an operation it called.
inline void ThrowIfFailed(Code code) {
  if (code != kOk) throw SException(code);
}

// Runs body at an operation's boundary. body returns void (success is 0) or a
// Code. An SException gives its code; anything else gives catchAll.
template <class Body>
[[nodiscard]] Code Guarded(Code catchAll, Body&& body) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
      body();
      return kOk;
    } else {
      return static_cast<Code>(body());
    }
  } catch (const SException& e) {
    return e.code;
  } catch (...) {
    return catchAll;
  }
}

}  // namespace kest
