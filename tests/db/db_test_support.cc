/*
 * Encodes request values, turns reply bytes back into text that tests can compare, and plays the
 * user that database commands run for. Encoded bytes go through RunAll into RunDatabaseCommand,
 * which is handed the fake user as its context; replies sent to that user are stored as copies and
 * returned. The user borrows its movie and server holders, either of which may be null, so a
 * holder must outlive the users built on it.
 */
#include "db_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "db/database_commands.h"
#include "protocol/value_encoding.h"

namespace kest::db::testing {

void CreateUserTable(const std::string& path, const std::vector<std::vector<std::string>>& records,
                     bool withTag) {
  std::vector<std::pair<std::string, std::string>> tags;
  if (withTag) tags.emplace_back("USERID", "USERID");
  CreateTable(path, {{"USERID", 'C', 10}, {"PASSWORD", 'C', 10}, {"LEVEL", 'N', 3}}, tags, records);
}

namespace {

// Copies the full contents from the start, so the result outlives the buffer.
Bytes BytesOf(const NetBuffer& buffer) {
  return Bytes(buffer.Data(), buffer.Data() + buffer.Length());
}

// A failing write marks the test failed but does not stop it; whatever bytes were put are still
// returned.
template <class Write>
Bytes Encode(Write write) {
  NetBuffer buffer;
  EXPECT_EQ(write(buffer), kOk);
  return BytesOf(buffer);
}

// more must be a different vector from out, because inserting a vector's own range into itself is
// undefined.
void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Reads one value at in's read position and writes its text; false when the
// bytes are not a whole value.
bool ReadValue(NetBuffer& in, std::ostringstream& out, int depth = 0) {
  // The depth limit ends the recursion on deeply nested input. After a false return, out may hold
  // half a value, which the caller has to discard.
  if (depth > 16 || in.Remaining() < 2) return false;
  const std::int16_t tag = in.GetInt16();
  switch (tag) {
    case 1:
      if (in.Remaining() < 4) return false;
      out << in.GetInt32();
      return true;
    case 2:
    case 3: {
      BString text;
      if (in.GetString(text) != kOk) return false;
      // Moves past any padding after the text, so that the next value in a list is read from its
      // own start.
      in.AlignReadPos();
      if (tag == 2) {
        out << '#' << text.Text();
      } else {
        out << '"' << text.Text() << '"';
      }
      return true;
    }
    case 6: {
      if (in.Remaining() < 8) return false;
      std::uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) {
        std::uint8_t b = 0;
        in.GetBytes(&b, 1);
        // Built from the most significant byte down, whatever the host's byte order: 40 04 and six
        // zero bytes give 0x4004000000000000, which is 2.5.
        bits = bits << 8 | b;
      }
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      char text[64];
      // %g keeps six significant digits and drops trailing zeros: 2.0 becomes "2f" and 0.1234567
      // becomes "0.123457f".
      std::snprintf(text, sizeof text, "%gf", d);
      out << text;
      return true;
    }
    case 7:
    case 10: {
      if (in.Remaining() < 4) return false;
      const std::int32_t n = in.GetInt32();
      // An element takes at least its two tag bytes, so a count above the bytes left cannot be
      // right and is refused before the loop.
      if (n < 0 || n > in.Remaining()) return false;
      out << '[';
      // Tells an empty property list, "[:]", from an empty list, "[]".
      if (tag == 10 && n == 0) out << ':';
      for (std::int32_t i = 0; i < n; ++i) {
        if (i > 0) out << ", ";
        if (!ReadValue(in, out, depth + 1)) return false;
        if (tag == 10) {
          out << ": ";
          if (!ReadValue(in, out, depth + 1)) return false;
        }
      }
      out << ']';
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

Bytes Int(std::int32_t v) {
  return Encode([&](NetBuffer& b) { return protocol::PutIntegerValue(b, v); });
}
Bytes Flt(double v) {
  return Encode([&](NetBuffer& b) { return protocol::PutFloatValue(b, v); });
}
Bytes Str(const std::string& text) {
  return Encode([&](NetBuffer& b) { return protocol::PutStringValue(b, BString(text.c_str())); });
}
Bytes Sym(const std::string& text) {
  return Encode([&](NetBuffer& b) { return protocol::PutSymbolValue(b, BString(text.c_str())); });
}
// Items are joined as they stand, with no padding between them, so each must be a complete encoded
// value. Lists nest by passing one List as an item of another.
Bytes List(const std::vector<Bytes>& items) {
  Bytes out = Encode([&](NetBuffer& b) {
    return protocol::PutListHeader(b, static_cast<std::int32_t>(items.size()));
  });
  for (const Bytes& item : items) Append(out, item);
  return out;
}
// Names are encoded as symbols. Pairs keep their order, and a repeated name is written twice.
Bytes Props(const std::vector<std::pair<std::string, Bytes>>& pairs) {
  Bytes out = Encode([&](NetBuffer& b) {
    return protocol::PutPropListHeader(b, static_cast<std::int32_t>(pairs.size()));
  });
  for (const auto& [name, value] : pairs) {
    Append(out, Sym(name));
    Append(out, value);
  }
  return out;
}

std::string ValueText(const Bytes& bytes) {
  if (bytes.empty()) return "";
  NetBuffer in(bytes.data(), static_cast<std::int32_t>(bytes.size()), true);
  std::ostringstream out;
  // Bytes left over count as bad too, so two values in a row are not taken for one.
  if (!ReadValue(in, out) || in.Remaining() != 0) return "<bad>";
  return out.str();
}

FakeHolder::~FakeHolder() {
  for (auto& database : databases) (void)database->Close();
}

KestDatabaseCB& FakeHolder::AddDatabase(const std::string& path) {
  auto database = std::make_unique<KestDatabaseCB>();
  EXPECT_EQ(database->Open(BString(path.c_str())), kOk) << path;
  // Added even when Open failed, so the returned reference is valid. It stays valid as the vector
  // grows, since the pointers move and the databases do not.
  databases.push_back(std::move(database));
  return *databases.back();
}

FakeUser::FakeUser(FakeHolder* movie, FakeHolder* server, std::int8_t level)
    : level(level), movie(movie), server(server) {
  EXPECT_EQ(movieLevels.Resize(16, 20), kOk);
  // The last of the 16 slots gets the name, so a lookup has to search the full table to find it.
  movieLevels.Set(15, 20, "SelectDatabase");
}

FakeUser::~FakeUser() { ReleaseView(view); }

// Returns null for a missing movie, which differs from a movie with an empty list. The pointer is
// to the live list, so databases added later are seen.
const DatabaseCommandContext::DatabaseList* FakeUser::MovieDatabases() const {
  return movie != nullptr ? &movie->databases : nullptr;
}
UserControlDatabase* FakeUser::MovieUserControlDb() const {
  return movie != nullptr ? movie->userControlDb.get() : nullptr;
}
const DatabaseCommandContext::DatabaseList* FakeUser::ServerDatabases() const {
  return server != nullptr ? &server->databases : nullptr;
}
UserControlDatabase* FakeUser::ServerUserControlDb() const {
  return server != nullptr ? server->userControlDb.get() : nullptr;
}

Code FakeUser::SendReply(Code errorCode, const BString& subject, const NetBuffer& content) {
  // The content is copied, so the caller's buffer may go away. Sending succeeds every time here; a
  // failed send is not simulated.
  replies.push_back(Reply{errorCode, subject.Text(), BytesOf(content)});
  return kOk;
}

Code FakeUser::SendReplyInteger(Code errorCode, const BString& subject, std::int32_t n) {
  // Stored as an encoded value, so Text() reads it like other replies.
  replies.push_back(Reply{errorCode, subject.Text(), Int(n)});
  return kOk;
}

std::vector<Reply> FakeUser::RunAll(const std::string& command, const Bytes& content) {
  replies.clear();
  const DatabaseCommand* found = FindDatabaseCommand(BString(command.c_str()));
  EXPECT_NE(found, nullptr) << command;
  if (found == nullptr) return {};
  NetBuffer request(content.data(), static_cast<std::int32_t>(content.size()), false);
  RunDatabaseCommand(*found, *this, request);
  // The moved-from member is left in an unspecified state; the clear() at the top makes the next
  // call start empty.
  return std::move(replies);
}

Reply FakeUser::Run(const std::string& command, const Bytes& content) {
  std::vector<Reply> all = RunAll(command, content);
  EXPECT_EQ(all.size(), 1u) << command;
  // With no reply the result is a default Reply, whose code is 0; the failed count above is what
  // reports it. With several, the first is returned.
  if (all.empty()) return Reply{};
  EXPECT_EQ(all[0].subject, command);
  return all[0];
}

}  // namespace kest::db::testing
