/*
 * Matches each setting line to a handler and runs the handlers in file order. Find scans the keys
 * in the order Add stored them, and Apply looks up one tag at a time. Entries are changed in
 * place, so the caller's list keeps the empty arguments Apply adds.
 */
#include "config/config_key_table.h"

#include <utility>

#include "foundation/log_message.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"

namespace kest::config {

void ConfigKeyTable::Add(const BString& keyword, Handler handler) {
  keys.push_back(Key{keyword, std::move(handler)});
}

const ConfigKeyTable::Handler* ConfigKeyTable::Find(const BString& tag) const {
  for (const Key& key : keys) {
    // A key with an empty keyword is passed over, so an empty tag cannot match it.
    if (key.keyword.Length() > 0 && key.keyword.EqualsIgnoreCase(tag)) return &key.handler;
  }
  return nullptr;
}

std::vector<BString> ConfigKeyTable::Keywords() const {
  std::vector<BString> out;
  for (const Key& key : keys) out.push_back(key.keyword);
  return out;
}

Code ConfigKeyTable::Apply(std::vector<ConfigEntry>& entries, std::size_t* failedAt) const {
  // Declared outside the guarded lambda so that it still names the failing entry after an
  // exception: a failure in the third entry reports 2.
  std::size_t position = 0;
  const Code result = Guarded(ErrFailed, [&]() -> Code {
    for (; position < entries.size(); ++position) {
      ConfigEntry& entry = entries[position];
      // Every handler may read the first argument: a continuation onto an
      // empty line leaves none, and such a line means "empty".
      if (entry.arguments.empty()) entry.arguments.emplace_back();
      const Handler* handler = Find(entry.tag);
      if (handler == nullptr) {
        LogMessage(kMsgUnknownConfigTag, entry.tag);
        return ErrConfig;
      }
      Code code = Guarded(ErrFailed, [&] { return (*handler)(entry); });
      if (code != kOk) return code;
    }
    return kOk;
  });
  if (failedAt != nullptr) *failedAt = result == kOk ? entries.size() : position;
  return result;
}

}  // namespace kest::config
