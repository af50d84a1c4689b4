// The catalogue handle over the in-memory catalogue service: opening with and
// without a legacy snapshot, statistics, scans and text batches.
#include "core_side/catalog.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/os_error.h"
#include "core_test_support.h"

namespace pw::bridge {
namespace {

using services::CancelFlag;
using services::IndexPtr;
using services::InMemoryEntry;
using services::InMemoryIndex;
using testing::TempDir;

// Each test gets a fresh fixture, so a cancel flag set in one test does not carry over to the
// next.
class CatalogTest : public testing::ServicesTest {
 protected:
  // Opens through the fixture's services with its shared cancel flag. Errors are returned, not
  // asserted, so failure tests can examine them. The id defaults to "src1", which makes repeated
  // opens of one directory count as the same source.
  std::expected<Ref<Catalog>, IndexError> open(const TempDir& root, const std::string& dir,
                                               std::optional<std::string> legacy = {},
                                               const std::string& id = "src1") {
    return Catalog::open(*services_, id, root.path(), dir, legacy, cancel_);
  }
  CancelFlag cancel_{false};
};

TEST_F(CatalogTest, LegacyImportOnlyForANewDatabase) {
  TempDir root, store, legacy_dir;
  std::string legacy = legacy_dir.sub("snapshot.bin");
  std::ofstream(legacy) << "old";
  // The stub ignores its arguments and returns three entries, so the "old" text in the file is
  // never parsed. What matters is whether the loader is called, which legacy_loads counts.
  catalogue_->set_legacy_loader([](const std::string&, const std::string&, const CancelFlag&) {
    std::vector<InMemoryEntry> entries(3);
    for (int i = 0; i < 3; ++i) entries[i].relative = "f" + std::to_string(i);
    return services::Result<IndexPtr>(
        std::make_shared<InMemoryIndex>(entries, services::Index::Facts{}, 0));
  });

  auto first = open(root, store.path(), legacy);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)->stats().items, 3u);
  // The imported items are visible at once, yet the catalogue still reports that it is building.
  EXPECT_TRUE((*first)->stats().building);
  EXPECT_EQ(catalogue_->legacy_loads.load(), 1u);

  // "catalog.velk" exists now: the legacy file is not read at all.
  auto again = open(root, store.path(), legacy);
  ASSERT_TRUE(again);
  EXPECT_EQ(catalogue_->legacy_loads.load(), 1u);
}

TEST_F(CatalogTest, FailedLegacyImportsAreDiscardedAndTheCatalogueStartsEmpty) {
  TempDir root, legacy_dir;
  std::string legacy = legacy_dir.sub("snapshot.bin");
  // A missing file, a cancellation, an I/O error and a damaged snapshot must all end the same way:
  // the open succeeds with no items.
  const services::Failure failures[] = {
      {services::Failure::Kind::Missing, os_error_text(ENOENT)},
      services::cancelled_failure(),
      services::failure(os_error_text(EIO)),
      services::failure("索引已损坏或版本不兼容"),
  };
  for (const auto& f : failures) {
    // A new store for each failure, because the import is tried only where no database exists yet.
    TempDir store;
    catalogue_->set_legacy_loader(
        [&](const std::string&, const std::string&,
            const CancelFlag&) -> services::Result<IndexPtr> { return std::unexpected(f); });
    auto opened = open(root, store.path(), legacy);
    ASSERT_TRUE(opened) << f.message << ": " << opened.error().message;
    EXPECT_EQ((*opened)->stats().items, 0u) << f.message;
    EXPECT_TRUE((*opened)->stats().building) << f.message;
    // The database exists now, so the import is never tried again.
    EXPECT_TRUE(std::filesystem::exists(store.sub("catalog.velk"))) << f.message;
  }
  // One load per failure, four in all, shows that each round really reached the loader and did not
  // start empty for some other reason.
  EXPECT_EQ(catalogue_->legacy_loads.load(), std::size(failures));
}

