/*
 * Exercises reading a folder from disk into a snapshot, and sorting, filtering and re-reading that
 * snapshot. The tests follow the path of a folder on show: readDirectory yields rows in
 * enumeration order, sorted makes an ordered snapshot, and this goes back into readDirectory as
 * the previous one, with or without a list of changed names. A snapshot's id tells whether the
 * earlier one was handed back or a new one was made, which is why ids are compared so often. The
 * fixture gives every test its own temporary folder, while the sorting and filtering tests work on
 * rows made up in memory.
 */
#include "browser/folder_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "test_devices.h"
#include "test_support.h"

namespace pw::browser {
namespace {

using platform::testing::TempDir;
namespace fs = std::filesystem;

const Device& kLocal = testing::kComputer;
const Device& kNetwork = testing::kShare;
const std::vector<SortDescriptor> kByName{{RowField::name, true}};
const std::vector<SortDescriptor> kBySize{{RowField::bytes, false}};

// Replaces the content instead of adding to it. The temporary stream is closed at the end of the
// statement, so the size on disk is final when this returns.
void write(const std::string& path, size_t bytes) {
  std::ofstream(path) << std::string(bytes, 'x');
}

std::vector<std::string> names(const std::vector<BrowserFile>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.name);
  return out;
}

class FolderListingTest : public ::testing::Test {
 protected:
  // A failed read is recorded as a test failure, but an empty snapshot is still returned and the
  // test goes on, so check the number of entries before indexing into them.
  DirectorySnapshot read(const DirectoryRequest& request,
                         const DirectorySnapshot* previous = nullptr,
                         const std::vector<std::string>& changes = {}) {
    auto snapshot = readDirectory(request, previous, changes, nullptr, cancellation);
    EXPECT_TRUE(snapshot.has_value()) << (snapshot ? "" : snapshot.error().description);
    return snapshot ? *snapshot : DirectorySnapshot();
  }
  // A plain read has an empty order. Tests that expect a previous snapshot to be reused start from
  // this sorted form.
  DirectorySnapshot sortedRead(const DirectoryRequest& request,
                               const std::vector<SortDescriptor>& order) {
    auto sorted = read(request).sorted(order, cancellation);
    EXPECT_TRUE(sorted.has_value());
    return sorted ? *sorted : DirectorySnapshot();
  }

