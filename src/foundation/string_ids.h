// Named ids of the program's string resources, so that code never writes a bare
// resource number, all made from the lists below; the string table takes
// its texts from the same lists. kMsg... are the log message templates
// (2000-2053); a template marked "never logged" is part of the table but
// nothing in the server emits it. Each keyword of the StringVector has two
// names: kKwX, its position in the vector (how code addresses a keyword), and
// kKwXId, the resource it is loaded from. Positions and resource ids do not
// follow each other; kKeywordIds maps one to the other.
#pragma once

#include <array>
#include <cstdint>

// clang-format off

// X(name, resource id, text): the log message templates, "<1>".."<5>" filled
// by the log formatter. Message 2025 does not exist.
#define KEST_MESSAGES(X) \
  X(BlankLine, 2000, "\n") \
  X(Banner, 2001, "Lumenor Scenar Ambly Server.\n") \
  X(ServerShutdown, 2002, "# Server has shutdown.\n") \
  X(ErrorAddingConnection, 2003, "* Internal error adding a new connection.\n") \
  X(ErrorHandlingConnection, 2004, "* Internal error handling a new connection.\n")  /* never logged */ \
  X(InitError, 2005, "* Error during initialization: <1>.\n") \
  X(AllocatingConnections, 2006, "# Allocating connections.\n") \
  X(WaitingForConnections, 2007, "# <1> Waiting for incoming connections.\n") \
  X(CommunicationsError, 2008, "* Communications error: <1>.\n") \
  X(RecycleError, 2009, "* Internal error trying to recycle a connection.\n") \
  X(TransportInitError, 2010, "* Error initializing Open Transport: <1>.\n")  /* never logged */ \
  X(ConnectionFunctionError, 2011, "* Connection function <1> error: <2>.\n") \
  X(SocketStartupError, 2012, "* Error initializing Windows Sockets: <1>.\n") \
  X(UnknownConfigTag, 2013, "* Unknown tag in .CFG file: <1>.\n") \
  X(CantOpenDatabaseFile, 2014, "* Can't open database file: <1>.\n")  /* never logged */ \
  X(DatabaseReadError, 2015, "* Error reading database file: <1>.\n")  /* never logged */ \
  X(AllocatedConnections, 2016, "\n# Allocated <1> connections.\n") \
  X(AddEndpointError, 2017, "* Error adding a new endpoint - probably out of memory.\n") \
  X(QueueRecycleError, 2018, "* Error trying to queue a connection for recycling - probably out of memory.\n")  /* never logged */ \
  X(DataLostReading, 2019, "* Data lost reading a connection.\n")  /* never logged */ \
  X(DataLostSending, 2020, "* Data lost sending to a connection.\n") \
  X(RejectedNoConnections, 2021, "* Connection rejected since server has no more connections.\n") \
  X(RejectedQueueFull, 2022, "* Connection rejected since incoming queue is full.\n")  /* never logged */ \
  X(BadSocketVersion, 2023, "* Invalid Windows Socket version: <1>.\n") \
  X(ProgressDot, 2024, ".") \
  X(ConnectionCounts, 2026, "# Number of connections: <1> available,  <2> in use.\n") \
  X(ConnectionsToRecycle, 2027, "# Connections waiting to be recycled: <1>.\n")  /* never logged */ \
  X(AwaitingLogonCount, 2028, "# Number of connections awaiting logon: <1>.\n") \
  X(AwaitingDeletionCount, 2029, "# Number of connections awaiting deletion: <1>.\n")  /* never logged */ \
  X(MovieCount, 2030, "# Number of movies: <1>\n") \
  X(MovieStatus, 2031, "# Status for movie <1>\n") \
  X(GroupCount, 2032, "#   Number of groups: <1>\n") \
  X(GroupStatus, 2033, "#   Status for group: <1>\n") \
  X(ComradeStatus, 2034, "#   Status for comrade: <1>\n") \
  X(UserLevel, 2035, "#     User level: <1>\n") \
  X(SocketConnected, 2036, "#     Socket connected: <1>.\n") \
  X(SocketState, 2037, "#     Socket state: <1>.\n")  /* never logged */ \
  X(EngineError, 2038, "* Internal Codebase error: <1> and <2>.\n")  /* never logged */ \
  X(DatabaseOpenProblem, 2039, "* Problems opening database <1>.\n") \
  X(DatabaseUserLevelsError, 2040, "* Error with DatabaseUserLevels in config file; can't match database name <1>.\n") \
  X(UnreadableUserLevel, 2041, "* Unreadable UserLevel command in config file.\n") \
  X(UserLevelNoDatabase, 2042, "* Current database not set for UserLevel command in the config file.\n") \
  X(ScanTime, 2043, "# <1> Time to check <2> connections: <3> ms.\n") \
  X(MovieCreated, 2044, "+ <1> Created movie <2>.\n") \
  X(MovieDeleted, 2045, "- <1> Deleted movie <2>.\n") \
  X(GroupCreated, 2046, "+ <1> Created group <2> in movie <3>.\n") \
  X(GroupDeleted, 2047, "- <1> Deleted group <2> from movie <3>.\n") \
  X(GroupJoined, 2048, "+ <1> User <2> joined group <3>.\n") \
  X(GroupLeft, 2049, "- <1> User <2> left group <3>.\n") \
  X(UserConnected, 2050, "+ <1> <2> has connected to movie <3>.\n") \
  X(LogonRejected, 2051, "- <1> <2> (<3>) was rejected connecting to movie <4> using password <5>.\n") \
  X(UserDisconnected, 2052, "- <1> <2> disconnected from movie <3>.\n") \
  X(LogonTimeout, 2053, "- <1> Connection from <2> rejected for logon timeout.\n")

