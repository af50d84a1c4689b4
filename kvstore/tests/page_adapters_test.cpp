// Trees over a real database file: bulk-built through a write transaction's
// page allocator, finalized, committed, reopened from the disk image and read
// back through the snapshot reader; plus the allocator seam's own contract
// (uncommitted pages, freeing, read-your-writes).
#include "tree_store/page_adapters.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "btree_test_util.h"
#include "support/test_backends.h"
#include "tree_store/btree.h"
#include "tree_store/btree_cursor.h"

namespace velk {
namespace {

using testing::CrashBackend;
using testing::Pair;
using Str = Codec<std::string_view>;
using U64 = Codec<uint64_t>;

// A failed creation is reported as a non-fatal failure and yields null, so each caller asserts the
// pointer before using it. The allocators are built from the layout of the new memory, which is
// why they can only be installed after creation.
std::shared_ptr<TransactionalMemory> fresh(std::unique_ptr<StorageBackend> backend,
                                           uint32_t page_size) {
  TransactionalMemory::Options options;
  options.page_size = page_size;
  auto mem = TransactionalMemory::create(std::move(backend), options);
  if (!mem) {
    ADD_FAILURE() << mem.error().to_string();
    return nullptr;
  }
  (*mem)->install_allocators(Allocators((*mem)->get_layout()));
  return *mem;
}

// The length range includes 0, so empty keys and empty values can turn up among the generated
// pairs.
std::string random_text(std::mt19937_64& rng, size_t max_len) {
  std::uniform_int_distribution<size_t> len(0, max_len);
  std::uniform_int_distribution<int> ch('a', 'z');
  std::string s(len(rng), 'a');
  for (char& c : s) c = static_cast<char>(ch(rng));
  return s;
}

// One tree shape: the key codec is fixed per case by `text_keys`.
struct Case {
  const char* name;
  uint32_t page_size;
  bool text_keys;
  size_t pairs;
  size_t max_value;
};

// Going through a std::map makes the keys unique and sorted, and the cursor scan is later compared
// with this order. The loops count distinct keys: a repeated key overwrites its value and another
// draw follows, so the result holds exactly c.pairs entries.
std::vector<Pair> make_pairs(const Case& c, std::mt19937_64& rng) {
  std::vector<Pair> out;
  if (c.text_keys) {
    std::map<std::string, std::string> model;
    while (model.size() < c.pairs) model[random_text(rng, 24)] = random_text(rng, c.max_value);
    for (auto& [k, v] : model) out.emplace_back(testing::text(k), testing::text(v));
  } else {
    std::map<uint64_t, std::string> model;
    while (model.size() < c.pairs) model[rng()] = random_text(rng, c.max_value);
    for (auto& [k, v] : model) out.emplace_back(testing::u64_key(k), testing::text(v));
  }
  return out;
}

// Checks one tree by three routes over the same reader: a lookup of each pair, a full scan in key
// order and a checksum pass. A failing ASSERT leaves only this helper, so the calling test still
// goes on to its next step.
template <typename KC>
void expect_tree_reads(std::shared_ptr<PageReader> reader, const std::optional<BtreeHeader>& root,
                       const std::vector<Pair>& pairs, OptWidth fixed_key) {
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->length, pairs.size());
  Btree<KC> tree(root, reader, std::nullopt);
  for (const auto& [k, v] : pairs) {
    auto got = tree.get(k);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_TRUE(got->has_value());
    EXPECT_TRUE(std::ranges::equal((*got)->bytes(), v));
  }
  BtreeCursorRange<KC> range(root->root, reader, std::nullopt);
  size_t i = 0;
  // The index is checked before it is used, so a scan that yields too much stops here, and the
  // count after the loop catches one that ends early. With 300 pairs, a 301st entry fails at i =
  // 300, and a scan that stops after 299 entries leaves i at 299.
  for (;; ++i) {
    auto e = range.next();
    ASSERT_TRUE(e.has_value()) << e.error().to_string();
    if (!*e) break;
    ASSERT_LT(i, pairs.size());
    EXPECT_TRUE(std::ranges::equal((*e)->key(), pairs[i].first));
    EXPECT_TRUE(std::ranges::equal((*e)->value(), pairs[i].second));
  }
  EXPECT_EQ(i, pairs.size());
  // The outer result tells whether the pass could run and the inner bool whether the checksums
  // matched, so both need a check.
  auto verified = verify_checksum(*reader, root, fixed_key, std::nullopt, UINT64_MAX);
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(*verified);
}

TEST(PageAdapters, BulkBuiltTreeSurvivesCommitAndReopen) {
  const Case cases[] = {
      {"u64 keys, 4 KiB pages", 4096, false, 6000, 40},
      {"text keys, 512-byte pages", 512, true, 3000, 30},
      {"text keys, large values", 4096, true, 300, 9000},
  };
  for (const Case& c : cases) {
    // The pair counts differ between the cases, so each case gets its own seed and its data does
    // not depend on the cases before it.
    const uint64_t seed = 0x5eed0000 + c.pairs;
    SCOPED_TRACE(::testing::Message() << c.name << " seed " << seed);
    std::mt19937_64 rng(seed);
    std::vector<Pair> pairs = make_pairs(c, rng);
    // Keys of type u64 have a fixed width of 8 bytes, text keys have none. The build, the
    // finalizing, the walk and the verification are all given this same width.
    OptWidth fixed_key = c.text_keys ? OptWidth() : OptWidth(8);

    auto backend = std::make_unique<CrashBackend>();
    CrashBackend* disk = backend.get();
    auto mem = fresh(std::move(backend), c.page_size);
    ASSERT_TRUE(mem);
    auto writer = std::make_shared<AllocatorPageWriter>(PageAllocator(mem, false));
    auto built = c.text_keys ? testing::bulk_build<Str>(*writer, pairs, fixed_key, std::nullopt, 40,
                                                        20, /*placeholder=*/true)
                             : testing::bulk_build<U64>(*writer, pairs, fixed_key, std::nullopt, 40,
                                                        20, /*placeholder=*/true);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->checksum, kPlaceholderChecksum);
    // The build leaves a placeholder as the root checksum, and this step replaces it while the
    // pages are still uncommitted. From here on the header in root counts, not built: it is the
    // one committed and compared after reopening.
    auto root = finalize_dirty_checksums(*writer, built, fixed_key, std::nullopt);
    ASSERT_TRUE(root.has_value()) << root.error().to_string();
    ASSERT_NE((*root)->checksum, kPlaceholderChecksum);

    // Every allocated page is a page of the tree, and the walk finds each once.
    PageNumberSet walked;
    uint64_t base_pages = 0;  // order-0 pages the tree covers
    auto visit = visit_all_pages(*writer, *root, fixed_key, [&](const PagePath& path) {
      EXPECT_TRUE(walked.insert(path.back()).second);
      // A page of order n covers 2^n base pages, so an order-2 page adds 4. That makes the sum
      // comparable with count_allocated_pages, which counts base pages and not tree nodes.
      base_pages += uint64_t(1) << path.back().page_order;
      return std::expected<void, StorageError>();
    });
    ASSERT_TRUE(visit.has_value()) << visit.error().to_string();
    EXPECT_EQ(*mem->count_allocated_pages(), base_pages);
    PageNumberSet allocated = writer->allocator().take_allocated_since_commit();
    // Equal sets rule out an allocated page that the tree does not reach as well as a tree page
    // that was not recorded as allocated; matching totals alone could hide one of each.
    EXPECT_EQ(allocated, walked);

    // Before the commit the writer reads its own buffered pages.
    if (c.text_keys)
      expect_tree_reads<Str>(writer, *root, pairs, fixed_key);
    else
      expect_tree_reads<U64>(writer, *root, pairs, fixed_key);

    ASSERT_TRUE(mem->commit(*root, std::nullopt, 1, true, ShrinkPolicy::Never));
    // close is handed the writer lock, so the lock has to be taken first.
    auto lock = mem->take_open_writer_lock();
    ASSERT_TRUE(mem->close(&lock));
    lock.reset();
    mem.reset();

    TransactionalMemory::Options options;
    options.page_size = c.page_size;
    // The second memory gets a backend of its own, built from the disk image, so the reads below
    // see what reached the backend and not pages buffered by the first memory. No allocators are
    // installed, and reading does not need them.
    auto reopened =
        TransactionalMemory::create(std::make_unique<CrashBackend>(disk->image()), options);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    auto stored = (*reopened)->get_data_root();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, **root);
    auto reader = std::make_shared<MemoryPageReader>(*reopened, ReadHint::Clean);
    if (c.text_keys)
      expect_tree_reads<Str>(reader, stored, pairs, fixed_key);
    else
      expect_tree_reads<U64>(reader, stored, pairs, fixed_key);
  }
}

