#include "base/private_folder.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Folders made by earlier versions or other tools: the whole tree of our own
// folders becomes private, nothing else changes.
TEST_F(PrivateFolderTest, ExistingFoldersOfTheOwnerBecomePrivateAndNothingElseChanges) {
  const std::string top = root_ + "/data";
  const std::string outside = root_ + "/elsewhere";
  for (const auto& folder : {top, top + "/a", top + "/a/b", outside})
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
  ASSERT_EQ(::chmod((top + "/a/b").c_str(), 02751), 0);
  std::ofstream(top + "/a/file") << "x";
  ASSERT_EQ(::chmod((top + "/a/file").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (top + "/link").c_str()), 0);

  ASSERT_TRUE(make_folders_private(top));
  for (const auto& folder : {top, top + "/a", top + "/a/b"})
    EXPECT_EQ(modeOf(folder), 0700u) << folder;
  EXPECT_EQ(modeOf(top + "/a/file"), 0644u) << "files keep their modes";
  EXPECT_EQ(modeOf(outside), 0755u) << "a link inside is not followed";
  EXPECT_TRUE(make_folders_private(top)) << "again: nothing to do";

  // The folder itself may be a link to where it is kept.
  const std::string kept = root_ + "/kept";
  ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(kept.c_str(), (root_ + "/config").c_str()), 0);
  ASSERT_TRUE(make_folders_private(root_ + "/config"));
  EXPECT_EQ(modeOf(kept), 0700u);

  EXPECT_TRUE(make_folders_private(root_ + "/missing")) << "nothing there, nothing to do";
  auto file = make_folders_private(top + "/a/file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), ENOTDIR);
}

// Runs `body` as an ordinary user (nobody, 65534) in a child process when the
// test runs as root, else as ourselves; true when it returned true. What an
// ordinary user cannot do (read a folder of mode 0, enter another user's
// folder) is only seen that way.
template <typename Body>
bool asOrdinaryUser(Body body) {
  if (::geteuid() != 0) return body();
  pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(PrivateFolderTest, AFolderTheOwnerCouldNotReadIsOpenedAndOthersFoldersAreNotEntered) {
  // The user's own tree, with a folder of mode 0 whose contents are open.
  ASSERT_EQ(::chmod(root_.c_str(), 0777), 0);
  const std::string top = root_ + "/own";
  EXPECT_TRUE(asOrdinaryUser([&] {
    ::umask(022);
    for (const auto& folder : {top, top + "/shut", top + "/shut/inner"})
      if (::mkdir(folder.c_str(), 0755) != 0) return false;
    if (::chmod((top + "/shut").c_str(), 0) != 0) return false;
    if (!make_folders_private(top)) return false;
    return modeOf(top) == 0700 && modeOf(top + "/shut") == 0700 &&
           modeOf(top + "/shut/inner") == 0700;
  }));

  // Another user's folder inside ours: left as it is, and not entered.
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  const std::string mine = root_ + "/mine";
  for (const auto& folder : {mine, mine + "/theirs", mine + "/theirs/below"})
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown((mine + "/theirs").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(make_folders_private(mine));
  EXPECT_EQ(modeOf(mine), 0700u);
  EXPECT_EQ(modeOf(mine + "/theirs"), 0755u);
  EXPECT_EQ(modeOf(mine + "/theirs/below"), 0755u);
}

}  // namespace
}  // namespace pw
