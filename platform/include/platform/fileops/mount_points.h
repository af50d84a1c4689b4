// What the file operations ask of the mount table: which mount holds a path,
// whether a path is a mount point (a bind mount of a folder of the same file
// system included), whether it is the root of a gvfs share, and whether a
// mount is a network or FUSE file system.
#pragma once

#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/mounts.h"

namespace pw::platform {

class MountPoints {
 public:
  MountPoints() = default;
  explicit MountPoints(std::vector<MountEntry> entries) : entries_(std::move(entries)) {}

  // The mounts the calling thread sees now (a thread may have a mount
  // namespace of its own, so this reads /proc/thread-self).
  static Result<MountPoints> current();

  const std::vector<MountEntry>& entries() const { return entries_; }

  // The mount that holds the absolute, canonical `path`: the last one mounted
  // on the longest mount point that is a whole-component prefix of it, or null.
  const MountEntry* containing(std::string_view path) const;
  // True when the canonical `path` is the mount point of some mount.
  bool is_mount_point(std::string_view path) const;
  // True when `path` lies directly inside a gvfs FUSE mount: there every share
  // is a folder of the one mount, so its root is a mount point in all but name.
  bool is_gvfs_share_root(std::string_view path) const;
  // True when `path` lies on a gvfs FUSE mount.
  bool on_gvfs(std::string_view path) const;

  // Network file systems and every FUSE file system.
  static bool network_or_fuse(std::string_view fs_type);

 private:
  std::vector<MountEntry> entries_;
};

// True when `prefix` is `path` or a folder above it, both absolute.
bool path_within(std::string_view path, std::string_view prefix);

}  // namespace pw::platform
