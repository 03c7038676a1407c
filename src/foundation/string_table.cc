#include "foundation/string_table.h"

namespace kest {

// Placeholder until the full table lands.
const char* ResourceText(std::int32_t) { return nullptr; }

}  // namespace kest
