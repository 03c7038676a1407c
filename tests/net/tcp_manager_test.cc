// The pool and the listener's state machine over a scripted platform: every
// state, the start-up log, hand-out, turning clients away, recycling and the
// peer-closed reports, without a network.
#include "net/tcp_manager.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "foundation/string_ids.h"
#include "net_test_support.h"

namespace kest::net {
namespace {

using testing::FakeConnection;
using testing::FakeHost;
using testing::FakeOwner;
using testing::LogCapture;

// The platform as a script: what the lookup, bind and listen report, which
// clients are waiting, which connections cannot be made.
class ScriptedManager : public TCPManager {
 public:
  ScriptedManager(ConnectionHost& host, std::int32_t limit) : TCPManager(host, limit) {}

  // Only the state moves here and nothing is opened, so a test decides with its next Service()
  // call when the lookup begins.
  Code Start() override {
    SetState(kCreated);
    return kOk;
  }
  // The platform's lookup completion, arriving between polls.
  void CompleteLookup(bool ok) {
    // Failure logs its own line and goes straight to kCommError. The last error is left unset,
    // which is why the later communications error prints 0.
    if (ok) {
      SetState(kResolved);
    } else {
      LogMessage(kMsgConnectionFunctionError, BString("lookup"), 0);
      SetState(kCommError);
    }
  }
  // Polls until the state machine stops moving or reaches `until`.
  std::vector<std::int32_t> RunTo(std::int32_t until, int maxPolls = 1000) {
    // Holds the state after each poll with repeats in a row folded into one. The state before the
    // first poll is not recorded, so a manager already at the target returns an empty list.
    std::vector<std::int32_t> seen;
    // The poll limit keeps a stuck state machine from hanging the test. Running out of polls is
    // not reported, so callers check GetState() afterwards.
    for (int i = 0; i < maxPolls && GetState() != until; ++i) {
      // EXPECT rather than ASSERT, because the fatal gtest macros compile only in functions that
      // return void.
      EXPECT_EQ(Service(), kOk);
      if (seen.empty() || seen.back() != GetState()) seen.push_back(GetState());
    }
    return seen;
  }
  // Takes a fresh manager through the whole start-up to kListening with a full pool. A failed
  // ASSERT leaves only this helper, so the calling test carries on after it.
  void StartListening() {
    ASSERT_EQ(Start(), kOk);
    ASSERT_EQ(Service(), kOk);  // 6 -> 7
    CompleteLookup(true);
    RunTo(kListening);
    ASSERT_EQ(GetState(), kListening);
  }
  // The downcast holds because NewConnection() makes nothing but FakeConnection objects. A handle
  // that is not in use gives null, which callers check where it matters.
  FakeConnection* Connection(SocketHandle h) { return static_cast<FakeConnection*>(FindInUse(h)); }

  // Returned by ResolveHostName(). Any value but kOk also logs a gethostname() line with error 22.
  Code lookupStart = kOk;
  bool bindFails = false;
  bool listenFails = false;
  bool listenerMissing = false;
  // The number of coming NewConnection() calls that return null. It counts down by itself, so
  // later calls succeed without the test resetting it.
  int failAllocations = 0;
  // Clients in order of arrival. One accept pass empties the queue, so a test refills it for each
  // new batch.
  std::deque<SocketHandle> waiting;
  std::vector<SocketHandle> rejected;
  // One entry for each client taken from the queue, in arrival order across polls, with null where
  // HandOut() gave no connection. The pointers do not own the connections and dangle after
  // CloseAll().
  std::vector<TCPSocket*> handedOut;

 protected:
  // The state changes before the start result is known, so a successful start stays in kResolving
  // until CompleteLookup() is called.
  Code ResolveHostName() override {
    SetState(kResolving);
    if (lookupStart != kOk) LogMessage(kMsgConnectionFunctionError, BString("gethostname()"), 22);
    return lookupStart;
  }
  void Bind() override { Finish(bindFails, "bind()", kAllocating); }
  void Listen() override { Finish(listenFails, "listen()", kListening); }
  Code AcceptPending() override {
    while (!waiting.empty()) {
      SocketHandle h = waiting.front();
      waiting.pop_front();
      handedOut.push_back(HandOut(h, 0x7F000001u));
    }
    return kOk;
  }
  std::unique_ptr<TCPSocket> NewConnection() override {
    if (failAllocations > 0) {
      --failAllocations;
      return nullptr;
    }
    return std::make_unique<FakeConnection>();
  }
  void EndRejected(SocketHandle h) override { rejected.push_back(h); }