  TempDir tmp;
  // Must stay below tmp: members are initialised in the order of declaration, and canonical throws
  // if the path does not exist yet.
  const std::string root = fs::canonical(tmp.path()).string();
  Cancellation cancellation;
};

TEST_F(FolderListingTest, FirstBatchOnlyForLargeFoldersWithoutAPreviousSnapshot) {
  struct Case {
    size_t items;
    bool withPrevious;
    std::vector<size_t> batches;
  };
  // A batch holds 512 rows: 511 items bring no callback, 512 bring one, and 2000 still bring just
  // that one. Passing a previous snapshot, even an empty one, suppresses the batch, whatever the
  // size of the folder.
  const Case cases[] = {{0, false, {}},
                        {511, false, {}},
                        {512, false, {512}},
                        {2000, false, {512}},
                        {2000, true, {}}};
  for (const auto& c : cases) {
    // The suffix keeps the two cases with 2000 items in separate folders; otherwise the second
    // would find the files of the first.
    const std::string folder = root + "/f" + std::to_string(c.items) + (c.withPrevious ? "p" : "");
    fs::create_directory(folder);
    for (size_t i = 0; i < c.items; ++i) write(folder + "/item" + std::to_string(i), 1);
    const DirectoryRequest request{folder, kLocal, false, 0};
    const DirectorySnapshot previous;
    std::vector<size_t> batches;
    std::vector<BrowserFile> first;
    auto snapshot = readDirectory(
        request, c.withPrevious ? &previous : nullptr, {},
        [&](const std::vector<BrowserFile>& rows) {
          batches.push_back(rows.size());
          first = rows;
        },
        cancellation);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(batches, c.batches) << c.items;
    EXPECT_EQ(snapshot->entries.size(), c.items);
    EXPECT_TRUE(snapshot->order.empty());
    if (!first.empty()) {
      EXPECT_TRUE(std::equal(first.begin(), first.end(), snapshot->entries.begin()))
          << "the first batch is the start of the listing, in enumeration order";
    }
  }
}

TEST_F(FolderListingTest, RowsCarryTheRequestAndHiddenItemsFollowTheSetting) {
  write(root + "/.hidden", 1);
  write(root + "/visible.txt", 3);
  fs::create_directory(root + "/sub");
  for (bool showHidden : {false, true}) {
    // The request path ends in a slash, yet the rows are expected to name their folder without it.
    // Only the url of a folder row ends in one.
    auto snapshot = read({root + "/", kLocal, showHidden, 0});
    auto listed = names(snapshot.entries);
    // The order of enumeration depends on the file system, so the names are sorted before they are
    // compared.
    std::sort(listed.begin(), listed.end());
    const std::vector<std::string> expected =
        showHidden ? std::vector<std::string>{".hidden", "sub", "visible.txt"}
                   : std::vector<std::string>{"sub", "visible.txt"};
    EXPECT_EQ(listed, expected);
    for (const auto& row : snapshot.entries) {
      EXPECT_EQ(row.folder, root);
      EXPECT_EQ(row.device, kLocal);
      EXPECT_EQ(row.isDirectory, row.name == "sub");
      EXPECT_EQ(row.url, row.name == "sub" ? root + "/sub/" : root + "/" + row.name);
    }
  }
}

// As an ordinary user (the tests may run as root, who enters every folder,
// so the reading runs in a child that gives up root): a folder the user may
// not enter is refused in the permission's words, not as a file error.
TEST_F(FolderListingTest, AFolderTheUserMayNotEnterIsRefusedForLackOfPermission) {
  const std::string locked = root + "/私密";
  fs::create_directory(locked);
  write(locked + "/a.txt", 1);
  // The child runs as another user and must get through root to reach the locked folder. If root
  // were closed to others, the refusal would come from the wrong folder.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // The child sends its result through a pipe, because a failed expectation in a forked process
  // would not show up in the results of the parent.
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe[0]);
    // The group ids go first: once the user ids are given up, the process has no right left to
    // change its groups. Setting the real, effective and saved ids together leaves no way back to
    // root.
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(2);
    }
    auto snapshot = readDirectory({locked, kLocal, false, 0}, nullptr, {}, nullptr, cancellation);
    const std::string said = snapshot ? "listed" : snapshot.error().description;
    const bool written = ::write(pipe[1], said.data(), said.size()) == ssize_t(said.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(pipe[1]);
  std::string said;
  char buffer[256];
  // The loop ends when read returns 0, which needs every copy of the write end to be closed. That
  // is why the parent closes its own copy before it starts reading.
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
  ::close(pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(locked.c_str(), 0700);
  // The folder's mode is put back before these asserts, since a failing assert leaves the test at
  // once and the folder would stay locked during clean-up.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(said, "没有访问此项目的权限。");
  EXPECT_EQ(said, platform::posixError(EACCES).description);
}

TEST_F(FolderListingTest, AFolderThatCannotBeOpenedIsCode256) {
  write(root + "/file", 1);
  // A missing path and a plain file give the same error, so the code alone does not tell the two
  // apart.
  for (const std::string& path : {root + "/missing", root + "/file"}) {
    auto snapshot = readDirectory({path, kLocal, false, 0}, nullptr, {}, nullptr, cancellation);
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_EQ(snapshot.error(), platform::foundationError(platform::FileError::fileReadUnknown));
  }
  // A separate flag is cancelled before the call. The folder is readable, so the error can only
  // come from the cancellation.
  Cancellation cancelled;
  cancelled.cancel();
  auto snapshot = readDirectory({root, kLocal, false, 0}, nullptr, {}, nullptr, cancelled);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_TRUE(platform::isCancellation(snapshot.error()));
}

TEST_F(FolderListingTest, ReReadsOfChangedNamesReplaceRowsInPlace) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write(root + "/" + name, 10);
  const DirectoryRequest request{root, kLocal, false, 0};
  for (const auto& order : {kByName, kBySize}) {
    const DirectorySnapshot shown = sortedRead(request, order);
    ASSERT_EQ(shown.entries.size(), 3u);

    // Touched but unchanged: the same snapshot comes back.
    const auto stamp = fs::last_write_time(root + "/b.txt");
    // Writing moves the modification time, which is part of a row's facts. Putting the old time
    // back makes the row equal to the shown one again.
    write(root + "/b.txt", 10);
    fs::last_write_time(root + "/b.txt", stamp);
    // The name is listed twice to show that a repeated change does not make the result count as
    // changed.
    auto same = read(request, &shown, {"b.txt", "b.txt"});
    EXPECT_EQ(same.id, shown.id);

    // A size change replaces only that row, where it was.
    write(root + "/b.txt", 20);
    auto changed = read(request, &shown, {"b.txt"});
    EXPECT_NE(changed.id, shown.id);
    // Sorted afresh by size, the 20 byte row would move to the front. The names staying as they
    // were shows that the row was replaced where it stood.
    EXPECT_EQ(names(changed.entries), names(shown.entries));
    for (size_t i = 0; i < 3; ++i) {
      if (changed.entries[i].name == "b.txt") {
        EXPECT_EQ(changed.entries[i].bytes, 20u);
      } else {
        EXPECT_EQ(changed.entries[i], shown.entries[i]);
      }
    }
    // The order is kept only while it still holds. A new size cannot disturb an order by name, but
    // by size b.txt with 20 bytes now stands below a.txt with 10, so the snapshot no longer claims
    // to be sorted.
    EXPECT_EQ(changed.order, order == kByName ? kByName : std::vector<SortDescriptor>{});
    // Back to 10 bytes, so the second order starts from three equal sizes as the first did.
    write(root + "/b.txt", 10);
  }
}

