/*
 * Checks a request's names once, on a private copy, and notes where each starts, so that a later
 * read by index needs neither a walk nor an error path.
 */
#include "movies/name_list.h"

#include "foundation/s_exception.h"
#include "protocol/value_encoding.h"
#include "protocol/wire_message.h"

namespace kest::movies {

Code NameList::Read(protocol::WireMessage& message, std::shared_ptr<const NameList>& out) {
  return Guarded(ErrNoMemory, [&]() -> Code {
    auto bytes = message.ContentBytes();
    std::shared_ptr<NameList> list(new NameList(bytes.data, bytes.length));
    const Code checked = protocol::CheckStringListValue(list->content, list->starts);
    if (checked != kOk) return checked;
    // Reached only after the check, so a failure leaves out untouched.
    out = std::move(list);
    return kOk;
  });
}

BString NameList::Name(std::size_t index) const {
  // Each call reads through its own buffer, because moving the read position would change the
  // shared, const list.
  NetBuffer in(content.Data(), content.Length(), true);
  in.SetReadPos(starts[index]);
  BString name;
  // Checked when the list was read: it cannot fail now.
  (void)in.GetString(name);
  return name;
}

}  // namespace kest::movies
