/*
 * Drives a whole server object in process, with its clock, connections and connection manager
 * under the control of the tests. Settings come from defaults, console keys or the file Ambly.cfg
 * that Start reads, and both the resulting values and the exact log text are checked. The later
 * tests call Poll, which takes the time from the clock, services the attached comrades and at its
 * end destroys those queued for deletion. In the fixtures the capture, the folder and the sockets
 * are declared before the server, so they still exist while it is torn down.
 */
#include "server/c_kest.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "foundation/log_message.h"
#include "foundation/string_ids.h"
#include "foundation/string_vector.h"
#include "movies/command_table.h"
#include "net/tcp_manager.h"
#include "net/tcp_socket.h"
#include "server/comrade.h"
#include "server/table_file_support.h"
#include "support/server_scope.h"

namespace kest::server {
namespace {

using testing::LogCapture;
using testing::ServerScope;
using testing::TempFolder;
using testing::TestServer;

// Scan times are the one group not shown by default, so a test that expects a report switches them
// on.
constexpr std::uint32_t kDefaultFlags = 0xFFFFFFFFu & ~kShowScanTime;

// The log shows codes as signed 32-bit decimals; ErrConfig reads -2147216190.
std::string Number(Code code) { return std::to_string(static_cast<std::int32_t>(code)); }

// ---- Construction ----

TEST(CKestTest, StartsWithTheDefaultSettings) {
  LogCapture capture;
  ServerScope<> server;
  EXPECT_EQ(server->Port(), 9999);
  EXPECT_EQ(server->ConnectionLimit(), 100);
  EXPECT_EQ(server->ScanReportInterval(), 10);
  EXPECT_EQ(server->IdleTimeout(), 3600u);
  EXPECT_EQ(server->ShowFlags(), kDefaultFlags);
  EXPECT_EQ(server->EncryptionKey(), BString("Quartz lantern plume"));
  EXPECT_EQ(server->LogFileName().Length(), 0);
  EXPECT_EQ(server->ConnectionManager(), nullptr);
  EXPECT_FALSE(server->IsListening());
  EXPECT_EQ(capture.Text(), "");
}

// The keywords are addressed by position all over the server, and clients
// and configuration files depend on their exact spelling.
TEST(CKestTest, KeywordsStandAtTheirPositions) {
  LogCapture capture;
  ServerScope<> server;
  // nullptr: a position nothing reads.
  // clang-format off
  const char* const expected[] = {
      "Close", "ConnectToNetServer", "errorCode", "Logon", "content", "NetMessage", "1",
      "recipients", "senderID", " ", "subject", "System", "WaitForNetConnection",
      "ConnectionProblem", "String", "Quartz lantern plume", "@AllUsers", "@RndGroup",
      "DisableMovie", "DisableUser", "EnableMovie", "EnableUser", "GetGroupList",
      "GetGroupMembers", "GetNewGroupName", "GetListOfAllMovies", "GetNumberOfMembers",
      "GetServerTicks", "GetServerTime", "GetUserGroups", "GetUserIPAddress", "JoinGroup",
      "LeaveGroup", "GetReadableFieldList", "GetWriteableFieldList", "SelectDatabase",
      "GetFields", "SetFields", "GetRecords", "AppendRecord", "DeleteRecord", "IsRecordDeleted",
      "RecallRecord", "Pack", "LockRecord", "UnlockRecord", "GetRecordCount", "GoToRecord",
      "Skip", "SelectTag", "*", "Ambly", ".cfg", "=", "for", "\t", "\\", "\n", "Disconnected",
      "userID", "ipAddress", "groupName", "numberMembers", "serverport", "allowmovies",
      "showlogonmessages", "showcreatemoviemessages", "showscantimemessages",
      "showcreategroupmessages", "showjoingroupmessages", "connectionlimit",
      "sendoverflowbuffersize", nullptr, "logfilename", "scantimereportinterval",
      "usercontroldatabase", "useridfield", "userpasswordfield", "userlevelfield", "databases",
      "databaseuserlevels", "reading", "writing", "moviecfgpath", "notifydisconnect",
      "idletimeout", "groupsizelimits", "userlevel", "echo", "encryptionkey"
  };
  // clang-format on
  static_assert(std::size(expected) == kKeywordCount);
  // The static_assert makes this table follow the keyword count. A keyword inserted in the middle
  // shifts those behind it and shows as a run of mismatches from there on.
  for (std::int32_t i = 0; i < kKeywordCount; ++i) {
    if (expected[i] == nullptr) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string(StringVector::Get(i).Text()), expected[i]);
  }
  EXPECT_EQ(StringVector::Get(kKeywordCount).Length(), 0);
  EXPECT_EQ(StringVector::Get(-1).Length(), 0);
}

TEST(CKestTest, HoldsTheSixteenDefaultCommandLevels) {
  LogCapture capture;
  ServerScope<> server;
  struct Row {
    std::int32_t index;
    const char* name;
    std::int8_t level;
  };
  const Row rows[] = {
      {movies::kCmdDisableMovie, "DisableMovie", 80},
      {movies::kCmdDisableUser, "DisableUser", 80},
      {movies::kCmdEnableMovie, "EnableMovie", 80},
      {movies::kCmdEnableUser, "EnableUser", 80},
      {movies::kCmdGetGroupList, "GetGroupList", 20},
      {movies::kCmdGetGroupMembers, "GetGroupMembers", 20},
      {movies::kCmdGetNewGroupName, "GetNewGroupName", 20},
      {movies::kCmdGetListOfAllMovies, "GetListOfAllMovies", 80},
      {movies::kCmdGetNumberOfMembers, "GetNumberOfMembers", 20},
      {movies::kCmdGetServerTicks, "GetServerTicks", 20},
      {movies::kCmdGetServerTime, "GetServerTime", 20},
      {movies::kCmdGetUserGroups, "GetUserGroups", 80},
      {movies::kCmdGetUserIPAddress, "GetUserIPAddress", 80},
      {movies::kCmdJoinGroup, "JoinGroup", 20},
      {movies::kCmdLeaveGroup, "LeaveGroup", 20},
      {movies::kCmdSelectDatabase, "SelectDatabase", 20},
  };
  const config::CommandLevelTable& levels = server->CommandLevels();
  ASSERT_EQ(levels.Size(), 16);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(levels.At(row.index).name, BString(row.name));
    EXPECT_EQ(levels.At(row.index).level, row.level);
  }
  // The level is a minimum: for a command at 80, a user level of 79 is refused and 80 allowed.
  EXPECT_FALSE(levels.IsAllowed(79, movies::kCmdDisableMovie));
  EXPECT_TRUE(levels.IsAllowed(80, movies::kCmdDisableMovie));
  EXPECT_TRUE(levels.IsAllowed(20, movies::kCmdGetGroupList));
}

