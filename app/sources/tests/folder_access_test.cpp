/*
 * Checks opening a folder as a source, restoring it from a saved record, and telling it apart from
 * another folder that later takes its path. The folders are real and lie in a temporary directory,
 * but the mount table is made up, so the volume ID and file system type can change while the
 * folder stays in place. `FolderAccess::open` yields an object whose `saved()` record is handed to
 * later `open` calls, and whose `validate` checks the folder again. The last test pins the byte
 * layout of the bookmark kept in such a record.
 */
#include "sources/folder_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

#include "fake_block_devices.h"
#include "platform/file_identity.h"
#include "python.h"
#include "sources/bookmark.h"
#include "test_support.h"

namespace pw::sources {
namespace {

using platform::testing::FakeBlockDevices;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
namespace fs = std::filesystem;

// Members are initialised in the order of their declaration, and both `data` and `root` read
// `tmp`, so `tmp` has to stay first.
class FolderAccessTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv data{"XDG_DATA_HOME", tmp / "data"};
  // The canonical form has no symbolic links or dot parts, so expected paths can be built by
  // appending to it.
  std::string root = fs::canonical(tmp.path()).string();

  // A mount table in which the temporary folder's file system is mounted at
  // "/" as `fsType` from /dev/test, whose UUID is `uuid`.
  platform::MountTable table(const std::string& fsType, std::optional<std::string> uuid) {
    struct stat st {};
    ::stat(root.c_str(), &st);
    FakeBlockDevices disks;
    if (uuid) disks.uuids["/dev/test"] = *uuid;
    // The layout is that of /proc/self/mountinfo. The device number comes from the folder itself,
    // so that the entry matches what `stat` reports for it; on device 8:1 with ext4 the line reads
    // "1 0 8:1 / / rw - ext4 /dev/test rw".
    std::string line = "1 0 " + std::to_string(major(st.st_dev)) + ":" +
                       std::to_string(minor(st.st_dev)) + " / / rw - " + fsType + " /dev/test rw\n";
    return platform::MountTable::parse(line, disks, "/home/u");
  }

  // Puts a new folder in the place of `path`; made before the old one goes,
  // so that it cannot reuse the old inode.
  static void replaceFolder(const std::string& path) {
    fs::create_directory(path + ".new");
    // `fs::remove` deletes only an empty folder and throws for a full one, so callers must leave
    // `path` without entries.
    fs::remove(path);
    fs::rename(path + ".new", path);
  }

