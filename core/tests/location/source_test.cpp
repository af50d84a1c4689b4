// The catalogue database of one location: a new catalogue's tables and row,
// identity checks at open, the first build continued across refreshes until
// it matches an independent listing, reopening into the same snapshot,
// refreshes that find nothing, rebuilds, cancellation inside the block loop
// (file bytes and revision unchanged), damaged blocks leading to a new first
// build, and files left by an interrupted creation.
#include "core/location/source.h"

#include <fcntl.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/content/content.h"
#include "core/search/search.h"
#include "location/source_test_access.h"
#include "temp_tree.h"
#include "velk/database.h"

namespace pw::core {

namespace {

using testing::TempTree;
using testing::without_permission_override;
using velk::api::Bytes;
using velk::api::SourceRowValue;

const std::atomic<bool> kGo{false};

// A location (a tree on disk) and its catalogue directory.
struct Location {
  TempTree tree;
  TempTree catalogue;
  std::string directory() const { return catalogue.abs("db"); }
  std::string file() const { return catalogue.abs("db/catalog.velk"); }
  Root root() const { return Root(tree.path(), {}, {}, tree.device(), tree.inode()); }
  std::expected<std::unique_ptr<Source>, CatalogError> open(std::string_view id = "ID-1") const {
    return Source::open(directory(), id, tree.path(), std::nullopt, kGo);
  }
};

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The snapshot's records as relative path → (size, time), for comparison
// with the tree's independent reference listing.
std::map<std::string, TempTree::Expected> listing(const Index& index) {
  std::map<std::string, TempTree::Expected> out;
  for (size_t k = 0; k < index.block_count(); ++k) {
    const Block& block = index.block(k);
    for (const Record& r : block.records()) {
      std::string path(block.pool().substr(r.path_start, r.path_end - r.path_start));
      out[path] = {r.size, FileTime{r.modified_secs, r.modified_nanos}};
    }
  }
  return out;
}

// Refreshes until the first build is done; answers the number of steps.
int build(Source& source, const Root& root) {
  int steps = 0;
  while (source.snapshot()->crawl_cursor) {
    auto step = source.refresh(root, {}, false, kGo);
    EXPECT_TRUE(step) << step.error().message;
    if (!step || ++steps > 1000) break;
  }
  return steps;
}

// What the database file holds, read through the store after the Source is
// gone: the table names, the source row and the crawl rows.
struct Stored {
  std::vector<std::string> tables;
  std::optional<velk::api::OwnedT<SourceRowValue>> row;
  std::optional<uint64_t> cursor;
  uint64_t blocks = 0;
};

Stored read_stored(const std::string& file) {
  Stored out;
  auto db = velk::api::Database::open(file, {});
  EXPECT_TRUE(db);
  if (!db) return out;
  auto read = (*db)->begin_read().value();
  out.tables = read->list_tables().value();
  if (auto t = read->open_table<uint8_t, SourceRowValue>("source")) out.row = t->get(1).value();
  if (auto t = read->open_table<uint8_t, uint64_t>("crawl")) out.cursor = t->get(0).value();
  if (auto t = read->open_table<uint64_t, Bytes>("blocks")) out.blocks = t->len();
  return out;
}

// The niceness of the calling thread.
int own_niceness() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return errno == 0 ? nice : -100;
}

// What one child process saw of the threads that ran tasks: background work
// handed over by a thread at the indexing threads' niceness (10), then a
// search's tasks on every thread of the pool at once. Exit codes: 0 all as
// asked, 10 a background task ran below niceness 10, 11 no thread of the
// pool took part in the background work, 12 a pool thread ran a search's
// task at another niceness than the process's, 13 a pool thread of the
// background work ran none of the search's tasks.
[[noreturn]] void run_background_then_search(const Location& loc, bool ordinary_user) {
  // A catalogue opens first, on a thread at the process's niceness, as a
  // window's open does; nothing of the pool runs before.
  if (!loc.open()) ::_exit(2);
  if (ordinary_user && ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
  // Whether a thread may go back to its niceness (as `run_as_background`
  // asks): with the privilege, pool threads in the background work run at
  // 10; without it they keep their own.
  bool may_restore = false;
  std::thread([&] {
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10) == 0)
      may_restore = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 0) == 0;
  }).join();
  const int process_nice = own_niceness();
  // Tasks, one on each thread of the pool at once (each waits for all),
  // noting the niceness of the thread.
  std::mutex mutex;
  auto on_every_pool_thread = [&](std::map<pid_t, std::set<int>>& seen) {
    const int threads = tbb::info::default_concurrency();
    std::atomic<int> arrived{0};
    tbb::parallel_for(
        tbb::blocked_range<int>(0, threads, 1),
        [&](const tbb::blocked_range<int>&) {
          {
            const std::lock_guard lock(mutex);
            seen[::gettid()].insert(own_niceness());
          }
          arrived.fetch_add(1);
          while (arrived.load() < threads) std::this_thread::yield();
        },
        tbb::simple_partitioner());
  };

  std::map<pid_t, std::set<int>> background;  // thread -> its niceness in tasks
  pid_t indexing_thread = 0;
  std::thread indexing([&] {
    indexing_thread = ::gettid();
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    run_as_background([&] {
      // Two tasks that each wait until the other has begun: they run on two
      // threads at once, one of them of the pool.
      std::atomic<int> begun{0};
      auto task = [&] {
        {
          const std::lock_guard lock(mutex);
          background[::gettid()].insert(own_niceness());
        }
        begun.fetch_add(1);
        while (begun.load() < 2) std::this_thread::yield();
      };
      tbb::task_group group;
      group.run(task);
      group.run(task);
      group.wait();
    });
  });
  indexing.join();
  std::set<pid_t> pool;  // the pool's threads that took part
  for (const auto& [thread, nices] : background) {
    if (thread == indexing_thread) continue;
    pool.insert(thread);
    if (may_restore && *nices.begin() < 10) ::_exit(10);
  }
  if (pool.empty()) ::_exit(11);

  // A search's tasks, one on each thread of the pool at once: every one at
  // the process's niceness, the threads that did background work among them.
  std::map<pid_t, std::set<int>> search;
  on_every_pool_thread(search);
  for (const auto& [thread, nices] : search) {
    if (nices != std::set<int>{process_nice}) ::_exit(12);
  }
  for (pid_t thread : pool) {
    if (!search.contains(thread)) ::_exit(13);
  }
  ::_exit(0);
}

