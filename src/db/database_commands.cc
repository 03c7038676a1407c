/*
 * Carries a database command from its name to a reply. FindDatabaseCommand picks a row of
 * kCommands; RunDatabaseCommand applies the row's test and, when it passes, calls the handler,
 * which decodes the content and works on the clone in the user's slot. Replies with lists are
 * built in a separate buffer that is sent only on success; otherwise the request's content goes
 * back with the code. Handlers whose rows test for a selection use it without a null test, so they
 * must be reached through RunDatabaseCommand.
 */
#include "db/database_commands.h"

#include <functional>
#include <vector>

#include "db/kest_database_cb.h"
#include "db/user_control_database.h"
#include "foundation/s_exception.h"
#include "foundation/string_ids.h"
#include "foundation/string_table.h"
#include "protocol/value_encoding.h"

namespace kest::db {

namespace {

namespace wire = protocol;

// SelectDatabase's position in a movie's command levels.
constexpr std::int32_t kSelectDatabaseLevel = 15;

const char* NameText(std::int32_t keyword) {
  // Both bounds are tested before the cast, which would turn -1 into a huge index. The result can
  // be null, so callers test it before making a string of it.
  if (keyword < 0 || keyword >= kKeywordCount) return nullptr;
  return ResourceText(kKeywordIds[static_cast<std::size_t>(keyword)]);
}

// The request being answered: who asked, what they sent, and the subject of
// the one reply.
class Request {
 public:
  Request(DatabaseCommandContext& context, NetBuffer& content, std::int32_t keyword)
      : context(context), content(content) {
    const char* text = NameText(keyword);
    subject = text != nullptr ? text : "";
    // RunDatabaseCommand and the handler each build a Request on the same buffer; rewinding here
    // lets the handler decode from the start whatever was read before.
    content.SetReadPos(0);
  }

  std::int8_t Level() const { return context.UserLevel(); }
  // Never null in a handler whose row checks for a selected database.
  KestDatabase* Database() { return context.DatabaseView().get(); }

  // The answer that carries the request's own content back.
  void Answer(Code code) { (void)context.SendReply(code, subject, content); }
  void Answer(Code code, const NetBuffer& reply) { (void)context.SendReply(code, subject, reply); }
  void AnswerInteger(Code code, std::int32_t n) {
    (void)context.SendReplyInteger(code, subject, n);
  }