// X(name, resource id, text): operator texts beyond the classic table (ids
// from 2200 on), grouped as their comments say.
#define KEST_OPERATOR_MESSAGES(X) \
  /* Operator texts beyond the classic table: what failed at start-up and where, */ \
  /* where the server listens, how it stopped, and why a client was refused or */ \
  /* dropped. They follow the same conventions ("*" error, "#" information, "-" */ \
  /* rejected) and are looked up the same way. */ \
  X(ConfigLineAt, 2200, "* The line at fault: <1>, line <2> (<3>).\n") \
  X(CannotOpenFile, 2201, "* Cannot open <1>: <2>.\n") \
  X(CannotListen, 2202, "* Cannot listen on <1>:<2>: <3>.\n") \
  X(NotAnIpv4Address, 2203, "* The bindaddress <1> is not an IPv4 address.\n") \
  X(ListeningOn, 2204, "# Listening on <1>:<2>.\n") \
  X(StoppedBySignal, 2205, "# <1> Server stopped by <2>.\n") \
  X(TableReadOnly, 2206, "* Warning: table <1> is open read-only; every change to it will be refused.\n") \
  X(PressKeyToExit, 2207, "* The server did not start. Press any key to exit.\n") \
  X(LogonRefusedWith, 2208, "-   refused with <1> (<2>).\n") \
  X(LogonUnreadable, 2209, "- <1> Logon from <2> cannot be read: another encryption key, or no logon (<3>).\n") \
  X(LogonNotALogon, 2210, "- <1> Message from <2> before logon is no logon request.\n") \
  X(DroppedBadFrame, 2211, "- <1> Connection from <2> dropped: its bytes are not a message.\n") \
  X(DroppedOversized, 2212, "- <1> Connection from <2> dropped: a message of <3> bytes is over the limit of <4>.\n") \
  X(LogFileReopened, 2213, "# <1> Log file <2> reopened.\n") \
  X(NotATable, 2214, "* <1> is not a table the server can open.\n") \
  /* The configuration check (kest-server --check): each problem is one line, */ \
  /* "file:line: " and then what is wrong. */ \
  X(CheckAt, 2220, "<1>:<2>: ") \
  X(CheckFileAt, 2221, "<1>: ") \
  X(CheckNoSeparator, 2222, "the line is ignored: \"=\" or \"for\" must stand between blanks after the key: <1>\n") \
  X(CheckNoValue, 2223, "the line is ignored: no value follows the separator: <1>\n") \
  X(CheckNotANumber, 2224, "<1> takes a whole number, not <2>.\n") \
  X(CheckOutOfRange, 2225, "<1> <2> is out of range; it takes <3> to <4>.\n") \
  X(CheckNoSuchField, 2226, "<1> names the field <2>, which table <3> lacks.\n") \
  X(CheckNoCommand, 2227, "<1> names <2>, which is no command of this file's levels or of table <3>.\n") \
  X(CheckTooFewValues, 2228, "<1> needs at least <2> values.\n") \
  X(CheckTableUnusable, 2229, "table <1> cannot be used: <2> (<3>).\n") \
  X(CheckNotAGroup, 2230, "<1>: <2> is no user group name (a name that starts with @, other than @AllUsers).\n") \
  X(CheckSummaryOk, 2231, "Files checked: <1>, tables opened: <2>. No problems found.\n") \
  X(CheckSummaryOne, 2232, "Files checked: <1>, tables opened: <2>. One problem found.\n") \
  X(CheckSummaryMany, 2233, "Files checked: <1>, tables opened: <2>. Problems found: <3>.\n") \
  X(CheckNoPassword, 2234, "the user table <1> has no password field; useridfield and userpasswordfield name its fields.\n") \
  /* Cluster log lines (a node that shares its movies with others through Redis). */ \
  X(ClusterConnected, 2300, "# Cluster node <1> connected to Redis at <2>.\n") \
  X(ClusterLost, 2301, "* Cluster node <1> lost Redis at <2>; serving its own users alone and retrying.\n") \
  X(ClusterCommandsFull, 2302, "* Cluster commands to Redis at <1> are backed up; dropping cluster traffic.\n") \
  X(ClusterPublishesFull, 2303, "* Cluster messages to Redis at <1> are backed up; dropping cluster traffic.\n") \
  X(ClusterRoomAgain, 2304, "# Cluster queue to Redis at <1> has room again; <2> dropped.\n") \
  X(ClusterNodeGone, 2305, "- Cluster node <1> has gone; <2> of its users were removed.\n") \
  X(ClusterRestored, 2306, "# Cluster node <1> restored <2> users in Redis.\n") \
  X(ClusterNameTaken, 2307, "- User <1> of movie <2> logged on at another node while Redis was away; ended here.\n") \
  X(ClusterBadAddress, 2308, "* clusterredis takes HOST:PORT (an IPv4 address or a name, and a port), not <1>.\n") \
  X(ClusterBadNodeName, 2309, "* clusternode takes a name of 1 to 64 characters, not <1>.\n") \
  X(ClusterNoAddress, 2310, "* Cluster node <1> finds no address for Redis at <2>; retrying.\n") \
  X(ClusterAuthRefused, 2311, "* Redis at <1> refused the cluster password; retrying.\n") \
  X(ClusterBadPassword, 2312, "* clusterpassword takes a password, or a user name and a password.\n") \
  /* The connection layer: a line repeated within a second shown once with its count, a */ \
  /* connection refused because its address has too many awaiting logon, a pool capped */ \
  /* to the descriptors the process may open. */ \
  X(LineRepeated, 2400, "* Repeated <2> more times: <1>\n") \
  X(TooManyPendingFromAddress, 2401, "- <1> Connection from <2> closed: <3> connections from that address are awaiting logon.\n") \
  X(ConnectionLimitCapped, 2402, "* Connection limit <1> is more than the descriptor limit <2> allows; the pool holds <3> connections.\n") \
  /* The HTTP port: WebSocket clients, metrics, status and the demo page. */ \
  X(WebPortCannotStart, 2500, "* The HTTP port cannot start: <1>.\n") \
  X(WebPortListening, 2501, "# HTTP port for WebSocket clients, /metrics, /status and <3> on <1>:<2>.\n") \
  X(WebPortListeningTls, 2502, "# HTTPS port (TLS) for WebSocket clients, /metrics, /status and <3> on <1>:<2>.\n") \
  /* What a hostile client can cause: the mark of a logged value cut at its   */ \
  /* limit; a connection closed after <3> refused logons; an address whose    */ \
  /* logons now wait <3> ms. <1> time stamp, <2> IP address.                  */ \
  X(ValueCut, 2410, "...(cut)") \
  X(TooManyLogonFailures, 2411, "- <1> Connection from <2> closed after <3> refused logons.\n") \
  X(LogonsDelayed, 2412, "- <1> Logons from <2> now wait <3> ms: too many refused logons.\n")

