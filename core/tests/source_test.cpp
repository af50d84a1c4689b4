// The catalogue database of one location: a new catalogue's tables and row,
// identity checks at open, the first build continued across refreshes until
// it matches an independent listing, reopening into the same snapshot,
// refreshes that find nothing, rebuilds, cancellation inside the block loop
// (file bytes and revision unchanged), damaged blocks leading to a new first
// build, and files left by an interrupted creation.
#include "core/source.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_tree.h"
#include "velk/database.h"

namespace pw::core {

struct SourceTestAccess {
  static std::expected<void, CatalogError> commit(Source& source, Changes changes,
                                                  const std::atomic<bool>& cancel) {
    return source.commit(std::move(changes), false, nullptr, cancel);
  }
};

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

}  // namespace
}  // namespace pw::core
