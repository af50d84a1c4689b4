#include "platform/file_identity.h"

#include <errno.h>
#include <sys/sysmacros.h>

namespace pw::platform {
namespace {

constexpr unsigned kWanted = STATX_BASIC_STATS | STATX_BTIME;

struct timespec timeOf(const struct statx_timestamp& t) {
  return {static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

}  // namespace

FileStamp FileStamp::birthAt(int64_t nanoseconds) {
  int64_t seconds = nanoseconds / 1'000'000'000;
  int64_t rest = nanoseconds % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return {Kind::birth, seconds, static_cast<uint32_t>(rest)};
}

FileStamp FileStatus::change() const {
  return {FileStamp::Kind::change, static_cast<int64_t>(st.st_ctim.tv_sec),
          static_cast<uint32_t>(st.st_ctim.tv_nsec)};
}

bool FileStatus::carries(const FileStamp& stamp) const {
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
  if (sx.stx_mask & STATX_BTIME)
    s.birth = FileStamp{FileStamp::Kind::birth, static_cast<int64_t>(sx.stx_btime.tv_sec),
                        sx.stx_btime.tv_nsec};
  s.identity = {static_cast<uint64_t>(s.st.st_dev), static_cast<uint64_t>(s.st.st_ino),
                s.birth.value_or(s.change())};
  return s;
}

Result<FileStatus> fileStatus(const std::string& path, SystemCalls& sys, bool follow, int dirfd) {
  struct statx sx {};
  int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (path.empty()) flags |= AT_EMPTY_PATH;
  if (sys.statx(dirfd, path.c_str(), flags, kWanted, &sx) != 0)
    return std::unexpected(posixError(errno));
  return statusOf(sx);
}

}  // namespace pw::platform
