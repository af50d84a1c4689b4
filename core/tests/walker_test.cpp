/*
 * Builds temporary folder trees and compares what a recursive walk and a one-level listing report
 * with what was created. Most walker tests go through `walk`, which drains a Walker into a
 * WalkResult, so that paths, depths, types and errors can be checked after the walk has ended. The
 * status test drives the Walker itself, because a status belongs to the entry just returned. Tests
 * that remove permissions restore them before the next walk or the assertions that follow.
 */
#include "walker.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "temp_tree.h"

namespace pw::core {
namespace {

using testing::TempTree;
using testing::without_permission_override;

// Depth is 1 for entries directly in the walked folder. The defaulted equality lets whole maps of
// expected and reported entries be compared at once.
struct Seen {
  size_t depth;
  FileType type;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Walks `folder`, skipping folders whose name is in `skip`; returns what was
// reported by path, in order, and the errors.
struct WalkResult {
  // A vector, not a map: it preserves the report order needed by the depth-first check and would
  // show a path reported twice.
  std::vector<std::pair<std::string, Seen>> entries;
  std::vector<WalkError> errors;
};
WalkResult walk(const std::string& folder, const std::set<std::string>& skip = {}) {
  WalkResult result;
  Walker walker(folder);
  // Two layers: an empty optional ends the walk, while a present item holds either an entry or an
  // error. An error is recorded and the walk goes on.
  while (auto item = walker.next()) {
    if (!*item) {
      result.errors.push_back(item->error());
      continue;
    }
    result.entries.emplace_back(std::string((*item)->path), Seen{(*item)->depth, (*item)->type});
    // Called after the entry is recorded and before the following `next`, so a skipped folder is
    // itself in the result but its contents are not.
    if (skip.contains(std::string((*item)->name))) walker.skip_current();
  }
  return result;
}

TEST(WalkerTest, ReportsEveryEntryDepthFirstWithoutFollowingLinks) {
  // A fixed seed makes the tree the same on each run, and the trace prints it with a failure.
  const uint32_t seed = 4242;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  TempTree tree;
  // The empty string stands for the root, so entries can be created there too.
  std::vector<std::string> folders = {""};
  std::map<std::string, Seen> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string parent = folders[random() % folders.size()];
    const std::string name = (parent.empty() ? "" : parent + "/") + "n" + std::to_string(i);
    // A parent "n3" has no slash and gives depth 2; "n3/n7" has one and gives 3.
    const size_t depth = parent.empty() ? 1 : std::ranges::count(parent, '/') + 2;
    switch (random() % 4) {
      case 0:
        tree.mkdir(name);
        folders.push_back(name);
        expected[tree.abs(name)] = {depth, FileType::Folder};
        break;
      case 3:
        tree.link(tree.path(), name);  // a loop if it were followed
        expected[tree.abs(name)] = {depth, FileType::Other};
        break;
      default:
        tree.write(name, std::string(i, 'x'));
        expected[tree.abs(name)] = {depth, FileType::File};
    }
  }
  // The trailing slash is deliberate: reported paths must still equal those from `tree.abs`.
  const WalkResult result = walk(tree.path() + "/");
  EXPECT_TRUE(result.errors.empty());
  std::map<std::string, Seen> seen;
  for (const auto& [path, what] : result.entries) EXPECT_TRUE(seen.emplace(path, what).second);
  EXPECT_EQ(seen, expected);
  // Depth first: every entry's parent folder was reported before it, and
  // once a folder is left none of its entries comes later.
  std::set<std::string> closed;
  // A stack of folders from the root to the one being listed, so its size is the depth of that
  // folder's entries: with the root and one subfolder open, entries have depth 2.
  std::vector<std::string> open = {tree.path()};
  for (const auto& [path, what] : result.entries) {
    const std::string parent = path.substr(0, path.rfind('/'));
    // Folders above the parent are finished and popped. If the parent is not on the stack, it runs
    // empty and the assertion stops the test before `back` is called again.
    while (open.back() != parent) {
      closed.insert(open.back());
      open.pop_back();
      ASSERT_FALSE(open.empty()) << path;
    }
    EXPECT_FALSE(closed.contains(parent)) << path;
    EXPECT_EQ(what.depth, open.size());
    if (what.type == FileType::Folder) open.push_back(path);
  }
}

TEST(WalkerTest, SkippedFoldersAreNotEntered) {
  TempTree tree;
  tree.mkdir("a/b/c");
  tree.mkdir("skip/inner");
  tree.write("skip/file", "1");
  const WalkResult result = walk(tree.path(), {"skip"});
  std::set<std::string> paths;
  for (const auto& [path, what] : result.entries) paths.insert(path);
  EXPECT_EQ(paths, (std::set<std::string>{tree.abs("a"), tree.abs("a/b"), tree.abs("a/b/c"),
                                          tree.abs("skip")}));
}

TEST(WalkerTest, StatusIsReadOnDemand) {
  TempTree tree;
  tree.mkdir("d");
  tree.write("d/f", "hello");
  Walker walker(tree.path());
  size_t files = 0;
  while (auto item = walker.next()) {
    ASSERT_TRUE(*item);
    const auto status = walker.status();
    ASSERT_TRUE(status);
    // Strips the root and its slash, leaving the path relative to the tree.
    const struct stat st = tree.lstat(std::string((*item)->path).substr(tree.path().size() + 1));
    EXPECT_EQ(status->inode, st.st_ino);
    if ((*item)->type == FileType::File) {
      EXPECT_EQ(status->size, 5u);
      ++files;
    }
  }
  EXPECT_EQ(files, 1u);
}

TEST(WalkerTest, UnreadableFoldersAreReportedWithTheirDepth) {
  TempTree tree;
  tree.mkdir("a/locked");
  tree.write("a/locked/f", "1");
  tree.write("a/g", "1");
  tree.chmod("a/locked", 0);
  // A process allowed to override permissions could read a folder of mode 0, so the walk runs
  // inside the helper.
  const WalkResult inside = without_permission_override([&] { return walk(tree.path()); });
  ASSERT_EQ(inside.errors.size(), 1u);
  // The depth is that of the folder that failed, not of its contents: "a" is 1, "a/locked" is 2.
  EXPECT_EQ(inside.errors[0].depth, 2u);
  EXPECT_EQ(inside.errors[0].path, tree.abs("a/locked"));
  EXPECT_EQ(inside.errors[0].error, EACCES);
  EXPECT_EQ(inside.entries.size(), 3u);  // a, a/locked, a/g

  tree.chmod("a/locked", 0700);
  tree.chmod("", 0);
  const WalkResult top = without_permission_override([&] { return walk(tree.path()); });
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // root at mode 0.
  tree.chmod("", 0700);
  ASSERT_EQ(top.errors.size(), 1u);
  EXPECT_EQ(top.errors[0].depth, 0u);
  EXPECT_TRUE(top.entries.empty());

  const WalkResult missing = walk(tree.abs("none"));
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_EQ(missing.errors[0].depth, 0u);
  EXPECT_EQ(missing.errors[0].error, ENOENT);
}

TEST(DirListingTest, ListsOneLevelAcrossManyReads) {
  TempTree tree;
  // Enough long names to need several getdents64 calls.
  std::set<std::string> expected;
  // Names of 61 to 64 characters, over 120,000 bytes in total.
  for (int i = 0; i < 2000; ++i) {
    std::string name = std::string(60, 'n') + std::to_string(i);
    tree.write(name, "");
    expected.insert(name);
  }
  tree.mkdir("sub/deeper");
  expected.insert("sub");
  auto listing = DirListing::open(AT_FDCWD, tree.path().c_str());
  ASSERT_TRUE(listing);
  std::set<std::string> names;
  while (true) {
    auto entry = listing->next();
    ASSERT_TRUE(entry);
    // A failed read is caught by the assertion above; an empty entry in a successful result marks
    // the end of the folder.
    if (!*entry) break;
    // Insertion fails on a repeated name, which would reveal an entry delivered twice across
    // reads.
    EXPECT_TRUE(names.insert(std::string((*entry)->name)).second);
    EXPECT_EQ((*entry)->type, (*entry)->name == "sub" ? FileType::Folder : FileType::File);
  }
  EXPECT_EQ(names, expected);
  EXPECT_FALSE(DirListing::open(AT_FDCWD, tree.abs("sub/none").c_str()));
  // Created after the listing was compared, so it is not among the expected names.
  tree.link(tree.abs("sub"), "link");
  // A link to a folder is not opened as one.
  EXPECT_FALSE(DirListing::open(AT_FDCWD, tree.abs("link").c_str()));
}

}  // namespace
}  // namespace pw::core
