// Stored page lists: chunking into entries, pagination, draining the system
// list, extraction below a bound and the repair walk, over a real page
// store and checked against models of the lists.
#include "freed_page_lists.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "support/memory_store.h"
#include "test_util.h"
#include "tree_store/page_adapters.h"

namespace velk {
namespace {

using testing::from_hex;

// One write transaction over an in-memory file, with one page-list tree.
class ListStore {
 public:
  // The tree starts without a root and shares pages_, tracker_ and freed_ with this object. A
  // failed open returns before tree_ is built, so tree() may be used only after a successful open.
  ListStore() {
    mem_ = testing::open_store_with_allocators();
    if (!mem_) return;
    pages_ = std::make_shared<AllocatorPageWriter>(PageAllocator(mem_, false));
    tree_.emplace(std::nullopt, pages_, std::nullopt, tracker_, freed_);
  }

  PageListTree& tree() { return *tree_; }
  const std::shared_ptr<AllocatorPageWriter>& pages() { return pages_; }
  SharedFreedPages& tree_freed() { return *freed_; }

  // Every entry: key -> listed pages.
  std::map<TransactionIdWithPagination, std::vector<PageNumber>> entries() {
    std::map<TransactionIdWithPagination, std::vector<PageNumber>> out;
    auto range = tree_->range();
    for (;;) {
      auto next = range.next();
      EXPECT_TRUE(next);
      // The outer layer of next reports a read failure and the inner one the end of the range.
      // Both stop the walk, but only a failure has tripped the expectation above.
      if (!next || !*next) return out;
      auto key = Codec<TransactionIdWithPagination>::from_bytes((*next)->key());
      auto pages = PageList((*next)->value()).pages();
      EXPECT_TRUE(key && pages);
      out[*key] = *pages;
    }
  }

  // The raw value of one entry.
  std::vector<uint8_t> raw(uint64_t id, uint64_t pagination) {
    auto got = tree_->get(page_list_key(id, pagination));
    EXPECT_TRUE(got && *got);
    if (!got || !*got) return {};
    // The bytes are copied into the returned vector because they are reached through got, which
    // ends with this call.
    Bytes b = (*got)->bytes();
    return {b.begin(), b.end()};
  }

 private:
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<AllocatorPageWriter> pages_;
  std::shared_ptr<PageTracker> tracker_ = PageTracker::new_disabled();
  std::shared_ptr<SharedFreedPages> freed_ = std::make_shared<SharedFreedPages>();
  // Optional because the tree needs pages_, which exists only once the constructor body has built
  // it. Being declared last, it is destroyed first, ahead of the members it was built from.
  std::optional<PageListTree> tree_;
};

// The salt becomes the region and i the index, all at order 0, so lists made with different salts
// have no page in common.
std::vector<PageNumber> some_pages(size_t n, uint32_t salt) {
  std::vector<PageNumber> out;
  for (size_t i = 0; i < n; ++i) out.emplace_back(salt, static_cast<uint32_t>(i), 0);
  return out;
}

TEST(FreedPageLists, StoredBytesMatchGoldenVectors) {
  ListStore s;
  // b fills all 20 index bits, so a region shifted by too little would collide with it. a has a
  // nonzero order and is listed twice below, which shows that duplicates are kept.
  const PageNumber a(1, 5, 2), b(3, 0xFFFFF, 0);
  std::vector<PageNumber> list{a, b, a};
  // With two pages per entry the last two, b and a, go to pagination 0 and the remaining a to
  // pagination 1. The call consumes the list it is given.
  ASSERT_TRUE(store_page_list(s.tree(), 7, list, 2));
  EXPECT_TRUE(list.empty());
  // Computed with python3:
  //   struct.pack('<QQ', 7, 1)
  //   struct.pack('<HQQ', 1, (1<<20)|5|(2<<59), 0)
  //   struct.pack('<HQQ', 2, (3<<20)|0xFFFFF, (1<<20)|5|(2<<59))
  EXPECT_EQ(page_list_key(7, 1), from_hex("07000000000000000100000000000000"));
  // The count is 1, yet the value has the 2 + 2 * 8 = 18 bytes of a full entry; the unused place
  // is zero.
  EXPECT_EQ(s.raw(7, 1), from_hex("010005001000000000100000000000000000"));
  EXPECT_EQ(s.raw(7, 0), from_hex("0200ffff3f00000000000500100000000010"));
}

TEST(FreedPageLists, ListsAreChunkedFromTheirEnd) {
  struct Case {
    size_t pages;
    size_t per_entry;
    size_t entries;
  };
  // The cases sit on both sides of a full entry: 400 pages fit in one entry, 401 need a second,
  // and an empty list must write no entry at all.
  const Case cases[] = {{0, 400, 0},   {1, 400, 1},    {400, 400, 1},
                        {401, 400, 2}, {1000, 400, 3}, {450, 200, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pages << " pages, " << c.per_entry << " per entry");
    ListStore s;
    std::vector<PageNumber> original = some_pages(c.pages, 9);
    // Storing empties its argument, so a copy is passed and the original stays for the comparison.
    std::vector<PageNumber> list = original;
    ASSERT_TRUE(store_page_list(s.tree(), 3, list, c.per_entry));
    auto entries = s.entries();
    ASSERT_EQ(entries.size(), c.entries);
    // Highest pagination first gives the list back in order.
    std::vector<PageNumber> joined;
    // Pagination 0 holds the tail of the list. For 401 pages at 400 per entry it has indexes 1 to
    // 400 and pagination 1 has index 0, so the walk runs backwards to restore the order.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      EXPECT_LE(it->second.size(), c.per_entry);
      joined.insert(joined.end(), it->second.begin(), it->second.end());
    }
    EXPECT_EQ(joined, original);
    auto next = next_pagination_id(s.tree(), 3);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, c.entries);
  }
}

