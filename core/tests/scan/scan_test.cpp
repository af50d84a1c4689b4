#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <climits>
#include <cmath>
#include <cstdio>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/scan/update.h"
#include "scan/walker.h"
#include "temp_tree.h"

namespace pw::core {
namespace {

using testing::TempTree;
using testing::without_permission_override;
using Catalogue = std::map<std::string, TempTree::Expected>;

const std::atomic<bool> kGoOn{false};

// The catalogue's records by path; fails the test on a duplicate path.
Catalogue records_of(const Index& index) {
  Catalogue out;
  for (size_t k = 0; k < index.block_count(); ++k) {
    const Block& block = index.block(k);
    for (const Record& record : block.records()) {
      const bool fresh = out.emplace(std::string(relative(record, block.pool())),
                                     TempTree::Expected{record.size, *modified(record)})
                             .second;
      EXPECT_TRUE(fresh) << "duplicate " << relative(record, block.pool());
    }
  }
  return out;
}

// The paths whose records differ between a catalogue and the reference, one
// line each; empty when they agree.
std::string difference(const Catalogue& got, const Catalogue& want) {
  std::string out;
  auto show = [](const TempTree::Expected& e) {
    return std::to_string(e.size) + "@" + std::to_string(e.modified.secs) + "." +
           std::to_string(e.modified.nanos);
  };
  for (const auto& [path, e] : got) {
    auto it = want.find(path);
    if (it == want.end())
      out += "extra " + path + "\n";
    else if (!(it->second == e))
      out += "differs " + path + " " + show(e) + " want " + show(it->second) + "\n";
  }
  for (const auto& [path, e] : want)
    if (!got.contains(path)) out += "missing " + path + "\n";
  return out;
}

Catalogue without_folder_times(Catalogue catalogue) {
  for (auto& [path, e] : catalogue)
    if (e.size == kFolderSize) e.modified = {};
  return catalogue;
}

// The paths in record-id order.
std::vector<std::string> paths_in_order(const Index& index) {
  std::vector<std::string> out;
  for (size_t k = 0; k < index.block_count(); ++k)
    for (const Record& record : index.block(k).records())
      out.emplace_back(relative(record, index.block(k).pool()));
  return out;
}

// A tree with the scan root at its top and the lists the root borrows.
struct Location {
  TempTree tree;
  std::vector<std::string> exclude;
  std::vector<std::string> delegated;
  Root root() const { return Root(tree.path(), exclude, delegated, tree.device(), tree.inode()); }
};

// Crawls until the first build is complete, with `ahead` keeping the reads
// going from one step to the next; answers the number of steps.
size_t crawl(Index& index, const Root& root, bool ahead = false) {
  std::optional<CrawlAhead> reads;
  if (ahead) reads.emplace(root, kGoOn);
  size_t steps = 0;
  while (index.crawl_cursor) {
    auto changes = reads ? index.seed(root, kGoOn, *reads) : index.seed(root, kGoOn);
    EXPECT_TRUE(changes) << (changes ? "" : changes.error().message);
    if (!changes) return steps;
    index = std::move(changes->index);
    ++steps;
  }
  return steps;
}

void random_tree(const TempTree& tree, std::mt19937& random, int items) {
  std::vector<std::string> folders = {""};
  for (int i = 0; i < items; ++i) {
    const std::string& parent = folders[random() % folders.size()];
    const std::string name = (parent.empty() ? "" : parent + "/") +
                             (random() % 10 == 0 ? ".h" : "n") + std::to_string(i);
    if (random() % 3 == 0) {
      tree.mkdir(name);
      folders.push_back(name);
    } else if (random() % 10 == 0) {
      tree.link(tree.path(), name);
    } else {
      tree.write(name, std::string(random() % 50, 'x'));
      tree.touch(name, int64_t(random() % 2'000'000'000) - 100, long(random() % 1'000'000'000));
    }
  }
}

TEST(SeedTest, CrawlsBreadthFirstToTheWholeTree) {
  const uint32_t seed = 1217;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  Location location;
  random_tree(location.tree, random, 600);
  location.tree.mkdir("skip/inner");
  location.tree.mkdir("sub/inner");
  location.exclude = {location.tree.abs("skip")};
  location.delegated = {location.tree.abs("sub")};
  Index index;
  crawl(index, location.root());
  EXPECT_EQ(records_of(index), location.tree.reference([](const std::string& path) {
    return path == "skip" || path.starts_with("skip/") || path.starts_with("sub/");
  }));
  const std::vector<std::string> order = paths_in_order(index);
  for (size_t i = 1; i < order.size(); ++i)
    EXPECT_LE(std::ranges::count(order[i - 1], '/'), std::ranges::count(order[i], '/'))
        << order[i - 1] << " before " << order[i];
  EXPECT_EQ(index.skipped, 0u);
}

// The crawl appends each folder's records as runs built on the reading
// threads: its blocks are those that pushing the records one by one, in the
// crawl's order, builds (strings, masks and stored bytes), across the ends
// of blocks, with and without reads kept across steps, and with names whose
// normalised, pinyin and initials strings differ from the path.
TEST(SeedTest, BlocksAreThoseOfPushingTheRecordsOneByOne) {
  Location location;
  const char* const names[] = {"a", "報告", "重庆", "X.TXT", "é", "项目"};
  for (int d = 0; d < 40; ++d) {
    const std::string folder = std::string(names[d % 6]) + std::to_string(d);
    location.tree.mkdir(folder);
    for (int f = 0; f < 230; ++f)
      location.tree.write(folder + "/" + names[(d + f) % 6] + std::to_string(f), "x");
  }
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "reads kept across steps" : "reads of each step");
    Index index;
    crawl(index, location.root(), ahead);
    ASSERT_GT(index.block_count(), 1u);
    std::vector<Block> pushed(1);
    for (size_t k = 0; k < index.block_count(); ++k) {
      const Block& b = index.block(k);
      for (const Record& record : b.records()) {
        if (pushed.back().full()) pushed.emplace_back();
        ASSERT_TRUE(
            pushed.back().push(relative(record, b.pool()), record.size, modified(record).value()));
      }
    }
    ASSERT_EQ(pushed.size(), index.block_count());
    for (size_t k = 0; k < pushed.size(); ++k) {
      SCOPED_TRACE("block " + std::to_string(k));
      EXPECT_EQ(index.block(k), pushed[k]);
      EXPECT_EQ(index.block(k).encode(), pushed[k].encode());
    }
  }
}

TEST(SeedTest, StopsAfter256FolderReads) {
  Location location;
  for (int i = 0; i < 300; ++i) location.tree.mkdir("d" + std::to_string(i));
  Index index;
  auto first = index.seed(location.root(), kGoOn);
  ASSERT_TRUE(first);
  // The root and the folders of positions 1 to 255.
  EXPECT_EQ(first->index.crawl_cursor, 256u);
  EXPECT_EQ(first->index.count(), 300u);
  auto second = first->index.seed(location.root(), kGoOn);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->index.crawl_cursor);
  EXPECT_EQ(second->index.count(), 300u);
  // The first step's blocks stay as the first step published them.
  EXPECT_EQ(first->index.count(), 300u);
}

// Each step of a first build appends to the last block where the step
// before left it: the two snapshots share its records, and the earlier one
// still reads those it had when it was made.
TEST(SeedTest, StepsAppendToTheLastBlockInPlace) {
  Location location;
  for (int i = 0; i < 600; ++i) {
    location.tree.mkdir("d" + std::to_string(i));
    location.tree.write("d" + std::to_string(i) + "/f", "x");
  }
  Index index;
  auto first = index.seed(location.root(), kGoOn);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->index.crawl_cursor);
  ASSERT_EQ(first->index.block_count(), 1u);
  const Block& before = first->index.block(0);
  const std::vector<Record> records(before.records().begin(), before.records().end());
  const std::string pool(before.pool());
  ASSERT_GT(records.size(), 600u);

  auto second = first->index.seed(location.root(), kGoOn);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->index.crawl_cursor);
  ASSERT_EQ(second->index.block_count(), 1u);
  const Block& after = second->index.block(0);
  EXPECT_GT(after.size(), before.size());
  EXPECT_TRUE(before.grows_in_place());
  EXPECT_TRUE(after.grows_in_place());
  EXPECT_EQ(after.records().data(), before.records().data());
  EXPECT_TRUE(std::ranges::equal(before.records(), records));
  EXPECT_EQ(before.pool(), pool);
  EXPECT_TRUE(std::ranges::equal(after.records().first(records.size()), records));
}

// Once the first build ends, its last block gives back the room it grew in:
// it no longer grows in place, and its memory is that of a plain block of
// the same records.
TEST(SeedTest, AFinishedBuildLeavesAPlainLastBlock) {
  Location location;
  for (int i = 0; i < 10; ++i) location.tree.write("f" + std::to_string(i), std::string(100, 'x'));
  Index index;
  crawl(index, location.root());
  ASSERT_EQ(index.count(), 10u);
  const Block& last = index.block(index.block_count() - 1);
  EXPECT_FALSE(last.grows_in_place());
  Block plain = Block::load(std::vector<Record>(last.records().begin(), last.records().end()),
                            std::string(last.pool()))
                    .value();
  plain.shrink_to_fit();
  EXPECT_EQ(last, plain);
  EXPECT_EQ(last.memory_bytes(), plain.memory_bytes());
  EXPECT_EQ(last.heap_bytes(), plain.heap_bytes());
}

