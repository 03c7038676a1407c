// StringVector: the server's keywords (command names, configuration keys,
// protocol words), loaded once from the string table by the first server object
// and then addressed by position (kKw... in foundation/string_ids.h). It is
// process-wide and never freed, so references into it stay valid for the run.
#pragma once

#include <cstdint>

#include "foundation/b_string.h"

namespace kest {

class StringVector {
 public:
  // Loads the keywords on the first call; later calls only count a reference.
  static void Acquire();
  // The keyword at position index, or the empty text before Acquire or for a
  // position outside the vector.
  static const BString& Get(std::int32_t index);
  static std::int32_t References();
};

}  // namespace kest
