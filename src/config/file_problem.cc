/*
 * Takes the reason from errno right after the step that failed: the folder test for a new file, or
 * the open in the asked mode.
 */
#include "config/file_problem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kest::config {

namespace {

int OpenRetrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The folder a new file at path would be made in.
std::string FolderOf(const std::string& path) {
  // "logs/a.txt" gives "logs", "/a.txt" gives "/" and "a.txt" gives ".".
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

BString OpenFailureReason(const BString& path, OpenMode mode) {
  if (path.Length() == 0) return BString(std::strerror(ENOENT));
  // Only ENOENT leads to the folder test; any other access failure goes on to the open, whose
  // errno then gives the reason.
  if (mode == OpenMode::kAppend && ::access(path.Text(), F_OK) != 0 && errno == ENOENT) {
    const std::string folder = FolderOf(path.Text());
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return BString(std::strerror(errno));
    return BString();
  }
  const int flags = mode == OpenMode::kRead        ? O_RDONLY
                    : mode == OpenMode::kReadWrite ? O_RDWR
                                                   : O_WRONLY | O_APPEND;
  const int fd = OpenRetrying(path.Text(), flags);
  if (fd < 0) return BString(std::strerror(errno));
  struct stat info {};
  // A folder opens for reading without an error, so the descriptor itself has to be examined.
  const bool folder = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  ::close(fd);
  return folder ? BString(std::strerror(EISDIR)) : BString();
}

}  // namespace kest::config
