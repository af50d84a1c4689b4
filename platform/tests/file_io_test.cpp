#include "platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fileops_support.h"
#include "test_support.h"

namespace pw::platform {
namespace {

using testing::TempDir;

std::set<std::string> entriesOf(const std::string& folder) {
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(folder))
    names.insert(e.path().filename().string());
  return names;
}

// A folder of files of ours by their form ("<digits>.png"): only the
// temporaries of such files that no writer holds are swept, whatever else
// lies beside them.
TEST(FileIoTest, LeftoversOfAFolderGoByTheNamesTheirFilesHave) {
  TempDir tmp;
  const std::string folder = tmp / "cache";
  ASSERT_TRUE(makePrivateFolders(folder));
  auto put = [&](const std::string& name) { std::ofstream(folder + "/" + name) << "half"; };
  auto digits = [](std::string_view base) {
    return base.ends_with(".png") && base.size() > 4 &&
           base.find_first_not_of("0123456789") == base.size() - 4;
  };
  const std::vector<std::string> leftovers{"12.png.tmp-a1B2c3", "7.png.tmp-zzzzzz"};
  std::vector<std::string> kept{
      "12.png",          // a file itself
      "12.png.Ab12Cd",   // another program's temporary
      "12.png.tmp-abc",  // not six letters
      "12.png.tmp-ab_123",
      "12.png.tmp-abc1234",
      "x.png.tmp-a1B2c3",  // not a name of ours
      ".tmp-a1B2c3",       // a temporary of no file
      "12.png.tmp-",
      "7.png.tmp-x.png.tmp-Q1w2E3"};  // of "7.png.tmp-x.png", not a name of ours
  for (const auto& name : leftovers) put(name);
  for (const auto& name : kept) put(name);
  // A folder, a link and a file with a second name, all named as temporaries.
  ASSERT_EQ(::mkdir((folder + "/3.png.tmp-D1r2ec").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("12.png", (folder + "/3.png.tmp-L1nk2s").c_str()), 0);
  put("linked");
  ASSERT_EQ(::link((folder + "/linked").c_str(), (folder + "/3.png.tmp-H4rd11").c_str()), 0);
  for (const auto& name : {"3.png.tmp-D1r2ec", "3.png.tmp-L1nk2s", "linked", "3.png.tmp-H4rd11"})
    kept.push_back(name);
  if (::geteuid() == 0) {
    put("4.png.tmp-N0b0dy");
    ASSERT_EQ(::chown((folder + "/4.png.tmp-N0b0dy").c_str(), 65534, 65534), 0);
    kept.push_back("4.png.tmp-N0b0dy");
  }
  // A writer still at work holds its lock.
  put("5.png.tmp-Wr1ter");
  const int writer = ::open((folder + "/5.png.tmp-Wr1ter").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  kept.push_back("5.png.tmp-Wr1ter");

  auto removed = removeLeftoverTemporariesIn(folder, digits);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, leftovers.size());
  EXPECT_EQ(entriesOf(folder), std::set<std::string>(kept.begin(), kept.end()));
  ::close(writer);

  // Once the writer is gone, its temporary is a leftover too; a missing
  // folder has none.
  removed = removeLeftoverTemporariesIn(folder, digits);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(entriesOf(folder).contains("5.png.tmp-Wr1ter"));
  removed = removeLeftoverTemporariesIn(tmp / "none", digits);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
}

// As an ordinary user, in a folder of theirs: a leftover whose file's name is
// not UTF-8 goes like any other; a leftover of root's beside it stays.
TEST(FileIoTest, AnOrdinaryUserSweepsTheirLeftoversWhateverTheirNamesBytes) {
  TempDir tmp;
  const std::string folder = tmp / "artwork";
  ASSERT_TRUE(makePrivateFolders(folder));
  const std::string bytes = "\xff\xfe\xc8\xfd.jpg.tmp-a1B2c3";
  const std::string kept = "\x80.jpg";
  std::ofstream(folder + "/" + bytes) << "half";
  std::ofstream(folder + "/" + kept) << "whole";
  const std::string top = std::filesystem::path(tmp.path()).parent_path().string();
  testing::giveToOrdinaryUser(folder, top);
  if (testing::runningAsRoot()) std::ofstream(folder + "/root.jpg.tmp-R00t11") << "root's";
  const std::string said = testing::asOrdinaryUser([&]() -> std::string {
    auto removed = removeLeftoverTemporariesIn(folder, [](std::string_view) { return true; });
    if (!removed) return "the sweep failed";
    if (*removed != 1) return "removed " + std::to_string(*removed);
    return {};
  });
  EXPECT_EQ(said, "");
  std::set<std::string> expected{kept};
  if (testing::runningAsRoot()) expected.insert("root.jpg.tmp-R00t11");
  EXPECT_EQ(entriesOf(folder), expected);
}

}  // namespace
}  // namespace pw::platform
