/*
 * Opens a folder for use and later confirms that its path still leads to the same folder. Both
 * steps take a fresh identity (inode, device, birth time, volume id) and compare it with what was
 * recorded, because a path can come to name another folder after a delete or a remount. A mismatch
 * is reported as a missing file. The caller may pass a mount table; without one the system's is
 * read on each call.
 */
#include "sources/folder_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "platform/file_identity.h"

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
                                              const platform::MountTable& mounts,
                                              platform::SystemCalls& sys) {
  auto status = platform::fileStatus(path, sys);
  if (!status) {
    auto err = static_cast<int>(status.error().code);
    // A parent that is not a folder counts as missing too, while other errors keep their own
    // cause.
    if (err == ENOENT || err == ENOTDIR) return std::unexpected(gone());
    return std::unexpected(platform::fileError(err, platform::FileAccess::read));
  }
  if (!S_ISDIR(status->st.st_mode)) return std::unexpected(gone());
  FolderIdentity id;
  id.inode = status->identity.inode;
  id.device = status->identity.device;
  if (status->birth) id.birth = status->birth->nanoseconds();
  auto canonical = platform::canonicalPath(path);
  // The volume is looked up by canonical path, and stays empty if that path can't be found.
  if (canonical) id.volume = mounts.uuidOf(*canonical, id.device);
  return id;
}

Result<std::shared_ptr<FolderAccess>> FolderAccess::open(
    const std::string& url, const SavedFolder* restoring, std::optional<StorageKind> automatic,
    bool granted, const platform::MountTable* mounts, platform::SystemCalls& sys) {
  auto table = tableOr(mounts);
  if (!table) return std::unexpected(table.error());
  auto id = identity(url, *table, sys);
  if (!id) return std::unexpected(id.error());
  auto canonical = platform::canonicalPath(url);
  if (!canonical) return std::unexpected(gone());
  // A record from before birth times were kept is checked without one, and
  // gets the folder's when it is saved next.
  if (restoring != nullptr &&
      (*canonical != restoring->path || id->volume != restoring->volume ||
       id->inode != restoring->inode || (restoring->birth && id->birth != restoring->birth))) {
    return std::unexpected(gone());
  }

  bool isAutomatic = automatic.has_value();
  // Passing a kind marks the folder as automatic, but a flag kept in the record overrides that
  // either way.
  if (restoring != nullptr && restoring->automatic) isAutomatic = *restoring->automatic;

  std::vector<uint8_t> bookmark;
  // Only an automatic folder that was not granted goes without a bookmark, and only while its
  // record has none. A record that holds one gets it rebuilt from the current identity.
  bool keepEmpty = isAutomatic && !granted && (restoring == nullptr || restoring->bookmark.empty());
  if (!keepEmpty) bookmark = Bookmark{*canonical, id->volume, id->inode, id->device}.encode();

  // The mount table's answer is the last choice: the caller's kind comes first, then the one in
  // the record.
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
                    isAutomatic,
                    id->birth};
  if (auto made = platform::makePrivateFolders(SavedFolder::directory()); !made) {
    return std::unexpected(made.error());
  }
  return std::shared_ptr<FolderAccess>(new FolderAccess(url, std::move(saved), id->device, sys));
}

Result<void> FolderAccess::validate(const platform::MountTable* mounts) const {
  auto table = tableOr(mounts);
  if (!table) return std::unexpected(table.error());
  auto id = identity(url_, *table, sys_);
  if (!id) return std::unexpected(id.error());
  // The device is compared with the number open() saw. Such numbers can change between mounts, so
  // open() doesn't check them against a record, but within one object's life a change means
  // another file system.
  if (id->volume != saved_.volume || id->inode != saved_.inode || id->device != device_ ||
      (saved_.birth && id->birth != saved_.birth)) {
    return std::unexpected(gone());
  }
  return {};
}

}  // namespace pw::sources