// Without address space for growing pages the first build keeps plain
// blocks and gives the same catalogue. The child that builds it may map
// only a few megabytes more than it holds.
TEST(SeedTest, WithoutRoomForGrowingPagesTheBuildGivesTheSameCatalogue) {
  Location location;
  for (int i = 0; i < 300; ++i) {
    location.tree.mkdir("d" + std::to_string(i));
    location.tree.write("d" + std::to_string(i) + "/f", std::string(i % 7, 'x'));
  }
  Index index;
  ASSERT_GT(crawl(index, location.root()), 1u);
  const Catalogue want = records_of(index);
  const std::vector<std::string> order = paths_in_order(index);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Crawled on this thread alone: the child has no other threads.
    size_t pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages == 0) ::_exit(2);
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    limit.rlim_cur = pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + (size_t{24} << 20);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    Block probe;
    probe.grow_in_place();
    if (probe.grows_in_place()) ::_exit(3);  // the limit leaves room for the pages
    Index built;
    while (built.crawl_cursor) {
      auto changes = built.seed(location.root(), kGoOn);
      if (!changes) ::_exit(4);
      built = std::move(changes->index);
      for (size_t k = 0; k < built.block_count(); ++k)
        if (built.block(k).grows_in_place()) ::_exit(5);
    }
    ::_exit(records_of(built) == want && paths_in_order(built) == order ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SeedTest, StopsAfterTheFolderOfThe8192ndNewRecord) {
  Location location;
  location.tree.mkdir("big");
  location.tree.mkdir("other");
  for (int i = 0; i < 8200; ++i) location.tree.write("big/f" + std::to_string(i), "");
  Index index;
  auto first = index.seed(location.root(), kGoOn);
  ASSERT_TRUE(first);
  // The root brings 2 records; "big" (position 1 or 2) brings the rest.
  const std::vector<std::string> order = paths_in_order(first->index);
  const uint64_t big = std::ranges::find(order, "big") - order.begin() + 1;
  EXPECT_EQ(first->index.crawl_cursor, big + 1);
  EXPECT_EQ(first->index.count(), 8202u);
  Index rest = std::move(first->index);
  crawl(rest, location.root());
  EXPECT_EQ(difference(records_of(rest), location.tree.reference()), "");
}

TEST(SeedTest, SkippedPositionsDoNotCountAsReads) {
  Location location;
  location.tree.write("file", "x");
  location.tree.mkdir("sub/inside");
  location.delegated = {location.tree.abs("sub")};
  Index index;
  // Records in a known order: a file, a delegated sub-root, a folder that has
  // gone, then 257 empty folders.
  const FileTime time{1, 0};
  ASSERT_TRUE(index.push("file", 1, time));
  ASSERT_TRUE(index.push("sub", kFolderSize, time));
  ASSERT_TRUE(index.push("gone", kFolderSize, time));
  for (int i = 0; i < 257; ++i) {
    const std::string name = "d" + std::to_string(i);
    location.tree.mkdir(name);
    ASSERT_TRUE(index.push(name, kFolderSize, time));
  }
  index.crawl_cursor = 1;
  auto step = index.seed(location.root(), kGoOn);
  ASSERT_TRUE(step);
  // Positions 4 to 259 are the 256 folders read; position 260 comes next.
  EXPECT_EQ(step->index.crawl_cursor, 260u);
  EXPECT_EQ(step->index.count(), 260u);
  EXPECT_EQ(step->index.skipped, 0u);
}

TEST(SeedTest, EndsAndFailsWhereItMust) {
  Location location;
  location.tree.mkdir("a");
  {
    // A cursor beyond the records clears it without reading anything.
    Index index;
    index.crawl_cursor = 5;
    auto step = index.seed(location.root(), kGoOn);
    ASSERT_TRUE(step);
    EXPECT_FALSE(step->index.crawl_cursor);
    EXPECT_EQ(step->index.count(), 0u);
  }
  {
    // An unlistable root fails and the snapshot keeps cursor 0.
    Index index;
    location.tree.chmod("", 0);
    auto step = without_permission_override([&] { return index.seed(location.root(), kGoOn); });
    location.tree.chmod("", 0700);
    ASSERT_FALSE(step);
    EXPECT_NE(step.error().message.find("(os error 13)"), std::string::npos);
    EXPECT_EQ(index.crawl_cursor, 0u);
  }
  {
    // An unlistable folder below is counted as skipped.
    location.tree.chmod("a", 0);
    const Root root = location.root();
    Index done = without_permission_override([&] {
      Index walked;
      crawl(walked, root);
      return walked;
    });
    location.tree.chmod("a", 0700);
    EXPECT_EQ(done.skipped, 1u);
    EXPECT_EQ(done.count(), 1u);
  }
  {
    const std::atomic<bool> cancel{true};
    auto step = Index().seed(location.root(), cancel);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error(), CatalogError::cancelled());
  }
  {
    const Root moved(location.tree.path(), location.exclude, location.delegated,
                     location.tree.device(), location.tree.inode() + 1);
    auto step = Index().seed(moved, kGoOn);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().message, kRootIdentityMessage);
  }
}

TEST(SeedTest, CountsNamesThatAreNotUtf8) {
  Location location;
  location.tree.write("ok", "");
  location.tree.write("bad\xff", "");
  Index index;
  crawl(index, location.root());
  EXPECT_EQ(index.count(), 1u);
  EXPECT_EQ(index.skipped, 1u);
}

// A catalogue of the whole tree, built by a full reconciliation.
Index full_build(const Location& location) {
  auto built = Index().reconcile(location.root(), {}, kGoOn);
  EXPECT_TRUE(built) << (built ? "" : built.error().message);
  return built ? std::move(built->index) : Index();
}

TEST(ReconcileTest, IncrementalRefreshMatchesAFreshFullWalk) {
  const uint32_t seed = 31337;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  Location location;
  random_tree(location.tree, random, 400);
  Index index = full_build(location);
  ASSERT_EQ(difference(records_of(index), location.tree.reference()), "");
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Catalogue before = location.tree.reference();
    std::vector<std::string> paths;
    for (const auto& [path, expected] : before) paths.push_back(path);
    std::vector<std::string> changed;
    const int changes = 1 + random() % (round % 2 ? 3 : 8);
    for (int c = 0; c < changes; ++c) {
      const std::string target = paths.empty() ? "" : paths[random() % paths.size()];
      const std::string folder =
          before.contains(target) && before.at(target).size == kFolderSize ? target : "";
      switch (random() % 4) {
        case 0:  // a new file or folder
        {
          const std::string name = (folder.empty() ? "" : folder + "/") + "new" +
                                   std::to_string(round) + "_" + std::to_string(c);
          if (random() % 2)
            location.tree.write(name, "new");
          else
            location.tree.mkdir(name + "/child");
          changed.push_back(location.tree.abs(name));
          break;
        }
        case 1:  // removed
          if (target.empty()) break;
          location.tree.remove(target);
          changed.push_back(location.tree.abs(target));
          break;
        default:  // rewritten
          if (target.empty() || !folder.empty() ||
              !std::filesystem::exists(location.tree.abs(target)))
            break;
          location.tree.write(target, std::string(random() % 80, 'y'));
          changed.push_back(location.tree.abs(target));
      }
    }
    auto refreshed = index.reconcile(location.root(), changed, kGoOn);
    ASSERT_TRUE(refreshed) << refreshed.error().message;
    // A folder whose entries came or went has a new time on disk, which the
    // refresh reads again with the reported paths in it.
    EXPECT_EQ(difference(records_of(refreshed->index), location.tree.reference()), "");
    for (const auto& [path, record] : refreshed->changed) {
      EXPECT_TRUE(before.contains(path)) << path;
      EXPECT_TRUE(std::ranges::count(changed, location.tree.abs(path))) << path;
    }
    index = std::move(refreshed->index);
  }
}

TEST(ReconcileTest, NestedChangedPathsWalkTheOuterFolderOnce) {
  Location location;
  location.tree.mkdir("a/b");
  location.tree.write("a/b/old", "1");
  Index index = full_build(location);
  location.tree.write("a/b/new", "2");
  location.tree.mkdir("a/c");
  const std::vector<std::string> changed = {location.tree.abs("a"), location.tree.abs("a/b")};
  auto refreshed = index.reconcile(location.root(), changed, kGoOn);
  ASSERT_TRUE(refreshed);
  // A second walk or a separate observation of a/b would add duplicates,
  // which records_of reports.
  EXPECT_EQ(difference(records_of(refreshed->index), location.tree.reference()), "");
  EXPECT_EQ(refreshed->changed.size(), 1u);
  EXPECT_TRUE(refreshed->changed.contains("a"));
}

TEST(ReconcileTest, PathsOutsideTheRootOrTheRootItselfWalkEverything) {
  for (const std::string& outside : {std::string("/"), std::string("root"), std::string("root/")}) {
    SCOPED_TRACE(outside);
    Location location;
    location.tree.mkdir("far/away");
    location.tree.write("far/away/f", "1");
    location.tree.write("bad\xff", "");
    Index index = full_build(location);
    EXPECT_EQ(index.skipped, 1u);
    index.skipped = 7;
    location.tree.remove("far/away/f");
    location.tree.write("fresh", "1");
    const std::string path = outside == "/"      ? "/elsewhere/x"
                             : outside == "root" ? location.tree.path()
                                                 : location.tree.path() + "/";
    const std::vector<std::string> changed = {location.tree.abs("far"), path};
    auto refreshed = index.reconcile(location.root(), changed, kGoOn);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(difference(records_of(refreshed->index), location.tree.reference()), "");
    // A full walk counts afresh and fills no changed-path map.
    EXPECT_EQ(refreshed->index.skipped, 1u);
    EXPECT_TRUE(refreshed->changed.empty());
  }
}

TEST(ReconcileTest, HiddenOrExcludedChangesChangeNothing) {
  Location location;
  location.tree.mkdir(".hidden");
  location.tree.mkdir("skip");
  location.tree.write("kept", "1");
  location.exclude = {location.tree.abs("skip")};
  Index index = full_build(location);
  location.tree.write(".hidden/x", "1");
  location.tree.write("skip/x", "1");
  location.tree.remove("kept");  // not reported, so not noticed
  const std::vector<std::string> changed = {location.tree.abs(".hidden/x"),
                                            location.tree.abs("skip/x"), location.tree.abs("skip")};
  auto refreshed = index.reconcile(location.root(), changed, kGoOn);
  ASSERT_TRUE(refreshed);
  ASSERT_EQ(refreshed->index.block_count(), index.block_count());
  for (size_t k = 0; k < index.block_count(); ++k)
    EXPECT_EQ(refreshed->index.shared_block(k), index.shared_block(k));
  EXPECT_TRUE(refreshed->changed.empty());
}

