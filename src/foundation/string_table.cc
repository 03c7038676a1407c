#include "foundation/string_table.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "foundation/string_ids.h"

namespace kest {

namespace {

struct Resource {
  std::int32_t id;
  const char* text;
};

// Every string resource of the program, in ascending id order (a binary search
// depends on it). Ids without an entry have no resource: message 2025 does not
// exist, and the keyword entry kKwUnused is loaded from a resource that was never
// given a text, so it reads as the empty string.
constexpr Resource kResources[] = {
    {kMsgBlankLine, "\n"},
    {kMsgBanner, "Lumenor Scenar Ambly Server.\n"},
    {kMsgServerShutdown, "# Server has shutdown.\n"},
    {kMsgErrorAddingConnection, "* Internal error adding a new connection.\n"},
    {kMsgErrorHandlingConnection, "* Internal error handling a new connection.\n"},
    {kMsgInitError, "* Error during initialization: <1>.\n"},
    {kMsgAllocatingConnections, "# Allocating connections.\n"},
    {kMsgWaitingForConnections, "# <1> Waiting for incoming connections.\n"},
    {kMsgCommunicationsError, "* Communications error: <1>.\n"},
    {kMsgRecycleError, "* Internal error trying to recycle a connection.\n"},
    {kMsgTransportInitError, "* Error initializing Open Transport: <1>.\n"},
    {kMsgConnectionFunctionError, "* Connection function <1> error: <2>.\n"},
    {kMsgSocketStartupError, "* Error initializing Windows Sockets: <1>.\n"},
    {kMsgUnknownConfigTag, "* Unknown tag in .CFG file: <1>.\n"},
    {kMsgCantOpenDatabaseFile, "* Can't open database file: <1>.\n"},
    {kMsgDatabaseReadError, "* Error reading database file: <1>.\n"},
    {kMsgAllocatedConnections, "\n# Allocated <1> connections.\n"},
    {kMsgAddEndpointError, "* Error adding a new endpoint - probably out of memory.\n"},
    {kMsgQueueRecycleError, "* Error trying to queue a connection for recycling - probably out of memory.\n"},
    {kMsgDataLostReading, "* Data lost reading a connection.\n"},
    {kMsgDataLostSending, "* Data lost sending to a connection.\n"},
    {kMsgRejectedNoConnections, "* Connection rejected since server has no more connections.\n"},
    {kMsgRejectedQueueFull, "* Connection rejected since incoming queue is full.\n"},
    {kMsgBadSocketVersion, "* Invalid Windows Socket version: <1>.\n"},
    {kMsgProgressDot, "."},
    {kMsgConnectionCounts, "# Number of connections: <1> available,  <2> in use.\n"},
    {kMsgConnectionsToRecycle, "# Connections waiting to be recycled: <1>.\n"},
    {kMsgAwaitingLogonCount, "# Number of connections awaiting logon: <1>.\n"},
    {kMsgAwaitingDeletionCount, "# Number of connections awaiting deletion: <1>.\n"},
    {kMsgMovieCount, "# Number of movies: <1>\n"},
    {kMsgMovieStatus, "# Status for movie <1>\n"},
    {kMsgGroupCount, "#   Number of groups: <1>\n"},
    {kMsgGroupStatus, "#   Status for group: <1>\n"},
    {kMsgComradeStatus, "#   Status for comrade: <1>\n"},
    {kMsgUserLevel, "#     User level: <1>\n"},
    {kMsgSocketConnected, "#     Socket connected: <1>.\n"},
    {kMsgSocketState, "#     Socket state: <1>.\n"},
    {kMsgEngineError, "* Internal Codebase error: <1> and <2>.\n"},
    {kMsgDatabaseOpenProblem, "* Problems opening database <1>.\n"},
    {kMsgDatabaseUserLevelsError, "* Error with DatabaseUserLevels in config file; can't match database name <1>.\n"},
    {kMsgUnreadableUserLevel, "* Unreadable UserLevel command in config file.\n"},
    {kMsgUserLevelNoDatabase, "* Current database not set for UserLevel command in the config file.\n"},
    {kMsgScanTime, "# <1> Time to check <2> connections: <3> ms.\n"},
    {kMsgMovieCreated, "+ <1> Created movie <2>.\n"},
    {kMsgMovieDeleted, "- <1> Deleted movie <2>.\n"},
    {kMsgGroupCreated, "+ <1> Created group <2> in movie <3>.\n"},
    {kMsgGroupDeleted, "- <1> Deleted group <2> from movie <3>.\n"},
    {kMsgGroupJoined, "+ <1> User <2> joined group <3>.\n"},
    {kMsgGroupLeft, "- <1> User <2> left group <3>.\n"},
    {kMsgUserConnected, "+ <1> <2> has connected to movie <3>.\n"},
    {kMsgLogonRejected, "- <1> <2> (<3>) was rejected connecting to movie <4> using password <5>.\n"},
    {kMsgUserDisconnected, "- <1> <2> disconnected from movie <3>.\n"},
    {kMsgLogonTimeout, "- <1> Connection from <2> rejected for logon timeout.\n"},
    {kKwAllUsersId, "@AllUsers"},
    {kKwRndGroupId, "@RndGroup"},
    {kKwWildcardId, "*"},
    {kKwConfigBaseNameId, "Ambly"},
    {kKwConfigExtensionId, ".cfg"},
    {kKwEqualsId, "="},
    {kKwForId, "for"},
    {kKwTabId, "\t"},
    {kKwBackslashId, "\\"},
    {kKwNewlineId, "\n"},
    {kKwDisconnectedId, "Disconnected"},
    {kKwUserIdId, "userID"},
    {kKwIpAddressId, "ipAddress"},
    {kKwGroupNameId, "groupName"},
    {kKwNumberMembersId, "numberMembers"},
    {kKwDisableMovieId, "DisableMovie"},
    {kKwDisableUserId, "DisableUser"},
    {kKwEnableMovieId, "EnableMovie"},
    {kKwEnableUserId, "EnableUser"},
    {kKwGetGroupListId, "GetGroupList"},
    {kKwGetGroupMembersId, "GetGroupMembers"},
    {kKwGetNewGroupNameId, "GetNewGroupName"},
    {kKwGetListOfAllMoviesId, "GetListOfAllMovies"},
    {kKwGetNumberOfMembersId, "GetNumberOfMembers"},
    {kKwGetServerTicksId, "GetServerTicks"},
    {kKwGetServerTimeId, "GetServerTime"},
    {kKwGetUserGroupsId, "GetUserGroups"},
    {kKwGetUserIPAddressId, "GetUserIPAddress"},
    {kKwJoinGroupId, "JoinGroup"},
    {kKwLeaveGroupId, "LeaveGroup"},
    {kKwGetReadableFieldListId, "GetReadableFieldList"},
    {kKwGetWriteableFieldListId, "GetWriteableFieldList"},
    {kKwSelectDatabaseId, "SelectDatabase"},
    {kKwGetFieldsId, "GetFields"},
    {kKwSetFieldsId, "SetFields"},
    {kKwGetRecordsId, "GetRecords"},
    {kKwAppendRecordId, "AppendRecord"},
    {kKwDeleteRecordId, "DeleteRecord"},
    {kKwIsRecordDeletedId, "IsRecordDeleted"},
    {kKwRecallRecordId, "RecallRecord"},
    {kKwPackId, "Pack"},
    {kKwLockRecordId, "LockRecord"},
    {kKwUnlockRecordId, "UnlockRecord"},
    {kKwGetRecordCountId, "GetRecordCount"},
    {kKwGoToRecordId, "GoToRecord"},
    {kKwSkipId, "Skip"},
    {kKwSelectTagId, "SelectTag"},
    {kKwServerPortId, "serverport"},
    {kKwAllowMoviesId, "allowmovies"},
    {kKwShowLogonMessagesId, "showlogonmessages"},
    {kKwShowCreateMovieMessagesId, "showcreatemoviemessages"},
    {kKwShowScanTimeMessagesId, "showscantimemessages"},
    {kKwShowCreateGroupMessagesId, "showcreategroupmessages"},
    {kKwShowJoinGroupMessagesId, "showjoingroupmessages"},
    {kKwConnectionLimitId, "connectionlimit"},
    {kKwSendOverflowBufferSizeId, "sendoverflowbuffersize"},
    {kKwLogFileNameId, "logfilename"},
    {kKwScanTimeReportIntervalId, "scantimereportinterval"},
    {kKwUserControlDatabaseId, "usercontroldatabase"},
    {kKwUserIdFieldId, "useridfield"},
    {kKwUserPasswordFieldId, "userpasswordfield"},
    {kKwUserLevelFieldId, "userlevelfield"},
    {kKwDatabasesId, "databases"},
    {kKwDatabaseUserLevelsId, "databaseuserlevels"},
    {kKwReadingId, "reading"},
    {kKwWritingId, "writing"},
    {kKwMovieCfgPathId, "moviecfgpath"},
    {kKwNotifyDisconnectId, "notifydisconnect"},
    {kKwIdleTimeoutId, "idletimeout"},
    {kKwGroupSizeLimitsId, "groupsizelimits"},
    {kKwUserLevelId, "userlevel"},
    {kKwEchoId, "echo"},
    {kKwEncryptionKeyId, "encryptionkey"},
    {kKwCloseId, "Close"},
    {kKwConnectToNetServerId, "ConnectToNetServer"},
    {kKwErrorCodeId, "errorCode"},
    {kKwLogonId, "Logon"},
    {kKwContentId, "content"},
    {kKwNetMessageId, "NetMessage"},
    {kKwOneId, "1"},
    {kKwRecipientsId, "recipients"},
    {kKwSenderIdId, "senderID"},
    {kKwSpaceId, " "},
    {kKwSubjectId, "subject"},
    {kKwSystemId, "System"},
    {kKwWaitForNetConnectionId, "WaitForNetConnection"},
    {kKwConnectionProblemId, "ConnectionProblem"},
    {kKwStringId, "String"},
    {kKwDefaultEncryptionKeyId, "Quartz lantern plume"},
    {kMsgConfigLineAt, "* The line at fault: <1>, line <2> (<3>).\n"},
    {kMsgCannotOpenFile, "* Cannot open <1>: <2>.\n"},
    {kMsgCannotListen, "* Cannot listen on <1>:<2>: <3>.\n"},
    {kMsgNotAnIpv4Address, "* The bindaddress <1> is not an IPv4 address.\n"},
    {kMsgListeningOn, "# Listening on <1>:<2>.\n"},
    {kMsgStoppedBySignal, "# <1> Server stopped by <2>.\n"},
    {kMsgTableReadOnly, "* Warning: table <1> is open read-only; every change to it will be refused.\n"},
    {kMsgPressKeyToExit, "* The server did not start. Press any key to exit.\n"},
    {kMsgLogonRefusedWith, "-   refused with <1> (<2>).\n"},
    {kMsgLogonUnreadable, "- <1> Logon from <2> cannot be read: another encryption key, or no logon (<3>).\n"},
    {kMsgLogonNotALogon, "- <1> Message from <2> before logon is no logon request.\n"},
    {kMsgDroppedBadFrame, "- <1> Connection from <2> dropped: its bytes are not a message.\n"},
    {kMsgDroppedOversized, "- <1> Connection from <2> dropped: a message of <3> bytes is over the limit of <4>.\n"},
    {kMsgLogFileReopened, "# <1> Log file <2> reopened.\n"},
    {kMsgNotATable, "* <1> is not a table the server can open.\n"},
    {kMsgCheckAt, "<1>:<2>: "},
    {kMsgCheckFileAt, "<1>: "},
    {kMsgCheckNoSeparator, "the line is ignored: \"=\" or \"for\" must stand between blanks after the key: <1>\n"},
    {kMsgCheckNoValue, "the line is ignored: no value follows the separator: <1>\n"},
    {kMsgCheckNotANumber, "<1> takes a whole number, not <2>.\n"},
    {kMsgCheckOutOfRange, "<1> <2> is out of range; it takes <3> to <4>.\n"},
    {kMsgCheckNoSuchField, "<1> names the field <2>, which table <3> lacks.\n"},
    {kMsgCheckNoCommand, "<1> names <2>, which is no command of this file's levels or of table <3>.\n"},
    {kMsgCheckTooFewValues, "<1> needs at least <2> values.\n"},
    {kMsgCheckTableUnusable, "table <1> cannot be used: <2> (<3>).\n"},
    {kMsgCheckNotAGroup, "<1>: <2> is no user group name (a name that starts with @, other than @AllUsers).\n"},
    {kMsgCheckSummaryOk, "Files checked: <1>, tables opened: <2>. No problems found.\n"},
    {kMsgCheckSummaryOne, "Files checked: <1>, tables opened: <2>. One problem found.\n"},
    {kMsgCheckSummaryMany, "Files checked: <1>, tables opened: <2>. Problems found: <3>.\n"},
    {kMsgCheckNoPassword, "the user table <1> has no password field; useridfield and userpasswordfield name its fields.\n"},
    {kMsgClusterConnected, "# Cluster node <1> connected to Redis at <2>.\n"},
    {kMsgClusterLost, "* Cluster node <1> lost Redis at <2>; serving its own users alone and retrying.\n"},
    {kMsgClusterCommandsFull, "* Cluster commands to Redis at <1> are backed up; dropping cluster traffic.\n"},
    {kMsgClusterPublishesFull, "* Cluster messages to Redis at <1> are backed up; dropping cluster traffic.\n"},
    {kMsgClusterRoomAgain, "# Cluster queue to Redis at <1> has room again; <2> dropped.\n"},
    {kMsgClusterNodeGone, "- Cluster node <1> has gone; <2> of its users were removed.\n"},
    {kMsgClusterRestored, "# Cluster node <1> restored <2> users in Redis.\n"},
    {kMsgClusterNameTaken, "- User <1> of movie <2> logged on at another node while Redis was away; ended here.\n"},
};

constexpr bool SortedById() {
  for (std::size_t i = 1; i < std::size(kResources); ++i) {
    if (kResources[i - 1].id >= kResources[i].id) return false;
  }
  return true;
}
static_assert(SortedById(), "resources must be in ascending id order");

ResourceLookup resourceOverride = nullptr;

}  // namespace

void SetResourceOverride(ResourceLookup lookup) { resourceOverride = lookup; }

const char* ResourceText(std::int32_t id) {
  if (resourceOverride != nullptr) {
    if (const char* text = resourceOverride(id)) return text;
  }
  const Resource* end = std::end(kResources);
  const Resource* it =
      std::lower_bound(std::begin(kResources), end, id,
                       [](const Resource& r, std::int32_t key) { return r.id < key; });
  return it != end && it->id == id ? it->text : nullptr;
}

}  // namespace kest
