#include "config/config_reader.h"

#include <sys/stat.h>

#include <limits>
#include <string>
#include <utility>

#include "config/line_cursor.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"

namespace kest::config {

namespace {

// The words of the syntax come from the string table, like every other keyword
// of the server; this is the one place that loads them.
BString SyntaxWord(std::int32_t resourceId) {
  BString word;
  word.LoadResourceString(resourceId);
  return word;
}

struct SyntaxWords {
  BString equals = SyntaxWord(kKwEqualsId);
  BString forWord = SyntaxWord(kKwForId);
  BString continuation = SyntaxWord(kKwBackslashId);
  BString echo = SyntaxWord(kKwEchoId);
  BString encryptionKey = SyntaxWord(kKwEncryptionKeyId);
};

// The next character as a text-mode stream would deliver it: a CR LF pair is one
// LF; a CR before anything else (or at the end) is itself. Reading stays binary
// so that no other platform convention of text streams applies.
int GetTextChar(std::FILE* file) {
  int c = std::getc(file);
  if (c != '\r') return c;
  int next = std::getc(file);
  if (next == '\n') return '\n';
  if (next != EOF) std::ungetc(next, file);
  return '\r';
}

}  // namespace

std::int32_t ConfigReader::ReadLine(std::FILE* file, BString& line) {
  line.Assign("");
  if (file == nullptr) return -1;  // no open file: ends the reading as the end of the file does

  // Collected outside the BString, whose growth is exact, so a long line costs
  // linear time; the line is assigned once at the end.
  std::string bytes;
  bool ended = false;  // by a LF or a NUL, as opposed to the end of the file
  for (;;) {
    int c = GetTextChar(file);
    if (c == EOF) break;
    if (c == '\n') {
      // LF CR is one line end as well. The CR must be a text-mode CR: the CR
      // of a following CR LF pair is that pair's LF, which starts the next line.
      int next = std::getc(file);
      if (next == '\r') {
        int after = std::getc(file);
        if (after == '\n') {
          std::ungetc('\n', file);  // the CR LF pair, as the one LF it reads as
        } else if (after != EOF) {
          std::ungetc(after, file);
        }
      } else if (next != EOF) {
        std::ungetc(next, file);
      }
      ended = true;
      break;
    }
    if (c == '\0') {
      ended = true;
      break;
    }
    if (bytes.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - 1)) {
      throw SException(ErrFailed);  // longer than any string can hold
    }
    bytes.push_back(static_cast<char>(c));
  }
  if (std::ferror(file)) throw SException(ErrFailed);
  if (!ended && bytes.empty()) return -1;
  const auto count = static_cast<std::int32_t>(bytes.size());
  line.Assign(bytes.data(), count);
  return count;
}

Code ConfigReader::ReadEntries(std::vector<ConfigEntry>& out) const {
  std::FILE* file = std::fopen(path.Text(), "rb");
  if (file == nullptr) return ErrNoConfigFile;
  // A folder opens on some systems but is no file to read.
  struct stat info {};
  if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    std::fclose(file);
    return ErrNoConfigFile;
  }
  const Code result = Guarded(ErrFailed, [&] { ReadAll(file, out); });
  std::fclose(file);
  return result;
}

// Line shapes, blanks being space and tab:
//   (blank line)                  dropped
//   # ...                         comment, only when "#" is the first non-blank
//   echo <rest>                   no separator; one argument, the rest of the line
//   encryptionkey =|for <rest>    one argument, the rest of the line
//   tag =|for arg arg ... [\]     a lone "\" continues the arguments on the next
//                                 line, which stops at an empty line or the end
// Anything else (no separator, another separator, nothing after it) is dropped.
void ConfigReader::Drop(std::int32_t line, const BString& text, DroppedLine::Why why) const {
  if (dropped != nullptr) dropped->push_back(DroppedLine{line, text, why});
}

void ConfigReader::ReadAll(std::FILE* file, std::vector<ConfigEntry>& out) const {
  const SyntaxWords words;
  BString line;
  BString separator;
  BString token;
  std::int32_t number = 0;  // of the line last read
  while (ReadLine(file, line) != -1) {
    ++number;
    LineCursor cursor(line.Text());
    if (!cursor.SkipBlanks()) continue;
    if (cursor.CurrentChar() == '#') continue;

    ConfigEntry entry;
    entry.line = number;
    cursor.NextToken(entry.tag);
    const bool echo = entry.tag.EqualsIgnoreCase(words.echo);
    if (!echo) {
      if (!cursor.NextToken(separator) || (!separator.EqualsIgnoreCase(words.equals) &&
                                           !separator.EqualsIgnoreCase(words.forWord))) {
        Drop(number, line, DroppedLine::Why::kNoSeparator);
        continue;
      }
    }

    if (echo || entry.tag.EqualsIgnoreCase(words.encryptionKey)) {
      if (!cursor.SkipBlanks()) {
        Drop(number, line, DroppedLine::Why::kNothingAfterSeparator);
        continue;
      }
      cursor.RestOfLine(token);
      entry.arguments.push_back(token);
      out.push_back(std::move(entry));
      continue;
    }

    if (!cursor.NextToken(token)) {
      Drop(number, line, DroppedLine::Why::kNothingAfterSeparator);
      continue;
    }
    for (;;) {
      if (token.EqualsIgnoreCase(words.continuation)) {
        // The rest of this line is ignored; an empty next line (or none) ends
        // the arguments and is itself consumed.
        const std::int32_t got = ReadLine(file, line);
        if (got != -1) ++number;
        if (got <= 0) break;
        cursor = LineCursor(line.Text());
      } else {
        entry.arguments.push_back(token);
      }
      if (!cursor.NextToken(token)) break;
    }
    out.push_back(std::move(entry));
  }
}

}  // namespace kest::config
