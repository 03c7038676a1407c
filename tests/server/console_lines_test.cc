/*
 * Checks the console's line buffer, which cuts appended text at line ends and always keeps the
 * last line open for the text that follows. Old lines are dropped from the front once a line count
 * or a byte total is exceeded, and the caret index has to be moved with them. A caret on the last
 * line follows new text, while one set further up keeps to its line. Most tests compare lines,
 * counts and caret after a run of appends; the last one records the calls that a view receives.
 */
#include "server/console_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kest::server {
namespace {

// The open last line is copied too, so text that ends in a line end yields a final "".
std::vector<std::string> Lines(const ConsoleLines& console) {
  std::vector<std::string> out;
  for (std::int32_t i = 0; i < console.Count(); ++i) out.emplace_back(console.Line(i).Text());
  return out;
}

TEST(ConsoleLinesTest, AppendsBuildLinesFromTheLineEnds) {
  struct Row {
    const char* name;
    std::vector<const char*> appends;
    std::vector<std::string> lines;
  };
  // A line end closes the open line and opens an empty one: "\n\n" on a new console gives three
  // empty lines, not two. Even an empty first text opens a line, while a later empty text changes
  // nothing.
  const Row rows[] = {
      {"dots then a message",
       {".", ".", ".", ".", ".", "\n# Allocated 5 connections.\n"},
       {".....", "# Allocated 5 connections.", ""}},
      {"text without a line end", {"hello"}, {"hello"}},
      {"text ending in a line end", {"one\n"}, {"one", ""}},
      {"next message starts on the open line", {"one\n", "two"}, {"one", "two"}},
      {"several lines at once", {"a\nb\nc"}, {"a", "b", "c"}},
      {"empty lines", {"\n\n"}, {"", "", ""}},
      {"empty text", {"x", ""}, {"x"}},
      {"empty text first", {""}, {""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConsoleLines console;
    for (const char* text : row.appends) console.Append(text);
    EXPECT_EQ(Lines(console), row.lines);
    // Nobody has set the caret here, so it must have followed to the last line.
    EXPECT_EQ(console.Caret(), console.Count() - 1);
  }
}

TEST(ConsoleLinesTest, KeepsAtMostTenThousandLines) {
  ConsoleLines console;
  for (int i = 0; i < ConsoleLines::kMaxLines - 1; ++i) {
    BString line;
    line.SetNumber(i, 10);
    line.AppendChar('\n');
    console.Append(line);
  }
  ASSERT_EQ(console.Count(), ConsoleLines::kMaxLines);  // 9999 lines and the open one
  EXPECT_EQ(BString("0"), console.Line(0));

  // The finished line opens a new one, which would make 10001 lines, so the oldest, "0", goes.
  console.Append("last\n");
  EXPECT_EQ(console.Count(), ConsoleLines::kMaxLines);
  EXPECT_EQ(BString("1"), console.Line(0));
  EXPECT_EQ(BString("last"), console.Line(ConsoleLines::kMaxLines - 2));
  EXPECT_EQ(console.Caret(), ConsoleLines::kMaxLines - 1);

  console.Append("a\nb\nc\n");
  EXPECT_EQ(console.Count(), ConsoleLines::kMaxLines);
  // Three line ends open three more lines, and "1", "2" and "3" go in exchange.
  EXPECT_EQ(BString("4"), console.Line(0));
}

// Long lines (names a client chose) go before the line count is reached: the
// console never holds much more than its byte limit, and the newest lines stay.
TEST(ConsoleLinesTest, KeepsAtMostItsByteLimit) {
  ConsoleLines console;
  const std::string line(100000, 'n');
  // Enough lines for three times the byte limit, so that about two thirds of them must be dropped.
  const int appended = static_cast<int>(3 * ConsoleLines::kMaxBytes / 100000);
  for (int i = 0; i < appended; ++i) console.Append(BString((line + "\n").c_str()));
  console.Append("newest");
  EXPECT_LE(console.Bytes(), ConsoleLines::kMaxBytes);
  // Guards against dropping too much: what is left may fall short of the limit by less than two of
  // these long lines.
  EXPECT_GT(console.Bytes(), ConsoleLines::kMaxBytes - 200000);
  EXPECT_LT(console.Count(), appended);
  EXPECT_EQ(BString("newest"), console.Line(console.Count() - 1));
  EXPECT_EQ(console.Line(console.Count() - 2).Length(), 100000);

  // One line beyond the limit on its own still shows.
  ConsoleLines single;
  // The only line cannot be dropped to get under the limit, so Bytes may exceed kMaxBytes in this
  // one case.
  single.Append(BString(std::string(ConsoleLines::kMaxBytes + 10, 'x').c_str()));
  EXPECT_EQ(single.Count(), 1);
  EXPECT_EQ(single.Bytes(), ConsoleLines::kMaxBytes + 10);
}

TEST(ConsoleLinesTest, CaretOnAnEarlierLineStaysWhereTheOperatorPutIt) {
  ConsoleLines console;
  console.Append("a\nb\nc\n");
  // The console has four lines here, the open one being index 3, so 1 is not the last line.
  console.SetCaret(1);
  console.Append("d\ne\n");
  EXPECT_EQ(console.Caret(), 1);
  EXPECT_EQ(BString("b"), console.Line(console.Caret()));

  // Back on the last line, the caret follows new lines again.
  console.SetCaret(console.Count() - 1);
  console.Append("f\n");
  EXPECT_EQ(console.Caret(), console.Count() - 1);
}

TEST(ConsoleLinesTest, HeldCaretKeepsItsTextWhenOldLinesGo) {
  ConsoleLines console;
  for (int i = 0; i < ConsoleLines::kMaxLines - 1; ++i) console.Append("x\n");
  console.SetCaret(5);
  console.Append("y\nz\n");
  EXPECT_EQ(console.Count(), ConsoleLines::kMaxLines);
  // Two lines were dropped from the front, so the caret moves from 5 to 3 to stay on the same
  // text.
  EXPECT_EQ(console.Caret(), 3);

  // A caret held on the first line stays at the top as the lines under it go.
  console.SetCaret(0);
  console.Append("w\n");
  EXPECT_EQ(console.Caret(), 0);
}

TEST(ConsoleLinesTest, SetCaretIsClampedToTheLines) {
  ConsoleLines console;
  console.SetCaret(3);
  // Without lines there is no index to clamp to, so the caret stays unset.
  EXPECT_EQ(console.Caret(), ConsoleLines::kNoCaret);
  console.Append("a\nb\nc");
  console.SetCaret(-10);
  EXPECT_EQ(console.Caret(), 0);
  console.SetCaret(99);
  EXPECT_EQ(console.Caret(), 2);
}

// What a view learns: one update bracket per append, line events inside it,
// and the text exactly as it was appended.
class RecordingView : public ConsoleView {
 public:
  void BeginUpdate() override { events.push_back("begin"); }
  void EndUpdate() override { events.push_back("end"); }
  void LineAdded(std::int32_t index) override { events.push_back("add " + std::to_string(index)); }
  void LineReplaced(std::int32_t index) override {
    events.push_back("set " + std::to_string(index));
  }
  void FirstLineDeleted() override { events.push_back("delete"); }
  void CaretMoved(std::int32_t index) override {
    events.push_back("caret " + std::to_string(index));
  }
  // The text goes to raw and not to events, so the comparison of events says nothing about when it
  // arrives.
  void TextAppended(const BString& text) override { raw += text.Text(); }
  std::vector<std::string> events;
  std::string raw;
};

TEST(ConsoleLinesTest, ViewSeesEachChangeAndTheRawText) {
  RecordingView view;
  ConsoleLines console(&view);
  console.Append("ab\nc");
  // Each line is first added and then given its text. The caret is reported once, after both lines
  // and still inside the bracket.
  EXPECT_EQ(view.events, (std::vector<std::string>{"begin", "add 0", "set 0", "add 1", "set 1",
                                                   "caret 1", "end"}));
  console.Append("");
  console.Append(".");
  EXPECT_EQ(view.raw, "ab\nc.");
}

}  // namespace
}  // namespace kest::server