// ---- Console keys ----

TEST(CKestTest, EachKeySwitchesExactlyItsGroup) {
  struct Row {
    char key;
    std::uint32_t bits;
    bool on;
  };
  const Row rows[] = {
      {'L', kShowLogon | kShowRejected | kShowDisconnect, true},
      {'l', kShowLogon | kShowRejected | kShowDisconnect, false},
      {'A', kShowMovieCreated | kShowMovieDeleted, true},
      {'a', kShowMovieCreated | kShowMovieDeleted, false},
      {'G', kShowGroupCreated | kShowGroupDeleted, true},
      {'g', kShowGroupCreated | kShowGroupDeleted, false},
      {'J', kShowGroupJoined | kShowGroupLeft, true},
      {'j', kShowGroupJoined | kShowGroupLeft, false},
      {'T', kShowScanTime, true},
      {'t', kShowScanTime, false},
  };
  LogCapture capture;
  ServerScope<> server;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(1, row.key));
    // From every flag off and from every flag on, only the key's bits move.
    for (std::uint32_t start : {0u, 0xFFFFFFFFu}) {
      // SetShown touches only the bits it is given, so all are switched off first to make start
      // the whole state.
      server->SetShown(0xFFFFFFFFu, false);
      server->SetShown(start, true);
      server->OnKey(row.key);
      // Clearing from 0 must leave 0 and setting from all ones must leave all ones, so a key that
      // toggled its bits would fail.
      const std::uint32_t expected = row.on ? (start | row.bits) : (start & ~row.bits);
      EXPECT_EQ(server->ShowFlags(), expected);
    }
  }
  EXPECT_EQ(capture.Text(), "");
}

TEST(CKestTest, OtherKeysDoNothing) {
  LogCapture capture;
  ServerScope<> server;
  // Lower-case r is left out of the list and so must do nothing. The loop also covers the zero
  // byte and values above 127, which turn negative where char is signed.
  const std::string keys = "LlAaGgJjTtR";
  for (int c = 0; c < 256; ++c) {
    const char key = static_cast<char>(c);
    if (keys.find(key) != std::string::npos) continue;
    server->OnKey(key);
  }
  EXPECT_EQ(server->ShowFlags(), kDefaultFlags);
  EXPECT_EQ(capture.Text(), "");
}

TEST(CKestTest, KeyRReportsTheStatus) {
  LogCapture capture;
  ServerScope<> server;
  // A comrade attached without a socket still counts as awaiting logon. The test does not delete
  // it: attached comrades are destroyed by the server.
  auto* waiting = new Comrade;
  ASSERT_EQ(waiting->Attach(nullptr, true), kOk);
  server->OnKey('R');
  EXPECT_EQ(capture.Text(),
            "# Number of connections awaiting logon: 1.\n"
            "# Number of movies: 0\n");
}

// ---- Log messages ----

TEST(CKestTest, LaterPlaceholderHitsTextAnEarlierValueInserted) {
  LogCapture capture;
  ServerScope<> server;
  // The user name is filled into "<2>" after the time stamp, whose own "<2>"
  // comes first in the text, so the template's "<2>" stays.
  LogMessage(kMsgUserConnected, BString("at <2>"), BString("bob"), BString("chat"));
  EXPECT_EQ(capture.Text(), "+ at bob <2> has connected to movie chat.\n");
}

TEST(CKestTest, ControlCharactersInAValueNeverEndTheLine) {
  LogCapture capture;
  ServerScope<> server;
  // CR, LF, DEL and tab each become one question mark. The text "* forged" stays visible but
  // cannot begin a line of its own.
  LogMessage(kMsgUserConnected, BString("T"), BString("eve\r\n* forged\x7f\t"), BString("chat"));
  EXPECT_EQ(capture.Text(), "+ T eve??* forged?? has connected to movie chat.\n");
}

