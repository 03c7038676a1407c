// Named ids of the program's string resources, so that code never writes a bare
// resource number. kMsg... are the log message templates (2000-2053); a template
// marked "never logged" is part of the table but nothing in the server emits it.
// Each keyword of the StringVector has two names: kKwX, its position in the
// vector (how code addresses a keyword), and kKwXId, the resource it is loaded
// from. Positions and resource ids do not follow each other; kKeywordIds maps one
// to the other.
#pragma once

#include <array>
#include <cstdint>

namespace kest {

// Log message templates. "<1>".."<5>" are filled by the log formatter.
inline constexpr std::int32_t kFirstMessageId = 2000;
inline constexpr std::int32_t kLastMessageId = 2053;

inline constexpr std::int32_t kMsgBlankLine = 2000;
inline constexpr std::int32_t kMsgBanner = 2001;
inline constexpr std::int32_t kMsgServerShutdown = 2002;
inline constexpr std::int32_t kMsgErrorAddingConnection = 2003;
inline constexpr std::int32_t kMsgErrorHandlingConnection = 2004;  // never logged
inline constexpr std::int32_t kMsgInitError = 2005;
inline constexpr std::int32_t kMsgAllocatingConnections = 2006;
inline constexpr std::int32_t kMsgWaitingForConnections = 2007;
inline constexpr std::int32_t kMsgCommunicationsError = 2008;
inline constexpr std::int32_t kMsgRecycleError = 2009;
inline constexpr std::int32_t kMsgTransportInitError = 2010;  // never logged
inline constexpr std::int32_t kMsgConnectionFunctionError = 2011;
inline constexpr std::int32_t kMsgSocketStartupError = 2012;
inline constexpr std::int32_t kMsgUnknownConfigTag = 2013;
inline constexpr std::int32_t kMsgCantOpenDatabaseFile = 2014;  // never logged
inline constexpr std::int32_t kMsgDatabaseReadError = 2015;  // never logged
inline constexpr std::int32_t kMsgAllocatedConnections = 2016;
inline constexpr std::int32_t kMsgAddEndpointError = 2017;
inline constexpr std::int32_t kMsgQueueRecycleError = 2018;  // never logged
inline constexpr std::int32_t kMsgDataLostReading = 2019;  // never logged
inline constexpr std::int32_t kMsgDataLostSending = 2020;
inline constexpr std::int32_t kMsgRejectedNoConnections = 2021;
inline constexpr std::int32_t kMsgRejectedQueueFull = 2022;  // never logged
inline constexpr std::int32_t kMsgBadSocketVersion = 2023;
inline constexpr std::int32_t kMsgProgressDot = 2024;
inline constexpr std::int32_t kMsgConnectionCounts = 2026;
inline constexpr std::int32_t kMsgConnectionsToRecycle = 2027;  // never logged
inline constexpr std::int32_t kMsgAwaitingLogonCount = 2028;
inline constexpr std::int32_t kMsgAwaitingDeletionCount = 2029;  // never logged
inline constexpr std::int32_t kMsgMovieCount = 2030;
inline constexpr std::int32_t kMsgMovieStatus = 2031;
inline constexpr std::int32_t kMsgGroupCount = 2032;
inline constexpr std::int32_t kMsgGroupStatus = 2033;
inline constexpr std::int32_t kMsgComradeStatus = 2034;
inline constexpr std::int32_t kMsgUserLevel = 2035;
inline constexpr std::int32_t kMsgSocketConnected = 2036;
inline constexpr std::int32_t kMsgSocketState = 2037;  // never logged
inline constexpr std::int32_t kMsgEngineError = 2038;  // never logged
inline constexpr std::int32_t kMsgDatabaseOpenProblem = 2039;
inline constexpr std::int32_t kMsgDatabaseUserLevelsError = 2040;
inline constexpr std::int32_t kMsgUnreadableUserLevel = 2041;
inline constexpr std::int32_t kMsgUserLevelNoDatabase = 2042;
inline constexpr std::int32_t kMsgScanTime = 2043;
inline constexpr std::int32_t kMsgMovieCreated = 2044;
inline constexpr std::int32_t kMsgMovieDeleted = 2045;
inline constexpr std::int32_t kMsgGroupCreated = 2046;
inline constexpr std::int32_t kMsgGroupDeleted = 2047;
inline constexpr std::int32_t kMsgGroupJoined = 2048;
inline constexpr std::int32_t kMsgGroupLeft = 2049;
inline constexpr std::int32_t kMsgUserConnected = 2050;
inline constexpr std::int32_t kMsgLogonRejected = 2051;
inline constexpr std::int32_t kMsgUserDisconnected = 2052;
inline constexpr std::int32_t kMsgLogonTimeout = 2053;

// Operator texts beyond the classic table: what failed at start-up and where,
// where the server listens, how it stopped, and why a client was refused or
// dropped. They follow the same conventions ("*" error, "#" information, "-"
// rejected) and are looked up the same way.
inline constexpr std::int32_t kFirstOperatorMessageId = 2200;
inline constexpr std::int32_t kMsgConfigLineAt = 2200;
inline constexpr std::int32_t kMsgCannotOpenFile = 2201;
inline constexpr std::int32_t kMsgCannotListen = 2202;
inline constexpr std::int32_t kMsgNotAnIpv4Address = 2203;
inline constexpr std::int32_t kMsgListeningOn = 2204;
inline constexpr std::int32_t kMsgStoppedBySignal = 2205;
inline constexpr std::int32_t kMsgTableReadOnly = 2206;
inline constexpr std::int32_t kMsgPressKeyToExit = 2207;
inline constexpr std::int32_t kMsgLogonRefusedWith = 2208;
inline constexpr std::int32_t kMsgLogonUnreadable = 2209;
inline constexpr std::int32_t kMsgLogonNotALogon = 2210;
inline constexpr std::int32_t kMsgDroppedBadFrame = 2211;
inline constexpr std::int32_t kMsgDroppedOversized = 2212;
inline constexpr std::int32_t kMsgLogFileReopened = 2213;
inline constexpr std::int32_t kMsgNotATable = 2214;
// The configuration check (kest-server --check): each problem is one line,
// "file:line: " and then what is wrong.
inline constexpr std::int32_t kMsgCheckAt = 2220;
inline constexpr std::int32_t kMsgCheckFileAt = 2221;
inline constexpr std::int32_t kMsgCheckNoSeparator = 2222;
inline constexpr std::int32_t kMsgCheckNoValue = 2223;
inline constexpr std::int32_t kMsgCheckNotANumber = 2224;
inline constexpr std::int32_t kMsgCheckOutOfRange = 2225;
inline constexpr std::int32_t kMsgCheckNoSuchField = 2226;
inline constexpr std::int32_t kMsgCheckNoCommand = 2227;
inline constexpr std::int32_t kMsgCheckTooFewValues = 2228;
inline constexpr std::int32_t kMsgCheckTableUnusable = 2229;
inline constexpr std::int32_t kMsgCheckNotAGroup = 2230;
inline constexpr std::int32_t kMsgCheckSummaryOk = 2231;
inline constexpr std::int32_t kMsgCheckSummaryOne = 2232;
inline constexpr std::int32_t kMsgCheckSummaryMany = 2233;
inline constexpr std::int32_t kMsgCheckNoPassword = 2234;
inline constexpr std::int32_t kLastOperatorMessageId = 2234;

// Cluster log lines (a node that shares its movies with others through Redis).
inline constexpr std::int32_t kMsgClusterConnected = 2300;
inline constexpr std::int32_t kMsgClusterLost = 2301;
inline constexpr std::int32_t kMsgClusterCommandsFull = 2302;
inline constexpr std::int32_t kMsgClusterPublishesFull = 2303;
inline constexpr std::int32_t kMsgClusterRoomAgain = 2304;
inline constexpr std::int32_t kMsgClusterNodeGone = 2305;
inline constexpr std::int32_t kMsgClusterRestored = 2306;
inline constexpr std::int32_t kMsgClusterNameTaken = 2307;

// Keyword positions in the StringVector.
inline constexpr std::int32_t kKeywordCount = 90;

inline constexpr std::int32_t kKwClose = 0;
inline constexpr std::int32_t kKwConnectToNetServer = 1;
inline constexpr std::int32_t kKwErrorCode = 2;
inline constexpr std::int32_t kKwLogon = 3;
inline constexpr std::int32_t kKwContent = 4;
inline constexpr std::int32_t kKwNetMessage = 5;
inline constexpr std::int32_t kKwOne = 6;
inline constexpr std::int32_t kKwRecipients = 7;
inline constexpr std::int32_t kKwSenderId = 8;
inline constexpr std::int32_t kKwSpace = 9;
inline constexpr std::int32_t kKwSubject = 10;
inline constexpr std::int32_t kKwSystem = 11;
inline constexpr std::int32_t kKwWaitForNetConnection = 12;
inline constexpr std::int32_t kKwConnectionProblem = 13;
inline constexpr std::int32_t kKwString = 14;
inline constexpr std::int32_t kKwDefaultEncryptionKey = 15;
inline constexpr std::int32_t kKwAllUsers = 16;
inline constexpr std::int32_t kKwRndGroup = 17;
inline constexpr std::int32_t kKwDisableMovie = 18;
inline constexpr std::int32_t kKwDisableUser = 19;
inline constexpr std::int32_t kKwEnableMovie = 20;
inline constexpr std::int32_t kKwEnableUser = 21;
inline constexpr std::int32_t kKwGetGroupList = 22;
inline constexpr std::int32_t kKwGetGroupMembers = 23;
inline constexpr std::int32_t kKwGetNewGroupName = 24;
inline constexpr std::int32_t kKwGetListOfAllMovies = 25;
inline constexpr std::int32_t kKwGetNumberOfMembers = 26;
inline constexpr std::int32_t kKwGetServerTicks = 27;
inline constexpr std::int32_t kKwGetServerTime = 28;
inline constexpr std::int32_t kKwGetUserGroups = 29;
inline constexpr std::int32_t kKwGetUserIPAddress = 30;
inline constexpr std::int32_t kKwJoinGroup = 31;
inline constexpr std::int32_t kKwLeaveGroup = 32;
inline constexpr std::int32_t kKwGetReadableFieldList = 33;
inline constexpr std::int32_t kKwGetWriteableFieldList = 34;
inline constexpr std::int32_t kKwSelectDatabase = 35;
inline constexpr std::int32_t kKwGetFields = 36;
inline constexpr std::int32_t kKwSetFields = 37;
inline constexpr std::int32_t kKwGetRecords = 38;
inline constexpr std::int32_t kKwAppendRecord = 39;
inline constexpr std::int32_t kKwDeleteRecord = 40;
inline constexpr std::int32_t kKwIsRecordDeleted = 41;
inline constexpr std::int32_t kKwRecallRecord = 42;
inline constexpr std::int32_t kKwPack = 43;
inline constexpr std::int32_t kKwLockRecord = 44;
inline constexpr std::int32_t kKwUnlockRecord = 45;
inline constexpr std::int32_t kKwGetRecordCount = 46;
inline constexpr std::int32_t kKwGoToRecord = 47;
inline constexpr std::int32_t kKwSkip = 48;
inline constexpr std::int32_t kKwSelectTag = 49;
inline constexpr std::int32_t kKwWildcard = 50;
inline constexpr std::int32_t kKwConfigBaseName = 51;
inline constexpr std::int32_t kKwConfigExtension = 52;
inline constexpr std::int32_t kKwEquals = 53;
inline constexpr std::int32_t kKwFor = 54;
inline constexpr std::int32_t kKwTab = 55;
inline constexpr std::int32_t kKwBackslash = 56;
inline constexpr std::int32_t kKwNewline = 57;
inline constexpr std::int32_t kKwDisconnected = 58;
inline constexpr std::int32_t kKwUserId = 59;
inline constexpr std::int32_t kKwIpAddress = 60;
inline constexpr std::int32_t kKwGroupName = 61;
inline constexpr std::int32_t kKwNumberMembers = 62;
inline constexpr std::int32_t kKwServerPort = 63;
inline constexpr std::int32_t kKwAllowMovies = 64;
inline constexpr std::int32_t kKwShowLogonMessages = 65;
inline constexpr std::int32_t kKwShowCreateMovieMessages = 66;
inline constexpr std::int32_t kKwShowScanTimeMessages = 67;
inline constexpr std::int32_t kKwShowCreateGroupMessages = 68;
inline constexpr std::int32_t kKwShowJoinGroupMessages = 69;
inline constexpr std::int32_t kKwConnectionLimit = 70;
inline constexpr std::int32_t kKwSendOverflowBufferSize = 71;
inline constexpr std::int32_t kKwUnused = 72;  // nothing uses this entry; its resource has no text
inline constexpr std::int32_t kKwLogFileName = 73;
inline constexpr std::int32_t kKwScanTimeReportInterval = 74;
inline constexpr std::int32_t kKwUserControlDatabase = 75;
inline constexpr std::int32_t kKwUserIdField = 76;
inline constexpr std::int32_t kKwUserPasswordField = 77;
inline constexpr std::int32_t kKwUserLevelField = 78;
inline constexpr std::int32_t kKwDatabases = 79;
inline constexpr std::int32_t kKwDatabaseUserLevels = 80;
inline constexpr std::int32_t kKwReading = 81;
inline constexpr std::int32_t kKwWriting = 82;
inline constexpr std::int32_t kKwMovieCfgPath = 83;
inline constexpr std::int32_t kKwNotifyDisconnect = 84;
inline constexpr std::int32_t kKwIdleTimeout = 85;
inline constexpr std::int32_t kKwGroupSizeLimits = 86;
inline constexpr std::int32_t kKwUserLevel = 87;
inline constexpr std::int32_t kKwEcho = 88;
inline constexpr std::int32_t kKwEncryptionKey = 89;

// Keyword resource ids.
inline constexpr std::int32_t kFirstKeywordId = 2054;
inline constexpr std::int32_t kLastKeywordId = 2143;

inline constexpr std::int32_t kKwCloseId = 2128;
inline constexpr std::int32_t kKwConnectToNetServerId = 2129;
inline constexpr std::int32_t kKwErrorCodeId = 2130;
inline constexpr std::int32_t kKwLogonId = 2131;
inline constexpr std::int32_t kKwContentId = 2132;
inline constexpr std::int32_t kKwNetMessageId = 2133;
inline constexpr std::int32_t kKwOneId = 2134;
inline constexpr std::int32_t kKwRecipientsId = 2135;
inline constexpr std::int32_t kKwSenderIdId = 2136;
inline constexpr std::int32_t kKwSpaceId = 2137;
inline constexpr std::int32_t kKwSubjectId = 2138;
inline constexpr std::int32_t kKwSystemId = 2139;
inline constexpr std::int32_t kKwWaitForNetConnectionId = 2140;
inline constexpr std::int32_t kKwConnectionProblemId = 2141;
inline constexpr std::int32_t kKwStringId = 2142;
inline constexpr std::int32_t kKwDefaultEncryptionKeyId = 2143;
inline constexpr std::int32_t kKwAllUsersId = 2054;
inline constexpr std::int32_t kKwRndGroupId = 2055;
inline constexpr std::int32_t kKwDisableMovieId = 2069;
inline constexpr std::int32_t kKwDisableUserId = 2070;
inline constexpr std::int32_t kKwEnableMovieId = 2071;
inline constexpr std::int32_t kKwEnableUserId = 2072;
inline constexpr std::int32_t kKwGetGroupListId = 2073;
inline constexpr std::int32_t kKwGetGroupMembersId = 2074;
inline constexpr std::int32_t kKwGetNewGroupNameId = 2075;
inline constexpr std::int32_t kKwGetListOfAllMoviesId = 2076;
inline constexpr std::int32_t kKwGetNumberOfMembersId = 2077;
inline constexpr std::int32_t kKwGetServerTicksId = 2078;
inline constexpr std::int32_t kKwGetServerTimeId = 2079;
inline constexpr std::int32_t kKwGetUserGroupsId = 2080;
inline constexpr std::int32_t kKwGetUserIPAddressId = 2081;
inline constexpr std::int32_t kKwJoinGroupId = 2082;
inline constexpr std::int32_t kKwLeaveGroupId = 2083;
inline constexpr std::int32_t kKwGetReadableFieldListId = 2084;
inline constexpr std::int32_t kKwGetWriteableFieldListId = 2085;
inline constexpr std::int32_t kKwSelectDatabaseId = 2086;
inline constexpr std::int32_t kKwGetFieldsId = 2087;
inline constexpr std::int32_t kKwSetFieldsId = 2088;
inline constexpr std::int32_t kKwGetRecordsId = 2089;
inline constexpr std::int32_t kKwAppendRecordId = 2090;
inline constexpr std::int32_t kKwDeleteRecordId = 2091;
inline constexpr std::int32_t kKwIsRecordDeletedId = 2092;
inline constexpr std::int32_t kKwRecallRecordId = 2093;
inline constexpr std::int32_t kKwPackId = 2094;
inline constexpr std::int32_t kKwLockRecordId = 2095;
inline constexpr std::int32_t kKwUnlockRecordId = 2096;
inline constexpr std::int32_t kKwGetRecordCountId = 2097;
inline constexpr std::int32_t kKwGoToRecordId = 2098;
inline constexpr std::int32_t kKwSkipId = 2099;
inline constexpr std::int32_t kKwSelectTagId = 2100;
inline constexpr std::int32_t kKwWildcardId = 2056;
inline constexpr std::int32_t kKwConfigBaseNameId = 2057;
inline constexpr std::int32_t kKwConfigExtensionId = 2058;
inline constexpr std::int32_t kKwEqualsId = 2059;
inline constexpr std::int32_t kKwForId = 2060;
inline constexpr std::int32_t kKwTabId = 2061;
inline constexpr std::int32_t kKwBackslashId = 2062;
inline constexpr std::int32_t kKwNewlineId = 2063;
inline constexpr std::int32_t kKwDisconnectedId = 2064;
inline constexpr std::int32_t kKwUserIdId = 2065;
inline constexpr std::int32_t kKwIpAddressId = 2066;
inline constexpr std::int32_t kKwGroupNameId = 2067;
inline constexpr std::int32_t kKwNumberMembersId = 2068;
inline constexpr std::int32_t kKwServerPortId = 2101;
inline constexpr std::int32_t kKwAllowMoviesId = 2102;
inline constexpr std::int32_t kKwShowLogonMessagesId = 2103;
inline constexpr std::int32_t kKwShowCreateMovieMessagesId = 2104;
inline constexpr std::int32_t kKwShowScanTimeMessagesId = 2105;
inline constexpr std::int32_t kKwShowCreateGroupMessagesId = 2106;
inline constexpr std::int32_t kKwShowJoinGroupMessagesId = 2107;
inline constexpr std::int32_t kKwConnectionLimitId = 2108;
inline constexpr std::int32_t kKwSendOverflowBufferSizeId = 2109;
inline constexpr std::int32_t kKwUnusedId = 2110;
inline constexpr std::int32_t kKwLogFileNameId = 2111;
inline constexpr std::int32_t kKwScanTimeReportIntervalId = 2112;
inline constexpr std::int32_t kKwUserControlDatabaseId = 2113;
inline constexpr std::int32_t kKwUserIdFieldId = 2114;
inline constexpr std::int32_t kKwUserPasswordFieldId = 2115;
inline constexpr std::int32_t kKwUserLevelFieldId = 2116;
inline constexpr std::int32_t kKwDatabasesId = 2117;
inline constexpr std::int32_t kKwDatabaseUserLevelsId = 2118;
inline constexpr std::int32_t kKwReadingId = 2119;
inline constexpr std::int32_t kKwWritingId = 2120;
inline constexpr std::int32_t kKwMovieCfgPathId = 2121;
inline constexpr std::int32_t kKwNotifyDisconnectId = 2122;
inline constexpr std::int32_t kKwIdleTimeoutId = 2123;
inline constexpr std::int32_t kKwGroupSizeLimitsId = 2124;
inline constexpr std::int32_t kKwUserLevelId = 2125;
inline constexpr std::int32_t kKwEchoId = 2126;
inline constexpr std::int32_t kKwEncryptionKeyId = 2127;

// Resource id of the keyword at each StringVector position.
inline constexpr std::array<std::int32_t, kKeywordCount> kKeywordIds = {
    kKwCloseId,
    kKwConnectToNetServerId,
    kKwErrorCodeId,
    kKwLogonId,
    kKwContentId,
    kKwNetMessageId,
    kKwOneId,
    kKwRecipientsId,
    kKwSenderIdId,
    kKwSpaceId,
    kKwSubjectId,
    kKwSystemId,
    kKwWaitForNetConnectionId,
    kKwConnectionProblemId,
    kKwStringId,
    kKwDefaultEncryptionKeyId,
    kKwAllUsersId,
    kKwRndGroupId,
    kKwDisableMovieId,
    kKwDisableUserId,
    kKwEnableMovieId,
    kKwEnableUserId,
    kKwGetGroupListId,
    kKwGetGroupMembersId,
    kKwGetNewGroupNameId,
    kKwGetListOfAllMoviesId,
    kKwGetNumberOfMembersId,
    kKwGetServerTicksId,
    kKwGetServerTimeId,
    kKwGetUserGroupsId,
    kKwGetUserIPAddressId,
    kKwJoinGroupId,
    kKwLeaveGroupId,
    kKwGetReadableFieldListId,
    kKwGetWriteableFieldListId,
    kKwSelectDatabaseId,
    kKwGetFieldsId,
    kKwSetFieldsId,
    kKwGetRecordsId,
    kKwAppendRecordId,
    kKwDeleteRecordId,
    kKwIsRecordDeletedId,
    kKwRecallRecordId,
    kKwPackId,
    kKwLockRecordId,
    kKwUnlockRecordId,
    kKwGetRecordCountId,
    kKwGoToRecordId,
    kKwSkipId,
    kKwSelectTagId,
    kKwWildcardId,
    kKwConfigBaseNameId,
    kKwConfigExtensionId,
    kKwEqualsId,
    kKwForId,
    kKwTabId,
    kKwBackslashId,
    kKwNewlineId,
    kKwDisconnectedId,
    kKwUserIdId,
    kKwIpAddressId,
    kKwGroupNameId,
    kKwNumberMembersId,
    kKwServerPortId,
    kKwAllowMoviesId,
    kKwShowLogonMessagesId,
    kKwShowCreateMovieMessagesId,
    kKwShowScanTimeMessagesId,
    kKwShowCreateGroupMessagesId,
    kKwShowJoinGroupMessagesId,
    kKwConnectionLimitId,
    kKwSendOverflowBufferSizeId,
    kKwUnusedId,
    kKwLogFileNameId,
    kKwScanTimeReportIntervalId,
    kKwUserControlDatabaseId,
    kKwUserIdFieldId,
    kKwUserPasswordFieldId,
    kKwUserLevelFieldId,
    kKwDatabasesId,
    kKwDatabaseUserLevelsId,
    kKwReadingId,
    kKwWritingId,
    kKwMovieCfgPathId,
    kKwNotifyDisconnectId,
    kKwIdleTimeoutId,
    kKwGroupSizeLimitsId,
    kKwUserLevelId,
    kKwEchoId,
    kKwEncryptionKeyId,
};

}  // namespace kest
