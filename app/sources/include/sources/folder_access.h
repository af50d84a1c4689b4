// The live, checked link between a saved folder and the folder on disk: made
// when a location is added, discovered or refreshed, it checks that the folder
// is a directory and still the one saved (canonical path, volume, inode and
// birth time), renews its bookmark, finds its storage kind and makes the data
// folder. Blocking: run it in the background.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/fileops/system_calls.h"
#include "platform/mounts.h"
#include "sources/saved_folder.h"

namespace pw::sources {

// What makes a folder the same folder. An inode number alone does not on
// Linux: a folder made right after another was deleted often gets its number.
// Its birth time tells them apart where the file system records one. (A
// folder's change time cannot stand in elsewhere: it moves on with every
// entry added or removed inside.)
struct FolderIdentity {
  std::optional<std::string> volume;  // UUID of the volume's block device
  uint64_t inode = 0;
  uint64_t device = 0;           // st_dev
  std::optional<int64_t> birth;  // birth time, nanoseconds since 1970
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

class FolderAccess {
 public:
  // Opens access to the folder at `url` (not followed when it is a link).
  // `restoring` is the record being reopened (none for a new location),
  // `automatic` the storage kind of a newly found automatic location, and
  // `granted` says the user has just granted access, so that even an
  // automatic location gets a bookmark. `mounts` is the mount table to use
  // (the system's when none). Fails with 260 when the folder is gone, is no
  // folder or is not the restored one (a record that holds no birth time,
  // written before it was kept, is checked without one); with the data
  // folder's error when it cannot be made. `sys` makes the folder's status
  // calls (tests give their own); it must outlive the access.
  static platform::Result<std::shared_ptr<FolderAccess>> open(
      const std::string& url, const SavedFolder* restoring, std::optional<StorageKind> automatic,
      bool granted, const platform::MountTable* mounts = nullptr,
      platform::SystemCalls& sys = platform::real_system_calls());

  // 260 unless the folder at url() still has the volume, inode, st_dev and
  // birth time recorded at opening. The path is not compared.
  platform::Result<void> validate(const platform::MountTable* mounts = nullptr) const;

  // The identity of the folder at `path` (a final link is not followed); 260
  // when it does not exist or is no folder.
  static platform::Result<FolderIdentity> identity(
      const std::string& path, const platform::MountTable& mounts,
      platform::SystemCalls& sys = platform::real_system_calls());

  const std::string& url() const { return url_; }
  const SavedFolder& saved() const { return saved_; }
  uint64_t device() const { return device_; }

 private:
  FolderAccess(std::string url, SavedFolder saved, uint64_t device, platform::SystemCalls& sys)
      : url_(std::move(url)), saved_(std::move(saved)), device_(device), sys_(sys) {}

  std::string url_;
  SavedFolder saved_;
  uint64_t device_;
  platform::SystemCalls& sys_;
};

}  // namespace pw::sources