TEST(CKestTest, LongValuesAreCutAndMarked) {
  LogCapture capture;
  ServerScope<> server;
  // The limit counts the value without the mark: exactly kMaxShownValue bytes are shown whole, and
  // one byte more loses that byte and gains "...(cut)".
  const std::string at = std::string(kMaxShownValue, 'a');
  struct Row {
    const char* name;
    std::string user;
    std::string shown;
  };
  const Row rows[] = {
      {"at the limit", at, at},
      {"one byte over", at + "b", at + "...(cut)"},
      {"a megabyte", std::string(1 << 20, 'm'), std::string(kMaxShownValue, 'm') + "...(cut)"},
      {"a line end past the cut is gone", at + "\n* forged", at + "...(cut)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capture.Clear();
    LogMessage(kMsgUserConnected, BString("T"), BString(row.user.c_str()), BString("chat"));
    EXPECT_EQ(capture.Text(), "+ T " + row.shown + " has connected to movie chat.\n");
  }
}

TEST(CKestTest, ComradeEventsFollowTheirSwitchesAndNeverShowThePassword) {
  LogCapture capture;
  ServerScope<> server;
  const std::regex stamp("\\d{4}(:\\d{2}){5}");
  struct Row {
    std::int32_t kind;
    const char* expected;  // with T for the time stamp
  };
  // With a null second argument the places it would fill come out empty, as in "bob ()" and the
  // two spaces after "from". The six letters of the password become eight asterisks, so its length
  // is hidden too.
  const Row rows[] = {
      {kEventConnected, "+ T bob has connected to movie chat.\n"},
      {kEventRejected,
       "- T bob () was rejected connecting to movie chat using password ********.\n"},
      {kEventDisconnected, "- T bob disconnected from movie chat.\n"},
      {kEventLogonTimeout, "- T Connection from  rejected for logon timeout.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    capture.Clear();
    // Switched on again for each row, since the row before ended with it off. The logon group
    // governs all four kinds, the timeout included.
    server->OnKey('L');
    server->LogComradeEvent(row.kind, nullptr, "chat", "bob", "secret");
    EXPECT_EQ(std::regex_replace(capture.Text(), stamp, "T"), row.expected);
    capture.Clear();
    server->OnKey('l');
    server->LogComradeEvent(row.kind, nullptr, "chat", "bob", "secret");
    EXPECT_EQ(capture.Text(), "");
  }
}

TEST(CKestTest, TimeStampIsYearThenTwoDigitFields) {
  ServerScope<> server;
  BString stamp;
  server->TimeStamp(stamp);
  EXPECT_TRUE(std::regex_match(stamp.Text(), std::regex("\\d{4}(:\\d{2}){5}"))) << stamp.Text();
}

TEST(CKestTest, ServerTicksAreSixtiethsOfTheSignedClock) {
  ServerScope<> server;
  struct Row {
    std::uint32_t clock;
    std::int32_t ticks;
  };
  // Milliseconds, read as signed, times 60 divided by 1000 and rounded toward zero: 16 gives 0.96
  // and so 0, 17 gives 1.02 and so 1. 0xFFFFFC18 is -1000 and gives -60; 0xFFFFFFFF is -1 and ends
  // at 0.
  const Row rows[] = {{0, 0}, {1000, 60}, {16, 0}, {17, 1}, {0xFFFFFFFFu, 0}, {0xFFFFFC18u, -60}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.clock);
    server->clock = row.clock;
    EXPECT_EQ(server->ServerTicks(), row.ticks);
  }
}

// ---- Start and the server file ----

class ServerFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The overflow limit belongs to the socket class and not to a server, so a value set from a
    // file would carry over into later tests.
    net::TCPSocket::SetSendOverflowLimit(net::TCPSocket::kDefaultSendOverflowLimit);
  }

  // Starts a server on the given file.
  Code StartWith(const std::string& file) {
    folder.Write("Ambly.cfg", file);
    return server->Start();
  }

  TempFolder folder;
  LogCapture capture;
  // Declared last and so destroyed first, while the folder with its files and the capture still
  // exist.
  ServerScope<> server;
};

TEST_F(ServerFileTest, MissingFileFailsTheStartAndSaysWhichFile) {
  EXPECT_EQ(server->Start(), ErrNoConfigFile);
  EXPECT_EQ(capture.Text(), "* Error during initialization: " + Number(ErrNoConfigFile) +
                                ".\n* Cannot open Ambly.cfg: No such file or directory.\n");
}

TEST_F(ServerFileTest, UnknownTagFailsTheStartAfterEarlierLinesApplied) {
  EXPECT_EQ(StartWith("serverport = 4000\nnotifydisconnect = @AllUsers\nconnectionlimit = 7\n"),
            ErrConfig);
  EXPECT_EQ(capture.Text(),
            "* Unknown tag in .CFG file: notifydisconnect.\n"
            "* Error during initialization: -2147216190.\n"
            "* The line at fault: Ambly.cfg, line 2 (notifydisconnect).\n");
  EXPECT_EQ(server->Port(), 4000);
  EXPECT_EQ(server->ConnectionLimit(), 100);
}

TEST_F(ServerFileTest, NumberKeys) {
  struct Row {
    const char* line;
    std::int32_t port;
    std::int32_t limit;
    std::int32_t overflow;
    std::int32_t interval;
    std::uint32_t idle;
  };
  const std::int32_t kOverflow = net::TCPSocket::kDefaultSendOverflowLimit;
  // Tags ignore case, and "for" works like "=". A backslash joins the line with the next, here an
  // empty one, so the port gets no value and becomes 0. Unusable numbers differ by key: a
  // connection limit of 0 or less leaves the default, the overflow size takes 0 but not -1, and
  // the interval takes 0 and -3 as they are. An idle time of -1 becomes 0xFFFFFFFF, and the word
  // after 60 is ignored.
  const Row rows[] = {
      {"serverport = 4000", 4000, 100, kOverflow, 10, 3600},
      {"ServerPort for 4000", 4000, 100, kOverflow, 10, 3600},
      {"SERVERPORT = 4000", 4000, 100, kOverflow, 10, 3600},
      {"serverport = \\\n\nconnectionlimit = 3", 0, 3, kOverflow, 10, 3600},
      {"connectionlimit = 0", 9999, 100, kOverflow, 10, 3600},
      {"connectionlimit = -5", 9999, 100, kOverflow, 10, 3600},
      {"connectionlimit = 250", 9999, 250, kOverflow, 10, 3600},
      {"sendoverflowbuffersize = -1", 9999, 100, kOverflow, 10, 3600},
      {"sendoverflowbuffersize = 0", 9999, 100, 0, 10, 3600},
      {"sendoverflowbuffersize = 65536", 9999, 100, 65536, 10, 3600},
      {"scantimereportinterval = 0", 9999, 100, kOverflow, 0, 3600},
      {"scantimereportinterval = -3", 9999, 100, kOverflow, -3, 3600},
      {"idletimeout = 0", 9999, 100, kOverflow, 10, 0},
      {"idletimeout = -1", 9999, 100, kOverflow, 10, 0xFFFFFFFFu},
      {"idletimeout = 60 seconds", 9999, 100, kOverflow, 10, 60},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    ServerScope<> fresh;
    // The limit is static and outlasts the server of the row before.
    net::TCPSocket::SetSendOverflowLimit(kOverflow);
    folder.Write("Ambly.cfg", std::string(row.line) + "\n");
    ASSERT_EQ(fresh->Start(), kOk) << capture.Text();
    EXPECT_EQ(fresh->Port(), row.port);
    EXPECT_EQ(fresh->ConnectionLimit(), row.limit);
    EXPECT_EQ(net::TCPSocket::SendOverflowLimit(), row.overflow);
    EXPECT_EQ(fresh->ScanReportInterval(), row.interval);
    EXPECT_EQ(fresh->IdleTimeout(), row.idle);
  }
}

