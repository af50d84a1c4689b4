/*
 * Checks how a lock range turns into the record that fcntl expects, and how FileBackend takes,
 * tracks and releases locks built from it. The table test calls the conversion directly. The
 * locking tests open one temporary file several times, so conflicts between the backends come from
 * the kernel, within one process and across a fork. Where a test needs an errno on demand, a
 * syscall seam passed to the backend returns it in place of the real fcntl call. The locking tests
 * share no state: each makes its own file.
 */
#include "tree_store/page_store/range_lock.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include "test_util.h"
#include "tree_store/page_store/checked_backend.h"
#include "tree_store/page_store/file_backend.h"

namespace velk {
namespace {

using testing::TempFile;

// Adding one to this value wraps to 0, so it probes the step from an included or excluded bound to
// the neighbouring byte.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// The first offset a signed 64-bit off_t cannot hold.
constexpr uint64_t kTwo63 = uint64_t(1) << 63;

// A length of 0 means "to the end of the file, however far it grows" to fcntl. Unbounded ends
// therefore expect 0, and an empty range such as 7 to 7 has to be refused: encoded as it stands,
// it would lock everything from byte 7 on.
TEST(RangeLock, RangesToFlock) {
  struct Case {
    const char* name;
    LockRange range;
    bool ok;
    off_t start, len;
    // Compared only when ok is false; start and len count only when it is true.
    std::string error;
  };
  using B = LockBound;
  // Excluded 5 to excluded 9 covers bytes 6, 7 and 8, hence start 6 and length 3, while both ends
  // included give five bytes. Bytes 1 up to 2^63 have length 2^63 - 1, the largest off_t; starting
  // at 0 makes the length one too many.
  std::vector<Case> cases = {
      {"whole file", LockRange::whole_file(), true, 0, 0, ""},
      {"unbounded both", {B::unbounded(), B::unbounded()}, true, 0, 0, ""},
      {"half open", LockRange::half_open(0, 320), true, 0, 320, ""},
      {"writer byte", LockRange::half_open(uint64_t(1) << 62, (uint64_t(1) << 62) + 1), true,
       off_t(1) << 62, 1, ""},
      {"included end", {B::included(5), B::included(9)}, true, 5, 5, ""},
      {"excluded start", {B::excluded(5), B::excluded(9)}, true, 6, 3, ""},
      {"end 2^63", {B::included(1), B::excluded(kTwo63)}, true, 1, off_t(kTwo63 - 1), ""},
      {"length 2^63",
       {B::included(0), B::excluded(kTwo63)},
       false,
       0,
       0,
       "unrepresentable lock range"},
      {"excluded max start",
       {B::excluded(kMax), B::unbounded()},
       false,
       0,
       0,
       "empty or unrepresentable lock range"},
      {"unbounded end from 2^63",
       {B::included(kTwo63), B::unbounded()},
       false,
       0,
       0,
       "unrepresentable lock range"},
      {"empty", LockRange::half_open(7, 7), false, 0, 0, "empty or unrepresentable lock range"},
      {"reversed", LockRange::half_open(8, 7), false, 0, 0, "empty or unrepresentable lock range"},
      {"end 0",
       {B::unbounded(), B::excluded(0)},
       false,
       0,
       0,
       "empty or unrepresentable lock range"},
      {"end past 2^63",
       {B::included(0), B::excluded(kTwo63 + 1)},
       false,
       0,
       0,
       "empty or unrepresentable lock range"},
      {"included max end",
       {B::included(0), B::included(kMax)},
       false,
       0,
       0,
       "empty or unrepresentable lock range"},
  };
  for (const auto& c : cases) {
    auto fl = flock_struct(F_WRLCK, c.range);
    // Stops the test on a mismatch, since the lines below read either the error or the value and
    // only one of them exists.
    ASSERT_EQ(fl.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(fl.error().kind(), IoErrorKind::InvalidInput) << c.name;
      EXPECT_EQ(fl.error().to_string(), c.error) << c.name;
      continue;
    }
    EXPECT_EQ(fl->l_start, c.start) << c.name;
    EXPECT_EQ(fl->l_len, c.len) << c.name;
    EXPECT_EQ(fl->l_whence, SEEK_SET) << c.name;
    // Linux rejects open file description lock commands with EINVAL unless this field is 0.
    EXPECT_EQ(fl->l_pid, 0) << c.name;
    EXPECT_EQ(fl->l_type, F_WRLCK) << c.name;
  }
}

// Two opens of one file in one process conflict as two processes do.
TEST(FileBackendLocks, TwoDescriptorsConflict) {
  // Each open creates its own open file description. Classic fcntl locks belong to the process and
  // would not conflict here, so the refusals below need locks owned by the description.
  TempFile file;
  auto a = FileBackend::from_file(file.open());
  auto b = FileBackend::from_file(file.open());
  const LockRange header = LockRange::half_open(0, 320);

  ASSERT_TRUE(a->try_lock_range(header).value());
  EXPECT_FALSE(b->try_lock_range(header).value());
  EXPECT_FALSE(b->try_lock_shared_range(header).value());
  EXPECT_TRUE(b->query_lock_range(header).value());
  EXPECT_FALSE(a->query_lock_range(header).value());  // our own lock is no conflict
  // Disjoint ranges do not conflict.
  EXPECT_TRUE(b->try_lock_range(LockRange::half_open(320, 321)).value());

  ASSERT_TRUE(a->unlock_range(header));
  EXPECT_TRUE(b->try_lock_shared_range(header).value());
  EXPECT_TRUE(a->try_lock_shared_range(header).value());  // shared with shared
  // One byte is enough to conflict: b's shared lock still covers byte 0, so a cannot turn its own
  // shared lock there into an exclusive one.
  EXPECT_FALSE(a->try_lock_range(LockRange::half_open(0, 1)).value());
}

TEST(FileBackendLocks, OneEntryPerRangeAndCloseReleasesAll) {
  TempFile file;
  auto a = FileBackend::from_file(file.open());
  auto b = FileBackend::from_file(file.open());
  const LockRange writer = LockRange::half_open(uint64_t(1) << 62, (uint64_t(1) << 62) + 1);
  ASSERT_TRUE(a->lock_range(writer));
  // Locking a held range again adds no second entry, so the count stays at 1.
  ASSERT_TRUE(a->lock_range(writer));
  EXPECT_EQ(a->locked_range_count(), 1u);
  ASSERT_TRUE(a->lock_shared_range(LockRange::half_open(10, 20)));
  EXPECT_EQ(a->locked_range_count(), 2u);
  ASSERT_TRUE(a->unlock_range(LockRange::half_open(10, 20)));
  EXPECT_EQ(a->locked_range_count(), 1u);
  // Taken again so that close has both an exclusive and a shared range to release.
  ASSERT_TRUE(a->lock_shared_range(LockRange::half_open(10, 20)));

  EXPECT_FALSE(b->try_lock_range(writer).value());
  ASSERT_TRUE(a->close());
  EXPECT_EQ(a->locked_range_count(), 0u);
  EXPECT_TRUE(b->try_lock_range(writer).value());
  EXPECT_TRUE(b->try_lock_range(LockRange::half_open(10, 20)).value());
  // The backend is already closed, yet the error names the range; it is the text from the table
  // test behind an "I/O error: " prefix.
  auto bad = a->lock_range(LockRange::half_open(5, 5));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "I/O error: empty or unrepresentable lock range");
}

// Reads one byte from `fd`, waiting for it.
char read_byte(int fd) {
  // Stays 0 if the pipe is at its end, which matches neither letter the callers expect.
  char c = 0;
  EXPECT_EQ(::read(fd, &c, 1), 1);
  return c;
}

TEST(FileBackendLocks, AnotherProcessSeesTheLock) {
  TempFile file;
  auto parent = FileBackend::from_file(file.open());
  const LockRange header = LockRange::half_open(0, 320);
  ASSERT_TRUE(parent->lock_range(header));

  int to_parent[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: its own open of the file. Reports with exit codes and the pipe.
    ::close(to_parent[0]);
    // A descriptor inherited through fork shares the parent's open file description and so its
    // locks; only a fresh open can conflict with them.
    auto child = FileBackend::from_file(::open(file.path().c_str(), O_RDWR));
    auto tried = child->try_lock_range(header);
    // Each exit code marks the step that failed. _exit skips the exit handlers and stdio buffers
    // copied from the parent's test run.
    if (!tried || *tried) ::_exit(10);  // must be held by the parent
    auto query = child->query_lock_range(header);
    if (!query || !*query) ::_exit(11);
    if (::write(to_parent[1], "w", 1) != 1) ::_exit(12);  // about to wait
    if (!child->lock_range(header)) ::_exit(13);          // blocks until released
    if (::write(to_parent[1], "l", 1) != 1) ::_exit(14);
    ::_exit(0);
  }
  ::close(to_parent[1]);
  EXPECT_EQ(read_byte(to_parent[0]), 'w');
  // The child cannot have the lock while we hold it.
  struct pollfd pfd = {to_parent[0], POLLIN, 0};
  // The 'w' is sent just before the blocking call, so the 50 ms also give the child time to reach
  // it. A result of 0 means silence; a child that died would show up as a hangup, because the
  // parent has closed its own write end.
  EXPECT_EQ(::poll(&pfd, 1, 50), 0);
  // An explicit unlock is needed: the child still holds an inherited copy of the descriptor, which
  // would keep the lock alive if the parent merely closed its own.
  ASSERT_TRUE(parent->unlock_range(header));
  EXPECT_EQ(read_byte(to_parent[0]), 'l');
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(to_parent[0]);
}

// A seam that refuses range locks with one errno (for the first `times`
// calls, then passes through) and counts the calls.
class RefusingSyscalls final : public LockSyscalls {
 public:
  // Without a count the refusals practically never run out.
  RefusingSyscalls(int err, int times = std::numeric_limits<int>::max())
      : err_(err), left_(times) {}
  // Returns 0 or the errno itself, not -1. With times 3, calls one to three return err_ without
  // touching the kernel and the fourth reaches it.
  int fcntl_lock(int fd, int command, struct flock* lock) override {
    ++fcntl_calls;
    if (left_ > 0) {
      --left_;
      return err_;
    }
    return ::fcntl(fd, command, lock) == -1 ? errno : 0;
  }
  // Never refused, so the fallback takes a real lock that other descriptors run into.
  int flock(int fd, int operation) override {
    ++flock_calls;
    return ::flock(fd, operation) == -1 ? errno : 0;
  }
  std::atomic<int> fcntl_calls{0}, flock_calls{0};

