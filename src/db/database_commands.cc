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

// The request being answered: who asked, what they sent, and the subject of
// the one reply.
class Request {
 public:
  Request(DatabaseCommandContext& context, NetBuffer& content, std::int32_t nameId)
      : context(context), content(content) {
    const char* text = ResourceText(nameId);
    subject = text != nullptr ? text : "";
    content.SetReadPos(0);
  }

  std::int8_t Level() const { return context.UserLevel(); }
  KestDatabase* Database() { return context.DatabaseView().get(); }

  // The answer that carries the request's own content back.
  void Answer(Code code) { (void)context.SendReply(code, subject, content); }
  void Answer(Code code, const NetBuffer& reply) { (void)context.SendReply(code, subject, reply); }
  void AnswerInteger(Code code, std::int32_t n) {
    (void)context.SendReplyInteger(code, subject, n);
  }

  // The common start of the commands on a selected database: none selected,
  // then the command's level. Null, and answered, when either fails.
  KestDatabase* Start(std::int32_t position, Code noDatabase = ErrNoDatabase) {
    KestDatabase* db = Database();
    if (db == nullptr) {
      Answer(noDatabase);
      return nullptr;
    }
    if (!db->GetLevels().IsAllowed(Level(), position)) {
      Answer(ErrLevel);
      return nullptr;
    }
    return db;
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
  ThrowIfFailed(wire::PutPropListHeader(out, static_cast<std::int32_t>(indices.size())));
  for (std::int32_t index : indices) PutField(out, db, index);
}

// GetReadableFieldList and GetWriteableFieldList: the names as Symbols.
void FieldList(DatabaseCommandContext& context, NetBuffer& content, std::int32_t nameId,
               bool write) {
  Request r(context, content, nameId);
  KestDatabase* db = r.Database();
  if (db == nullptr) return r.Answer(ErrNoDatabaseForList);
  NetBuffer out;
  const Code code = Guarded(ErrNoMemory, [&] {
    std::vector<BString> names;
    ThrowIfFailed(write ? db->GetWriteableFieldList(r.Level(), names)
                        : db->GetReadableFieldList(r.Level(), names));
    ThrowIfFailed(wire::PutListHeader(out, static_cast<std::int32_t>(names.size())));
    for (const BString& name : names) ThrowIfFailed(wire::PutSymbolValue(out, name));
  });
  if (code != kOk) return r.Answer(code);
  r.Answer(kOk, out);
}

void GetReadableFieldList(DatabaseCommandContext& context, NetBuffer& content) {
  FieldList(context, content, kKwGetReadableFieldListId, false);
}

void GetWriteableFieldList(DatabaseCommandContext& context, NetBuffer& content) {
  FieldList(context, content, kKwGetWriteableFieldListId, true);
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
  Request r(context, content, kKwSelectDatabaseId);
  const config::CommandLevelTable& levels = context.MovieCommandLevels();
  // A level table too short to hold the position grants nothing.
  if (levels.Size() <= kSelectDatabaseLevel || !levels.IsAllowed(r.Level(), kSelectDatabaseLevel)) {
    return r.Answer(ErrLevel);
  }
  std::vector<BString> names;
  if (wire::GetStringListValue(content, names) != kOk) return;
  if (names.size() != 1) return r.Answer(ErrArgCount);
  const BString& name = names[0];
  std::unique_ptr<KestDatabase>& view = context.DatabaseView();
  if (name.Length() == 0) {
    ReleaseView(view);
    return r.Answer(kOk);
  }
  const Code code = Guarded(ErrDatabase, [&]() -> Code {
    KestDatabase* const sources[] = {
        InList(context.MovieDatabases(), name),
        InUserTable(context.MovieUserControlDb(), name),
        InList(context.ServerDatabases(), name),
        InUserTable(context.ServerUserControlDb(), name),
    };
    // The first source whose handle can be cloned wins; a failed clone has
    // already released the previous selection, so the search goes on.
    for (KestDatabase* handle : sources) {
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
  Request r(context, content, kKwGetFieldsId);
  std::vector<BString> names;
  const Code read = wire::GetStringListValue(content, names);
  if (read != kOk) return r.Answer(read);
  if (names.empty()) return r.Answer(ErrArgCount);
  KestDatabase* db = r.Database();
  if (db == nullptr) return r.Answer(ErrNoDatabase);
  NetBuffer out;
  const Code code = Guarded(ErrInternal, [&] {
    std::vector<std::int32_t> indices;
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
  Request r(context, content, kKwSetFieldsId);
  std::int32_t pairs = 0;
  const Code counted = wire::GetListCount(content, pairs);
  if (counted != kOk) return r.Answer(counted);
  if (pairs < 1) return r.Answer(ErrArgCount);
  KestDatabase* db = r.Database();
  if (db == nullptr) return r.Answer(ErrNoDatabase);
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
      if (!db->FindField(name, info, index)) throw SException(ErrBadName);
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
  Request r(context, content, kKwGetRecordsId);
  KestDatabase* db = r.Start(KestDatabase::kGetRecords);
  if (db == nullptr) return;
  NetBuffer out;
  const Code code = Guarded(ErrInternal, [&] {
    std::vector<std::int32_t> indices;
    ThrowIfFailed(db->GetReadableFieldIndices(r.Level(), indices));
    std::int32_t n = 0;
    ThrowIfFailed(wire::GetIntegerValue(content, n));
    ThrowIfFailed(wire::PutListHeader(out, n >= 1 ? n : 0));
    if (n < 1) return;
    // All n records or none: a skip past the end fails the whole command.
    PutRecord(out, *db, indices);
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
template <std::int32_t kNameId, std::int32_t kPosition, Code (KestDatabase::*kOperation)()>
void RecordCommand(DatabaseCommandContext& context, NetBuffer& content) {
  Request r(context, content, kNameId);
  KestDatabase* db = r.Start(kPosition);
  if (db == nullptr) return;
  r.Answer(Guarded(ErrDatabase, [&] { return (db->*kOperation)(); }));
}

void IsRecordDeleted(DatabaseCommandContext& context, NetBuffer& content) {
  Request r(context, content, kKwIsRecordDeletedId);
  KestDatabase* db = r.Database();
  if (db == nullptr) return r.AnswerInteger(ErrNoDatabase, 0);
  if (!db->GetLevels().IsAllowed(r.Level(), KestDatabase::kIsRecordDeleted)) {
    return r.Answer(ErrLevel, NetBuffer());
  }
  r.AnswerInteger(kOk, db->IsDeleted() ? 1 : 0);
}

void GetRecordCount(DatabaseCommandContext& context, NetBuffer& content) {
  Request r(context, content, kKwGetRecordCountId);
  KestDatabase* db = r.Start(KestDatabase::kGetRecordCount);
  if (db == nullptr) return;
  std::int32_t count = 0;
  const Code code = Guarded(ErrInternal, [&] { return db->GetRecordCount(count); });
  if (code != kOk) return r.Answer(code);
  r.AnswerInteger(kOk, count);
}

// GoToRecord and Skip: an Integer (or a Float, cut toward zero) argument; any
// other value counts as 0.
void Move(DatabaseCommandContext& context, NetBuffer& content, std::int32_t nameId,
          std::int32_t position, Code catchAll, Code (KestDatabase::*operation)(std::int32_t)) {
  Request r(context, content, nameId);
  KestDatabase* db = r.Start(position);
  if (db == nullptr) return;
  r.Answer(Guarded(catchAll, [&]() -> Code {
    std::int32_t n = 0;
    const Code read = wire::GetIntegerValue(content, n);
    if (read != kOk) return read;
    return (db->*operation)(n);
  }));
}

void GoToRecord(DatabaseCommandContext& context, NetBuffer& content) {
  Move(context, content, kKwGoToRecordId, KestDatabase::kGoToRecord, ErrInternal,
       &KestDatabase::GoTo);
}

void Skip(DatabaseCommandContext& context, NetBuffer& content) {
  Move(context, content, kKwSkipId, KestDatabase::kSkip, ErrDatabase, &KestDatabase::Skip);
}

void SelectTag(DatabaseCommandContext& context, NetBuffer& content) {
  Request r(context, content, kKwSelectTagId);
  KestDatabase* db = r.Start(KestDatabase::kSelectTag);
  if (db == nullptr) return;
  r.Answer(Guarded(ErrDatabase, [&]() -> Code {
    BString name;
    const Code read = wire::GetStringValue(content, name);
    if (read != kOk) return read;
    if (name.Length() == 0) return ErrBadName;
    return db->SelectTag(name);
  }));
}

const std::array<DatabaseCommand, kDatabaseCommandCount> kCommands = {{
    {kKwGetReadableFieldList, kKwGetReadableFieldListId, &GetReadableFieldList},
    {kKwGetWriteableFieldList, kKwGetWriteableFieldListId, &GetWriteableFieldList},
    {kKwSelectDatabase, kKwSelectDatabaseId, &SelectDatabase},
    {kKwGetFields, kKwGetFieldsId, &GetFields},
    {kKwSetFields, kKwSetFieldsId, &SetFields},
    {kKwGetRecords, kKwGetRecordsId, &GetRecords},
    {kKwAppendRecord, kKwAppendRecordId,
     &RecordCommand<kKwAppendRecordId, KestDatabase::kAppendRecord, &KestDatabase::AppendBlank>},
    {kKwDeleteRecord, kKwDeleteRecordId,
     &RecordCommand<kKwDeleteRecordId, KestDatabase::kDeleteRecord, &KestDatabase::Delete>},
    {kKwIsRecordDeleted, kKwIsRecordDeletedId, &IsRecordDeleted},
    {kKwRecallRecord, kKwRecallRecordId,
     &RecordCommand<kKwRecallRecordId, KestDatabase::kRecallRecord, &KestDatabase::Recall>},
    {kKwPack, kKwPackId, &RecordCommand<kKwPackId, KestDatabase::kPack, &KestDatabase::Pack>},
    {kKwLockRecord, kKwLockRecordId,
     &RecordCommand<kKwLockRecordId, KestDatabase::kLockRecord, &KestDatabase::Lock>},
    {kKwUnlockRecord, kKwUnlockRecordId,
     &RecordCommand<kKwUnlockRecordId, KestDatabase::kUnlockRecord, &KestDatabase::Unlock>},
    {kKwGetRecordCount, kKwGetRecordCountId, &GetRecordCount},
    {kKwGoToRecord, kKwGoToRecordId, &GoToRecord},
    {kKwSkip, kKwSkipId, &Skip},
    {kKwSelectTag, kKwSelectTagId, &SelectTag},
}};

}  // namespace

const std::array<DatabaseCommand, kDatabaseCommandCount>& DatabaseCommands() { return kCommands; }

DatabaseCommandHandler FindDatabaseCommand(const BString& name) {
  for (const DatabaseCommand& command : kCommands) {
    const char* text = ResourceText(command.nameId);
    if (text != nullptr && name == BString(text)) return command.handler;
  }
  return nullptr;
}

void ReleaseView(std::unique_ptr<KestDatabase>& view) {
  if (view == nullptr) return;
  (void)view->Unlock();
  (void)view->Close();
  view.reset();
}

Code SelectView(std::unique_ptr<KestDatabase>& view, KestDatabase* handle) {
  ReleaseView(view);
  if (handle == nullptr) return kOk;
  view = handle->Clone();
  return view != nullptr ? kOk : ErrDatabase;
}

}  // namespace kest::db