TEST(ReconcileTest, ChangedPathsThatAreGoneLoseTheirRecords) {
  Location location;
  location.tree.mkdir("dir/inner");
  location.tree.write("dir/inner/f", "1");
  location.tree.write("dir/g", "1");
  location.tree.write("file", "1");
  location.tree.write("stays", "1");
  Index index = full_build(location);
  location.tree.remove("dir");
  location.tree.remove("file");
  const std::vector<std::string> changed = {location.tree.abs("dir"), location.tree.abs("file")};
  auto refreshed = index.reconcile(location.root(), changed, kGoOn);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(paths_in_order(refreshed->index), std::vector<std::string>{"stays"});
}

TEST(ReconcileTest, UnchangedReportedFilesKeepTheirBlockButAreListedAsChanged) {
  Location location;
  location.tree.write("same", "1");
  location.tree.write("bad\xff", "");
  Index index = full_build(location);
  const std::vector<std::string> changed = {location.tree.abs("same"),
                                            location.tree.abs("bad\xff")};
  auto refreshed = index.reconcile(location.root(), changed, kGoOn);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->index.shared_block(0), index.shared_block(0));
  ASSERT_TRUE(refreshed->changed.contains("same"));
  EXPECT_EQ(refreshed->changed.at("same"), index.block(0).record(0));
  // A changed path that is not valid UTF-8 cannot be recorded: it is counted
  // as skipped, on top of the full build's count.
  EXPECT_EQ(refreshed->index.skipped, 2u);
}

TEST(ReconcileTest, IncrementalRefreshAddsToTheSkippedCounter) {
  Location location;
  location.tree.mkdir("d");
  location.tree.write("d/bad\xff", "");
  Index index = full_build(location);
  ASSERT_EQ(index.skipped, 1u);
  const std::vector<std::string> changed = {location.tree.abs("d")};
  auto refreshed = index.reconcile(location.root(), changed, kGoOn);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->index.skipped, 2u);
}

// Changed paths that are not UTF-8 count as a walk counts such names: once
// each, not again below another one, and not below a folder that the same
// refresh walks (the walk counts them).
TEST(ReconcileTest, ChangedPathsThatAreNotUtf8CountOnceAsAWalkCountsThem) {
  Location location;
  location.tree.write("plain", "1");
  Index index = full_build(location);
  ASSERT_EQ(index.skipped, 0u);
  location.tree.mkdir("bad\xff");
  location.tree.write("bad\xff/inside", "1");
  location.tree.write("\xc8\xfd.txt", "1");
  location.tree.mkdir("new");
  location.tree.write("new/\x80", "1");
  location.tree.write("new/a\xc0\xafb", "1");
  location.tree.write("new/ok", "1");
  const std::vector<std::string> changed = {location.tree.abs("bad\xff"),
                                            location.tree.abs("bad\xff/inside"),
                                            location.tree.abs("\xc8\xfd.txt"),
                                            location.tree.abs("\xc8\xfd.txt"),
                                            location.tree.abs("new"),
                                            location.tree.abs("new/\x80"),
                                            location.tree.abs("new/a\xc0\xafb"),
                                            location.tree.abs("gone\xfe")};
  auto refreshed = index.reconcile(location.root(), changed, kGoOn);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->index.skipped, 5u);
  EXPECT_EQ(paths_in_order(refreshed->index), (std::vector<std::string>{"plain", "new", "new/ok"}));
}

TEST(ReconcileTest, UnreadableItemsStopOnlyWhenTheCatalogueHeldThem) {
  Location location;
  location.tree.mkdir("held");
  location.tree.write("held/f", "1");
  Index index = full_build(location);
  location.tree.mkdir("new/inner");
  location.tree.write("new/inner/f", "1");
  location.tree.chmod("new", 0);
  const Root root = location.root();
  {
    auto refreshed = without_permission_override([&] { return index.reconcile(root, {}, kGoOn); });
    ASSERT_TRUE(refreshed) << refreshed.error().message;
    EXPECT_EQ(refreshed->index.skipped, 1u);
    EXPECT_TRUE(records_of(refreshed->index).contains("new"));
  }
  location.tree.chmod("held", 0);
  {
    auto refreshed = without_permission_override([&] { return index.reconcile(root, {}, kGoOn); });
    ASSERT_FALSE(refreshed);
    EXPECT_NE(refreshed.error().message.find("(os error 13)"), std::string::npos);
  }
}

TEST(ReconcileTest, StopsWhenCancelledOrTheRootIsGone) {
  Location location;
  location.tree.write("f", "1");
  const std::atomic<bool> cancel{true};
  auto cancelled = Index().reconcile(location.root(), {}, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), CatalogError::cancelled());
  const Root moved(location.tree.path(), location.exclude, location.delegated,
                   location.tree.device() + 1, location.tree.inode());
  auto wrong = Index().reconcile(moved, {}, kGoOn);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, kRootIdentityMessage);
}

TEST(ReconcileTest, ScreensBlocksWithTheChangedPaths) {
  // Two blocks: a full one of unrelated records, one with the changed file.
  Location location;
  location.tree.write("target", "1");
  Index index;
  const FileTime time{1, 0};
  for (size_t i = 0; i < kBlockRecords; ++i)
    ASSERT_TRUE(index.push("ghost" + std::to_string(i), 1, time));
  ASSERT_TRUE(index.push("target", 0, time));
  index.crawl_cursor.reset();
  // With one changed path the first block is not examined: its records, which
  // are not on disk, stay.
  const std::vector<std::string> one = {location.tree.abs("target")};
  auto refreshed = index.reconcile(location.root(), one, kGoOn);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->index.shared_block(0), index.shared_block(0));
  EXPECT_EQ(refreshed->index.block(1).record(0).size, 1u);
  // "ghost1" is in the first block's pool, so it is examined and the record
  // of the vanished path goes; "ghost10…" records do not lie under it.
  const std::vector<std::string> ghost = {location.tree.abs("ghost1")};
  auto pruned = index.reconcile(location.root(), ghost, kGoOn);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->index.count(), index.count() - 1);
  EXPECT_FALSE(records_of(pruned->index).contains("ghost1"));
}