// The limits against hostile clients: a positive number sets the limit; for
// the logon failures 0 turns the rule off; anything else leaves the default.
TEST_F(ServerFileTest, LimitKeys) {
  struct Row {
    const char* line;
    // A getter per row lets one loop reach values kept in different places; the address limit sits
    // in the throttle and not on the server.
    std::function<std::int32_t(CKest&)> get;
    std::int32_t value;
  };
  const auto logonFailures = [](CKest& k) { return k.MaxLogonFailures(); };
  const auto addressFailures = [](CKest& k) { return k.Throttle().Limit(); };
  const auto recipients = [](CKest& k) { return k.MaxRecipients(); };
  const auto groups = [](CKest& k) { return k.MaxGroups(); };
  const Row rows[] = {
      {"", groups, 10000},
      {"maxgroups = 5", groups, 5},
      {"maxgroups = 0", groups, 10000},
      {"", recipients, 1000},
      {"maxrecipients = 50", recipients, 50},
      {"maxrecipients = 0", recipients, 1000},
      {"", logonFailures, 10},
      {"maxlogonfailures = 3", logonFailures, 3},
      {"maxlogonfailures = 0", logonFailures, 0},
      {"maxlogonfailures = -2", logonFailures, 10},
      {"", addressFailures, 20},
      {"addresslogonfailures = 50", addressFailures, 50},
      {"addresslogonfailures = 0", addressFailures, 0},
      {"addresslogonfailures = -1", addressFailures, 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    ServerScope<> fresh;
    // The empty rows check the defaults. They still write a file with one line end, because Start
    // fails without Ambly.cfg.
    folder.Write("Ambly.cfg", std::string(row.line) + "\n");
    ASSERT_EQ(fresh->Start(), kOk) << capture.Text();
    EXPECT_EQ(row.get(*fresh), row.value);
  }
}

TEST_F(ServerFileTest, ShowKeysSwitchWholeGroups) {
  struct Row {
    const char* key;
    std::uint32_t bits;
  };
  const Row rows[] = {
      {"showlogonmessages", kShowLogon | kShowRejected | kShowDisconnect},
      {"showcreatemoviemessages", kShowMovieCreated | kShowMovieDeleted},
      {"showscantimemessages", kShowScanTime},
      {"showcreategroupmessages", kShowGroupCreated | kShowGroupDeleted},
      {"showjoingroupmessages", kShowGroupJoined | kShowGroupLeft},
  };
  struct Value {
    const char* text;
    bool on;
  };
  const Value values[] = {{"0", false}, {"off", false}, {"no", false},
                          {"2", true},  {"1", true},    {"-1", true}};
  for (const Row& row : rows) {
    for (const Value& value : values) {
      SCOPED_TRACE(std::string(row.key) + " = " + value.text);
      ServerScope<> fresh;
      folder.Write("Ambly.cfg", std::string(row.key) + " = " + value.text + "\n");
      ASSERT_EQ(fresh->Start(), kOk);
      // The scan times start off, so only the values that switch on change their flag; for the
      // other four groups only those that switch off do.
      const std::uint32_t expected =
          value.on ? (kDefaultFlags | row.bits) : (kDefaultFlags & ~row.bits);
      EXPECT_EQ(fresh->ShowFlags(), expected);
    }
  }
}

TEST_F(ServerFileTest, TextKeys) {
  ASSERT_EQ(StartWith("logfilename = server.log\n"
                      "moviecfgpath = movies/\n"
                      "bindaddress = 127.0.0.1\n"
                      "allowmovies = chat Lobby chat\n"),
            kOk);
  EXPECT_EQ(server->LogFileName(), BString("server.log"));
  EXPECT_EQ(server->MovieConfigPath(), BString("movies/"));
  EXPECT_EQ(server->BindAddress(), BString("127.0.0.1"));
  // A set, so the repeated chat is dropped and the order in the file is not kept.
  EXPECT_EQ(server->AllowedMovies(), (std::set<BString>{"Lobby", "chat"}));
  EXPECT_TRUE(server->HasLogFile());
}

TEST_F(ServerFileTest, ShortEncryptionKeyIsLengthenedWithTheBuiltInOne) {
  struct Row {
    const char* line;
    const char* key;
  };
  // A key below 20 characters gets the built-in one appended: 19 are lengthened, 20 are taken as
  // they stand. The built-in key has 20 itself, so the result reaches that length however short
  // the given key is.
  const Row rows[] = {
      {"encryptionkey = abc", "abcQuartz lantern plume"},
      {"encryptionkey = a key of twenty chars", "a key of twenty chars"},
      {"encryptionkey = exactly 20 chars....", "exactly 20 chars...."},
      {"encryptionkey = nineteen characters", "nineteen charactersQuartz lantern plume"},
      {"serverport = 1", "Quartz lantern plume"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    ServerScope<> fresh;
    folder.Write("Ambly.cfg", std::string(row.line) + "\n");
    ASSERT_EQ(fresh->Start(), kOk);
    EXPECT_EQ(fresh->EncryptionKey(), BString(row.key));
  }
}

TEST_F(ServerFileTest, EchoPrintsTheTextAndALineEnd) {
  // Blanks between the tag and the text are dropped, those inside the text stay. This tag does not
  // treat the equals sign as a separator, so it is printed.
  ASSERT_EQ(StartWith("echo   Hello   world\necho = x\n"), kOk);
  EXPECT_EQ(capture.Text(), "Hello   world\n= x\n");
}

TEST_F(ServerFileTest, UserLevelCommandForm) {
  struct Row {
    const char* line;
    Code result;
    std::int8_t level;  // of GetGroupList afterwards
    const char* log;
  };
  const char* kUnreadable = "* Unreadable UserLevel command in config file.\n";
  // Two forms are read, "for NAME = LEVEL" and "= NAME to LEVEL", with levels from 0 to 100.
  // Command names are case-sensitive, unlike tags, so getgrouplist is refused. The words reading
  // and WRITING begin a form that needs a current database, and none is set here.
  const Row rows[] = {
      {"userlevel for GetGroupList = 50", kOk, 50, ""},
      {"userlevel = GetGroupList to 50", kOk, 50, ""},
      {"userlevel = GetGroupList to 0", kOk, 0, ""},
      {"userlevel = GetGroupList to 100", kOk, 100, ""},
      {"userlevel for GetGroupList = 101", ErrConfig, 20, kUnreadable},
      {"userlevel for GetGroupList = -1", ErrConfig, 20, kUnreadable},
      {"userlevel for getgrouplist = 50", ErrConfig, 20, kUnreadable},
      {"userlevel for GetGroupList 50", ErrConfig, 20, kUnreadable},
      {"userlevel for reading Name = 30", ErrConfig, 20,
       "* Current database not set for UserLevel command in the config file.\n"},
      {"userlevel for WRITING Name = 30", ErrConfig, 20,
       "* Current database not set for UserLevel command in the config file.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    ServerScope<> fresh;
    folder.Write("Ambly.cfg", std::string(row.line) + "\n");
    capture.Clear();
    EXPECT_EQ(fresh->Start(), row.result);
    EXPECT_EQ(fresh->CommandLevels().At(movies::kCmdGetGroupList).level, row.level);
    std::string log = row.log;
    if (row.result != kOk) {
      log += "* Error during initialization: " + Number(row.result) +
             ".\n* The line at fault: Ambly.cfg, line 1 (userlevel).\n";
    }
    EXPECT_EQ(capture.Text(), log);
  }
}

// ---- The log file ----

TEST_F(ServerFileTest, LogFileTakesTextOnlyOnceEnabled) {
  folder.Write("server.log", "earlier run\n");
  ASSERT_EQ(StartWith("logfilename = server.log\necho before listening\n"), kOk);
  // The file is open but not yet enabled, so this message and the echo before it are missing from
  // the expected text. The old content stays, because the file is appended to.
  LogMessage(kMsgAllocatingConnections);
  server->EnableLogFile(true);
  LogMessage(kMsgMovieCount, 3);
  AppendToLog("partial");
  AppendToLog("");
  server.Destroy();
  EXPECT_EQ(folder.Read("server.log"), "earlier run\n# Number of movies: 3\npartial");
}

TEST_F(ServerFileTest, LogFileThatCannotBeOpenedFailsTheStart) {
  EXPECT_EQ(StartWith("logfilename = no/such/folder/kest.log\n"), ErrConfig);
  EXPECT_FALSE(server->HasLogFile());
  EXPECT_EQ(capture.Text(),
            "* Error during initialization: " + Number(ErrConfig) +
                ".\n* Cannot open no/such/folder/kest.log: No such file or directory.\n");
}

// A table the server can only read (here: its file is shorter than its header
// says, as after a crash during an append) starts, with a warning.
TEST_F(ServerFileTest, TableOpenedReadOnlyIsWarnedAbout) {
  testing::CreateTable("scores.dbf", {{"PLAYER", 'C', 16}}, {}, {{"alice"}, {"bob"}});
  const auto size = std::filesystem::file_size("scores.dbf");
  // The header still counts two records, but the cut of 10 bytes reaches into the second. The
  // start succeeds all the same, so the warning is what tells that writes will be refused.
  std::filesystem::resize_file("scores.dbf", size - 10);
  EXPECT_EQ(StartWith("databases = scores.dbf\n"), kOk);
  EXPECT_EQ(capture.Text(),
            "* Warning: table scores.dbf is open read-only; every change to it will be "
            "refused.\n");
}

TEST_F(ServerFileTest, FailedWriteClosesTheLogFileSilently) {
  // /dev/full opens normally and fails each write as if the disk were full. So Start succeeds, and
  // the first message after enabling closes the file; both messages still reach the captured
  // output.
  ASSERT_EQ(StartWith("logfilename = /dev/full\n"), kOk);
  ASSERT_TRUE(server->HasLogFile());
  server->EnableLogFile(true);
  LogMessage(kMsgMovieCount, 1);
  EXPECT_FALSE(server->HasLogFile());
  LogMessage(kMsgMovieCount, 2);
  EXPECT_EQ(capture.Text(), "# Number of movies: 1\n# Number of movies: 2\n");
}

// ---- Poll ----

// A connection the test scripts: what each Read delivers, and whether it fails.
class ScriptedSocket : public net::TCPSocket {
 public:
  // Delivers all pending bytes in one read, so several frames can arrive at once. With nothing
  // pending it returns kOk and adds nothing, as a quiet connection does; only failRead acts as a
  // broken one.
  Code Read(NetBuffer& dest) override {
    ++reads;
    if (failRead) return ErrNet;
    if (!pending.empty()) {
      Code code = dest.PutBytes(pending.data(), static_cast<std::int32_t>(pending.size()));
      pending.clear();
      return code;
    }
    return kOk;
  }
  Code Close() override { return kOk; }
  Code RawSend(const NetBuffer& buffer, std::int32_t& sent) override {
    sent = buffer.Length();
    return kOk;
  }
  void SetHandle(net::SocketHandle h) override { handle = h; }
  net::SocketHandle GetHandle() const override { return handle; }

  std::vector<std::uint8_t> pending;
  bool failRead = false;
  int reads = 0;
  net::SocketHandle handle = 1;
};

// Seven bytes: 61 00, the length 1 and one byte of body. That is enough to be taken from a receive
// buffer, but a message with its fields needs at least 22, so the tests go by the buffer's length.
std::vector<std::uint8_t> Frame(std::uint8_t body) { return {0x61, 0x00, 0, 0, 0, 1, body}; }

// Records the order in which comrades go.
std::vector<int>* gDestroyed = nullptr;

// Reports its id from the destructor, which tells the tests that the server destroyed a comrade,
// and in which order.
class TracedComrade : public Comrade {
 public:
  explicit TracedComrade(int id) : id(id) {}
  ~TracedComrade() override {
    if (gDestroyed != nullptr) gDestroyed->push_back(id);
  }
  int id;
};

class PollTest : public ::testing::Test {
 protected:
  void SetUp() override { gDestroyed = &destroyed; }
  // Runs before the fixture's members are destroyed, so comrades that go with the server are not
  // recorded.
  void TearDown() override { gDestroyed = nullptr; }

  // The server destroys the comrade once it is attached. A test may still compare the pointer
  // afterwards, as Awaiting does, but not follow it.
  Comrade* Accept(int id, net::TCPSocket* socket = nullptr) {
    auto* comrade = new TracedComrade(id);
    EXPECT_EQ(comrade->Attach(socket, true), kOk);
    return comrade;
  }
  bool Awaiting(Comrade* comrade) const {
    const auto& list = server->AwaitingLogon();
    return std::find(list.begin(), list.end(), comrade) != list.end();
  }

  // Connections outlive the server, which hands them back at its teardown.
  ScriptedSocket& NewSocket() { return sockets.emplace_back(); }

  LogCapture capture;
  std::vector<int> destroyed;
  // A deque, because adding at its end keeps references to its elements valid: tests hold one
  // socket while they make the next, and comrades point to them.
  std::deque<ScriptedSocket> sockets;
  ServerScope<> server;
};

TEST_F(PollTest, IdleCutoffFollowsTheClock) {
  struct Row {
    std::uint32_t clock;
    std::uint32_t nowSeconds;
    std::uint32_t cutoff;
  };
  // Whole seconds of the clock less 3600, but not below 0, where unsigned numbers would wrap:
  // 3600999 ms is second 3600 and gives 0, second 4000 gives 400.
  const Row rows[] = {{0, 0, 0}, {3600999, 3600, 0}, {3601000, 3601, 1}, {4000000, 4000, 400}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.clock);
    server->clock = row.clock;
    EXPECT_EQ(server->Poll(), kOk);
    EXPECT_EQ(server->NowSeconds(), row.nowSeconds);
    EXPECT_EQ(server->IdleCutoff(), row.cutoff);
  }
}

TEST_F(PollTest, WithoutIdleTimeoutTheCutoffKeepsItsLastValue) {
  TempFolder folder;
  folder.Write("Ambly.cfg", "idletimeout = 0\n");
  server->clock = 5000000;
  ASSERT_EQ(server->Poll(), kOk);
  const std::uint32_t cutoff = server->IdleCutoff();
  EXPECT_EQ(cutoff, 5000u - 3600u);
  ASSERT_EQ(server->Start(), kOk);
  server->clock = 9000000;
  ASSERT_EQ(server->Poll(), kOk);
  // With the timeout off, the cutoff is not computed again: it stays 1400, where the default
  // timeout would give 9000 - 3600 = 5400.
  EXPECT_EQ(server->IdleCutoff(), cutoff);
}

TEST_F(PollTest, ComradeThatNeverLogsOnGoesAfterFifteenSeconds) {
  server->clock = 100000;
  ASSERT_EQ(server->Poll(), kOk);
  Comrade* comrade = Accept(1);
  EXPECT_EQ(comrade->ConnectTime(), 100u);

  server->clock = 115999;  // 15 seconds after: still within the limit
  ASSERT_EQ(server->Poll(), kOk);
  EXPECT_TRUE(Awaiting(comrade));
  EXPECT_EQ(capture.Text(), "");

  // Second 116 is the first with a difference over 15, as 116 - 100 = 16. Since whole seconds are
  // compared, 115999 still counts as 15.
  server->clock = 116000;
  ASSERT_EQ(server->Poll(), kOk);
  EXPECT_TRUE(server->AwaitingLogon().empty());
  EXPECT_TRUE(server->PendingDeletion().empty());
  EXPECT_EQ(destroyed, (std::vector<int>{1}));
  EXPECT_TRUE(std::regex_match(
      capture.Text(),
      std::regex("- \\d{4}(:\\d{2}){5} Connection from  rejected for logon timeout\\.\n")));
}

TEST_F(PollTest, LogonTimeoutIsSilentWhenLogonMessagesAreOff) {
  server->OnKey('l');
  Accept(1);
  server->clock = 20000;
  ASSERT_EQ(server->Poll(), kOk);
  EXPECT_EQ(destroyed, (std::vector<int>{1}));
  EXPECT_EQ(capture.Text(), "");
}

TEST_F(PollTest, ComradesQueuedInOnePollGoInReverseOrder) {
  Comrade* first = Accept(1);
  Comrade* second = Accept(2);
  Comrade* third = Accept(3);
  server->QueueForDeletion(first);
  server->QueueForDeletion(third);
  server->QueueForDeletion(first);  // no duplicates
  EXPECT_EQ(server->PendingDeletion().size(), 2u);
  ASSERT_EQ(server->Poll(), kOk);
  // Queued as 1, 3 and 1 again, they go from the back: 3, then 1. If the repeat were kept, the
  // same object would be deleted twice.
  EXPECT_EQ(destroyed, (std::vector<int>{3, 1}));
  // Gone comrades are no longer awaiting logon; the others stay.
  EXPECT_EQ(server->AwaitingLogon(), (std::vector<Comrade*>{second}));
}

TEST_F(PollTest, ClosedConnectionBeforeLogonIsDroppedAtTheEndOfThePoll) {
  ScriptedSocket& socket = NewSocket();
  Comrade* comrade = Accept(7, &socket);
  EXPECT_EQ(socket.GetOwner(), comrade);
  EXPECT_TRUE(socket.IsConnected());

  server->ConnectionClosed(comrade);
  EXPECT_TRUE(Awaiting(comrade));  // nothing goes before the end of the poll
  ASSERT_EQ(server->Poll(), kOk);
  EXPECT_EQ(destroyed, (std::vector<int>{7}));
  EXPECT_TRUE(server->AwaitingLogon().empty());
  // The socket outlives the comrade, so an owner left in it would point to a destroyed object.
  EXPECT_EQ(socket.GetOwner(), nullptr);
}

TEST_F(PollTest, FailedServiceDropsTheComradeWithoutAMessage) {
  ScriptedSocket& failing = NewSocket();
  failing.failRead = true;
  ScriptedSocket& healthy = NewSocket();
  Accept(1, &failing);
  Comrade* kept = Accept(2, &healthy);
  ASSERT_EQ(server->Poll(), kOk);
  EXPECT_EQ(destroyed, (std::vector<int>{1}));
  EXPECT_EQ(server->AwaitingLogon(), (std::vector<Comrade*>{kept}));
  // The neighbour behind the failing comrade is still read in the same poll, exactly once, so
  // dropping one does not skip or repeat another.
  EXPECT_EQ(healthy.reads, 1);
  EXPECT_EQ(capture.Text(), "");
}

TEST_F(PollTest, OneMessageIsTakenPerPoll) {
  ScriptedSocket& socket = NewSocket();
  Comrade* comrade = Accept(1, &socket);
  for (const std::uint8_t body : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3}}) {
    std::vector<std::uint8_t> frame = Frame(body);
    socket.pending.insert(socket.pending.end(), frame.begin(), frame.end());
  }
  socket.pending.push_back(0x61);  // the start of a fourth, not complete
  server->clock = 5000;
  ASSERT_EQ(server->Poll(), kOk);
  // The first read brings 3 * 7 + 1 = 22 bytes and the poll takes one frame, leaving 15. Two more
  // polls leave the single byte of the unfinished frame, and the fourth must not touch it.
  EXPECT_EQ(comrade->ReceiveBuffer().Length(), 2 * 7 + 1);
  EXPECT_EQ(comrade->LastActivity(), 5u);
  ASSERT_EQ(server->Poll(), kOk);
  ASSERT_EQ(server->Poll(), kOk);
  EXPECT_EQ(comrade->ReceiveBuffer().Length(), 1);
  ASSERT_EQ(server->Poll(), kOk);
  EXPECT_EQ(comrade->ReceiveBuffer().Length(), 1);
}

