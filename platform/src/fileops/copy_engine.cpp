#include "platform/fileops/copy_engine.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace pw::platform {
namespace {

// Errors after which a clone or a kernel copy is simply not possible here and
// the next way down is taken.
bool not_possible(int err) {
  return err == EOPNOTSUPP || err == ENOTSUP || err == ENOTTY || err == EXDEV || err == EINVAL ||
         err == ENOSYS || err == EPERM || err == EBADF || err == ETXTBSY;
}

// Metadata the destination cannot hold or we may not set: passed over, as cp -a does.
bool metadata_refused(int err) {
  return err == EOPNOTSUPP || err == ENOTSUP || err == EPERM || err == EACCES || err == EINVAL;
}

using Fd = SystemFd;

std::pair<std::string, std::string> split(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

class Copier {
 public:
  Copier(SystemCalls& sys, CopyObserver* observer) : sys_(sys), observer_(observer) {}

  std::expected<std::vector<CopiedEntry>, Error> run(const std::string& source,
                                                     const std::string& destination) {
    auto [src_dir, src_name] = split(source);
    auto [dst_dir, dst_name] = split(destination);
    Fd sdir(sys_, sys_.openat(AT_FDCWD, src_dir.c_str(), O_PATH | O_DIRECTORY));
    if (!sdir.ok()) return fail(errno);
    Fd ddir(sys_, sys_.openat(AT_FDCWD, dst_dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (!ddir.ok()) return fail(errno);
    struct stat st;
    if (sys_.fstatat(sdir.get(), src_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(errno);
    root_device_ = st.st_dev;
    if (!copy_entry(sdir.get(), src_name, ddir.get(), dst_name, st, "")) return fail(error_);
    return std::move(entries_);
  }

 private:
  std::unexpected<Error> fail(int err) { return std::unexpected(posixError(err)); }
  bool error(int err) {
    error_ = err;
    return false;
  }
  bool stopped() { return error(ECANCELED); }

  void record(const std::string& relative, const struct stat& st) {
    entries_.push_back({relative, st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim});
  }

  bool copy_entry(int sdir, const std::string& name, int ddir, const std::string& dname,
                  const struct stat& st, const std::string& relative) {
    if (observer_ && !observer_->proceed()) return stopped();
    switch (st.st_mode & S_IFMT) {
      case S_IFREG:
        return copy_file(sdir, name, ddir, dname, relative);
      case S_IFDIR:
        return copy_folder(sdir, name, ddir, dname, relative);
      case S_IFLNK:
        return copy_link(sdir, name, ddir, dname, st, relative);
      case S_IFIFO:
        return copy_fifo(ddir, dname, st, relative);
      default:
        return error(ENOTSUP);
    }
  }

  bool copy_file(int sdir, const std::string& name, int ddir, const std::string& dname,
                 const std::string& relative) {
    Fd in(sys_, sys_.openat(sdir, name.c_str(), O_RDONLY | O_NOFOLLOW));
    if (!in.ok()) return error(errno);
    struct stat st;
    if (sys_.fstatat(in.get(), "", &st, AT_EMPTY_PATH) != 0) return error(errno);
    if (!S_ISREG(st.st_mode)) return error(EAGAIN);  // swapped for something else under us
    record(relative, st);
    Fd out(sys_, sys_.openat(ddir, dname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (!out.ok()) return error(errno);
    if (observer_) observer_->file_started(st.st_size);
    if (!copy_data(in.get(), out.get(), st.st_size, static_cast<off_t>(st.st_blocks) * 512))
      return false;
    return set_metadata(out.get(), in.get(), st);
  }

  // `allocated` is the space the source takes on its disk: when that covers
  // its size it has no holes worth looking for.
  bool copy_data(int in, int out, off_t size, off_t allocated) {
    if (size > 0 && clone_) {
      if (sys_.ficlone(out, in) == 0) {
        if (observer_ && !observer_->progress(size)) return stopped();
        return true;
      }
      if (!not_possible(errno)) return error(errno);
      clone_ = false;  // not between these two file systems; not tried again
    }
    // Read ahead as far as the system allows; a refusal changes nothing.
    (void)sys_.fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    bool sparse = allocated < size;
    int64_t done = 0;
    off_t pos = 0, end = 0;
    while (pos < size) {
      off_t data = sparse ? sys_.lseek(in, pos, SEEK_DATA) : pos;
      if (data < 0) {
        if (errno == ENXIO) break;  // only a hole is left
        if (errno != EINVAL && errno != EOPNOTSUPP) return error(errno);
        data = pos;  // no hole support: all of it is data
      }
      off_t hole = sparse && data < size ? sys_.lseek(in, data, SEEK_HOLE) : size;
      if (hole < 0 || hole > size) hole = size;
      off_t at = data;
      while (at < hole) {
        size_t len = static_cast<size_t>(std::min<int64_t>(kCopyChunk, hole - at));
        ssize_t n = copy_range(in, out, at, len);
        if (n < 0) return false;
        if (n == 0) {  // the file shrank under us; the caller's checks see it
          pos = size;
          break;
        }
        at += n;
        done += n;
        end = std::max(end, at);
        if (observer_ && !observer_->progress(done)) return stopped();
      }
      pos = std::max(pos, hole);
    }
    // A trailing hole (or a file that shrank) still needs its length.
    if (end != size && sys_.ftruncate(out, size) != 0) return error(errno);
    return true;
  }

  // Copies up to len bytes at offset `at`; the same offset on both sides keeps holes.
  ssize_t copy_range(int in, int out, off_t at, size_t len) {
    if (kernel_copy_) {
      off_t in_off = at, out_off = at;
      ssize_t n = sys_.copy_file_range(in, &in_off, out, &out_off, len);
      if (n >= 0) return n;
      if (!not_possible(errno)) return error(errno), -1;
      kernel_copy_ = false;
    }
    if (!buffer_) buffer_ = std::make_unique<char[]>(kBuffer);
    size_t total = 0;
    while (total < len) {
      size_t want = std::min(kBuffer, len - total);
      ssize_t r = sys_.pread(in, buffer_.get(), want, at + static_cast<off_t>(total));
      if (r < 0) {
        if (errno == EINTR) continue;
        return error(errno), -1;
      }
      if (r == 0) break;
      for (ssize_t w = 0; w < r;) {
        ssize_t k = sys_.pwrite(out, buffer_.get() + w, static_cast<size_t>(r - w),
                                at + static_cast<off_t>(total) + w);
        if (k < 0) {
          if (errno == EINTR) continue;
          return error(errno), -1;
        }
        w += k;
      }
      total += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(total);
  }

  bool copy_folder(int sdir, const std::string& name, int ddir, const std::string& dname,
                   const std::string& relative) {
    Fd in(sys_, sys_.openat(sdir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!in.ok()) return error(errno);
    struct stat st;
    if (sys_.fstatat(in.get(), "", &st, AT_EMPTY_PATH) != 0) return error(errno);
    record(relative, st);
    if (sys_.mkdirat(ddir, dname.c_str(), 0700) != 0) return error(errno);
    Fd out(sys_, sys_.openat(ddir, dname.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!out.ok()) return error(errno);
    // Another file system mounted here: the folder is made, its contents left alone.
    if (st.st_dev == root_device_) {
      std::vector<std::string> names;
      if (!sys_.read_dir(in.get(), names)) return error(errno);
      std::sort(names.begin(), names.end());
      for (const auto& child : names) {
        struct stat cst;
        if (sys_.fstatat(in.get(), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // gone since the listing
          return error(errno);
        }
        std::string rel = relative.empty() ? child : relative + "/" + child;
        if (!copy_entry(in.get(), child, out.get(), child, cst, rel)) return false;
      }
    }
    return set_metadata(out.get(), in.get(), st);
  }

  bool copy_link(int sdir, const std::string& name, int ddir, const std::string& dname,
                 const struct stat& st, const std::string& relative) {
    std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
    for (;;) {
      ssize_t n = sys_.readlinkat(sdir, name.c_str(), target.data(), target.size());
      if (n < 0) return error(errno);
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // the link grew since it was examined
    }
    record(relative, st);
    if (sys_.symlinkat(target.c_str(), ddir, dname.c_str()) != 0) return error(errno);
    if (sys_.fchownat(ddir, dname.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 &&
        !metadata_refused(errno))
      return error(errno);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (sys_.utimensat(ddir, dname.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 &&
        !metadata_refused(errno))
      return error(errno);
    return true;
  }

  bool copy_fifo(int ddir, const std::string& dname, const struct stat& st,
                 const std::string& relative) {
    record(relative, st);
    if (sys_.mknodat(ddir, dname.c_str(), S_IFIFO | 0600, 0) != 0) return error(errno);
    // Opening a fifo for reading without blocking succeeds at once, writer or not.
    Fd out(sys_, sys_.openat(ddir, dname.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    if (!out.ok()) return error(errno);
    return set_metadata(out.get(), -1, st);
  }

  // Owner, extended attributes, mode, then times (last, since the others
  // would change them). `from` is the source's descriptor, or -1.
  bool set_metadata(int to, int from, const struct stat& st) {
    if (sys_.fchownat(to, "", st.st_uid, st.st_gid, AT_EMPTY_PATH) != 0 && !metadata_refused(errno))
      return error(errno);
    if (from >= 0 && !copy_xattrs(from, to)) return false;
    if (sys_.fchmod(to, st.st_mode & 07777) != 0) return error(errno);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (sys_.utimensat(to, nullptr, times, 0) != 0) return error(errno);
    return true;
  }

  bool copy_xattrs(int from, int to) {
    ssize_t len = sys_.listxattr(from, nullptr, nullptr, 0);
    if (len < 0) return metadata_refused(errno) ? true : error(errno);
    std::string names(static_cast<size_t>(len), '\0');
    len = len == 0 ? 0 : sys_.listxattr(from, nullptr, names.data(), names.size());
    if (len < 0) return error(errno == ERANGE ? EAGAIN : errno);
    names.resize(static_cast<size_t>(len));
    std::string value;
    for (size_t i = 0; i < names.size();) {
      std::string name(names.c_str() + i);
      i += name.size() + 1;
      if (name.empty()) continue;
      ssize_t size = sys_.getxattr(from, nullptr, name.c_str(), nullptr, 0);
      if (size < 0) {
        if (errno == ENODATA) continue;  // removed since the listing
        return error(errno);
      }
      value.resize(static_cast<size_t>(size));
      size = size == 0 ? 0 : sys_.getxattr(from, nullptr, name.c_str(), value.data(), value.size());
      if (size < 0) return error(errno == ERANGE ? EAGAIN : errno);
      if (sys_.setxattr(to, nullptr, name.c_str(), value.data(), static_cast<size_t>(size), 0) !=
              0 &&
          !metadata_refused(errno))
        return error(errno);
    }
    return true;
  }

  static constexpr size_t kBuffer = size_t{1} << 20;
  SystemCalls& sys_;
  CopyObserver* observer_;
  dev_t root_device_ = 0;
  bool clone_ = true;        // false once FICLONE proved impossible here
  bool kernel_copy_ = true;  // false once copy_file_range proved impossible here
  std::unique_ptr<char[]> buffer_;
  std::vector<CopiedEntry> entries_;
  int error_ = 0;
};

// Removes `name` in `dirfd` and everything below it, following no links and
// never entering a folder of another file system than `device` (one mounted
// inside stays, and so does the folder that holds it). A folder of our own
// that we may not list or empty (read-only, as copies of discs, archives and
// caches are) is made ours to empty first; anyone else's is left as it is and
// its removal fails.
bool remove_at(SystemCalls& sys, int dirfd, const std::string& name, int& err,
               std::optional<dev_t> device = std::nullopt) {
  auto failed = [&](int e) {
    err = e;
    return false;
  };
  struct stat st;
  if (sys.fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || failed(errno);
  if (!device) device = st.st_dev;
  if (S_ISDIR(st.st_mode)) {
    if (st.st_dev != *device) return failed(EXDEV);
    const uid_t self = ::geteuid();
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    int fd = sys.openat(dirfd, name.c_str(), flags);
    // Not even listable: opened up by name, a link refused rather than followed.
    if (fd < 0 && errno == EACCES && st.st_uid == self) {
      if (sys.fchmodat(dirfd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) !=
          0)
        return failed(EACCES);
      fd = sys.openat(dirfd, name.c_str(), flags);
    }
    Fd dir(sys, fd);
    if (!dir.ok()) return failed(errno);
    // What was opened decides: it may not be the folder examined a moment ago.
    struct stat opened;
    if (sys.fstatat(dir.get(), "", &opened, AT_EMPTY_PATH) != 0) return failed(errno);
    if (opened.st_dev != *device) return failed(EXDEV);
    if (opened.st_uid == self && (opened.st_mode & S_IRWXU) != S_IRWXU &&
        sys.fchmod(dir.get(), (opened.st_mode & 07777) | S_IRWXU) != 0)
      return failed(errno);
    std::vector<std::string> names;
    if (!sys.read_dir(dir.get(), names)) return failed(errno);
    for (const auto& child : names)
      if (!remove_at(sys, dir.get(), child, err, device)) return false;
  }
  if (sys.unlinkat(dirfd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
      errno != ENOENT)
    return failed(errno);
  return true;
}

}  // namespace

std::expected<std::vector<CopiedEntry>, Error> copy_tree(const std::string& source,
                                                         const std::string& destination,
                                                         CopyObserver* observer, SystemCalls& sys) {
  return Copier(sys, observer).run(source, destination);
}

std::expected<void, Error> remove_tree(const std::string& path, SystemCalls& sys) {
  auto [dir, name] = split(path);
  Fd parent(sys, sys.openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (!parent.ok()) {
    if (errno == ENOENT) return {};
    return std::unexpected(posixError(errno));
  }
  return remove_tree_at(parent.get(), name, sys);
}

std::expected<void, Error> remove_tree_at(int dirfd, const std::string& name, SystemCalls& sys) {
  int err = 0;
  if (!remove_at(sys, dirfd, name, err)) return std::unexpected(posixError(err));
  return {};
}

std::expected<size_t, Error> remove_copied(const std::string& source,
                                           const std::vector<CopiedEntry>& entries,
                                           SystemCalls& sys) {
  size_t kept = 0;
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    std::string path = e->relative.empty() ? source : source + "/" + e->relative;
    struct stat st;
    if (sys.fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(posixError(errno));
    }
    bool folder = S_ISDIR(e->mode);
    bool same = st.st_dev == e->device && st.st_ino == e->inode &&
                (st.st_mode & S_IFMT) == (e->mode & S_IFMT);
    if (same && !folder)
      same = st.st_size == e->size && st.st_mtim.tv_sec == e->mtime.tv_sec &&
             st.st_mtim.tv_nsec == e->mtime.tv_nsec;
    if (!same) {
      ++kept;
      continue;
    }
    if (sys.unlinkat(AT_FDCWD, path.c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
      if (errno == ENOENT) continue;
      if (folder && (errno == ENOTEMPTY || errno == EEXIST || errno == EBUSY)) {
        ++kept;  // something inside stayed or is new, or another file system is mounted there
        continue;
      }
      return std::unexpected(posixError(errno));
    }
  }
  return kept;
}

}  // namespace pw::platform
