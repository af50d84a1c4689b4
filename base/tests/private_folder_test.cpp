#include "base/private_folder.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace pw {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class PrivateFolderTest : public ::testing::Test {
 protected:
  PrivateFolderTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pw_base_XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~PrivateFolderTest() override {
    ::umask(old_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
  mode_t old_ = ::umask(022);
};

TEST_F(PrivateFolderTest, EveryFolderMadeIsTheOwnersAloneWhateverTheUmask) {
  // 0222 would leave the owner no way to write; 0077 and 022 are common.
  for (mode_t mask : {mode_t(022), mode_t(0), mode_t(0077), mode_t(0222)}) {
    ::umask(mask);
    std::string top = root_ + "/m" + std::to_string(mask);
    std::string deep = top + "/a/b/c";
    ASSERT_TRUE(make_private_folders(deep + "/")) << mask;
    for (const auto& p : {top, top + "/a", top + "/a/b", deep})
      EXPECT_EQ(modeOf(p), 0700u) << p << " under umask " << std::oct << mask;
    // Again: nothing to do, nothing fails.
    EXPECT_TRUE(make_private_folders(deep));
  }
}

TEST_F(PrivateFolderTest, ExistingFoldersKeepTheirModeAndFilesInTheWayFail) {
  ASSERT_EQ(::mkdir((root_ + "/shared").c_str(), 0755), 0);
  ASSERT_TRUE(make_private_folders(root_ + "/shared/mine"));
  EXPECT_EQ(modeOf(root_ + "/shared"), 0755u);
  EXPECT_EQ(modeOf(root_ + "/shared/mine"), 0700u);

  std::ofstream(root_ + "/file") << "x";
  auto blocked = make_private_folders(root_ + "/file/below");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), ENOTDIR);
  auto taken = make_private_folders(root_ + "/file");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), ENOTDIR);

  auto twice = make_private_folder(root_ + "/shared/mine");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), EEXIST);
  ASSERT_TRUE(make_private_folder(root_ + "/one"));
  EXPECT_EQ(modeOf(root_ + "/one"), 0700u);
}

}  // namespace
}  // namespace pw
