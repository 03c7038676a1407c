// The server and movie commands as a client sees them (live_commands_support.h),
// and the handlers in this process where a connection cannot show enough.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "movies/live_commands_support.h"

namespace kest::movies {
namespace {

using namespace live;  // NOLINT: the helpers of these tests

// The rows go to one running server, so their order matters: the group list is asked for before
// any group is joined, and the row that restricts logons comes last. An unreadable list is refused
// as a whole, so JoinGroup with "@a" and 7 expects one refusal and no separate answer for "@a".
TEST(ServerCommandsTest, AnswersEachCommandWhenAllowed) {
  BackgroundLiveServer server(kAdminAtTwenty);
  ASSERT_TRUE(server.Listening()) << Hex(server.StartResult());
  // A row holds a label, the command, the content as text and the answers expected in order, where
  // {} means silence. A list of names gets one answer per name: of the four names given to
  // GetGroupMembers only "nogroup" is an error, as it has no "@", while the unknown "@Nowhere" is
  // answered with its name and no members.
  const std::vector<Row> rows = {
      {"group list", "GetGroupList", "0", {{kOk, R"(["@AllUsers"])"}}},
      {"group list ignores the content",
       "GetGroupList",
       "[#junk: 2.5]",
       {{kOk, R"(["@AllUsers"])"}}},
      {"members per name, names as received",
       "GetGroupMembers",
       R"(["@AllUsers", "nogroup", #"@Nowhere", #"@allusers"])",
       {{kOk, R"(["@AllUsers", "u"])"},
        {ErrBadGroupName, R"(["nogroup"])"},
        {kOk, R"(["@Nowhere"])"},
        {kOk, R"(["@allusers", "u"])"}}},
      {"members of an empty list", "GetGroupMembers", "[]", {}},
      {"new group name", "GetNewGroupName", "0", {{kOk, R"("@RndGroup0")"}}},
      {"numbers of members",
       "GetNumberOfMembers",
       R"(["@AllUsers", "@nothing", "nothing"])",
       {{kOk, R"([#groupName: "@AllUsers", #numberMembers: 1])"},
        {kOk, R"([#groupName: "@nothing", #numberMembers: 0])"},
        {ErrBadGroupName, R"([#groupName: "nothing"])"}}},
      {"user groups", "GetUserGroups", "0", {{kOk, R"(["@AllUsers"])"}}},
      {"addresses, one user absent",
       "GetUserIPAddress",
       R"(["u", #ghost])",
       {{kOk, R"([#userID: "u", #ipAddress: "127.0.0.1"])"},
        {ErrBadUser, R"([#userID: "ghost", #ipAddress: ""])"}}},
      {"join a group and a name without @",
       "JoinGroup",
       R"(["@a", "chat"])",
       {{kOk, R"("@a")"}, {ErrJoinGroup, R"("chat")"}}},
      {"join @AllUsers in any case",
       "JoinGroup",
       R"(["@AllUsers", #"@ALLUSERS", "@allusers"])",
       {{ErrJoinGroup, R"("@AllUsers")"},
        {ErrJoinGroup, R"("@ALLUSERS")"},
        {ErrJoinGroup, R"("@allusers")"}}},
      {"join an empty list", "JoinGroup", "[]", {}},
      {"leave what is no group, and @AllUsers",
       "LeaveGroup",
       R"(["@none", "@allusers"])",
       {{ErrLeaveGroup, R"("@none")"}, {ErrLeaveGroup, R"("@allusers")"}}},
      {"disable a movie that does not exist",
       "DisableMovie",
       R"("nosuchmovie")",
       {{kOk, R"("nosuchmovie")"}}},
      {"disable user", "DisableUser", R"("u")", {}},
      {"enable user", "EnableUser", R"("u")", {}},
      // Names that cannot be read: an element that is neither string nor symbol.
      {"disable, unreadable", "DisableMovie", "7", {}},
      {"enable, unreadable after a good name", "EnableMovie", R"(["x", 7])", {}},
      {"members, unreadable", "GetGroupMembers", R"([#"@AllUsers", 2.5])", {}},
      {"numbers, unreadable", "GetNumberOfMembers", "7", {}},
      {"addresses, unreadable", "GetUserIPAddress", R"(["u", 7])", {{ErrBadName, kReceived}}},
      {"join, unreadable", "JoinGroup", R"(["@a", 7])", {{ErrJoinGroup, kReceived}}},
      {"join, no content at all", "JoinGroup", nullptr, {{ErrJoinGroup, kReceived}}},
      {"leave, unreadable", "LeaveGroup", "2.5", {{ErrLeaveGroup, kReceived}}},
      // Names match exactly: anything else is answered with what was sent.
      {"a command name in lower case",
       "getservertime",
       R"([#a: 1.5, #b: [1, "x"]])",
       {{ErrUnknownCommand, kReceived}}},
      {"a command name with a trailing blank",
       "JoinGroup ",
       R"("@a")",
       {{ErrUnknownCommand, kReceived}}},
      {"an unknown name, a float", "GETGROUPLIST", "-0.5", {{ErrUnknownCommand, kReceived}}},
      {"an unknown name, no content", "Nothing", nullptr, {{ErrUnknownCommand, kReceived}}},
      // Last: a name in the set of allowed movies restricts where users may
      // log on from now on.
      {"enable an empty name and another",
       "EnableMovie",
       R"(["", #later])",
       {{ErrBadName, R"("")"}, {kOk, R"("later")"}}},
  };
  RunRows(server, rows);
}

// Commands that take names send the request back when refused, while those that report something
// send an empty value of the kind they normally answer with: "[]", an empty string or 0. The
// content here holds no plain list of names, yet the code expected is ErrLevel, so the level has
// to be checked before the names are read.
TEST(ServerCommandsTest, RefusesEachCommandBelowItsLevel) {
  BackgroundLiveServer server(kAllAboveTwenty);
  ASSERT_TRUE(server.Listening()) << Hex(server.StartResult());
  // A property list with a float: the refusals that send the request back
  // send it byte for byte.
  const char* request = R"([#name: "@x", #f: 2.5])";
  const std::vector<Row> rows = {
      {"disable movie", "DisableMovie", request, {{ErrLevel, kReceived}}},
      {"enable movie", "EnableMovie", request, {{ErrLevel, kReceived}}},
      {"group list", "GetGroupList", request, {{ErrLevel, "[]"}}},
      {"group members", "GetGroupMembers", request, {{ErrLevel, kReceived}}},
      {"new group name", "GetNewGroupName", request, {{ErrLevel, R"("")"}}},
      {"list of all movies", "GetListOfAllMovies", request, {{ErrLevel, "[]"}}},
      {"number of members", "GetNumberOfMembers", request, {{ErrLevel, kReceived}}},
      {"server ticks", "GetServerTicks", request, {{ErrLevel, "0"}}},
      {"server time", "GetServerTime", request, {{ErrLevel, R"("")"}}},
      {"user groups", "GetUserGroups", request, {{ErrLevel, "[]"}}},
      {"user address", "GetUserIPAddress", request, {{ErrLevel, kReceived}}},
      {"join group", "JoinGroup", request, {{ErrLevel, kReceived}}},
      {"leave group", "LeaveGroup", request, {{ErrLevel, kReceived}}},
      // Known, level 80 and answering nothing whatever the level.
      {"disable user", "DisableUser", request, {}},
      {"enable user", "EnableUser", request, {}},
  };
  RunRows(server, rows);
}

// The last exchange proves both refusals at once. A group "@x" in the list would mean that
// JoinGroup had acted before refusing, and a DisableMovie that had taken effect would have cut
// this client off from its own movie "m", so that no answer could come.
TEST(ServerCommandsTest, RefusedCommandsChangeNothing) {
  BackgroundLiveServer server("userlevel for JoinGroup = 21\n");
  ASSERT_TRUE(server.Listening());
  auto client = LogOn(server, "m", "u");
  ASSERT_NE(client, nullptr);
  ExpectExchange(*client, "JoinGroup", R"("@x")", {{ErrLevel, kReceived}});
  ExpectExchange(*client, "DisableMovie", R"("m")", {{ErrLevel, kReceived}});
  ExpectExchange(*client, "GetGroupList", "0", {{kOk, R"(["@AllUsers"])"}});
}

// ---- Clock ----

TEST(ServerCommandsTest, ServerTicksCountSixtyToTheSecond) {
  BackgroundLiveServer server(kAdminAtTwenty);
  ASSERT_TRUE(server.Listening());
  auto client = LogOn(server, "m", "u");
  ASSERT_NE(client, nullptr);
  // Each reading is bracketed by the test's own clock: the server read its
  // ticks somewhere between the request and the answer, however long those
  // took on a busy machine.
  using Clock = std::chrono::steady_clock;
  // Takes one reading and hands back the times just before the request and just after the answer
  // through its two parameters.
  auto ticks = [&](Clock::time_point& asked, Clock::time_point& answered) {
    asked = Clock::now();
    Answers answers = Ask(*client, "GetServerTicks");
    answered = Clock::now();
    EXPECT_EQ(answers.messages.size(), 1u);
    // The expectation above has already recorded the failure. Returning here keeps the next line
    // from indexing an empty list, and 0 has the same type as AsInteger() because a lambda's
    // deduced result must be one type.
    if (answers.messages.size() != 1) return 0;
    const Message& m = answers.messages[0];
    EXPECT_EQ(m.errorCode, kOk);
    EXPECT_TRUE(m.value.Is(Value::Kind::Integer)) << m.value.ToText();
    return m.value.AsInteger();
  };
  auto sixtieths = [](Clock::duration d) {
    return std::chrono::duration<double>(d).count() * 60.0;
  };
  Clock::time_point firstAsked;
  Clock::time_point firstAnswered;
  Clock::time_point secondAsked;
  Clock::time_point secondAnswered;
  const std::int32_t first = ticks(firstAsked, firstAnswered);
  // Time for the ticks to move well beyond a reading's rounding.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::int32_t second = ticks(secondAsked, secondAnswered);
  // Between the two readings at least secondAsked - firstAnswered has passed, and at most
  // secondAnswered - firstAsked. The sleep alone makes the lower bound 1.5 * 60 - 1 = 89 ticks,
  // and a server that counted milliseconds would show about 1500 and break the upper one.
  const auto counted = static_cast<double>(second - first);
  // One tick either way for the whole ticks each reading shows.
  EXPECT_GE(counted, sixtieths(secondAsked - firstAnswered) - 1.0);
  EXPECT_LE(counted, sixtieths(secondAnswered - firstAsked) + 1.0);
}

// The text is parsed by hand into a tm and turned back into a time through the local time zone, so
// a stamp in another zone would miss the present by the zone's offset.
TEST(ServerCommandsTest, ServerTimeIsTheLocalTimeStamp) {
  BackgroundLiveServer server(kAdminAtTwenty);
  ASSERT_TRUE(server.Listening());
  auto client = LogOn(server, "m", "u");
  ASSERT_NE(client, nullptr);
  Answers answers = Ask(*client, "GetServerTime");
  const std::time_t now = std::time(nullptr);
  ASSERT_EQ(answers.messages.size(), 1u);
  const Message& m = answers.messages[0];
  EXPECT_EQ(m.errorCode, kOk);
  ASSERT_TRUE(m.value.Is(Value::Kind::String)) << m.value.ToText();
  // Six numbers, each of at least two digits, the year of four.
  const std::string& text = m.value.Text();
  // Zeroed because the digits are added into the fields: "47" becomes 0 * 10 + 4 = 4, then 4 * 10
  // + 7 = 47.
  std::tm stamp{};
  int widths[6] = {};
  // The order of these pointers is the order of the numbers in the text, year first and seconds
  // last.
  int* field[6] = {&stamp.tm_year, &stamp.tm_mon, &stamp.tm_mday,
                   &stamp.tm_hour, &stamp.tm_min, &stamp.tm_sec};
  std::size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    // Steps over the colon before every number but the first. A missing colon ends the parse and
    // leaves the remaining widths at 0, which the width checks below then report.
    if (i > 0 && (at >= text.size() || text[at++] != ':')) break;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      *field[i] = *field[i] * 10 + (text[at++] - '0');
      ++widths[i];
    }
  }
  // Catches anything left over after the sixth number.
  EXPECT_EQ(at, text.size()) << text;
  EXPECT_EQ(widths[0], 4) << text;
  for (int i = 1; i < 6; ++i) EXPECT_EQ(widths[i], 2) << text;
  // A tm counts years from 1900 and months from 0, while the text has the full year and months
  // from 1.
  stamp.tm_year -= 1900;
  stamp.tm_mon -= 1;
  // Lets mktime work out whether daylight saving time applies. The zero left by the initialisation
  // would claim that it does not, and the result would be an hour off in summer.
  stamp.tm_isdst = -1;
  // The stamp has whole seconds and was made before now was read, so a small difference is normal.
  // Five seconds leave room for a slow machine but not for a wrong zone or field.
  EXPECT_LE(std::abs(std::difftime(now, std::mktime(&stamp))), 5.0) << text;
}

