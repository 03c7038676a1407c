// Logon as a client sees it: the real server object on real sockets, real
// clients, the reply bytes and the log lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/kest_client.h"
#include "foundation/net_buffer.h"
#include "movies/movie.h"
#include "protocol/logon_request.h"
#include "protocol/value_encoding.h"
#include "server/comrade.h"
#include "server/log_text_support.h"
#include "support/live_server.h"
#include "support/wait_until.h"

namespace kest::server {
namespace {

using client::KestClient;
using client::Message;
using client::Value;
using testing::LiveServerTest;
using testing::MessageBytes;
using testing::StringContent;
using testing::Unstamped;
using Bytes = std::vector<std::uint8_t>;

bool Logged(const std::string& log, const std::string& text) {
  return Unstamped(log).find(text) != std::string::npos;
}

// A logon request whose content is the given plain value, enciphered with key.
Bytes LogonWithContent(const Value& plain, const std::string& subject = "Logon",
                       const std::string& key = protocol::kDefaultEncryptionKey) {
  NetBuffer content;
  EXPECT_EQ(plain.Encode(content), kOk);
  protocol::ApplyLogonCipher(key.c_str(), content.Data(), content.Length());
  return MessageBytes(kOk, subject, "anybody", {"System"},
                      Bytes(content.Data(), content.Data() + content.Length()));
}

Value Strings(const std::vector<std::string>& texts) {
  std::vector<Value> items;
  for (const std::string& t : texts) items.push_back(Value::String(t));
  return Value::List(items);
}

class LogonTest : public LiveServerTest {
 protected:
  // Sends bytes and returns the one reply they bring.
  Message Exchange(KestClient& client, const Bytes& bytes) {
    EXPECT_EQ(client.SendRaw(bytes), kOk);
    Message reply;
    EXPECT_EQ(Run([&] { return client.Receive(kWaitMs, reply); }), kOk);
    return reply;
  }
  // Whether the server has closed the client's connection by now.
  bool Dropped(KestClient& client) {
    Message ignored;
    Code code = Run([&] { return client.Receive(100, ignored); });
    while (code == kOk) code = Run([&] { return client.Receive(100, ignored); });
    return code == ErrConnectionLost || code == ErrNet;
  }
};

TEST_F(LogonTest, SuccessfulLogonCreatesTheMovieAndAnswersWithItsName) {
  StartServer();
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(Run([&] { return client->Logon("chat", "bob", "any password"); }), kOk);
  const Message& reply = *client->LogonReply();
  EXPECT_EQ(reply.errorCode, kOk);
  EXPECT_EQ(reply.subject, "Logon");
  EXPECT_EQ(reply.senderID, "System");
  EXPECT_EQ(reply.recipients, (std::vector<std::string>{"bob"}));
  EXPECT_EQ(reply.content, StringContent("chat"));

  movies::Movie* movie = server->FindMovie("chat");
  ASSERT_NE(movie, nullptr);
  EXPECT_EQ(movie->UserCount(), 1);
  EXPECT_FALSE(movie->Persistent());
  EXPECT_TRUE(server->AwaitingLogon().empty());
  EXPECT_EQ(server->FindUser("chat", "bob")->UserLevel(), 20);
  EXPECT_TRUE(Logged(capture.Text(), "+ T Created movie chat.\n"));
  EXPECT_TRUE(Logged(capture.Text(), "+ T bob has connected to movie chat.\n"));
  // The same name in another movie is somebody else.
  EXPECT_NE(LogOn("other", "bob"), nullptr);
}

TEST_F(LogonTest, FailedRequestsAreAnsweredAndTheConnectionMayTryAgain) {
  struct Row {
    const char* name;
    Bytes request;
    Code code;            // 0: any failure
    const char* content;  // the String the reply holds
  };
  const Row rows[] = {
      {"two strings", LogonWithContent(Strings({"chat", "bob"})), ErrBadMessage, ""},
      {"four strings", LogonWithContent(Strings({"chat", "bob", "pw", "x"})), ErrBadMessage, ""},
      {"an integer in the list",
       LogonWithContent(Value::List({Value::String("chat"), Value::Integer(1), Value::String("")})),
       ErrBadName, ""},
      {"a command before logon", MessageBytes(kOk, "GetServerTime", "bob", {"System"}, {}),
       ErrBadMessage, ""},
      {"another key",
       LogonWithContent(Strings({"chat", "bob", "pw"}), "Logon", "not the key at all"), 0, ""},
      {"plain content",
       MessageBytes(kOk, "Logon", "bob", {"System"},
                    [] {
                      NetBuffer b;
                      (void)Strings({"chat", "bob", "pw"}).Encode(b);
                      return Bytes(b.Data(), b.Data() + b.Length());
                    }()),
       0, ""},
  };
  StartServer();
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capture.Clear();
    // A second apart, so that no line is held back as a repeat.
    server->clock += net::LogRepeat::kWindowMs;
    const Message reply = Exchange(*client, row.request);
    if (row.code != 0) {
      EXPECT_EQ(reply.errorCode, row.code);
    } else {
      EXPECT_NE(reply.errorCode, kOk);
    }
    EXPECT_EQ(reply.subject, "Logon");
    EXPECT_EQ(reply.senderID, "System");
    EXPECT_EQ(reply.recipients, (std::vector<std::string>{""}));
    EXPECT_EQ(reply.content, StringContent(row.content));
    // Requests that cannot be read are no rejected logons, but they say why
    // they were not taken: another key, or no logon at all.
    EXPECT_EQ(capture.Text().find("was rejected"), std::string::npos) << capture.Text();
    const std::string why = row.request == rows[3].request
                                ? " Message from 127.0.0.1 before logon is no logon request.\n"
                                : " Logon from 127.0.0.1 cannot be read: another encryption key, "
                                  "or no logon (";
    EXPECT_NE(capture.Text().find(why), std::string::npos) << capture.Text();
  }
  EXPECT_EQ(server->Movies().size(), 0u);
  EXPECT_EQ(server->AwaitingLogon().size(), 1u);
  // Still connected, still allowed to log on.
  ASSERT_EQ(Run([&] { return client->Logon("chat", "bob", "pw"); }), kOk);
}

TEST_F(LogonTest, SameNameFromTheSameAddressReplacesTheOldConnectionSilently) {
  folder.Write("chat.cfg", "notifydisconnect = @AllUsers\n");
  StartServer();
  auto carol = LogOn("chat", "carol");
  auto first = LogOn("chat", "bob");
  ASSERT_NE(first, nullptr);
  Comrade* old = server->FindUser("chat", "bob");
  capture.Clear();
  auto second = LogOn("chat", "bob");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(server->FindUser("chat", "bob"), old);
  EXPECT_EQ(server->FindMovie("chat")->UserCount(), 2);
  EXPECT_TRUE(Dropped(*first));
  // Nobody was told, nothing logged but the new logon.
  EXPECT_TRUE(Drain(*carol).empty());
  EXPECT_FALSE(Logged(capture.Text(), "disconnected")) << capture.Text();
  // Messages for bob reach the new connection.
  ASSERT_EQ(carol->Send({"bob"}, "Hi", Value::Integer(1)), kOk);
  EXPECT_EQ(Drain(*second).size(), 1u);
}

// A logon may give an empty user name. The comrade has then joined its movie
// all the same: a second request on that connection is a server command, not
// a logon that would put it into a second movie (or replace it by itself).
TEST_F(LogonTest, UserWithAnEmptyNameHasLoggedOnForGood) {
  StartServer();
  auto nameless = Connect();
  ASSERT_NE(nameless, nullptr);
  ASSERT_EQ(Run([&] { return nameless->Logon("one", "", "pw"); }), kOk);
  auto watcher = LogOn("one", "watcher");
  struct Row {
    const char* movie;
    const char* user;
  };
  for (const Row& row : {Row{"two", "x"}, Row{"one", ""}}) {
    SCOPED_TRACE(row.movie);
    NetBuffer request;
    ASSERT_EQ(protocol::BuildLogonRequest(request, row.movie, row.user, "pw",
                                          protocol::kDefaultEncryptionKey),
              kOk);
    ASSERT_EQ(nameless->SendRaw(Bytes(request.Data(), request.Data() + request.Length())), kOk);
    const std::vector<Message> got = Drain(*nameless, 200);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].errorCode, ErrUnknownCommand);
    EXPECT_EQ(got[0].subject, "Logon");
    EXPECT_EQ(got[0].recipients, (std::vector<std::string>{""}));
    EXPECT_EQ(server->FindMovie("two"), nullptr);
    EXPECT_EQ(server->FindMovie("one")->UserCount(), 2);
  }
  // Leaving takes it out of its one movie; the others go on unharmed.
  nameless->Close();
  for (int i = 0; i < 100 && server->FindMovie("one")->UserCount() > 1; ++i) Poll();
  EXPECT_EQ(server->FindMovie("one")->UserCount(), 1);
  Poll(5);
  ASSERT_EQ(watcher->Send({"watcher"}, "Still", Value::Integer(1)), kOk);
  EXPECT_EQ(Drain(*watcher).size(), 1u);
}