 private:
  // The shared ending of Bind() and Listen(). A missing listener is tested first and sets the last
  // error without logging a call, while a failing call logs its name with error 98 and leaves the
  // last error alone. The two cases therefore give different communications error lines.
  void Finish(bool fails, const char* call, std::int32_t next) {
    if (listenerMissing) {
      SetLastError(ErrNetStart);
      SetState(kCommError);
    } else if (fails) {
      LogMessage(kMsgConnectionFunctionError, BString(call), 98);
      SetState(kCommError);
    } else {
      SetState(next);
    }
  }
};

class TCPManagerTest : public ::testing::Test {
 protected:
  // Closing also gives up this manager's hold on the receive buffer that all managers share. The
  // scratch buffer test expects that buffer to be gone when it starts.
  void TearDown() override { manager.CloseAll(); }

  // Declaration order matters: the host points at the log and the manager refers to the host, so
  // destruction in reverse order takes the manager first.
  LogCapture log;
  FakeHost host{&log};
  ScriptedManager manager{host, 3};
};

TEST_F(TCPManagerTest, StartUpWalksEveryStateInOrder) {
  EXPECT_EQ(manager.GetState(), TCPManager::kIdle);
  ASSERT_EQ(manager.Start(), kOk);
  EXPECT_EQ(manager.GetState(), TCPManager::kCreated);
  ASSERT_EQ(manager.Service(), kOk);
  EXPECT_EQ(manager.GetState(), TCPManager::kResolving);
  EXPECT_EQ(log.Text(), "# Allocating connections.\n");

  // Nothing moves until the lookup reports.
  ASSERT_EQ(manager.Service(), kOk);
  EXPECT_EQ(manager.GetState(), TCPManager::kResolving);
  manager.CompleteLookup(true);
  EXPECT_EQ(manager.GetState(), TCPManager::kResolved);

  // Bound, the whole pool on the next poll, then listening on the poll after
  // the pool is full.
  std::vector<std::int32_t> expected = {10, 19, 20};
  // Collects the state after each poll: the first binds and gives 10, the second fills the pool
  // and gives 19, the third starts listening and gives 20.
  std::vector<std::int32_t> states;
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(manager.Service(), kOk);
    states.push_back(manager.GetState());
    // Pins the switch to the last step: with the pool full but the listener not yet started, the
    // log file must still be off.
    if (states.back() == TCPManager::kAllocated) {
      EXPECT_FALSE(host.logFileOn);
    }
  }
  EXPECT_EQ(states, expected);
  EXPECT_EQ(manager.AvailableCount(), 3);
  EXPECT_EQ(log.Text(),
            "# Allocating connections.\n\n# Allocated 3 connections.\n"
            "# 12:34:56 Waiting for incoming connections.\n");
  // The log file is switched on right before the waiting line, so the line
  // itself goes to the file.
  EXPECT_TRUE(host.logFileOn);
  // The host noted the log's length when the file was switched on, so the text from that point on
  // is exactly what the file receives.
  EXPECT_EQ(log.Text().substr(host.logLengthAtEnable),
            "# 12:34:56 Waiting for incoming connections.\n");

