// Byte-range locks on open file descriptions (F_OFD_SETLK, F_OFD_SETLKW,
// F_OFD_GETLK, l_pid 0), with flock(2) as the whole-file fallback. Such locks
// belong to the open of the file, not to the process: two opens of one file in
// one process conflict as two processes do.
//
// The system calls go through `LockSyscalls`, a seam that tests replace to
// make them fail (EINVAL, ENOTSUP, EAGAIN) without a file system that refuses
// range locks.
#pragma once

#include <fcntl.h>

#include <expected>
#include <memory>

#include "tree_store/page_store/backends.h"
#include "velk/error.h"

namespace velk {

class LockSyscalls {
 public:
  virtual ~LockSyscalls() = default;
  // fcntl(fd, command, lock): 0 on success, else the errno value.
  virtual int fcntl_lock(int fd, int command, struct flock* lock) = 0;
  // flock(fd, operation): 0 on success, else the errno value.
  virtual int flock(int fd, int operation) = 0;

  // The real calls; shared by every file backend.
  static std::shared_ptr<LockSyscalls> system();
};

// A `struct flock` of `lock_type` over `range` (l_whence SEEK_SET, l_pid 0).
// An empty or unrepresentable range is an InvalidInput error with the texts
// "empty or unrepresentable lock range" or "unrepresentable lock range".
std::expected<struct flock, IoError> flock_struct(short lock_type, const LockRange& range);

// Issues a lock command, again after EINTR without limit. EINVAL, ENOTSUP and
// EOPNOTSUPP become an Unsupported error wrapping the OS error; any other
// error is returned as it is.
std::expected<void, IoError> fcntl_lock_retrying(LockSyscalls& sys, int fd, int command,
                                                 struct flock& lock);

// F_OFD_SETLKW: waits for an exclusive (F_WRLCK) or shared (F_RDLCK) lock.
std::expected<void, IoError> set_lock_blocking(LockSyscalls& sys, int fd, bool exclusive,
                                               const LockRange& range);

// F_OFD_SETLK: true when acquired, false when another holder conflicts
// (EACCES or EAGAIN).
std::expected<bool, IoError> set_lock(LockSyscalls& sys, int fd, bool exclusive,
                                      const LockRange& range);

// "byte-range locks are not supported on this platform", kind Unsupported.
IoError unsupported_locks();

}  // namespace velk