// ---- Levels from the configuration ----

TEST(ServerCommandsTest, UserLevelLinesReachEveryMovieOrOnlyTheirOwn) {
  // GetServerTime at 20 is allowed and at 21 refused, which puts these users at exactly level 20
  // and shows that an equal level is enough. For GetGroupList the server's 50 refuses them, and
  // the file of "low" brings it down to 10 for that movie alone. The movies "high" and "plain"
  // have no file of their own and keep the server's levels.
  BackgroundLiveServer server("userlevel for GetGroupList = 50\nuserlevel for GetServerTime = 20\n",
                              {{"low", "userlevel for GetGroupList = 10\n"},
                               {"time", "userlevel for GetServerTime = 21\n"}});
  ASSERT_TRUE(server.Listening());
  auto high = LogOn(server, "high", "u");
  auto plain = LogOn(server, "plain", "u");
  auto low = LogOn(server, "low", "u");
  auto time = LogOn(server, "time", "u");
  ASSERT_TRUE(high && plain && low && time);
  ExpectExchange(*high, "GetGroupList", "0", {{ErrLevel, "[]"}});
  ExpectExchange(*plain, "GetGroupList", "0", {{ErrLevel, "[]"}});
  ExpectExchange(*low, "GetGroupList", "0", {{kOk, R"(["@AllUsers"])"}});
  ExpectExchange(*time, "GetServerTime", "0", {{ErrLevel, R"("")"}});
  // Indexing with at() throws when there is no answer, so the test fails there instead of reading
  // past the end.
  EXPECT_EQ(Ask(*plain, "GetServerTime").messages.at(0).errorCode, kOk);
  // Movie files change nothing for the movies made before or after them.
  auto again = LogOn(server, "again", "u");
  ASSERT_NE(again, nullptr);
  ExpectExchange(*again, "GetGroupList", "0", {{ErrLevel, "[]"}});
}

