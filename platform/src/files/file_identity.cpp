/*
 * Turns a statx result into an ordinary stat plus an identity meant to tell an item from a later
 * one that reuses its inode number. The identity is device, inode and a stamp: the birth time
 * where the file system reports one, else the change time. In the second case size, modification
 * time and, for regular files and directories, the generation number are added as traits.
 * fileStatus makes the call, statusOf converts, and generationOf supplies the number that statx
 * does not.
 */
#include "platform/file_identity.h"

#include <errno.h>
#include <sys/sysmacros.h>

namespace pw::platform {
namespace {

constexpr unsigned kWanted = STATX_BASIC_STATS | STATX_BTIME;

struct timespec timeOf(const struct statx_timestamp& t) {
  return {static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

// The generation number of the item `st` describes, read through a
// descriptor of its own; none when it cannot be opened, is another item by
// now, or its file system keeps no such number.
std::optional<uint32_t> generationOf(const std::string& path, SystemCalls& sys, bool follow,
                                     int dirfd, const struct stat& st) {
  // An empty path means `dirfd` is the item itself. It belongs to the caller, so only a descriptor
  // opened here is closed at the end.
  int fd = dirfd;
  if (!path.empty()) {
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
    fd = sys.openat(dirfd, path.c_str(), flags);
    if (fd < 0) return std::nullopt;
  }
  std::optional<uint32_t> generation;
  struct stat opened;
  uint32_t value = 0;
  // The path may name something else since the statx call; device and inode must match before the
  // number is believed.
  if (sys.fstatat(fd, "", &opened, AT_EMPTY_PATH) == 0 && opened.st_dev == st.st_dev &&
      opened.st_ino == st.st_ino && sys.get_version(fd, &value) == 0)
    generation = value;
  if (fd != dirfd) sys.close(fd);
  return generation;
}

}  // namespace

FileStamp FileStamp::birthAt(int64_t nanoseconds) {
  int64_t seconds = nanoseconds / 1'000'000'000;
  int64_t rest = nanoseconds % 1'000'000'000;
  // Division rounds towards zero, but the nanoseconds must not be negative: -1 gives 0 and -1,
  // corrected to second -1 and 999,999,999.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return {Kind::birth, seconds, static_cast<uint32_t>(rest)};
}

bool FileTraits::indistinct(const FileStamp& change) const {
  // Zero nanoseconds in both times suggest a clock of whole seconds, where two changes within one
  // second look alike, and no generation number is there to separate them.
  return !generation && change.nanos == 0 && modifiedNanos == 0;
}

FileStamp FileStatus::change() const {
  return {FileStamp::Kind::change, static_cast<int64_t>(st.st_ctim.tv_sec),
          static_cast<uint32_t>(st.st_ctim.tv_nsec)};
}

bool FileStatus::carries(const FileStamp& stamp) const {
  // With no birth time known, the empty optional equals no stamp, so the answer is false.
  if (stamp.kind == FileStamp::Kind::birth) return birth == stamp;
  return change() == stamp;
}

FileStatus statusOf(const struct statx& sx) {
  FileStatus s;
  s.st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  s.st.st_ino = sx.stx_ino;
  s.st.st_mode = sx.stx_mode;
  s.st.st_nlink = sx.stx_nlink;
  s.st.st_uid = sx.stx_uid;
  s.st.st_gid = sx.stx_gid;
  s.st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  s.st.st_size = static_cast<off_t>(sx.stx_size);
  s.st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
  s.st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  s.st.st_atim = timeOf(sx.stx_atime);
  s.st.st_mtim = timeOf(sx.stx_mtime);
  s.st.st_ctim = timeOf(sx.stx_ctime);
  // Without this bit the birth field holds no usable time.
  if (sx.stx_mask & STATX_BTIME)
    s.birth = FileStamp{FileStamp::Kind::birth, static_cast<int64_t>(sx.stx_btime.tv_sec),
                        sx.stx_btime.tv_nsec};
  s.identity = {static_cast<uint64_t>(s.st.st_dev), static_cast<uint64_t>(s.st.st_ino),
                s.birth.value_or(s.change()), std::nullopt};
  if (!s.birth)
    s.identity.traits = FileTraits{sx.stx_size, static_cast<int64_t>(sx.stx_mtime.tv_sec),
                                   sx.stx_mtime.tv_nsec, std::nullopt};
  return s;
}

Result<FileStatus> fileStatus(const std::string& path, SystemCalls& sys, bool follow, int dirfd) {
  struct statx sx {};
  int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (path.empty()) flags |= AT_EMPTY_PATH;
  if (sys.statx(dirfd, path.c_str(), flags, kWanted, &sx) != 0)
    return std::unexpected(posixError(errno));
  FileStatus s = statusOf(sx);
  // Other kinds are left unopened, since opening a device can have effects of its own. Traits
  // exist only without a birth time.
  if (s.identity.traits && (S_ISREG(s.st.st_mode) || S_ISDIR(s.st.st_mode)))
    s.identity.traits->generation = generationOf(path, sys, follow, dirfd, s.st);
  return s;
}

}  // namespace pw::platform
