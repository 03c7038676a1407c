/*
 * Checks the table that maps numeric resource ids to fixed texts: message templates with numbered
 * placeholders, and keywords. A keyword is reached in two steps, from a position in kKeywordIds to
 * a resource id and from there to its text, so both steps are checked. Some tests compare chosen
 * texts byte for byte; others walk whole ranges for gaps, repeats and badly formed templates. An
 * id without a text gives a null pointer, or false when loaded through BString.
 */
#include "foundation/string_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "foundation/b_string.h"
#include "foundation/string_ids.h"

namespace kest {
namespace {

// A std::string can't be built from a null pointer, so a missing text becomes a visible marker and
// the comparison fails normally instead of crashing.
std::string Resource(std::int32_t id) {
  const char* text = ResourceText(id);
  return text == nullptr ? "<missing>" : text;
}

TEST(StringTableTest, TemplatesAreByteExact) {
  struct Case {
    std::int32_t id;
    const char* text;
  };
  // Spaces and line ends count as part of the text, such as the two spaces before <2> in the
  // connection counts and the newline that opens the allocation message.
  const Case cases[] = {
      {kMsgBlankLine, "\n"},
      {kMsgBanner, "Lumenor Scenar Ambly Server.\n"},
      {kMsgInitError, "* Error during initialization: <1>.\n"},
      {kMsgWaitingForConnections, "# <1> Waiting for incoming connections.\n"},
      {kMsgConnectionFunctionError, "* Connection function <1> error: <2>.\n"},
      {kMsgAllocatedConnections, "\n# Allocated <1> connections.\n"},
      {kMsgProgressDot, "."},
      {kMsgConnectionCounts, "# Number of connections: <1> available,  <2> in use.\n"},
      {kMsgMovieCount, "# Number of movies: <1>\n"},
      {kMsgGroupCount, "#   Number of groups: <1>\n"},
      {kMsgUserLevel, "#     User level: <1>\n"},
      {kMsgCantOpenDatabaseFile, "* Can't open database file: <1>.\n"},
      {kMsgEngineError, "* Internal Codebase error: <1> and <2>.\n"},
      {kMsgScanTime, "# <1> Time to check <2> connections: <3> ms.\n"},
      {kMsgGroupCreated, "+ <1> Created group <2> in movie <3>.\n"},
      {kMsgGroupLeft, "- <1> User <2> left group <3>.\n"},
      {kMsgLogonRejected,
       "- <1> <2> (<3>) was rejected connecting to movie <4> using password <5>.\n"},
      {kMsgLogonTimeout, "- <1> Connection from <2> rejected for logon timeout.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Resource(c.id), c.text);
  }
}

// Keywords are addressed by their position; each position loads its own resource.
TEST(StringTableTest, KeywordsAreByteExactAtTheirPositions) {
  struct Case {
    std::int32_t position;
    std::int32_t id;
    const char* text;
  };
  // The first column is an index into kKeywordIds and the second the resource id found there.
  // Writing the id as a number catches a shifted position even if the text happens to load.
  const Case cases[] = {
      {kKwClose, 2128, "Close"},
      {kKwLogon, 2131, "Logon"},
      {kKwOne, 2134, "1"},
      {kKwSenderId, 2136, "senderID"},
      {kKwSpace, 2137, " "},
      {kKwSystem, 2139, "System"},
      {kKwDefaultEncryptionKey, 2143, "Quartz lantern plume"},
      {kKwAllUsers, 2054, "@AllUsers"},
      {kKwDisableMovie, 2069, "DisableMovie"},
      {kKwGetUserIPAddress, 2081, "GetUserIPAddress"},
      {kKwSelectTag, 2100, "SelectTag"},
      {kKwWildcard, 2056, "*"},
      {kKwConfigBaseName, 2057, "Ambly"},
      {kKwConfigExtension, 2058, ".cfg"},
      {kKwTab, 2061, "\t"},
      {kKwBackslash, 2062, "\\"},
      {kKwNewline, 2063, "\n"},
      {kKwNumberMembers, 2068, "numberMembers"},
      {kKwServerPort, 2101, "serverport"},
      {kKwSendOverflowBufferSize, 2109, "sendoverflowbuffersize"},
      {kKwLogFileName, 2111, "logfilename"},
      {kKwEncryptionKey, 2127, "encryptionkey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kKeywordIds[c.position], c.id);
    EXPECT_EQ(Resource(kKeywordIds[c.position]), c.text);
  }
  // Names ending in Id hold resource ids, not positions: kKwLogonId is 2131, the value stored at
  // position kKwLogon.
  EXPECT_EQ(kKwLogonId, 2131);
  EXPECT_EQ(kKeywordIds.back(), kKwEncryptionKeyId);
  EXPECT_EQ(std::string(ResourceText(kKwDefaultEncryptionKeyId)).size(), 20u);
}

TEST(StringTableTest, EveryTemplateExists) {
  for (std::int32_t id = kFirstMessageId; id <= kLastMessageId; ++id) {
    SCOPED_TRACE(id);
    const char* text = ResourceText(id);
    if (id == 2025) {  // the one id in the range that never had a template
      EXPECT_EQ(text, nullptr);
      continue;
    }
    ASSERT_NE(text, nullptr);
    const std::string t = text;
    // Every template but the progress dot ends its line.
    if (id != kMsgProgressDot) {
      // back() needs a text that isn't empty; the blank-line template meets this, being a lone
      // newline.
      EXPECT_EQ(t.back(), '\n');
    }
    // Placeholders are numbered from <1> without gaps.
    int highest = 0;
    // Finds the highest placeholder first; the next loop then requires each one below it. A text
    // with <1> and <3> gives 3 and fails at <2>.
    for (int k = 1; k <= 9; ++k) {
      if (t.find("<" + std::to_string(k) + ">") != std::string::npos) highest = k;
    }
    for (int k = 1; k <= highest; ++k) {
      EXPECT_NE(t.find("<" + std::to_string(k) + ">"), std::string::npos) << "<" << k << ">";
    }
  }
}

TEST(StringTableTest, EveryKeywordExistsOnceExceptTheUnusedEntry) {
  // A set drops repeats, so its size counts distinct ids, and its order puts the lowest id first
  // and the highest last.
  std::set<std::int32_t> ids(kKeywordIds.begin(), kKeywordIds.end());
  EXPECT_EQ(ids.size(), 90u);
  EXPECT_EQ(*ids.begin(), kFirstKeywordId);
  EXPECT_EQ(*ids.rbegin(), kLastKeywordId);

  std::set<std::string> texts;
  for (std::int32_t position = 0; position < kKeywordCount; ++position) {
    SCOPED_TRACE(position);
    BString keyword;
    // The keyword is a new object on each pass, so no text can be left over from the position
    // before.
    const bool loaded = keyword.LoadResourceString(kKeywordIds[position]);
    if (position == kKwUnused) {
      EXPECT_FALSE(loaded);
      EXPECT_STREQ(keyword.Text(), "");
      EXPECT_EQ(ResourceText(kKwUnusedId), nullptr);
      continue;
    }
    EXPECT_TRUE(loaded);
    // insert reports false in second when the text is already there, which exposes two positions
    // that share one keyword.
    EXPECT_TRUE(texts.insert(keyword.Text()).second) << "repeated " << keyword.Text();
  }
  // One text for each of the 90 ids except the unused entry.
  EXPECT_EQ(texts.size(), 89u);
}

TEST(StringTableTest, NothingOutsideTheTable) {
  // 2144 comes straight after 2143, the highest keyword id checked above; zero and negative ids
  // must also give null.
  for (std::int32_t id : {0, -1, 1999, 2144, 99999}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ResourceText(id), nullptr);
  }
}

}  // namespace
}  // namespace kest