// The same mistake has a different reach in each file. In the server's configuration it keeps the
// whole server from starting, while in a movie's file the server still listens and only the logon
// to that movie fails.
TEST(ServerCommandsTest, UserLevelNamesMatchExactly) {
  {
    // The inner block ends this server's life before the second one is started.
    BackgroundLiveServer server("userlevel for getgrouplist = 50\n");
    EXPECT_FALSE(server.Listening());
    EXPECT_EQ(Hex(server.StartResult()), Hex(ErrConfig));
  }
  BackgroundLiveServer server("", {{"bad", "userlevel for getGroupList = 10\n"}});
  ASSERT_TRUE(server.Listening());
  // The client is driven step by step here because the test needs the code that Logon returns.
  KestClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), kOk);
  EXPECT_EQ(Hex(client.Logon("bad", "u", "pw")), Hex(ErrMovieRefused));
}

// ---- Movies ----

TEST(ServerCommandsTest, ListOfAllMoviesFollowsTheServersMovies) {
  // Names are matched by letter case when a movie is disabled: "Mid" is answered with kOk like any
  // name without a movie, but "mid" stays in the list. "alpha" disappears and its client is
  // dropped, although the command came from a user of another movie.
  BackgroundLiveServer server(kAdminAtTwenty);
  ASSERT_TRUE(server.Listening());
  auto zeta = LogOn(server, "zeta", "u");
  auto alpha = LogOn(server, "alpha", "u");
  auto mid = LogOn(server, "mid", "u");
  ASSERT_TRUE(zeta && alpha && mid);
  // In the order the movies were made, whoever asks.
  EXPECT_EQ(MovieList(*alpha), (std::vector<std::string>{"zeta", "alpha", "mid"}));
  ExpectExchange(*zeta, "DisableMovie", R"(["alpha", "Mid"])",
                 {{kOk, R"("alpha")"}, {kOk, R"("Mid")"}});
  ExpectDropped(*alpha);
  EXPECT_EQ(MovieList(*mid), (std::vector<std::string>{"zeta", "mid"}));
  // Enabling a name makes no movie.
  ExpectExchange(*zeta, "EnableMovie", R"("alpha")", {{kOk, R"("alpha")"}});
  EXPECT_EQ(MovieList(*zeta), (std::vector<std::string>{"zeta", "mid"}));
}