// A poll of several passes takes one message per comrade in each pass, so two
// comrades with a backlog each get the same share of it.
TEST_F(PollTest, SeveralPassesAPollTakeOneMessageEachPerPass) {
  server->SetPassesPerTurn(2);
  ScriptedSocket& first = NewSocket();
  ScriptedSocket& second = NewSocket();
  Comrade* a = Accept(1, &first);
  Comrade* b = Accept(2, &second);
  for (ScriptedSocket* socket : {&first, &second}) {
    for (const std::uint8_t body : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3}}) {
      std::vector<std::uint8_t> frame = Frame(body);
      socket->pending.insert(socket->pending.end(), frame.begin(), frame.end());
    }
  }
  ASSERT_EQ(server->Poll(), kOk);
  // Two passes take 14 of 21 bytes, so both comrades keep 7. In the second poll the first pass
  // takes the last frame and the second finds nothing.
  EXPECT_EQ(a->ReceiveBuffer().Length(), 7);
  EXPECT_EQ(b->ReceiveBuffer().Length(), 7);
  ASSERT_EQ(server->Poll(), kOk);
  EXPECT_EQ(a->ReceiveBuffer().Length(), 0);
  EXPECT_EQ(b->ReceiveBuffer().Length(), 0);
}

// A manager that is listening from its start, so the server reports scan times.
std::vector<std::string>* gManagerCalls = nullptr;

