// The first build run to its end by `Source::complete_build`, where each crawl
// step's walk runs beside the previous step's commit: it publishes the same
// snapshots and stores byte-identical blocks at every step as one `refresh`
// after the other; the growing last block is stored compressed quickly while
// later steps rewrite it, a block it filled as the pieces it was compressed
// in as it grew, the last block stored for good compressed normally;
// crawl steps commit without waiting for the disk except now and then
// and at the end, so a copy of the file taken meanwhile (what a crash leaves)
// opens at an earlier crawl cursor and builds on to the same catalogue, and
// closing the catalogue leaves the file durable; a cancel or a failure in a
// step's commit ends the build exactly as it ends a sequence of refreshes,
// also where steps are handed on before their last records are written;
// the walk runs only a bounded number of steps ahead of a slow commit.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/freed_memory.h"
#include "core/location/source.h"
#include "location/source_test_access.h"
#include "scan/walker.h"
#include "temp_tree.h"
#include "velk/database.h"

namespace pw::core {
namespace {

using testing::TempTree;
using velk::api::Bytes;

const std::atomic<bool> kGo{false};
constexpr std::string_view kId = "ID-B";

// A seeded tree: `folders` folders, each under a random earlier one (so the
// crawl meets them at varied depths), each with up to `max_files` files;
// some names are Chinese.
void grow_tree(const TempTree& tree, uint32_t seed, int folders, int max_files) {
  std::mt19937 rng(seed);
  std::vector<std::string> made{""};
  static const char* const han[] = {"项目", "报告", "會議", "照片", "重庆"};
  for (int d = 0; d < folders; ++d) {
    const std::string& parent = made[rng() % made.size()];
    std::string name = (rng() % 5 == 0 ? std::string(han[rng() % 5]) : "dir") + std::to_string(d);
    std::string folder = parent.empty() ? name : parent + "/" + name;
    tree.mkdir(folder);
    const int files = static_cast<int>(rng() % (max_files + 1));
    for (int f = 0; f < files; ++f)
      tree.write(folder + "/file-" + std::to_string(f) + (rng() % 3 ? ".txt" : ".md"),
                 std::string(rng() % 40, 'x'));
    made.push_back(std::move(folder));
  }
}

// The rows of table "blocks" as the open catalogue has them committed.
std::vector<std::vector<uint8_t>> committed_rows(Source& source) {
  std::vector<std::vector<uint8_t>> out;
  auto read = SourceTestAccess::database(source).begin_read().value();
  auto blocks = read->open_table<uint64_t, Bytes>("blocks").value();
  for (uint64_t k = 0; k < blocks.len(); ++k)
    out.push_back(blocks.get(k).value().value_or(std::vector<uint8_t>{}));
  return out;
}

// Relative path → (size, seconds, nanoseconds) of every record.
using Listing = std::map<std::string, std::tuple<uint64_t, int64_t, uint32_t>>;
Listing listing(const Index& index) {
  Listing out;
  for (size_t k = 0; k < index.block_count(); ++k)
    for (const Record& r : index.block(k).records())
      out[std::string(relative(r, index.block(k).pool()))] = {r.size, r.modified_secs,
                                                              r.modified_nanos};
  return out;
}

// One publication as an observer sees it, with the rows committed for it.
struct Step {
  uint64_t revision = 0;
  std::optional<uint64_t> cursor;
  uint64_t records = 0;
  uint64_t skipped = 0;
  uint64_t text_candidates = 0;
  uint64_t queued = 0;
  bool with_text = false;
  std::vector<std::vector<uint8_t>> rows;
  friend bool operator==(const Step&, const Step&) = default;
};

Step step_of(Source& source, const Index& published) {
  return {published.revision,  published.crawl_cursor,    published.count(),
          published.skipped,   published.text_candidates, published.queued,
          published.with_text, committed_rows(source)};
}

// `PipelinedLate` is the pipelined driver with the runs of records written
// late on the reading threads, so that steps are handed on before the last
// of their records are written.
enum class Driver { Refreshes, Pipelined, PipelinedLate };
const char* name_of(Driver d) {
  return d == Driver::Refreshes   ? "refreshes"
         : d == Driver::Pipelined ? "pipelined"
                                  : "pipelined, records written late";
}

// For `PipelinedLate`, while it lives: each batch of runs of records waits
// a little before it is written on any thread but the one that builds.
class WritesLate {
 public:
  explicit WritesLate(Driver driver) : on_(driver == Driver::PipelinedLate) {
    if (!on_) return;
    set_run_writing_hook([building = std::this_thread::get_id()] {
      if (std::this_thread::get_id() != building)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  }
  ~WritesLate() {
    if (on_) set_run_writing_hook({});
  }
  WritesLate(const WritesLate&) = delete;
  WritesLate& operator=(const WritesLate&) = delete;

 private:
  const bool on_;
};

// Runs the first build to its end one refresh after the other, or through
// the pipelined driver; stops at the first failure.
std::expected<void, CatalogError> run_build(Source& source, const Root& root, Driver driver,
                                            bool with_text, const std::atomic<bool>& cancel) {
  if (driver != Driver::Refreshes) return source.complete_build(root, with_text, cancel);
  while (source.snapshot()->crawl_cursor)
    if (auto step = source.refresh(root, {}, with_text, cancel); !step) return step;
  return {};
}

// A catalogue directory of its own for the tree `tree`.
struct Catalogue {
  TempTree dir;
  std::string directory() const { return dir.abs("db"); }
  std::string file() const { return dir.abs("db/catalog.velk"); }
  std::unique_ptr<Source> open(const TempTree& tree) const {
    auto source = Source::open(directory(), kId, tree.path(), std::nullopt, kGo);
    EXPECT_TRUE(source) << source.error().message;
    return source ? std::move(*source) : nullptr;
  }
};

Root root_of(const TempTree& tree) {
  return Root(tree.path(), {}, {}, tree.device(), tree.inode());
}

// Every committed row of a published step is the encoding of the published
// block: compressed quickly for the growing last block while the build goes
// on, joined from its pieces for a full block the build grew in place,
// normally for every other. Counts the quick ones in `fast`.
void expect_rows_encode_blocks(const Index& snap, const Step& step, size_t& fast) {
  ASSERT_EQ(step.rows.size(), snap.block_count()) << "revision " << snap.revision;
  for (size_t k = 0; k < snap.block_count(); ++k) {
    const Block& block = snap.block(k);
    const bool growing = snap.crawl_cursor && k + 1 == snap.block_count() && !block.full();
    const auto expected =
        block.encode(growing ? Block::Compression::Fast : Block::Compression::Joined);
    EXPECT_EQ(step.rows[k], expected) << "revision " << snap.revision << " block " << k;
    auto decoded = Block::decode(step.rows[k]);
    ASSERT_TRUE(decoded) << "revision " << snap.revision << " block " << k;
    EXPECT_TRUE(*decoded == block);
    if (growing) ++fast;
  }
}

// A shared tree of about 12,000 records (two blocks, many crawl steps).
class SourceBuild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    seed_ = std::random_device{}();
    tree_ = new TempTree;
    grow_tree(*tree_, seed_, 1000, 20);
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override { std::printf("tree seed %u\n", seed_); }

  static uint32_t seed_;
  static TempTree* tree_;
};
uint32_t SourceBuild::seed_ = 0;
TempTree* SourceBuild::tree_ = nullptr;

TEST_F(SourceBuild, PipelinedStepsEqualRefreshesStepByStep) {
  SCOPED_TRACE("tree seed " + std::to_string(seed_));
  const Root root = root_of(*tree_);
  for (const bool with_text : {false, true}) {
    SCOPED_TRACE(with_text ? "with text" : "without text");
    std::map<Driver, std::vector<Step>> seen;
    std::map<Driver, Listing> built;
    for (const Driver driver : {Driver::Refreshes, Driver::Pipelined, Driver::PipelinedLate}) {
      SCOPED_TRACE(name_of(driver));
      const WritesLate late(driver);
      Catalogue cat;
      auto source = cat.open(*tree_);
      ASSERT_TRUE(source);
      size_t fast = 0;
      SourceTestAccess::on_publish(*source, [&](const Index& snap) {
        seen[driver].push_back(step_of(*source, snap));
        expect_rows_encode_blocks(snap, seen[driver].back(), fast);
      });
      auto done = run_build(*source, root, driver, with_text, kGo);
      ASSERT_TRUE(done) << done.error().message;
      const auto snap = source->snapshot();
      EXPECT_FALSE(snap->crawl_cursor);
      EXPECT_GE(snap->block_count(), 2u);
      EXPECT_GE(seen[driver].size(), 4u);
      EXPECT_GT(fast, 0u);  // the quick compression was really used
      built[driver] = listing(*snap);
      source.reset();
      // Reopened, the file holds the last step.
      auto again = cat.open(*tree_);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->snapshot()->revision, snap->revision);
      EXPECT_EQ(committed_rows(*again), seen[driver].back().rows);
    }
    const auto& one = seen[Driver::Refreshes];
    for (const Driver driver : {Driver::Pipelined, Driver::PipelinedLate}) {
      SCOPED_TRACE(name_of(driver));
      const auto& other = seen[driver];
      ASSERT_EQ(one.size(), other.size());
      for (size_t i = 0; i < one.size(); ++i)
        EXPECT_TRUE(one[i] == other[i]) << "publication " << i << ", revision " << one[i].revision;
      EXPECT_EQ(built[driver], built[Driver::Refreshes]);
    }
    Listing reference;
    for (const auto& [path, e] : tree_->reference())
      reference[path] = {e.size, e.modified.secs, e.modified.nanos};
    EXPECT_EQ(built[Driver::Pipelined], reference);
  }
}

// A completing step that adds nothing leaves the last block as the step
// before stored it (compressed quickly): it is stored again, normally.
TEST(SourceBuildLastBlock, StoredForGoodWhenTheCompletingStepAddsNothing) {
  TempTree tree;
  for (int d = 0; d < 300; ++d) tree.mkdir("empty" + std::to_string(d));
  std::mt19937 rng(7);
  for (int f = 0; f < 2000; ++f)
    tree.write("note-" + std::to_string(rng()) + "-" + std::to_string(f) + ".txt", "text");
  const Root root = root_of(tree);
  for (const Driver driver : {Driver::Refreshes, Driver::Pipelined}) {
    SCOPED_TRACE(name_of(driver));
    Catalogue cat;
    auto source = cat.open(tree);
    ASSERT_TRUE(source);
    std::vector<Step> seen;
    size_t fast = 0;
    SourceTestAccess::on_publish(*source, [&](const Index& snap) {
      seen.push_back(step_of(*source, snap));
      expect_rows_encode_blocks(snap, seen.back(), fast);
    });
    ASSERT_TRUE(run_build(*source, root, driver, false, kGo));
    // Step one reads the root and 255 folders; step two the other 45, which
    // add nothing. The quick and the normal form of the block differ.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(fast, 1u);
    EXPECT_EQ(seen[0].records, seen[1].records);
    EXPECT_NE(seen[0].rows, seen[1].rows);
    EXPECT_EQ(seen[1].rows.back(), source->snapshot()->block(0).encode());
  }
}

// A copy of the file taken while crawl steps commit without waiting for the
// disk holds the last durable step: it opens there with whole blocks, and
// the build continued from it ends with the same stored blocks.
TEST_F(SourceBuild, CopyTakenMidBuildOpensAtTheLastDurableStep) {
  SCOPED_TRACE("tree seed " + std::to_string(seed_));
  const Root root = root_of(*tree_);
  for (const Driver driver : {Driver::Refreshes, Driver::Pipelined}) {
    SCOPED_TRACE(name_of(driver));
    Catalogue cat;
    TempTree crash;
    const std::string copy_dir = crash.abs("db");
    auto source = cat.open(*tree_);
    ASSERT_TRUE(source);
    // Durable up to revision 2, then none until the end.
    SourceTestAccess::set_durable_interval(*source, std::chrono::seconds(0));
    std::map<uint64_t, std::pair<std::optional<uint64_t>, Listing>> at;
    SourceTestAccess::on_publish(*source, [&](const Index& snap) {
      at[snap.revision] = {snap.crawl_cursor, listing(snap)};
      if (snap.revision == 2)
        SourceTestAccess::set_durable_interval(*source, std::chrono::hours(1));
      if (snap.revision == 4) {
        std::filesystem::create_directories(copy_dir);
        std::filesystem::copy_file(cat.file(), copy_dir + "/catalog.velk");
      }
    });
    ASSERT_TRUE(run_build(*source, root, driver, false, kGo));
    ASSERT_GT(source->snapshot()->revision, 4u);  // the copy was taken mid-build
    const auto final_rows = committed_rows(*source);
    const Listing final_listing = listing(*source->snapshot());

    auto copy = Source::open(copy_dir, kId, tree_->path(), std::nullopt, kGo);
    ASSERT_TRUE(copy) << copy.error().message;
    const auto crashed = (*copy)->snapshot();
    EXPECT_FALSE(crashed->discard);  // the blocks loaded whole
    EXPECT_EQ(crashed->revision, 2u);
    ASSERT_TRUE(crashed->crawl_cursor);
    EXPECT_EQ(crashed->crawl_cursor, at[2].first);
    EXPECT_EQ(listing(*crashed), at[2].second);
    auto continued = run_build(**copy, root, driver, false, kGo);
    ASSERT_TRUE(continued) << continued.error().message;
    EXPECT_EQ(committed_rows(**copy), final_rows);
    EXPECT_EQ(listing(*(*copy)->snapshot()), final_listing);
  }
}

// With the interval a Source starts with, a crawl step committed more than a
// quarter second after the last durable commit waits for the disk: a copy of
// the file taken right after it opens at its revision.
TEST_F(SourceBuild, StepAQuarterSecondAfterTheLastDurableCommitIsDurable) {
  SCOPED_TRACE("tree seed " + std::to_string(seed_));
  const Root root = root_of(*tree_);
  Catalogue cat;
  TempTree crash;
  auto source = cat.open(*tree_);
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->refresh(root, {}, false, kGo));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(source->refresh(root, {}, false, kGo));
  ASSERT_EQ(source->snapshot()->revision, 3u);
  ASSERT_TRUE(source->snapshot()->crawl_cursor);  // still building
  std::filesystem::create_directories(crash.abs("db"));
  std::filesystem::copy_file(cat.file(), crash.abs("db/catalog.velk"));
  auto copy = Source::open(crash.abs("db"), kId, tree_->path(), std::nullopt, kGo);
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ((*copy)->snapshot()->revision, 3u);
  EXPECT_EQ((*copy)->snapshot()->crawl_cursor, source->snapshot()->crawl_cursor);
}

// Which commits wait for the disk, seen in copies of the file taken while
// the catalogue is open: crawl steps that leave the build unfinished do not
// (within the interval), the completing step and later commits do, and the
// close makes everything durable.
TEST_F(SourceBuild, OnlyUnfinishedCrawlStepsSkipTheDiskAndTheCloseCatchesUp) {
  SCOPED_TRACE("tree seed " + std::to_string(seed_));
  const Root root = root_of(*tree_);
  Catalogue cat;
  TempTree copies;
  int taken = 0;
  // The revision and crawl cursor a copy of the file opens with.
  auto copy_opens_at = [&](const std::string& file) {
    const std::string dir = copies.abs("c" + std::to_string(taken++));
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(file, dir + "/catalog.velk");
    auto copy = Source::open(dir, kId, tree_->path(), std::nullopt, kGo);
    EXPECT_TRUE(copy) << copy.error().message;
    if (!copy) return std::pair<uint64_t, std::optional<uint64_t>>{0, std::nullopt};
    return std::pair{(*copy)->snapshot()->revision, (*copy)->snapshot()->crawl_cursor};
  };
  std::optional<uint64_t> cursor_at_3;
  {
    auto source = cat.open(*tree_);
    ASSERT_TRUE(source);
    SourceTestAccess::set_durable_interval(*source, std::chrono::hours(1));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(source->refresh(root, {}, false, kGo));
    cursor_at_3 = source->snapshot()->crawl_cursor;
    ASSERT_TRUE(cursor_at_3);
    // Only the new catalogue (revision 1, cursor 0) is on disk.
    EXPECT_EQ(copy_opens_at(cat.file()), std::pair(uint64_t{1}, std::optional<uint64_t>(0)));
  }
  // The close wrote the two steps.
  auto source = cat.open(*tree_);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->snapshot()->revision, 3u);
  EXPECT_EQ(source->snapshot()->crawl_cursor, cursor_at_3);
  SourceTestAccess::set_durable_interval(*source, std::chrono::hours(1));
  ASSERT_TRUE(source->complete_build(root, false, kGo));
  const uint64_t built = source->snapshot()->revision;
  EXPECT_GT(built, 4u);
  EXPECT_EQ(copy_opens_at(cat.file()), std::pair(built, std::optional<uint64_t>()));
  // A refresh after the build is durable too (of a file at the top, the one
  // folder every seeded tree is sure to have).
  tree_->write("late.txt", "late");
  const std::vector<std::string> changed{tree_->abs("late.txt")};
  ASSERT_TRUE(source->refresh(root, changed, false, kGo));
  EXPECT_EQ(copy_opens_at(cat.file()), std::pair(built + 1, std::optional<uint64_t>()));
  tree_->remove("late.txt");
}