// ---- The handlers in this process ----
//
// What a live connection cannot show: a reply that cannot be queued, the
// server's clock at chosen values, the exact bytes of each answer.

// A user without a connection that keeps every message sent to it. The send
// numbered failAt (counting from 1) fails, as a reply that cannot be queued.
class RecordingComrade : public server::Comrade {
 public:
  // The message is stored before the count is compared, so a send that fails is recorded too and
  // tests must list it among the expected replies. With failAt = 2 the first send succeeds, the
  // second is stored and returns ErrNet, and the third succeeds again. The bytes are copied, so
  // they outlast the buffer.
  Code SendBytes(const NetBuffer& buffer) override {
    sent.emplace_back(buffer.Data(), buffer.Data() + buffer.Length());
    return static_cast<int>(sent.size()) == failAt ? ErrNet : kOk;
  }
  std::vector<std::vector<std::uint8_t>> sent;
  // Zero lets all sends succeed, since the count is at least 1 when it is compared.
  int failAt = 0;
};

// A server whose millisecond clock the test sets.
class ClockedKest : public server::CKest {
 public:
  // Time stands still between changes of clock, so the ticks a command reports can be worked out
  // beforehand.
  std::uint32_t TickCount() override { return clock; }
  std::uint32_t clock = 0;
};

// "61 00 0a" and the like.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
  // Blanks are skipped and digits gathered until there are two, so "61 00 0a" gives the three
  // bytes 0x61, 0x00 and 0x0a. A single digit left at the end is dropped without notice, so
  // expectations must be written in full pairs.
  std::vector<std::uint8_t> bytes;
  std::string digits;
  for (char c : hex) {
    if (c == ' ') continue;
    digits += c;
    if (digits.size() == 2) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return bytes;
}

// The text's bytes in hex, for literal expectations spelled as text.
std::string HexText(const std::string& text) {
  std::string hex;
  // Room for two digits, the blank and the terminating zero.
  char pair[4];
  // Read as unsigned char because a negative char would be widened to int and print as eight
  // digits instead of two.
  for (unsigned char c : text) {
    std::snprintf(pair, sizeof pair, "%02x ", c);
    hex += pair;
  }
  // The blank after the last pair stays, so the result can be joined directly to more hex; "u"
  // gives "75 ".
  return hex;
}

// Runs commands without a connection: Send() passes a message straight to the movie,
// RecordingComrade keeps what comes back, and ExpectSent() compares it with the expected replies.
// The movie is a member here, so it is destroyed before the base class deletes the server it was
// made with.
class HandlerTest : public ::testing::Test, public testing::MovieTestBase {
 protected:
  // The base class has already made a plain server, which is replaced by one with a settable
  // clock. The new one must be stored in server as well, because the base's destructor deletes
  // what that pointer holds, and it must be set as TheServer() before a movie is made.
  HandlerTest() {
    delete server;
    clocked = new ClockedKest;
    server = clocked;
    server::SetTheServer(server);
    NewMovie();
  }

  // A fresh movie "m" whose one user "u" has the given level. The movie
  // destroys its users, so the previous user goes with the previous movie.
  void NewMovie(std::int8_t level = 20) {
    // Destroys the old movie before the new one is built. Assignment alone would build the new "m"
    // first, while the old one still existed.
    movie.reset();
    movie = std::make_unique<Movie>(*server, "m", false);
    // The movie owns this object once AddUser has taken it; user is only a way to look at it and
    // must not be deleted here.
    user = new RecordingComrade;
    user->SetUserName("u");
    user->SetUserLevel(level);
    // An ASSERT returns from the function it is in, which has to return void. That is why the
    // constructor calls this function instead of asserting by itself.
    ASSERT_EQ(movie->AddUser(user), kOk);
  }

  // u sends content to "System" under subject; what it was sent is recorded.
  void Send(const std::string& subject, const std::vector<std::uint8_t>& content) {
    // Starts both the record and the numbering of failAt afresh, so failAt counts within one
    // command and ExpectSent() sees only the latest one.
    user->sent.clear();
    NetBuffer source;
    // Empty content leaves the buffer untouched, which makes a message without any content, not
    // one with an empty value.
    if (!content.empty()) {
      ASSERT_EQ(source.PutBytes(content.data(), static_cast<std::int32_t>(content.size())), kOk);
    }
    auto message = protocol::WireMessage::Build(kOk, subject.c_str(), "u", {"System"}, source);
    // Dispatching returns kOk even when the command is refused or a reply cannot be queued; such
    // errors show only in the replies.
    ASSERT_EQ(movie->DispatchSystemMessage(*user, *message), kOk);
  }

