/*
 * Forwards file operations to the kernel, with a point before each one where a subclass can step
 * in. Every wrapper asks intercept() first and then makes the real call, fails with a chosen errno
 * or pretends success. FaultySystemCalls uses this to count calls, run hooks and inject faults,
 * with its state guarded by one mutex. Code that takes a SystemCalls reference can so be driven
 * through error paths that are hard to provoke on a real disk.
 */
#include "platform/fileops/system_calls.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/error.h"

namespace pw::platform {

// Returns from the enclosing function unless intercept() gives 0. kPretend yields 0 without a
// kernel call; any other value becomes errno along with the `failed` result.
#define PW_INTERCEPT(op, failed)             \
  if (int err_ = intercept(op); err_ != 0) { \
    if (err_ == kPretend) return 0;          \
    errno = err_;                            \
    return failed;                           \
  }

int SystemCalls::openat(int dirfd, const char* path, int flags, mode_t mode) {
  PW_INTERCEPT(SysOp::Open, -1);
  // O_CLOEXEC is added for every caller, so descriptors do not leak into programs started by exec.
  return ::openat(dirfd, path, flags | O_CLOEXEC, mode);
}

int SystemCalls::close(int fd) {
  PW_INTERCEPT(SysOp::Close, -1);
  return ::close(fd);
}

int SystemCalls::fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  PW_INTERCEPT(SysOp::Stat, -1);
  return ::fstatat(dirfd, path, st, flags);
}

int SystemCalls::statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* out) {
  PW_INTERCEPT(SysOp::Statx, -1);
  if (::statx(dirfd, path, flags, mask, out) != 0) return -1;
  // Runs only after a successful call, so there is a filled status to change.
  adjust_status(path, *out);
  return 0;
}

int SystemCalls::mkdirat(int dirfd, const char* path, mode_t mode) {
  PW_INTERCEPT(SysOp::Mkdir, -1);
  return ::mkdirat(dirfd, path, mode);
}

int SystemCalls::renameat2(int olddir, const char* oldpath, int newdir, const char* newpath,
                           unsigned flags) {
  PW_INTERCEPT(SysOp::Rename, -1);
  return ::renameat2(olddir, oldpath, newdir, newpath, flags);
}

int SystemCalls::unlinkat(int dirfd, const char* path, int flags) {
  PW_INTERCEPT(SysOp::Unlink, -1);
  return ::unlinkat(dirfd, path, flags);
}

int SystemCalls::ficlone(int dst, int src) {
  PW_INTERCEPT(SysOp::Clone, -1);
  // The ioctl is issued on the destination, with the source as its argument.
  return ::ioctl(dst, FICLONE, src);
}

int SystemCalls::get_version(int fd, uint32_t* generation) {
  PW_INTERCEPT(SysOp::Version, -1);
  int value = 0;  // the kernel writes an int, whatever the request's size says
  if (::ioctl(fd, FS_IOC_GETVERSION, &value) != 0) return -1;
  *generation = static_cast<uint32_t>(value);
  return 0;
}

ssize_t SystemCalls::copy_file_range(int in, off_t* in_off, int out, off_t* out_off, size_t len) {
  PW_INTERCEPT(SysOp::CopyRange, -1);
  return ::copy_file_range(in, in_off, out, out_off, len, 0);
}

off_t SystemCalls::lseek(int fd, off_t offset, int whence) {
  PW_INTERCEPT(SysOp::Seek, -1);
  return ::lseek(fd, offset, whence);
}

int SystemCalls::fadvise(int fd, off_t offset, off_t len, int advice) {
  // posix_fadvise returns the error number and leaves errno alone, so the macro's -1 would break
  // that convention.
  if (int err = intercept(SysOp::Advise); err != 0) return err == kPretend ? 0 : err;
  return ::posix_fadvise(fd, offset, len, advice);
}

ssize_t SystemCalls::pread(int fd, void* buf, size_t len, off_t offset) {
  PW_INTERCEPT(SysOp::Read, -1);
  return ::pread(fd, buf, len, offset);
}

ssize_t SystemCalls::pwrite(int fd, const void* buf, size_t len, off_t offset) {
  PW_INTERCEPT(SysOp::Write, -1);
  return ::pwrite(fd, buf, len, offset);
}

int SystemCalls::ftruncate(int fd, off_t len) {
  PW_INTERCEPT(SysOp::Truncate, -1);
  return ::ftruncate(fd, len);
}

int SystemCalls::fchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags) {
  PW_INTERCEPT(SysOp::Chown, -1);
  return ::fchownat(dirfd, path, uid, gid, flags);
}

int SystemCalls::fchmod(int fd, mode_t mode) {
  PW_INTERCEPT(SysOp::Chmod, -1);
  return ::fchmod(fd, mode);
}

int SystemCalls::fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  PW_INTERCEPT(SysOp::Chmod, -1);
  return ::fchmodat(dirfd, path, mode, flags);
}

int SystemCalls::utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  PW_INTERCEPT(SysOp::Utimens, -1);
  // A null path means the descriptor itself is the target; `flags` then plays no part.
  return path ? ::utimensat(dirfd, path, times, flags) : ::futimens(dirfd, times);
}