// Start only sets the state: it opens no port and makes no connections, and the other network
// hooks do nothing. Recycle and CloseAll note their calls, so a test can check the order of the
// teardown.
class ListeningManager : public net::TCPManager {
 public:
  explicit ListeningManager(net::ConnectionHost& host) : TCPManager(host, 8) {}
  Code Start() override {
    SetState(kListening);
    return kOk;
  }
  Code Recycle(net::TCPSocket* /*connection*/) override {
    if (gManagerCalls != nullptr) gManagerCalls->push_back("recycle");
    return kOk;
  }
  void CloseAll() override {
    if (gManagerCalls != nullptr) gManagerCalls->push_back("close all");
    TCPManager::CloseAll();
  }

 protected:
  Code AcceptPending() override { return kOk; }
  Code ResolveHostName() override { return kOk; }
  void Bind() override {}
  void Listen() override {}
  std::unique_ptr<net::TCPSocket> NewConnection() override { return nullptr; }
  void EndRejected(net::SocketHandle) override {}
};

class ListeningServer : public TestServer {
 protected:
  std::unique_ptr<net::TCPManager> CreateConnectionManager() override {
    return std::make_unique<ListeningManager>(*this);
  }
};

class ScanTimeTest : public ::testing::Test {
 protected:
  int Reports() const {
    int n = 0;
    // Each search begins one character after the last hit. The capture is not emptied between
    // polls, so the count runs from the start of the test.
    for (std::size_t at = 0; (at = capture.Text().find("Time to check", at)) != std::string::npos;
         ++at)
      ++n;
    return n;
  }
  Code Start(const std::string& file) {
    folder.Write("Ambly.cfg", file);
    return server->Start();
  }