TEST_F(CatalogTest, MissingLegacyFileGivesAnEmptyCatalogue) {
  TempDir root, store;
  // Neither level of "new/dir" exists beforehand, so the open has to create the whole path.
  auto opened = open(root, store.sub("new/dir"), "/nonexistent/legacy.bin");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ((*opened)->stats().items, 0u);
  EXPECT_TRUE(std::filesystem::exists(store.sub("new/dir/catalog.velk")));
}

TEST_F(CatalogTest, OpenFailures) {
  TempDir root, store;
  // A regular file stands where the database directory should be, which gives ENOTDIR, number 20
  // on Linux.
  store.file("plain");
  auto not_dir = open(root, store.sub("plain"));
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message, os_error_text(ENOTDIR));
  EXPECT_TRUE(not_dir.error().message.ends_with(" (os error 20)"));

  // The opened handle is dropped at once, but the database stays on disk bound to "src1". Opening
  // the same directory as "src2" must then be refused.
  ASSERT_TRUE(open(root, store.sub("db"), {}, "src1"));
  auto other = open(root, store.sub("db"), {}, "src2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "索引与来源不匹配");

  // Set last, since the flag stays true for the rest of this test and would make any later open
  // fail.
  cancel_.store(true);
  auto cancelled = open(root, store.sub("db2"));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "任务已取消");
}

// An index whose facts the test chooses.
class FixedIndex final : public services::Index {
 public:
  // Facts and counts are fixed at construction, so stats_of can be checked against exact numbers
  // without a real scan.
  FixedIndex(Facts f, uint64_t count, uint64_t text_files)
      : facts_(f), count_(count), text_files_(text_files) {}
  const Facts& facts() const override { return facts_; }
  uint64_t count() const override { return count_; }
  uint64_t text_files() const override { return text_files_; }

 private:
  Facts facts_;
  uint64_t count_, text_files_;
};

TEST(CatalogStats, FieldsComeFromOneSnapshotAndSkippedTextNeverWraps) {
  struct Case {
    uint64_t candidates, text_files, queued, skipped_text;
  };
  // Skipped text is candidates minus text files minus queued, floored at zero. 10 - 3 - 4 gives 3,
  // while 5 - 3 - 4 would be negative and gives 0. In the last row text_files + queued would wrap
  // round to 0, and subtracting that sum would report UINT64_MAX skipped.
  const Case cases[] = {
      {5, 3, 4, 0}, {10, 3, 4, 3}, {7, 3, 4, 0}, {0, 0, 0, 0}, {UINT64_MAX, UINT64_MAX, 1, 0}};
  for (const auto& c : cases) {
    services::Index::Facts f{.crawl_cursor = std::nullopt,
                             .skipped = 2,
                             .text_candidates = c.candidates,
                             .queued = c.queued,
                             .revision = 11,
                             .with_text = true,
                             .extended_text = true};
    auto s = stats_of(FixedIndex(f, 40, c.text_files));
    EXPECT_EQ(s.skipped_text, c.skipped_text) << c.candidates;
    // The one false is the building flag, because the facts above leave the crawl cursor empty.
    EXPECT_EQ(s, (ScanStats{true, 11, 40, false, true, c.queued, 2, c.text_files, c.skipped_text}));
  }
  // A crawl cursor that is present is enough to report building, even with no items.
  services::Index::Facts building{.crawl_cursor = 17};
  EXPECT_TRUE(stats_of(FixedIndex(building, 0, 0)).building);
}

