// Shared pieces of the database tests (beside the temporary folder, table
// builder and log capture of every test): the usual user table, encoded
// request values, a readable text form of reply values, and a fake user that
// runs database commands without a network.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/command_level_table.h"
#include "db/database_command_context.h"
#include "db/kest_database_cb.h"
#include "db/user_control_database.h"
#include "foundation/log_message.h"
#include "foundation/net_buffer.h"
#include "support/log_capture.h"
#include "support/table_builder.h"
#include "support/temp_folder.h"

namespace kest::db::testing {

using kest::testing::CreateTable;
using kest::testing::LogCapture;
using kest::testing::SetFieldType;
using kest::testing::TableField;
using kest::testing::TempFolder;

// The user table of most tests: USERID C10, PASSWORD C10, LEVEL N3 with a tag
// USERID on USERID.
void CreateUserTable(const std::string& path, const std::vector<std::vector<std::string>>& records,
                     bool withTag = true);

// Encoded values (the bytes of one tagged value each).
using Bytes = std::vector<std::uint8_t>;
Bytes Int(std::int32_t v);
Bytes Flt(double v);
Bytes Str(const std::string& text);
Bytes Sym(const std::string& text);
Bytes List(const std::vector<Bytes>& items);
Bytes Props(const std::vector<std::pair<std::string, Bytes>>& pairs);

// The value in bytes written as text: 5 (Integer), 2.5f (Float), "x" (String),
// #x (Symbol), [a, b] (List), [#a: 1] (PropList, [:] when empty); "" for no
// bytes; "<bad>" for bytes that are not one whole value.
std::string ValueText(const Bytes& bytes);

struct Reply {
  Code code = 0;
  std::string subject;
  Bytes content;
  std::string Text() const { return ValueText(content); }
};

// Databases a fake server and movie hold.
struct FakeHolder {
  std::vector<std::unique_ptr<KestDatabaseCB>> databases;
  std::unique_ptr<UserControlDatabase> userControlDb;
  ~FakeHolder();
  // Opens a configured database at path; fails the test when it does not open.
  KestDatabaseCB& AddDatabase(const std::string& path);
};

// One user of a movie: its level, its current database, its replies.
class FakeUser : public DatabaseCommandContext {
 public:
  FakeUser(FakeHolder* movie, FakeHolder* server, std::int8_t level = 20);
  ~FakeUser() override;

  // Runs the command and returns every reply it sent.
  std::vector<Reply> RunAll(const std::string& command, const Bytes& content);
  // Runs the command, which must send exactly one reply.
  Reply Run(const std::string& command, const Bytes& content = Int(0));

  std::int8_t UserLevel() const override { return level; }
  std::unique_ptr<KestDatabase>& DatabaseView() override { return view; }
  const config::CommandLevelTable& MovieCommandLevels() const override { return movieLevels; }
  const DatabaseList* MovieDatabases() const override;
  UserControlDatabase* MovieUserControlDb() const override;
  const DatabaseList* ServerDatabases() const override;
  UserControlDatabase* ServerUserControlDb() const override;
  [[nodiscard]] Code SendReply(Code errorCode, const BString& subject,
                               const NetBuffer& content) override;
  [[nodiscard]] Code SendReplyInteger(Code errorCode, const BString& subject,
                                      std::int32_t n) override;

  std::int8_t level;
  config::CommandLevelTable movieLevels;
  std::unique_ptr<KestDatabase> view;

 private:
  FakeHolder* movie;
  FakeHolder* server;
  std::vector<Reply> replies;
};

}  // namespace kest::db::testing
