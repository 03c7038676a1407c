/*
 * Implements the engine's file interface on Linux system calls and maps their failures to engine
 * result numbers. PosixFileSystem::Open hands out a PosixFile that owns one descriptor, and reads,
 * writes and locks then go through that object. Transfers name their offset, so no shared file
 * position has to be kept in step. Locks are requested without waiting; a caller that meets a busy
 * range decides itself whether to call Backoff and try again.
 */
#include "db/engine/posix_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "db/engine/engine_result.h"

namespace kest::db::engine {
namespace {

class PosixFile : public File {
 public:
  PosixFile(int fd, bool writable) : fd_(fd), writable_(writable) {}
  // Closing also gives up the byte locks still held through this open.
  ~PosixFile() override { ::close(fd_); }

  // Reaching the end of the file is not an error: the result is kOk with *got smaller than len, so
  // callers must compare the two. On kErrIo *got is not set.
  int ReadAt(uint64_t offset, void* buffer, size_t len, size_t* got) override {
    size_t done = 0;
    auto* out = static_cast<char*>(buffer);
    while (done < len) {
      ssize_t n = ::pread(fd_, out + done, len - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return kErrIo;
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    *got = done;
    return kOk;
  }

  int WriteAt(uint64_t offset, const void* data, size_t len) override {
    size_t done = 0;
    const auto* in = static_cast<const char*>(data);
    while (done < len) {
      ssize_t n = ::pwrite(fd_, in + done, len - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // A write that makes no progress counts as a failure, or the loop could spin forever. Bytes
      // from earlier rounds stay in the file when this fails.
      if (n <= 0) return kErrIo;
      done += static_cast<size_t>(n);
    }
    return kOk;
  }

  int Size(uint64_t* size) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return kErrIo;
    *size = static_cast<uint64_t>(st.st_size);
    return kOk;
  }

  int Truncate(uint64_t size) override {
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return kErrIo;
    }
    return kOk;
  }

  // fdatasync also flushes a changed file size, which is needed to read appended data back, but
  // may skip timestamps.
  int Sync() override { return ::fdatasync(fd_) == 0 ? kOk : kErrIo; }

  LockResult Lock(uint64_t offset, uint64_t len, bool exclusive) override {
    // The kernel refuses F_WRLCK on a descriptor not open for writing, so a read-only file starts
    // with a read lock even when exclusive is asked.
    LockResult result = Set(exclusive && writable_ ? F_WRLCK : F_RDLCK, offset, len);
    if (result != LockResult::kGranted || !exclusive || writable_) return result;
    // A file opened read only cannot hold a write lock. It holds a read lock instead and then
    // asks whether a write lock could be placed: any other holder of the range, reader or
    // writer, answers no, and the lock is given back. Two such takers racing both give up,
    // never both win.
    struct flock probe = Range(F_WRLCK, offset, len);
    int rc;
    while ((rc = ::fcntl(fd_, F_OFD_GETLK, &probe)) != 0 && errno == EINTR) {
    }
    // The probe reports F_UNLCK when nothing conflicts. The read lock just taken belongs to the
    // same open file description and so does not count against it.
    if (rc == 0 && probe.l_type == F_UNLCK) return LockResult::kGranted;
    Unlock(offset, len);
    return rc == 0 ? LockResult::kBusy : LockResult::kError;
  }

  void Unlock(uint64_t offset, uint64_t len) override {
    struct flock fl = Range(F_UNLCK, offset, len);
    while (::fcntl(fd_, F_OFD_SETLK, &fl) != 0 && errno == EINTR) {
    }
  }

  bool Writable() const override { return writable_; }

 private:
  static struct flock Range(int type, uint64_t offset, uint64_t len) {
    struct flock fl {};
    fl.l_type = static_cast<short>(type);
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(len);
    // Open-file-description lock commands require l_pid to be 0 and fail with EINVAL otherwise.
    fl.l_pid = 0;
    return fl;
  }

  // F_OFD_SETLK does not wait: a conflicting holder shows up as EAGAIN or EACCES and becomes
  // kBusy, while other errors mean that locking itself failed.
  LockResult Set(int type, uint64_t offset, uint64_t len) {
    struct flock fl = Range(type, offset, len);
    while (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EACCES) return LockResult::kBusy;
      return LockResult::kError;
    }
    return LockResult::kGranted;
  }

  int fd_;
  bool writable_;
};

}  // namespace

PosixFileSystem& PosixFileSystem::Instance() {
  static PosixFileSystem instance;
  return instance;
}

// kCreate empties a file that already exists, so a caller that must not overwrite has to check
// first. *out is set only on success.
int PosixFileSystem::Open(const std::string& path, Mode mode, std::unique_ptr<File>* out) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kReadWrite:
      flags |= O_RDWR;
      break;
    case Mode::kReadOnly:
      flags |= O_RDONLY;
      break;
    case Mode::kCreate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kErrOpen;
  struct stat st;
  // A directory can be opened read only, so the type is checked on the open descriptor before a
  // File is made.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kErrOpen;
  }
  *out = std::make_unique<PosixFile>(fd, mode != Mode::kReadOnly);
  return kOk;
}

bool PosixFileSystem::Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file that is already gone counts as removed, so a removal can be repeated.
int PosixFileSystem::Remove(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT ? kOk : kErrIo;
}

// Device and inode numbers are the same through links and differently spelled paths. The result is
// empty when stat fails.
std::string PosixFileSystem::Identity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Sleeps one millisecond. A signal may end the sleep early, which only makes the caller's next try
// come sooner.
void PosixFileSystem::Backoff() {
  struct timespec ts {
    0, 1000000
  };
  ::nanosleep(&ts, nullptr);
}

}  // namespace kest::db::engine