// A cancel, or a root that is gone, arriving right after revision `at` was
// published: the next commit (or walk) fails, and both drivers end with the
// same failure, published snapshot and stored rows; nothing after `at` was
// published.
TEST_F(SourceBuild, FailureInAStepsCommitEndsTheBuildAsRefreshesDo) {
  SCOPED_TRACE("tree seed " + std::to_string(seed_));
  enum class Fault { Cancel, RootGone };
  struct Case {
    Fault fault;
    uint64_t at;
  };
  const Case cases[] = {{Fault::Cancel, 2},   {Fault::Cancel, 3},   {Fault::Cancel, 4},
                        {Fault::RootGone, 2}, {Fault::RootGone, 3}, {Fault::RootGone, 4}};
  const Root root = root_of(*tree_);
  const std::string moved = tree_->path() + "-moved";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault == Fault::Cancel ? "cancel" : "root gone") + " after " +
                 std::to_string(c.at));
    std::map<Driver, std::pair<CatalogError, Step>> outcome;
    for (const Driver driver : {Driver::Refreshes, Driver::Pipelined, Driver::PipelinedLate}) {
      SCOPED_TRACE(name_of(driver));
      const WritesLate late(driver);
      Catalogue cat;
      auto source = cat.open(*tree_);
      ASSERT_TRUE(source);
      std::atomic<bool> cancel{false};
      SourceTestAccess::on_publish(*source, [&](const Index& snap) {
        if (snap.revision != c.at) return;
        if (c.fault == Fault::Cancel)
          cancel.store(true);
        else
          std::filesystem::rename(tree_->path(), moved);
      });
      auto done = run_build(*source, root, driver, false, cancel);
      if (c.fault == Fault::RootGone) std::filesystem::rename(moved, tree_->path());
      ASSERT_FALSE(done);
      const auto snap = source->snapshot();
      EXPECT_EQ(snap->revision, c.at);
      outcome.emplace(driver, std::pair{done.error(), step_of(*source, *snap)});
      // The file, reopened, holds the same.
      SourceTestAccess::on_publish(*source, {});
      source.reset();
      auto again = cat.open(*tree_);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->snapshot()->revision, c.at);
      EXPECT_EQ(committed_rows(*again), outcome.at(driver).second.rows);
    }
    ASSERT_EQ(outcome.size(), 3u);
    for (const Driver driver : {Driver::Pipelined, Driver::PipelinedLate}) {
      SCOPED_TRACE(name_of(driver));
      EXPECT_EQ(outcome.at(driver).first, outcome.at(Driver::Refreshes).first);
      EXPECT_TRUE(outcome.at(driver).second == outcome.at(Driver::Refreshes).second);
    }
  }
}