  // Opens `url` expecting a refusal. If it succeeds, the test is marked as failed and a default
  // error is returned, as there is none to read. EXPECT is used because ASSERT works only in
  // functions that return void.
  platform::Error errorOf(const std::string& url, const SavedFolder* restoring = nullptr) {
    auto mounts = table("ext4", "UUID-1");
    // After the path come the record being restored, the kind that marks a location as found
    // automatically, the flag for a grant by the user, and the mount table.
    auto access = FolderAccess::open(url, restoring, std::nullopt, false, &mounts);
    EXPECT_FALSE(access.has_value()) << url;
    return access ? platform::Error{} : access.error();
  }
};

TEST_F(FolderAccessTest, OnlyAnExistingRealFolderIsAccepted) {
  fs::create_directory(root + "/dir");
  std::ofstream(root + "/file") << "x";
  fs::create_directory_symlink(root + "/dir", root + "/link");
  // The link is refused although it leads to a real folder. "file/below" fails in the system
  // differently from "missing", because its parent is no folder, yet both end in the same code.
  for (std::string name : {"file", "link", "missing", "file/below"}) {
    EXPECT_EQ(errorOf(root + "/" + name).code, 260) << name;
  }
}

TEST_F(FolderAccessTest, NewFolderGetsIdentityBookmarkKindAndMakesThePrivateDataFolder) {
  fs::create_directories(root + "/docs");
  auto mounts = table("ext4", "UUID-1");
  // The extra "/./" shows that the record stores the cleaned path while `url()` keeps the text as
  // it was given.
  auto access = FolderAccess::open(root + "/./docs", nullptr, std::nullopt, false, &mounts);
  ASSERT_TRUE(access.has_value()) << access.error().description;
  const SavedFolder& saved = (*access)->saved();
  EXPECT_EQ(saved.path, root + "/docs");
  EXPECT_EQ((*access)->url(), root + "/./docs");
  EXPECT_EQ(saved.volume, "UUID-1");
  struct stat docs {};
  ASSERT_EQ(::stat((root + "/docs").c_str(), &docs), 0);
  EXPECT_EQ(saved.inode, docs.st_ino);
  EXPECT_EQ(saved.location, StorageKind::mac);
  EXPECT_EQ(saved.automatic, false);
  EXPECT_FALSE(saved.id.isNull());
  auto mark = Bookmark::decode(saved.bookmark);
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(mark->path, saved.path);
  EXPECT_TRUE((*access)->validate(&mounts));

  struct stat st {};
  ASSERT_EQ(::stat(SavedFolder::directory().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing data folder is left as it is.
  ::chmod(SavedFolder::directory().c_str(), 0750);
  ASSERT_TRUE(FolderAccess::open(root + "/docs", nullptr, std::nullopt, false, &mounts));
  ASSERT_EQ(::stat(SavedFolder::directory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // The bookmark leads back to the folder while it is the same one.
  EXPECT_EQ(saved.resolve(&mounts), saved.path);
  replaceFolder(root + "/docs");
  // The path exists again, but with another inode, so resolving has to fail instead of handing out
  // a different folder.
  auto stale = saved.resolve(&mounts);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, 260);
}

TEST_F(FolderAccessTest, RestoringRefusesAReplacedFolderOrAnotherVolume) {
  fs::create_directories(root + "/docs");
  auto mounts = table("ext4", "UUID-1");
  auto first = FolderAccess::open(root + "/docs", nullptr, std::nullopt, false, &mounts);
  ASSERT_TRUE(first.has_value());
  SavedFolder saved = (*first)->saved();
  ASSERT_TRUE(FolderAccess::open(root + "/docs", &saved, std::nullopt, false, &mounts));

  // Path, inode and device stay the same and only the UUID differs, so the volume ID alone must be
  // enough for a refusal, both on reopening and in `validate`.
  auto otherVolume = table("ext4", "UUID-2");
  auto moved = FolderAccess::open(root + "/docs", &saved, std::nullopt, false, &otherVolume);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().code, 260);
  auto stillThere = (*first)->validate(&otherVolume);
  ASSERT_FALSE(stillThere.has_value());
  EXPECT_EQ(stillThere.error().code, 260);

  replaceFolder(root + "/docs");
  // `errorOf` builds its table with UUID-1 again, so the replaced folder is the only difference
  // left.
  EXPECT_EQ(errorOf(root + "/docs", &saved).code, 260);
  auto validated = (*first)->validate(&mounts);
  ASSERT_FALSE(validated.has_value());
  EXPECT_EQ(validated.error().code, 260);
}

// Linux hands a freed inode number to the next new folder: the same path,
// volume, device and inode, but another birth time, is another folder.
TEST_F(FolderAccessTest, AFolderBornAgainUnderTheSameNumberIsRefused) {
  fs::create_directories(root + "/docs");
  auto mounts = table("ext4", "UUID-1");
  // `first` goes on using `sys` after it was opened, which is how the alteration below reaches its
  // `validate`; `sys` therefore has to outlive it.
  platform::FaultySystemCalls sys;
  auto first = FolderAccess::open(root + "/docs", nullptr, std::nullopt, false, &mounts, sys);
  ASSERT_TRUE(first.has_value()) << first.error().description;
  SavedFolder saved = (*first)->saved();
  auto status = platform::fileStatus(root + "/docs");
  // The rest of the test compares birth times, so it fails here on a file system that has none.
  ASSERT_TRUE(status && status->birth) << "this file system records birth times";
  EXPECT_EQ(saved.birth, status->birth->nanoseconds());
  EXPECT_TRUE((*first)->validate(&mounts));

  sys.alter_status([&](const std::string& path, struct statx& st) {
    // Moves the birth time by one nanosecond and leaves inode and device alone. The remainder
    // keeps the field below one second: 999999999 becomes 0.
    if (path == root + "/docs") st.stx_btime.tv_nsec = (st.stx_btime.tv_nsec + 1) % 1000000000;
  });
  auto replaced = (*first)->validate(&mounts);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().code, 260);
  auto reopened = FolderAccess::open(root + "/docs", &saved, std::nullopt, false, &mounts, sys);
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error().code, 260);

  // A record written before birth times were kept is checked as before, and
  // comes back with the folder's birth time for the next save.
  SavedFolder old = saved;
  old.birth.reset();
  auto upgraded = FolderAccess::open(root + "/docs", &old, std::nullopt, false, &mounts, sys);
  ASSERT_TRUE(upgraded.has_value());
  EXPECT_TRUE((*upgraded)->saved().birth.has_value());
  // The alteration is still in force, so the time read now differs from the one in the first
  // record.
  EXPECT_NE((*upgraded)->saved().birth, saved.birth) << "the birth time read now";

  // Where the file system records no birth time, inode and device decide.
  sys.alter_status([](const std::string&, struct statx& st) { st.stx_mask &= ~STATX_BTIME; });
  // With the mask bit cleared, `statx` says that the birth time was not filled in; the record must
  // then hold no value, whatever is left in the field.
  auto plain = FolderAccess::open(root + "/docs", nullptr, std::nullopt, false, &mounts, sys);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->saved().birth, std::nullopt);
  std::ofstream(root + "/docs/new.txt") << "a folder's change time moves with its entries";
  EXPECT_TRUE((*plain)->validate(&mounts));
}

