// Record locks on real files: handles of one process exclude each other, and a separate process
// taking a classic or open-file-description lock on a record's byte (0x7FFFFFFE - n) excludes
// us and is excluded by us. Short locks never wait long.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "db/engine/engine_result.h"
#include "db/engine/engine_test_support.h"
#include "db/engine/table.h"

namespace kest::db::engine {
namespace {

using testing::Quote;
using testing::TempFolder;

// Holds or tries one write lock on a byte of a file: classic (lockf) or OFD.
constexpr const char* kLocker = R"(
import fcntl, os, struct, sys
path, mode, offset, action = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
fd = os.open(path, os.O_RDWR)
def lock():
    if mode == 'classic':
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, offset, 0)
    else:
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack('hhqqi4x', fcntl.F_WRLCK, 0, offset, 1, 0))
if action == 'try':
    try:
        lock(); print('granted')
    except OSError:
        print('busy')
else:
    lock(); print('locked', flush=True); sys.stdin.readline()
)";

// A child that holds a lock until released.
class Holder {
 public:
  Holder(const std::string& script, const std::string& path, const std::string& mode,
         uint64_t offset) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string off = std::to_string(offset);
      execl("/usr/bin/python3", "python3", script.c_str(), path.c_str(), mode.c_str(), off.c_str(),
            "hold", nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    char buf[16] = {};
    ssize_t n = read(fromChild_, buf, sizeof buf - 1);
    holding_ = n > 0 && std::string(buf).rfind("locked", 0) == 0;
  }
  ~Holder() { Release(); }
  bool holding() const { return holding_; }
  void Release() {
    if (pid_ <= 0) return;
    (void)!write(toChild_, "\n", 1);
    close(toChild_);
    close(fromChild_);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  bool holding_ = false;
};

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::HavePython("fcntl"));
    script_ = dir_.File("locker.py");
    testing::WriteFile(script_, kLocker);
    path_ = dir_.File("t.dbf");
    ASSERT_EQ(kOk, Table::Create(ctx_, path_, 0x03, {{"ID", 'C', 4, 0}}));
    int rc;
    t_ = Table::Open(ctx_, path_, &rc);
    ASSERT_EQ(kOk, rc);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(kOk, t_->AppendBlank());
  }
  std::string Try(const std::string& mode, uint64_t offset) {
    std::string out;
    testing::Shell("/usr/bin/python3 " + Quote(script_) + " " + Quote(path_) + " " + mode + " " +
                       std::to_string(offset) + " try",
                   &out);
    return out;
  }

  TempFolder dir_;
  Context ctx_;
  std::string script_, path_;
  std::unique_ptr<Table> t_;
};

TEST_F(LockTest, LockOfAnotherProcessAnswersLockedAtOnce) {
  for (const char* mode : {"classic", "ofd"}) {
    SCOPED_TRACE(mode);
    Holder other(script_, path_, mode, 0x7FFFFFFE - 2);
    ASSERT_TRUE(other.holding());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kLocked, t_->Lock(2));
    // A lock that waited would wait until the holder lets go, seconds later.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(kOk, t_->Lock(1));
    EXPECT_EQ(kLocked, t_->Pack());
    other.Release();
    EXPECT_EQ(kOk, t_->Lock(2));
    EXPECT_EQ(kOk, t_->Unlock());
  }
}

TEST_F(LockTest, OurLockExcludesOtherProcesses) {
  ASSERT_EQ(kOk, t_->Lock(2));
  EXPECT_EQ("busy\n", Try("classic", 0x7FFFFFFE - 2));
  EXPECT_EQ("busy\n", Try("ofd", 0x7FFFFFFE - 2));
  EXPECT_EQ("granted\n", Try("classic", 0x7FFFFFFE - 3));
  ASSERT_EQ(kOk, t_->Unlock());
  EXPECT_EQ("granted\n", Try("classic", 0x7FFFFFFE - 2));
}

TEST_F(LockTest, HandlesOfOneProcessExcludeEachOther) {
  int rc;
  auto clone = t_->Clone(&rc);
  ASSERT_EQ(kOk, rc);
  ASSERT_EQ(kOk, t_->Lock(3));
  EXPECT_EQ(kLocked, clone->Lock(3));
  {
    auto third = Table::Open(ctx_, path_, &rc);  // opening and closing another handle drops nothing
    ASSERT_EQ(kOk, rc);
  }
  EXPECT_EQ(kLocked, clone->Lock(3));
  EXPECT_EQ("busy\n", Try("classic", 0x7FFFFFFE - 3));
  EXPECT_EQ(kLocked, clone->Pack());
  ASSERT_EQ(kOk, t_->Close());
  EXPECT_EQ(kOk, clone->Lock(3));
}

TEST_F(LockTest, BusyHeaderGivesUpAfterShortRetries) {
  Holder other(script_, path_, "ofd", 0x7FFFFFFE);
  ASSERT_TRUE(other.holding());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kErrBusy, t_->AppendBlank());
  // Bounded retries, not a wait for the holder (a busy machine stretches
  // each pause, hence the wide bound).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(3, t_->RecCount());
  other.Release();
  EXPECT_EQ(kOk, t_->AppendBlank());
}

}  // namespace
}  // namespace kest::db::engine