  DatabaseCommandContext& context;
  NetBuffer& content;
  BString subject;
};

// One pair of a reply's property list: the field's name as the table spells
// it, then its value as its kind travels. A field of kind Other cannot travel.
void PutField(NetBuffer& out, KestDatabase& db, std::int32_t index) {
  FieldInfo info;
  if (!db.GetFieldInfo(index, info)) throw SException(ErrNoMemory);
  // The name goes out before the value is fetched, so a field that fails later leaves half a pair
  // in out. The exception makes the caller give up the whole buffer.
  ThrowIfFailed(wire::PutSymbolValue(out, info.name));
  switch (info.kind) {
    case FieldKind::Text: {
      BString text;
      ThrowIfFailed(db.GetText(index, text));
      ThrowIfFailed(wire::PutStringValue(out, text));
      break;
    }
    case FieldKind::Number: {
      double value = 0;
      ThrowIfFailed(db.GetNumber(index, value));
      ThrowIfFailed(wire::PutFloatValue(out, value));
      break;
    }
    case FieldKind::Other:
      throw SException(ErrNoMemory);
  }
}

void PutRecord(NetBuffer& out, KestDatabase& db, const std::vector<std::int32_t>& indices) {
  // The header's count and the loop both come from indices, because a reader relies on the count
  // to know how many pairs follow.
  ThrowIfFailed(wire::PutPropListHeader(out, static_cast<std::int32_t>(indices.size())));
  for (std::int32_t index : indices) PutField(out, db, index);
}

// GetReadableFieldList and GetWriteableFieldList: the names as Symbols.
void FieldList(DatabaseCommandContext& context, NetBuffer& content, std::int32_t keyword,
               bool write) {
  Request r(context, content, keyword);
  KestDatabase* db = r.Database();
  // Tested here because these two lists answer with a code of their own; a kSelected row would
  // answer ErrNoDatabase.
  if (db == nullptr) return r.Answer(ErrNoDatabaseForList);
  NetBuffer out;
  const Code code = Guarded(ErrNoMemory, [&] {
    std::vector<BString> names;
    ThrowIfFailed(write ? db->GetWriteableFieldList(r.Level(), names)
                        : db->GetReadableFieldList(r.Level(), names));
    ThrowIfFailed(wire::PutListHeader(out, static_cast<std::int32_t>(names.size())));
    for (const BString& name : names) ThrowIfFailed(wire::PutSymbolValue(out, name));
  });
  // out may already hold a header and some names, so the failure is answered with the request's
  // content instead.
  if (code != kOk) return r.Answer(code);
  r.Answer(kOk, out);
}

void GetReadableFieldList(DatabaseCommandContext& context, NetBuffer& content) {
  FieldList(context, content, kKwGetReadableFieldList, false);
}

void GetWriteableFieldList(DatabaseCommandContext& context, NetBuffer& content) {
  FieldList(context, content, kKwGetWriteableFieldList, true);
}

// The first handle of that name in one source, or null.
KestDatabase* InList(const DatabaseCommandContext::DatabaseList* list, const BString& name) {
  return list != nullptr ? KestDatabaseCB::FindByName(*list, name) : nullptr;
}

KestDatabase* InUserTable(const UserControlDatabase* users, const BString& name) {
  if (users == nullptr || users->Table() == nullptr) return nullptr;
  return users->Table()->GetName().EqualsIgnoreCase(name) ? users->Table() : nullptr;
}

void SelectDatabase(DatabaseCommandContext& context, NetBuffer& content) {
  Request r(context, content, kKwSelectDatabase);
  std::vector<BString> names;
  if (wire::GetStringListValue(content, names) != kOk) return;
  // Exactly one name is accepted, and a wrong count leaves the selection alone. One empty name is
  // a valid request: it drops the selection and succeeds, even when nothing was selected.
  if (names.size() != 1) return r.Answer(ErrArgCount);
  const BString& name = names[0];
  std::unique_ptr<KestDatabase>& view = context.DatabaseView();
  if (name.Length() == 0) {
    ReleaseView(view);
    return r.Answer(kOk);
  }
  const Code code = Guarded(ErrDatabase, [&]() -> Code {
    // All four lookups run before the old selection is touched, and the array order is the search
    // order. With {null, null, A, B}, A is tried first and B only if A cannot be cloned. With four
    // nulls the answer is ErrDatabase and the old selection stays.
    KestDatabase* const sources[] = {
        InList(context.MovieDatabases(), name),
        InUserTable(context.MovieUserControlDb(), name),
        InList(context.ServerDatabases(), name),
        InUserTable(context.ServerUserControlDb(), name),
    };
    // The first source whose handle can be cloned wins; a failed clone has
    // already released the previous selection, so the search goes on.
    for (KestDatabase* handle : sources) {
      // Null must be skipped before SelectView, which takes a null handle as a request to
      // deselect: it would empty the view and return kOk, and Protect below would then dereference
      // nothing.
      if (handle == nullptr || SelectView(view, handle) != kOk) continue;
      // A user table keeps its protections under whichever name selects it.
      for (const UserControlDatabase* users :
           {context.MovieUserControlDb(), context.ServerUserControlDb()}) {
        if (users != nullptr) users->Protect(*view);
      }
      return kOk;
    }
    return ErrDatabase;
  });
  r.Answer(code);
}

void GetFields(DatabaseCommandContext& context, NetBuffer& content) {
  Request r(context, content, kKwGetFields);
  std::vector<BString> names;
  const Code read = wire::GetStringListValue(content, names);
  if (read != kOk) return r.Answer(read);
  // The argument count is judged before the selection, so an empty list gives ErrArgCount even
  // when no database is selected.
  if (names.empty()) return r.Answer(ErrArgCount);
  KestDatabase* db = r.Database();
  if (db == nullptr) return r.Answer(ErrNoDatabase);
  NetBuffer out;
  const Code code = Guarded(ErrInternal, [&] {
    std::vector<std::int32_t> indices;
    // Every name is resolved before anything is encoded, so one refused name fails the whole
    // command. Duplicates are kept: {A, B, A} gives three pairs, with A's value twice.
    for (const BString& name : names) {
      std::int32_t index = 0;
      ThrowIfFailed(db->CheckFieldReadable(r.Level(), name, index));
      indices.push_back(index);
    }
    ThrowIfFailed(wire::PutPropListHeader(out, static_cast<std::int32_t>(indices.size())));
    for (std::int32_t index : indices) PutField(out, *db, index);
  });
  if (code != kOk) return r.Answer(code);
  r.Answer(kOk, out);
}

void SetFields(DatabaseCommandContext& context, NetBuffer& content) {
  Request r(context, content, kKwSetFields);
  std::int32_t pairs = 0;
  const Code counted = wire::GetListCount(content, pairs);
  if (counted != kOk) return r.Answer(counted);
  if (pairs < 1) return r.Answer(ErrArgCount);
  KestDatabase* db = r.Database();
  if (db == nullptr) return r.Answer(ErrNoDatabase);
  // The lock is tested before the level, so a user who lacks both gets ErrNotLocked. A kSelected
  // row would test the level first, ahead of the pair count as well.
  if (!db->IsLocked()) return r.Answer(ErrNotLocked);
  if (!db->GetLevels().IsAllowed(r.Level(), KestDatabase::kSetFields)) return r.Answer(ErrLevel);
  // Fields written before a failing pair stay written in the record buffer
  // and reach the table when the record is left.
  const Code code = Guarded(ErrInternal, [&] {
    for (std::int32_t i = 0; i < pairs; ++i) {
      BString name;
      if (wire::GetSymbolValue(content, name) != kOk) throw SException(ErrBadName);
      FieldInfo info;
      std::int32_t index = 0;
      // The field must be found before its value is read, since the field's kind in the table
      // decides how the value is decoded. An unknown field and a name that is not a Symbol both
      // give ErrBadName.
      if (!db->FindField(name, info, index)) throw SException(ErrBadName);
      // A level equal to the field's write level is enough. The test is made pair by pair, so a
      // refusal at the third pair comes after two fields were set.
      if (r.Level() < info.writeLevel) throw SException(ErrLevel);
      switch (info.kind) {
        case FieldKind::Text: {
          BString text;
          ThrowIfFailed(wire::GetStringValue(content, text));
          ThrowIfFailed(db->SetText(index, text));
          break;
        }
        case FieldKind::Number: {
          // A value that is no number stores 0.
          double value = 0;
          ThrowIfFailed(wire::GetFloatValue(content, value));
          ThrowIfFailed(db->SetNumber(index, value));
          break;
        }
        case FieldKind::Other:
          throw SException(ErrNoMemory);
      }
    }
  });
  r.Answer(code);
}

void GetRecords(DatabaseCommandContext& context, NetBuffer& content) {
  Request r(context, content, kKwGetRecords);
  KestDatabase* db = r.Database();
  NetBuffer out;
  const Code code = Guarded(ErrInternal, [&] {
    std::vector<std::int32_t> indices;
    // The readable fields are worked out once and used for all n records, so each record lists the
    // same fields in the same order.
    ThrowIfFailed(db->GetReadableFieldIndices(r.Level(), indices));
    std::int32_t n = 0;
    ThrowIfFailed(wire::GetIntegerValue(content, n));
    ThrowIfFailed(wire::PutListHeader(out, n >= 1 ? n : 0));
    // The header for an empty list is already written, so zero or a negative n succeeds with that
    // list and reads no record.
    if (n < 1) return;
    // All n records or none: a skip past the end fails the whole command.
    PutRecord(out, *db, indices);
    // The current record is written first, so n records take n - 1 skips: n = 3 skips twice and
    // leaves the database on the third record. The starting position is not restored, and after a
    // failure it stays where the last skip left it.
    for (std::int32_t i = 1; i < n; ++i) {
      ThrowIfFailed(db->Skip(1));
      PutRecord(out, *db, indices);
    }
  });
  if (code != kOk) return r.Answer(code);
  r.Answer(kOk, out);
}

// The commands that run one operation of the database and answer its result
// with the request content.
template <std::int32_t kKeyword, Code (KestDatabase::*kOperation)()>
void RecordCommand(DatabaseCommandContext& context, NetBuffer& content) {
  // Keyword and operation are template arguments so that each instantiation has the plain handler
  // signature the table stores.
  Request r(context, content, kKeyword);
  KestDatabase* db = r.Database();
  r.Answer(Guarded(ErrDatabase, [&] { return (db->*kOperation)(); }));
}

void IsRecordDeleted(DatabaseCommandContext& context, NetBuffer& content) {
  Request r(context, content, kKwIsRecordDeleted);
  KestDatabase* db = r.Database();
  r.AnswerInteger(kOk, db->IsDeleted() ? 1 : 0);
}

void GetRecordCount(DatabaseCommandContext& context, NetBuffer& content) {
  Request r(context, content, kKwGetRecordCount);
  KestDatabase* db = r.Database();
  std::int32_t count = 0;
  const Code code = Guarded(ErrInternal, [&] { return db->GetRecordCount(count); });
  // A failure carries the request's content, not an Integer, so a count of 0 is sent only for a
  // table that reported 0.
  if (code != kOk) return r.Answer(code);
  r.AnswerInteger(kOk, count);
}

// GoToRecord and Skip: an Integer (or a Float, cut toward zero) argument; any
// other value counts as 0.
void Move(DatabaseCommandContext& context, NetBuffer& content, std::int32_t keyword, Code catchAll,
          Code (KestDatabase::*operation)(std::int32_t)) {
  Request r(context, content, keyword);
  KestDatabase* db = r.Database();
  r.Answer(Guarded(catchAll, [&]() -> Code {
    std::int32_t n = 0;
    // A failed read returns before the operation runs, so the current record does not change.
    // catchAll is used only for exceptions that carry no code of their own.
    const Code read = wire::GetIntegerValue(content, n);
    if (read != kOk) return read;
    return (db->*operation)(n);
  }));
}

void GoToRecord(DatabaseCommandContext& context, NetBuffer& content) {
  Move(context, content, kKwGoToRecord, ErrInternal, &KestDatabase::GoTo);
}

void Skip(DatabaseCommandContext& context, NetBuffer& content) {
  Move(context, content, kKwSkip, ErrDatabase, &KestDatabase::Skip);
}

void SelectTag(DatabaseCommandContext& context, NetBuffer& content) {
  Request r(context, content, kKwSelectTag);
  KestDatabase* db = r.Database();
  r.Answer(Guarded(ErrDatabase, [&]() -> Code {
    BString name;
    const Code read = wire::GetStringValue(content, name);
    if (read != kOk) return read;
    // An empty tag name is refused here and never reaches the database.
    if (name.Length() == 0) return ErrBadName;
    return db->SelectTag(name);
  }));
}

using Db = KestDatabase;
// PassesCheck lets these rows through untested and does not look at their position, so the handler
// must test for a selected database itself.
constexpr DatabaseCheck kOwn = DatabaseCheck::kInHandler;
constexpr DatabaseCheck kSelected = DatabaseCheck::kSelected;

// The position indexes the movie's levels in a kMovieLevel row and the selected database's levels
// in the kSelected rows. In a RecordCommand row the keyword stands twice and must agree: the row's
// finds the command and names its refusals, the template's names the handler's reply.
const std::array<DatabaseCommand, kDatabaseCommandCount> kCommands = {{
    {kKwGetReadableFieldList, kOwn, Db::kGetReadableFieldList, &GetReadableFieldList},
    {kKwGetWriteableFieldList, kOwn, Db::kGetWriteableFieldList, &GetWriteableFieldList},
    {kKwSelectDatabase, DatabaseCheck::kMovieLevel, kSelectDatabaseLevel, &SelectDatabase},
    {kKwGetFields, kOwn, Db::kGetFields, &GetFields},
    {kKwSetFields, kOwn, Db::kSetFields, &SetFields},
    {kKwGetRecords, kSelected, Db::kGetRecords, &GetRecords},
    {kKwAppendRecord, kSelected, Db::kAppendRecord,
     &RecordCommand<kKwAppendRecord, &Db::AppendBlank>},
    {kKwDeleteRecord, kSelected, Db::kDeleteRecord, &RecordCommand<kKwDeleteRecord, &Db::Delete>},
    {kKwIsRecordDeleted, DatabaseCheck::kSelectedInteger, Db::kIsRecordDeleted, &IsRecordDeleted},
    {kKwRecallRecord, kSelected, Db::kRecallRecord, &RecordCommand<kKwRecallRecord, &Db::Recall>},
    {kKwPack, kSelected, Db::kPack, &RecordCommand<kKwPack, &Db::Pack>},
    {kKwLockRecord, kSelected, Db::kLockRecord, &RecordCommand<kKwLockRecord, &Db::Lock>},
    {kKwUnlockRecord, kSelected, Db::kUnlockRecord, &RecordCommand<kKwUnlockRecord, &Db::Unlock>},
    {kKwGetRecordCount, kSelected, Db::kGetRecordCount, &GetRecordCount},
    {kKwGoToRecord, kSelected, Db::kGoToRecord, &GoToRecord},
    {kKwSkip, kSelected, Db::kSkip, &Skip},
    {kKwSelectTag, kSelected, Db::kSelectTag, &SelectTag},
}};

// The row's tests; false, and answered, when the user fails one.
bool PassesCheck(const DatabaseCommand& command, Request& r) {
  switch (command.check) {
    case DatabaseCheck::kInHandler:
      return true;
    case DatabaseCheck::kMovieLevel: {
      // The size test must come before IsAllowed, which requires an existing position. A table of
      // 15 entries ends at position 14, so position 15 is refused with ErrLevel.
      const config::CommandLevelTable& levels = r.context.MovieCommandLevels();
      // A level table too short to hold the position grants nothing.
      if (levels.Size() > command.position && levels.IsAllowed(r.Level(), command.position)) {
        return true;
      }
      r.Answer(ErrLevel);
      return false;
    }
    case DatabaseCheck::kSelected:
    case DatabaseCheck::kSelectedInteger: {
      const bool integer = command.check == DatabaseCheck::kSelectedInteger;
      // The levels belong to the selected database, so its absence has to be settled before they
      // can be read.
      KestDatabase* db = r.Database();
      if (db == nullptr) {
        if (integer) {
          r.AnswerInteger(ErrNoDatabase, 0);
        } else {
          r.Answer(ErrNoDatabase);
        }
        return false;
      }
      if (db->GetLevels().IsAllowed(r.Level(), command.position)) return true;
      if (integer) {
        // The refusal carries a fresh buffer here, where the other commands get their request's
        // content back.
        r.Answer(ErrLevel, NetBuffer());
      } else {
        r.Answer(ErrLevel);
      }
      return false;
    }
  }
  return false;
}

}  // namespace

const std::array<DatabaseCommand, kDatabaseCommandCount>& DatabaseCommands() { return kCommands; }

const DatabaseCommand* FindDatabaseCommand(const BString& name) {
  for (const DatabaseCommand& command : kCommands) {
    const char* text = NameText(command.keyword);
    // The comparison is exact, case included, unlike the names of user tables. A keyword without
    // text is skipped, so it cannot match an empty name.
    if (text != nullptr && name == BString(text)) return &command;
  }
  return nullptr;
}

BString DatabaseCommandName(const DatabaseCommand& command) {
  const char* text = NameText(command.keyword);
  return BString(text != nullptr ? text : "");
}

void RunDatabaseCommand(const DatabaseCommand& command, DatabaseCommandContext& context,
                        NetBuffer& content) {
  // This Request serves the row's tests and their refusals; the handler builds its own from the
  // same context and content.
  Request r(context, content, command.keyword);
  if (PassesCheck(command, r)) command.handler(context, content);
}

void ReleaseView(std::unique_ptr<KestDatabase>& view) {
  // An empty slot is left as it is, so releasing twice does no harm. Otherwise the order matters:
  // unlock while the table is still open, close it, then destroy the clone. Failures of the first
  // two are ignored so that the slot always ends empty.
  if (view == nullptr) return;
  (void)view->Unlock();
  (void)view->Close();
  view.reset();
}

Code SelectView(std::unique_ptr<KestDatabase>& view, KestDatabase* handle) {
  // The old clone goes first, so a failed Clone leaves the user with no selection instead of the
  // previous one. The handle itself stays with its owner; the slot owns only the clone.
  ReleaseView(view);
  if (handle == nullptr) return kOk;
  view = handle->Clone();
  return view != nullptr ? kOk : ErrDatabase;
}

}  // namespace kest::db