TEST_F(FolderAccessTest, AutomaticLocationsGetABookmarkOnlyWhenGranted) {
  fs::create_directories(root + "/Disk");
  auto mounts = table("ext4", std::nullopt);
  // The kind passed in wins over the mount table, which would give `mac` for ext4.
  auto found = FolderAccess::open(root + "/Disk", nullptr, StorageKind::external, false, &mounts);
  ASSERT_TRUE(found.has_value());
  SavedFolder automatic = (*found)->saved();
  EXPECT_TRUE(automatic.bookmark.empty());
  EXPECT_EQ(automatic.automatic, true);
  EXPECT_EQ(automatic.location, StorageKind::external);
  EXPECT_EQ(automatic.volume, std::nullopt);

  // The grant adds the bookmark and nothing else: ID, kind and automatic flag come over from the
  // old record.
  auto regranted = FolderAccess::open(root + "/Disk", &automatic, std::nullopt, true, &mounts);
  ASSERT_TRUE(regranted.has_value());
  EXPECT_FALSE((*regranted)->saved().bookmark.empty());
  EXPECT_EQ((*regranted)->saved().automatic, true);
  EXPECT_EQ((*regranted)->saved().id, automatic.id);
  EXPECT_EQ((*regranted)->saved().location, StorageKind::external);

  // A record from before the automatic flag counts as added by the user and
  // gets a fresh bookmark.
  SavedFolder old = automatic;
  old.automatic = std::nullopt;
  old.location = std::nullopt;
  auto reopened = FolderAccess::open(root + "/Disk", &old, std::nullopt, false, &mounts);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->saved().automatic, false);
  EXPECT_FALSE((*reopened)->saved().bookmark.empty());
}

TEST_F(FolderAccessTest, KindComesFromTheMountHoldingTheFolder) {
  fs::create_directories(root + "/share");
  struct Case {
    const char* fsType;
    StorageKind expected;
  };
  // Folder and device are the same in each case and only the type written into the table changes,
  // so the kind cannot come from the real file system.
  for (const Case& c : {Case{"cifs", StorageKind::network}, Case{"nfs4", StorageKind::network},
                        Case{"ext4", StorageKind::mac}}) {
    auto mounts = table(c.fsType, std::nullopt);
    auto access = FolderAccess::open(root + "/share", nullptr, std::nullopt, false, &mounts);
    ASSERT_TRUE(access.has_value());
    EXPECT_EQ((*access)->saved().location, c.expected) << c.fsType;
  }
}

TEST(BookmarkTest, LayoutMatchesAnIndependentEncodingAndDamageIsRefused) {
  // The inode has eight different bytes, so a wrong byte order shows: little-endian it is stored
  // as 08 07 and so on down to 01. The path has two non-ASCII characters, so its length must count
  // bytes, 15, not characters, 11.
  Bookmark mark{"/media/u/文档", "7F3A-19C2", 0x0102030405060708ull, 0x0000000800000011ull};
  // The "<" in the format means little-endian without padding. The header takes 4 + 1 + 1 + 2 + 8
  // + 8 + 4 = 28 bytes; with 9 for the UUID and 15 for the path the bookmark has 52.
  std::string expected = testing::runPython(
      "import struct, sys\n"
      "uuid = b'7F3A-19C2'; path = '/media/u/文档'.encode()\n"
      "data = b'PWBM' + struct.pack('<BBHQQI', 1, 0, len(uuid), 0x0102030405060708, "
      "0x0000000800000011, len(path)) + uuid + path\n"
      "print(data.hex())\n");
  std::vector<uint8_t> bytes = mark.encode();
  std::string hex;
  for (uint8_t b : bytes) {
    static const char* digits = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  // Python's `print` ends its output with a newline, hence the one added here.
  EXPECT_EQ(hex + "\n", expected);
  EXPECT_EQ(Bookmark::decode(bytes), mark);

  Bookmark noVolume{"/", std::nullopt, 2, 2049};
  // A missing volume has to come back as missing, not as an empty string.
  EXPECT_EQ(Bookmark::decode(noVolume.encode()), noVolume);

  // Tries each shorter length from 0 to 51 bytes, so cuts inside the header, the UUID and the path
  // are all refused.
  for (size_t n = 0; n < bytes.size(); ++n) {
    auto cut = Bookmark::decode(std::span(bytes.data(), n));
    ASSERT_FALSE(cut.has_value()) << n;
    EXPECT_EQ(cut.error().code, 259);
  }
  std::vector<uint8_t> longer = bytes;
  // The length must match exactly; one byte too many is refused as well.
  longer.push_back(0);
  EXPECT_FALSE(Bookmark::decode(longer).has_value());
  std::vector<uint8_t> version = bytes;
  // Byte 4, right after the four letters, holds the layout version.
  version[4] = 2;
  EXPECT_FALSE(Bookmark::decode(version).has_value());
}

}  // namespace
}  // namespace pw::sources