// The pool's threads start at the process's niceness with the first open of
// a catalogue, whatever thread asks for them later. A catalogue's
// background work (scans, their commits) runs where the pool's threads that
// join it take the indexing threads' low niceness, so that a scan's tasks
// on them yield to a search's; and once they leave it they run a search's
// tasks at the process's niceness again. A process that may not
// give a thread its niceness back (an ordinary user) leaves the pool's
// threads at theirs. Each case in a child of its own: the pool starts there.
TEST(Source, BackgroundWorkRunsAtLowNicenessAndLeavesThePoolAsItWas) {
  if (tbb::info::default_concurrency() < 2) GTEST_SKIP() << "a pool of one thread";
  const Location loc;
  struct Case {
    const char* name;
    bool ordinary_user;
  };
  for (const Case c : {Case{"as run", false}, Case{"an ordinary user", true}}) {
    SCOPED_TRACE(c.name);
    if (c.ordinary_user && ::geteuid() != 0) continue;  // already the case above
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) run_background_then_search(loc, c.ordinary_user);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(Source, NewDirectoryGetsItsTablesRowAndCursor) {
  Location loc;
  {
    auto source = loc.open();
    ASSERT_TRUE(source) << source.error().message;
    auto snap = (*source)->snapshot();
    EXPECT_EQ(snap->revision, 1u);
    EXPECT_EQ(snap->crawl_cursor, std::optional<uint64_t>(0));
    EXPECT_EQ(snap->block_count(), 0u);
    EXPECT_EQ((*source)->text_folder(), loc.directory() + "/text");
  }
  Stored stored = read_stored(loc.file());
  EXPECT_EQ(stored.tables, (std::vector<std::string>{"blocks", "crawl", "pending", "source"}));
  ASSERT_TRUE(stored.row);
  EXPECT_EQ(*stored.row,
            (velk::api::OwnedT<SourceRowValue>{"ID-1", loc.tree.path(), 1, 0, false, 0, 0, 0}));
  EXPECT_EQ(stored.cursor, std::optional<uint64_t>(0));
}

TEST(Source, OpenChecksTheStoredIdentity) {
  Location loc;
  ASSERT_TRUE(loc.open());
  struct Case {
    std::string name, id, root;
    std::optional<std::string> error;  // none: opens
  };
  const std::string mismatch = "索引与来源不匹配";
  const Case cases[] = {
      {"same", "ID-1", loc.tree.path(), std::nullopt},
      {"trailing slash", "ID-1", loc.tree.path() + "/", std::nullopt},
      {"other id", "ID-2", loc.tree.path(), mismatch},
      {"other root", "ID-1", loc.tree.path() + "x", mismatch},
      {"parent root", "ID-1", loc.catalogue.path(), mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = Source::open(loc.directory(), c.id, c.root, std::nullopt, kGo);
    ASSERT_EQ(source.has_value(), !c.error) << (source ? "" : source.error().message);
    if (c.error) {
      EXPECT_EQ(source.error().message, *c.error);
    } else {
      EXPECT_EQ((*source)->snapshot()->revision, 1u);
    }
  }
  std::atomic<bool> cancelled{true};
  auto refused = Source::open(loc.directory(), "ID-1", loc.tree.path(), std::nullopt, cancelled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CatalogError::cancelled());
}

// An imported catalogue is stored by the first commit of a new database and
// ignored by later opens.
TEST(Source, ImportedIndexSeedsOnlyANewDatabase) {
  Location loc;
  auto imported = [](std::string_view path) {
    Index index;
    index.crawl_cursor.reset();
    EXPECT_TRUE(index.push(path, 3, FileTime{1700000000, 5}));
    return index;
  };
  for (int round = 0; round < 2; ++round) {
    auto source = Source::open(loc.directory(), "ID-1", loc.tree.path(),
                               imported(round == 0 ? "old.txt" : "other.txt"), kGo);
    ASSERT_TRUE(source) << source.error().message;
    auto snap = (*source)->snapshot();
    EXPECT_EQ(snap->revision, 1u);
    EXPECT_FALSE(snap->crawl_cursor);
    auto records = listing(*snap);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.begin()->first, "old.txt");
    EXPECT_EQ(records.begin()->second, (TempTree::Expected{3, FileTime{1700000000, 5}}));
  }
}

// A tree with files in nested folders and more than 256 folders, so that the
// first build needs several steps; checked against the independent listing.
TEST(Source, FirstBuildContinuesAcrossStepsAndReopensEqual) {
  Location loc;
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int d = 0; d < 300; ++d) {
    std::string dir = "d" + std::to_string(d % 20) + "/s" + std::to_string(d);
    loc.tree.mkdir(dir);
    for (uint32_t f = 0; f < rng() % 4; ++f)
      loc.tree.write(dir + "/f" + std::to_string(f) + ".txt", std::string(rng() % 50, 'x'));
  }
  std::map<std::string, TempTree::Expected> reference = loc.tree.reference();
  {
    auto source = loc.open();
    ASSERT_TRUE(source) << source.error().message;
    int steps = build(**source, loc.root());
    EXPECT_GE(steps, 2);
    auto snap = (*source)->snapshot();
    EXPECT_FALSE(snap->crawl_cursor);
    EXPECT_EQ(snap->revision, uint64_t(1 + steps));
    EXPECT_EQ(listing(*snap), reference);
  }
  Stored stored = read_stored(loc.file());
  EXPECT_FALSE(stored.cursor);  // the crawl row is gone once the build is done
  ASSERT_TRUE(stored.row);
  EXPECT_EQ(std::get<7>(*stored.row), stored.blocks);
  auto again = loc.open();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE((*again)->snapshot()->crawl_cursor);
  EXPECT_EQ(listing(*(*again)->snapshot()), reference);
}

TEST(Source, RefreshWritesOnlyWhenSomethingChanged) {
  Location loc;
  loc.tree.mkdir("a/b");
  loc.tree.write("a/b/one.txt", "1");
  loc.tree.write("two.txt", "22");
  auto source = loc.open();
  ASSERT_TRUE(source) << source.error().message;
  build(**source, loc.root());
  const uint64_t revision = (*source)->snapshot()->revision;
  auto before = (*source)->snapshot();

  // Nothing changed: no commit, the same snapshot, the same file bytes.
  const std::vector<uint8_t> bytes = file_bytes(loc.file());
  for (const std::vector<std::string>& paths :
       {std::vector<std::string>{}, std::vector<std::string>{loc.tree.abs("a/b/one.txt")}}) {
    ASSERT_TRUE((*source)->refresh(loc.root(), paths, false, kGo));
    EXPECT_EQ((*source)->snapshot(), before);
  }
  EXPECT_EQ(file_bytes(loc.file()), bytes);

  // A change publishes the next revision with the new record.
  loc.tree.write("a/b/one.txt", "longer");
  loc.tree.write("a/three.txt", "333");
  // The event stream reports the new file's folder, whose time changed too.
  const std::string changed[] = {loc.tree.abs("a/b/one.txt"), loc.tree.abs("a/three.txt"),
                                 loc.tree.abs("a")};
  ASSERT_TRUE((*source)->refresh(loc.root(), changed, false, kGo));
  EXPECT_EQ((*source)->snapshot()->revision, revision + 1);
  EXPECT_EQ(listing(*(*source)->snapshot()), loc.tree.reference());
  // The old snapshot is untouched for readers that hold it.
  EXPECT_EQ(listing(*before).at("a/b/one.txt").size, 1u);

  // A scan root for another folder is refused.
  TempTree other;
  Root wrong(other.path(), {}, {}, other.device(), other.inode());
  auto refused = (*source)->refresh(wrong, {}, false, kGo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CatalogError::invalid_data());
  auto refused_rebuild = (*source)->rebuild(wrong, kGo);
  ASSERT_FALSE(refused_rebuild);
  EXPECT_EQ(refused_rebuild.error(), CatalogError::invalid_data());
}

TEST(Source, RebuildKeepsTheRevisionSequence) {
  Location loc;
  loc.tree.mkdir("x/y");
  loc.tree.write("x/y/z.txt", "z");
  auto source = loc.open();
  ASSERT_TRUE(source) << source.error().message;
  build(**source, loc.root());
  const uint64_t revision = (*source)->snapshot()->revision;
  loc.tree.remove("x/y");
  loc.tree.write("x/new.txt", "n");
  ASSERT_TRUE((*source)->rebuild(loc.root(), kGo));
  auto snap = (*source)->snapshot();
  EXPECT_EQ(snap->revision, revision + 1);
  EXPECT_FALSE(snap->crawl_cursor);
  EXPECT_EQ(listing(*snap), loc.tree.reference());
}

TEST(Source, CancellingInsideTheBlockLoopLeavesEverything) {
  Location loc;
  for (int i = 0; i < 20; ++i) loc.tree.write("f" + std::to_string(i) + ".txt", "x");
  auto source = loc.open();
  ASSERT_TRUE(source) << source.error().message;
  build(**source, loc.root());
  auto before = (*source)->snapshot();
  ASSERT_GE(before->block_count(), 1u);
  const std::vector<uint8_t> bytes = file_bytes(loc.file());

  loc.tree.write("f3.txt", "changed");
  auto changes = before->reconcile(loc.root(), {}, kGo);
  ASSERT_TRUE(changes);
  ASSERT_NE(changes->index.shared_block(0), before->shared_block(0));
  std::atomic<bool> cancelled{true};
  auto committed = SourceTestAccess::commit(**source, std::move(*changes), cancelled);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), CatalogError::cancelled());
  EXPECT_EQ((*source)->snapshot(), before);
  EXPECT_EQ(file_bytes(loc.file()), bytes);
  source->reset();
  Stored stored = read_stored(loc.file());
  ASSERT_TRUE(stored.row);
  EXPECT_EQ(std::get<2>(*stored.row), before->revision);
}

// Opens a catalogue whose stored blocks were damaged after revision
// `revision`: it opens in recovery (a new first build with the old revision,
// no blocks); building it again replaces the stored blocks with the tree's.
void expect_recovery(const Location& loc, uint64_t revision) {
  auto source = loc.open();
  ASSERT_TRUE(source) << source.error().message;
  auto snap = (*source)->snapshot();
  EXPECT_TRUE(snap->discard);
  EXPECT_EQ(snap->crawl_cursor, std::optional<uint64_t>(0));
  EXPECT_EQ(snap->block_count(), 0u);
  EXPECT_EQ(snap->revision, revision);
  build(**source, loc.root());
  EXPECT_EQ((*source)->snapshot()->revision, revision + 1);
  EXPECT_EQ(listing(*(*source)->snapshot()), loc.tree.reference());
  source->reset();
  Stored stored = read_stored(loc.file());
  EXPECT_EQ(stored.blocks, 1u);  // the stray rows went with the old table
  auto reopened = loc.open();
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_FALSE((*reopened)->snapshot()->discard);
  EXPECT_EQ(listing(*(*reopened)->snapshot()), loc.tree.reference());
}