// X(name, resource id, text): the keywords, in StringVector position order.
// Unused is loaded from a resource that was never given a text (nullptr), so
// it reads as the empty string; nothing uses it.
#define KEST_KEYWORDS(X) \
  X(Close, 2128, "Close") \
  X(ConnectToNetServer, 2129, "ConnectToNetServer") \
  X(ErrorCode, 2130, "errorCode") \
  X(Logon, 2131, "Logon") \
  X(Content, 2132, "content") \
  X(NetMessage, 2133, "NetMessage") \
  X(One, 2134, "1") \
  X(Recipients, 2135, "recipients") \
  X(SenderId, 2136, "senderID") \
  X(Space, 2137, " ") \
  X(Subject, 2138, "subject") \
  X(System, 2139, "System") \
  X(WaitForNetConnection, 2140, "WaitForNetConnection") \
  X(ConnectionProblem, 2141, "ConnectionProblem") \
  X(String, 2142, "String") \
  X(DefaultEncryptionKey, 2143, "Quartz lantern plume") \
  X(AllUsers, 2054, "@AllUsers") \
  X(RndGroup, 2055, "@RndGroup") \
  X(DisableMovie, 2069, "DisableMovie") \
  X(DisableUser, 2070, "DisableUser") \
  X(EnableMovie, 2071, "EnableMovie") \
  X(EnableUser, 2072, "EnableUser") \
  X(GetGroupList, 2073, "GetGroupList") \
  X(GetGroupMembers, 2074, "GetGroupMembers") \
  X(GetNewGroupName, 2075, "GetNewGroupName") \
  X(GetListOfAllMovies, 2076, "GetListOfAllMovies") \
  X(GetNumberOfMembers, 2077, "GetNumberOfMembers") \
  X(GetServerTicks, 2078, "GetServerTicks") \
  X(GetServerTime, 2079, "GetServerTime") \
  X(GetUserGroups, 2080, "GetUserGroups") \
  X(GetUserIPAddress, 2081, "GetUserIPAddress") \
  X(JoinGroup, 2082, "JoinGroup") \
  X(LeaveGroup, 2083, "LeaveGroup") \
  X(GetReadableFieldList, 2084, "GetReadableFieldList") \
  X(GetWriteableFieldList, 2085, "GetWriteableFieldList") \
  X(SelectDatabase, 2086, "SelectDatabase") \
  X(GetFields, 2087, "GetFields") \
  X(SetFields, 2088, "SetFields") \
  X(GetRecords, 2089, "GetRecords") \
  X(AppendRecord, 2090, "AppendRecord") \
  X(DeleteRecord, 2091, "DeleteRecord") \
  X(IsRecordDeleted, 2092, "IsRecordDeleted") \
  X(RecallRecord, 2093, "RecallRecord") \
  X(Pack, 2094, "Pack") \
  X(LockRecord, 2095, "LockRecord") \
  X(UnlockRecord, 2096, "UnlockRecord") \
  X(GetRecordCount, 2097, "GetRecordCount") \
  X(GoToRecord, 2098, "GoToRecord") \
  X(Skip, 2099, "Skip") \
  X(SelectTag, 2100, "SelectTag") \
  X(Wildcard, 2056, "*") \
  X(ConfigBaseName, 2057, "Ambly") \
  X(ConfigExtension, 2058, ".cfg") \
  X(Equals, 2059, "=") \
  X(For, 2060, "for") \
  X(Tab, 2061, "\t") \
  X(Backslash, 2062, "\\") \
  X(Newline, 2063, "\n") \
  X(Disconnected, 2064, "Disconnected") \
  X(UserId, 2065, "userID") \
  X(IpAddress, 2066, "ipAddress") \
  X(GroupName, 2067, "groupName") \
  X(NumberMembers, 2068, "numberMembers") \
  X(ServerPort, 2101, "serverport") \
  X(AllowMovies, 2102, "allowmovies") \
  X(ShowLogonMessages, 2103, "showlogonmessages") \
  X(ShowCreateMovieMessages, 2104, "showcreatemoviemessages") \
  X(ShowScanTimeMessages, 2105, "showscantimemessages") \
  X(ShowCreateGroupMessages, 2106, "showcreategroupmessages") \
  X(ShowJoinGroupMessages, 2107, "showjoingroupmessages") \
  X(ConnectionLimit, 2108, "connectionlimit") \
  X(SendOverflowBufferSize, 2109, "sendoverflowbuffersize") \
  X(Unused, 2110, nullptr) \
  X(LogFileName, 2111, "logfilename") \
  X(ScanTimeReportInterval, 2112, "scantimereportinterval") \
  X(UserControlDatabase, 2113, "usercontroldatabase") \
  X(UserIdField, 2114, "useridfield") \
  X(UserPasswordField, 2115, "userpasswordfield") \
  X(UserLevelField, 2116, "userlevelfield") \
  X(Databases, 2117, "databases") \
  X(DatabaseUserLevels, 2118, "databaseuserlevels") \
  X(Reading, 2119, "reading") \
  X(Writing, 2120, "writing") \
  X(MovieCfgPath, 2121, "moviecfgpath") \
  X(NotifyDisconnect, 2122, "notifydisconnect") \
  X(IdleTimeout, 2123, "idletimeout") \
  X(GroupSizeLimits, 2124, "groupsizelimits") \
  X(UserLevel, 2125, "userlevel") \
  X(Echo, 2126, "echo") \
  X(EncryptionKey, 2127, "encryptionkey")

