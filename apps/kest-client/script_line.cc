/*
 * Splits one line of session input into a verb and its arguments. ScriptLine::Parse takes words
 * off the front with NextWord, which shrinks the remaining text as it goes, and hands what is left
 * to ParseValueText as the value. Failures travel back as false plus an error text, and a line
 * without a command leaves the verb at Nothing.
 */
#include "script_line.h"

#include <charconv>

#include "client/value_text.h"

namespace kest::client {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the next word off the front of rest (rest then starts after it).
// A word in double quotes may hold spaces and the escapes \" and \\.
bool NextWord(std::string_view& rest, std::string& word, std::string& error) {
  // False with error still empty means there was no word left; an unclosed quote is the failure
  // that fills error. Callers use this to choose between a usage text and the quote message.
  rest = Trim(rest);
  word.clear();
  if (rest.empty()) return false;
  if (rest.front() != '"') {
    std::size_t end = 0;
    while (end < rest.size() && !IsSpace(rest[end])) ++end;
    word.assign(rest.substr(0, end));
    rest.remove_prefix(end);
    return true;
  }
  for (std::size_t i = 1; i < rest.size(); ++i) {
    // The character after a backslash is taken literally, so an escaped quote does not end the
    // word.
    if (rest[i] == '\\' && i + 1 < rest.size()) {
      word += rest[++i];
    } else if (rest[i] == '"') {
      rest.remove_prefix(i + 1);
      return true;
    } else {
      word += rest[i];
    }
  }
  error = "unclosed quote";
  return false;
}

bool ParseValueText(std::string_view text, Value& out, std::string& error) {
  text = Trim(text);
  // A missing value becomes an empty string value and is not an error.
  if (text.empty()) {
    out = Value::String("");
    return true;
  }
  std::string why;
  if (ValueText::Parse(text, out, why) != kOk) {
    error = "bad value '" + std::string(text) + "': " + why;
    return false;
  }
  return true;
}

}  // namespace

bool ScriptLine::Parse(std::string_view line, std::string& error) {
  *this = ScriptLine();
  std::string_view rest = Trim(line);
  if (rest.empty() || rest.front() == '#') return true;
  std::string verbText;
  NextWord(rest, verbText, error);
  if (verbText == "send") {
    std::string to;
    if (!NextWord(rest, to, error) || !NextWord(rest, subject, error)) {
      if (error.empty()) error = "usage: send RECIPIENTS SUBJECT [VALUE]";
      return false;
    }
    std::size_t start = 0;
    // Empty names between commas are skipped: "bob,,@team" gives bob and @team. Treating the end
    // of the text as a last comma moves start past to.size(), which ends the loop.
    while (start <= to.size()) {
      std::size_t comma = to.find(',', start);
      if (comma == std::string::npos) comma = to.size();
      if (comma > start) recipients.push_back(to.substr(start, comma - start));
      start = comma + 1;
    }
    if (recipients.empty()) {
      error = "send needs at least one recipient";
      return false;
    }
    verb = Verb::Send;
    return ParseValueText(rest, value, error);
  }
  if (verbText == "cmd") {
    if (!NextWord(rest, subject, error)) {
      if (error.empty()) error = "usage: cmd SUBJECT [VALUE]";
      return false;
    }
    verb = Verb::Cmd;
    return ParseValueText(rest, value, error);
  }
  if (verbText == "wait") {
    rest = Trim(rest);
    if (!rest.empty()) {
      double s = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), s);
      // Writing the test as !(s >= 0) also refuses "nan", which from_chars accepts and which would
      // pass a plain s < 0.
      if (ec != std::errc() || end != rest.data() + rest.size() || !(s >= 0) || s > 86400) {
        error = "usage: wait [SECONDS], SECONDS from 0 to 86400";
        return false;
      }
      seconds = s;
    }
    verb = Verb::Wait;
    return true;
  }
  if (verbText == "help" || verbText == "quit" || verbText == "exit") {
    if (!Trim(rest).empty()) {
      error = verbText + " takes no arguments";
      return false;
    }
    verb = verbText == "help" ? Verb::Help : Verb::Quit;
    return true;
  }
  error = "unknown command '" + verbText + "' (try help)";
  return false;
}

}  // namespace kest::client
