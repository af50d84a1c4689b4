/*
 * Checks the record fileStatus() builds for a path against what the kernel says through stat(),
 * lstat() and ioctl(). An identity is a device, an inode and a stamp: the birth time where statx()
 * gives one, else the change time, and in that second case also traits such as size and
 * modification time. FaultySystemCalls stands between fileStatus() and the kernel, hiding the
 * birth time, failing a call or counting calls, so that both cases run on the same files. The
 * tests of stamp comparison and of indistinct traits work on plain values and touch no files.
 */
#include "platform/file_identity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fileops_support.h"
#include "test_support.h"

namespace pw::platform {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(FileIdentityTest, StatusIsWhatLstatSaysPlusTheBirthTime) {
  TempDir dir;
  writeFile(dir / "f", "12345");
  ASSERT_EQ(::symlink("f", (dir / "link").c_str()), 0);
  struct Case {
    std::string name;
    bool follow;
    std::string expectedTarget;
  };
  // The link is asked about twice: unfollowed it must give its own inode and size 1, the length of
  // its target text "f"; followed it must give the file's inode and size 5.
  for (const Case& c :
       {Case{"f", false, "f"}, Case{"link", false, "link"}, Case{"link", true, "f"}}) {
    auto status = fileStatus(dir / c.name, real_system_calls(), c.follow);
    ASSERT_TRUE(status) << c.name;
    struct stat st {};
    ASSERT_EQ(c.follow ? ::stat((dir / c.name).c_str(), &st) : ::lstat((dir / c.name).c_str(), &st),
              0);
    EXPECT_EQ(status->st.st_dev, st.st_dev) << c.name;
    EXPECT_EQ(status->st.st_ino, st.st_ino) << c.name;
    EXPECT_EQ(status->st.st_mode, st.st_mode) << c.name;
    EXPECT_EQ(status->st.st_size, st.st_size) << c.name;
    EXPECT_EQ(status->st.st_nlink, st.st_nlink) << c.name;
    EXPECT_EQ(status->st.st_mtim.tv_sec, st.st_mtim.tv_sec) << c.name;
    EXPECT_EQ(status->st.st_mtim.tv_nsec, st.st_mtim.tv_nsec) << c.name;
    EXPECT_EQ(status->st.st_ctim.tv_nsec, st.st_ctim.tv_nsec) << c.name;
    EXPECT_EQ(status->identity.device, st.st_dev);
    EXPECT_EQ(status->identity.inode, st.st_ino);
    // The test folder's file systems (ext4, tmpfs) record birth times.
    ASSERT_TRUE(status->birth) << c.name;
    EXPECT_EQ(status->identity.stamp, *status->birth);
    EXPECT_TRUE(status->carries(*status->birth));
    // Either stamp is accepted, although the identity itself holds only the birth time.
    EXPECT_TRUE(status->carries(status->change()));
  }
  auto missing = fileStatus(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), posixError(ENOENT));
}

TEST(FileIdentityTest, WithoutABirthTimeTheChangeTimeStandsIn) {
  TempDir dir;
  writeFile(dir / "f", "x");
  FaultySystemCalls sys;
  // Only the mask bit is cleared and stx_btime keeps its value, so this passes only if the mask
  // decides whether there is a birth time.
  sys.alter_status([](const std::string&, struct statx& st) { st.stx_mask &= ~STATX_BTIME; });
  auto status = fileStatus(dir / "f", sys);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->birth);
  EXPECT_EQ(status->identity.stamp.kind, FileStamp::Kind::change);
  EXPECT_EQ(status->identity.stamp.seconds, status->st.st_ctim.tv_sec);
  EXPECT_EQ(status->identity.stamp.nanos, status->st.st_ctim.tv_nsec);
  // A birth stamp cannot be carried by a file whose birth is unknown.
  auto real = fileStatus(dir / "f");
  ASSERT_TRUE(real && real->birth);
  EXPECT_FALSE(status->carries(*real->birth));
}

