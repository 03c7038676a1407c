/*
 * Turns the id and text lists into one array at compile time, sorted by id, and answers lookups
 * from it by binary search. The lists are expanded twice, first to count the entries that have a
 * text, then to fill an array of exactly that size. An override function, when set, is asked
 * before the array.
 */
#include "foundation/string_table.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "foundation/string_ids.h"

namespace kest {

namespace {

struct Resource {
  std::int32_t id = 0;
  const char* text = nullptr;
};

// Every string resource of the program: the messages and keywords of
// string_ids.h that have a text (the keyword Unused has none), sorted by id
// for a binary search.
constexpr std::size_t CountResources() {
  std::size_t count = 0;
#define KEST_COUNT(name, id, text) count += (text) != nullptr ? 1 : 0;
  KEST_MESSAGES(KEST_COUNT)
  KEST_OPERATOR_MESSAGES(KEST_COUNT)
  KEST_KEYWORDS(KEST_COUNT)
#undef KEST_COUNT
  return count;
}

constexpr auto SortedResources() {
  std::array<Resource, CountResources()> all{};
  std::size_t next = 0;
  const auto add = [&](std::int32_t id, const char* text) {
    // Must skip the same entries as CountResources, or the fill would miss the array's size.
    if (text != nullptr) all[next++] = Resource{id, text};
  };
#define KEST_ADD(name, id, text) add(id, text);
  KEST_MESSAGES(KEST_ADD)
  KEST_OPERATOR_MESSAGES(KEST_ADD)
  KEST_KEYWORDS(KEST_ADD)
#undef KEST_ADD
  std::sort(all.begin(), all.end(),
            [](const Resource& a, const Resource& b) { return a.id < b.id; });
  return all;
}

constexpr auto kResources = SortedResources();

constexpr bool IdsAreUnique() {
  // Sorting has put equal ids side by side, so comparing neighbours is enough.
  for (std::size_t i = 1; i < kResources.size(); ++i) {
    if (kResources[i - 1].id == kResources[i].id) return false;
  }
  return true;
}
static_assert(IdsAreUnique(), "two resources share an id");

ResourceLookup resourceOverride = nullptr;

}  // namespace

void SetResourceOverride(ResourceLookup lookup) { resourceOverride = lookup; }

const char* ResourceText(std::int32_t id) {
  if (resourceOverride != nullptr) {
    if (const char* text = resourceOverride(id)) return text;
  }
  const auto it = std::lower_bound(kResources.begin(), kResources.end(), id,
                                   [](const Resource& r, std::int32_t key) { return r.id < key; });
  // lower_bound stops at the first id not below the key: with ids 5 and 9, key 7 lands on 9, hence
  // the equality test.
  return it != kResources.end() && it->id == id ? it->text : nullptr;
}

}  // namespace kest