// Damaged or missing stored blocks: the catalogue opens in recovery (a new
// first build with the old revision); the next refresh rebuilds it and
// replaces the stored blocks.
TEST(Source, DamagedBlocksLeadToANewFirstBuild) {
  enum class Damage { DropLastRow, GarbleFirstRow, ExtraRow };
  for (Damage damage : {Damage::DropLastRow, Damage::GarbleFirstRow, Damage::ExtraRow}) {
    SCOPED_TRACE(static_cast<int>(damage));
    Location loc;
    for (int i = 0; i < 5; ++i) loc.tree.write("f" + std::to_string(i), "x");
    uint64_t revision = 0;
    {
      auto source = loc.open();
      ASSERT_TRUE(source) << source.error().message;
      build(**source, loc.root());
      revision = (*source)->snapshot()->revision;
      ASSERT_EQ((*source)->snapshot()->block_count(), 1u);
    }
    {
      auto db = velk::api::Database::open(loc.file(), {}).value();
      auto txn = db->begin_write().value();
      {
        auto blocks = txn->open_table<uint64_t, Bytes>("blocks").value();
        const std::vector<uint8_t> garbage = {1, 2, 3, 4, 5};
        switch (damage) {
          case Damage::DropLastRow:
            ASSERT_TRUE(blocks.remove(0));
            break;
          case Damage::GarbleFirstRow:
            ASSERT_TRUE(blocks.insert(0, Bytes(garbage)));
            break;
          case Damage::ExtraRow:
            ASSERT_TRUE(blocks.insert(7, Bytes(garbage)));
            break;
        }
      }
      ASSERT_TRUE(txn->commit());
    }
    expect_recovery(loc, revision);
  }
}

