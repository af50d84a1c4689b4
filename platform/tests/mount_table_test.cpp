/*
 * Checks how mountinfo text becomes a table of mounts and the shorter list of volumes shown to the
 * user, with their names, kinds and UUIDs. Most tests fill a FakeBlockDevices with UUIDs, labels
 * and external disks before parsing, so the results do not depend on the machine's disks. The gvfs
 * part needs real folders in a temporary directory, since the mountinfo text names just the mount
 * above them. The last test reads the running system's table instead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_block_devices.h"
#include "platform/mounts.h"
#include "test_support.h"

namespace pw::platform {
namespace {

using testing::FakeBlockDevices;
using testing::TempDir;

// A file that cannot be opened gives an empty string, so a missing fixture shows up as failed
// expectations in the calling test.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(PW_PLATFORM_FIXTURES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

FakeBlockDevices desktopDisks() {
  FakeBlockDevices disks;
  disks.uuids["/dev/sda2"] = "0b6e1c2a-0000-4000-8000-000000000001";
  disks.uuids["/dev/sdb1"] = "7F3A-19C2";
  // External disks are keyed by major and minor number: {8, 17} is the device of /media/u/Disk
  // below, while 8:2, the root's device, is left out and so stays internal.
  disks.externalDisks.insert({8, 17});
  return disks;
}

TEST(MountTableTest, DesktopFixtureShowsRootTheRemovableDiskAndTheShare) {
  FakeBlockDevices disks = desktopDisks();
  MountTable table = MountTable::parse(fixture("mountinfo_desktop"), disks, "/home/u");
  // The table keeps all six mounts, though only three of them become volumes.
  EXPECT_EQ(table.mounts().size(), 6u);
  const std::vector<Volume> expected = {
      {"/", "计算机", VolumeKind::internal, "0b6e1c2a-0000-4000-8000-000000000001", makedev(8, 2),
       false},
      {"/media/u/Disk", "Disk", VolumeKind::external, "7F3A-19C2", makedev(8, 17), false},
      {"/mnt/nas", "nas", VolumeKind::network, std::nullopt, makedev(0, 55), false},
  };
  EXPECT_EQ(table.volumes(), expected);

  // Lookups take a path together with its device number; the path may lie below the mount point.
  EXPECT_EQ(table.kindOf("/media/u/Disk/photos", makedev(8, 17)), VolumeKind::external);
  EXPECT_EQ(table.kindOf("/mnt/nas/a", makedev(0, 55)), VolumeKind::network);
  EXPECT_EQ(table.kindOf("/home/u", makedev(8, 2)), VolumeKind::internal);
  EXPECT_EQ(table.uuidOf("/media/u/Disk/photos", makedev(8, 17)), "7F3A-19C2");
  EXPECT_EQ(table.uuidOf("/mnt/nas", makedev(0, 55)), std::nullopt);
  // A device the table does not know has no mount and no UUID.
  EXPECT_EQ(table.mountOf("/media/u/Disk", makedev(9, 9)), nullptr);
}

TEST(MountTableTest, VisibilityKindsAndNamesFollowTheRules) {
  TempDir gvfs;
  // The folders must exist before the parse, which finds the shares by listing the gvfs mount.
  // They are made in another order than the expected one, which goes by name.
  std::filesystem::create_directory(gvfs / "smb-share:server=nas.local,share=photos");
  std::filesystem::create_directory(gvfs / "dav:host=files.example.org,ssl=true,prefix=%2Fdav");
  std::filesystem::create_directory(gvfs / "plain");
  // The EFI, snap and tmpfs mounts and /srv/local yield no volume. The last two lines are
  // malformed, one as a whole and one in its device number "x:y", and must be skipped without
  // losing the rest.
  std::string text =
      "28 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
      "30 28 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
      "31 28 7:3 / /snap/core/1 ro - squashfs /dev/loop3 ro\n"
      "32 28 8:33 / /media/u/My\\040Disk rw - exfat /dev/sdc1 rw\n"
      "33 28 8:49 / /mnt/data rw - xfs /dev/sdd1 rw\n"
      "34 28 8:50 / /mnt/data rw - ext4 /dev/sdd2 rw\n"  // mounted over the one before
      "35 28 0:60 / /home/u/remote rw - fuse.sshfs u@host: rw\n"
      "36 28 0:61 / /srv/backup rw - nfs4 host:/backup rw\n"
      "37 28 8:65 / /srv/local rw - ext4 /dev/sde1 rw\n"  // not a place users browse
      "38 28 0:62 / /home/u/scratch rw - tmpfs tmpfs rw\n"
      "39 28 8:81 / /home/u/disk rw - btrfs /dev/sdf1 rw\n"
      "40 28 8:97 / /run/media/u/USB rw - vfat /dev/sdg1 rw\n"
      "41 28 0:63 / " +
      gvfs.path() +
      " rw - fuse.gvfsd-fuse gvfsd-fuse rw\n"
      "not a mountinfo line\n"
      "42 28 x:y / /mnt/bad rw - ext4 /dev/sdz rw\n";
  FakeBlockDevices disks;
  disks.labels["/dev/sda2"] = "debian";
  // A label wins over the folder name: /mnt/data is shown as "Data". Mounts without one, such as
  // /home/u/disk, take their last path component.
  disks.labels["/dev/sdd2"] = "Data";
  // The device decides this, not the place: 8:97 under /run/media is external, while 8:33 under
  // /media is not listed here and stays internal.
  disks.externalDisks.insert({8, 97});
  MountTable table = MountTable::parse(text, disks, "/home/u");

  struct Expected {
    std::string root;
    std::string name;
    VolumeKind kind;
    bool shared;
  };
  const Expected expected[] = {
      {"/", "计算机", VolumeKind::internal, false},  // whatever its label
      {"/media/u/My Disk", "My Disk", VolumeKind::internal, false},
      {"/mnt/data", "Data", VolumeKind::internal, false},
      {"/home/u/remote", "remote", VolumeKind::network, false},
      {"/srv/backup", "backup", VolumeKind::network, false},
      {"/home/u/disk", "disk", VolumeKind::internal, false},
      {"/run/media/u/USB", "USB", VolumeKind::external, false},
      {gvfs / "dav:host=files.example.org,ssl=true,prefix=%2Fdav", "dav", VolumeKind::network,
       true},
      {gvfs / "plain", "plain", VolumeKind::network, true},
      {gvfs / "smb-share:server=nas.local,share=photos", "photos", VolumeKind::network, true},
  };
  // The loop below indexes volumes() up to the expected count, so a different size has to end the
  // test first.
  ASSERT_EQ(table.volumes().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Volume& v = table.volumes()[i];
    EXPECT_EQ(v.root, expected[i].root) << i;
    EXPECT_EQ(v.name, expected[i].name) << i;
    EXPECT_EQ(v.kind, expected[i].kind) << i;
    // The three gvfs folders all sit on device 0:63, so a device number alone cannot tell these
    // volumes apart.
    EXPECT_EQ(v.sharedDevice, expected[i].shared) << i;
  }
  // The gvfs folders share the mount's device; their kind is network.
  EXPECT_EQ(table.kindOf(gvfs / "plain/file", makedev(0, 63)), VolumeKind::network);
}

TEST(MountTableTest, GvfsFoldersAreNamedByTheirShare) {
  struct Case {
    std::string folder;
    std::string name;
  };
  // A share's name is its percent-decoded "share" value. For dav it is the last component of the
  // decoded prefix: "%2Fteam%2Fdocs" becomes "/team/docs" and gives "docs", and a trailing slash
  // is ignored. A prefix of "/" alone, or none, falls back to the host.
  const Case cases[] = {
      {"smb-share:server=127.0.0.1,port=44500,share=priv", "priv"},
      {"smb-share:domain=WG,server=nas,share=My%20Files,user=u", "My Files"},
      {"dav:host=127.0.0.1,port=8080,ssl=false,prefix=%2Fteam%2Fdocs", "docs"},
      {"dav:host=h,ssl=true,prefix=%2Fdocs%2F", "docs"},
      {"dav:host=files.example.org,ssl=true", "files.example.org"},
      {"dav:host=h,ssl=true,prefix=%2F", "h"},
      {"smb-server:server=nas", "nas"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(gvfsShareName(c.folder), c.name) << c.folder;
}

TEST(MountTableTest, TheRunningSystemsTableReads) {
  SystemBlockDevices disks;
  auto table = MountTable::read(disks);
  ASSERT_TRUE(table.has_value()) << table.error().description;
  ASSERT_FALSE(table->mounts().empty());
  struct stat st {};
  // stat() follows the /proc/self link, so st_dev is the device of the process folder it leads to.
  ASSERT_EQ(::stat("/proc/self", &st), 0);
  // Whatever holds the test's own process folder is a known mount.
  EXPECT_NE(table->mountOf("/proc/self", st.st_dev), nullptr);
  // A table that cannot be opened comes back as an error, not as an empty table.
  auto missing = MountTable::read(disks, "/nonexistent/mountinfo");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, 4);
}

}  // namespace
}  // namespace pw::platform
