#include "server/host/plain_stream_view.h"

namespace kest::server {

void PlainStreamView::TextAppended(const BString& text) {
  const std::int32_t length = text.Length();
  if (length == 0) return;
  // A reader that went away (closed pipe) only loses the output; SIGPIPE is
  // ignored, so the server goes on.
  std::fwrite(text.Text(), 1, static_cast<std::size_t>(length), stream);
  std::fflush(stream);
}

}  // namespace kest::server