// A block of `records` files named after `tag`, with seeded sizes and times.
Block seeded_block(std::mt19937& rng, const std::string& tag, size_t records) {
  Block b;
  for (size_t i = 0; i < records; ++i) {
    const std::string path = "d" + std::to_string(rng() % 7) + "/" + tag + "-" + std::to_string(i);
    EXPECT_TRUE(b.push(path, rng() % 5000, FileTime{int64_t(1'700'000'000 + rng() % 99), 3}));
  }
  return b;
}

// The rows of table "blocks" in key order, read through the store.
std::vector<std::vector<uint8_t>> stored_rows(const std::string& file) {
  std::vector<std::vector<uint8_t>> out;
  auto db = velk::api::Database::open(file, {}).value();
  auto read = db->begin_read().value();
  auto blocks = read->open_table<uint64_t, Bytes>("blocks").value();
  for (uint64_t k = 0; k < blocks.len(); ++k) {
    auto row = blocks.get(k).value();
    EXPECT_TRUE(row) << "no row " << k;
    out.push_back(row.value_or(std::vector<uint8_t>{}));
  }
  return out;
}

// Many blocks written by commits (encoded on the thread pool) and loaded by
// opens (decoded on it), against a model of the blocks: every stored row is
// the block's own encoding, rows of untouched blocks keep their bytes, and a
// reopened catalogue holds the very same blocks.
TEST(Source, ManyBlocksStoreAndReloadExactly) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Location loc;
  std::vector<Block> model;
  Index imported;
  imported.crawl_cursor.reset();
  for (size_t k = 0, n = 30 + rng() % 30; k < n; ++k) {
    model.push_back(seeded_block(rng, "b" + std::to_string(k), 1 + rng() % 300));
    imported.append_block(model.back());
  }
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    std::vector<std::vector<uint8_t>> rows = stored_rows(loc.file());
    ASSERT_EQ(rows.size(), model.size());
    for (size_t k = 0; k < model.size(); ++k)
      EXPECT_EQ(rows[k], model[k].encode()) << "block " << k;
    auto source = loc.open();
    ASSERT_TRUE(source) << source.error().message;
    auto snap = (*source)->snapshot();
    EXPECT_FALSE(snap->discard);
    ASSERT_EQ(snap->block_count(), model.size());
    for (size_t k = 0; k < model.size(); ++k) EXPECT_EQ(snap->block(k), model[k]) << "block " << k;
  };
  {
    auto source = Source::open(loc.directory(), "ID-1", loc.tree.path(), std::move(imported), kGo);
    ASSERT_TRUE(source) << source.error().message;
  }
  check("imported");

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::vector<uint8_t>> before = stored_rows(loc.file());
    std::set<size_t> touched;
    {
      auto source = loc.open();
      ASSERT_TRUE(source) << source.error().message;
      Changes changes(*(*source)->snapshot(), 0);
      for (uint32_t c = 1 + rng() % 8; c > 0; --c) {
        const size_t k = rng() % model.size();
        model[k] = seeded_block(rng, "r" + std::to_string(round) + "-" + std::to_string(k),
                                1 + rng() % 300);
        changes.index.replace_block(k, model[k]);
        touched.insert(k);
      }
      if (rng() % 2) {  // the last blocks emptied and dropped
        for (size_t c = 1 + rng() % 3; c > 0 && model.size() > 1; --c) {
          changes.index.replace_block(model.size() - 1, Block());
          model.pop_back();
        }
        changes.index.drop_empty_tail();
      }
      auto committed = SourceTestAccess::commit(**source, std::move(changes), kGo);
      ASSERT_TRUE(committed) << committed.error().message;
    }
    std::vector<std::vector<uint8_t>> after = stored_rows(loc.file());
    ASSERT_EQ(after.size(), model.size());
    for (size_t k = 0; k < model.size(); ++k)
      if (!touched.contains(k)) {
        EXPECT_EQ(after[k], before[k]) << "untouched block " << k;
      }
    check("changed");
  }
}

// A tree of `entries` entries as a crawl lists it, folder after folder: each
// folder's files follow one another, their names made of syllables (one in
// five capitalised), Chinese words (traditional ones and polyphones among
// them) and an extension. Fixed by the seed.
Index seeded_catalogue(uint32_t seed, size_t entries) {
  std::mt19937 rng(seed);
  static const char* const syllables[] = {"ka",  "ro", "mi", "te", "sun", "lo",  "an", "ve",
                                          "dor", "pi", "qu", "ex", "ba",  "zen", "fi", "ul"};
  static const char* const han[] = {"重庆", "银行", "音乐", "会议", "報告", "項目", "数据", "照片"};
  static const char* const extensions[] = {".pdf", ".docx", ".JPG", ".txt", ".mp3", ""};
  const auto name = [&](size_t unique) {
    std::string out;
    if (rng() % 100 < 15) {
      out = std::string(han[rng() % std::size(han)]) + han[rng() % std::size(han)];
    } else {
      for (size_t s = 0, n = 2 + rng() % 3; s < n; ++s)
        out += syllables[rng() % std::size(syllables)];
      if (rng() % 5 == 0) out[0] = static_cast<char>(out[0] - 'a' + 'A');
    }
    return out + "_" + std::to_string(unique);
  };
  Index index;
  index.crawl_cursor.reset();
  // New folders go below one of the last few made, so that the tree deepens
  // (to eight levels) as trees of documents do.
  std::vector<std::string> folders = {""};
  while (index.count() < entries) {
    const std::string parent =
        folders[folders.size() - 1 - rng() % std::min<size_t>(folders.size(), 24)];
    const std::string folder = (parent.empty() ? "" : parent + "/") + name(index.count());
    EXPECT_TRUE(index.push(folder, ~uint64_t{0}, FileTime{1'700'000'000, 0}));
    if (std::ranges::count(folder, '/') < 8) folders.push_back(folder);
    for (size_t i = 0, n = rng() % 40; i < n && index.count() < entries; ++i) {
      const std::string file = folder + "/" + name(index.count()) + extensions[rng() % 6];
      EXPECT_TRUE(index.push(file, rng() % 100'000, FileTime{int64_t(1'600'000'000 + rng()), 0}));
    }
  }
  return index;
}

// A new catalogue of `entries` seeded entries, committed in `loc` and closed.
void commit_seeded(const Location& loc, uint32_t seed, size_t entries) {
  auto created =
      Source::open(loc.directory(), "ID-1", loc.tree.path(), seeded_catalogue(seed, entries), kGo);
  ASSERT_TRUE(created) << created.error().message;
}

// What a catalogue database holds, row by row: every block row, the
// catalogue's own row and the crawl cursor.
struct Committed {
  std::vector<std::vector<uint8_t>> rows;
  std::optional<velk::api::OwnedT<SourceRowValue>> row;
  std::optional<uint64_t> cursor;
  bool operator==(const Committed&) const = default;
};

Committed committed_state(const std::string& file) {
  Stored stored = read_stored(file);
  return {stored_rows(file), stored.row, stored.cursor};
}

// `catalogue` as the whole of the next commit of `source`: every block
// written, the build finished or not.
Changes whole(const Source& source, const Index& catalogue, std::optional<uint64_t> cursor) {
  Changes changes;
  changes.index = catalogue.clone();
  changes.index.revision = source.snapshot()->revision;
  changes.index.crawl_cursor = cursor;
  return changes;
}

// A commit that writes many blocks encodes and writes them a window at a
// time: whatever the window, the database holds the very rows of the commit
// made in one go (a finished catalogue's and an unfinished build's, whose
// growing last block is compressed quickly), and the reopened catalogue
// holds the same blocks. Such a commit keeps no stored form of every block
// for the next one, which used to hold the whole catalogue's once more.
TEST(Source, CommitInWindowsEqualsTheCommitInOneGo) {
  const Index catalogue = seeded_catalogue(20261227, 90'000);
  ASSERT_GT(catalogue.block_count(), 8u);
  const size_t one_go = ~size_t{0};
  for (const bool finished : {true, false}) {
    const std::optional<uint64_t> cursor =
        finished ? std::nullopt : std::optional<uint64_t>(catalogue.count());
    std::optional<Committed> reference;
    for (const size_t window : {one_go, size_t{1}, size_t{3}, size_t{0}}) {
      SCOPED_TRACE(std::string(finished ? "finished" : "unfinished") + ", window " +
                   (window == one_go ? "all" : std::to_string(window)));
      Location loc;
      {
        auto source = loc.open();
        ASSERT_TRUE(source) << source.error().message;
        std::vector<size_t> windows;
        SourceTestAccess::set_encode_window(**source, window,
                                            [&](size_t written) { windows.push_back(written); });
        auto committed =
            SourceTestAccess::commit(**source, whole(**source, catalogue, cursor), kGo);
        ASSERT_TRUE(committed) << committed.error().message;
        const auto [buffers, bytes] = SourceTestAccess::kept_encode_buffers(**source);
        if (window == one_go) {
          EXPECT_LE(windows.size(), 1u);
        } else {
          EXPECT_GE(windows.size(), window == 0 ? 2u : catalogue.block_count() / window);
          EXPECT_EQ(buffers, 0u);
          EXPECT_EQ(bytes, 0u);
        }
        if (window == 1) {
          std::vector<size_t> each(catalogue.block_count());
          std::iota(each.begin(), each.end(), 0);
          EXPECT_EQ(windows, each);
        }
      }
      Committed state = committed_state(loc.file());
      ASSERT_TRUE(state.row);
      EXPECT_EQ(std::get<1>(*state.row), loc.tree.path());
      std::get<1>(*state.row).clear();  // each location has a root of its own
      ASSERT_EQ(state.rows.size(), catalogue.block_count());
      if (finished) {
        for (size_t k = 0; k < catalogue.block_count(); ++k)
          EXPECT_EQ(state.rows[k], catalogue.block(k).encode()) << "block " << k;
      }
      if (!reference)
        reference = state;
      else
        EXPECT_TRUE(state == *reference);
      auto reopened = loc.open();
      ASSERT_TRUE(reopened) << reopened.error().message;
      auto snap = (*reopened)->snapshot();
      EXPECT_EQ(snap->crawl_cursor, cursor);
      ASSERT_EQ(snap->block_count(), catalogue.block_count());
      for (size_t k = 0; k < catalogue.block_count(); ++k)
        EXPECT_EQ(snap->block(k), catalogue.block(k)) << "block " << k;
    }
  }
}

// A commit that replaces a kept catalogue window by window and stops in the
// middle, cancelled or by a crash of its process after windows of it
// reached the file, leaves the catalogue that was committed before it, row
// for row; a later open takes nothing of the unfinished commit for whole.
TEST(Source, InterruptedCommitInWindowsLeavesTheKeptCatalogue) {
  const Index replacement = seeded_catalogue(20261229, 300'000);
  enum class Stop { Cancel, Crash };
  for (const Stop stop : {Stop::Cancel, Stop::Crash}) {
    SCOPED_TRACE(stop == Stop::Cancel ? "cancelled" : "crashed");
#if defined(PW_TSAN_BUILD)
    // ThreadSanitizer does not let the child of a process with threads
    // start threads of its own, as the child's open does.
    if (stop == Stop::Crash) continue;
#endif
    Location loc;
    ASSERT_NO_FATAL_FAILURE(commit_seeded(loc, 20261228, 30'000));
    const Committed kept = committed_state(loc.file());
    const auto kept_size = std::filesystem::file_size(loc.file());
    // Stops once all but the last window are written.
    const size_t last = replacement.block_count() - 1;
    if (stop == Stop::Cancel) {
      auto source = loc.open();
      ASSERT_TRUE(source) << source.error().message;
      const auto before = (*source)->snapshot();
      std::atomic<bool> cancel{false};
      SourceTestAccess::set_encode_window(**source, 1, [&](size_t written) {
        if (written == last) cancel.store(true);
      });
      auto committed =
          SourceTestAccess::commit(**source, whole(**source, replacement, std::nullopt), cancel);
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error(), CatalogError::cancelled());
      EXPECT_EQ((*source)->snapshot(), before);
    } else {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Encoded on this thread (one block at a time): the child has no
        // other threads of the pool.
        auto source = loc.open();
        if (!source) ::_exit(2);
        SourceTestAccess::set_encode_window(**source, 1, [&](size_t written) {
          if (written == last) ::_exit(0);
        });
        static_cast<void>(
            SourceTestAccess::commit(**source, whole(**source, replacement, std::nullopt), kGo));
        ::_exit(3);  // the commit ended before the last window
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0);
      // What the crash left: the pages of the windows written so far, more
      // than the store's cache holds, went to the file.
      EXPECT_GT(std::filesystem::file_size(loc.file()), kept_size + kCatalogCacheBytes);
    }
    auto reopened = loc.open();
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_FALSE((*reopened)->snapshot()->discard);
    EXPECT_EQ((*reopened)->snapshot()->revision, std::get<2>(*kept.row));
    reopened->reset();
    EXPECT_TRUE(committed_state(loc.file()) == kept);
  }
}

// An opened catalogue holds its records and pools and little beside them:
// blocks decoded exactly to size, search sketches, per-block bookkeeping,
// counted by the blocks' own accounting after the open and after a search.
TEST(Source, OpenedCatalogueHoldsLittleBesideRecordsAndPools) {
  constexpr size_t kEntries = 200'000;
  Location loc;
  ASSERT_NO_FATAL_FAILURE(commit_seeded(loc, 20261218, kEntries));
  auto source = loc.open();
  ASSERT_TRUE(source) << source.error().message;
  const auto snap = (*source)->snapshot();
  ASSERT_EQ(snap->count(), kEntries);
  const auto beside_share = [&] {
    uint64_t records_and_pools = 0, held = 0;
    for (size_t k = 0; k < snap->block_count(); ++k) {
      const Block& block = snap->block(k);
      records_and_pools += block.size() * sizeof(Record) + block.pool().size();
      held += block.memory_bytes();
    }
    return static_cast<double>(held - records_and_pools) / static_cast<double>(records_and_pools);
  };
  EXPECT_LT(beside_share(), 0.10) << "after the open";

  Search broad;
  broad.query = "e";
  broad.limit = 500;
  auto page = search::search_index(snap, broad, kGo);
  ASSERT_TRUE(page);
  EXPECT_GT(page->total, kEntries / 10);
  EXPECT_LT(beside_share(), 0.10) << "after a search";
}

// A load leaves the search sketches to a thread of its own: they are all
// made without a search asking, a search that comes first finds the same
// hits, and a catalogue closed at once waits for no more than a block. The
// store's buffers that the rows were read into go back to the system once
// the sketches are made.
TEST(Source, LoadedCatalogueMakesItsSketchesInTheBackground) {
  constexpr size_t kEntries = 40'000;
  Location loc;
  ASSERT_NO_FATAL_FAILURE(commit_seeded(loc, 20261220, kEntries));
  Search request;
  request.query = "ab";
  request.limit = 100;
  std::optional<SearchPage> sketched_first;
  {
    auto source = loc.open();
    ASSERT_TRUE(source) << source.error().message;
    const auto snap = (*source)->snapshot();
    ASSERT_GT(snap->block_count(), 3u);
    const auto all_sketched = [&] {
      for (size_t k = 0; k < snap->block_count(); ++k)
        if (!snap->block(k).sketched()) return false;
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!all_sketched() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(all_sketched());
    while (velk::api::Database::free_buffer_bytes() > 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(velk::api::Database::free_buffer_bytes(), 0u);
    auto page = search::search_index(snap, request, kGo);
    ASSERT_TRUE(page);
    sketched_first = std::move(*page);
  }
  EXPECT_GT(sketched_first->total, 0u);
  {
    auto source = loc.open();
    ASSERT_TRUE(source) << source.error().message;
    auto page = search::search_index((*source)->snapshot(), request, kGo);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, sketched_first->total);
    EXPECT_EQ(page->entries, sketched_first->entries);
  }
  for (int round = 0; round < 3; ++round) {
    auto source = loc.open();
    ASSERT_TRUE(source) << source.error().message;
  }
}

// A damaged row among many stored blocks (decoded on the thread pool): the
// same recovery wherever the damage sits.
TEST(Source, DamagedBlockAmongManyLeadsToANewFirstBuild) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const size_t kBlocks = 24;
  const struct {
    const char* what;
    size_t row;
  } cases[] = {{"first", 0}, {"middle", kBlocks / 2}, {"last", kBlocks - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Location loc;
    for (int i = 0; i < 5; ++i) loc.tree.write("f" + std::to_string(i), "x");
    Index imported;
    imported.crawl_cursor.reset();
    for (size_t k = 0; k < kBlocks; ++k)
      imported.append_block(seeded_block(rng, "b" + std::to_string(k), 1 + rng() % 200));
    uint64_t revision = 0;
    {
      auto source =
          Source::open(loc.directory(), "ID-1", loc.tree.path(), std::move(imported), kGo);
      ASSERT_TRUE(source) << source.error().message;
      revision = (*source)->snapshot()->revision;
    }
    {
      auto db = velk::api::Database::open(loc.file(), {}).value();
      auto txn = db->begin_write().value();
      {
        auto blocks = txn->open_table<uint64_t, Bytes>("blocks").value();
        const std::vector<uint8_t> row = blocks.get(c.row).value().value();
        // A byte of the compressed payload changed so that the row no longer
        // decodes (a rare change may leave the decoded payload as it was).
        std::vector<uint8_t> damaged;
        do {
          damaged = row;
          damaged[4 + rng() % (row.size() - 4)] ^= 0x5A;
        } while (Block::decode(damaged));
        ASSERT_TRUE(blocks.insert(c.row, Bytes(damaged)));
      }
      ASSERT_TRUE(txn->commit());
    }
    expect_recovery(loc, revision);
  }
}

TEST(Source, StoredStateThatCannotBeReadIsRefusedOrRecreated) {
  // A file left by an interrupted creation (zeros where the header goes) is
  // created anew.
  {
    Location loc;
    ::mkdir(loc.directory().c_str(), 0777);
    std::ofstream(loc.file(), std::ios::binary) << std::string(4096, '\0');
    auto source = loc.open();
    ASSERT_TRUE(source) << source.error().message;
    EXPECT_EQ((*source)->snapshot()->revision, 1u);
  }
  // A file that is no database at all is refused with the store's message.
  {
    Location loc;
    ::mkdir(loc.directory().c_str(), 0777);
    std::ofstream(loc.file(), std::ios::binary) << "not a catalogue";
    auto source = loc.open();
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().kind, CatalogErrorKind::Other);
    EXPECT_FALSE(source.error().message.empty());
  }
  // Tables without the catalogue's row: the invalid-data error.
  {
    Location loc;
    ::mkdir(loc.directory().c_str(), 0777);
    {
      auto db = velk::api::Database::open(loc.file(), {}).value();
      auto txn = db->begin_write().value();
      ASSERT_TRUE((txn->open_table<uint8_t, SourceRowValue>("source")));
      ASSERT_TRUE(txn->commit());
    }
    auto source = loc.open();
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error(), CatalogError::invalid_data());
  }
  // A catalogue directory path that runs through a file.
  {
    Location loc;
    loc.catalogue.write("plain", "x");
    auto source =
        Source::open(loc.catalogue.abs("plain/db"), "ID-1", loc.tree.path(), std::nullopt, kGo);
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().kind, CatalogErrorKind::Other);
  }
}

// Switching text on stores the extended schema's row; switching it off
// removes it and the text tables, publishing even when nothing else changed.
TEST(Source, SwitchingTextOnAndOff) {
  Location loc;
  loc.tree.write("notes.txt", "n");
  uint64_t revision = 0;
  {
    auto source = loc.open();
    ASSERT_TRUE(source) << source.error().message;
    build(**source, loc.root());
    ASSERT_TRUE((*source)->refresh(loc.root(), {}, true, kGo));
    auto snap = (*source)->snapshot();
    EXPECT_TRUE(snap->with_text);
    EXPECT_TRUE(snap->extended);
    EXPECT_EQ(snap->text_generation, 0u);
    revision = snap->revision;
  }
  {
    Stored stored = read_stored(loc.file());
    ASSERT_TRUE(stored.row);
    EXPECT_TRUE(std::get<4>(*stored.row));
    auto db = velk::api::Database::open(loc.file(), {}).value();
    auto crawl = db->begin_read().value()->open_table<uint8_t, uint64_t>("crawl").value();
    EXPECT_EQ(crawl.get(1).value(), std::optional<uint64_t>(1));
  }
  {
    auto source = loc.open();
    ASSERT_TRUE(source) << source.error().message;
    ::mkdir((*source)->text_folder().c_str(), 0777);
    for (int round = 1; round <= 2; ++round) {  // the second time text is already off
      ASSERT_TRUE((*source)->disable_text(kGo));
      auto snap = (*source)->snapshot();
      EXPECT_FALSE(snap->with_text);
      EXPECT_FALSE(snap->extended);
      EXPECT_EQ(snap->revision, revision + round);
    }
    struct stat st;
    EXPECT_NE(::stat((*source)->text_folder().c_str(), &st), 0);
  }
  auto db = velk::api::Database::open(loc.file(), {}).value();
  auto read = db->begin_read().value();
  auto crawl = read->open_table<uint8_t, uint64_t>("crawl").value();
  EXPECT_EQ(crawl.get(1).value(), std::nullopt);
  auto tables = read->list_tables().value();
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "text_issues"), 0);
}

