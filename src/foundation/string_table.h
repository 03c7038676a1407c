// The program's string resources: the keyword texts of the server's
// StringVector (ids 2054-2143) and the log message templates (ids 2000-2053),
// held by id in one table. BString::LoadResourceString reads from here.
#pragma once

#include <cstdint>

namespace kest {

// The text of resource id, or nullptr when the program has no such resource.
const char* ResourceText(std::int32_t id);

}  // namespace kest
