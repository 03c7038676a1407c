// Why a file cannot be opened, in the system's own words, for the operator's
// start-up lines and the configuration check. Nothing is created or kept: the
// file is opened and closed again at once, and a file to be appended to that
// does not exist yet is judged by whether its folder takes new files.
#pragma once

#include "foundation/b_string.h"

namespace kest::config {

enum class OpenMode { kRead, kReadWrite, kAppend };

// Empty when path opens in that mode; otherwise the system's reason ("No such
// file or directory", "Permission denied").
BString OpenFailureReason(const BString& path, OpenMode mode);

}  // namespace kest::config