// 150 issues of which the first 10 in path order are queued again: a limit
// of 100 gives the 90 others of the first 100; queued paths answer
// is_pending.
TEST(Source, TextIssuesLeaveOutQueuedFiles) {
  Location loc;
  ASSERT_TRUE(loc.open());  // creates the catalogue
  std::map<std::string, std::string> issues;
  {
    auto db = velk::api::Database::open(loc.file(), {}).value();
    auto txn = db->begin_write().value();
    {
      auto table = txn->open_table<std::string_view, std::string_view>("text_issues").value();
      auto pending = txn->open_table<std::string_view, velk::api::StampValue>("pending").value();
      for (int i = 0; i < 150; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d.txt", i);
        std::string message = i % 2 ? "文件为空" : "文件超过 16 MiB";
        ASSERT_TRUE(table.insert(name, message));
        issues[name] = message;
        if (i < 10) {
          ASSERT_TRUE(pending.insert(name, velk::api::StampValue{1, 2, 3}));
        }
      }
    }
    ASSERT_TRUE(txn->commit());
  }
  auto source = loc.open();
  ASSERT_TRUE(source) << source.error().message;
  auto listed = (*source)->text_issues(100);
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> expected;
  for (const auto& [path, message] : issues) {
    int i = std::stoi(path.substr(1, 3));
    if (i >= 10 && i < 100) expected.push_back(path + " · " + message);
  }
  EXPECT_EQ(*listed, expected);
  auto snap = (*source)->snapshot();
  EXPECT_EQ(snap->queued, 10u);
  for (int i : {0, 9, 10, 149}) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    auto queued = is_pending(snap->pending.get(), name);
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, i < 10) << name;
  }
  EXPECT_EQ(is_pending(nullptr, "f000.txt").value(), false);
  // A snapshot a search still holds after the catalogue is closed answers
  // the store's failure for its queue view instead of reading freed state.
  source->reset();
  auto after_close = is_pending(snap->pending.get(), "f000.txt");
  ASSERT_FALSE(after_close);
  EXPECT_EQ(after_close.error().kind, CatalogErrorKind::Other);
}

// Unreadable folders, read without the superuser's permission override: an
// unlistable root fails the first step and leaves the cursor at 0; a folder
// that becomes readable (and holds nothing) only lowers the skipped counter,
// which is a change that publishes once.
TEST(Source, UnreadableFolders) {
  Location loc;
  loc.tree.mkdir("empty");
  loc.tree.write("free.txt", "f");
  auto source = loc.open();
  ASSERT_TRUE(source) << source.error().message;
  const Root root = loc.root();

  loc.tree.chmod("", 0);
  auto refused =
      without_permission_override([&] { return (*source)->refresh(root, {}, false, kGo); });
  loc.tree.chmod("", 0755);
  ASSERT_FALSE(refused);
  EXPECT_EQ((*source)->snapshot()->crawl_cursor, std::optional<uint64_t>(0));
  EXPECT_EQ((*source)->snapshot()->revision, 1u);

  // Built while "empty" cannot be listed: one entry skipped.
  loc.tree.chmod("empty", 0);
  auto steps = without_permission_override([&] { return build(**source, root); });
  EXPECT_GE(steps, 1);
  EXPECT_EQ((*source)->snapshot()->skipped, 1u);
  const uint64_t revision = (*source)->snapshot()->revision;
  // Readable again: nothing new in it, only the skipped counter changes.
  loc.tree.chmod("empty", 0755);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE((*source)->refresh(root, {}, false, kGo));
    EXPECT_EQ((*source)->snapshot()->skipped, 0u);
    EXPECT_EQ((*source)->snapshot()->revision, revision + 1);  // the second finds no change
  }
}