  TempFolder folder;
  LogCapture capture;
  ServerScope<ListeningServer> server;
};

TEST_F(ScanTimeTest, ReportedAtMostOncePerIntervalWhenShown) {
  ASSERT_EQ(Start("serverport = 1\n"), kOk);
  ASSERT_TRUE(server->IsListening());
  server->clock = 20000;
  ASSERT_EQ(server->Poll(), kOk);
  EXPECT_EQ(Reports(), 0);  // not shown by default

  // The poll at 20000 showed nothing and did not use up the interval: once switched on, the report
  // comes with the clock unchanged.
  server->OnKey('T');
  ASSERT_EQ(server->Poll(), kOk);
  EXPECT_EQ(Reports(), 1);
  EXPECT_TRUE(std::regex_search(
      capture.Text(), std::regex("# \\d{4}(:\\d{2}){5} Time to check 8 connections: 0 ms\\.\n")));
  // At 30000, exactly 10 seconds after the report, it is still too early. The interval must be
  // exceeded, and 30001 is the first millisecond that does.
  for (std::uint32_t t = 20010; t <= 30000; t += 10) {
    server->clock = t;
    ASSERT_EQ(server->Poll(), kOk);
  }
  EXPECT_EQ(Reports(), 1);
  server->clock = 30001;
  ASSERT_EQ(server->Poll(), kOk);
  EXPECT_EQ(Reports(), 2);

  server->OnKey('t');
  server->clock = 90000;
  ASSERT_EQ(server->Poll(), kOk);
  EXPECT_EQ(Reports(), 2);
}