// A client on another loopback address, speaking raw bytes.
int ConnectFrom(const char* local, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, local, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(LogonTest, SameNameFromAnotherAddressIsRefused) {
  StartServer();
  auto bob = LogOn("chat", "bob");
  int fd = ConnectFrom("127.0.0.2", server->ListeningPort());
  if (fd < 0) GTEST_SKIP() << "no second loopback address here";
  NetBuffer request;
  ASSERT_EQ(
      protocol::BuildLogonRequest(request, "chat", "bob", "pw", protocol::kDefaultEncryptionKey),
      kOk);
  ASSERT_EQ(::send(fd, request.Data(), static_cast<std::size_t>(request.Length()), 0),
            request.Length());
  Bytes reply;
  (void)Run([&] {
    std::uint8_t buffer[512];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) == 1) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) reply.assign(buffer, buffer + n);
    }
    return 0;
  });
  ::close(fd);
  EXPECT_EQ(reply, MessageBytes(ErrBadUser, "Logon", "System", {""}, StringContent("chat")));
  // The refusal's code, by name, right below the rejected-logon line.
  EXPECT_TRUE(Logged(capture.Text(),
                     "- T bob (127.0.0.2) was rejected connecting to "
                     "movie chat using password ********.\n"
                     "-   refused with ErrBadUser (0x800414A3).\n"))
      << capture.Text();
  EXPECT_EQ(capture.Text().find("pw."), std::string::npos);
  ASSERT_NE(server->FindMovie("chat"), nullptr);
  EXPECT_EQ(server->FindMovie("chat")->UserCount(), 1);
}

