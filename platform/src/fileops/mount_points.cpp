/*
 * Tells which mount a path lies on, working from a snapshot of the mount table. current() reads
 * the kernel's text once and hands it to parseMountInfo; the queries look only at those entries,
 * so later mounts and unmounts go unseen. The gvfs tests build on the entry that containing()
 * picks.
 */
#include "platform/fileops/mount_points.h"

#include <errno.h>

#include <fstream>
#include <iterator>

namespace pw::platform {
namespace {

constexpr std::string_view kGvfsType = "fuse.gvfsd-fuse";

std::string_view parent_of(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

}  // namespace

bool path_within(std::string_view path, std::string_view prefix) {
  // Root needs a case of its own: the general test would want a slash at path[1] and so refuse
  // /home.
  if (prefix == "/") return !path.empty() && path.front() == '/';
  if (path.size() < prefix.size() || path.substr(0, prefix.size()) != prefix) return false;
  // The slash test keeps /mnt/ab out of /mnt/a, while /mnt/a/b passes.
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

Result<MountPoints> MountPoints::current() {
  std::ifstream in("/proc/thread-self/mountinfo", std::ios::binary);
  if (!in) in.open("/proc/self/mountinfo", std::ios::binary);
  if (!in) return std::unexpected(posixError(errno ? errno : EIO));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(posixError(EIO));
  return MountPoints(parseMountInfo(text));
}

const MountEntry* MountPoints::containing(std::string_view path) const {
  const MountEntry* best = nullptr;
  for (const auto& e : entries_) {
    if (!path_within(path, e.mountPoint)) continue;
    // The longest match is the innermost mount. On equal length the later entry wins, which covers
    // mounts stacked on one point.
    if (best == nullptr || e.mountPoint.size() >= best->mountPoint.size()) best = &e;
  }
  return best;
}

bool MountPoints::is_mount_point(std::string_view path) const {
  for (const auto& e : entries_)
    if (e.mountPoint == path) return true;
  return false;
}

bool MountPoints::is_gvfs_share_root(std::string_view path) const {
  std::string_view parent = parent_of(path);
  if (parent.empty() || parent == path) return false;
  const MountEntry* m = containing(parent);
  // Holds for direct children of the gvfs mount only; deeper down the parent is no longer the
  // mount point.
  return m != nullptr && m->fsType == kGvfsType && m->mountPoint == parent;
}

bool MountPoints::on_gvfs(std::string_view path) const {
  const MountEntry* m = containing(path);
  return m != nullptr && m->fsType == kGvfsType;
}

bool MountPoints::network_or_fuse(std::string_view t) {
  static constexpr std::string_view kMoreNetwork[] = {"smbfs", "ncpfs", "afs",       "ceph",
                                                      "9p",    "coda",  "glusterfs", "lustre"};
  if (isNetworkFileSystem(t)) return true;
  for (auto n : kMoreNetwork)
    if (t == n) return true;
  return t == "fuse" || t == "fuseblk" || t.starts_with("fuse.");
}

}  // namespace pw::platform
