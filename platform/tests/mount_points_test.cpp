/*
 * Checks which mount holds a path, first over a table parsed from fixed mountinfo text and then
 * over the running process's own mounts. parseMountInfo turns the text into the entries a
 * MountPoints is built from, and the lookups then go by path alone, with no device number.
 * File-system type names are classified by a static call that needs no table.
 */
#include "platform/fileops/mount_points.h"

#include <gtest/gtest.h>

namespace pw::platform {
namespace {

// Lines in the kernel's format.
constexpr std::string_view kFixture =
    "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "40 28 0:41 / /media/u/My\\040Disk rw - vfat /dev/sdb1 rw\n"
    "41 28 0:42 / /mnt/nas rw - cifs //server/share rw\n"
    "42 28 0:43 / /run/user/1000/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw\n"
    "43 28 254:0 /home/u/src /srv/bound rw - ext4 /dev/vda rw\n"
    "44 28 0:50 / /srv/bound rw - tmpfs tmpfs rw\n"
    "45 28 0:51 / garbage\n"
    "46 28 0:52 / /x rw shared:9\n";

TEST(MountPoints, AnswersWhichMountHoldsAPath) {
  MountPoints t(parseMountInfo(kFixture));
  struct Case {
    std::string path;
    std::string mount_point;
    std::string fs_type;
    bool mount_point_itself;
    bool gvfs_share_root;
  };
  // A mount holds a path by whole components: "/media/u/My Diskette" begins with the characters of
  // "/media/u/My Disk" but falls to "/". The fixture's \040 is an octal space, so lookups use the
  // decoded name.
  const Case cases[] = {
      {"/", "/", "ext4", true, false},
      {"/media/u/My Disk/a/b", "/media/u/My Disk", "vfat", false, false},
      {"/media/u/My Diskette", "/", "ext4", false, false},
      {"/mnt/nas", "/mnt/nas", "cifs", true, false},
      {"/run/user/1000/gvfs/smb-share:server=s,share=d", "/run/user/1000/gvfs", "fuse.gvfsd-fuse",
       false, true},
      {"/run/user/1000/gvfs/smb-share:server=s,share=d/sub", "/run/user/1000/gvfs",
       "fuse.gvfsd-fuse", false, false},
      // The last mount on one mount point is the one seen.
      {"/srv/bound/file", "/srv/bound", "tmpfs", false, false},
  };
  for (const auto& c : cases) {
    const MountEntry* m = t.containing(c.path);
    ASSERT_NE(m, nullptr) << c.path;
    EXPECT_EQ(m->mountPoint, c.mount_point) << c.path;
    EXPECT_EQ(m->fsType, c.fs_type) << c.path;
    EXPECT_EQ(t.is_mount_point(c.path), c.mount_point_itself) << c.path;
    // Only a direct child of the gvfs mount is a share root; "/sub" below it is not.
    EXPECT_EQ(t.is_gvfs_share_root(c.path), c.gvfs_share_root) << c.path;
  }
  EXPECT_TRUE(t.on_gvfs("/run/user/1000/gvfs/x/y"));
  EXPECT_FALSE(t.on_gvfs("/run/user/1000/gvfsx"));
  // An empty table has not even a root mount, so containing() can return null.
  EXPECT_EQ(MountPoints().containing("/a"), nullptr);
}

TEST(MountPoints, TellsNetworkAndFuseFileSystems) {
  for (auto t : {"nfs", "nfs4", "cifs", "smb3", "fuse", "fuseblk", "fuse.sshfs", "fuse.gvfsd-fuse"})
    EXPECT_TRUE(MountPoints::network_or_fuse(t)) << t;
  // "fusectl" starts with "fuse" yet must not match, while "fuseblk" and "fuse.sshfs" must, so a
  // bare prefix test would not do.
  for (auto t : {"ext4", "tmpfs", "btrfs", "vfat", "xfs", "fusectl"})
    EXPECT_FALSE(MountPoints::network_or_fuse(t)) << t;
}

TEST(MountPoints, ReadsThisProcessesMounts) {
  auto t = MountPoints::current();
  ASSERT_TRUE(t);
  const MountEntry* root = t->containing("/");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->mountPoint, "/");
}

}  // namespace
}  // namespace pw::platform
