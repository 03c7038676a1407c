/*
 * Hands each log text to the console before the server's log file.
 */
#include "server/log_router.h"

#include "server/c_kest.h"

namespace kest::server {

void LogRouter::AppendToLog(const BString& text) {
  console.Append(text);
  if (CKest* server = TheServer()) server->WriteLogFile(text);
}

}  // namespace kest::server