 private:
  int err_;
  std::atomic<int> left_;
};

TEST(FileBackendLocks, RefusedRangeLocksFallBackForTheWholeFile) {
  for (int err : {EINVAL, ENOTSUP, EOPNOTSUPP}) {
    TempFile file;
    auto sys = std::make_shared<RefusingSyscalls>(err);
    auto a = FileBackend::from_file(file.open(), sys);
    // Both backends go through the same seam, so neither can get a range lock.
    auto b = FileBackend::from_file(file.open(), sys);
    ASSERT_TRUE(a->lock_range(LockRange::whole_file())) << err;
    EXPECT_TRUE(a->whole_file_locked());
    // The fallback is tracked by its own flag and adds no range entry.
    EXPECT_EQ(a->locked_range_count(), 0u);
    // The whole-file lock is held through the open file description too.
    EXPECT_FALSE(b->try_lock_range(LockRange::whole_file()).value()) << err;
    EXPECT_FALSE(b->try_lock_shared_range(LockRange::whole_file()).value()) << err;
    ASSERT_TRUE(a->unlock_range(LockRange::whole_file()));
    EXPECT_FALSE(a->whole_file_locked());
    EXPECT_TRUE(b->try_lock_shared_range(LockRange::whole_file()).value()) << err;
    EXPECT_TRUE(b->whole_file_locked());
    ASSERT_TRUE(b->close());
    EXPECT_FALSE(b->whole_file_locked());

    // Any other range reports the refusal as Unsupported.
    auto other = a->lock_range(LockRange::half_open(0, 320));
    // flock covers whole files only, so a range of 320 bytes has nothing to fall back to.
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().kind(), BackendError::Kind::Unsupported) << err;
    // The same refusal seen one layer up, where the backend error becomes a StorageError with its
    // own text.
    CheckedBackend checked(FileBackend::from_file(file.open(), sys));
    auto through = checked.try_lock_range(LockRange::half_open(0, 320));
    ASSERT_FALSE(through.has_value());
    EXPECT_EQ(through.error().kind(), StorageError::Kind::Unsupported) << err;
    EXPECT_EQ(through.error().to_string(), "The storage backend does not support this operation");
  }
}

