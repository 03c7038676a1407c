// The program's string resources: the keyword texts of the server's
// StringVector (ids 2054-2143) and the log message templates (ids 2000-2053),
// held by id in one table made from the lists of string_ids.h.
// BString::LoadResourceString reads from here. The texts are static and live
// for the whole run.
#pragma once

#include <cstdint>

namespace kest {

// The text of resource id, or nullptr when the program has no such resource.
const char* ResourceText(std::int32_t id);

// Texts that take precedence over the table while set: a lookup that returns
// nullptr for an id leaves that id to the table. nullptr removes the override.
// Lets a test load texts the program does not have (a very long one, an empty
// one); the server itself never sets it.
using ResourceLookup = const char* (*)(std::int32_t id);
void SetResourceOverride(ResourceLookup lookup);

}  // namespace kest