TEST_F(FolderListingTest, ChangesTheSnapshotCannotTakeLeadToAFullRead) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> changes;
    std::vector<std::string> expected;  // sorted names after the read
  };
  // The shown snapshot holds a and b, and none of these changes can be made by swapping a row for
  // another of the same kind: the name has no row yet, the file is gone, or it has become a
  // folder. The hidden file has no row either and stays out of the result, because the request
  // does not show hidden items.
  const Case cases[] = {
      {"new file", [&] { write(root + "/new", 1); }, {"new"}, {"a", "b", "new"}},
      {"deleted file", [&] { fs::remove(root + "/b"); }, {"b"}, {"a"}},
      {"hidden file", [&] { write(root + "/.h", 1); }, {".h"}, {"a", "b"}},
      {"file became folder",
       [&] {
         fs::remove(root + "/b");
         fs::create_directory(root + "/b");
       },
       {"b"},
       {"a", "b"}},
  };
  const DirectoryRequest request{root, kLocal, false, 0};
  for (const auto& c : cases) {
    // Every case starts again from a folder with just a and b, so what an earlier case left behind
    // cannot change the expected names.
    fs::remove_all(root);
    fs::create_directory(root);
    write(root + "/a", 1);
    write(root + "/b", 1);
    const DirectorySnapshot shown = sortedRead(request, kByName);
    c.change();
    auto snapshot = read(request, &shown, c.changes);
    auto listed = names(snapshot.entries);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, c.expected) << c.what;
    if (std::string(c.what) == "file became folder") {
      EXPECT_NE(snapshot.id, shown.id);
      EXPECT_TRUE(snapshot.order.empty()) << "a full read is in enumeration order";
      for (const auto& row : snapshot.entries) EXPECT_EQ(row.isDirectory, row.name == "b");
    }
  }
}