// A connection dropped for what it sent says so: bytes that cannot start a
// message, and a message longer than a connection before logon may send.
TEST_F(LogonTest, ConnectionsDroppedForWhatTheySentSayWhy) {
  struct Row {
    const char* name;
    Bytes bytes;
    const char* logged;
  };
  const Row rows[] = {
      {"no frame mark",
       {'G', 'E', 'T', ' ', '/'},
       "- T Connection from 127.0.0.1 dropped: its bytes are not a message.\n"},
      {"over the limit",
       {0x61, 0x00, 0x00, 0x10, 0x00, 0x00},
       "- T Connection from 127.0.0.1 dropped: a message of 1048576 bytes is over the limit of "
       "16384.\n"},
  };
  StartServer();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fd = ConnectFrom("127.0.0.1", server->ListeningPort());
    ASSERT_GE(fd, 0);
    capture.Clear();
    ASSERT_EQ(::send(fd, row.bytes.data(), row.bytes.size(), 0),
              static_cast<ssize_t>(row.bytes.size()));
    (void)kest::testing::WaitUntil([&] {
      Poll();
      return capture.Text().find("dropped") != std::string::npos;
    });
    ::close(fd);
    EXPECT_TRUE(Logged(capture.Text(), row.logged)) << capture.Text();
  }
}

TEST_F(LogonTest, MovieConnectionLimitRefusesTheNextUser) {
  folder.Write("chat.cfg", "connectionlimit = 2\n");
  StartServer();
  auto alice = LogOn("chat", "alice");
  auto bob = LogOn("chat", "bob");
  auto carol = Connect();
  ASSERT_EQ(Run([&] { return carol->Logon("chat", "carol", "pw"); }), ErrMovieFull);
  EXPECT_EQ(carol->LogonReply()->recipients, (std::vector<std::string>{""}));
  // Room again once somebody has gone.
  bob->Close();
  for (int i = 0; i < 100 && server->FindMovie("chat")->UserCount() > 1; ++i) Poll();
  EXPECT_EQ(Run([&] { return carol->Logon("chat", "carol", "pw"); }), kOk);
}

