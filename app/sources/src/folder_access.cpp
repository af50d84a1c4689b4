#include "sources/folder_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "platform/file_io.h"
#include "platform/paths.h"
#include "sources/bookmark.h"

namespace pw::sources {

using platform::FileError;
using platform::Result;

namespace {

platform::Error gone() { return platform::foundationError(FileError::fileReadNoSuchFile); }

Result<platform::MountTable> tableOr(const platform::MountTable* mounts) {
  if (mounts != nullptr) return *mounts;
  return readMountTable();
}

}  // namespace

Result<FolderIdentity> FolderAccess::identity(const std::string& path,
                                              const platform::MountTable& mounts) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::unexpected(gone());
    return std::unexpected(platform::fileError(err, platform::FileAccess::read));
  }
  if (!(st.stx_mask & STATX_TYPE) || !S_ISDIR(st.stx_mode) || !(st.stx_mask & STATX_INO)) {
    return std::unexpected(gone());
  }
  FolderIdentity id;
  id.inode = st.stx_ino;
  id.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  auto canonical = platform::canonicalPath(path);
  if (canonical) id.volume = mounts.uuidOf(*canonical, id.device);
  return id;
}

Result<std::shared_ptr<FolderAccess>> FolderAccess::open(const std::string& url,
                                                         const SavedFolder* restoring,
                                                         std::optional<StorageKind> automatic,
                                                         bool granted,
                                                         const platform::MountTable* mounts) {
  auto table = tableOr(mounts);
  if (!table) return std::unexpected(table.error());
  auto id = identity(url, *table);
  if (!id) return std::unexpected(id.error());
  auto canonical = platform::canonicalPath(url);
  if (!canonical) return std::unexpected(gone());
  if (restoring != nullptr && (*canonical != restoring->path || id->volume != restoring->volume ||
                               id->inode != restoring->inode)) {
    return std::unexpected(gone());
  }

  bool isAutomatic = automatic.has_value();
  if (restoring != nullptr && restoring->automatic) isAutomatic = *restoring->automatic;

  std::vector<uint8_t> bookmark;
  bool keepEmpty = isAutomatic && !granted && (restoring == nullptr || restoring->bookmark.empty());
  if (!keepEmpty) bookmark = Bookmark{*canonical, id->volume, id->inode, id->device}.encode();

  StorageKind kind = storageKindOf(table->kindOf(*canonical, id->device));
  if (automatic) {
    kind = *automatic;
  } else if (restoring != nullptr && restoring->location) {
    kind = *restoring->location;
  }

  SavedFolder saved{restoring ? restoring->id : QUuid::createUuid(),
                    *canonical,
                    std::move(bookmark),
                    id->volume,
                    id->inode,
                    kind,
                    isAutomatic};
  if (auto made = platform::makeFolders(SavedFolder::directory(), 0700); !made) {
    return std::unexpected(made.error());
  }
  return std::shared_ptr<FolderAccess>(new FolderAccess(url, std::move(saved), id->device));
}

Result<void> FolderAccess::validate(const platform::MountTable* mounts) const {
  auto table = tableOr(mounts);
  if (!table) return std::unexpected(table.error());
  auto id = identity(url_, *table);
  if (!id) return std::unexpected(id.error());
  if (id->volume != saved_.volume || id->inode != saved_.inode || id->device != device_) {
    return std::unexpected(gone());
  }
  return {};
}

}  // namespace pw::sources