// Just before the millisecond counter passes 2^32 the next report's time
// cannot be told in 32 bits; it must not come on every poll, nor never again.
TEST_F(ScanTimeTest, ReportKeepsItsIntervalAcrossTheClockWrap) {
  ASSERT_EQ(Start("serverport = 1\nshowscantimemessages = 1\n"), kOk);
  // This is 3001 ms before the clock returns to 0. A due time 10000 ms later would wrap to 6999,
  // and a plain comparison with it would hold on each poll until the wrap.
  server->clock = 0xFFFFFFFFu - 3000u;
  ASSERT_EQ(server->Poll(), kOk);
  EXPECT_EQ(Reports(), 1);
  for (int i = 0; i < 100; ++i) {
    server->clock += 10;  // up to 2 s before the wrap
    ASSERT_EQ(server->Poll(), kOk);
  }
  EXPECT_EQ(Reports(), 1);
  // 3001 ms before the wrap and 5000 after it make 8001, under the interval; at 7100 the sum is
  // 10101 and the report is due.
  server->clock = 5000;  // 8 s after the last report, past the wrap
  ASSERT_EQ(server->Poll(), kOk);
  EXPECT_EQ(Reports(), 1);
  server->clock = 7100;  // 10.1 s after it
  ASSERT_EQ(server->Poll(), kOk);
  EXPECT_EQ(Reports(), 2);
}

TEST_F(ScanTimeTest, IntervalZeroTurnsTheReportOff) {
  ASSERT_EQ(Start("scantimereportinterval = 0\nshowscantimemessages = 1\n"), kOk);
  server->clock = 50000;
  ASSERT_EQ(server->Poll(), kOk);
  EXPECT_EQ(Reports(), 0);
}

TEST_F(ScanTimeTest, StatusEndsWithTheConnectionCounts) {
  ASSERT_EQ(Start("serverport = 1\n"), kOk);
  // The third line needs a connection manager; KeyRReportsTheStatus has none and gets two.
  // ListeningManager makes no connections, so both counts are 0.
  server->OnKey('R');
  EXPECT_EQ(capture.Text(),
            "# Number of connections awaiting logon: 0.\n"
            "# Number of movies: 0\n"
            "# Number of connections: 0 available,  0 in use.\n");
}

TEST_F(ScanTimeTest, TeardownHandsBackConnectionsBeforeClosingAll) {
  std::vector<std::string> calls;
  gManagerCalls = &calls;
  ASSERT_EQ(Start("serverport = 1\n"), kOk);
  ScriptedSocket socket;
  auto* comrade = new Comrade;
  ASSERT_EQ(comrade->Attach(&socket, true), kOk);
  // Destroyed by hand, while the socket and the call list, both local to the test, still exist;
  // the fixture would do it only after they are gone.
  server.Destroy();
  gManagerCalls = nullptr;
  EXPECT_EQ(calls, (std::vector<std::string>{"recycle", "close all"}));
  EXPECT_EQ(socket.GetOwner(), nullptr);
}

}  // namespace
}  // namespace kest::server
