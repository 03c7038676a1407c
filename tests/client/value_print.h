// Lets GoogleTest show a Value in a failure message in the literal syntax
// instead of as a dump of the object's bytes.
#pragma once

#include <ostream>

#include "client/value.h"

namespace kest::client {

inline void PrintTo(const Value& value, std::ostream* os) { *os << value.ToText(); }

}  // namespace kest::client