TEST_F(CatalogTest, ScansHonourExcludedAndDelegatedPaths) {
  TempDir root, store;
  root.file("keep/a.txt");
  root.file("node_modules/x.js");
  root.file("photos/2024/p.jpg");
  auto catalog = open(root, store.path()).value();
  // The first list excludes and the second delegates. The excluded node_modules vanishes with its
  // contents, while the delegated photos keeps its own entry and only what lies below it is left
  // out. The zero identity numbers are accepted for any root here.
  ScanRoot scan{{root.sub("node_modules")}, {root.sub("photos")}, 0, 0};
  ASSERT_TRUE(catalog->rebuild(scan, cancel_));
  std::vector<std::string> keys;
  // The snapshot is held through the general index type, so the cast is needed to reach the
  // entries of the in-memory one.
  auto snap = std::dynamic_pointer_cast<const InMemoryIndex>(catalog->snapshot());
  for (const auto& e : snap->entries()) keys.push_back(e.relative);
  EXPECT_EQ(keys, (std::vector<std::string>{"keep", "keep/a.txt", "photos"}));

  // A refresh of one path keeps the rest.
  root.file("keep/b.txt");
  ASSERT_TRUE(catalog->refresh(false, {"keep/b.txt"}, scan, cancel_));
  // The three earlier entries plus keep/b.txt.
  EXPECT_EQ(catalog->stats().items, 4u);
  EXPECT_FALSE(catalog->stats().building);
}

TEST_F(CatalogTest, TextBatchesIssuesAndSwitchingTextOff) {
  TempDir root, store;
  root.file("a.txt");
  root.file("b.md");
  root.file("c.jpg");
  auto catalog = open(root, store.path()).value();
  ScanRoot scan{};
  // True switches text on, and the empty path list covers the whole root. Only a.txt and b.md are
  // queued; the image is not a text candidate, so it does not count as skipped either.
  ASSERT_TRUE(catalog->refresh(true, {}, scan, cancel_));
  auto s = catalog->stats();
  EXPECT_TRUE(s.with_text);
  EXPECT_EQ(s.queued, 2u);
  EXPECT_EQ(s.skipped_text, 0u);

  // Removed after queueing, so the batch finds it missing. It leaves the queue without becoming a
  // text file: 2 candidates - 1 text file - 0 queued = 1 skipped.
  std::filesystem::remove(root.sub("b.md"));  // unreadable when its turn comes
  ASSERT_TRUE(catalog->process_batch(scan, cancel_));
  s = catalog->stats();
  EXPECT_EQ(s.queued, 0u);
  EXPECT_EQ(s.text_files, 1u);
  EXPECT_EQ(s.skipped_text, 1u);
  EXPECT_EQ(catalog->text_issues().value(), std::vector<std::string>{"b.md · 无法读取文件"});

  // Switching text off also clears the recorded issues, not just the text count.
  ASSERT_TRUE(catalog->disable_text(cancel_));
  s = catalog->stats();
  EXPECT_FALSE(s.with_text);
  EXPECT_EQ(s.text_files, 0u);
  EXPECT_TRUE(catalog->text_issues().value().empty());
}

TEST_F(CatalogTest, RootChecks) {
  TempDir root, store;
  root.file("file.txt");
  auto catalog = open(root, store.path()).value();
  // A catalogue scans the root it was opened with; the checks see that root.
  auto gone = Catalog::open(*services_, "g", root.sub("gone"), store.sub("g"), {}, cancel_);
  auto file = Catalog::open(*services_, "f", root.sub("file.txt"), store.sub("f"), {}, cancel_);
  // Both opens succeed although one root is missing and the other is a plain file, because the
  // root is checked only when a scan starts.
  ASSERT_TRUE(gone && file);
  EXPECT_EQ((*gone)->rebuild({}, cancel_).error().message, "目录不可用");
  EXPECT_EQ((*file)->rebuild({}, cancel_).error().message, "需要真实文件夹");
  // The nonzero pair 1, 2 does not match the real directory, so the rebuild is refused, whereas
  // the zeros in the other scans let them through.
  EXPECT_EQ(catalog->rebuild(ScanRoot{{}, {}, 1, 2}, cancel_).error().message, "目录身份已改变");
}

}  // namespace
}  // namespace pw::bridge
