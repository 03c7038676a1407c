// ComradeTimers: the server's deadline queue for what is due at a time rather
// than on an event: a connection's logon time-out, a user's idle time-out and
// the end of the wait of a logon from an address with too many refusals.
// Ordered by due time (milliseconds of the server's 64-bit clock), so a turn
// looks only at the entries that are due: the cost follows what is due, not
// the number of connections. Entries point at comrades but own nothing; a
// comrade cancels its entries (through the server) before it goes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace kest::server {

class Comrade;

class ComradeTimers {
 public:
  enum class Kind { kLogonTimeout, kIdle, kLogonDelay };
  struct Entry {
    Comrade* comrade;
    Kind kind;
  };
  using Handle = std::multimap<std::uint64_t, Entry>::iterator;

  Handle Add(std::uint64_t dueMs, Comrade* comrade, Kind kind) {
    return entries.emplace(dueMs, Entry{comrade, kind});
  }
  void Cancel(std::optional<Handle>& handle) {
    if (handle) entries.erase(*handle);
    handle.reset();
  }
  // The earliest entry due at nowMs or before, taken out of the queue.
  std::optional<Entry> TakeDue(std::uint64_t nowMs) {
    if (entries.empty() || entries.begin()->first > nowMs) return std::nullopt;
    Entry entry = entries.begin()->second;
    entries.erase(entries.begin());
    return entry;
  }
  // The time of the earliest entry; none when the queue is empty.
  std::optional<std::uint64_t> NextDue() const {
    if (entries.empty()) return std::nullopt;
    return entries.begin()->first;
  }
  std::size_t Size() const { return entries.size(); }

 private:
  std::multimap<std::uint64_t, Entry> entries;
};

}  // namespace kest::server