// While the commit of the first crawl step is held up, the walk goes on only
// until the hand-overs between the stages are full: the step held by the
// commit, four waiting for it, one held by the encoding, four waiting for
// that and one walked but not yet handed over: eleven steps of 256 folder
// reads; the reads go on beyond the walk only up to their own bounds, of
// reads asked for and of reads made ahead (and one more per reading
// thread). The tree (the root and 12000 empty folders, 48 steps) has more
// than that, and the build still ends with every folder.
TEST(SourceBuildPipeline, WalkRunsABoundedNumberOfStepsAheadOfTheCommits) {
  TempTree tree;
  constexpr int kFolders = 12000;
  for (int d = 0; d < kFolders; ++d) tree.mkdir("d" + std::to_string(d));
  Catalogue cat;
  auto source = cat.open(tree);
  ASSERT_TRUE(source);
  std::atomic<int> reads{0};
  set_listed_hook([&](std::string_view) { reads.fetch_add(1, std::memory_order_relaxed); });
  int reads_while_held = -1;
  SourceTestAccess::on_publish(*source, [&](const Index& snap) {
    if (snap.revision != 2) return;
    // Long enough for the walk to run into the bound; the check below holds
    // however far it got.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    reads_while_held = reads.load(std::memory_order_relaxed);
  });
  auto done = source->complete_build(root_of(tree), false, kGo);
  set_listed_hook({});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_GE(reads_while_held, 256);
  EXPECT_LE(reads_while_held, 11 * 256 + (kCrawlBuffered + kMadeBuffered) / kFolderWeight +
                                  static_cast<int>(scan_threads()));
  EXPECT_EQ(reads.load(), kFolders + 1);
  const auto snap = source->snapshot();
  EXPECT_FALSE(snap->crawl_cursor);
  EXPECT_EQ(snap->count(), static_cast<uint64_t>(kFolders));
  // The root brings more than 8192 records: the first step reads it alone.
  EXPECT_EQ(snap->revision, 2u + (kFolders + 255) / 256);
}