TEST(FreedPageLists, PaginationContinuesPerTransaction) {
  ListStore s;
  auto lists = some_pages(5, 1);
  ASSERT_TRUE(store_page_list(s.tree(), 4, lists, 2));  // (4,0) (4,1) (4,2)
  auto more = some_pages(1, 2);
  ASSERT_TRUE(store_page_list(s.tree(), 6, more, 2));  // (6,0)
  auto next4 = next_pagination_id(s.tree(), 4);
  // Transaction 5 has no entry but has neighbours on both sides; the search must not pick up a
  // pagination from 4 or 6.
  auto next5 = next_pagination_id(s.tree(), 5);
  auto next6 = next_pagination_id(s.tree(), 6);
  ASSERT_TRUE(next4 && next5 && next6);
  EXPECT_EQ(*next4, 3u);
  EXPECT_EQ(*next5, 0u);
  EXPECT_EQ(*next6, 1u);
  auto tail = some_pages(3, 3);
  // Starting at 3 keeps clear of the keys already used. Three pages at two per entry take (4,3)
  // and (4,4), so the next free pagination is 5.
  ASSERT_TRUE(store_page_list(s.tree(), 4, tail, 2, *next4));
  auto again = next_pagination_id(s.tree(), 4);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 5u);
}

TEST(FreedPageLists, SystemListIsDrainedAndUnpersistedPagesSetAside) {
  ListStore s;
  SharedFreedPages list;
  std::vector<PageNumber> original = some_pages(450, 5);
  *list.lock_or_fault() = original;
  // Pages for which this returns true go to aside and not into the tree. Of the indexes 0 to 449,
  // half are odd, so 225 pages go each way.
  std::function<bool(PageNumber)> odd = [](PageNumber p) { return p.page_index % 2 == 1; };
  std::vector<PageNumber> aside;
  auto wrote = store_system_freed_pages(s.tree(), 11, list, &odd, &aside);
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  EXPECT_TRUE(list.lock_or_fault()->empty());
  std::set<PageNumber> stored;
  for (const auto& [key, pages] : s.entries()) {
    EXPECT_EQ(key.transaction_id, 11u);
    EXPECT_LE(pages.size(), kSystemPagesPerEntry);
    stored.insert(pages.begin(), pages.end());
  }
  // Sets are compared because the order of pages within and across entries is not what this test
  // checks.
  std::set<PageNumber> expected_stored, expected_aside;
  for (PageNumber p : original) (odd(p) ? expected_aside : expected_stored).insert(p);
  EXPECT_EQ(stored, expected_stored);
  EXPECT_EQ(std::set<PageNumber>(aside.begin(), aside.end()), expected_aside);
  // An empty list writes nothing and touches no table.
  auto nothing = store_system_freed_pages(s.tree(), 12, list);
  ASSERT_TRUE(nothing);
  // The outer result is success and the inner false says that nothing was written.
  EXPECT_FALSE(*nothing);
  auto next = next_pagination_id(s.tree(), 12);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 0u);
}