ssize_t SystemCalls::listxattr(int fd, const char* path, char* list, size_t size) {
  PW_INTERCEPT(SysOp::ListXattr, -1);
  // The attribute wrappers share one rule: with a path `fd` is ignored and a final symbolic link
  // is not followed, without one the descriptor is used.
  return path ? ::llistxattr(path, list, size) : ::flistxattr(fd, list, size);
}

ssize_t SystemCalls::getxattr(int fd, const char* path, const char* name, void* value,
                              size_t size) {
  PW_INTERCEPT(SysOp::GetXattr, -1);
  return path ? ::lgetxattr(path, name, value, size) : ::fgetxattr(fd, name, value, size);
}

int SystemCalls::setxattr(int fd, const char* path, const char* name, const void* value,
                          size_t size, int flags) {
  PW_INTERCEPT(SysOp::SetXattr, -1);
  return path ? ::lsetxattr(path, name, value, size, flags)
              : ::fsetxattr(fd, name, value, size, flags);
}

int SystemCalls::removexattr(int fd, const char* path, const char* name) {
  PW_INTERCEPT(SysOp::RemoveXattr, -1);
  return path ? ::lremovexattr(path, name) : ::fremovexattr(fd, name);
}

ssize_t SystemCalls::readlinkat(int dirfd, const char* path, char* buf, size_t size) {
  PW_INTERCEPT(SysOp::ReadLink, -1);
  // The kernel adds no terminating zero; the returned count is the only mark of the end.
  return ::readlinkat(dirfd, path, buf, size);
}

int SystemCalls::symlinkat(const char* target, int dirfd, const char* path) {
  PW_INTERCEPT(SysOp::Symlink, -1);
  return ::symlinkat(target, dirfd, path);
}

int SystemCalls::mknodat(int dirfd, const char* path, mode_t mode, dev_t dev) {
  PW_INTERCEPT(SysOp::Mknod, -1);
  return ::mknodat(dirfd, path, mode, dev);
}

// Lists the names without "." and "..", in whatever order the file system gives. On failure
// `names` may be untouched or hold part of the list.
bool SystemCalls::read_dir(int dirfd, std::vector<std::string>& names) {
  PW_INTERCEPT(SysOp::ReadDir, false);
  // fdopendir takes the descriptor over, so it gets a duplicate of its own.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Opening "." anew gives the listing its own read position; one made by dup would share and move
  // that of `dirfd`.
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  names.clear();
  // readdir returns null both at the end and on error, and only errno tells them apart, so it has
  // to start at zero.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  // Saved before closedir, which may overwrite it.
  int err = errno;
  ::closedir(dir);
  errno = err;
  return err == 0;
}

#undef PW_INTERCEPT

SystemCalls& real_system_calls() {
  static SystemCalls calls;
  return calls;
}

// Lets `skip` matching calls through and then fails `times` of them; a negative `times` never runs
// out. With skip 2 and times 1 the first two calls pass, the third fails and the fourth passes
// again.
void FaultySystemCalls::fail(SysOp op, int err, int skip, int times) {
  std::lock_guard lock(mutex_);
  faults_.push_back({op, err, skip, times});
}

void FaultySystemCalls::before(SysOp op, std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hooks_.emplace_back(op, std::move(hook));
}

void FaultySystemCalls::alter_status(
    std::function<void(const std::string& path, struct statx& status)> change) {
  std::lock_guard lock(mutex_);
  alter_ = std::move(change);
}

void FaultySystemCalls::adjust_status(const char* path, struct statx& status) {
  std::function<void(const std::string&, struct statx&)> change;
  {
    // The function is copied under the lock and called outside it, so it may use this object
    // without deadlock.
    std::lock_guard lock(mutex_);
    change = alter_;
  }
  if (change) change(path ? path : "", status);
}

int FaultySystemCalls::calls(SysOp op) const {
  std::lock_guard lock(mutex_);
  auto i = static_cast<size_t>(op);
  // The counters grow on demand, so an operation not seen yet has no slot and counts as 0.
  return i < counts_.size() ? counts_[i] : 0;
}

void FaultySystemCalls::clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  hooks_.clear();
  counts_.clear();
  alter_ = nullptr;
}

// Counts the call, runs the hooks for it and then looks for a fault, in that order. Calls that end
// up failing are counted too.
int FaultySystemCalls::intercept(SysOp op) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mutex_);
    auto i = static_cast<size_t>(op);
    if (counts_.size() <= i) counts_.resize(i + 1);
    ++counts_[i];
    for (auto& [hop, hook] : hooks_)
      if (hop == op) run.push_back(hook);
  }
  // The lock is released here, so a hook may call fail() or make system calls; a fault it adds
  // already applies to the current call. A hook that makes the same operation is entered again.
  for (auto& hook : run) hook();
  std::lock_guard lock(mutex_);
  for (auto& f : faults_) {
    if (f.op != op || f.times == 0) continue;
    // A skipping fault does not end the search, so a later one for the same operation can still
    // strike on this call.
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    if (f.times > 0) --f.times;
    // The first fault that strikes ends the search; those behind it keep their counters unchanged.
    return f.err;
  }
  return 0;
}

}  // namespace pw::platform