  // Listening is a resting state: a further poll with no clients leaves it unchanged.
  ASSERT_EQ(manager.Service(), kOk);
  EXPECT_EQ(manager.GetState(), TCPManager::kListening);
}

TEST_F(TCPManagerTest, EveryStartUpFailureEndsStoppedAfterOneCommunicationsError) {
  // One way to break the start-up. breakIt sets the script before Start(), while lookupFails is
  // applied later, when the lookup completes.
  struct Row {
    const char* name;
    std::function<void(ScriptedManager&)> breakIt;
    bool lookupFails;
    const char* callLine;  // logged by the platform, or "" for none
    const char* errorLine;
  };
  const Row rows[] = {
      {"lookup cannot start", [](ScriptedManager& m) { m.lookupStart = ErrNet; }, false,
       "* Connection function gethostname() error: 22.\n", "* Communications error: 0.\n"},
      {"lookup reports an error", [](ScriptedManager&) {}, true,
       "* Connection function lookup error: 0.\n", "* Communications error: 0.\n"},
      {"bind fails", [](ScriptedManager& m) { m.bindFails = true; }, false,
       "* Connection function bind() error: 98.\n", "* Communications error: 0.\n"},
      {"listen fails", [](ScriptedManager& m) { m.listenFails = true; }, false,
       "* Connection function listen() error: 98.\n", "* Communications error: 0.\n"},
      {"listener missing at bind", [](ScriptedManager& m) { m.listenerMissing = true; }, false, "",
       "* Communications error: -2147216215.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture rowLog;
    FakeHost rowHost(&rowLog);
    ScriptedManager m(rowHost, 2);
    row.breakIt(m);
    ASSERT_EQ(m.Start(), kOk);
    ASSERT_EQ(m.Service(), kOk);
    // A lookup that could not start may have left kResolving already. Completing it anyway would
    // set kResolved and hide the failure this row is about.
    if (m.GetState() == TCPManager::kResolving) m.CompleteLookup(!row.lookupFails);
    // RunTo() stops on reaching kCommError, before the poll that deals with it. That gap lets the
    // test show that the error line is not logged early, but by the poll that moves to kStopped.
    m.RunTo(TCPManager::kCommError);
    ASSERT_EQ(m.GetState(), TCPManager::kCommError);
    EXPECT_EQ(rowLog.Count(row.errorLine), 0);
    if (*row.callLine != '\0') {
      EXPECT_EQ(rowLog.Count(row.callLine), 1);
    }

    ASSERT_EQ(m.Service(), kOk);
    EXPECT_EQ(m.GetState(), TCPManager::kStopped);
    EXPECT_EQ(rowLog.Count(row.errorLine), 1);
    // Snapshot after stopping. Five more polls must add nothing, so a stopped manager does not
    // repeat its error.
    const std::string settled = rowLog.Text();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(m.Service(), kOk);
    EXPECT_EQ(m.GetState(), TCPManager::kStopped);
    EXPECT_EQ(rowLog.Text(), settled);
    // Only a listener that reached the listen step has switched the log file on.
    EXPECT_EQ(rowHost.logFileOn, m.listenFails);
    m.CloseAll();
  }
}

TEST_F(TCPManagerTest, AllocationShowsADotPerFiveAndABlankLinePerTwoHundred) {
  // For a limit of 400 there are 400 / 5 = 80 dots, and a line break follows each 200 connections,
  // after dots 40 and 80. A limit of 4 never reaches the first dot.
  struct Row {
    std::int32_t limit;
    int dots;
    std::vector<int> blankAfterDot;
  };
  const Row rows[] = {{10, 2, {}}, {400, 80, {40, 80}}, {4, 0, {}}, {5, 1, {}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.limit);
    LogCapture rowLog;
    FakeHost rowHost(&rowLog);
    ScriptedManager m(rowHost, row.limit);
    ASSERT_EQ(m.Start(), kOk);
    ASSERT_EQ(m.Service(), kOk);
    m.CompleteLookup(true);
    // Drops the "Allocating connections" line, so the comparison below covers only the dots and
    // the closing count.
    rowLog.Clear();
    m.RunTo(TCPManager::kAllocated, row.limit + 5);
    ASSERT_EQ(m.GetState(), TCPManager::kAllocated);
    EXPECT_EQ(m.AvailableCount(), row.limit);

    std::string expected;
    // Rebuilds the output dot by dot. A limit of 10 gives two dots, a line break and the count
    // line; at 400 the break after dot 80 meets the one before the count and leaves an empty line.
    for (int dot = 1; dot <= row.dots; ++dot) {
      expected += ".";
      for (int b : row.blankAfterDot) {
        if (b == dot) expected += "\n";
      }
    }
    expected += "\n# Allocated " + std::to_string(row.limit) + " connections.\n";
    EXPECT_EQ(rowLog.Text(), expected);
    m.CloseAll();
  }
}

TEST_F(TCPManagerTest, ConnectionThatCannotBeMadeIsRetriedOnTheNextPoll) {
  ASSERT_EQ(manager.Start(), kOk);
  ASSERT_EQ(manager.Service(), kOk);
  manager.CompleteLookup(true);
  ASSERT_EQ(manager.Service(), kOk);  // bound
  // Only the first of three allocations fails, yet the pool stays empty after this poll: one
  // failure ends the attempt for that poll instead of moving on to the next connection.
  manager.failAllocations = 1;
  log.Clear();
  ASSERT_EQ(manager.Service(), kOk);
  EXPECT_EQ(log.Text(), "* Error adding a new endpoint - probably out of memory.\n");
  EXPECT_EQ(manager.AvailableCount(), 0);
  EXPECT_EQ(manager.GetState(), TCPManager::kAllocating);
  // The whole pool comes on the next poll.
  EXPECT_EQ(manager.RunTo(TCPManager::kAllocated), (std::vector<std::int32_t>{19}));
  EXPECT_EQ(manager.AvailableCount(), 3);
}

TEST_F(TCPManagerTest, FullPoolTurnsClientsAwayAndReportsItsCounts) {
  manager.StartListening();
  // Four clients for a limit of three, so 11, 12 and 13 are served in order of arrival and 14 is
  // rejected with a single log line.
  manager.waiting = {11, 12, 13, 14};
  log.Clear();
  ASSERT_EQ(manager.Service(), kOk);
  EXPECT_EQ(host.OwnerCount(), 3u);
  EXPECT_EQ(manager.rejected, (std::vector<SocketHandle>{14}));
  EXPECT_EQ(log.Text(), "* Connection rejected since server has no more connections.\n");
  for (SocketHandle h : {11, 12, 13}) {
    SCOPED_TRACE(h);
    FakeConnection* c = manager.Connection(h);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->IsConnected());
    EXPECT_EQ(c->GetIPAddress(), 0x7F000001u);
    EXPECT_NE(c->GetOwner(), nullptr);
  }
  log.Clear();
  manager.LogStatus();
  EXPECT_EQ(log.Text(), "# Number of connections: 0 available,  3 in use.\n");
}

// The host's connections of another transport take seats of the same limit:
// a client beyond it is turned away exactly as by a full pool.
TEST_F(TCPManagerTest, ConnectionsOfAnotherTransportCountAgainstTheLimit) {
  manager.StartListening();
  // Two seats of three are taken elsewhere. Client 11 takes the last one, and 12 is turned away
  // although two pooled connections are still free.
  host.elsewhere = 2;
  manager.waiting = {11, 12};
  log.Clear();
  ASSERT_EQ(manager.Service(), kOk);
  EXPECT_EQ(host.OwnerCount(), 1u);
  EXPECT_EQ(manager.rejected, (std::vector<SocketHandle>{12}));
  EXPECT_EQ(log.Text(), "* Connection rejected since server has no more connections.\n");
  EXPECT_EQ(manager.InUseCount(), 1);

  // Those seats free again: the pool serves up to its own size.
  host.elsewhere = 0;
  // With 11 still connected, 13 and 14 fill the pool and 15 is one too many. The rejected list
  // keeps 12 from the earlier poll.
  manager.waiting = {13, 14, 15};
  ASSERT_EQ(manager.Service(), kOk);
  EXPECT_EQ(host.OwnerCount(), 3u);
  EXPECT_EQ(manager.rejected, (std::vector<SocketHandle>{12, 15}));
}

TEST_F(TCPManagerTest, RecycledConnectionsAreHandedOutLastInFirstOut) {
  manager.StartListening();
  manager.waiting = {11, 12};
  ASSERT_EQ(manager.Service(), kOk);
  TCPSocket* first = manager.handedOut[0];
  TCPSocket* second = manager.handedOut[1];
  first->ClearOverflow();

  // The order of these two drops decides the reuse order: the connection of 11 goes on the stack
  // first and that of 12 lands on top, so client 21 gets the second object and 22 the first.
  ASSERT_EQ(host.Drop(host.Owner(0), manager), kOk);
  ASSERT_EQ(host.Drop(host.Owner(1), manager), kOk);
  EXPECT_EQ(manager.AvailableCount(), 3);
  EXPECT_EQ(manager.InUseCount(), 0);
  auto* closedFirst = static_cast<FakeConnection*>(first);
  EXPECT_EQ(closedFirst->closedHandles, (std::vector<SocketHandle>{11}));
  EXPECT_FALSE(first->IsConnected());

  manager.waiting = {21, 22};
  ASSERT_EQ(manager.Service(), kOk);
  EXPECT_EQ(manager.handedOut[2], second);
  EXPECT_EQ(manager.handedOut[3], first);
  EXPECT_EQ(manager.Connection(22), first);
}

// A connection closed before its owner gives it back leaves its number free
// for the platform to hand to the next client: that client is served, and
// the first connection still goes back to the pool.
TEST_F(TCPManagerTest, ReusedNumberOfAConnectionClosedEarlyIsServed) {
  manager.StartListening();
  manager.waiting = {11};
  ASSERT_EQ(manager.Service(), kOk);
  TCPSocket* first = manager.handedOut[0];
  // Closes the socket without telling the manager, so the object still counts as in use and keeps
  // its owner while handle 11 may be issued again.
  ASSERT_EQ(first->Close(), kOk);

  manager.waiting = {11};
  ASSERT_EQ(manager.Service(), kOk);
  ASSERT_NE(manager.handedOut[1], nullptr);
  EXPECT_NE(manager.handedOut[1], first);
  EXPECT_EQ(manager.Connection(11), manager.handedOut[1]);
  EXPECT_EQ(host.OwnerCount(), 2u);
  EXPECT_TRUE(manager.rejected.empty());

  // Giving back the early-closed connection must remove that object and not whatever is now found
  // under 11. Otherwise the second client would lose its connection.
  ASSERT_EQ(host.Drop(host.Owner(0), manager), kOk);
  EXPECT_EQ(manager.InUseCount(), 1);
  EXPECT_EQ(manager.Connection(11), manager.handedOut[1]);
}

TEST_F(TCPManagerTest, RecycleDropsTheOverflowAndRefusesAConnectionNotInUse) {
  manager.StartListening();
  manager.waiting = {11};
  ASSERT_EQ(manager.Service(), kOk);
  auto* c = static_cast<FakeConnection*>(manager.handedOut[0]);
  // The fake now accepts no bytes, so Send() still succeeds but keeps all 7 characters of
  // "pending" as overflow.
  c->takes = 0;
  NetBuffer message;
  testing::PutText(message, "pending");
  ASSERT_EQ(c->Send(message), kOk);
  ASSERT_EQ(c->OverflowLength(), 7);

  // Recycling null is accepted as nothing to do, unlike a connection that is not in use, which is
  // an error.
  EXPECT_EQ(manager.Recycle(nullptr), kOk);
  ASSERT_EQ(host.Drop(host.Owner(0), manager), kOk);
  EXPECT_EQ(c->OverflowLength(), 0);
  EXPECT_EQ(manager.AvailableCount(), 3);

  // A second recycle of the same object must not put it on the stack twice,
  // or two clients would later share it.
  log.Clear();
  EXPECT_EQ(manager.Recycle(c), ErrFailed);
  EXPECT_EQ(log.Text(), "* Internal error trying to recycle a connection.\n");
  EXPECT_EQ(manager.AvailableCount(), 3);
}

TEST_F(TCPManagerTest, RefusedUserObjectEndsTheConnectionAndReturnsItToThePool) {
  manager.StartListening();
  // The host declines to make an owner for the next client. HandOut() must then undo its work:
  // close the handle, return the connection to the pool and report null.
  host.refuseWith = ErrInternal;
  manager.waiting = {11};
  ASSERT_EQ(manager.Service(), kOk);
  EXPECT_EQ(manager.handedOut[0], nullptr);
  EXPECT_EQ(manager.InUseCount(), 0);
  EXPECT_EQ(manager.AvailableCount(), 3);

  host.refuseWith = kOk;
  manager.waiting = {12};
  ASSERT_EQ(manager.Service(), kOk);
  // The connection returned last is handed out first, so this is the same object that was refused
  // for client 11. That lets its list of closed handles show the earlier ending.
  auto* c = static_cast<FakeConnection*>(manager.handedOut[1]);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->closedHandles, (std::vector<SocketHandle>{11}));  // ended once, then reused
  EXPECT_EQ(c->GetHandle(), 12);
}

