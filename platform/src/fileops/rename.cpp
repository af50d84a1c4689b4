/*
 * Wraps two renameat2 modes that the kernel carries out as one step, one that never overwrites and
 * one that swaps two entries.
 */
#include "platform/fileops/rename.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>

namespace pw::platform {

std::expected<void, Error> rename_exclusive(const std::string& from, const std::string& to,
                                            SystemCalls& sys) {
  // The kernel itself refuses an existing target with EEXIST, so no gap opens between a check and
  // the rename.
  if (sys.renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(posixError(errno));
  return {};
}

std::expected<void, Error> rename_exchange(const std::string& a, const std::string& b,
                                           const MountPoints& mounts, SystemCalls& sys) {
  // Either side on gvfs is enough to refuse, before any system call is made.
  if (mounts.on_gvfs(a) || mounts.on_gvfs(b)) return std::unexpected(posixError(ENOTSUP));
  if (sys.renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return std::unexpected(posixError(errno));
  return {};
}

}  // namespace pw::platform