TEST_F(FolderListingTest, AnUnchangedFullReadKeepsOnlySnapshotsOfUpTo10000Entries) {
  const DirectoryRequest request{root, kLocal, false, 0};
  // Links to a target that does not exist count as entries too, and no file content has to be
  // written for them.
  for (int i = 0; i < 10000; ++i) ::symlink("t", (root + "/l" + std::to_string(i)).c_str());
  const DirectorySnapshot limit = sortedRead(request, kByName);
  EXPECT_EQ(read(request, &limit).id, limit.id);
  ::symlink("t", (root + "/one more").c_str());
  // One entry above the limit, the second read gives a new id although nothing changed between the
  // two reads.
  const DirectorySnapshot over = sortedRead(request, kByName);
  auto again = read(request, &over);
  EXPECT_NE(again.id, over.id);
  EXPECT_EQ(again.entries.size(), 10001u);
}

TEST_F(FolderListingTest, ChangeNamesMatchInAnyNormalisationForm) {
  const std::string composed = "caf\xc3\xa9";     // NFC
  const std::string decomposed = "cafe\xcc\x81";  // NFD
  write(root + "/" + composed, 1);
  const DirectoryRequest request{root, kLocal, false, 0};
  const DirectorySnapshot shown = sortedRead(request, kByName);
  write(root + "/" + composed, 2);
  // The file has the composed name but the change is reported in decomposed form. Compared byte by
  // byte, the name would match no row, and the full read that follows would come back without an
  // order.
  auto updated = read(request, &shown, {decomposed});
  ASSERT_EQ(updated.entries.size(), 1u);
  EXPECT_EQ(updated.entries[0].bytes, 2u);
  EXPECT_EQ(updated.order, kByName) << "re-read in place, not enumerated";
}

TEST_F(FolderListingTest, AnUnchangedFullReadKeepsTheSnapshotOnLocalVolumesOnly) {
  for (const char* name : {"x", "y"}) write(root + "/" + name, 5);
  // Both requests point at the same real folder and differ in the device alone, so a different
  // outcome comes from the device and not from the files.
  for (const Device& device : {kLocal, kNetwork}) {
    const DirectoryRequest request{root, device, false, 0};
    const DirectorySnapshot shown = sortedRead(request, kByName);
    auto again = read(request, &shown);
    EXPECT_EQ(again.id == shown.id, device.isLocal());
    EXPECT_EQ(again.entries.size(), 2u);
    // Enumeration order is no order: a full read then never counts as unchanged.
    const DirectorySnapshot unsorted = read(request);
    EXPECT_NE(read(request, &unsorted).id, unsorted.id);
  }
}

// A row under "/f" without anything on disk. Folders in the sorting test keep the default of 0
// bytes, which puts them last when the largest come first.
BrowserFile row(const std::string& name, bool folder = false, uint64_t bytes = 0) {
  return BrowserFile::listing("/f/" + name + (folder ? "/" : ""),
                              FileFacts{.isDirectory = folder, .fileSize = int64_t(bytes)}, kLocal,
                              "/f");
}