  // Every message u was sent, each a reply from "System" to u alone.
  void ExpectSent(const std::string& subject, const std::vector<std::uint8_t>& request,
                  const std::vector<Reply>& want) {
    // Stops on a wrong number of messages, since the loop below indexes the record by the expected
    // replies.
    ASSERT_EQ(user->sent.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("answer " + std::to_string(i));
      const std::vector<std::uint8_t>& bytes = user->sent[i];
      std::unique_ptr<protocol::WireMessage> m;
      // Parsing the recorded bytes again checks that the reply is a well-formed message as well as
      // what it says.
      ASSERT_EQ(protocol::WireMessage::Parse(
                    std::make_unique<NetBuffer>(bytes.data(),
                                                static_cast<std::int32_t>(bytes.size()), false),
                    m),
                kOk);
      BString text;
      m->GetSubject(text);
      EXPECT_EQ(std::string(text.Text()), subject);
      m->GetSender(text);
      EXPECT_EQ(std::string(text.Text()), "System");
      ASSERT_EQ(m->RecipientCount(), 1);
      m->GetRecipient(0, text);
      EXPECT_EQ(std::string(text.Text()), "u");
      EXPECT_EQ(Hex(m->ErrorCode()), Hex(want[i].code));
      const auto content = m->ContentBytes();
      const std::vector<std::uint8_t> got(content.data, content.data + content.length);
      // kReceived stands for the request's own bytes, compared without being parsed. Other
      // expectations are text that V() and Bytes() turn into the encoded value.
      EXPECT_EQ(got, want[i].content == kReceived ? request : Bytes(V(want[i].content)))
          << "want " << want[i].content;
    }
  }

  // Keeps the movie's own order, in which "@AllUsers" comes first and later groups follow as they
  // were made, so the tests compare order as well as names.
  std::vector<std::string> GroupNames() const {
    std::vector<std::string> names;
    for (const auto& group : movie->Groups()) names.emplace_back(group->Name().Text());
    return names;
  }

  // The same object as server, kept under its own type so that a test can reach clock. It owns
  // nothing.
  ClockedKest* clocked = nullptr;
  std::unique_ptr<Movie> movie;
  RecordingComrade* user = nullptr;
};

// What was done before the failed reply stays done, and the names after it are not touched. In the
// "leave" row the second reply fails: "@a" and "@b" have already been left, and only "@c" remains.
// In the "join" row "@b" exists although its reply was lost, and "@c" is never made.
TEST_F(HandlerTest, AReplyThatCannotBeQueuedEndsTheCommand) {
  struct FailRow {
    const char* name;
    const char* subject;
    const char* request;
    int failAt;
    // Includes the reply whose send failed, as the recorder stores it, and any last attempt made
    // after it.
    std::vector<Reply> replies;
    std::vector<std::string> groupsAfter;
    // Groups to join before the command under test; rows that need none leave it out.
    const char* joinFirst = nullptr;
  };
  const std::vector<std::string> onlyAll = {"@AllUsers"};
  const std::vector<FailRow> rows = {
      {"disable",
       "DisableMovie",
       R"(["a", "b", "c"])",
       2,
       {{kOk, R"("a")"}, {kOk, R"("b")"}},
       onlyAll},
      {"enable", "EnableMovie", R"(["a", "b", "c"])", 1, {{kOk, R"("a")"}}, onlyAll},
      {"members",
       "GetGroupMembers",
       R"(["@AllUsers", "x", "@AllUsers"])",
       2,
       {{kOk, R"(["@AllUsers", "u"])"}, {ErrBadGroupName, R"(["x"])"}},
       onlyAll},
      {"numbers",
       "GetNumberOfMembers",
       R"(["@AllUsers", "x", "@AllUsers"])",
       2,
       {{kOk, R"([#groupName: "@AllUsers", #numberMembers: 1])"},
        {ErrBadGroupName, R"([#groupName: "x"])"}},
       onlyAll},
      // The three below make one last attempt with the request's own content:
      // the address lookup with the failed reply's code, the others with theirs.
      {"addresses",
       "GetUserIPAddress",
       R"(["u", "ghost", "u"])",
       2,
       {{kOk, R"([#userID: "u", #ipAddress: ""])"},
        {ErrBadUser, R"([#userID: "ghost", #ipAddress: ""])"},
        {ErrNet, kReceived}},
       onlyAll},
      {"join",
       "JoinGroup",
       R"(["@a", "@b", "@c"])",
       2,
       {{kOk, R"("@a")"}, {kOk, R"("@b")"}, {ErrJoinGroup, kReceived}},
       {"@AllUsers", "@a", "@b"}},
      {"join, the first reply fails",
       "JoinGroup",
       R"(["@a", "@b"])",
       1,
       {{kOk, R"("@a")"}, {ErrJoinGroup, kReceived}},
       {"@AllUsers", "@a"}},
      {"leave",
       "LeaveGroup",
       R"(["@a", "@b", "@c"])",
       2,
       {{kOk, R"("@a")"}, {kOk, R"("@b")"}, {ErrLeaveGroup, kReceived}},
       {"@AllUsers", "@c"},
       R"(["@a", "@b", "@c"])"},
  };
  for (const FailRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new movie for each row, so that groups joined in one row do not show up in the next. Level
    // 80 lets the user run DisableMovie and EnableMovie, which level 20 does not.
    NewMovie(80);
    if (row.joinFirst != nullptr) Send("JoinGroup", Bytes(V(row.joinFirst)));
    // Set only after the preparing JoinGroup. Set earlier, it would make that command's second
    // reply fail and "@c" would never be joined. The new user starts with failAt at 0.
    user->failAt = row.failAt;
    const std::vector<std::uint8_t> request = Bytes(V(row.request));
    Send(row.subject, request);
    ExpectSent(row.subject, request, row.replies);
    EXPECT_EQ(GroupNames(), row.groupsAfter);
  }
}