// Readers copy the published reference while a writer refreshes.
TEST(Source, ReadersSeeWholeSnapshotsWhileAWriterRuns) {
  Location loc;
  for (int i = 0; i < 50; ++i) loc.tree.write("f" + std::to_string(i), std::to_string(i));
  auto source = loc.open();
  ASSERT_TRUE(source) << source.error().message;
  build(**source, loc.root());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    uint64_t last = 0;
    while (!stop.load()) {
      auto snap = (*source)->snapshot();
      EXPECT_GE(snap->revision, last);
      last = snap->revision;
      EXPECT_EQ(snap->count(), 50u);
    }
  });
  for (int round = 0; round < 10; ++round) {
    loc.tree.write("f" + std::to_string(round), std::string(round + 5, 'y'));
    const std::string changed[] = {loc.tree.abs("f" + std::to_string(round))};
    ASSERT_TRUE((*source)->refresh(loc.root(), changed, false, kGo));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(listing(*(*source)->snapshot()), loc.tree.reference());
}

// ---- the text queue and its batches ----------------------------------------

using velk::api::StampValue;
using Queue = std::map<std::string, StampValue>;

// The committed queue a snapshot holds.
Queue queue_of(const Index& snap) {
  Queue out;
  if (!snap.pending) return out;
  auto range = snap.pending->table().range();
  while (true) {
    auto row = range.next();
    EXPECT_TRUE(row);
    if (!row || !*row) break;
    out.emplace((*row)->first, (*row)->second);
  }
  return out;
}

// Every record of a snapshot: relative path → record id, stamp, folder.
struct Held {
  uint64_t id;
  StampValue stamp;
  bool folder;
};
std::map<std::string, Held> held(const Index& snap) {
  std::map<std::string, Held> out;
  for (size_t k = 0; k < snap.block_count(); ++k) {
    const Block& block = snap.block(k);
    for (size_t i = 0; i < block.size(); ++i) {
      const Record& r = block.record(i);
      out[std::string(relative(r, block.pool()))] = {
          record_id(k, i), {r.size, r.modified_secs, r.modified_nanos}, r.is_folder()};
    }
  }
  return out;
}

// The eligible files of a record map: path → stamp.
Queue eligible_files(const std::map<std::string, Held>& records, bool extended) {
  Queue out;
  for (const auto& [path, h] : records)
    if (!h.folder && content::eligible(path, extended)) out[path] = h.stamp;
  return out;
}

FileStatus file_status(uint64_t size, int64_t secs, uint32_t nanos) {
  return {FileType::File, 0, 0, size, FileTime{secs, nanos}};
}

// Random commits of changed, touched, added, removed and renamed records
// over several blocks, and changed paths whose record stayed, against a
// whole-catalogue reference: the queue gains every eligible file whose
// record is new or differs and a removal row for every eligible file that
// is gone, and the candidates count the eligible files.
TEST(SourceText, QueueFollowsEveryCommitAgainstAModel) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const bool extended = rng() % 2;
  const char* exts[] = {"txt", "md", "c", "bin", "pdf", "MD"};
  auto name = [&](int n) {
    return "d" + std::to_string(n % 37) + "/f" + std::to_string(n) + "." + exts[rng() % 6];
  };

  Location loc;
  auto source = loc.open();
  ASSERT_TRUE(source) << source.error().message;
  Changes first;
  first.index.with_text = true;
  first.index.extended = extended;
  int next_name = 0;
  for (int d = 0; d < 37; ++d)
    ASSERT_TRUE(first.index.push("d" + std::to_string(d), kFolderSize, FileTime{1, 0}));
  while (first.index.count() < 2 * kBlockRecords + 300)
    ASSERT_TRUE(
        first.index.push(name(next_name++), rng() % 1000, FileTime{int64_t(rng() % 50), 0}));
  ASSERT_TRUE(SourceTestAccess::commit(**source, std::move(first), kGo, true));

  auto snap = (*source)->snapshot();
  Queue model = eligible_files(held(*snap), extended);
  ASSERT_EQ(queue_of(*snap), model);
  ASSERT_EQ(snap->queued, model.size());
  ASSERT_EQ(snap->text_candidates, model.size());

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto before = held(*snap);
    std::vector<std::string> files;
    for (const auto& [path, h] : before)
      if (!h.folder) files.push_back(path);
    Changes changes(*snap, 0);
    PathIds gone;
    std::set<std::string> touched;
    auto pick = [&]() -> const std::string& { return files[rng() % files.size()]; };
    for (int op = 0; op < 40; ++op) {
      const std::string& path = pick();
      if (touched.contains(path)) continue;
      touched.insert(path);
      const Held& h = before.at(path);
      switch (rng() % 6) {
        case 0:  // new size and time
          ASSERT_TRUE(changes.observe(path, h.id, file_status(rng() % 1000, 60 + rng() % 9, 0)));
          break;
        case 1:  // touched: same size, new time
          ASSERT_TRUE(changes.observe(
              path, h.id,
              file_status(std::get<0>(h.stamp), std::get<1>(h.stamp), std::get<2>(h.stamp) + 1)));
          break;
        case 2:  // seen again unchanged
          ASSERT_TRUE(changes.observe(
              path, h.id,
              file_status(std::get<0>(h.stamp), std::get<1>(h.stamp), std::get<2>(h.stamp))));
          break;
        case 3:  // reported changed although its record stays
          changes.changed.emplace(path,
                                  snap->block(h.id / kBlockRecords).record(h.id % kBlockRecords));
          break;
        case 4:  // removed
          gone.emplace(path, h.id);
          break;
        case 5: {  // renamed: the new path lands in a block with room
          gone.emplace(path, h.id);
          const std::string renamed = path + ".renamed." + exts[rng() % 3];
          ASSERT_TRUE(changes.observe(
              renamed, std::nullopt,
              file_status(std::get<0>(h.stamp), std::get<1>(h.stamp), std::get<2>(h.stamp))));
          break;
        }
      }
    }
    for (int add = 0; add < 5; ++add)
      ASSERT_TRUE(changes.observe(name(next_name++), std::nullopt, file_status(rng() % 9, 3, 0)));
    ASSERT_TRUE(changes.remove_missing(std::move(gone), kGo));
    const auto changed_paths = changes.changed;

    ASSERT_TRUE(SourceTestAccess::commit(**source, std::move(changes), kGo));
    snap = (*source)->snapshot();
    const auto after = held(*snap);
    const Queue old_files = eligible_files(before, extended);
    const Queue new_files = eligible_files(after, extended);
    for (const auto& [path, stamp] : new_files) {
      auto it = old_files.find(path);
      if (it == old_files.end() || it->second != stamp) model[path] = stamp;
    }
    for (const auto& [path, stamp] : old_files)
      if (!new_files.contains(path)) model[path] = StampValue{0, 0, 0};
    for (const auto& [path, record] : changed_paths)
      if (content::eligible(path, extended))
        model[path] = StampValue{record.size, record.modified_secs, record.modified_nanos};
    ASSERT_EQ(queue_of(*snap), model);
    EXPECT_EQ(snap->queued, model.size());
    EXPECT_EQ(snap->text_candidates, new_files.size());
  }
}

// Renaming a file from the first block into the last queues the new path
// with its stamp and the old path for removal, and leaves the candidates.
TEST(SourceText, RenameAcrossBlocks) {
  Location loc;
  auto source = loc.open();
  ASSERT_TRUE(source) << source.error().message;
  Changes first;
  first.index.with_text = true;
  first.index.extended = true;
  ASSERT_TRUE(first.index.push("first.txt", 11, FileTime{5, 6}));
  for (size_t i = 1; i < kBlockRecords + 10; ++i)
    ASSERT_TRUE(first.index.push("f" + std::to_string(i) + ".bin", 1, FileTime{1, 0}));
  ASSERT_TRUE(SourceTestAccess::commit(**source, std::move(first), kGo, true));
  auto snap = (*source)->snapshot();
  ASSERT_EQ(snap->block_count(), 2u);
  ASSERT_EQ(snap->text_candidates, 1u);

  Changes rename(*snap, 0);
  ASSERT_TRUE(rename.observe("later/renamed.md", std::nullopt, file_status(11, 5, 6)));
  ASSERT_TRUE(rename.remove_missing(PathIds{{"first.txt", 0}}, kGo));
  ASSERT_TRUE(SourceTestAccess::commit(**source, std::move(rename), kGo));
  snap = (*source)->snapshot();
  EXPECT_EQ(held(*snap).at("later/renamed.md").id / kBlockRecords, 1u);
  Queue expected = {{"first.txt", StampValue{0, 0, 0}}, {"later/renamed.md", StampValue{11, 5, 6}}};
  EXPECT_EQ(queue_of(*snap), expected);
  EXPECT_EQ(snap->text_candidates, 1u);
}