// Every block a crawl step replaces (the growing last block, copied by
// every step, and the last copy of a block that filled) is counted freed
// once, by the block itself as it goes, so that the build hands memory back
// at the pace it means to. Between the publications of steps i and i + 1 the
// commit stage drops step i - 1's snapshot, and with it the blocks step i
// replaced: the count grows by exactly what those held, unless the build
// handed memory back meanwhile (the count starts again from 0), and until the
// walk has listed every folder (the encoding of the completing step then
// counts its buffers too). The tree: the root and 5120 folders of one file
// each, 21 steps, two blocks.
// Builds the tree once and checks the counts at every publication it can;
// returns how many it could check.
size_t check_each_replaced_block_counted_once() {
  TempTree tree;
  constexpr int kFolders = 5120;
  for (int d = 0; d < kFolders; ++d) {
    tree.mkdir("d" + std::to_string(d));
    tree.write("d" + std::to_string(d) + "/f.txt", "x");
  }
  Catalogue cat;
  auto source = cat.open(tree);
  EXPECT_TRUE(source);
  if (!source) return 0;
  std::atomic<int> listed{0};
  std::atomic<int> published{0};
  // The walk lists folders ahead of the commits by the steps and reads it
  // keeps in flight; on a fast machine it could list them all before the
  // checked publications. A listing waits while it is more than a dozen
  // steps ahead of the publications (and no longer once a wait ran out, as
  // when the walk itself waits for it).
  std::atomic<bool> gate{true};
  set_listed_hook([&](std::string_view) {
    const int n = listed.fetch_add(1, std::memory_order_relaxed);
    for (int waited = 0; gate.load(std::memory_order_relaxed) &&
                         n > (published.load(std::memory_order_relaxed) + 12) * 256;
         ++waited) {
      if (waited == 2000) {
        gate.store(false, std::memory_order_relaxed);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  struct Seen {
    size_t counted = 0;       // freed_since_returned() at the publication
    bool all_listed = false;  // the walk had listed every folder by then
    std::vector<std::pair<const Block*, size_t>> blocks;  // each block and its heap bytes
  };
  std::vector<Seen> seen;
  SourceTestAccess::on_publish(*source, [&](const Index& snap) {
    Seen now{freed_since_returned(), listed.load(std::memory_order_relaxed) == kFolders + 1, {}};
    for (size_t k = 0; k < snap.block_count(); ++k)
      now.blocks.emplace_back(&snap.block(k), snap.block(k).heap_bytes());
    seen.push_back(std::move(now));
    published.fetch_add(1, std::memory_order_relaxed);
  });
  return_freed_memory(true);
  auto done = source->complete_build(root_of(tree), false, kGo);
  set_listed_hook({});
  SourceTestAccess::on_publish(*source, {});
  EXPECT_TRUE(done) << done.error().message;
  EXPECT_EQ(source->snapshot()->count(), 2u * kFolders);
  EXPECT_EQ(source->snapshot()->block_count(), 2u);
  if (!done || source->snapshot()->block_count() != 2u) return 0;
  // Publication 0 is the first step's (the new catalogue's came before the
  // observer).
  size_t checked = 0;
  for (size_t i = 1; i + 1 < seen.size() && !seen[i + 1].all_listed; ++i) {
    size_t replaced = 0;
    const auto& before = seen[i - 1].blocks;
    const auto& after = seen[i].blocks;
    for (size_t k = 0; k < before.size(); ++k)
      if (k >= after.size() || after[k].first != before[k].first) replaced += before[k].second;
    EXPECT_GT(replaced, 0u) << "publication " << i;
    if (seen[i + 1].counted < seen[i].counted) continue;  // handed back meanwhile
    EXPECT_EQ(seen[i + 1].counted - seen[i].counted, replaced) << "publication " << i;
    ++checked;
  }
  return checked;
}

// On a busy machine the gate above may run out and the walk list every
// folder before most publications, leaving few to check: the build is made
// again, each checked as the first, until enough publications were.
TEST(SourceBuildMemory, EachReplacedBlockIsCountedFreedOnce) {
  size_t checked = 0;
  for (int round = 0; round < 5 && checked < 5 && !::testing::Test::HasFailure(); ++round)
    checked = check_each_replaced_block_counted_once();
  EXPECT_GE(checked, 5u) << "publications checked in the last build";
}

// The build hands freed memory back after a few megabytes while its
// catalogue is small and after a share of it that grows with the catalogue up
// to a sixteenth at a gigabyte: never more than that share, never less than
// the few megabytes, and never less for a larger catalogue.
TEST(SourceBuildMemory, FreedMemoryGoesBackAfterAShareOfTheCatalogue) {
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    size_t held;
    size_t threshold;
  };
  const Case cases[] = {
      {0, 8 * kMiB},
      {64 * kMiB, 8 * kMiB},
      {350 * kMiB, 8 * kMiB},
      {512 * kMiB, 16 * kMiB},
      {768 * kMiB, 36 * kMiB},
      {1024 * kMiB, 64 * kMiB},
      {1130 * kMiB, 1130 * kMiB / 16},
      {4096 * kMiB, 256 * kMiB},
  };
  for (const Case& c : cases)
    EXPECT_EQ(build_return_threshold(c.held), c.threshold) << c.held / kMiB << " MiB";
  size_t last = 0;
  for (size_t held = 0; held <= 3072 * kMiB; held += 7 * kMiB) {
    const size_t threshold = build_return_threshold(held);
    EXPECT_GE(threshold, last) << held / kMiB << " MiB";
    EXPECT_LE(threshold, std::max(8 * kMiB, held / 16)) << held / kMiB << " MiB";
    last = threshold;
  }
}

// A build hands freed memory back only while its resident memory lies past
// its budget above the catalogue, and then only once its excess over the
// catalogue has grown past the least excess seen since the last return by
// the allowance; after asking, it waits for that return to be done, and then
// takes the excess as the working set afresh.
TEST(SourceBuildMemory, FreedMemoryGoesBackOnceTheExcessOutgrowsTheWorkingSet) {
  constexpr size_t kMiB = size_t{1} << 20;
  struct Call {
    size_t grown;
    size_t held;
    size_t returns;
    bool due;
  };
  // A catalogue of 320 MiB: a budget of 384 MiB, an allowance of 10 MiB.
  const Call calls[] = {
      {380 * kMiB, 320 * kMiB, 0, false},  // excess 60: the working set
      {390 * kMiB, 320 * kMiB, 0, false},  // past the budget, 10 above it: the allowance
      {391 * kMiB, 320 * kMiB, 0, true},   // 11 above it
      {420 * kMiB, 320 * kMiB, 0, false},  // asked, and not yet returned
      {400 * kMiB, 320 * kMiB, 1, false},  // returned: excess 80, the working set afresh
      {375 * kMiB, 320 * kMiB, 1, false},  // excess 55: the working set is lower
      {383 * kMiB, 320 * kMiB, 1, false},  // 8 above it, within the budget
      {384 * kMiB, 320 * kMiB, 1, false},  // 9 above it, at the budget
      {390 * kMiB, 320 * kMiB, 1, true},   // past both
      {10 * kMiB, 320 * kMiB, 2, false},   // returned, below the catalogue: no excess
      {385 * kMiB, 320 * kMiB, 2, true},   // excess 65, past the budget
  };
  ReturnPacing pacing;
  for (size_t i = 0; i < std::size(calls); ++i) {
    const Call& c = calls[i];
    EXPECT_EQ(pacing.due(c.grown, c.held, c.returns), c.due) << "call " << i;
  }
  // The budget: a fifth above the catalogue; the allowance: a thirty-second
  // of it, never less than 8 MiB.
  struct Case {
    size_t held;
    size_t budget;
    size_t allowance;
  };
  const Case cases[] = {
      {0, 0, 8 * kMiB},
      {256 * kMiB, 256 * kMiB + 256 * kMiB / 5, 8 * kMiB},
      {365 * kMiB, 365 * kMiB + 365 * kMiB / 5, 365 * kMiB / 32},
      {1100 * kMiB, 1100 * kMiB + 1100 * kMiB / 5, 1100 * kMiB / 32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReturnPacing::budget(c.held), c.budget) << c.held / kMiB << " MiB";
    EXPECT_EQ(ReturnPacing::allowance(c.held), c.allowance) << c.held / kMiB << " MiB";
  }
}

// The resident memory the system tells rises by the pages written.
TEST(SourceBuildMemory, ResidentMemoryCountsPagesWritten) {
  constexpr size_t kBytes = size_t{64} << 20;
  const std::optional<size_t> before = resident_bytes();
  ASSERT_TRUE(before.has_value());
  void* const at =
      ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(at, MAP_FAILED);
  std::memset(at, 1, kBytes);
  const std::optional<size_t> after = resident_bytes();
  ::munmap(at, kBytes);
  ASSERT_TRUE(after.has_value());
  EXPECT_GE(*after, *before + kBytes - kBytes / 8);
  const std::optional<size_t> unmapped = resident_bytes();
  ASSERT_TRUE(unmapped.has_value());
  EXPECT_LE(*unmapped + kBytes / 2, *after);
}

}  // namespace
}  // namespace pw::core