TEST_F(LogonTest, AllowedMoviesRefuseEveryOtherName) {
  folder.Write("broken.cfg", "serverport = 1\n");
  StartServer("allowmovies = lobby broken\n");
  // lobby exists from the start; broken never does.
  ASSERT_EQ(server->Movies().size(), 1u);
  EXPECT_TRUE(server->FindMovie("lobby")->Persistent());
  auto client = Connect();
  struct Row {
    const char* movie;
    Code code;
  };
  for (const Row& row : {Row{"chat", ErrMovieRefused}, Row{"Lobby", ErrMovieRefused},
                         Row{"broken", ErrMovieRefused}, Row{"lobby", kOk}}) {
    SCOPED_TRACE(row.movie);
    capture.Clear();
    EXPECT_EQ(Run([&] { return client->Logon(row.movie, "bob", "pw"); }), row.code);
  }
  EXPECT_EQ(server->Movies().size(), 1u);
  // The last user leaving keeps an allowed movie.
  client->Close();
  for (int i = 0; i < 100 && server->FindMovie("lobby")->UserCount() > 0; ++i) Poll();
  EXPECT_NE(server->FindMovie("lobby"), nullptr);
}

TEST_F(LogonTest, MovieFileWithAForeignTagPreventsTheMovie) {
  folder.Write("chat.cfg", "echo hello\nserverport = 1\n");
  StartServer();
  auto client = Connect();
  capture.Clear();
  EXPECT_EQ(Run([&] { return client->Logon("chat", "bob", "pw"); }), ErrMovieRefused);
  EXPECT_TRUE(Logged(capture.Text(),
                     "+ T Created movie chat.\n+ T Created group @AllUsers in movie chat.\n"
                     "hello \n* Unknown tag in .CFG file: serverport.\n"
                     "- T bob (127.0.0.1) was rejected"))
      << capture.Text();
  EXPECT_EQ(server->Movies().size(), 0u);
}

TEST_F(LogonTest, UserNamesOverTheLimitAreRefused) {
  StartServer();
  struct Row {
    const char* name;
    std::string user;
    Code code;
  };
  const Row rows[] = {
      {"at the limit", std::string(Comrade::kMaxUserNameLength, 'u'), kOk},
      {"one byte over", std::string(Comrade::kMaxUserNameLength + 1, 'v'), ErrBadUser},
  };
  std::vector<std::unique_ptr<KestClient>> clients;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clients.push_back(Connect());
    ASSERT_NE(clients.back(), nullptr);
    EXPECT_EQ(Run([&] { return clients.back()->Logon("chat", row.user, "pw"); }), row.code);
  }
  ASSERT_NE(server->FindMovie("chat"), nullptr);
  EXPECT_EQ(server->FindMovie("chat")->UserCount(), 1);
}

// ---- Refused logons ----

class RefusedLogonTest : public LogonTest {
 protected:
  // A logon to a movie that is not allowed: refused, whatever else holds.
  const Bytes refused = LogonWithContent(Strings({"elsewhere", "guess", "pw"}));
  // Polls until a reply arrives or count polls (10 ms of the server clock
  // each) have gone by; the polls it took, or -1 when no reply came.
  int PollsUntilReply(KestClient& client, int count) {
    for (int i = 1; i <= count; ++i) {
      Poll();
      Message reply;
      if (client.Receive(0, reply) == kOk) return i;
    }
    return -1;
  }
  void RefuseUntilClosed(const std::string& config, int closedAfter);
};

// The client sends refused logons until closedAfter of them (0: never, and
// then 15) have been answered; every one is answered, the last one too.
void RefusedLogonTest::RefuseUntilClosed(const std::string& config, int closedAfter) {
  StartServer("allowmovies = lobby\naddresslogonfailures = 0\n" + config);
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  const int tries = closedAfter > 0 ? closedAfter : 15;
  for (int i = 1; i <= tries; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Exchange(*client, refused).errorCode, ErrMovieRefused);
  }
  EXPECT_EQ(Dropped(*client), closedAfter > 0);
  EXPECT_EQ(Logged(capture.Text(), "- T Connection from 127.0.0.1 closed after " +
                                       std::to_string(closedAfter) + " refused logons.\n"),
            closedAfter > 0)
      << capture.Text();
}

