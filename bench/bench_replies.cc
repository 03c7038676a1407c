// bench-deps: kest_db kest_protocol
// Time to build the reply of one long database command, the whole message as
// it goes to the connection: GetRecords of n records (doubling up to 16,000 by
// default) on a table of real files in a temporary folder, and GetFields naming
// one field 40,000 times. Linear building shows as a time per record that
// stays flat while n doubles. Prints one line per measurement.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/database_command_context.h"
#include "db/database_commands.h"
#include "db/engine/context.h"
#include "db/engine/engine_result.h"
#include "db/engine/table.h"
#include "db/kest_database_cb.h"
#include "protocol/value_encoding.h"
#include "protocol/wire_message.h"

using Clock = std::chrono::steady_clock;
using kest::BString;
using kest::Code;
using kest::NetBuffer;

namespace {

// One user of the bench: builds each reply as the server would (the whole
// wire message) and keeps only its size.
class BenchUser : public kest::db::DatabaseCommandContext {
 public:
  std::int8_t UserLevel() const override { return 20; }
  // Returned by reference, so a command works on the same view that main repositions between runs.
  std::unique_ptr<kest::db::KestDatabase>& DatabaseView() override { return view; }
  const kest::config::CommandLevelTable& MovieCommandLevels() const override { return levels; }
  const DatabaseList* MovieDatabases() const override { return nullptr; }
  kest::db::UserControlDatabase* MovieUserControlDb() const override { return nullptr; }
  const DatabaseList* ServerDatabases() const override { return nullptr; }
  kest::db::UserControlDatabase* ServerUserControlDb() const override { return nullptr; }
  // Framing the message is part of the measured time. lastCode keeps the code the command
  // reported, while the return value says whether the message could be built; the bytes are
  // dropped on return.
  Code SendReply(Code errorCode, const BString& subject, const NetBuffer& content) override {
    NetBuffer out;
    lastCode = errorCode;
    const Code built = kest::protocol::WireMessage::BuildInto(
        out, errorCode, subject, BString("System"), {BString("bench")}, content);
    lastSize = out.Length();
    return built;
  }
  // Goes through SendReply so that integer replies update lastCode and lastSize too.
  Code SendReplyInteger(Code errorCode, const BString& subject, std::int32_t n) override {
    NetBuffer content;
    (void)kest::protocol::PutIntegerValue(content, n);
    return SendReply(errorCode, subject, content);
  }

  std::unique_ptr<kest::db::KestDatabase> view;
  kest::config::CommandLevelTable levels;
  // These two hold only the latest reply, so main prints them after each command, before the next
  // one overwrites them.
  Code lastCode = 0;
  std::int32_t lastSize = 0;
};

// Always returns 1, so main can report a failed step and exit in one statement.
int Fail(const char* what) {
  std::fprintf(stderr, "bench_replies: %s failed\n", what);
  return 1;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long records = argc > 1 ? std::atol(argv[1]) : 16000;
  const long names = argc > 2 ? std::atol(argv[2]) : 40000;
  char tmpl[] = "/tmp/kest-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl, path = dir + "/records.dbf";
  {
    namespace engine = kest::db::engine;
    // The context and table live only in this block, so both are gone before the database handle
    // opens the same path.
    engine::Context context;
    // The order of the columns matters: the writes below address them by position from 1, so
    // PLAYER is 1, SCORE is 2 and NOTE is 3.
    if (engine::Table::Create(
            context, path, 0x03,
            {{"PLAYER", 'C', 16, 0}, {"SCORE", 'N', 8, 0}, {"NOTE", 'C', 30, 0}}) != engine::kOk)
      return Fail("create");
    int rc = 0;
    auto table = engine::Table::Open(context, path, &rc);
    if (!table) return Fail("open");
    for (long i = 0; i < records; ++i) {
      // Each record is one BeginAppend and Unlock pair with the field writes between them.
      if (table->BeginAppend() != engine::kOk) return Fail("append");
      (void)table->WriteText(1, "player" + std::to_string(i));
      (void)table->WriteNumber(2, static_cast<double>(i % 1000));
      (void)table->WriteText(3, "a note of thirty characters ok");
      if (table->Unlock() != engine::kOk) return Fail("append");
    }
    // Closed explicitly so that a failure is caught here and not measured later as a short or
    // broken table.
    if (table->Close() != engine::kOk) return Fail("close");
  }

  kest::db::KestDatabaseCB handle;
  if (handle.Open(BString(path.c_str())) != 0) return Fail("open handle");
  BenchUser user;
  // The commands run on a clone held by the user, while the handle stays open behind it until the
  // end.
  user.view = handle.Clone();
  if (!user.view) return Fail("clone");
  // The handlers are looked up once and called directly, so neither the lookup nor any network
  // transfer is in the timings.
  const auto getRecords = kest::db::FindDatabaseCommand(BString("GetRecords"));
  const auto getFields = kest::db::FindDatabaseCommand(BString("GetFields"));
  if (getRecords == nullptr || getFields == nullptr) return Fail("find command");

  // By default n takes the values 1000, 2000, 4000, 8000 and 16000. A table of fewer than 1000
  // records is measured once, at its full size.
  for (long n = records >= 1000 ? 1000 : records; n <= records; n *= 2) {
    // Puts the view back on record 1, so each size starts from the same place wherever the last
    // command left it.
    if (user.view->GoTo(1) != 0) return Fail("go to");
    NetBuffer content;
    (void)kest::protocol::PutIntegerValue(content, static_cast<std::int32_t>(n));
    const auto start = Clock::now();
    // The request is encoded before the clock starts, so the time covers the handler and the reply
    // it builds through the user's SendReply.
    getRecords->handler(user, content);
    const double s = Seconds(start);
    // The code is printed and not checked, so read it before trusting a time. As an example, 0.016
    // s for 16000 records prints as 1 us per record.
    std::printf("GetRecords %6ld records: %8.4f s, %7.3f us/record, reply %d bytes, code %d\n", n,
                s, s * 1e6 / static_cast<double>(n), user.lastSize, user.lastCode);
    if (n < records && n * 2 > records) n = records / 2;
  }

  // Repeating one existing field makes the request and reply long while the table and the current
  // record stay the same.
  std::vector<BString> fieldNames(static_cast<std::size_t>(names), BString("SCORE"));
  NetBuffer request;
  (void)kest::protocol::PutStringListValue(request, fieldNames);
  if (user.view->GoTo(1) != 0) return Fail("go to");
  const auto start = Clock::now();
  getFields->handler(user, request);
  const double s = Seconds(start);
  std::printf("GetFields  %6ld names:   %8.4f s, %7.3f us/name,   reply %d bytes, code %d\n", names,
              s, s * 1e6 / static_cast<double>(names), user.lastSize, user.lastCode);

  // The clone is released before its handle is closed, and both before the folder with their files
  // is removed.
  user.view.reset();
  (void)handle.Close();
  std::filesystem::remove_all(dir);
  return 0;
}