// Past the movie's limit of groups, JoinGroup refuses each name that would
// need a new group and goes on with the others; groups that exist can still
// be joined, and a group that goes makes room again.
TEST_F(HandlerTest, JoinGroupMakesNoMoreGroupsThanTheLimit) {
  // The movie made by the constructor predates this setting, so a new one is made after reading
  // it.
  ASSERT_EQ(ReadServerFile("maxgroups = 2\n"), kOk);
  NewMovie();
  const std::vector<std::uint8_t> request = Bytes(V(R"(["@a", "@b", "@c", "@A", "@d"])"));
  Send("JoinGroup", request);
  // "@AllUsers" does not count towards the limit: "@a" and "@b" use up the two places and "@c" is
  // refused. "@A" is the existing "@a" in another case, so it needs no place and succeeds,
  // answered as it was spelled, and "@d" is refused again.
  ExpectSent("JoinGroup", request,
             {{kOk, R"("@a")"},
              {kOk, R"("@b")"},
              {ErrJoinGroup, R"("@c")"},
              {kOk, R"("@A")"},
              {ErrJoinGroup, R"("@d")"}});
  EXPECT_EQ(GroupNames(), (std::vector<std::string>{"@AllUsers", "@a", "@b"}));
  // The user was the only member, so leaving removes the group "@a" and frees its place for "@c".
  // The reply goes unchecked, as the next Send() clears the record.
  Send("LeaveGroup", Bytes(V(R"("@a")")));
  const std::vector<std::uint8_t> again = Bytes(V(R"("@c")"));
  Send("JoinGroup", again);
  ExpectSent("JoinGroup", again, {{kOk, R"("@c")"}});
}

// A group name longer than the limit is no group name: each command refuses
// it as it refuses a name without "@".
TEST_F(HandlerTest, GroupNamesOverTheLimitAreRefused) {
  // The limit counts the "@" too: one "@" and kMaxGroupNameLength - 1 letters make exactly the
  // longest name allowed, and one more letter makes the shortest one refused.
  const std::string longest = "@" + std::string(kMaxGroupNameLength - 1, 'g');
  const std::string tooLong = longest + "g";
  const std::string quotedLongest = "\"" + longest + "\"";
  const std::string quotedTooLong = "\"" + tooLong + "\"";
  struct Row {
    const char* subject;
    std::string name;
    Code code;
    std::string answer;
  };
  const Row rows[] = {
      {"JoinGroup", longest, kOk, quotedLongest},
      {"JoinGroup", tooLong, ErrJoinGroup, quotedTooLong},
      {"LeaveGroup", tooLong, ErrLeaveGroup, quotedTooLong},
      {"GetGroupMembers", tooLong, ErrBadGroupName, "[" + quotedTooLong + "]"},
      {"GetNumberOfMembers", tooLong, ErrBadGroupName, "[#groupName: " + quotedTooLong + "]"},
  };
  // All rows share one movie, so the final check sees the group made by the first row and would
  // also see one made from the longer name.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.subject) + " of " + std::to_string(row.name.size()) + " bytes");
    const std::vector<std::uint8_t> request = Bytes(V("\"" + row.name + "\""));
    Send(row.subject, request);
    ExpectSent(row.subject, request, {{row.code, row.answer}});
  }
  EXPECT_EQ(GroupNames(), (std::vector<std::string>{"@AllUsers", longest}));
}

TEST_F(HandlerTest, EmptyNameListsGetNoAnswers) {
  const char* commands[] = {"DisableMovie",       "EnableMovie",      "GetGroupMembers",
                            "GetNumberOfMembers", "GetUserIPAddress", "JoinGroup",
                            "LeaveGroup"};
  // An empty list, a list whose count is negative, an empty property list.
  const char* contents[] = {"00 07 00 00 00 00", "00 07 FF FF FF FF", "00 0A 00 00 00 00"};
  // At level 80 none of these commands is refused for its level. A refusal would be a message of
  // its own and hide how the empty list is treated.
  NewMovie(80);
  for (const char* subject : commands) {
    for (const char* content : contents) {
      SCOPED_TRACE(std::string(subject) + " " + content);
      Send(subject, FromHex(content));
      EXPECT_EQ(user->sent.size(), 0u);
    }
  }
  EXPECT_EQ(GroupNames(), std::vector<std::string>{"@AllUsers"});
}