// A small file system mounted on a folder of a tree for the life of the
// object; `mounted` is false where the test may not mount.
struct Mount {
  explicit Mount(std::string where) : path(std::move(where)) {
    mounted = ::mount("none", path.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~Mount() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  std::string path;
  bool mounted = false;
};

TEST(MountPointTest, IsNeitherCataloguedNorEntered) {
  Location location;
  location.tree.mkdir("mnt");
  location.tree.mkdir("plain");
  Mount mount(location.tree.abs("mnt"));
  if (!mount.mounted) GTEST_SKIP() << "mounting is not permitted here";
  location.tree.mkdir("mnt/inner");
  location.tree.write("mnt/inner/f", "1");
  const Root root = location.root();
  const auto inside = root.inspect("mnt/inner");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message, kCrossesMountMessage);
  const auto itself = root.inspect("mnt");
  ASSERT_TRUE(itself);
  EXPECT_FALSE(*itself);
  for (const bool ahead : {false, true}) {
    Index crawled;
    crawl(crawled, root, ahead);
    EXPECT_EQ(paths_in_order(crawled), std::vector<std::string>{"plain"}) << ahead;
  }
  const Index walked = full_build(location);
  EXPECT_EQ(paths_in_order(walked), std::vector<std::string>{"plain"});
  // A reported change inside the mount point cannot be inspected: the
  // refresh walks everything and still leaves the mount point out.
  const std::vector<std::string> changed = {location.tree.abs("mnt/inner/f")};
  auto refreshed = walked.reconcile(root, changed, kGoOn);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(paths_in_order(refreshed->index), std::vector<std::string>{"plain"});
}

TEST(PreviouslyIndexedTest, AsksWhetherTheCatalogueHeldTheItem) {
  Index index;
  const FileTime time{1, 0};
  ASSERT_TRUE(index.push("dir", kFolderSize, time));
  ASSERT_TRUE(index.push("dir/file", 3, time));
  ASSERT_TRUE(index.push("empty", kFolderSize, time));
  ASSERT_TRUE(index.push("top", 3, time));
  struct Case {
    std::optional<std::string_view> path;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, true},  {"/elsewhere", true}, {"/r", true},     {"/r/dir", true},
      {"/r/dir/file", true}, {"/r/empty", false},  {"/r/top", true}, {"/r/to", false},
      {"/r/dir/fil", false}, {"/r/none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.value_or("(none)"));
    EXPECT_EQ(index.previously_indexed("/r", c.path), c.expected);
  }
  // An empty catalogue held nothing outside the root either.
  EXPECT_FALSE(Index().previously_indexed("/r", std::nullopt));
  EXPECT_FALSE(Index().previously_indexed("/r", "/elsewhere"));
}

// Everything a scan's result shows: the records in id order with their block
// boundaries, the counters and the cursor, or the failure.
struct Outcome {
  std::vector<std::vector<std::string>> blocks;  // "path size secs.nanos" per record
  std::vector<std::vector<uint8_t>> stored;      // each block's stored form
  uint64_t skipped = 0;
  std::optional<uint64_t> cursor;
  std::string error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome outcome_of(const std::expected<Changes, CatalogError>& result) {
  Outcome out;
  if (!result) {
    out.error = result.error().message;
    return out;
  }
  const Index& index = result->index;
  for (size_t k = 0; k < index.block_count(); ++k) {
    auto& lines = out.blocks.emplace_back();
    const Block& block = index.block(k);
    for (const Record& record : block.records()) {
      const FileTime time = *modified(record);
      lines.push_back(std::string(relative(record, block.pool())) + " " +
                      std::to_string(record.size) + " " + std::to_string(time.secs) + "." +
                      std::to_string(time.nanos));
    }
  }
  for (size_t k = 0; k < index.block_count(); ++k) {
    out.stored.push_back(index.block(k).encode());
    // The block that pushing its records one by one builds, strings and
    // masks computed on the spot: what records built ahead must give.
    const Block& block = index.block(k);
    Block pushed;
    for (const Record& record : block.records())
      EXPECT_TRUE(pushed.push(relative(record, block.pool()), record.size, *modified(record)));
    EXPECT_EQ(block, pushed) << "block " << k;
    EXPECT_EQ(out.stored.back(), pushed.encode()) << "block " << k;
  }
  out.skipped = index.skipped;
  out.cursor = index.crawl_cursor;
  for (const auto& [path, record] : result->changed) out.error += "changed " + path + "\n";
  return out;
}

// The scans of one location, each step's outcome in order: the crawl step
// after step, a rebuild, a full reconciliation of the crawled catalogue and
// an incremental one with a few changed folders.
std::vector<Outcome> scan_outcomes(const Location& location,
                                   const std::vector<std::string>& changed) {
  const Root root = location.root();
  std::vector<Outcome> out;
  Index index;
  while (index.crawl_cursor) {
    auto step = index.seed(root, kGoOn);
    out.push_back(outcome_of(step));
    if (!step) break;
    index = std::move(step->index);
  }
  out.push_back(outcome_of(Index().reconcile(root, {}, kGoOn)));
  out.push_back(outcome_of(index.reconcile(root, {}, kGoOn)));
  out.push_back(outcome_of(index.reconcile(root, changed, kGoOn)));
  return out;
}

// A tree of 3000 items for several crawl steps of 256 folders each: folders,
// files, links, hidden and invalid names, names whose normalised forms and
// readings differ from the names; one folder excluded, one delegated, and
// folders that cannot be opened or whose entries' status cannot be read.
// Answers its folders ("" for the root).
std::vector<std::string> mixed_tree(Location& location, std::mt19937& random) {
  std::vector<std::string> folders = {""};
  for (int i = 0; i < 3000; ++i) {
    const std::string parent = folders[random() % folders.size()];
    std::string name = (parent.empty() ? "" : parent + "/");
    const int pick = random() % 20;
    name += pick == 0   ? ".h"
            : pick == 1 ? "bad\xfe"
            : pick == 2 ? "Mixed發票"
            : pick == 3 ? "重庆行"
            : pick == 4 ? "REPORT"
                        : "n";
    name += std::to_string(i);
    switch (random() % 8) {
      case 0:
      case 1:
      case 2:
        location.tree.mkdir(name);
        folders.push_back(name);
        break;
      case 3:
        location.tree.link(location.tree.path(), name);
        break;
      default:
        location.tree.write(name, std::string(random() % 30, 'z'));
    }
  }
  location.exclude = {location.tree.abs(folders[5])};
  location.delegated = {location.tree.abs(folders[9])};
  for (int i = 0; i < 12; ++i) location.tree.chmod(folders[20 + 7 * i], i % 2 ? 0 : 0400);
  return folders;
}

TEST(ParallelScanTest, ReadingAheadGivesTheResultOfOneFolderAfterAnother) {
  for (const uint32_t seed : {11u, 2026u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Location location;
    const std::vector<std::string> folders = mixed_tree(location, random);
    const std::vector<std::string> changed = {location.tree.abs(folders[3]),
                                              location.tree.abs(folders[40])};

    const auto one =
        without_permission_override([&] { return scan_outcomes(location, changed); }, 1);
    ASSERT_GE(one.size(), 5u);
    EXPECT_GE(one.front().blocks.size(), 1u);
    for (const int threads : {2, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const auto many =
          without_permission_override([&] { return scan_outcomes(location, changed); }, threads);
      ASSERT_EQ(many.size(), one.size());
      for (size_t i = 0; i < one.size(); ++i) EXPECT_TRUE(many[i] == one[i]) << "scan " << i;
    }
  }
}

// Makes every full reconciliation compare by path while it lives.
class ComparingByPath {
 public:
  ComparingByPath() { set_reconcile_by_path(true); }
  ~ComparingByPath() { set_reconcile_by_path(false); }
  ComparingByPath(const ComparingByPath&) = delete;
  ComparingByPath& operator=(const ComparingByPath&) = delete;
};

// A full reconciliation of `index` compared by path and folder by folder,
// without the permission overrides: both must give the same change set.
// Answers the second, and whether it compared folder by folder to the end.
std::pair<std::expected<Changes, CatalogError>, bool> reconcile_both_ways(const Index& index,
                                                                          const Root& root) {
  auto by_path = without_permission_override([&] {
    const ComparingByPath comparing;
    return index.reconcile(root, {}, kGoOn);
  });
  const uint64_t before = reconciled_by_folder();
  auto by_folder = without_permission_override([&] { return index.reconcile(root, {}, kGoOn); });
  const bool compared = reconciled_by_folder() == before + 1;
  EXPECT_TRUE(outcome_of(by_path) == outcome_of(by_folder));
  EXPECT_EQ(outcome_of(by_folder).error, outcome_of(by_path).error);
  if (by_path && by_folder) {
    EXPECT_EQ(by_folder->fill_cursor, by_path->fill_cursor);
    EXPECT_EQ(paths_in_order(by_folder->index), paths_in_order(by_path->index));
  }
  return {std::move(by_folder), compared};
}

// The files and folders below the root of `tree` (relative; folders
// without the root), links aside.
void tree_items(const TempTree& tree, std::vector<std::string>& folders,
                std::vector<std::string>& files) {
  folders.clear();
  files.clear();
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(tree.path()); it != fs::end(it); ++it) {
    const std::string relative = it->path().string().substr(tree.path().size() + 1);
    if (it->is_symlink()) continue;
    if (it->is_directory())
      folders.push_back(relative);
    else
      files.push_back(relative);
  }
}

// `count` random changes to `tree`: files and folders added (some named in
// bytes that are not UTF-8, some folders unreadable), removed, renamed within
// and across folders, files rewritten; with `held_unreadable`, one folder the
// catalogue may hold is made unreadable as well.
void change_at_random(const TempTree& tree, std::mt19937& random, int count, int& serial,
                      bool held_unreadable) {
  std::vector<std::string> folders, files;
  for (int i = 0; i < count; ++i) {
    // What was removed or moved since is passed over or changes nothing.
    if (i % 8 == 0) tree_items(tree, folders, files);
    const auto pick = [&](const std::vector<std::string>& from) -> std::string {
      return from.empty() ? std::string() : from[random() % from.size()];
    };
    // A new name in a random folder (the root included).
    const auto fresh = [&] {
      std::string parent = random() % 4 == 0 ? std::string() : pick(folders);
      const int kind = random() % 6;
      std::string name = kind == 0 ? "bad\xfd" : kind == 1 ? "新建" : "m";
      name += std::to_string(serial++);
      return parent.empty() ? name : parent + "/" + name;
    };
    const auto touch = [&](const std::string& path) {
      tree.touch(path, 1'600'000'000 + int64_t(random() % 1'000'000), long(random() % 1000));
    };
    namespace fs = std::filesystem;
    std::error_code ignored;
    switch (random() % 8) {
      case 0: {
        const std::string file = fresh();
        tree.write(file, std::string(random() % 20, 'a'));
        touch(file);
        break;
      }
      case 1: {
        const std::string folder = fresh();
        tree.mkdir(folder);
        for (int k = int(random() % 4); k > 0; --k)
          tree.write(folder + "/f" + std::to_string(k), "");
        if (random() % 5 == 0) tree.chmod(folder, 0);
        break;
      }
      case 2:
        if (!files.empty()) tree.remove(pick(files));
        break;
      case 3:
        if (!folders.empty()) tree.remove(pick(folders));
        break;
      case 4:
        if (!files.empty()) fs::rename(tree.abs(pick(files)), tree.abs(fresh()), ignored);
        break;
      case 5:
        // Moving a folder into itself fails and changes nothing.
        if (!folders.empty()) fs::rename(tree.abs(pick(folders)), tree.abs(fresh()), ignored);
        break;
      default:
        if (!files.empty()) {
          const std::string file = pick(files);
          tree.write(file, std::string(random() % 40, 'b'));
          touch(file);
        }
    }
  }
  if (held_unreadable && !folders.empty()) tree.chmod(folders[random() % folders.size()], 0);
}

TEST(ReconcileTest, ComparingFolderByFolderGivesTheAnswerOfComparingByPath) {
  for (const uint32_t seed : {5u, 77u, 2027u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Location location;
    mixed_tree(location, random);
    // A folder whose records run over a block boundary.
    location.tree.mkdir("big");
    for (int i = 0; i < 9000; ++i) location.tree.write("big/f" + std::to_string(i), "");
    const Root root = location.root();
    Index index;
    without_permission_override([&] { return crawl(index, root); });
    ASSERT_FALSE(index.crawl_cursor);
    ASSERT_GT(index.block_count(), 1u);
    int serial = 0;
    int compared = 0;
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // Unchanged first, then changed more and more.
      if (round > 0) change_at_random(location.tree, random, 10 * round, serial, round == 4);
      auto [result, by_folder] = reconcile_both_ways(index, root);
      compared += by_folder;
      // Each later round starts from what this one left, new records and all.
      if (result) index = std::move(result->index);
    }
    EXPECT_GE(compared, 4);
  }
}

// A folder of the root's own file system bound on a folder of the tree: a
// mount point, but of the root's device. The walks open the folders below
// a folder in one call that crosses no mount point, and this one takes the
// way that looks at the device: they enter it as the crawl does, folder by
// folder as by path, and see what changes inside it.
TEST(MountPointTest, AFolderOfTheSameFileSystemBoundInTheTreeIsWalkedAsTheCrawlReadsIt) {
  Location location;
  TempTree source;
  if (source.device() != location.tree.device())
    GTEST_SKIP() << "the temporary folders lie on different file systems";
  source.mkdir("a/b");
  source.write("a/b/f", "12");
  source.write("g", "3");
  location.tree.mkdir("mnt");
  location.tree.mkdir("plain/sub");
  location.tree.write("plain/sub/h", "4");
  const std::string target = location.tree.abs("mnt");
  if (::mount(source.path().c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "mounting is not permitted here";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{target};
  const Root root = location.root();
  Index crawled;
  without_permission_override([&] { return crawl(crawled, root); });
  const Catalogue want = records_of(crawled);
  for (const char* path : {"mnt/a/b/f", "mnt/g", "plain/sub/h"})
    EXPECT_TRUE(want.contains(path)) << path;
  EXPECT_EQ(difference(records_of(full_build(location)), want), "");
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    auto unchanged =
        without_permission_override([&] { return crawled.reconcile(root, {}, kGoOn); }, threads);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(difference(records_of(unchanged->index), want), "");
  }
  auto [unchanged, compared] = reconcile_both_ways(crawled, root);
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(compared);
  EXPECT_EQ(difference(records_of(unchanged->index), want), "");
  source.write("a/b/new", "56789");
  source.remove("g");
  auto [changed, by_folder] = reconcile_both_ways(crawled, root);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(by_folder);
  const Catalogue got = records_of(changed->index);
  EXPECT_TRUE(got.contains("mnt/a/b/new"));
  EXPECT_EQ(got.at("mnt/a/b/new").size, 5u);
  EXPECT_FALSE(got.contains("mnt/g"));
  EXPECT_EQ(got.size(), want.size());
}

TEST(ReconcileTest, ComparingFolderByFolderKeepsTheAnswerForCataloguesOutOfOrder) {
  Location location;
  for (const char* folder : {"a/sub", "b", "e"}) location.tree.mkdir(folder);
  for (const char* file : {"a/x", "a/y", "a/sub/q", "b/z", "c"}) location.tree.write(file, "1");
  struct Case {
    const char* name;
    std::vector<std::string> records;  // folders end in "/" here
    bool by_folder;                    // compared folder by folder to the end
  };
  const std::vector<Case> cases = {
      {"a folder's records apart",
       {"a/x", "b/", "a/", "b/z", "a/y", "c", "a/sub/", "a/sub/q"},
       true},
      {"records below files and gone folders",
       {"c", "c/old", "gone/", "gone/f", "a/", "a/x/deeper", "a/x", "e/", "e/f"},
       true},
      {"one path twice", {"a/", "a/x", "b/", "a/x", "a/y", "b/z"}, false},
      {"one path twice, listed alone", {"b/", "b/z", "b/z"}, false},
      {"empty", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Index index;
    index.crawl_cursor.reset();
    for (std::string path : c.records) {
      const bool folder = path.ends_with('/');
      if (folder) path.pop_back();
      ASSERT_TRUE(index.push(path, folder ? kFolderSize : 7, FileTime{1, 0}));
    }
    const auto [result, by_folder] = reconcile_both_ways(index, location.root());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(by_folder, c.by_folder);
  }
}

TEST(ParallelScanTest, AFullWalkReadsFoldersBeyondTheLongestSystemPath) {
  // Nested folders whose absolute path is longer than one system call takes,
  // made a level at a time relative to the one above.
  Location location;
  const std::string name(200, 'd');
  int fd = ::open(location.tree.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string deepest;
  for (int level = 0; level < 25; ++level) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deepest += (deepest.empty() ? "" : "/") + name;
  }
  const int file = ::openat(fd, "leaf", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);
  ASSERT_GT(location.tree.abs(deepest).size(), size_t{PATH_MAX});
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const auto paths =
        without_permission_override([&] { return paths_in_order(full_build(location)); }, threads);
    ASSERT_EQ(paths.size(), 26u);
    EXPECT_EQ(paths.back(), deepest + "/leaf");
    // The first build's crawl opens each folder from the root down, so it
    // reaches the deepest level as well.
    for (const bool ahead : {false, true}) {
      const auto crawled = without_permission_override(
          [&] {
            Index index;
            crawl(index, location.root(), ahead);
            return paths_in_order(index);
          },
          threads);
      EXPECT_EQ(crawled, paths) << (ahead ? "reads across steps" : "reads per step");
    }
  }
  auto status = location.root().inspect(deepest + "/leaf");
  ASSERT_TRUE(status) << status.error().message;
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->type, FileType::File);
  // The scratch tree's removal goes by full paths: move the deep levels up.
  std::string rest = deepest;
  for (int moved = 0; location.tree.abs(rest).size() >= PATH_MAX - 256; ++moved) {
    size_t cut = 0;
    for (int i = 0; i < 11; ++i) cut = rest.find('/', cut) + 1;
    const std::string to = "up" + std::to_string(moved);
    std::filesystem::rename(location.tree.abs(rest.substr(0, cut - 1)), location.tree.abs(to));
    rest = to + "/" + rest.substr(cut);
  }
}

// Sets a hook of the reader for one test and clears it again.
template <typename Hook, void (*set)(Hook)>
class ScopedHook {
 public:
  explicit ScopedHook(Hook hook) { set(std::move(hook)); }
  ~ScopedHook() { set(nullptr); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;
};
using ListedHook = ScopedHook<std::function<void(std::string_view)>, set_listed_hook>;
using StatusHook = ScopedHook<std::function<int(std::string_view)>, set_status_hook>;
using WritingHook = ScopedHook<std::function<void()>, set_run_writing_hook>;

size_t open_descriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// A folder swapped for a link to a folder outside the root after the scan
// listed it, but before it opened the folders below it: nothing outside the
// root is catalogued, whether the folders below are opened from their
// parent's descriptor or from the root down.
TEST(SafeOpeningTest, AFolderSwappedForALinkIsNotFollowed) {
  enum class Scan { Crawl, CrawlAhead, Rebuild };
  for (const Scan scan : {Scan::Crawl, Scan::CrawlAhead, Scan::Rebuild}) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(std::string(scan == Scan::Crawl        ? "crawl"
                               : scan == Scan::CrawlAhead ? "crawl reading across steps"
                                                          : "rebuild") +
                   ", " + std::to_string(threads) + " threads");
      Location location;
      TempTree outside;
      location.tree.mkdir("a/b/c");
      location.tree.write("a/b/c/inside.txt", "in");
      outside.mkdir("b/c");
      outside.write("b/c/outside.txt", "out");
      const std::string moved = outside.abs("moved");
      std::atomic<bool> swapped{false};
      ListedHook hook([&](std::string_view path) {
        if (path != location.tree.abs("a/b") || swapped.exchange(true)) return;
        std::filesystem::rename(location.tree.abs("a"), moved);
        location.tree.link(outside.path(), "a");
      });
      const Catalogue got = without_permission_override(
          [&] {
            Index index;
            if (scan != Scan::Rebuild) {
              crawl(index, location.root(), scan == Scan::CrawlAhead);
            } else {
              index = full_build(location);
            }
            return records_of(index);
          },
          threads);
      EXPECT_TRUE(swapped);
      for (const auto& [path, record] : got)
        EXPECT_EQ(path.find("outside"), std::string::npos) << path;
      EXPECT_TRUE(got.contains("a/b"));
    }
  }
}

// A chain of folders deeper than the number of folders the walk keeps open,
// each with a second sub-folder that a depth-first walk enters only after
// the whole chain below: the walk keeps no more descriptors open than its
// bound, catalogues everything, and closes every descriptor it opened.
TEST(SafeOpeningTest, DeepTreesStayWithinTheDescriptorBound) {
  Location location;
  const int levels = kKeptFolders + 60;
  std::string chain;
  for (int level = 0; level < levels; ++level) {
    chain += (chain.empty() ? "" : "/") + std::string("d");
    location.tree.mkdir(chain + "/side");
    location.tree.write(chain + "/side/f", "x");
  }
  const Catalogue want = location.tree.reference();
  ASSERT_EQ(want.size(), size_t(levels) * 3);
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const size_t before = open_descriptors();
    size_t most = 0;
    std::mutex most_mutex;  // guards `most`; taken alone
    ListedHook hook([&](std::string_view) {
      const size_t now = open_descriptors();
      std::lock_guard lock(most_mutex);
      most = std::max(most, now);
    });
    const Catalogue got =
        without_permission_override([&] { return records_of(full_build(location)); }, threads);
    EXPECT_EQ(difference(without_folder_times(got), without_folder_times(want)), "");
    // The bound, the walked folder, and a few per reading thread (the folder
    // being read and the steps of an opening from further up).
    EXPECT_LE(most, before + size_t(kKeptFolders) + 1 + 4 * size_t(threads) + 8);
    EXPECT_EQ(open_descriptors(), before);
  }
}

// A folder whose entry was read at one block grows to many after its
// parent's listing, before it is read itself: its listing is not ended by
// the size its entry gave, but read to its end. And a folder of one block
// is read whole.
TEST(ListingTest, AFolderThatGrewAfterItsEntryWasReadIsListedToItsEnd) {
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Location location;
    location.tree.mkdir("p/grows");
    location.tree.mkdir("p/small");
    for (int i = 0; i < 40; ++i) location.tree.write("p/small/s" + std::to_string(i), "");
    Index crawled;
    without_permission_override([&] { return crawl(crawled, location.root()); });
    ASSERT_EQ(crawled.count(), 43u);
    for (const bool rebuild : {true, false}) {
      SCOPED_TRACE(rebuild ? "rebuild" : "reconcile");
      const int round = rebuild ? 0 : 1;
      std::atomic<bool> grown{false};
      ListedHook hook([&](std::string_view path) {
        if (path != location.tree.abs("p") || grown.exchange(true)) return;
        // Long names: several blocks, and more than one read of the listing.
        for (int i = 0; i < 1500; ++i)
          location.tree.write(
              "p/grows/" + std::string(60, 'n') + std::to_string(round) + "-" + std::to_string(i),
              "");
      });
      const Index& from = rebuild ? Index() : crawled;
      auto result = without_permission_override(
          [&] { return from.reconcile(location.root(), {}, kGoOn); }, threads);
      ASSERT_TRUE(result);
      EXPECT_TRUE(grown);
      EXPECT_EQ(difference(without_folder_times(records_of(result->index)),
                           without_folder_times(location.tree.reference())),
                "");
    }
  }
}

// Removes `what` (relative) the first time `at` (absolute) is met, once.
class RemoveOnce {
 public:
  RemoveOnce(const TempTree& tree, std::string at, std::string what)
      : tree_(tree), at_(std::move(at)), what_(std::move(what)) {}
  void operator()(std::string_view path) {
    if (path != at_ || done_.exchange(true)) return;
    tree_.remove(what_);
  }
  bool done() const { return done_; }

