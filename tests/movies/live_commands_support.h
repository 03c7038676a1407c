// The server commands as a client sees them: a real server in this process,
// polled on a thread of its own (BackgroundLiveServer), real clients on
// 127.0.0.1, and the helpers
// that ask and check. Every user logs on at level 20; the configuration moves
// command levels above or below that. Each command's answers are collected up
// to the answer of an unknown-subject probe sent right behind it: a
// connection's messages are handled in order, so whatever the command sent
// arrives before the probe's answer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/kest_client.h"
#include "client/message.h"
#include "client/value.h"
#include "client/value_print.h"
#include "client/value_text.h"
#include "config/command_level_table.h"
#include "foundation/error_codes.h"
#include "foundation/log_message.h"
#include "foundation/net_buffer.h"
#include "movies/command_table.h"
#include "movies/movie.h"
#include "movies/movies_test_support.h"
#include "protocol/wire_message.h"
#include "server/c_kest.h"
#include "server/comrade.h"
#include "support/live_server.h"

namespace kest::movies::live {

using client::KestClient;
using client::Message;
using client::Value;
using client::ValueText;
using server::testing::BackgroundLiveServer;

inline constexpr const char* kProbe = "ProbeAfterCommand";
inline constexpr int kWaitMs = 3000;

// ---- Values ----

inline Value V(const std::string& text) {
  Value value;
  std::string error;
  if (ValueText::Parse(text, value, error) != kOk) ADD_FAILURE() << text << ": " << error;
  return value;
}

inline std::vector<std::uint8_t> Bytes(const Value& value) {
  NetBuffer out;
  if (value.Encode(out) != kOk) ADD_FAILURE() << "cannot encode " << value.ToText();
  return std::vector<std::uint8_t>(out.Data(), out.Data() + out.Length());
}

inline std::string Hex(Code code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

// ---- The server ----

// Level-80 commands brought down to the level every user has.
inline constexpr const char* kAdminAtTwenty =
    "userlevel for DisableMovie = 20\n"
    "userlevel for EnableMovie = 20\n"
    "userlevel for GetListOfAllMovies = 20\n"
    "userlevel for GetUserGroups = 20\n"
    "userlevel for GetUserIPAddress = 20\n";

// The level-20 commands raised just above every user; the others keep 80.
inline constexpr const char* kAllAboveTwenty =
    "userlevel for GetGroupList = 21\n"
    "userlevel for GetGroupMembers = 21\n"
    "userlevel for GetNewGroupName = 21\n"
    "userlevel for GetNumberOfMembers = 21\n"
    "userlevel for GetServerTicks = 21\n"
    "userlevel for GetServerTime = 21\n"
    "userlevel for JoinGroup = 21\n"
    "userlevel for LeaveGroup = 21\n";

// ---- Clients ----

inline std::unique_ptr<KestClient> LogOn(BackgroundLiveServer& server, const std::string& movie,
                                         const std::string& user) {
  auto client = std::make_unique<KestClient>();
  if (client->Connect("127.0.0.1", server.Port()) != kOk) {
    ADD_FAILURE() << "cannot connect: " << client->LastError();
    return nullptr;
  }
  Code code = client->Logon(movie, user, "secret");
  if (code != kOk) {
    ADD_FAILURE() << user << " cannot log on to " << movie << ": " << Hex(code) << "\n"
                  << server.Log();
    return nullptr;
  }
  return client;
}

// What one command brought back.
struct Answers {
  std::vector<Message> messages;
  bool closed = false;  // the server closed the connection instead
};

// Collects everything up to the probe's answer (or the end of the connection).
inline Answers Collect(KestClient& client) {
  Answers answers;
  EXPECT_EQ(client.Command(kProbe, Value()), kOk);
  for (;;) {
    Message message;
    Code code = client.Receive(kWaitMs, message);
    if (code != kOk) {
      answers.closed = code == ErrConnectionLost;
      if (!answers.closed) ADD_FAILURE() << "waiting for answers: " << Hex(code);
      return answers;
    }
    if (message.subject == kProbe && message.errorCode == ErrUnknownCommand) return answers;
    answers.messages.push_back(std::move(message));
  }
}

inline Answers AskBytes(KestClient& client, const std::string& subject,
                        const std::vector<std::uint8_t>& content) {
  EXPECT_EQ(client.SendContent({"System"}, subject, content), kOk);
  return Collect(client);
}

inline Answers Ask(KestClient& client, const std::string& subject,
                   const std::string& request = "0") {
  return AskBytes(client, subject, Bytes(V(request)));
}

// An expected answer: its code and its content in the literal syntax, or
// kReceived for the request's own bytes.
inline constexpr const char* kReceived = "<received>";
struct Reply {
  Code code;
  std::string content;
};

inline void ExpectAnswers(const Answers& got, const std::string& subject, const std::string& user,
                          const std::vector<std::uint8_t>& request,
                          const std::vector<Reply>& want) {
  EXPECT_FALSE(got.closed) << "the connection was closed";
  ASSERT_EQ(got.messages.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("answer " + std::to_string(i));
    const Message& m = got.messages[i];
    EXPECT_EQ(m.subject, subject);
    EXPECT_EQ(m.senderID, "System");
    EXPECT_EQ(m.recipients, std::vector<std::string>{user});
    EXPECT_EQ(Hex(m.errorCode), Hex(want[i].code));
    const std::vector<std::uint8_t> content =
        want[i].content == kReceived ? request : Bytes(V(want[i].content));
    EXPECT_EQ(m.content, content) << "got " << (m.valueDecoded ? m.value.ToText() : "no value")
                                  << ", want " << want[i].content;
  }
}

// One request and the exact answers to it.
inline void ExpectExchange(KestClient& client, const std::string& subject,
                           const std::string& request, const std::vector<Reply>& want) {
  SCOPED_TRACE(subject + " " + request);
  const std::vector<std::uint8_t> bytes = Bytes(V(request));
  ExpectAnswers(AskBytes(client, subject, bytes), subject, client.UserName(), bytes, want);
}

// The connection ends without another message.
inline void ExpectDropped(KestClient& client) {
  Message message;
  Code code = client.Receive(kWaitMs, message);
  EXPECT_EQ(Hex(code), Hex(ErrConnectionLost)) << "got " << message.Describe();
}

inline std::vector<std::string> Texts(const Message& message) {
  std::vector<std::string> texts;
  for (const Value& item : message.value.Items()) texts.push_back(item.Text());
  return texts;
}

inline std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// ---- Request and answer tables ----

struct Row {
  const char* name;
  const char* subject;
  const char* request;  // literal syntax; nullptr for an empty content
  std::vector<Reply> replies;
};

// Each row runs as user "u", alone in a movie of its own.
inline void RunRows(BackgroundLiveServer& server, const std::vector<Row>& rows) {
  int movie = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto client = LogOn(server, "row" + std::to_string(++movie), "u");
    ASSERT_NE(client, nullptr);
    const std::vector<std::uint8_t> request =
        row.request != nullptr ? Bytes(V(row.request)) : std::vector<std::uint8_t>{};
    ExpectAnswers(AskBytes(*client, row.subject, request), row.subject, "u", request, row.replies);
  }
}

// The movies the server lists, in its order.
inline std::vector<std::string> MovieList(KestClient& client) {
  Answers answers = Ask(client, "GetListOfAllMovies");
  EXPECT_EQ(answers.messages.size(), 1u);
  if (answers.messages.size() != 1) return {};
  EXPECT_EQ(answers.messages[0].errorCode, kOk);
  return Texts(answers.messages[0]);
}

}  // namespace kest::movies::live
