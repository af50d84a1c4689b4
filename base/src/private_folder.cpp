#include "base/private_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace pw {

std::expected<void, int> make_private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), kPrivateFolderMode) != 0) return std::unexpected(errno);
  // The folder is ours alone from birth (the umask only ever takes bits
  // away); the mode is set again in case it took the owner's.
  if (::chmod(path.c_str(), kPrivateFolderMode) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> make_private_folders(const std::string& path) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty() || folder == "/") return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(ENOTDIR);
  }
  if (errno != ENOENT) return std::unexpected(errno);
  auto slash = folder.rfind('/');
  if (slash != std::string::npos && slash > 0)
    if (auto parent = make_private_folders(folder.substr(0, slash)); !parent) return parent;
  if (auto made = make_private_folder(folder); !made) {
    // Made meanwhile by someone else: fine when it is a folder.
    if (made.error() != EEXIST) return made;
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(errno);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  }
  return {};
}

std::expected<void, int> make_folders_private(const std::string& path) {
  // A folder reached through a link (a configuration kept elsewhere) is
  // walked where it is.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno);
  }
  std::string root = resolved;
  std::free(resolved);
  struct stat top {};
  if (::lstat(root.c_str(), &top) != 0) return std::unexpected(errno);
  if (!S_ISDIR(top.st_mode)) return std::unexpected(ENOTDIR);
  char* roots[] = {root.data(), nullptr};
  FTS* walk = ::fts_open(roots, FTS_PHYSICAL | FTS_XDEV | FTS_NOCHDIR, nullptr);
  if (walk == nullptr) return std::unexpected(errno);
  const uid_t self = ::geteuid();
  int first = 0;
  while (FTSENT* entry = ::fts_read(walk)) {
    // Folders are changed on the way in, so that one the owner could not
    // read is read once it is private.
    if (entry->fts_info == FTS_DNR || entry->fts_info == FTS_ERR) {
      if (first == 0) first = entry->fts_errno;
      continue;
    }
    if (entry->fts_info != FTS_D) continue;
    const struct stat& st = *entry->fts_statp;
    if (st.st_uid != self) {
      ::fts_set(walk, entry, FTS_SKIP);  // someone else's tree
      continue;
    }
    if ((st.st_mode & 07777) == kPrivateFolderMode) continue;
    // A name swapped for a link meanwhile is not followed.
    if (::fchmodat(AT_FDCWD, entry->fts_accpath, kPrivateFolderMode, AT_SYMLINK_NOFOLLOW) != 0 &&
        first == 0)
      first = errno;
  }
  ::fts_close(walk);
  if (first != 0) return std::unexpected(first);
  return {};
}

}  // namespace pw
