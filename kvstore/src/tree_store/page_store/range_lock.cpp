/*
 * Turns a byte range with included, excluded or open ends into a POSIX `struct flock` and applies
 * it as an open-file-description lock, either waiting or trying once. Both lock calls build the
 * struct first, so a range that cannot be expressed fails before any system call. They then share
 * one retry loop that sorts errno values into error kinds. System calls go through an interface
 * whose methods return 0 or the errno.
 */
#include "tree_store/page_store/range_lock.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "messages.h"

namespace velk {

namespace {

class SystemLockSyscalls final : public LockSyscalls {
 public:
  int fcntl_lock(int fd, int command, struct flock* lock) override {
    return ::fcntl(fd, command, lock) == -1 ? errno : 0;
  }
  int flock(int fd, int operation) override { return ::flock(fd, operation) == -1 ? errno : 0; }
};

constexpr uint64_t kTwo63 = uint64_t(1) << 63;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

IoError invalid(const char* text) { return IoError::with_message(IoErrorKind::InvalidInput, text); }

}  // namespace

std::shared_ptr<LockSyscalls> LockSyscalls::system() {
  static const auto instance = std::make_shared<SystemLockSyscalls>();
  return instance;
}

std::expected<struct flock, IoError> flock_struct(short lock_type, const LockRange& range) {
  uint64_t start = 0;
  switch (range.start.kind) {
    case LockBound::Kind::Included:
      start = range.start.value;
      break;
    case LockBound::Kind::Excluded:
      // Without this check the + 1 below would wrap to 0 and lock from the start of the file.
      if (range.start.value == kMax) return std::unexpected(invalid(msg::kEmptyLockRange));
      start = range.start.value + 1;
      break;
    case LockBound::Kind::Unbounded:
      start = 0;
      break;
  }

  struct flock fl = {};
  fl.l_type = lock_type;
  fl.l_whence = SEEK_SET;
  // Open-file-description lock commands require a zero pid; otherwise the kernel answers EINVAL.
  fl.l_pid = 0;
  if (range.end.kind == LockBound::Kind::Unbounded) {
    if (start >= kTwo63) return std::unexpected(invalid(msg::kUnrepresentableLockRange));
    fl.l_start = static_cast<off_t>(start);
    // Length 0 means through the end of the file, however far it grows.
    fl.l_len = 0;
    return fl;
  }
  uint64_t end = 0;
  if (range.end.kind == LockBound::Kind::Included) {
    if (range.end.value == kMax) return std::unexpected(invalid(msg::kEmptyLockRange));
    // `end` is exclusive: 3 to 9 included gives start 3, end 10, length 7.
    end = range.end.value + 1;
  } else {
    end = range.end.value;
  }
  // An empty range must not get through, since its length 0 would lock everything from `start` on.
  if (end < 1 || end > kTwo63 || end <= start)
    return std::unexpected(invalid(msg::kEmptyLockRange));
  // start < end <= 2^63; the length must still fit a signed 64-bit value.
  if (start >= kTwo63 || end - start >= kTwo63)
    return std::unexpected(invalid(msg::kUnrepresentableLockRange));
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(end - start);
  return fl;
}

std::expected<void, IoError> fcntl_lock_retrying(LockSyscalls& sys, int fd, int command,
                                                 struct flock& lock) {
  for (;;) {
    int err = sys.fcntl_lock(fd, command, &lock);
    if (err == 0) return {};
    // A signal interrupted the call before the lock was granted, so the same request is issued
    // again.
    if (err == EINTR) continue;
    if (err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP)
      return std::unexpected(IoError::os_with_kind(IoErrorKind::Unsupported, err));
    return std::unexpected(IoError::from_os(err));
  }
}

std::expected<void, IoError> set_lock_blocking(LockSyscalls& sys, int fd, bool exclusive,
                                               const LockRange& range) {
  auto fl = flock_struct(exclusive ? F_WRLCK : F_RDLCK, range);
  if (!fl) return std::unexpected(fl.error());
  return fcntl_lock_retrying(sys, fd, F_OFD_SETLKW, *fl);
}

std::expected<bool, IoError> set_lock(LockSyscalls& sys, int fd, bool exclusive,
                                      const LockRange& range) {
  auto fl = flock_struct(exclusive ? F_WRLCK : F_RDLCK, range);
  if (!fl) return std::unexpected(fl.error());
  auto done = fcntl_lock_retrying(sys, fd, F_OFD_SETLK, *fl);
  if (done) return true;
  auto code = done.error().os_code();
  // Another holder has a conflicting lock: an ordinary false, not an error. Either code may report
  // it under POSIX.
  if (code && (*code == EACCES || *code == EAGAIN)) return false;
  return std::unexpected(done.error());
}

IoError unsupported_locks() {
  return IoError::with_message(IoErrorKind::Unsupported, msg::kNoRangeLocks);
}

}  // namespace velk