TEST(FileIdentityTest, StampsCompareByKindAndTime) {
  FileStatus s;
  // Change and birth differ in both seconds and nanoseconds, so a stamp checked against the wrong
  // one of the two cannot match by chance.
  s.st.st_ctim = {100, 5};
  s.birth = FileStamp{FileStamp::Kind::birth, 90, 7};
  struct Case {
    FileStamp stamp;
    bool carried;
  };
  const Case cases[] = {
      {{FileStamp::Kind::birth, 90, 7}, true},   {{FileStamp::Kind::birth, 90, 8}, false},
      {{FileStamp::Kind::birth, 100, 5}, false},  // the change time is no birth time
      {{FileStamp::Kind::change, 100, 5}, true}, {{FileStamp::Kind::change, 90, 7}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(s.carries(c.stamp), c.carried) << c.stamp.seconds << "." << c.stamp.nanos;

  // Birth times travel as nanoseconds since 1970.
  for (int64_t ns : {int64_t{0}, int64_t{1'700'000'000'123'456'789}, int64_t{-1}}) {
    FileStamp b = FileStamp::birthAt(ns);
    EXPECT_EQ(b.kind, FileStamp::Kind::birth);
    EXPECT_LT(b.nanos, 1'000'000'000u);
    EXPECT_EQ(b.nanoseconds(), ns);
  }
  // Seconds round down so that nanos stays within 0 to 999,999,999: -1 ns is second -1 plus
  // 999,999,999 ns. Division that truncates towards zero would give second 0 and a remainder of
  // -1.
  EXPECT_EQ(FileStamp::birthAt(-1).seconds, -1);
  EXPECT_EQ(FileStamp::birthAt(-1).nanos, 999'999'999u);
}

// Without a birth time the identity also holds the size, the modification
// time and, for files and folders, the generation number read through a
// descriptor; links and fifos are never opened for it.
TEST(FileIdentityTest, WithoutABirthTimeSizeDateAndGenerationJoinIn) {
  TempDir dir;
  writeFile(dir / "f", "12345");
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("f", (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    bool opened;  // its generation number is asked for
  };
  for (const Case& c :
       {Case{"f", true}, Case{"d", true}, Case{"link", false}, Case{"fifo", false}}) {
    // Fresh for each case, so the count of Version calls below starts at zero.
    FaultySystemCalls sys;
    sys.alter_status([](const std::string&, struct statx& st) { st.stx_mask &= ~STATX_BTIME; });
    auto status = fileStatus(dir / c.name, sys);
    ASSERT_TRUE(status && status->identity.traits) << c.name;
    const struct stat st = testing::lstatOf(dir / c.name);
    const FileTraits& t = *status->identity.traits;
    EXPECT_EQ(t.size, static_cast<uint64_t>(st.st_size)) << c.name;
    EXPECT_EQ(t.modifiedSeconds, st.st_mtim.tv_sec) << c.name;
    EXPECT_EQ(t.modifiedNanos, static_cast<uint32_t>(st.st_mtim.tv_nsec)) << c.name;
    EXPECT_EQ(sys.calls(SysOp::Version), c.opened ? 1 : 0) << c.name;
    if (!c.opened) EXPECT_FALSE(t.generation) << c.name;
    // What the file system says, asked directly (where it keeps such numbers).
    int fd = ::open((dir / c.name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    // O_NONBLOCK keeps the open above from waiting for a writer on the fifo, and O_NOFOLLOW makes
    // it fail on the link, so fd may be -1 here.
    int generation = 0;
    if (c.opened && fd >= 0 && ::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0)
      EXPECT_EQ(t.generation, static_cast<uint32_t>(generation)) << c.name;
    if (fd >= 0) ::close(fd);

    // ENOTTY is how ioctl() refuses a request the file system does not know. It must cost only the
    // generation number: the status and the other traits still come.
    sys.fail(SysOp::Version, ENOTTY, 0, -1);
    auto without = fileStatus(dir / c.name, sys);
    ASSERT_TRUE(without && without->identity.traits) << c.name;
    EXPECT_FALSE(without->identity.traits->generation) << c.name << ": none to read";
  }
  // A birth time is enough: nothing more is read or held.
  FaultySystemCalls sys;
  // Nothing is altered in this sys; it only counts.
  auto born = fileStatus(dir / "f", sys);
  ASSERT_TRUE(born && born->birth);
  EXPECT_FALSE(born->identity.traits);
  EXPECT_EQ(sys.calls(SysOp::Version), 0);
}

TEST(FileIdentityTest, TraitsTellFilesApartWithAGenerationOrFinerTimes) {
  struct Case {
    std::optional<uint32_t> generation;
    uint32_t changeNanos, modifiedNanos;
    bool indistinct;
  };
  // Indistinct needs all three to be missing: no generation, and zero nanoseconds in both times.
  // Each later row supplies just one of them, which is enough to give false.
  const Case cases[] = {
      {std::nullopt, 0, 0, true},  // whole seconds and nothing else: ext4 with 128-byte inodes
      {7, 0, 0, false},            // ...where the generation number tells
      {std::nullopt, 5, 0, false},
      {std::nullopt, 0, 5, false},
  };
  for (const auto& c : cases) {
    FileTraits t{4, 1'700'000'000, c.modifiedNanos, c.generation};
    // Both times share the second 1,700,000,000, so only the nanoseconds and the generation can
    // change the answer.
    EXPECT_EQ(t.indistinct({FileStamp::Kind::change, 1'700'000'000, c.changeNanos}), c.indistinct)
        << c.generation.value_or(0) << " " << c.changeNanos << " " << c.modifiedNanos;
  }
}

}  // namespace
}  // namespace pw::platform
