#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string_view>

#include "base/private_folder.h"

namespace pw::platform {

namespace {

// What replaceFile puts between a file's name and the six characters of its
// temporary.
constexpr std::string_view kTemporaryMark = ".tmp-";

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether `name` is what replaceFile names a temporary of the file `base`,
// now or in earlier versions (see removeLeftoverTemporaries).
bool namesTemporaryOf(std::string_view name, std::string_view base) {
  if (!name.starts_with(base)) return false;
  std::string_view rest = name.substr(base.size());
  const bool current = rest.starts_with(kTemporaryMark);
  if (!current && !rest.starts_with('.')) return false;
  std::string_view random = rest.substr(current ? kTemporaryMark.size() : 1);
  if (random.size() != 6 || !std::all_of(random.begin(), random.end(), isAsciiAlnum)) return false;
  return current || std::any_of(random.begin(), random.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// Whether `name` in the folder `dir` (AT_FDCWD: the current one) still
// names the file whose status is `open`.
bool stillNamed(int dir, const std::string& name, const struct stat& open) {
  struct stat named {};
  return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

Result<std::vector<uint8_t>> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fileError(errno, FileAccess::read));
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(fileError(err, FileAccess::read));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

Result<void> makePrivateFolders(const std::string& path) {
  if (auto made = make_private_folders(path); !made)
    return std::unexpected(fileError(made.error(), FileAccess::write));
  return {};
}

Result<void> replaceFile(const std::string& path, std::span<const uint8_t> bytes, mode_t mode) {
  std::string temp;
  int fd = -1;
  for (int attempt = 1;; ++attempt) {
    temp = path + std::string(kTemporaryMark) + "XXXXXX";
    fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(fileError(errno, FileAccess::write));
    // A sweep of leftovers may have taken the new file in the instant before
    // it was locked; then another one is made. Where the file system has no
    // locks, the write goes on without.
    struct stat st {};
    if (::flock(fd, LOCK_EX) != 0 || (::fstat(fd, &st) == 0 && stillNamed(AT_FDCWD, temp, st)))
      break;
    ::close(fd);
    if (attempt == 3) return std::unexpected(fileError(ENOENT, FileAccess::write));
  }
  auto fail = [&](int err) -> Result<void> {
    ::unlink(temp.c_str());
    ::close(fd);
    return std::unexpected(fileError(err, FileAccess::write));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail(errno);
  // Renamed while still open and locked, so that no sweep takes it first;
  // its bytes are on the disk already, so closing it cannot lose them.
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  ::close(fd);
  // The rename is durable only once the folder that holds the name is.
  int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(fileError(errno, FileAccess::write));
  int synced = ::fsync(dir);
  int err = errno;
  ::close(dir);
  if (synced != 0) return std::unexpected(fileError(err, FileAccess::write));
  return {};
}

namespace {

// Removes the files of the folder `folder` whose names `temporary` takes for
// temporaries of replaceFile, where they are leftovers: regular files of this
// user with one link that no writer holds locked.
template <typename Temporary>
Result<size_t> removeLeftovers(const std::string& folder, Temporary temporary) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return size_t{0};
    return std::unexpected(fileError(errno, FileAccess::read));
  }
  DIR* listing = ::fdopendir(dir);
  if (listing == nullptr) {
    int err = errno;
    ::close(dir);
    return std::unexpected(fileError(err, FileAccess::read));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (temporary(std::string_view(entry->d_name))) names.emplace_back(entry->d_name);
  }
  size_t removed = 0;
  for (const auto& name : names) {
    // A file of someone else, or one with other names, is no temporary of
    // ours; nothing but a regular file is opened.
    struct stat named {};
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        named.st_uid != ::geteuid() || named.st_nlink != 1)
      continue;
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A writer still at work holds its lock.
    struct stat st {};
    const bool leftover = ::fstat(fd, &st) == 0 && st.st_dev == named.st_dev &&
                          st.st_ino == named.st_ino && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                          stillNamed(dir, name, st);
    if (leftover && ::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
    ::close(fd);
  }
  ::closedir(listing);
  return removed;
}

}  // namespace

Result<size_t> removeLeftoverTemporaries(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return removeLeftovers(folderOf(path),
                         [&](std::string_view name) { return namesTemporaryOf(name, base); });
}

Result<size_t> removeLeftoverTemporariesIn(const std::string& folder,
                                           const std::function<bool(std::string_view)>& ours) {
  return removeLeftovers(folder, [&](std::string_view name) {
    const size_t mark = name.rfind(kTemporaryMark);
    if (mark == std::string_view::npos || mark == 0) return false;
    const std::string_view base = name.substr(0, mark);
    return namesTemporaryOf(name, base) && ours(base);
  });
}

}  // namespace pw::platform
