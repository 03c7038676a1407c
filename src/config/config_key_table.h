// ConfigKeyTable: the keys one kind of configuration file accepts, each a
// keyword and the handler that applies its line. Apply walks a file's entries
// in order and stops at the first failure; what earlier lines set stays set.
// The table owns copies of its keywords and handlers; handlers usually capture
// their holder (the server, a movie), which must outlive the Apply call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "config/config_entry.h"
#include "foundation/b_string.h"
#include "foundation/error_codes.h"

namespace kest::config {

class ConfigKeyTable {
 public:
  // A handler gets the line (its first argument always exists). It returns a
  // code or throws SException; any other exception is ErrFailed. What the
  // lines of one file share, a key keeps in a state of its own that its
  // handler captures (db::DatabaseReadingState for the database keys).
  using Handler = std::function<Code(const ConfigEntry& entry)>;

  // Keywords compare without regard to ASCII case; the first one added wins.
  void Add(const BString& keyword, Handler handler);
  // The handler of tag, or null when the file does not accept it.
  const Handler* Find(const BString& tag) const;

  // Applies entries in file order. A line without arguments is given one empty
  // argument first. A tag the table lacks logs the unknown-tag message with the
  // tag as written and fails with ErrConfig. The first nonzero result ends the
  // walk and is returned.
  // When failedAt is given, it receives the position of the entry that failed
  // (entries.size() when none did).
  [[nodiscard]] Code Apply(std::vector<ConfigEntry>& entries,
                           std::size_t* failedAt = nullptr) const;
  // Every keyword, in the order added.
  std::vector<BString> Keywords() const;

 private:
  struct Key {
    BString keyword;
    Handler handler;
  };
  std::vector<Key> keys;
};

}  // namespace kest::config