TEST_F(HandlerTest, NamesCutShortByTheContent) {
  // One string that claims 100 bytes where two remain.
  const std::vector<std::uint8_t> cut = FromHex("00 07 00 00 00 01 00 03 00 00 00 64 61 62");
  // A list of three whose last two elements are missing.
  const std::vector<std::uint8_t> missing = FromHex("00 07 00 00 00 03 00 03 00 00 00 02 40 61");
  // Points at the shared contents instead of copying them, which also lets the trace below tell
  // them apart by address.
  struct CutRow {
    const char* subject;
    const std::vector<std::uint8_t>* request;
    std::vector<Reply> replies;
  };
  // The same damage gets three kinds of treatment. The first three commands say nothing, JoinGroup
  // and LeaveGroup return the request with their own code, and GetUserIPAddress tells the cases
  // apart: ErrNoMemory for a string longer than the content, ErrBadName for missing elements.
  const std::vector<CutRow> rows = {
      {"DisableMovie", &cut, {}},
      {"GetGroupMembers", &cut, {}},
      {"GetNumberOfMembers", &missing, {}},
      {"GetUserIPAddress", &cut, {{ErrNoMemory, kReceived}}},
      {"GetUserIPAddress", &missing, {{ErrBadName, kReceived}}},
      {"JoinGroup", &cut, {{ErrJoinGroup, kReceived}}},
      {"JoinGroup", &missing, {{ErrJoinGroup, kReceived}}},
      {"LeaveGroup", &cut, {{ErrLeaveGroup, kReceived}}},
  };
  NewMovie(80);
  for (const CutRow& row : rows) {
    SCOPED_TRACE(std::string(row.subject) + (row.request == &cut ? " cut" : " missing"));
    Send(row.subject, *row.request);
    ExpectSent(row.subject, *row.request, row.replies);
  }
  // JoinGroup was given a list whose first name could be read, yet no group was made from it: the
  // names must all be read before the first is acted on.
  EXPECT_EQ(GroupNames(), std::vector<std::string>{"@AllUsers"});
}

TEST_F(HandlerTest, AnswersHaveTheseExactBytes) {
  NewMovie(80);
  // A refusal, as a whole message: frame, length, code, subject, sender, one
  // recipient, the integer 0.
  ASSERT_TRUE(movie->CommandLevels().SetLevelByName("GetServerTicks", 81));
  Send("GetServerTicks", {});
  ASSERT_EQ(user->sent.size(), 1u);
  // The length, 30 in hex or 48, counts the bytes after it: 4 for the code, 18 for the subject, 10
  // for the sender, 10 for the recipients and 6 for the integer. Text of odd length is followed by
  // a zero byte that its own length leaves out, as with "u" here.
  EXPECT_EQ(user->sent[0], FromHex("61 00 00 00 00 30 80 04 14 C0 00 00 00 0E " +
                                   HexText("GetServerTicks") + "00 00 00 06 " + HexText("System") +
                                   "00 00 00 01 00 00 00 01 75 00 " + "00 01 00 00 00 00"));

  struct ContentRow {
    const char* subject;
    const char* request;
    std::vector<std::string> contents;
  };
  const std::vector<ContentRow> rows = {
      {"GetNumberOfMembers",
       R"(["@AllUsers", "ab"])",
       {"00 0A 00 00 00 02 00 02 00 00 00 09 " + HexText("groupName") + "00 00 03 00 00 00 09 " +
            HexText("@AllUsers") + "00 00 02 00 00 00 0D " + HexText("numberMembers") +
            "00 00 01 00 00 00 01",
        "00 0A 00 00 00 01 00 02 00 00 00 09 " + HexText("groupName") + "00 00 03 00 00 00 02 " +
            HexText("ab")}},
      {"GetUserIPAddress",
       R"("ghost")",
       {"00 0A 00 00 00 02 00 02 00 00 00 06 " + HexText("userID") + "00 03 00 00 00 05 " +
        HexText("ghost") + "00 00 02 00 00 00 09 " + HexText("ipAddress") +
        "00 00 03 00 00 00 00"}},
      {"GetNewGroupName", "0", {"00 03 00 00 00 0A " + HexText("@RndGroup0")}},
      {"GetGroupMembers",
       R"("@AllUsers")",
       {"00 07 00 00 00 02 00 03 00 00 00 09 " + HexText("@AllUsers") + "00 00 03 00 00 00 01 " +
        HexText("u") + "00"}},
  };
  for (const ContentRow& row : rows) {
    SCOPED_TRACE(row.subject);
    Send(row.subject, Bytes(V(row.request)));
    ASSERT_EQ(user->sent.size(), row.contents.size());
    for (std::size_t i = 0; i < row.contents.size(); ++i) {
      const std::vector<std::uint8_t> want = FromHex(row.contents[i]);
      const std::vector<std::uint8_t>& got = user->sent[i];
      // Guards the subtraction below, which would point before the start of a message shorter than
      // the expected content.
      ASSERT_GE(got.size(), want.size());
      // The content is the last part of a message, so comparing the tail is enough; the whole
      // frame was checked above.
      EXPECT_EQ(std::vector<std::uint8_t>(got.end() - static_cast<std::ptrdiff_t>(want.size()),
                                          got.end()),
                want);
    }
  }
}

TEST_F(HandlerTest, ServerTicksAreTheSignedClockInSixtieths) {
  struct TickRow {
    std::uint32_t clock;
    const char* content;
  };
  // The result is the clock, read as a signed number, times 60 / 1000 with the fraction cut off.
  // 1000 gives 60, which is 3C in hex, and 2147483647 gives 128849018.82, cut to 128849018. One
  // millisecond later the sign flips, and the largest value reads as -1.
  const TickRow rows[] = {
      {1000, "00 01 00 00 00 3C"},
      {2147483647u, "00 01 07 AE 14 7A"},  // 128849018
      {2147483648u, "00 01 F8 51 EB 86"},  // -128849018: the counter read as signed
      {4294967295u, "00 01 00 00 00 00"},  // -0.06 truncates to 0
  };
  for (const TickRow& row : rows) {
    SCOPED_TRACE(row.clock);
    clocked->clock = row.clock;
    Send("GetServerTicks", Bytes(V("0")));
    ASSERT_EQ(user->sent.size(), 1u);
    const std::vector<std::uint8_t> want = FromHex(row.content);
    const std::vector<std::uint8_t>& got = user->sent[0];
    ASSERT_GE(got.size(), want.size());
    // The last six bytes are the value: two for its type and four for the number.
    EXPECT_EQ(std::vector<std::uint8_t>(got.end() - 6, got.end()), want);
  }
}