// clang-format on

namespace kest {

inline constexpr std::int32_t kFirstMessageId = 2000;
inline constexpr std::int32_t kLastMessageId = 2053;

#define KEST_MESSAGE_ID(name, id, text) inline constexpr std::int32_t kMsg##name = id;
KEST_MESSAGES(KEST_MESSAGE_ID)
KEST_OPERATOR_MESSAGES(KEST_MESSAGE_ID)
#undef KEST_MESSAGE_ID

inline constexpr std::int32_t kFirstOperatorMessageId = 2200;
inline constexpr std::int32_t kLastOperatorMessageId = 2234;

namespace string_ids_detail {
// clang-format off
enum Position : std::int32_t {
#define KEST_KEYWORD_POSITION(name, id, text) k##name,
  KEST_KEYWORDS(KEST_KEYWORD_POSITION)
#undef KEST_KEYWORD_POSITION
  kCount
};
// clang-format on
}  // namespace string_ids_detail

// Keyword positions in the StringVector, and the resource of each.
inline constexpr std::int32_t kKeywordCount = string_ids_detail::kCount;
#define KEST_KEYWORD_NAMES(name, id, text)                              \
  inline constexpr std::int32_t kKw##name = string_ids_detail::k##name; \
  inline constexpr std::int32_t kKw##name##Id = id;
KEST_KEYWORDS(KEST_KEYWORD_NAMES)
#undef KEST_KEYWORD_NAMES

inline constexpr std::int32_t kFirstKeywordId = 2054;
inline constexpr std::int32_t kLastKeywordId = 2143;

// Resource id of the keyword at each StringVector position.
inline constexpr std::array<std::int32_t, kKeywordCount> kKeywordIds = {
#define KEST_KEYWORD_ID(name, id, text) id,
    KEST_KEYWORDS(KEST_KEYWORD_ID)
#undef KEST_KEYWORD_ID
};

}  // namespace kest