TEST_F(RefusedLogonTest, ConnectionIsClosedAfterTenRefusals) {
  RefuseUntilClosed("", CKest::kDefaultMaxLogonFailures);
}

TEST_F(RefusedLogonTest, ConfiguredLimitOfRefusals) {
  RefuseUntilClosed("maxlogonfailures = 3\n", 3);
}

TEST_F(RefusedLogonTest, LimitOfRefusalsTurnedOff) {
  RefuseUntilClosed("maxlogonfailures = 0\n", 0);
}

TEST_F(RefusedLogonTest, RejectionLinesOfOneConnectionCollapse) {
  StartServer("allowmovies = lobby\nmaxlogonfailures = 0\naddresslogonfailures = 0\n");
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  for (int i = 0; i < 5; ++i) (void)Exchange(*client, refused);
  const std::string line = "- T guess (127.0.0.1) was rejected connecting to movie elsewhere";
  std::string log = Unstamped(capture.Text());
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  // A second later the next one brings the count of those held back.
  server->clock += 1000;
  (void)Exchange(*client, refused);
  log = Unstamped(capture.Text());
  EXPECT_NE(log.find("* Repeated 5 more times: " + line), std::string::npos) << log;
}

TEST_F(RefusedLogonTest, AddressWithTooManyRefusalsWaitsAndNobodyElseDoes) {
  StartServer("allowmovies = lobby\nmaxlogonfailures = 0\naddresslogonfailures = 3\n");
  auto user = LogOn("lobby", "user");
  ASSERT_NE(user, nullptr);
  auto guesser = Connect();
  ASSERT_NE(guesser, nullptr);
  for (int i = 0; i < 3; ++i) (void)Exchange(*guesser, refused);

  // Limit reached: 1 s for the next answer, then 2, 4, 8 and 8 s. A poll
  // is 10 ms of the server's clock.
  for (int seconds : {1, 2, 4, 8, 8}) {
    SCOPED_TRACE(seconds);
    const int due = seconds * 100;
    ASSERT_EQ(guesser->SendRaw(refused), kOk);
    // Meanwhile the other client of the same address is answered at once.
    ASSERT_EQ(user->Command("GetServerTicks"), kOk);
    EXPECT_EQ(PollsUntilReply(*user, 5), 1);
    const int polls = PollsUntilReply(*guesser, due + 20);
    EXPECT_GE(polls, due - 1);
    EXPECT_LE(polls, due + 2);
    // The logon timeout counts from the connection; a fresh one each round.
    guesser = Connect();
    ASSERT_NE(guesser, nullptr);
  }
  EXPECT_TRUE(Logged(capture.Text(), "- T Logons from 127.0.0.1 now wait 1000 ms: "));
  EXPECT_TRUE(Logged(capture.Text(), "- T Logons from 127.0.0.1 now wait 8000 ms: "));

  // A minute without refusals and the address is answered at once again.
  server->clock += LogonThrottle::kWindowMs;
  ASSERT_EQ(guesser->SendRaw(refused), kOk);
  EXPECT_EQ(PollsUntilReply(*guesser, 5), 1);
}

// A user that "@AllUsers" cannot take has not logged on: it is refused, stays
// awaiting logon (and may try again), and when its movie goes before it does,
// its own end touches no movie.
TEST_F(LogonTest, UserThatAllUsersCannotTakeIsRefusedAndKeepsNoMovie) {
  StartServer();
  auto keeper = LogOn("chat", "keeper");
  ASSERT_NE(keeper, nullptr);
  movies::Movie* chat = server->FindMovie("chat");
  chat->AllUsers().SetSizeLimit(1);
  auto late = Connect();
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(Run([&] { return late->Logon("chat", "late", "pw"); }), ErrJoinGroup);
  EXPECT_EQ(late->LogonReply()->recipients, (std::vector<std::string>{""}));
  EXPECT_EQ(server->FindUser("chat", "late"), nullptr);
  EXPECT_EQ(server->AwaitingLogon().size(), 1u);
  EXPECT_EQ(server->AwaitingLogon()[0]->GetMovie(), nullptr);

  // The movie goes with its last user; then the refused one goes too.
  keeper->Close();
  for (int i = 0; i < 100 && server->FindMovie("chat") != nullptr; ++i) Poll();
  ASSERT_EQ(server->FindMovie("chat"), nullptr);
  late->Close();
  for (int i = 0; i < 100 && !server->AwaitingLogon().empty(); ++i) Poll();
  EXPECT_TRUE(server->AwaitingLogon().empty());
  auto later = Connect();
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(Run([&] { return later->Logon("chat", "later", "pw"); }), kOk);
}

