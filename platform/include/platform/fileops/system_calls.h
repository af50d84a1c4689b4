// The system calls the file layers make, behind one interface so that tests can
// make any of them fail (or run code just before it) without touching the disk
// in odd ways. Every call behaves as the system call of its name: -1 and errno
// on failure.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace pw::platform {

// One enumerator per call, so that faults can be aimed at a call.
enum class SysOp {
  Open,
  Close,
  Stat,
  Mkdir,
  Rename,
  Unlink,
  Clone,
  CopyRange,
  Seek,
  Read,
  Write,
  Truncate,
  Chown,
  Chmod,
  Utimens,
  ListXattr,
  GetXattr,
  SetXattr,
  RemoveXattr,
  ReadLink,
  Symlink,
  Mknod,
  ReadDir,
  Advise,
  Statx,
  Version,
};

class SystemCalls {
 public:
  virtual ~SystemCalls() = default;

  int openat(int dirfd, const char* path, int flags, mode_t mode = 0);
  int close(int fd);
  // fstatat; an empty path with AT_EMPTY_PATH examines dirfd itself.
  int fstatat(int dirfd, const char* path, struct stat* st, int flags);
  // statx; what it reports passes through adjust_status first.
  int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* out);
  int mkdirat(int dirfd, const char* path, mode_t mode);
  int renameat2(int olddir, const char* oldpath, int newdir, const char* newpath, unsigned flags);
  int unlinkat(int dirfd, const char* path, int flags);
  // ioctl(dst, FICLONE, src).
  int ficlone(int dst, int src);
  // ioctl(fd, FS_IOC_GETVERSION): the inode's generation number, where the
  // file system keeps one (ENOTTY elsewhere).
  int get_version(int fd, uint32_t* generation);
  ssize_t copy_file_range(int in, off_t* in_off, int out, off_t* out_off, size_t len);
  off_t lseek(int fd, off_t offset, int whence);
  // posix_fadvise; returns the error number itself, 0 on success.
  int fadvise(int fd, off_t offset, off_t len, int advice);
  ssize_t pread(int fd, void* buf, size_t len, off_t offset);
  ssize_t pwrite(int fd, const void* buf, size_t len, off_t offset);
  int ftruncate(int fd, off_t len);
  int fchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags);
  int fchmod(int fd, mode_t mode);
  // fchmodat; with AT_SYMLINK_NOFOLLOW a final link is refused, never followed.
  int fchmodat(int dirfd, const char* path, mode_t mode, int flags);
  // A null path sets the times of the open descriptor dirfd (futimens).
  int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags);
  // The xattr calls take an open descriptor when path is null, else act on the
  // path without following a final link.
  ssize_t listxattr(int fd, const char* path, char* list, size_t size);
  ssize_t getxattr(int fd, const char* path, const char* name, void* value, size_t size);
  int setxattr(int fd, const char* path, const char* name, const void* value, size_t size,
               int flags);
  int removexattr(int fd, const char* path, const char* name);
  ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t size);
  int symlinkat(const char* target, int dirfd, const char* path);
  int mknodat(int dirfd, const char* path, mode_t mode, dev_t dev);
  // The names in an open folder, "." and ".." left out. The descriptor stays
  // open and owned by the caller. On failure: false and errno.
  bool read_dir(int dirfd, std::vector<std::string>& names);

 protected:
  // Called before every call. Returns 0 to let the call run, an errno value
  // that the call then fails with, or kPretend to skip the call and report
  // success (a file system that accepts a write and keeps nothing).
  virtual int intercept(SysOp) { return 0; }
  // Called after every successful statx with what it reports, which it may
  // change (a file that is another file than it seems, a file system that
  // records no birth time).
  virtual void adjust_status(const char* path, struct statx& status) {
    (void)path;
    (void)status;
  }

 public:
  static constexpr int kPretend = -1;
};

// The process-wide instance that only makes the real calls.
SystemCalls& real_system_calls();

// A descriptor opened through `sys`, closed through it when the holder goes.
// Not copied or moved.
class SystemFd {
 public:
  SystemFd(SystemCalls& sys, int fd) : sys_(sys), fd_(fd) {}
  ~SystemFd() {
    if (fd_ >= 0) sys_.close(fd_);
  }
  SystemFd(const SystemFd&) = delete;
  SystemFd& operator=(const SystemFd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  SystemCalls& sys_;
  int fd_;  // -1 when the open failed
};

// Fault injection for tests: fails chosen calls with chosen errno values, or
// runs a hook before them. Thread-safe.
class FaultySystemCalls : public SystemCalls {
 public:
  // The call `op` fails with `err` after `skip` successful calls of it, for
  // `times` calls (negative: for ever). `err` may be kPretend (not for ReadDir).
  void fail(SysOp op, int err, int skip = 0, int times = 1);
  // Runs `hook` before every call of `op` (before any fault of it is decided).
  void before(SysOp op, std::function<void()> hook);
  // Has `change` rewrite what every later successful statx reports, given
  // the path it was asked about (relative to its folder descriptor).
  void alter_status(std::function<void(const std::string& path, struct statx& status)> change);
  // How many times `op` was called (failed calls included).
  int calls(SysOp op) const;
  void clear();

 protected:
  int intercept(SysOp op) override;
  void adjust_status(const char* path, struct statx& status) override;

 private:
  struct Fault {
    SysOp op;
    int err;
    int skip;
    int times;
  };
  mutable std::mutex mutex_;  // guards the four members below; no other lock is taken under it
  std::vector<Fault> faults_;
  std::vector<std::pair<SysOp, std::function<void()>>> hooks_;
  std::vector<int> counts_;
  std::function<void(const std::string&, struct statx&)> alter_;
};

}  // namespace pw::platform