TEST(FileBackendLocks, WouldBlockAndInterruptedCalls) {
  TempFile file;
  // EAGAIN from a non-blocking attempt: held elsewhere, not an error.
  auto busy = std::make_shared<RefusingSyscalls>(EAGAIN);
  auto a = FileBackend::from_file(file.open(), busy);
  // No one holds the file here; the answer false comes from the errno alone.
  EXPECT_FALSE(a->try_lock_range(LockRange::half_open(0, 1)).value());
  EXPECT_EQ(a->locked_range_count(), 0u);
  // From a blocking call it is an I/O error.
  auto blocking = a->lock_range(LockRange::half_open(0, 1));
  ASSERT_FALSE(blocking.has_value());
  EXPECT_EQ(blocking.error().kind(), BackendError::Kind::Io);
  EXPECT_EQ(blocking.error().io_error().kind(), IoErrorKind::WouldBlock);

  // EINTR is retried until the call goes through.
  auto interrupted = std::make_shared<RefusingSyscalls>(EINTR, 3);
  auto b = FileBackend::from_file(file.open(), interrupted);
  ASSERT_TRUE(b->lock_range(LockRange::half_open(0, 1)));
  // Three interrupted calls and the one that succeeded.
  EXPECT_EQ(interrupted->fcntl_calls, 4);
  EXPECT_EQ(b->locked_range_count(), 1u);
}

}  // namespace
}  // namespace velk