TEST_F(TCPManagerTest, ClosedReportsAreHandledOnePerPollNewestFirst) {
  manager.StartListening();
  manager.waiting = {11, 12, 13};
  ASSERT_EQ(manager.Service(), kOk);
  // Reports come off newest first: 12 on the first poll, the unknown 99 on the second and 11 on
  // the third. The ignored report still uses up a poll, so the owner count stays at 1 there.
  manager.QueueClosed(11);
  manager.QueueClosed(99);  // not a connection in use: ignored
  manager.QueueClosed(12);

  ASSERT_EQ(manager.Service(), kOk);
  EXPECT_EQ(host.closed, (std::vector<SocketOwner*>{host.Owner(1)}));
  ASSERT_EQ(manager.Service(), kOk);
  EXPECT_EQ(host.closed.size(), 1u);
  ASSERT_EQ(manager.Service(), kOk);
  EXPECT_EQ(host.closed, (std::vector<SocketOwner*>{host.Owner(1), host.Owner(0)}));
  // The connections stay in use until their owners give them back.
  EXPECT_EQ(manager.InUseCount(), 3);
  EXPECT_EQ(manager.ClosedReportCount(), 0);
}

TEST_F(TCPManagerTest, ReportQueuedForARecycledHandleIsNotTakenForItsNextClient) {
  manager.StartListening();
  manager.waiting = {11};
  ASSERT_EQ(manager.Service(), kOk);
  manager.QueueClosed(11);
  ASSERT_EQ(host.Drop(host.Owner(0), manager), kOk);  // gone before the report is handled

  // The platform gives the same handle to the next client at once.
  manager.waiting = {11};
  // Two polls give a leftover report for 11 the chance to surface after the new client is in
  // place, whether a poll handles reports before or after accepting.
  ASSERT_EQ(manager.Service(), kOk);
  ASSERT_EQ(manager.Service(), kOk);
  EXPECT_TRUE(host.closed.empty());
  EXPECT_EQ(manager.InUseCount(), 1);
}

