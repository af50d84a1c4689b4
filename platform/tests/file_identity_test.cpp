#include "platform/file_identity.h"

#include <fcntl.h>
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
  EXPECT_EQ(FileStamp::birthAt(-1).seconds, -1);
  EXPECT_EQ(FileStamp::birthAt(-1).nanos, 999'999'999u);
}

}  // namespace
}  // namespace pw::platform