TEST_F(FolderListingTest, SortingOrders) {
  const std::vector<BrowserFile> rows = {row("file10", false, 5), row("B", true),
                                         row("file2", false, 7),  row("a", false, 5),
                                         row("c", true),          row("Z", false, 7)};
  struct Case {
    std::vector<SortDescriptor> order;
    std::vector<std::string> expected;
  };
  // By name, folders stand before files in both directions, and reversing only turns the order
  // inside the two parts. Case is ignored and digits compare as numbers, so file2 precedes file10.
  // By size, file2 and Z have 7 bytes, a and file10 have 5, and the folders 0. An empty order
  // sorts by name as well, but mixes folders and files: a, B, c.
  const Case cases[] = {
      {kByName, {"B", "c", "a", "file2", "file10", "Z"}},
      {{{RowField::name, false}}, {"c", "B", "Z", "file10", "file2", "a"}},
      // Ties on size fall back to names ascending; folders get no special place.
      {kBySize, {"file2", "Z", "a", "file10", "B", "c"}},
      {{}, {"a", "B", "c", "file2", "file10", "Z"}},
  };
  // The starting order is by kind, which no case asks for. Each first sort therefore has to make a
  // new snapshot instead of handing this one back.
  const DirectorySnapshot snapshot({"/f", kLocal, false, 0}, rows, {{RowField::kind, true}});
  for (const auto& c : cases) {
    auto sorted = snapshot.sorted(c.order, cancellation);
    ASSERT_TRUE(sorted.has_value());
    EXPECT_EQ(names(sorted->entries), c.expected);
    EXPECT_EQ(sorted->order, c.order);
    EXPECT_NE(sorted->id, snapshot.id);
    auto again = sorted->sorted(c.order, cancellation);
    EXPECT_EQ(again->id, sorted->id) << "its own order hands the snapshot back";
  }
  Cancellation cancelled;
  cancelled.cancel();
  EXPECT_FALSE(snapshot.sorted(kByName, cancelled).has_value());
}

TEST_F(FolderListingTest, FilteringByNameAndExtension) {
  const std::vector<BrowserFile> rows = {row("a.jpg"),        row("b.png"),      row("c.jpeg"),
                                         row("Report 1.pdf"), row("résumé.pdf"), row("notes.PDF")};
  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  // All terms must match: "report ext:pdf" drops résumé.pdf because its name lacks the word.
  // Commas separate alternatives, and an extension must match as a whole apart from case, so JPG
  // finds a.jpg but not c.jpeg. A blank query keeps every row, while "ext:" with nothing after it
  // keeps none, and the dot in ".pdf" makes it match nothing. Names are compared without case or
  // accents, which is how RESUME finds résumé.pdf.
  const Case cases[] = {
      {"  \t ", names(rows)},
      {"ext:JPG,png", {"a.jpg", "b.png"}},
      {"ext:", {}},
      {"ext:.pdf", {}},
      {"report ext:pdf", {"Report 1.pdf"}},
      {"RESUME", {"résumé.pdf"}},
      {"ext:pdf", {"Report 1.pdf", "résumé.pdf", "notes.PDF"}},
  };
  const DirectorySnapshot snapshot({"/f", kLocal, false, 0}, rows, {});
  for (const auto& c : cases) {
    auto kept = snapshot.filtered(c.query, cancellation);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(names(*kept), c.expected) << c.query;
  }
}

TEST_F(FolderListingTest, RequestsMatchIgnoringRefreshAndSmallLocalSnapshotsAreCacheable) {
  const DirectoryRequest a{"/f", kLocal, false, 0};
  const DirectoryRequest b{"/f", kLocal, false, 1};
  EXPECT_TRUE(a.matches(b));
  // The two requests differ in the last field alone. It counts for equality but not for matches,
  // so a refresh can be told from the request before it and still be seen as the same listing.
  EXPECT_NE(a, b);
  EXPECT_FALSE(a.matches({"/f", kLocal, true, 0}));
  EXPECT_FALSE(a.matches({"/f", kNetwork, false, 0}));

  // The limit is inclusive: exactly kMaxCacheable rows pass and one more does not. The same rows
  // on the network device are refused because of the device, not their number.
  std::vector<BrowserFile> many(DirectorySnapshot::kMaxCacheable, row("x"));
  EXPECT_TRUE(DirectorySnapshot(a, many, {}).cacheable());
  EXPECT_FALSE(DirectorySnapshot({"/f", kNetwork, false, 0}, many, {}).cacheable());
  many.push_back(row("y"));
  EXPECT_FALSE(DirectorySnapshot(a, many, {}).cacheable());
}

}  // namespace
}  // namespace pw::browser