// A sparse file of `size` bytes in the tree.
void sparse(const TempTree& tree, const std::string& relative, uint64_t size) {
  int fd = ::open(tree.abs(relative).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
  ::close(fd);
}

// Switches text on for a built catalogue, with the extended schema as a
// refresh does or with the basic one a catalogue may still hold.
void text_on(Source& source, const Root& root, bool extended) {
  if (extended) {
    ASSERT_TRUE(source.refresh(root, {}, true, kGo));
    return;
  }
  Changes changes(*source.snapshot(), 0);
  changes.index.with_text = true;
  changes.index.extended = false;
  ASSERT_TRUE(SourceTestAccess::commit(source, std::move(changes), kGo, true));
}

// Opens the location's catalogue, completes its first build and switches
// text on; nothing when that fails.
std::unique_ptr<Source> open_with_text(const Location& loc, bool extended = true) {
  auto source = loc.open();
  EXPECT_TRUE(source) << source.error().message;
  if (!source) return nullptr;
  build(**source, loc.root());
  text_on(**source, loc.root(), extended);
  return std::move(*source);
}

constexpr uint64_t kMiB = 1 << 20;

// Batches are bounded by a 32 MiB budget spent only on files up to 16 MiB;
// the basic schema removes files over 1 MiB instead of reading them.
TEST(SourceText, BatchBudget) {
  struct Case {
    std::vector<uint64_t> mib;  // file sizes in key order, f0.txt, f1.txt, …
    bool extended;
    size_t batch;                                          // rows of the first batch
    std::vector<std::pair<int, std::string_view>> issues;  // file number, message
  };
  const Case cases[] = {
      {{20, 10, 30},
       true,
       3,
       {{0, kFileTooLargeMessage}, {1, kReadFailedMessage}, {2, kFileTooLargeMessage}}},
      {{16, 16, 16, 16, 16}, true, 2, {{0, kReadFailedMessage}, {1, kReadFailedMessage}}},
      // Over 1 MiB under the basic schema: removed, no issue. Exactly 1 MiB
      // is read (its zeros make no text).
      {{2}, false, 1, {}},
      {{17, 17, 1}, false, 3, {{2, kFileChangedMessage}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mib.size() << " files, extended " << c.extended);
    Location loc;
    for (size_t i = 0; i < c.mib.size(); ++i)
      sparse(loc.tree, "f" + std::to_string(i) + ".txt", c.mib[i] * kMiB);
    auto source = open_with_text(loc, c.extended);
    ASSERT_NE(source, nullptr);
    const uint64_t revision = source->snapshot()->revision;
    ASSERT_EQ(source->snapshot()->queued, c.mib.size());

    auto batch = source->process_batch(loc.root(), kGo);
    ASSERT_TRUE(batch) << batch.error().message;
    auto snap = source->snapshot();
    EXPECT_EQ(snap->text_generation, 1u);
    EXPECT_EQ(snap->revision, revision + 1);
    EXPECT_EQ(snap->queued, c.mib.size() - c.batch);
    EXPECT_NE(snap->content, nullptr);
    std::vector<std::string> expected;
    for (const auto& [file, message] : c.issues)
      expected.push_back("f" + std::to_string(file) + ".txt · " + std::string(message));
    EXPECT_EQ(source->text_issues(100).value(), expected);
  }
}

// Files go through the queue into the content index; a later change queues
// the file again (a touch, and a changed path whose record stayed), a
// commit without a change queues nothing, and the issue of a file is
// replaced when it is processed again.
TEST(SourceText, FilesReachTheContentIndex) {
  Location loc;
  loc.tree.write("a.txt", "apple pie");
  loc.tree.write("b.md", "banana bread");
  loc.tree.write("empty.txt", "");
  loc.tree.write("c.bin", "cherry");
  auto source = open_with_text(loc, true);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->snapshot()->text_candidates, 3u);
  ASSERT_TRUE(source->process_batch(loc.root(), kGo));
  auto snap = source->snapshot();
  EXPECT_EQ(snap->queued, 0u);
  EXPECT_EQ(snap->text_files(), 2u);
  EXPECT_EQ(snap->stats().skipped_text, 1u);
  EXPECT_EQ(source->text_issues(100).value(),
            std::vector<std::string>{"empty.txt · " + std::string(kFileEmptyMessage)});
  auto search = content_search(snap);
  ASSERT_NE(search, nullptr);
  auto hits = search->matches("banana");
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);
  EXPECT_TRUE(hits->contains("b.md"));

  // Nothing changed: nothing queued, nothing published.
  ASSERT_TRUE(source->refresh(loc.root(), {}, true, kGo));
  EXPECT_EQ(source->snapshot()->revision, snap->revision);
  // An empty batch does nothing either.
  ASSERT_TRUE(source->process_batch(loc.root(), kGo));
  EXPECT_EQ(source->snapshot()->revision, snap->revision);

  // Touched: same size, new time.
  loc.tree.touch("a.txt", 1000, 5);
  const std::string touched[] = {loc.tree.abs("a.txt")};
  ASSERT_TRUE(source->refresh(loc.root(), touched, true, kGo));
  EXPECT_EQ(queue_of(*source->snapshot()), (Queue{{"a.txt", StampValue{9, 1000, 5}}}));
  // Reported again unchanged: still queued again (already queued here, so
  // process first to see it).
  ASSERT_TRUE(source->process_batch(loc.root(), kGo));
  ASSERT_EQ(source->snapshot()->queued, 0u);
  const std::string reported[] = {loc.tree.abs("b.md"), loc.tree.abs("c.bin")};
  ASSERT_TRUE(source->refresh(loc.root(), reported, true, kGo));
  EXPECT_EQ(queue_of(*source->snapshot()).size(), 1u);
  EXPECT_TRUE(queue_of(*source->snapshot()).contains("b.md"));

  // The empty file gets content: its issue goes.
  loc.tree.write("empty.txt", "elderberry");
  const std::string filled[] = {loc.tree.abs("empty.txt")};
  ASSERT_TRUE(source->refresh(loc.root(), filled, true, kGo));
  ASSERT_TRUE(source->process_batch(loc.root(), kGo));
  snap = source->snapshot();
  EXPECT_EQ(snap->queued, 0u);
  EXPECT_EQ(snap->text_files(), 3u);
  EXPECT_TRUE(source->text_issues(100).value().empty());
  EXPECT_EQ(snap->text_generation, 3u);
}

// The process stops after the content index committed a batch and before
// the catalogue did: the next open accepts the index one generation ahead
// because the batch is still queued, and processes the same rows again.
// An index that does not match resets text instead.
TEST(SourceText, StopBetweenTheTwoCommits) {
  Location loc;
  loc.tree.write("a.txt", "alpha");
  uint64_t candidates = 0;
  {
    auto source = open_with_text(loc, true);
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(source->process_batch(loc.root(), kGo));
    loc.tree.write("b.txt", "beta");
    ASSERT_TRUE(source->refresh(loc.root(), {}, true, kGo));
    auto snap = source->snapshot();
    ASSERT_EQ(snap->text_generation, 1u);
    ASSERT_EQ(snap->queued, 1u);
    candidates = snap->text_candidates;
    // What the batch would do before the process stops.
    const auto* current = dynamic_cast<const Content*>(snap->content.get());
    ASSERT_NE(current, nullptr);
    struct stat st = loc.tree.lstat("b.txt");
    const std::vector<PendingRow> rows = {
        {"b.txt", uint64_t(st.st_size), st.st_mtim.tv_sec, uint32_t(st.st_mtim.tv_nsec)}};
    auto applied = Content::apply(current, source->text_folder(), loc.root(), rows,
                                  content::payload("ID-1", 2), true, kGo);
    ASSERT_TRUE(applied) << applied.error().message;
  }
  {
    auto source = loc.open();
    ASSERT_TRUE(source) << source.error().message;
    auto snap = (*source)->snapshot();
    EXPECT_EQ(snap->text_generation, 1u);
    EXPECT_EQ(snap->queued, 1u);
    ASSERT_NE(snap->content, nullptr);
    EXPECT_EQ(snap->text_files(), 2u);  // the index is ahead
    ASSERT_TRUE((*source)->process_batch(loc.root(), kGo));
    snap = (*source)->snapshot();
    EXPECT_EQ(snap->text_generation, 2u);
    EXPECT_EQ(snap->queued, 0u);
    EXPECT_EQ(snap->text_files(), 2u);
  }
  // The index is replaced by one of another location: text starts again.
  {
    auto other = Content::apply(nullptr, loc.directory() + "/text", loc.root(), {},
                                content::payload("ID-2", 2), true, kGo);
    ASSERT_TRUE(other) << other.error().message;
  }
  auto source = loc.open();
  ASSERT_TRUE(source) << source.error().message;
  auto snap = (*source)->snapshot();
  EXPECT_TRUE(snap->with_text);
  EXPECT_EQ(snap->text_generation, 0u);
  EXPECT_EQ(snap->content, nullptr);
  EXPECT_EQ(snap->text_candidates, candidates);
  EXPECT_EQ(snap->queued, candidates);
  EXPECT_FALSE(std::filesystem::exists(loc.directory() + "/text"));
}

