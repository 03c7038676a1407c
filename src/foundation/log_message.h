// The operator's log: every text the server shows is a numbered template from
// the string table with its placeholders "<1>".."<5>" filled, appended through
// the one process-wide LogSink. The sink is installed by the host (the console
// alone before the server exists, console and log file afterwards); without a
// sink, log text goes nowhere. Placeholders are empty, and so match nothing,
// until FillPlaceholders() runs at the server's construction.
#pragma once

#include <cstdint>

#include "foundation/b_string.h"

namespace kest {

// Show switches: the log categories, bits of the server's show mask. A message
// of a switched-off category is not produced at all.
inline constexpr std::uint32_t kShowLogon = 0x1;
inline constexpr std::uint32_t kShowRejected = 0x2;
inline constexpr std::uint32_t kShowDisconnect = 0x4;
inline constexpr std::uint32_t kShowScanTime = 0x8;
inline constexpr std::uint32_t kShowMovieCreated = 0x10;
inline constexpr std::uint32_t kShowMovieDeleted = 0x20;
inline constexpr std::uint32_t kShowGroupCreated = 0x40;
inline constexpr std::uint32_t kShowGroupDeleted = 0x80;
inline constexpr std::uint32_t kShowGroupJoined = 0x100;
inline constexpr std::uint32_t kShowGroupLeft = 0x200;
inline constexpr std::uint32_t kShowAll = 0xFFFFFFFFu;

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void AppendToLog(const BString& text) = 0;
};

// Installs the sink (null removes it); returns the previous one.
LogSink* SetLogSink(LogSink* sink);

// Hands text unchanged to the sink: for verbatim text such as "echo" lines.
void AppendToLog(const BString& text);

// Sets the five placeholder strings to "<1>".."<5>".
void FillPlaceholders();

// Formats template id: the k-th argument replaces the first occurrence of
// "<k>", each search starting again at the beginning of the text. Numbers are
// written in signed decimal; a control character in a text value (a line end
// in a client's name) is shown as "?", so a value never ends a line, and a
// text value longer than kMaxShownValue bytes is cut there and marked as cut.
inline constexpr std::int32_t kMaxShownValue = 256;
void LogMessage(std::int32_t id);
void LogMessage(std::int32_t id, std::int32_t n1);
void LogMessage(std::int32_t id, std::int32_t n1, std::int32_t n2);
void LogMessage(std::int32_t id, const BString& t1);
void LogMessage(std::int32_t id, const BString& t1, std::int32_t n2);
void LogMessage(std::int32_t id, const BString& t1, const BString& t2);
void LogMessage(std::int32_t id, const BString& t1, std::int32_t n2, std::int32_t n3);
void LogMessage(std::int32_t id, const BString& t1, const BString& t2, const BString& t3);
void LogMessage(std::int32_t id, const BString& t1, const BString& t2, const BString& t3,
                const BString& t4, const BString& t5);
// The same with an already loaded template text and one text for "<1>".
void LogMessageText(const BString& templateText, const BString& t1);

// The template filled as LogMessage would, returned instead of logged.
BString FormatMessage(std::int32_t id, const BString* args, int count);

}  // namespace kest
