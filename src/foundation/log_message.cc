#include "foundation/log_message.h"

#include "foundation/string_ids.h"

namespace kest {

namespace {

LogSink* gSink = nullptr;
BString gPlaceholders[5];

BString Number(std::int32_t n) {
  BString s;
  s.SetNumber(n, 10);
  return s;
}

// A value shown in a line: names come from clients, and a line end or other
// control character in one would let a client end the line and forge lines of
// its own in what the operator reads. Each such byte is shown as "?". A value
// longer than kMaxShownValue shows its first bytes and a mark that it was cut:
// a client's megabyte name would otherwise fill the console and the log file.
BString Shown(const BString& value) {
  BString shown;
  if (value.Length() > kMaxShownValue) {
    shown.Assign(value.Text(), kMaxShownValue);
  } else {
    shown = value;
  }
  char* p = shown.Buffer();
  for (; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) *p = '?';
  }
  if (value.Length() > kMaxShownValue) {
    BString cut;
    cut.LoadResourceString(kMsgValueCut);
    shown.Append(cut);
  }
  return shown;
}

BString Fill(BString text, const BString* args, int count) {
  for (int k = 0; k < count && k < 5; ++k) {
    if (gPlaceholders[k].Length() > 0) text.ReplaceFirst(gPlaceholders[k], Shown(args[k]));
  }
  return text;
}

void Emit(std::int32_t id, const BString* args, int count) {
  AppendToLog(FormatMessage(id, args, count));
}

}  // namespace

LogSink* SetLogSink(LogSink* sink) {
  LogSink* previous = gSink;
  gSink = sink;
  return previous;
}

void AppendToLog(const BString& text) {
  if (gSink != nullptr) gSink->AppendToLog(text);
}

void FillPlaceholders() {
  const char* names[5] = {"<1>", "<2>", "<3>", "<4>", "<5>"};
  for (int k = 0; k < 5; ++k) gPlaceholders[k].Assign(names[k]);
}

BString FormatMessage(std::int32_t id, const BString* args, int count) {
  BString text;
  text.LoadResourceString(id);
  return Fill(text, args, count);
}

void LogMessage(std::int32_t id) { Emit(id, nullptr, 0); }

void LogMessage(std::int32_t id, std::int32_t n1) {
  BString a[1] = {Number(n1)};
  Emit(id, a, 1);
}

void LogMessage(std::int32_t id, std::int32_t n1, std::int32_t n2) {
  BString a[2] = {Number(n1), Number(n2)};
  Emit(id, a, 2);
}

void LogMessage(std::int32_t id, const BString& t1) {
  BString text;
  text.LoadResourceString(id);
  LogMessageText(text, t1);
}

void LogMessage(std::int32_t id, const BString& t1, std::int32_t n2) {
  BString a[2] = {t1, Number(n2)};
  Emit(id, a, 2);
}

void LogMessage(std::int32_t id, const BString& t1, const BString& t2) {
  BString a[2] = {t1, t2};
  Emit(id, a, 2);
}

void LogMessage(std::int32_t id, const BString& t1, std::int32_t n2, std::int32_t n3) {
  BString a[3] = {t1, Number(n2), Number(n3)};
  Emit(id, a, 3);
}

void LogMessage(std::int32_t id, const BString& t1, const BString& t2, const BString& t3) {
  BString a[3] = {t1, t2, t3};
  Emit(id, a, 3);
}

void LogMessage(std::int32_t id, const BString& t1, const BString& t2, const BString& t3,
                const BString& t4, const BString& t5) {
  BString a[5] = {t1, t2, t3, t4, t5};
  Emit(id, a, 5);
}

void LogMessageText(const BString& templateText, const BString& t1) {
  AppendToLog(Fill(templateText, &t1, 1));
}

}  // namespace kest