// A batch whose content index cannot be written, and a cancelled one, leave
// the queue, the issues and the published snapshot as they were; the next
// batch takes the same rows.
TEST(SourceText, FailedBatchChangesNothing) {
  Location loc;
  loc.tree.write("a.txt", "alpha");
  loc.tree.write("empty.txt", "");
  auto source = open_with_text(loc, true);
  ASSERT_NE(source, nullptr);
  auto before = source->snapshot();

  const std::atomic<bool> stop{true};
  auto cancelled = source->process_batch(loc.root(), stop);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), CatalogError::cancelled());

  ::chmod(loc.directory().c_str(), 0555);
  auto refused =
      without_permission_override([&] { return source->process_batch(loc.root(), kGo); });
  ::chmod(loc.directory().c_str(), 0755);
  ASSERT_FALSE(refused);
  EXPECT_EQ(source->snapshot(), before);
  EXPECT_EQ(queue_of(*before).size(), 2u);
  EXPECT_TRUE(source->text_issues(100).value().empty());

  const TempTree elsewhere;
  const Root other(elsewhere.path(), {}, {}, elsewhere.device(), elsewhere.inode());
  auto foreign = source->process_batch(other, kGo);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), CatalogError::invalid_data());

  ASSERT_TRUE(source->process_batch(loc.root(), kGo));
  EXPECT_EQ(source->snapshot()->queued, 0u);
  EXPECT_EQ(source->text_issues(100).value().size(), 1u);
}

// A decoder whose pictures take longer than the batches' time bound: it
// reads plain text as it is and a picture as its own bytes only after
// `picture_time`; it notes each name it was asked for, and calls `before`
// before it reads a file.
struct SlowPictures {
  std::chrono::milliseconds picture_time;
  std::function<void()> before = [] {};
  std::vector<std::string> asked;
  int pictures = 0;

  extract::Decoder decoder() {
    return [this](std::string_view name, std::string_view bytes, const std::atomic<bool>&) {
      asked.emplace_back(name);
      before();
      if (extract::decode_cost(name) == extract::DecodeCost::picture) {
        ++pictures;
        std::this_thread::sleep_for(picture_time);
      }
      return extract::Extracted<std::string>(std::string(bytes));
    };
  }
};

// A queue of slow pictures and quick notes, far within the rows and bytes a
// batch may take: each batch reads the notes first and ends once it has
// read for longer than its time bound, so it commits after one picture. A
// file made while the first batch reads is catalogued by the refresh that
// follows it, and the count of indexed files grows with every batch.
TEST(SourceText, ABatchEndsAtItsTimeBoundWithTheQuickFilesFirst) {
  Location loc;
  for (int i = 0; i < 5; ++i) loc.tree.write("a-photo-" + std::to_string(i) + ".png", "photo");
  for (int i = 0; i < 3; ++i) loc.tree.write("z-note-" + std::to_string(i) + ".txt", "note");
  auto source = open_with_text(loc, true);
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(source->snapshot()->queued, 8u);
  SlowPictures slow{std::chrono::milliseconds(150)};
  slow.before = [&] {
    if (slow.asked.size() == 1) loc.tree.write("made-meanwhile.md", "fresh");
  };
  SourceTestAccess::set_text_batch(*source, std::chrono::milliseconds(100), slow.decoder());

  ASSERT_TRUE(source->process_batch(loc.root(), kGo));
  auto snap = source->snapshot();
  // The notes first, in path order; no file begun after the picture.
  ASSERT_GE(slow.asked.size(), 1u);
  const std::vector<std::string> notes_first = {"z-note-0.txt", "z-note-1.txt", "z-note-2.txt",
                                                "a-photo-0.png"};
  EXPECT_TRUE(std::equal(slow.asked.begin(), slow.asked.end(), notes_first.begin()))
      << slow.asked.size() << " asked";
  EXPECT_LE(slow.pictures, 1);
  EXPECT_EQ(snap->queued, 8u - slow.asked.size());
  EXPECT_EQ(snap->text_files(), slow.asked.size());
  EXPECT_EQ(snap->text_generation, 1u);

  // Between two batches the change is catalogued and its text queued.
  const std::string made[] = {loc.tree.abs("made-meanwhile.md")};
  ASSERT_TRUE(source->refresh(loc.root(), made, true, kGo));
  EXPECT_TRUE(held(*source->snapshot()).contains("made-meanwhile.md"));
  EXPECT_TRUE(queue_of(*source->snapshot()).contains("made-meanwhile.md"));

  // Every further batch adds to the indexed files until the queue is empty.
  uint64_t indexed = snap->text_files();
  int batches = 1;
  while (source->snapshot()->queued != 0 && batches < 50) {
    ASSERT_TRUE(source->process_batch(loc.root(), kGo));
    ++batches;
    const uint64_t now = source->snapshot()->text_files();
    EXPECT_GT(now, indexed) << "batch " << batches;
    indexed = now;
  }
  EXPECT_GE(batches, 5);  // five pictures, one a batch
  EXPECT_EQ(indexed, 9u);
  EXPECT_EQ(slow.pictures, 5);
  auto hits = content_search(source->snapshot())->matches("fresh");
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->contains("made-meanwhile.md"));
}

// Quitting while text is indexed (the batch cancelled in the middle) keeps
// what the batches before committed: the next open finds the same count of
// indexed files, the queue shorter by them, and the same text folder, which
// the refresh at start keeps too; the next batch goes on from there.
TEST(SourceText, BatchesCommittedBeforeAQuitAreKeptAtTheNextStart) {
  Location loc;
  for (int i = 0; i < 6; ++i) loc.tree.write("photo-" + std::to_string(i) + ".jpg", "photo");
  loc.tree.write("readme.txt", "hello");
  uint64_t indexed = 0, queued = 0;
  ino_t folder = 0;
  {
    auto source = open_with_text(loc, true);
    ASSERT_NE(source, nullptr);
    std::atomic<bool> quit{false};
    bool quitting = false;  // the next picture is read while the user quits
    SlowPictures slow{std::chrono::milliseconds(150)};
    slow.before = [&] { quit = quitting; };
    SourceTestAccess::set_text_batch(*source, std::chrono::milliseconds(100), slow.decoder());
    ASSERT_TRUE(source->process_batch(loc.root(), quit));
    ASSERT_TRUE(source->process_batch(loc.root(), quit));
    auto snap = source->snapshot();
    indexed = snap->text_files();
    queued = snap->queued;
    // The note and up to one picture, then a picture.
    ASSERT_GE(indexed, 2u);
    ASSERT_EQ(indexed + queued, 7u);
    folder = loc.catalogue.lstat("db/text").st_ino;
    quitting = true;
    auto third = source->process_batch(loc.root(), quit);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), CatalogError::cancelled());
  }
  auto reopened = loc.open();
  ASSERT_TRUE(reopened) << reopened.error().message;
  Source& source = **reopened;
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    auto snap = source.snapshot();
    EXPECT_EQ(snap->text_generation, 2u);
    EXPECT_EQ(snap->text_files(), indexed);
    EXPECT_EQ(snap->queued, queued);
    ASSERT_TRUE(std::filesystem::exists(loc.catalogue.abs("db/text")));
    EXPECT_EQ(loc.catalogue.lstat("db/text").st_ino, folder);
  };
  check("opened");
  // The refresh every start makes.
  ASSERT_TRUE(source.refresh(loc.root(), {}, true, kGo));
  check("refreshed");
  SlowPictures quick{std::chrono::milliseconds(0)};
  SourceTestAccess::set_text_batch(source, std::chrono::hours(1), quick.decoder());
  ASSERT_TRUE(source.process_batch(loc.root(), kGo));
  EXPECT_EQ(source.snapshot()->queued, 0u);
  EXPECT_EQ(source.snapshot()->text_files(), 7u);
  EXPECT_EQ(quick.pictures, int(queued));  // only what the quit left
}

// Searches ask each published snapshot's content index while batches and
// refreshes publish new ones.
TEST(SourceText, SearchesRunWhileBatchesPublish) {
  Location loc;
  for (int i = 0; i < 40; ++i)
    loc.tree.write("n" + std::to_string(i) + ".txt", "common word " + std::to_string(i));
  auto source = open_with_text(loc, true);
  ASSERT_NE(source, nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto snap = source->snapshot();
        auto search = content_search(snap);
        if (!search) continue;
        auto hits = search->matches("common word");
        ASSERT_TRUE(hits);
        // Every indexed file holds the phrase; queued ones are left out.
        EXPECT_LE(hits->size(), snap->text_files());
      }
    });
  }
  for (int round = 0; round < 5; ++round) {
    while (source->snapshot()->queued != 0) ASSERT_TRUE(source->process_batch(loc.root(), kGo));
    loc.tree.write("n" + std::to_string(round) + ".txt",
                   "common word changed " + std::to_string(round));
    const std::string changed[] = {loc.tree.abs("n" + std::to_string(round) + ".txt")};
    ASSERT_TRUE(source->refresh(loc.root(), changed, true, kGo));
  }
  stop = true;
  for (auto& t : readers) t.join();
  auto hits = content_search(source->snapshot())->matches("common word");
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 39u);  // the last changed file is queued again
}

}  // namespace
}  // namespace pw::core
