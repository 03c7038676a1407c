/*
 * Fills one process-wide vector from the string table on the first Acquire, after which Get hands
 * out references into it by position.
 */
#include "foundation/string_vector.h"

#include <vector>

#include "foundation/string_ids.h"

namespace kest {

namespace {

std::vector<BString>* gKeywords = nullptr;  // never freed: outlives every user
std::int32_t gReferences = 0;

}  // namespace

void StringVector::Acquire() {
  if (gKeywords == nullptr) {
    auto* keywords = new std::vector<BString>(kKeywordCount);
    for (std::int32_t i = 0; i < kKeywordCount; ++i) {
      (*keywords)[static_cast<std::size_t>(i)].LoadResourceString(
          kKeywordIds[static_cast<std::size_t>(i)]);
    }
    // Set only once every text is loaded, so Get never reaches a half-filled vector.
    gKeywords = keywords;
  }
  ++gReferences;
}

const BString& StringVector::Get(std::int32_t index) {
  // Static, because the caller receives a reference that must outlive the call.
  static const BString kEmpty;
  if (gKeywords == nullptr || index < 0 || index >= kKeywordCount) return kEmpty;
  return (*gKeywords)[static_cast<std::size_t>(index)];
}

std::int32_t StringVector::References() { return gReferences; }

}  // namespace kest