TEST_F(TCPManagerTest, ClosedConnectionWithoutOwnerIsRecycledAtOnce) {
  manager.StartListening();
  manager.waiting = {11};
  ASSERT_EQ(manager.Service(), kOk);
  // Without an owner nobody would ever give the connection back, so the poll that handles the
  // report must recycle it itself and has no one to notify.
  manager.handedOut[0]->SetOwner(nullptr);
  manager.QueueClosed(11);
  ASSERT_EQ(manager.Service(), kOk);
  EXPECT_TRUE(host.closed.empty());
  EXPECT_EQ(manager.InUseCount(), 0);
  EXPECT_EQ(manager.AvailableCount(), 3);
}

TEST(TCPManagerCloseAllTest, ClosesConnectionsInUseInHandleOrderAndDestroysAll) {
  LogCapture log;
  FakeHost host(&log);
  ScriptedManager manager(host, 7);
  manager.StartListening();
  // Clients arrive as 40, then 30, so the expected closing order of 30, 40 can only come from the
  // handles and not from arrival.
  manager.waiting = {40, 30};
  ASSERT_EQ(manager.Service(), kOk);
  auto* a = manager.Connection(30);
  auto* b = manager.Connection(40);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(manager.AvailableCount(), 5);
  ASSERT_NE(TCPSocket::ReceiveScratch(), nullptr);

  // These records are static and shared by every FakeConnection, so they are cleared after set-up
  // to count only what CloseAll() does.
  FakeConnection::destroyed = 0;
  FakeConnection::closeOrder.clear();
  manager.CloseAll();
  EXPECT_EQ(FakeConnection::closeOrder, (std::vector<SocketHandle>{30, 40}));
  // Two connections in use and five still in the pool make 7: unused ones are destroyed too, but
  // only those in use appear in the closing order.
  EXPECT_EQ(FakeConnection::destroyed, 7);
  EXPECT_EQ(manager.AvailableCount(), 0);
  EXPECT_EQ(manager.InUseCount(), 0);
  EXPECT_EQ(TCPSocket::ReceiveScratch(), nullptr);
}

TEST(TCPManagerScratchTest, ScratchBufferLivesWhileAnyManagerHoldsIt) {
  FakeHost host;
  // The buffer is shared by the whole process, so this holds only if every earlier manager has
  // released it. Constructing a manager is enough to create it, before any Start().
  ASSERT_EQ(TCPSocket::ReceiveScratch(), nullptr);
  ScriptedManager first(host, 1);
  NetBuffer* scratch = TCPSocket::ReceiveScratch();
  ASSERT_NE(scratch, nullptr);
  EXPECT_GE(scratch->Capacity(), 8192);
  {
    // The second manager joins the existing buffer, making two holders. Its first CloseAll()
    // leaves one; if the repeated call released again, the buffer would vanish while the first
    // manager still needs it.
    ScriptedManager second(host, 1);
    EXPECT_EQ(TCPSocket::ReceiveScratch(), scratch);
    second.CloseAll();
    second.CloseAll();  // releases its reference once only
  }
  EXPECT_EQ(TCPSocket::ReceiveScratch(), scratch);
  first.CloseAll();
  EXPECT_EQ(TCPSocket::ReceiveScratch(), nullptr);
}

}  // namespace
}  // namespace kest::net
