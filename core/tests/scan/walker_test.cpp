#include "scan/walker.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "core/text/normalize.h"
#include "temp_tree.h"

namespace pw::core {
namespace {

using testing::TempTree;
using testing::without_permission_override;

struct Seen {
  size_t depth;
  FileType type;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Walks `folder`, skipping folders whose name is in `skip`; returns what was
// reported by path, in order, and the errors.
struct WalkResult {
  std::vector<std::pair<std::string, Seen>> entries;
  std::vector<WalkError> errors;
};
WalkResult walk(const std::string& folder, const std::set<std::string>& skip = {}) {
  WalkResult result;
  Walker walker(folder);
  while (auto item = walker.next()) {
    if (!*item) {
      result.errors.push_back(item->error());
      continue;
    }
    result.entries.emplace_back(std::string((*item)->path), Seen{(*item)->depth, (*item)->type});
    if (skip.contains(std::string((*item)->name))) walker.skip_current();
  }
  return result;
}

TEST(WalkerTest, ReportsEveryEntryDepthFirstWithoutFollowingLinks) {
  const uint32_t seed = 4242;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  TempTree tree;
  std::vector<std::string> folders = {""};
  std::map<std::string, Seen> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string parent = folders[random() % folders.size()];
    const std::string name = (parent.empty() ? "" : parent + "/") + "n" + std::to_string(i);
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
  const WalkResult result = walk(tree.path() + "/");
  EXPECT_TRUE(result.errors.empty());
  std::map<std::string, Seen> seen;
  for (const auto& [path, what] : result.entries) EXPECT_TRUE(seen.emplace(path, what).second);
  EXPECT_EQ(seen, expected);
  // Depth first: every entry's parent folder was reported before it, and
  // once a folder is left none of its entries comes later.
  std::set<std::string> closed;
  std::vector<std::string> open = {tree.path()};
  for (const auto& [path, what] : result.entries) {
    const std::string parent = path.substr(0, path.rfind('/'));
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
  const WalkResult inside = without_permission_override([&] { return walk(tree.path()); });
  ASSERT_EQ(inside.errors.size(), 1u);
  EXPECT_EQ(inside.errors[0].depth, 2u);
  EXPECT_EQ(inside.errors[0].path, tree.abs("a/locked"));
  EXPECT_EQ(inside.errors[0].error, EACCES);
  EXPECT_EQ(inside.entries.size(), 3u);  // a, a/locked, a/g

  tree.chmod("a/locked", 0700);
  tree.chmod("", 0);
  const WalkResult top = without_permission_override([&] { return walk(tree.path()); });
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
  // What the batches say they hold, summed once per batch as it comes.
  DirListing::Batch counted;
  size_t batches = 0;
  size_t name_bytes = 0;
  while (true) {
    auto entry = listing->next();
    ASSERT_TRUE(entry);
    if (!*entry) break;
    if (listing->batches() != batches) {
      EXPECT_EQ(listing->batches(), batches + 1);
      batches = listing->batches();
      counted.entries += listing->batch().entries;
      counted.name_bytes += listing->batch().name_bytes;
      counted.folders += listing->batch().folders;
    }
    EXPECT_TRUE(names.insert(std::string((*entry)->name)).second);
    name_bytes += (*entry)->name.size();
    EXPECT_EQ((*entry)->type, (*entry)->name == "sub" ? FileType::Folder : FileType::File);
  }
  EXPECT_EQ(names, expected);
  EXPECT_GT(batches, 1u);
  // "." and ".." are among the records, and listed as folders.
  EXPECT_EQ(counted.entries, names.size() + 2);
  EXPECT_EQ(counted.name_bytes, name_bytes + 3);
  EXPECT_EQ(counted.folders, 3u);
  EXPECT_FALSE(DirListing::open(AT_FDCWD, tree.abs("sub/none").c_str()));
  tree.link(tree.abs("sub"), "link");
  // A link to a folder is not opened as one.
  EXPECT_FALSE(DirListing::open(AT_FDCWD, tree.abs("link").c_str()));
}

// A random tree for the walk comparisons: folders, files, links that would
// loop, hidden items, names that are not UTF-8, folders that cannot be opened
// (mode 000) and folders whose entries' status cannot be read (mode 0400).
void random_walk_tree(const TempTree& tree, std::mt19937& random, int items) {
  std::vector<std::string> folders = {""};
  std::vector<std::string> locked;
  for (int i = 0; i < items; ++i) {
    const std::string parent = folders[random() % folders.size()];
    std::string name = (parent.empty() ? "" : parent + "/");
    switch (random() % 12) {
      case 0:
        name += ".h" + std::to_string(i);
        break;
      case 1:
        name += "bad\xff" + std::to_string(i);
        break;
      default:
        name += "n" + std::to_string(i);
    }
    switch (random() % 10) {
      case 0:
      case 1:
      case 2:
        tree.mkdir(name);
        folders.push_back(name);
        if (random() % 25 == 0) locked.push_back(name);
        break;
      case 3:
        tree.link(tree.path(), name);
        break;
      default:
        tree.write(name, std::string(random() % 40, 'x'));
    }
  }
  for (size_t i = 0; i < locked.size(); ++i) tree.chmod(locked[i], i % 2 ? 0 : 0400);
}

// What a walk met, one line per event, in order.
using Events = std::vector<std::string>;

std::string found(const std::string& path, const FileStatus& status) {
  return "found " + path + " " + std::to_string(status.size) + " " +
         std::to_string(int(status.type));
}
std::string failed(const char* what, size_t depth, const std::string& path, int error) {
  return std::string(what) + " " + std::to_string(depth) + " " + path + " " + std::to_string(error);
}

// One folder after the other with `Walker`, under the rules of a full
// reconciliation: entries listed as neither file nor folder and hidden ones
// are passed over, a path that is not UTF-8 is counted and still entered, an
// unreadable status or another file system is not entered.
Events walk_one_by_one(const Root& root) {
  Events events;
  Walker walker(root.folder());
  while (auto item = walker.next()) {
    if (!*item) {
      const WalkError& error = item->error();
      events.push_back(failed("error", error.depth, error.path, error.error));
      continue;
    }
    const WalkEntry& entry = **item;
    const std::string path(entry.path);
    if (entry.type == FileType::Other) continue;
    if (entry.name.starts_with('.')) {
      walker.skip_current();
      continue;
    }
    if (!is_utf8(path.substr(root.folder().size() + 1))) {
      events.push_back("not-utf8 " + path);
      continue;
    }
    auto status = walker.status();
    if (!status) {
      events.push_back(failed("status", entry.depth, path, status.error()));
      walker.skip_current();
      continue;
    }
    if (status->type == FileType::Other || status->device != root.device()) {
      walker.skip_current();
      continue;
    }
    events.push_back(found(path, *status));
  }
  return events;
}

// The same walk over `FolderReads`, folders consumed depth first.
Events walk_ahead(const Root& root) {
  Events events;
  const std::atomic<bool> cancel{false};
  FolderReads reads(root, cancel, true);
  auto top = reads.request(std::string(root.folder()), "", 0, false);
  if (const FolderRead& walked = reads.take(top); walked.open_error != 0) {
    events.push_back(failed("error", 0, walked.path, walked.open_error));
    return events;
  }
  struct Level {
    std::shared_ptr<FolderRead> read;
    size_t next = 0;
  };
  std::vector<Level> levels = {{top, 0}};
  while (!levels.empty()) {
    const FolderRead& read = *levels.back().read;
    if (levels.back().next == read.items.size()) {
      if (read.read_error != 0)
        events.push_back(failed("error", read.depth, read.path, read.read_error));
      reads.release(read);
      levels.pop_back();
      continue;
    }
    const ReadItem& item = read.items[levels.back().next++];
    const std::string path = read.path + "/" + std::string(read.name(item));
    switch (item.kind) {
      case ReadItem::Kind::NotUtf8:
        events.push_back("not-utf8 " + path);
        break;
      case ReadItem::Kind::StatusFailed:
        events.push_back(failed("status", read.depth + 1, path, item.error));
        break;
      case ReadItem::Kind::Found:
        events.push_back(found(path, item.status));
    }
    if (!item.enter) continue;
    const auto& sub = read.children[item.child];
    const FolderRead& entered = reads.take(sub);
    if (entered.open_error != 0)
      events.push_back(failed("error", entered.depth, entered.path, entered.open_error));
    else if (entered.usable)
      levels.push_back({sub, 0});
  }
  return events;
}

TEST(FolderReadsTest, ReadingAheadOnThePoolWalksAsOneFolderAfterAnother) {
  for (const uint32_t seed : {7u, 77u, 777u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    TempTree tree;
    random_walk_tree(tree, random, 2500);
    const Root root(tree.path(), {}, {}, tree.device(), tree.inode());
    const Events reference = without_permission_override([&] { return walk_one_by_one(root); });
    ASSERT_GT(reference.size(), 500u);
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const Events ahead = without_permission_override([&] { return walk_ahead(root); }, threads);
      ASSERT_EQ(ahead.size(), reference.size());
      for (size_t i = 0; i < ahead.size(); ++i) ASSERT_EQ(ahead[i], reference[i]) << "event " << i;
    }
  }
}

// Sets the bound of tree reads for the life of the object.
class TreeReadAhead {
 public:
  explicit TreeReadAhead(int64_t entries) { set_tree_read_ahead(entries); }
  ~TreeReadAhead() { set_tree_read_ahead(0); }
  TreeReadAhead(const TreeReadAhead&) = delete;
  TreeReadAhead& operator=(const TreeReadAhead&) = delete;
};

// Past their bound the reads stop handing folders to the pool, and hand
// those they held back to it once the consumer took half of what they
// hold, while the consumer may take (and read) any of them itself: the
// walk is still the walk of one folder after the other, whatever the bound.
TEST(FolderReadsTest, ReadsHeldBackAtTheBoundAreReadOnceHalfOfItIsTaken) {
  std::mt19937 random(4242);
  TempTree tree;
  random_walk_tree(tree, random, 3000);
  const Root root(tree.path(), {}, {}, tree.device(), tree.inode());
  const Events reference = without_permission_override([&] { return walk_one_by_one(root); });
  ASSERT_GT(reference.size(), 1000u);
  for (const int64_t bound : {int64_t{1}, int64_t{40}, int64_t{400}}) {
    for (const int threads : {2, 8}) {
      SCOPED_TRACE("bound " + std::to_string(bound) + ", " + std::to_string(threads) + " threads");
      const TreeReadAhead ahead_bound(bound);
      const Events ahead = without_permission_override([&] { return walk_ahead(root); }, threads);
      ASSERT_EQ(ahead.size(), reference.size());
      for (size_t i = 0; i < ahead.size(); ++i) ASSERT_EQ(ahead[i], reference[i]) << "event " << i;
    }
  }
}

TEST(FolderReadsTest, UnreadableWalkedFolderAndCancelledReads) {
  TempTree tree;
  tree.mkdir("a/b");
  tree.write("a/f", "1");
  const Root root(tree.path(), {}, {}, tree.device(), tree.inode());
  tree.chmod("", 0);
  const Events locked = without_permission_override([&] { return walk_ahead(root); });
  tree.chmod("", 0700);
  EXPECT_EQ(locked, (Events{failed("error", 0, tree.path(), EACCES)}));

  // A set cancel flag leaves a read partial and says so.
  const std::atomic<bool> cancel{true};
  FolderReads reads(root, cancel, true);
  const auto pending = reads.request(tree.path(), "", 0, false);
  const FolderRead& read = reads.take(pending);
  EXPECT_TRUE(read.cancelled);
  EXPECT_TRUE(read.items.empty());
}

// Waits until `ready` answers true; fails after two minutes (nothing would
// ever come).
template <typename Ready>
bool eventually(Ready ready) {
  for (int i = 0; i < 120'000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Asks `reads` for the crawl read of the folder `relative` of `tree`, one
// level below the root.
std::shared_ptr<FolderRead> ask_for(FolderReads& reads, const TempTree& tree,
                                    const std::string& relative) {
  auto read = reads.request(tree.abs(relative), relative, 1, true, relative);
  reads.ask(std::span(&read, 1));
  return read;
}

// Runs `check` on the reads of `tree` made by `threads` reading threads,
// without the permission override.
template <typename Check>
void on_reading_threads(const TempTree& tree, int threads, Check check) {
  const Root root(tree.path(), {}, {}, tree.device(), tree.inode());
  without_permission_override(
      [&] {
        const std::atomic<bool> cancel{false};
        FolderReads reads(root, cancel, false, true);
        EXPECT_TRUE(reads.parallel());
        check(reads);
        return 0;
      },
      threads);
}

// The reads the crawl asks for are read by the reading threads before any
// read made ahead and within a bound of their own: with the reads made
// ahead at theirs (thousands of folders found by one read and not taken),
// a new read asked for and a read made ahead that is then asked for are
// both read on those threads, without the consumer taking them.
TEST(FolderReadsTest, AskedReadsGoOnWhileReadsMadeAheadFillTheirBound) {
  TempTree tree;
  constexpr int kFound = 4000;  // 4000 × (1 + kFolderWeight) entries: beyond kMadeBuffered
  for (int i = 0; i < kFound; ++i) {
    tree.mkdir("wide/w" + std::to_string(i));
    tree.write("wide/w" + std::to_string(i) + "/f", "w");
  }
  tree.mkdir("late");
  tree.write("late/a", "1");
  tree.write("late/b", "2");
  on_reading_threads(tree, 4, [&](FolderReads& reads) {
    const auto wide = ask_for(reads, tree, "wide");
    const FolderRead& found = reads.take(wide);
    EXPECT_EQ(found.children.size(), size_t{kFound});
    if (found.children.size() != size_t{kFound}) return;
    // The reading threads read the folders found until their bound holds
    // them: most are left unread.
    const int64_t asked = kFound + kFolderWeight;
    EXPECT_TRUE(eventually([&] { return reads.buffered() >= asked + kMadeBuffered; }));
    EXPECT_LT(reads.buffered(), asked + kMadeBuffered + 64 * (1 + kFolderWeight));
    std::vector<std::shared_ptr<FolderRead>> next;
    for (auto it = found.children.rbegin(); it != found.children.rend() && next.empty(); ++it)
      if (!FolderReads::done(**it)) next.push_back(*it);
    EXPECT_EQ(next.size(), 1u);
    next.push_back(reads.request(tree.abs("late"), "late", 1, true, "late"));
    reads.ask(next);
    EXPECT_TRUE(eventually([&] {
      return std::ranges::all_of(next, [](const auto& read) { return FolderReads::done(*read); });
    }));
    EXPECT_EQ(reads.take(next.front()).items.size(), 1u);
    EXPECT_EQ(reads.take(next.back()).items.size(), 2u);
  });
}

// A read made ahead and then asked for waits in both queues of the reading
// threads; it counts against the bound of asked reads, so it is read only
// within that bound, whichever queue a thread finds it in. Here the bound of
// asked reads is full of such reads while the reads made ahead are taken,
// which leaves room under theirs: the threads go on to a read made ahead
// later, and pass over the asked ones on the way.
TEST(FolderReadsTest, ReadsMadeAheadThenAskedForStayWithinTheBoundOfAskedReads) {
  constexpr int kThreads = 4;
  // Empty folders weigh kFolderWeight each: enough to fill the bound of reads
  // made ahead, then that of asked reads, with as many again left over.
  constexpr int kFound = static_cast<int>((kMadeBuffered + 2 * kCrawlBuffered) / kFolderWeight);
  TempTree tree;
  for (int i = 0; i < kFound; ++i) tree.mkdir("wide/w" + std::to_string(i));
  tree.mkdir("later/s");
  on_reading_threads(tree, kThreads, [&](FolderReads& reads) {
    const auto wide = ask_for(reads, tree, "wide");
    FolderRead& found = reads.take(wide);
    reads.taken(found);
    EXPECT_EQ(found.children.size(), size_t{kFound});
    if (found.children.size() != size_t{kFound}) return;
    EXPECT_TRUE(eventually([&] { return reads.buffered() >= kMadeBuffered; }));
    // Every folder not read yet is asked for: the threads read them up to
    // the bound of asked reads.
    std::vector<std::shared_ptr<FolderRead>> unread;
    for (const auto& child : found.children)
      if (!FolderReads::done(*child)) unread.push_back(child);
    EXPECT_GT(unread.size(), size_t{kCrawlBuffered / kFolderWeight});
    reads.ask(unread);
    EXPECT_TRUE(eventually([&] { return reads.buffered() >= kMadeBuffered + kCrawlBuffered; }));
    // A folder found later is queued behind them among the reads made
    // ahead; then the reads made ahead that were read are taken.
    const auto later = reads.request(tree.abs("later"), "later", 1, false, "later");
    FolderRead& holder = reads.take(later);
    reads.taken(holder);
    EXPECT_EQ(holder.children.size(), 1u);
    if (holder.children.size() != 1u) return;
    for (const auto& child : found.children)
      if (FolderReads::done(*child) && child->counted_made) reads.taken(*child);
    EXPECT_TRUE(eventually([&] { return FolderReads::done(*holder.children.front()); }));
    // Asked entries within their bound, each thread one read past it at
    // most, and the one read made ahead.
    EXPECT_LE(reads.buffered(), kCrawlBuffered + (kThreads + 1) * kFolderWeight);
    EXPECT_TRUE(
        std::ranges::any_of(unread, [](const auto& read) { return !FolderReads::done(*read); }));
  });
}

// Reading threads with nothing to read sleep until the consumer hands them
// something: a read asked for, then, once it is taken, reads it is done
// with, which one of them keeps for reuse or frees (and counts) without any
// read to make.
TEST(FolderReadsTest, SleepingReadingThreadsWakeForReadsAskedAndReadsToFree) {
  TempTree tree;
  constexpr int kFolders = 200;  // more than are handed over for freeing at once
  for (int i = 0; i < kFolders; ++i) {
    tree.mkdir("d" + std::to_string(i));
    tree.write("d" + std::to_string(i) + "/f", "x");
  }
  on_reading_threads(tree, 3, [&](FolderReads& reads) {
    std::vector<std::shared_ptr<FolderRead>> asked;
    for (int i = 0; i < kFolders; ++i) {
      const std::string relative = "d" + std::to_string(i);
      asked.push_back(reads.request(tree.abs(relative), relative, 1, true, relative));
    }
    for (const auto& read : asked) {
      // Each read alone, after the threads went back to sleep on the last.
      reads.ask(std::span(&read, 1));
      ASSERT_TRUE(eventually([&] { return FolderReads::done(*read); }));
      FolderRead& done = reads.take(read);
      ASSERT_TRUE(done.usable);
      EXPECT_EQ(done.items.size(), 1u);
      reads.taken(done);
    }
    EXPECT_EQ(reads.buffered(), 0);
    EXPECT_EQ(reads.take_freed(), 0u);
    EXPECT_EQ(reads.recycled(), 0u);
    for (auto& read : asked) reads.discard(std::move(read));
    size_t freed = 0;
    EXPECT_TRUE(eventually([&] { return (freed += reads.take_freed()) + reads.recycled() > 0; }));
  });
}

// Everything a crawl read gave: its outcome, each item with its status and
// its record built ahead with that record's strings, and the requests of the
// reads it made ahead for the folders among its entries.
std::string described(const FolderRead& read) {
  std::string out = std::to_string(read.usable) + " " + std::to_string(read.open_error) + " " +
                    std::to_string(read.read_error) + " " + std::to_string(read.cancelled) + " " +
                    std::to_string(read.items.size()) + " " + std::to_string(read.prepared.size()) +
                    " " + std::to_string(read.children.size()) + "\n";
  size_t offset = 0;  // of the next record's strings
  for (const ReadItem& item : read.items) {
    const FileStatus& status = item.status;
    out += std::to_string(int(item.kind)) + " " + std::string(read.name(item)) + " " +
           std::to_string(item.error) + " " + std::to_string(int(status.type)) + " " +
           std::to_string(status.device) + " " + std::to_string(status.inode) + " " +
           std::to_string(status.size) + " " +
           (status.modified ? std::to_string(status.modified->secs) + "." +
                                  std::to_string(status.modified->nanos)
                            : std::string("-"));
    if (item.prepared != ReadItem::kNotPrepared) {
      const PreparedRecord& record = read.prepared.at(item.prepared);
      out += " record " + std::to_string(record.size) + " " + std::to_string(record.time.secs) +
             " " + std::to_string(record.path_end) + " " + std::to_string(record.normalized_end) +
             " " + std::to_string(record.pinyin_end) + " " + std::to_string(record.mask) + " [" +
             read.strings.substr(offset, record.initials_end) + "]";
      offset += record.initials_end;
    }
    if (item.enter) {
      const FolderRead& sub = *read.children.at(item.child);
      out += " ahead " + sub.path + " " + sub.relative + " " + sub.normalized + " " +
             std::to_string(sub.depth) + " " + std::to_string(sub.inspect);
    }
    out += "\n";
  }
  // Nothing but the records' strings.
  out += std::to_string(offset == read.strings.size()) + "\n";
  return out;
}

// The reading threads reuse the reads, results and listing buffers of reads
// the consumer is done with: folders read round after round, the same
// folders each time, give exactly what the first round of fresh reads gave,
// the reads made ahead included, also after a round of reads that failed on
// a reading thread and one of cancelled reads. Folders of many sizes, with
// names in capitals and Chinese, names that are not UTF-8 and statuses that
// cannot be read, so that the buffers of one serve another.
TEST(FolderReadsTest, RecycledReadsGiveWhatFreshReadsGive) {
  TempTree tree;
  constexpr int kFolders = 40;
  std::vector<std::string> folders;
  for (int i = 0; i < kFolders; ++i) {
    const std::string folder = (i % 3 == 0 ? "Dir" : "报告") + std::to_string(i);
    folders.push_back(folder);
    tree.mkdir(folder);
    for (int j = 0; j < (i * 7) % 23; ++j)
      tree.write(folder + "/File" + std::to_string(j) + ".TXT", std::string(j, 'x'));
    tree.write(folder + "/會議" + std::to_string(i), "meeting");
    tree.write(folder + "/bad\xff" + std::to_string(i), "");
    tree.write(folder + "/denied" + std::to_string(i), "");
    for (int j = 0; j < i % 4; ++j) {
      tree.mkdir(folder + "/Sub" + std::to_string(j));
      for (int k = 0; k <= (i + j) % 5; ++k)
        tree.write(folder + "/Sub" + std::to_string(j) + "/f" + std::to_string(k), "s");
    }
  }
  set_status_hook([](std::string_view path) {
    return path.find("/denied") != std::string_view::npos ? EACCES : 0;
  });
  bool failing = false;  // set only while no read runs
  set_listed_hook([&](std::string_view) {
    if (failing) throw std::bad_alloc();
  });
  const Root root(tree.path(), {}, {}, tree.device(), tree.inode());
  std::atomic<bool> cancel{false};
  {
    FolderReads reads(root, cancel, false, true);
    ASSERT_TRUE(reads.parallel());
    // One round: every folder asked for, then the folders its read found
    // (made ahead); each read by a reading thread, then taken and
    // described, then discarded.
    const auto take = [&](const std::shared_ptr<FolderRead>& read) -> FolderRead& {
      EXPECT_TRUE(eventually([&] { return FolderReads::done(*read); }));
      return reads.take(read);
    };
    const auto round = [&] {
      std::vector<std::string> seen;
      std::vector<std::shared_ptr<FolderRead>> asked;
      for (const std::string& folder : folders)
        asked.push_back(reads.request(tree.abs(folder), folder, 1, true, normalize(folder)));
      reads.ask(asked);
      for (auto& read : asked) {
        FolderRead& done = take(read);
        seen.push_back(described(done));
        reads.taken(done);
        std::vector<std::shared_ptr<FolderRead>> found;
        for (const ReadItem& item : done.items)
          if (item.enter) found.push_back(std::move(done.children[item.child]));
        reads.ask(found);
        for (auto& sub : found) {
          FolderRead& sub_done = take(sub);
          seen.push_back(described(sub_done));
          reads.taken(sub_done);
          reads.discard(std::move(sub));
        }
        reads.discard(std::move(read));
      }
      return seen;
    };
    EXPECT_EQ(reads.recycled(), 0u);
    const std::vector<std::string> fresh = round();
    ASSERT_EQ(fresh.size(), size_t{kFolders + kFolders / 4 * 6});
    EXPECT_EQ(fresh.front().substr(0, 2), "1 ");
    size_t recycled = 0;  // before the round that was last
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("round " + std::to_string(i));
      // Each round hands over at least one lot of reads to reuse.
      EXPECT_TRUE(eventually([&] { return reads.recycled() > recycled; }));
      recycled = reads.recycled();
      failing = i == 1;
      cancel.store(i == 2, std::memory_order_relaxed);
      const std::vector<std::string> again = round();
      ASSERT_EQ(again.size(), i == 2 ? size_t{kFolders} : fresh.size());
      if (i == 1 || i == 2) continue;
      for (size_t j = 0; j < fresh.size(); ++j) EXPECT_EQ(again[j], fresh[j]) << "read " << j;
    }
  }
  set_listed_hook(nullptr);
  set_status_hook(nullptr);
}

}  // namespace
}  // namespace pw::core
