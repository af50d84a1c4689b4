/*
 * Checks path comparison, scan roots, file status reading and the editing of an index on top of a
 * published snapshot. The root and status tests work on real files in a temporary tree, while the
 * path tests use plain strings. The index tests build a snapshot in memory, hand it to a Changes
 * object, call observe or remove_missing on that, then compare the edited index with the snapshot,
 * which must stay as it was. Sizes and times in those snapshots are derived from the record's
 * position, so a record can still be recognised after it has moved.
 */
#include "core/scan/update.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <random>
#include <vector>

#include "temp_tree.h"

namespace pw::core {
namespace {

using testing::TempTree;

// "/a/bc" starts with the bytes of "/a/b" but is a sibling, so it must not count as under it.
// Doubled and trailing slashes make no difference to the answers.
TEST(PathsTest, ComparesComponentsNotBytes) {
  struct Case {
    std::string_view path, base;
    bool under, same;
    // An empty string means the two paths are the same folder; no value means the path does not
    // lie under the base.
    std::optional<std::string> relative;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true, true, ""},
      {"/a/b/", "/a/b", true, true, ""},
      {"/a/b", "/a/b/", true, true, ""},
      {"/a//b/c", "/a/b", true, false, "c"},
      {"/a/b/c/d", "/a/b", true, false, "c/d"},
      {"/a/bc", "/a/b", false, false, std::nullopt},
      {"/a", "/a/b", false, false, std::nullopt},
      {"/x/y", "/", true, false, "x/y"},
      {"/", "/", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " vs " + std::string(c.base));
    EXPECT_EQ(lies_under(c.path, c.base), c.under);
    EXPECT_EQ(same_path(c.path, c.base), c.same);
    EXPECT_EQ(relative_to(c.path, c.base), c.relative);
  }
}

// A delegated folder is a boundary and is not itself excluded, but what lies below it is: "/r/sub"
// is a boundary and "/r/sub/x" is excluded. An excluded folder such as "/r/a/b" is excluded
// together with its contents.
TEST(RootTest, ExcludedAndBoundary) {
  const std::vector<std::string> exclude = {"/r/a/b"};
  // The trailing slash is deliberate: "/r/sub" and "/r/sub/" must both match this entry, and
  // "/r/subx" must not.
  const std::vector<std::string> delegated = {"/r/sub/"};
  const Root root("/r", exclude, delegated, 0, 0);
  struct Case {
    std::string_view path;
    bool excluded, boundary;
  };
  const Case cases[] = {
      {"/r", false, false},         {"/r/a", false, false},    {"/r/a/b", true, false},
      {"/r/a/b/c", true, false},    {"/r/a/bc", false, false}, {"/r/sub", false, true},
      {"/r/sub/", false, true},     {"/r/sub/x", true, false}, {"/r/subx", false, false},
      {"/elsewhere", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(root.excluded(c.path), c.excluded);
    EXPECT_EQ(root.boundary(c.path), c.boundary);
  }
}

// Folds success into the text "ok", so that one string comparison covers both outcomes and a
// failing check prints the message it got.
std::string error_text(const std::expected<void, CatalogError>& result) {
  return result ? std::string("ok") : result.error().message;
}

TEST(RootTest, ValidateChecksTheFolderAndItsIdentity) {
  TempTree tree;
  tree.mkdir("r");
  tree.write("file", "x");
  tree.link(tree.abs("r"), "link");
  // This device and inode pair is the identity handed to the roots below. It is taken before the
  // folder is replaced at the end of the test.
  const struct stat r = tree.lstat("r");
  const std::vector<std::string> none;
  const std::vector<std::string> exclude_r = {tree.abs("r")};
  const std::string r_path = tree.abs("r"), file = tree.abs("file"), link = tree.abs("link"),
                    gone = tree.abs("gone");
  EXPECT_EQ(error_text(Root(r_path, none, none, r.st_dev, r.st_ino).validate()), "ok");
  EXPECT_EQ(error_text(Root(r_path + "/", none, none, r.st_dev, r.st_ino).validate()), "ok");
  // A root that is covered by its own exclusion list is unavailable, although the folder exists
  // and its identity matches.
  EXPECT_EQ(error_text(Root(r_path, exclude_r, none, r.st_dev, r.st_ino).validate()),
            kRootUnavailableMessage);
  EXPECT_EQ(error_text(Root(file, none, none, r.st_dev, r.st_ino).validate()),
            kRootNotFolderMessage);
  // The link leads to the very folder whose identity is given, so this result shows that validate
  // judges the link itself and does not follow it.
  EXPECT_EQ(error_text(Root(link, none, none, r.st_dev, r.st_ino).validate()),
            kRootNotFolderMessage);
  EXPECT_EQ(error_text(Root(r_path, none, none, r.st_dev + 1, r.st_ino).validate()),
            kRootIdentityMessage);
  const auto missing = Root(gone, none, none, r.st_dev, r.st_ino).validate();
  // Must be fatal, because reading error() from an expected that holds a value is undefined.
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos);
  // A folder of the same name that replaced the original one (kept elsewhere,
  // so its inode cannot be reused).
  std::filesystem::rename(r_path, tree.abs("old"));
  tree.mkdir("r");
  EXPECT_EQ(error_text(Root(r_path, none, none, r.st_dev, r.st_ino).validate()),
            kRootIdentityMessage);
}

TEST(RootTest, InspectResolvesEveryStep) {
  TempTree tree;
  tree.mkdir("a/.cache");
  tree.mkdir("sub/inner");
  tree.mkdir("real/deep");
  tree.write("a/file", "12345");
  tree.write("real/deep/x", "1");
  tree.link(tree.abs("real"), "link");
  tree.link("a/file", "filelink");
  ::mkfifo(tree.abs("fifo").c_str(), 0600);
  // No "a/skip" is created in the tree, so the exclusion error expected for it shows that the rule
  // wins over the plain absence of the path.
  const std::vector<std::string> exclude = {tree.abs("a/skip")};
  const std::vector<std::string> delegated = {tree.abs("sub")};
  const Root root(tree.path(), exclude, delegated, tree.device(), tree.inode());
  // A root whose recorded device differs from every folder's: each folder on
  // the way looks like a mount point.
  const Root moved(tree.path(), exclude, delegated, tree.device() + 1, tree.inode());

  // Status is a result holding a file status, Nothing is a successful result holding none, and
  // Error is a failed result whose message is compared.
  enum Outcome { Status, Nothing, Error };
  struct Case {
    const Root* root;
    std::string relative;
    Outcome outcome;
    std::string_view message = {};
  };
  // Links give Nothing both as the last step and on the way, as in "link/deep/x", even though the
  // target exists. A step through a regular file, "a/file/x", counts as absent too. With the
  // shifted device, "real/deep/x" fails because a folder on the way seems to be a mount point,
  // while "real" as the last step gives Nothing.
  const Case cases[] = {
      {&root, "", Status},
      {&root, "a", Status},
      {&root, "a/file", Status},
      {&root, "a/file/", Status},
      {&root, "a/.cache/x", Error, kPathExcludedMessage},
      {&root, "a/.cache", Error, kPathExcludedMessage},
      {&root, "a/skip", Error, kPathExcludedMessage},
      {&root, "a/skip/more", Error, kPathExcludedMessage},
      {&root, "a/../b", Error, kInvalidRelativeMessage},
      {&root, "./a", Error, kInvalidRelativeMessage},
      {&root, "/a", Error, kInvalidRelativeMessage},
      {&root, "sub", Status},
      {&root, "sub/inner", Error, kPathExcludedMessage},
      {&root, "link/deep/x", Nothing},
      {&root, "link", Nothing},
      {&root, "filelink", Nothing},
      {&root, "fifo", Nothing},
      {&root, "missing", Nothing},
      {&root, "missing/x", Nothing},
      {&root, "a/file/x", Nothing},
      {&moved, "real/deep/x", Error, kCrossesMountMessage},
      {&moved, "real", Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const auto result = c.root->inspect(c.relative);
    switch (c.outcome) {
      case Status: {
        // Two layers are checked before the dereferences below: the call succeeded, and it found
        // something.
        ASSERT_TRUE(result && *result);
        // Trailing slashes are cut because lstat fails on a regular file named with one. For
        // "a/file/" the last other character is at index 5, so the first 6 characters, "a/file",
        // remain.
        const std::string path =
            c.relative.empty() ? "" : c.relative.substr(0, c.relative.find_last_not_of('/') + 1);
        const struct stat st = tree.lstat(path);
        EXPECT_EQ((*result)->inode, st.st_ino);
        EXPECT_EQ((*result)->device, st.st_dev);
        EXPECT_EQ((*result)->is_folder(), S_ISDIR(st.st_mode));
        if (S_ISREG(st.st_mode)) {
          EXPECT_EQ((*result)->size, uint64_t(st.st_size));
        }
        EXPECT_EQ((*result)->modified, (FileTime{st.st_mtim.tv_sec, uint32_t(st.st_mtim.tv_nsec)}));
        break;
      }
      case Nothing:
        ASSERT_TRUE(result);
        EXPECT_FALSE(*result);
        break;
      case Error:
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
        break;
    }
  }
}

// Whole seconds must round down, not toward zero: the nanoseconds are stored unsigned, so a time
// before 1970 needs a smaller second plus a positive remainder.
TEST(ReadStatusTest, TimesBefore1970AreFloored) {
  TempTree tree;
  tree.write("f", "");
  struct Case {
    int64_t secs;
    long nanos;
  };
  // Half a second before 1970 is seconds -1 and nanoseconds 500,000,000.
  const Case cases[] = {{-1, 500'000'000}, {-2, 0}, {0, 1}, {1'700'000'000, 999'999'999}};
  for (const Case& c : cases) {
    tree.touch("f", c.secs, c.nanos);
    // The path is absolute, so the directory argument has no influence on the lookup.
    const auto status = read_status(AT_FDCWD, tree.abs("f").c_str());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->modified, (FileTime{c.secs, uint32_t(c.nanos)})) << c.secs;
  }
}

FileStatus file_status(uint64_t size, int64_t secs, uint32_t nanos) {
  return FileStatus{FileType::File, 1, 1, size, FileTime{secs, nanos}};
}

// An index of `sizes.size()` blocks holding that many records each, paths
// "b<block>/r<index>", sizes the index, times 1000 + index.
Index make_index(const std::vector<size_t>& sizes) {
  Index index;
  for (size_t k = 0; k < sizes.size(); ++k) {
    Block& block = index.append_block();
    // A size of 0 still leaves its appended block behind, which the tests use to get empty blocks.
    // A size of kBlockRecords fills a block completely.
    for (size_t i = 0; i < sizes[k]; ++i)
      EXPECT_TRUE(block.push("b" + std::to_string(k) + "/r" + std::to_string(i), i,
                             FileTime{int64_t(1000 + i), 0}));
  }
  return index;
}

TEST(ChangesTest, DefaultIsEmpty) {
  const Changes changes;
  EXPECT_FALSE(changes.index.crawl_cursor);
  EXPECT_EQ(changes.index.block_count(), 0u);
  EXPECT_TRUE(changes.changed.empty());
  EXPECT_EQ(changes.fill_cursor, 0u);
}

// Blocks are shared between the snapshot and the edited index until a record in them really
// changes; comparing the shared_block results tells whether a copy was made.
TEST(ChangesTest, ObserveCopiesABlockOnlyWhenARecordChanges) {
  const Index snapshot = make_index({3, 3});
  Changes changes(snapshot, 0);
  struct Case {
    uint64_t id;
    FileStatus status;
    bool copies;
  };
  const Case cases[] = {
      {record_id(0, 1), file_status(1, 1001, 0), false},  // same size and time
      {record_id(0, 2), file_status(2, 1002, 1), true},   // a nanosecond later
      {record_id(1, 0), file_status(9, 1000, 0), true},   // another size
  };
  for (const Case& c : cases) {
    // Each case starts from the snapshot again, since a block copied for one case would look
    // copied in the next.
    Changes one(snapshot, 0);
    ASSERT_TRUE(one.observe("ignored", c.id, c.status));
    // An id is the block number times kBlockRecords plus the index in the block, so record_id(1,
    // 0) gives block 1 and index 0.
    const size_t k = c.id / kBlockRecords;
    EXPECT_EQ(one.index.shared_block(k) != snapshot.shared_block(k), c.copies) << c.id;
    const Record& after = one.index.block(k).record(c.id % kBlockRecords);
    EXPECT_EQ(after.size, c.status.size);
    EXPECT_EQ(modified(after), c.status.modified);
    // The published snapshot never sees the change.
    const Record& before = snapshot.block(k).record(c.id % kBlockRecords);
    // make_index sets the size equal to the index, so the expected old size can be computed from
    // the id.
    EXPECT_EQ(before.size, c.id % kBlockRecords);
    // The path stays.
    EXPECT_EQ(relative(after, one.index.block(k).pool()),
              relative(before, snapshot.block(k).pool()));
  }
  FileStatus folder = file_status(77, 5, 0);
  folder.type = FileType::Folder;
  // An existing record can turn from file to folder in place, keeping its id.
  ASSERT_TRUE(changes.observe("x", record_id(1, 2), folder));
  EXPECT_TRUE(changes.index.block(1).record(2).is_folder());
  FileStatus timeless = file_status(1, 0, 0);
  timeless.modified.reset();
  // A new path is refused when its status has no modification time, and so is one with an empty
  // component, as in the next check.
  EXPECT_FALSE(changes.observe("y", std::nullopt, timeless));
  EXPECT_FALSE(changes.observe("bad//path", std::nullopt, file_status(1, 0, 0)));
  // The first observation updated an existing record and the other two were refused, so the count
  // has not moved.
  EXPECT_EQ(changes.index.count(), snapshot.count());
}

TEST(ChangesTest, NewRecordsGoToTheFirstBlockWithRoomFromTheFillCursor) {
  struct Case {
    std::vector<size_t> sizes;
    size_t fill_cursor;
    size_t expected_block;
    size_t expected_blocks;
  };
  // Blocks before the cursor are not considered: with sizes 10, full, 5 and the cursor at 1, block
  // 0 has room but the record goes to block 2. If no block from the cursor on has room, a new one
  // is appended, as with 10, full.
  const Case cases[] = {
      {{}, 0, 0, 1},
      {{kBlockRecords, 5, 10}, 0, 1, 3},
      {{10, kBlockRecords, 5}, 1, 2, 3},
      {{10, kBlockRecords}, 1, 2, 3},
      {{kBlockRecords}, 0, 1, 2},
      {{0, 0, 4}, 0, 0, 3},
  };
  for (const Case& c : cases) {
    const Index snapshot = make_index(c.sizes);
    Changes changes(snapshot, c.fill_cursor);
    ASSERT_TRUE(changes.observe("new/file", std::nullopt, file_status(5, 6, 7)));
    ASSERT_EQ(changes.index.block_count(), c.expected_blocks);
    const Block& block = changes.index.block(c.expected_block);
    // The new record is expected at the end of its block, so the records already there keep their
    // index and thus their ids.
    const Record& last = block.record(block.size() - 1);
    EXPECT_EQ(relative(last, block.pool()), "new/file");
    EXPECT_EQ(changes.index.count(), snapshot.count() + 1);
    // The cursor moves to the block that took the record, so the next search starts there and
    // skips the full ones.
    EXPECT_EQ(changes.fill_cursor, c.expected_block);
  }
}

// An emptied block in the middle has to stay, because ids contain the block number and removing it
// would shift the ids of later blocks. Emptying blocks 1 and 2 of three leaves one block, while
// emptying block 1 alone leaves sizes 2, 0, 4.
TEST(ChangesTest, RemoveMissingDropsEmptyTailBlocksOnly) {
  struct Case {
    std::vector<size_t> sizes;
    std::vector<size_t> emptied;  // blocks whose records all go
    std::vector<size_t> expected_sizes;
  };
  const Case cases[] = {
      {{2, 3, 4}, {1, 2}, {2}},
      {{2, 3, 4}, {1}, {2, 0, 4}},
      {{2, 3}, {0, 1}, {}},
  };
  const std::atomic<bool> cancel{false};
  for (const Case& c : cases) {
    const Index snapshot = make_index(c.sizes);
    Changes changes(snapshot, 0);
    PathIds missing;
    for (size_t k : c.emptied)
      for (size_t i = 0; i < c.sizes[k]; ++i)
        missing.emplace("b" + std::to_string(k) + "/r" + std::to_string(i), record_id(k, i));
    ASSERT_TRUE(changes.remove_missing(std::move(missing), cancel));
    std::vector<size_t> sizes;
    for (size_t k = 0; k < changes.index.block_count(); ++k)
      sizes.push_back(changes.index.block(k).size());
    EXPECT_EQ(sizes, c.expected_sizes);
    EXPECT_EQ(snapshot.count(), std::accumulate(c.sizes.begin(), c.sizes.end(), size_t{0}));
  }
}

TEST(ChangesTest, RemoveMissingMatchesAModel) {
  // The seed is fixed so a failure can be repeated. Values are drawn with a plain remainder
  // because the generator's sequence is set by the standard, whereas library distributions may
  // differ.
  const uint32_t seed = 20261217;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::atomic<bool> cancel{false};
  for (int round = 0; round < 20; ++round) {
    std::vector<size_t> sizes(1 + random() % 4);
    for (size_t& size : sizes) size = random() % 40;
    const Index snapshot = make_index(sizes);
    // Holds the surviving paths of each block in their old order, so the comparison also demands
    // that removal keeps the order. Trailing empty blocks are popped from it whether they were
    // emptied or began empty.
    std::vector<std::vector<std::string>> model(sizes.size());
    PathIds missing;
    for (size_t k = 0; k < sizes.size(); ++k)
      for (size_t i = 0; i < sizes[k]; ++i) {
        std::string path = "b" + std::to_string(k) + "/r" + std::to_string(i);
        if (random() % 3 == 0)
          missing.emplace(path, record_id(k, i));
        else
          model[k].push_back(path);
      }
    while (!model.empty() && model.back().empty()) model.pop_back();
    Changes changes(snapshot, 0);
    // The map is passed as a copy here, as it is needed again below to find the touched blocks.
    ASSERT_TRUE(changes.remove_missing(missing, cancel));
    // Must be fatal, since the loop below uses the same number for both sides.
    ASSERT_EQ(changes.index.block_count(), model.size()) << "round " << round;
    for (size_t k = 0; k < model.size(); ++k) {
      const Block& block = changes.index.block(k);
      ASSERT_EQ(block.size(), model[k].size());
      // Untouched blocks stay shared with the snapshot.
      const bool touched = std::ranges::any_of(
          missing, [&](const auto& entry) { return entry.second / kBlockRecords == k; });
      EXPECT_EQ(changes.index.shared_block(k) == snapshot.shared_block(k), !touched);
      for (size_t i = 0; i < model[k].size(); ++i) {
        const Record& record = block.record(i);
        EXPECT_EQ(relative(record, block.pool()), model[k][i]);
        // Size and time travel with the record (both came from its old index).
        const size_t old_index = std::stoul(model[k][i].substr(model[k][i].find("/r") + 2));
        // The old index is the number after "/r" in the path: "b2/r17" gives 17, so the record
        // must still have size 17 and time 1017, wherever it now stands.
        EXPECT_EQ(record.size, old_index);
        EXPECT_EQ(modified(record), (FileTime{int64_t(1000 + old_index), 0}));
      }
    }
  }
}

TEST(ChangesTest, RemoveMissingStopsWhenCancelled) {
  const Index snapshot = make_index({2});
  Changes changes(snapshot, 0);
  const std::atomic<bool> cancel{true};
  // Names a record that exists, block 0 and index 0, so there is work to do when the flag, already
  // set before the call, stops it. Cancellation must come back as an error and not as a success
  // with nothing removed.
  const auto result = changes.remove_missing({{"b0/r0", 0}}, cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CatalogError::cancelled());
}

}  // namespace
}  // namespace pw::core