// Random lists of random transactions, extracted below random bounds: the
// released pages and the remaining entries match a model.
TEST(FreedPageLists, ExtractionBelowABoundMatchesAModel) {
  // The seed differs on each run; the trace prints it so that a failing run can be repeated with
  // the same value.
  uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 5; ++round) {
    ListStore s;
    // A multiset keeps the number of copies, so a page released twice fails the comparison just as
    // a lost one does.
    std::map<uint64_t, std::multiset<PageNumber>> model;
    for (int t = 0; t < 15; ++t) {
      uint64_t id = 1 + rng() % 30;
      std::vector<PageNumber> list = some_pages(rng() % 900, static_cast<uint32_t>(t));
      // The model is filled before the store call, which empties the list. A list of zero pages
      // still creates a model entry here, though it writes nothing to the tree.
      model[id].insert(list.begin(), list.end());
      // Ids repeat among the 15 lists, so a later list must continue after the entries its
      // transaction already has.
      auto next = next_pagination_id(s.tree(), id);
      ASSERT_TRUE(next);
      ASSERT_TRUE(store_page_list(s.tree(), id, list, kDataPagesPerEntry, *next));
    }
    // The bound is exclusive and ids run from 1 to 30: 0 and 1 release nothing, while 31 releases
    // every list.
    uint64_t bound = rng() % 32;
    std::multiset<PageNumber> released;
    auto ids = extract_freed_pages(s.tree(), bound, [&](PageNumber p) { released.insert(p); });
    ASSERT_TRUE(ids) << ids.error().to_string();
    std::multiset<PageNumber> expected;
    std::vector<uint64_t> expected_ids;
    for (const auto& [id, pages] : model) {
      // Transactions whose lists were all empty have no entry, so their ids must not be reported.
      if (id >= bound || pages.empty()) continue;
      expected.insert(pages.begin(), pages.end());
      expected_ids.push_back(id);
    }
    ASSERT_EQ(released, expected) << "bound " << bound;
    // An id appears once however many entries it had, in ascending order like the keys of the
    // model.
    ASSERT_EQ(*ids, expected_ids) << "bound " << bound;
    for (const auto& [key, pages] : s.entries()) ASSERT_GE(key.transaction_id, bound);
  }
}

TEST(FreedPageLists, ATruncatedListIsCorruptedAndNoPageIsReleased) {
  ListStore s;
  auto good = some_pages(3, 1);
  ASSERT_TRUE(store_page_list(s.tree(), 1, good, 4));
  // Count 5, room for one page.
  std::vector<uint8_t> damaged = from_hex("05000100000000000000");
  // Five pages would need 2 + 5 * 8 = 42 bytes and the value has 10. The key sorts after the
  // intact list, so extraction meets good data first.
  ASSERT_TRUE(s.tree().insert(page_list_key(2, 0), damaged));
  size_t released = 0;
  auto ids = extract_freed_pages(s.tree(), 10, [&](PageNumber) { ++released; });
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().to_string(), "DB corrupted: Truncated free page list");
  // Not even the pages of the intact list come back, and the damaged list
  // stays for the repair to see.
  EXPECT_EQ(released, 0u);
  auto kept = s.tree().get(page_list_key(2, 0));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->has_value());
}

TEST(FreedPageLists, RepairWalkVisitsEveryListedPage) {
  ListStore s;
  std::vector<PageNumber> all;
  for (uint64_t id = 1; id <= 4; ++id) {
    auto list = some_pages(300 * id, static_cast<uint32_t>(id));
    // The lists are recorded before they are stored and emptied: 300 + 600 + 900 + 1200 = 3000
    // pages.
    all.insert(all.end(), list.begin(), list.end());
    ASSERT_TRUE(store_page_list(s.tree(), id, list, kDataPagesPerEntry));
  }
  // The walk below takes a root and the page store, not the tree object, so the root is obtained
  // from the tree first.
  auto root = s.tree().finalize_dirty_checksums();
  ASSERT_TRUE(root);
  // Counting copies shows that each page is visited exactly once.
  std::multiset<PageNumber> seen;
  ASSERT_TRUE(for_each_listed_page(*root, s.pages(), [&](PageNumber p) {
    seen.insert(p);
    return std::expected<void, StorageError>();
  }));
  EXPECT_EQ(seen, std::multiset<PageNumber>(all.begin(), all.end()));
  // An empty table visits nothing.
  ASSERT_TRUE(for_each_listed_page(std::nullopt, s.pages(), [&](PageNumber) {
    ADD_FAILURE() << "visited a page of an empty table";
    return std::expected<void, StorageError>();
  }));
}

}  // namespace
}  // namespace velk