TEST_F(LogonTest, ConnectionThatNeverLogsOnIsDroppedAfterFifteenSeconds) {
  StartServer();
  auto client = Connect();
  PollUntilAwaiting(1);
  const std::uint32_t connected = server->AwaitingLogon()[0]->ConnectTime();
  server->clock = (connected + 15) * 1000 + 980;
  Poll();
  EXPECT_EQ(server->AwaitingLogon().size(), 1u);
  server->clock = (connected + 16) * 1000;
  Poll();
  EXPECT_TRUE(server->AwaitingLogon().empty());
  EXPECT_TRUE(
      Logged(capture.Text(), "- T Connection from 127.0.0.1 rejected for logon timeout.\n"));
  EXPECT_TRUE(Dropped(*client));
}

// ---- Receive limits ----

Bytes Header(std::int32_t declared) {
  const auto u = static_cast<std::uint32_t>(declared);
  return {0x61,
          0x00,
          static_cast<std::uint8_t>(u >> 24),
          static_cast<std::uint8_t>(u >> 16),
          static_cast<std::uint8_t>(u >> 8),
          static_cast<std::uint8_t>(u)};
}

TEST_F(LogonTest, ReceiveBufferThatCanNeverMakeAMessageDropsTheConnection) {
  struct Row {
    const char* name;
    bool loggedOn;
    Bytes bytes;
    bool dropped;
  };
  const Row rows[] = {
      {"no frame mark", false, {'G', 'E'}, true},
      {"second mark byte wrong", true, {0x61, 0x01}, true},
      {"negative length", true, Header(-1), true},
      {"over the cap before logon", false, Header(16385), true},
      {"at the cap before logon", false, Header(16384), false},
      {"over the configured size", true, Header(1001), true},
      {"at the configured size", true, Header(1000), false},
  };
  StartServer("maxmessagesize = 1000\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto client = row.loggedOn ? LogOn("chat", "bob") : Connect();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->SendRaw(row.bytes), kOk);
    EXPECT_EQ(Dropped(*client), row.dropped);
    client->Close();
    Poll(5);
  }
}

TEST_F(LogonTest, MalformedMessageIsDroppedAndTheConnectionStays) {
  StartServer();
  auto bob = LogOn("chat", "bob");
  // A subject length that runs past the end of the message.
  Bytes broken = MessageBytes(kOk, "Hi", "bob", {"bob"}, {});
  broken[13] = 0x7f;
  ASSERT_EQ(bob->SendRaw(broken), kOk);
  ASSERT_EQ(bob->Send({"bob"}, "After", Value::Integer(2)), kOk);
  const std::vector<Message> got = Drain(*bob);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subject, "After");
}

// ---- Service ----

