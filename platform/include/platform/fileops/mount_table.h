// What the file operations need to know of the mounted file systems, read from
// /proc/self/mountinfo: which mount holds a path, whether a path is a mount
// point, and whether a mount is a network or FUSE file system.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace pw::platform {

struct MountEntry {
  int id = 0;
  int parent = 0;
  dev_t device = 0;         // major:minor as st_dev reports it
  std::string root;         // the folder of the file system mounted here
  std::string mount_point;  // absolute, escapes decoded
  std::string fs_type;      // "ext4", "tmpfs", "fuse.gvfsd-fuse" ...
  std::string source;
};

class MountTable {
 public:
  MountTable() = default;
  explicit MountTable(std::vector<MountEntry> entries) : entries_(std::move(entries)) {}

  // Parses the text of a mountinfo file. Lines that do not have the fields of
  // the format are skipped: the text is outside input.
  static MountTable parse(std::string_view text);
  // The mounts the calling thread sees now.
  static std::expected<MountTable, Error> current();

  const std::vector<MountEntry>& entries() const { return entries_; }

  // The mount that holds the absolute, canonical `path` (the last one mounted
  // on the longest mount point that is a whole-component prefix of it), or null.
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