 private:
  const TempTree& tree_;
  std::string at_;
  std::string what_;
  std::atomic<bool> done_{false};
};

// The crawl step after step, each step's outcome: each step reading on its
// own, or, for the steps `ahead` holds, with the reads going on from step to
// step (none: never).
std::vector<Outcome> crawl_outcomes(const Root& root,
                                    const std::optional<std::function<bool(size_t)>>& ahead) {
  std::optional<CrawlAhead> reads;
  if (ahead) reads.emplace(root, kGoOn);
  std::vector<Outcome> out;
  Index index;
  while (index.crawl_cursor) {
    auto step =
        reads && (*ahead)(out.size()) ? index.seed(root, kGoOn, *reads) : index.seed(root, kGoOn);
    out.push_back(outcome_of(step));
    if (!step) break;
    index = std::move(step->index);
  }
  return out;
}

// Reads that go on across the crawl's steps, many at once and in no fixed
// order, give every step exactly what reading one folder after the other on
// the calling thread gives: the same records in the same blocks, stored
// bytes, cursors and skipped counts, with unreadable folders, links,
// invalid and Chinese names, long names, an excluded folder and a delegated
// one, a folder that goes after its record was made and an entry that goes
// between the listing and its status read; also when they begin only after
// some steps were taken without them, or go on after a step taken without
// them (what they read ahead is then dropped).
TEST(CrawlAheadTest, StepsAreThoseOfReadingOneFolderAfterAnother) {
  for (const uint32_t seed : {7u, 2027u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Location location;
    mixed_tree(location, random);
    // Folders enough for several steps of 256 folders.
    for (int i = 0; i < 800; ++i) {
      const std::string wide = "wide/" + std::to_string(i % 7) + "/w" + std::to_string(i);
      location.tree.mkdir(wide);
      location.tree.write(wide + "/f", "w");
    }
    // Long names, Chinese ones among them, a few levels deep.
    std::string deep;
    for (int level = 0; level < 8; ++level) {
      deep +=
          (deep.empty() ? "" : "/") + (level % 2 ? std::string(60, 'x')
                                                 : std::string("长路径") + std::string(40, 'y') +
                                                       "文件夹" + std::to_string(level));
      location.tree.mkdir(deep);
      location.tree.write(deep + "/档案" + std::to_string(level) + ".txt", "long");
    }
    const std::string vanishing = "gone/sub";
    const std::string entry = "gone/file";
    const Root root = location.root();
    // Puts back what the hooks remove, with the times it had, so that every
    // crawl meets the same tree.
    auto restore = [&] {
      location.tree.mkdir(vanishing + "/inner");
      location.tree.write(entry, "e");
      location.tree.touch(vanishing + "/inner", 100, 1);
      location.tree.touch(vanishing, 100, 2);
      location.tree.touch(entry, 100, 3);
      location.tree.touch("gone", 100, 4);
    };
    auto crawled = [&](const std::optional<std::function<bool(size_t)>>& ahead, int threads) {
      restore();
      // "gone/sub" is removed once "gone" is listed, after its record was
      // made; "gone/file" between the listing and its status read.
      RemoveOnce remove_folder(location.tree, location.tree.abs("gone"), vanishing);
      RemoveOnce remove_entry(location.tree, location.tree.abs(entry), entry);
      ListedHook listed([&](std::string_view path) { remove_folder(path); });
      StatusHook status([&](std::string_view path) {
        remove_entry(path);
        return 0;
      });
      auto out = without_permission_override([&] { return crawl_outcomes(root, ahead); }, threads);
      EXPECT_TRUE(remove_folder.done() && remove_entry.done());
      return out;
    };
    const auto one = crawled(std::nullopt, 1);
    ASSERT_TRUE(one.back().error.empty()) << one.back().error;
    ASSERT_GE(one.size(), 4u);
    EXPECT_FALSE(one.back().cursor);
    EXPECT_GT(one.back().skipped, 0u);
    struct Case {
      const char* steps;  // those that read across steps
      int threads;
      std::function<bool(size_t)> ahead;
    };
    const auto every = [](size_t) { return true; };
    const Case cases[] = {
        {"every step", 1, every},
        {"every step", 2, every},
        {"every step", 8, every},
        {"the steps from the fourth on", 8, [](size_t step) { return step >= 3; }},
        {"all steps but the third", 8, [](size_t step) { return step != 2; }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.threads) + " threads, reads going on across " + c.steps);
      const auto ahead = crawled(c.ahead, c.threads);
      ASSERT_EQ(ahead.size(), one.size());
      for (size_t i = 0; i < one.size(); ++i) EXPECT_TRUE(ahead[i] == one[i]) << "step " << i;
    }
  }
}

// The crawl step after step with the reads of `ahead` going on across the
// steps, each step's outcome; `after_step` is shown the reads after each
// step that succeeded.
std::vector<Outcome> crawl_outcomes(const Root& root, CrawlAhead& ahead,
                                    const std::function<void(CrawlAhead&)>& after_step = {}) {
  std::vector<Outcome> out;
  Index index;
  while (index.crawl_cursor) {
    auto step = index.seed(root, kGoOn, ahead);
    out.push_back(outcome_of(step));
    if (!step) break;
    if (after_step) after_step(ahead);
    index = std::move(step->index);
  }
  return out;
}

// The crawl's steps reading one folder after another on one thread.
std::vector<Outcome> crawl_one_by_one(const Root& root) {
  return without_permission_override(
      [&] { return crawl_outcomes(root, std::optional<std::function<bool(size_t)>>()); }, 1);
}

// The crawl's steps with reads made ahead on `threads` threads; `looked_at`
// is shown the reads once the crawl has ended.
std::vector<Outcome> crawl_reading_ahead(const Root& root, int threads,
                                         const std::function<void(CrawlAhead&)>& looked_at) {
  return without_permission_override(
      [&] {
        CrawlAhead reads(root, kGoOn);
        auto out = crawl_outcomes(root, reads);
        looked_at(reads);
        return out;
      },
      threads);
}

// A deep tree, its folders 24 levels deep and a quarter more at each level
// (each under a random folder of the level above), names long and some
// Chinese: while the crawl takes one level, the reads made ahead run on
// through the levels below it, and the crawl asks for folders whose reads
// were made ahead, read or not; every step is still that of reading one
// folder after the other, whether the reads go on from the first step or
// begin only at the fourth.
TEST(CrawlAheadTest, DeepTreesGiveTheStepsOfReadingOneFolderAfterAnother) {
  Location location;
  std::mt19937 random(2412);
  const auto name = [&](size_t unique) {
    std::string out = random() % 3 == 0 ? "深层目录文件夹" : std::string(16, 'd');
    return out + "_" + std::to_string(unique);
  };
  std::vector<std::string> above = {""};
  size_t made = 0;
  for (int depth = 1; depth <= 24; ++depth) {
    std::vector<std::string> level;
    const size_t count = std::max<size_t>(2, size_t(2 * std::pow(1.25, depth - 1)));
    for (size_t i = 0; i < count; ++i) {
      const std::string& parent = above[random() % above.size()];
      level.push_back((parent.empty() ? "" : parent + "/") + name(made++));
      location.tree.mkdir(level.back());
      if (random() % 2 == 0) location.tree.write(level.back() + "/" + name(made++) + ".txt", "d");
    }
    above = std::move(level);
  }
  ASSERT_GT(made, 1500u);
  const Root root = location.root();
  const auto one = crawl_one_by_one(root);
  ASSERT_TRUE(one.back().error.empty()) << one.back().error;
  ASSERT_GE(one.size(), 5u);
  for (const int threads : {2, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const auto ahead = crawl_reading_ahead(root, threads, [](CrawlAhead&) {});
    ASSERT_EQ(ahead.size(), one.size());
    for (size_t i = 0; i < one.size(); ++i) EXPECT_TRUE(ahead[i] == one[i]) << "step " << i;
  }
  const auto later = without_permission_override(
      [&] {
        return crawl_outcomes(root,
                              std::function<bool(size_t)>([](size_t step) { return step >= 3; }));
      },
      8);
  ASSERT_EQ(later.size(), one.size());
  for (size_t i = 0; i < one.size(); ++i) EXPECT_TRUE(later[i] == one[i]) << "step " << i;
}

// Folders that cannot be opened, and folders gone since their records were
// made, count against the bound on reads ahead only until the crawl takes
// them, as listed ones do: thousands of them leave nothing counted after the
// last step (the reading threads are not held at the bound for the rest of
// the build), and the steps are those of reading one folder after the other.
TEST(CrawlAheadTest, FoldersNotReadCountNothingAheadOnceTaken) {
  Location location;
  std::vector<std::string> shut;
  for (int i = 0; i < 5000; ++i) {
    shut.push_back("shut/" + std::to_string(i % 10) + "/s" + std::to_string(i));
    location.tree.mkdir(shut.back());
  }
  for (int i = 0; i < 300; ++i) {
    const std::string folder = "open/" + std::to_string(i % 5) + "/o" + std::to_string(i);
    location.tree.mkdir(folder);
    location.tree.write(folder + "/f", "o");
  }
  for (const std::string& folder : shut) location.tree.chmod(folder, 0);
  // "gone/gN/x" goes once "gone/gN" is listed, after its record was made.
  const std::string gone = location.tree.abs("gone") + "/";
  auto restore = [&] {
    for (int i = 0; i < 500; ++i) {
      const std::string folder = "gone/g" + std::to_string(i);
      location.tree.mkdir(folder + "/x");
      location.tree.touch(folder + "/x", 100, 0);
      location.tree.touch(folder, 100, i);
    }
    location.tree.touch("gone", 100, 0);
  };
  ListedHook listed([&](std::string_view path) {
    if (!path.starts_with(gone) || path.find('/', gone.size()) != std::string_view::npos) return;
    std::error_code ignored;
    std::filesystem::remove(std::string(path) + "/x", ignored);
  });
  const Root root = location.root();
  restore();
  const auto one = crawl_one_by_one(root);
  ASSERT_TRUE(one.back().error.empty()) << one.back().error;
  ASSERT_GE(one.back().skipped, 5000u);
  for (const int threads : {2, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    restore();
    int64_t left = -1;
    const auto ahead =
        crawl_reading_ahead(root, threads, [&](CrawlAhead& reads) { left = reads.read_ahead(); });
    EXPECT_EQ(left, 0);
    ASSERT_EQ(ahead.size(), one.size());
    for (size_t i = 0; i < one.size(); ++i) EXPECT_TRUE(ahead[i] == one[i]) << "step " << i;
  }
  for (const std::string& folder : shut) location.tree.chmod(folder, 0700);
}

// The reads made ahead for the folders that reads found stay within their
// bound however wide the unread part of the tree is (here 40,000 folders
// found before the crawl takes the first of them); the folders beyond it are
// read ahead as the crawl comes near them, with the same steps.
TEST(CrawlAheadTest, ReadsMadeAheadStayWithinTheirBound) {
  Location location;
  for (int i = 0; i < 80; ++i)
    for (int j = 0; j < 500; ++j)
      location.tree.mkdir("w" + std::to_string(i) + "/e" + std::to_string(j));
  const Root root = location.root();
  const auto one = crawl_one_by_one(root);
  ASSERT_TRUE(one.back().error.empty()) << one.back().error;
  constexpr int kThreads = 8;
  int64_t peak = 0;
  const auto ahead = crawl_reading_ahead(
      root, kThreads, [&](CrawlAhead& reads) { peak = reads.made_ahead_peak(); });
  EXPECT_GT(peak, 0);
  // Each reading thread may make one read past the bound: a read of this
  // tree holds well under 4 KiB.
  EXPECT_LE(peak, kMadeAheadBytes + kThreads * made_ahead_bytes(4096, 0, 0));
  ASSERT_EQ(ahead.size(), one.size());
  for (size_t i = 0; i < one.size(); ++i) EXPECT_TRUE(ahead[i] == one[i]) << "step " << i;
}

// The crawl keeps queued only the positions ahead of it that have a folder
// to read: a step that ends on a large folder, with the positions of another
// folder's files asked for past it, keeps none of them.
TEST(CrawlAheadTest, PositionsAskedForAheadAreOnlyThoseOfFolders) {
  Location location;
  // Each folder's records end a step (kCrawlRecords).
  constexpr int kFiles = 8192;
  for (const std::string folder : {"a", "b"}) {
    location.tree.mkdir(folder);
    for (int i = 0; i < kFiles; ++i) location.tree.write(folder + "/" + std::to_string(i), "");
  }
  const Root root = location.root();
  const auto one = crawl_one_by_one(root);
  ASSERT_TRUE(one.back().error.empty()) << one.back().error;
  std::vector<size_t> queued;
  const auto ahead = without_permission_override(
      [&] {
        CrawlAhead reads(root, kGoOn);
        return crawl_outcomes(root, reads,
                              [&](CrawlAhead& after) { queued.push_back(after.asked_ahead()); });
      },
      4);
  ASSERT_EQ(ahead.size(), one.size());
  for (size_t i = 0; i < one.size(); ++i) EXPECT_TRUE(ahead[i] == one[i]) << "step " << i;
  // The first step reads the root and "a" and keeps "b" queued; the second
  // reads "b", past "a"'s files, which have no folder to read.
  ASSERT_GE(queued.size(), 2u);
  EXPECT_EQ(queued[0], 1u);
  EXPECT_EQ(queued[1], 0u);
}

// A tree whose crawl claims the places of runs that cross a block's end
// ("a" and "b" hold 5000 files each), over several steps of long and Chinese
// names, with entries whose status cannot be read in the middle of a
// folder's listing ("bad" names, with `unreadable_bad_names` as the status
// hook).
void crossing_tree(Location& location) {
  for (const std::string folder : {"a", "b"}) {
    location.tree.mkdir(folder);
    for (int i = 0; i < 5000; ++i)
      location.tree.write(folder + "/" + (i % 500 == 7 ? "bad" : "文件") + std::to_string(i), "");
  }
  for (int i = 0; i < 600; ++i) {
    const std::string folder = "c/" + std::to_string(i % 9) + "/长名称文件夹" + std::to_string(i);
    location.tree.mkdir(folder);
    for (int j = 0; j < 4; ++j)
      location.tree.write(folder + "/" + std::string(40, 'n') + std::to_string(j), "c");
  }
}

int unreadable_bad_names(std::string_view path) {
  return path.substr(path.rfind('/') + 1).starts_with("bad") ? EACCES : 0;
}

// The crawl's steps with `ahead` left to leave the last of their records
// unwritten, each walked before the records of the one before it are
// waited for, on another thread than the crawl's. Counts in `left` the
// steps that returned with records unwritten, and in `last_left` whether the
// last did.
std::vector<Outcome> crawl_leaving_writes(const Root& root, CrawlAhead& ahead, size_t& left,
                                          bool& last_left) {
  std::vector<std::expected<Changes, CatalogError>> walked;
  std::vector<Outcome> out;
  const Index start;  // crawl cursor 0, no blocks
  for (;;) {
    const Index& from = walked.empty() ? start : walked.back()->index;
    auto step = from.seed(root, kGoOn, ahead);
    if (!walked.empty()) {
      if (walked.back()->unwritten) ++left;
      std::thread([&] { walked.back()->await_written(); }).join();
      out.push_back(outcome_of(walked.back()));
    }
    const bool go_on = step && step->index.crawl_cursor;
    walked.push_back(std::move(step));
    if (!go_on) break;
  }
  last_left = walked.back() && walked.back()->unwritten;
  out.push_back(outcome_of(walked.back()));
  return out;
}

// The records whose places the crawl claims are written on the reading
// threads, late (each batch waits before it is written), and every step is
// still that of reading one folder after the other: nothing reads a record,
// nor copies a block, before it is written, also where a run crosses the end
// of a block and where entries between them could not be catalogued; also
// where steps return before the last of their records are written and the
// next step is walked before they are (the crawl's last step returns with
// every record written).
TEST(CrawlAheadTest, RecordsWrittenLateOnTheReadingThreadsGiveTheStepsOfOneFolderAfterAnother) {
  Location location;
  crossing_tree(location);
  const Root root = location.root();
  const StatusHook statuses(unreadable_bad_names);
  const auto one = crawl_one_by_one(root);
  ASSERT_TRUE(one.back().error.empty()) << one.back().error;
  ASSERT_GE(one.size(), 3u);
  ASSERT_GE(one.back().blocks.size(), 2u);
  EXPECT_GT(one.back().skipped, 0u);
  for (const bool leave : {false, true}) {
    // Batches written on other threads than the crawl's (with few reading
    // threads, busy reading, the crawl may write them all itself; on a busy
    // machine it may do so in every thread count, so the crawls are made
    // again until some were, each checked as the first).
    std::atomic<size_t> elsewhere{0};
    size_t left = 0;
    for (int round = 0; round < 20 && (elsewhere.load() == 0 || (leave && left == 0)); ++round) {
      for (const int threads : {2, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads" + (leave ? ", records left" : "") +
                     ", round " + std::to_string(round));
        std::thread::id crawling;
        const WritingHook writing([&] {
          if (std::this_thread::get_id() == crawling) return;
          elsewhere.fetch_add(1, std::memory_order_relaxed);
          std::this_thread::sleep_for(std::chrono::milliseconds(leave ? 5 : 20));
        });
        bool last_left = false;
        const auto ahead = without_permission_override(
            [&] {
              crawling = std::this_thread::get_id();
              CrawlAhead reads(root, kGoOn, leave);
              return leave ? crawl_leaving_writes(root, reads, left, last_left)
                           : crawl_outcomes(root, reads);
            },
            threads);
        EXPECT_FALSE(last_left);
        ASSERT_EQ(ahead.size(), one.size());
        for (size_t i = 0; i < one.size(); ++i) EXPECT_TRUE(ahead[i] == one[i]) << "step " << i;
      }
    }
    EXPECT_GT(elsewhere.load(), 0u);
    if (leave) EXPECT_GT(left, 0u);
  }
}

// A step cancelled while the runs it claimed are being written fails as
// cancelled, and leaves the crawl to go on from where it was: the steps after
// it are those of reading one folder after the other.
TEST(CrawlAheadTest, AStepCancelledWhileItsRecordsAreWrittenLeavesTheCrawlWhereItWas) {
  Location location;
  crossing_tree(location);
  const Root root = location.root();
  const auto one = crawl_one_by_one(root);
  ASSERT_TRUE(one.back().error.empty()) << one.back().error;
  ASSERT_GE(one.size(), 3u);
  std::atomic<bool> cancel{false};
  std::atomic<size_t> writes{0};
  // Cancels in the first step once a batch is being written; the batches
  // after it wait, so that the step ends while some are unwritten.
  const WritingHook writing([&] {
    if (writes.fetch_add(1) == 0) cancel.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  const auto steps = without_permission_override(
      [&] {
        CrawlAhead reads(root, cancel);
        std::vector<Outcome> out;
        Index index;
        while (index.crawl_cursor && out.size() <= one.size()) {
          auto step = index.seed(root, cancel, reads);
          out.push_back(outcome_of(step));
          if (!step) {
            cancel.store(false);
            continue;
          }
          index = std::move(step->index);
        }
        return out;
      },
      8);
  ASSERT_GE(writes.load(), 1u);
  // The cancel meets one step (the first, unless it came after the first
  // step's last look at it); the others are those of one folder after the other.
  ASSERT_EQ(steps.size(), one.size() + 1);
  std::vector<Outcome> done;
  for (const Outcome& step : steps) {
    if (step.error == CatalogError::cancelled().message)
      EXPECT_TRUE(step.blocks.empty());
    else
      done.push_back(step);
  }
  ASSERT_EQ(done.size(), one.size());
  for (size_t i = 0; i < one.size(); ++i) EXPECT_TRUE(done[i] == one[i]) << "step " << i;
}

// A read that fails on a reading thread (out of memory) neither ends the
// process nor leaves the crawl waiting for it: its folder counts as one that
// could not be read, and the crawl goes on.
TEST(CrawlAheadTest, AReadFailingOnAReadingThreadIsAnUnreadableFolder) {
  Location location;
  for (int i = 0; i < 200; ++i) location.tree.mkdir("t/" + std::to_string(i));
  location.tree.write("t/0/f", "f");
  const Root root = location.root();
  const auto one = crawl_one_by_one(root);
  ASSERT_TRUE(one.back().error.empty()) << one.back().error;
  // Every empty folder of "t" fails once, when a thread other than the
  // crawl's reads it.
  const std::string failing = location.tree.abs("t") + "/";
  const std::string kept = location.tree.abs("t/0");
  std::thread::id crawling;
  std::mutex mutex;
  std::set<std::string> failed;
  ListedHook listed([&](std::string_view path) {
    if (!path.starts_with(failing) || path == kept || std::this_thread::get_id() == crawling)
      return;
    const std::lock_guard lock(mutex);
    if (failed.emplace(path).second) throw std::bad_alloc();
  });
  const auto ahead = without_permission_override(
      [&] {
        crawling = std::this_thread::get_id();
        CrawlAhead reads(root, kGoOn);
        return crawl_outcomes(root, reads);
      },
      8);
  ASSERT_EQ(ahead.size(), one.size());
  ASSERT_TRUE(ahead.back().error.empty()) << ahead.back().error;
  EXPECT_EQ(ahead.back().blocks, one.back().blocks);
  EXPECT_EQ(ahead.back().skipped, one.back().skipped + failed.size());
}

// What disappears while a refresh reads it is gone, not unreadable: the
// change set drops it with everything below it, counts nothing as skipped
// and fails nothing, whether the refresh walks everything or the changed
// folder, on one thread or several.
TEST(ReconcileTest, WhatVanishesWhileItIsReadLeavesTheCatalogueWithoutAnError) {
  enum class Moment { EntryStatus, FolderEntriesStatus, FolderOpening, WalkedFolder };
  struct Case {
    const char* what;
    Moment moment;
    const char* at;       // the read at which it goes
    const char* removed;  // what goes
  };
  const Case cases[] = {
      {"an entry between the listing and its status read", Moment::EntryStatus, "d/f1", "d/f1"},
      {"a folder between its listing and its entries' status", Moment::FolderEntriesStatus,
       "d/sub/f1", "d/sub"},
      {"a folder between its parent's listing and its opening", Moment::FolderOpening, "d",
       "d/sub"},
      {"a folder of the walk list before it is walked", Moment::WalkedFolder, "d/f1", "e"},
  };
  for (const Case& c : cases) {
    for (const bool full : {true, false}) {
      for (const int threads : {1, 4}) {
        if (c.moment == Moment::WalkedFolder && full) continue;  // the root alone is walked
        SCOPED_TRACE(std::string(c.what) + (full ? ", full walk" : ", changed folders") + ", " +
                     std::to_string(threads) + " threads");
        Location location;
        location.tree.mkdir("d/sub/deeper");
        location.tree.mkdir("e/inner");
        for (const char* file :
             {"d/f1", "d/f2", "d/sub/f1", "d/sub/f2", "d/sub/deeper/f", "e/inner/f", "e/g", "top"})
          location.tree.write(file, "1");
        const Index index = full_build(location);
        ASSERT_EQ(index.count(), 13u);
        std::vector<std::string> changed;
        if (!full) changed = {location.tree.abs("d"), location.tree.abs("e")};
        RemoveOnce remove(location.tree, location.tree.abs(c.at), c.removed);
        StatusHook status([&](std::string_view path) {
          if (c.moment != Moment::FolderOpening) remove(path);
          return 0;
        });
        ListedHook listed([&](std::string_view path) {
          if (c.moment == Moment::FolderOpening) remove(path);
        });
        auto refreshed = without_permission_override(
            [&] { return index.reconcile(location.root(), changed, kGoOn); }, threads);
        ASSERT_TRUE(remove.done());
        // Each case on its own: one that fails does not hide the others.
        if (!refreshed) {
          ADD_FAILURE() << refreshed.error().message;
          continue;
        }
        const Catalogue got = records_of(refreshed->index);
        for (const auto& [path, record] : got)
          EXPECT_FALSE(lies_under(path, c.removed)) << path << " stayed";
        // The folder that held what went has a new time, read with the change
        // that reports the removal.
        EXPECT_EQ(
            difference(without_folder_times(got), without_folder_times(location.tree.reference())),
            "");
        EXPECT_EQ(refreshed->index.skipped, 0u);
        for (const auto& [path, record] : refreshed->changed)
          EXPECT_FALSE(lies_under(path, c.removed)) << path;
      }
    }
  }
}

// Any other failure of an item the catalogue holds stops the refresh, as an
// unreadable item it never held is only counted; the crawl counts neither a
// vanished entry nor a vanished folder.
TEST(ReconcileTest, OtherReadFailuresOfHeldItemsStillStopTheRefresh) {
  Location location;
  location.tree.mkdir("d");
  location.tree.write("d/held", "1");
  const Index index = full_build(location);
  location.tree.write("d/new", "1");
  const std::string held = location.tree.abs("d/held");
  const std::string fresh = location.tree.abs("d/new");
  struct Case {
    std::string failing;
    int error;
    bool fails;
  };
  for (const Case& c : {Case{held, EACCES, true}, Case{held, EIO, true}, Case{fresh, EACCES, false},
                        Case{held, ESTALE, false}}) {
    SCOPED_TRACE(c.failing + " " + std::to_string(c.error));
    StatusHook hook([&](std::string_view path) { return path == c.failing ? c.error : 0; });
    for (const std::vector<std::string>& changed :
         {std::vector<std::string>{}, std::vector<std::string>{location.tree.abs("d")}}) {
      auto refreshed = index.reconcile(location.root(), changed, kGoOn);
      ASSERT_EQ(refreshed.has_value(), !c.fails);
      if (c.fails) {
        EXPECT_NE(refreshed.error().message.find("(os error " + std::to_string(c.error) + ")"),
                  std::string::npos)
            << refreshed.error().message;
        continue;
      }
      const Catalogue got = records_of(refreshed->index);
      EXPECT_EQ(got.contains("d/held"), c.failing != held);
      EXPECT_EQ(got.contains("d/new"), c.failing != fresh);
      EXPECT_EQ(refreshed->index.skipped, c.error == EACCES ? 1u : 0u);
    }
  }

  Location crawled;
  crawled.tree.mkdir("a/b");
  crawled.tree.write("a/b/f", "1");
  crawled.tree.write("a/g", "1");
  RemoveOnce remove(crawled.tree, crawled.tree.abs("a/g"), "a/b");
  StatusHook hook([&](std::string_view path) {
    remove(path);
    return path == crawled.tree.abs("a/g") ? ENOENT : 0;
  });
  Index index2;
  crawl(index2, crawled.root());
  EXPECT_TRUE(remove.done());
  EXPECT_EQ(index2.skipped, 0u);
  EXPECT_FALSE(records_of(index2).contains("a/g"));
}

// Adding, removing or renaming an entry changes the time of the folder that
// holds it, and a folder's own change comes as its "." entry: the refresh
// reads those folders' records again, without walking them.
TEST(ReconcileTest, FoldersHoldingChangedEntriesAreReadAgain) {
  Location location;
  location.tree.mkdir("a/b/c");
  location.tree.mkdir("a/moved");
  location.tree.mkdir("big/inner");
  location.tree.mkdir("hidden/.h");
  location.tree.write("a/b/old", "1");
  location.tree.write("a/b/c/f", "1");
  location.tree.write("a/moved/x", "1");
  location.tree.write("big/inner/f", "1");
  location.tree.write("hidden/.h/x", "1");
  for (const char* folder : {"a", "a/b", "a/b/c", "a/moved", "big", "big/inner", "hidden"})
    location.tree.touch(folder, 1'000'000, 5);
  Index index = full_build(location);
  ASSERT_EQ(difference(records_of(index), location.tree.reference()), "");

  location.tree.write("a/b/new", "2");
  location.tree.remove("a/b/old");
  std::filesystem::rename(location.tree.abs("a/moved"), location.tree.abs("a/b/c/moved"));
  location.tree.write("hidden/.h/y", "1");
  location.tree.write("hidden/.dot", "1");
  location.tree.touch("big", 2'000'000, 7);
  // Under the folder whose own change is reported, nothing else is looked at.
  location.tree.write("big/inner/unseen", "1");
  const std::vector<std::string> changed = {
      location.tree.abs("a/b/new"),     location.tree.abs("a/b/old"),
      location.tree.abs("a/moved"),     location.tree.abs("a/b/c/moved"),
      location.tree.abs("hidden/.dot"), location.tree.abs("big/.")};
  auto refreshed = index.reconcile(location.root(), changed, kGoOn);
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  Catalogue want =
      location.tree.reference([](const std::string& path) { return path == "big/inner/unseen"; });
  // Not reported: read again with the next change reported in it.
  want.at("big/inner").modified = FileTime{1'000'000, 5};
  EXPECT_EQ(difference(records_of(refreshed->index), want), "");
  EXPECT_TRUE(refreshed->changed.empty()) << "only files it held are listed";
}

}  // namespace
}  // namespace pw::core