TEST_F(LogonTest, ThreeMessagesInOnePacketAreHandledOnePerPoll) {
  StartServer();
  auto bob = LogOn("chat", "bob");
  Bytes packet;
  for (const char* subject : {"one", "two", "three"}) {
    Bytes m = MessageBytes(kOk, subject, "bob", {"bob"}, StringContent(subject));
    packet.insert(packet.end(), m.begin(), m.end());
  }
  ASSERT_EQ(bob->SendRaw(packet), kOk);
  // The whole packet is there before the first poll.
  Comrade* comrade = server->FindUser("chat", "bob");
  ASSERT_TRUE(comrade != nullptr && comrade->Socket() != nullptr);
  const int fd = comrade->Socket()->GetHandle();
  int unread = 0;
  for (int waited = 0; waited < 5000; ++waited) {
    if (::ioctl(fd, FIONREAD, &unread) == 0 && unread >= static_cast<int>(packet.size())) break;
    usleep(1000);
  }
  ASSERT_EQ(unread, static_cast<int>(packet.size()));
  std::vector<std::string> subjects;
  for (int poll = 1; poll <= 4; ++poll) {
    SCOPED_TRACE(poll);
    Poll();
    std::vector<Message> got;
    (void)bob->ReceiveAll(30, got);
    for (const Message& m : got) subjects.push_back(m.subject);
    EXPECT_EQ(subjects.size(), static_cast<std::size_t>(poll < 3 ? poll : 3));
  }
  EXPECT_EQ(subjects, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(LogonTest, SilentUserIsDroppedAfterTheMovieIdleTimeout) {
  folder.Write("quick.cfg", "idletimeout = 5\n");
  StartServer("idletimeout = 3600\n");
  auto slow = LogOn("slow", "bob");
  auto quick = LogOn("quick", "bob");
  const std::uint32_t last = server->FindUser("quick", "bob")->LastActivity();
  server->clock = (last + 5) * 1000 + 980;
  Poll();
  EXPECT_EQ(server->FindMovie("quick")->UserCount(), 1);
  capture.Clear();
  server->clock = (last + 6) * 1000;
  Poll();
  EXPECT_EQ(server->FindMovie("quick"), nullptr);  // gone with its last user
  const std::string quickLog = Unstamped(capture.Text());
  EXPECT_EQ(quickLog.rfind("- T bob disconnected from movie quick.\n", 0), 0u) << quickLog;
  EXPECT_TRUE(quickLog.ends_with("- T Deleted movie quick.\n")) << quickLog;
  EXPECT_TRUE(Dropped(*quick));
  // The server's hour still holds for the other movie.
  EXPECT_EQ(server->FindMovie("slow")->UserCount(), 1);
  server->clock += 3600 * 1000;
  Poll();
  EXPECT_EQ(server->FindMovie("slow"), nullptr);
}

TEST_F(LogonTest, DisconnectionIsNoticedToTheNotifyGroup) {
  folder.Write("chat.cfg", "notifydisconnect = @AllUsers\n");
  folder.Write("quiet.cfg", "notifydisconnect = @nosuchgroup\n");
  StartServer();
  auto alice = LogOn("chat", "alice");
  auto bob = LogOn("chat", "bob");
  auto carol = LogOn("quiet", "carol");
  auto dave = LogOn("quiet", "dave");
  capture.Clear();
  bob->Close();
  dave->Close();
  const std::vector<Message> got = Drain(*alice, 200);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].errorCode, kOk);
  EXPECT_EQ(got[0].subject, "Disconnected");
  EXPECT_EQ(got[0].senderID, "System");
  EXPECT_EQ(got[0].recipients, (std::vector<std::string>{"@AllUsers"}));
  EXPECT_EQ(got[0].content, StringContent("bob"));
  EXPECT_TRUE(Drain(*carol).empty());
  EXPECT_TRUE(Logged(capture.Text(), "- T User bob left group @AllUsers.\n"));
  EXPECT_TRUE(Logged(capture.Text(), "- T bob disconnected from movie chat.\n"));
  EXPECT_TRUE(Logged(capture.Text(), "- T dave disconnected from movie quiet.\n"));
}

TEST_F(LogonTest, StatusReportShowsEveryMovieGroupAndComrade) {
  folder.Write("chat.cfg", "groupsizelimits = @red 2\n");
  StartServer("showcreategroupmessages = 0\n");
  auto alice = LogOn("chat", "alice");
  auto bob = LogOn("chat", "bob");
  auto waiting = Connect();
  PollUntilAwaiting(1);
  capture.Clear();
  server->OnKey('R');
  EXPECT_EQ(capture.Text(),
            "# Number of connections awaiting logon: 1.\n"
            "# Number of movies: 1\n"
            "# Status for movie chat\n"
            "#   Number of groups: 2\n"
            "#   Status for group: @AllUsers\n"
            "#   Status for comrade: alice\n"
            "#     User level: 20\n"
            "#     Socket connected: 1.\n"
            "#   Status for comrade: bob\n"
            "#     User level: 20\n"
            "#     Socket connected: 1.\n"
            "#   Status for group: @red\n"
            "# Number of connections: 13 available,  3 in use.\n");
}

}  // namespace
}  // namespace kest::server