TEST_F(HandlerTest, NewGroupNameCounterWrapsToZeroAndSkipsTakenNames) {
  // A reference to the movie's own counter, so the test can both set it and watch it move. It
  // holds only as long as this movie, so NewMovie() must not be called in between.
  std::int32_t& counter = movie->RandomGroupCounter();
  counter = 2147483647;
  Send("GetNewGroupName", {});
  ExpectSent("GetNewGroupName", {}, {{kOk, R"("@RndGroup2147483647")"}});
  // The counter holds the number to try next. After the largest 32-bit value that is 0, as adding
  // one would overflow.
  EXPECT_EQ(counter, 0);
  Send("GetNewGroupName", {});
  ExpectSent("GetNewGroupName", {}, {{kOk, R"("@RndGroup0")"}});
  EXPECT_EQ(counter, 1);

  // A taken name in other letter case is skipped across the wrap.
  Group* taken = nullptr;
  // Group names ignore letter case, so this group takes the name that the counter is about to
  // offer.
  ASSERT_EQ(movie->FindOrCreateGroup("@RNDGROUP2147483647", taken), kOk);
  counter = 2147483647;
  Send("GetNewGroupName", {});
  // 2147483647 is taken, so the search wraps to 0. "@RndGroup0" was handed out before, but handing
  // out a name makes no group, so it is still free. The counter ends one past the name given.
  ExpectSent("GetNewGroupName", {}, {{kOk, R"("@RndGroup0")"}});
  EXPECT_EQ(counter, 1);

  // A refusal moves nothing on.
  ASSERT_TRUE(movie->CommandLevels().SetLevelByName("GetNewGroupName", 21));
  Send("GetNewGroupName", {});
  ExpectSent("GetNewGroupName", {}, {{ErrLevel, R"("")"}});
  EXPECT_EQ(counter, 1);
}

// 127 is the highest level the user's type can hold, so no level could pass where the entry is
// missing. A command without an entry is therefore closed to everyone, not open to everyone.
TEST_F(HandlerTest, AMovieWithoutLevelEntriesRefusesEveryCommand) {
  NewMovie(127);
  // Replaces the movie's table through the reference with a newly built one that has had no levels
  // set.
  movie->CommandLevels() = config::CommandLevelTable();
  const std::vector<std::uint8_t> request = Bytes(V(R"(["@a", "u"])"));
  const std::vector<std::pair<const char*, Reply>> rows = {
      {"DisableMovie", {ErrLevel, kReceived}},
      {"EnableMovie", {ErrLevel, kReceived}},
      {"GetGroupList", {ErrLevel, "[]"}},
      {"GetGroupMembers", {ErrLevel, kReceived}},
      {"GetNewGroupName", {ErrLevel, R"("")"}},
      {"GetListOfAllMovies", {ErrLevel, "[]"}},
      {"GetNumberOfMembers", {ErrLevel, kReceived}},
      {"GetServerTicks", {ErrLevel, "0"}},
      {"GetServerTime", {ErrLevel, R"("")"}},
      {"GetUserGroups", {ErrLevel, "[]"}},
      {"GetUserIPAddress", {ErrLevel, kReceived}},
      {"JoinGroup", {ErrLevel, kReceived}},
      {"LeaveGroup", {ErrLevel, kReceived}},
  };
  for (const auto& [subject, reply] : rows) {
    SCOPED_TRACE(subject);
    Send(subject, request);
    ExpectSent(subject, request, {reply});
  }
  EXPECT_EQ(GroupNames(), std::vector<std::string>{"@AllUsers"});
}

// The size and the lookups work together: 32 different names are found in a table of 32, so it has
// no room for a name not listed here. A new command needs both the number and the list changed.
TEST_F(HandlerTest, TheTableKnowsExactlyTheThirtyTwoCommands) {
  const char* names[] = {
      "DisableMovie",
      "DisableUser",
      "EnableMovie",
      "EnableUser",
      "GetGroupList",
      "GetGroupMembers",
      "GetNewGroupName",
      "GetListOfAllMovies",
      "GetNumberOfMembers",
      "GetServerTicks",
      "GetServerTime",
      "GetUserGroups",
      "GetUserIPAddress",
      "JoinGroup",
      "LeaveGroup",
      "GetReadableFieldList",
      "GetWriteableFieldList",
      "SelectDatabase",
      "GetFields",
      "SetFields",
      "GetRecords",
      "AppendRecord",
      "DeleteRecord",
      "IsRecordDeleted",
      "RecallRecord",
      "Pack",
      "LockRecord",
      "UnlockRecord",
      "GetRecordCount",
      "GoToRecord",
      "Skip",
      "SelectTag",
  };
  const CommandTable* table = CommandTable::Instance();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->Size(), 32);
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_NE(table->Find(name), nullptr);
  }
}

}  // namespace
}  // namespace kest::movies