TEST(PageAdapters, WriterFreesOnlyItsOwnPagesAtOnce) {
  auto mem = fresh(std::make_unique<CrashBackend>(), 4096);
  ASSERT_TRUE(mem);
  PageAllocator allocator(mem, false);
  AllocatorPageWriter writer(allocator);
  auto tracker = PageTracker::new_tracking();

  PageNumber old_page;
  {
    auto first = writer.allocate(100, *tracker);
    ASSERT_TRUE(first.has_value());
    old_page = first->get_page_number();
    // Filling the whole page, beyond the 100 bytes asked for, lets the read-back check cover all
    // of its memory.
    std::ranges::fill(first->memory_mut(), 0x5A);
  }  // the buffer goes back to the write buffer
  EXPECT_TRUE(writer.uncommitted(old_page));
  // A copy of the allocator is the same allocator: it sees the page too.
  EXPECT_TRUE(allocator.uncommitted(old_page));
  {
    // Read-your-writes through the seam's reader.
    auto read = writer.get_page(old_page);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(std::ranges::all_of(read->memory(), [](uint8_t b) { return b == 0x5A; }));
  }

  // Once committed the page is no longer the transaction's own.
  ASSERT_TRUE(mem->commit(BtreeHeader{old_page, 1, 1}, std::nullopt, 1, true, ShrinkPolicy::Never));
  (void)writer.allocator().take_allocated_since_commit();
  (void)tracker->reset();
  EXPECT_FALSE(writer.uncommitted(old_page));
  // The refusal leaves the page allocated, so the count stays at 1. The committed root refers to
  // this page, and freeing it at once would leave that root pointing at reusable space.
  EXPECT_FALSE(writer.free_if_uncommitted(old_page, *tracker));
  EXPECT_EQ(*mem->count_allocated_pages(), 1u);

  PageNumber new_page;
  {
    auto second = writer.allocate(5000, *tracker);  // two pages: order 1
    ASSERT_TRUE(second.has_value());
    new_page = second->get_page_number();
    EXPECT_EQ(second->memory().size(), 8192u);
  }
  EXPECT_EQ(new_page.page_order, 1);
  // The committed page counts 1 and the new order-1 page 2, which makes 3.
  EXPECT_EQ(*mem->count_allocated_pages(), 3u);
  EXPECT_FALSE(tracker->is_empty());
  // Freeing undoes both records of the allocation: the tracker forgets the page, and the allocated
  // count drops from 3 back to 1 without waiting for a commit.
  EXPECT_TRUE(writer.free_if_uncommitted(new_page, *tracker));
  EXPECT_TRUE(tracker->is_empty());
  EXPECT_FALSE(writer.uncommitted(new_page));
  EXPECT_EQ(*mem->count_allocated_pages(), 1u);
  EXPECT_EQ(writer.get_page_size(), 4096u);
}

TEST(PageAdapters, SnapshotReaderRejectsAnImpossibleOrder) {
  auto mem = fresh(std::make_unique<CrashBackend>(), 4096);
  ASSERT_TRUE(mem);
  MemoryPageReader reader(mem, ReadHint::Clean);
  // The stored form has five bits for the order, so a damaged page number can decode to an order
  // above 20, the highest that still leaves a valid index. The reader must answer with a Corrupted
  // error value, not a fault.
  auto page = reader.get_page(PageNumber(0, 0, 21));
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().kind(), StorageError::Kind::Corrupted);
}

}  // namespace
}  // namespace velk
