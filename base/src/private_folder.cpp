#include "base/private_folder.h"

#include <errno.h>
#include <sys/stat.h>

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

}  // namespace pw
