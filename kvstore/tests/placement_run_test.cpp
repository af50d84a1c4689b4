// Placement of single pages: a writer's pages come from a cursor over free
// space that starts in the lowest free block of sixteen pages, so the pages
// of one commit lie side by side. Checked against a page-level model of the
// region (which pages are allocated, and which free block a buddy allocator
// over them lists first), with the allocator state compared to one built
// page by page from the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "db.h"
#include "support/database_helpers.h"
#include "support/test_backends.h"
#include "test_util.h"
#include "tree_store/page_store/page_manager.h"

namespace velk {
namespace {

constexpr uint32_t kPage = 4096;

// Every page of one region, allocated or free, and the allocated blocks.
struct RegionModel {
  std::vector<bool> used;
  std::set<PageNumber> blocks;

  bool pages_free(uint64_t first, uint64_t count) const {
    if (first + count > used.size()) return false;
    for (uint64_t p = first; p < first + count; ++p)
      if (used[p]) return false;
    return true;
  }
  // The first page of the block a buddy allocator over these pages lists
  // first for `order`: the lowest maximal free aligned block of the smallest
  // order at or above `order`.
  std::optional<uint32_t> lowest_listed_block(uint8_t order) const {
    for (uint8_t k = order; k <= PageNumber::kMaxOrder; ++k) {
      const uint64_t size = uint64_t{1} << k;
      for (uint64_t b = 0; (b + 1) * size <= used.size(); ++b) {
        if (!pages_free(b * size, size)) continue;
        const uint64_t parent = (b / 2) * size * 2;
        if (k < PageNumber::kMaxOrder && pages_free(parent, size * 2)) continue;
        return static_cast<uint32_t>(b * size);
      }
    }
    return std::nullopt;
  }
  void take(PageNumber page) {
    const uint64_t size = uint64_t{1} << page.page_order;
    const uint64_t first = uint64_t(page.page_index) * size;
    ASSERT_TRUE(pages_free(first, size)) << page.debug_string() << " handed out twice";
    for (uint64_t p = first; p < first + size; ++p) used[p] = true;
    blocks.insert(page);
  }
  void give_back(PageNumber page) {
    const uint64_t size = uint64_t{1} << page.page_order;
    const uint64_t first = uint64_t(page.page_index) * size;
    for (uint64_t p = first; p < first + size; ++p) used[p] = false;
    blocks.erase(page);
  }
  // The allocator state of `layout` with exactly these blocks allocated,
  // built block by block.
  u128 reference_hash(const DatabaseLayout& layout) const {
    Allocators reference(layout);
    for (PageNumber page : blocks)
      EXPECT_TRUE(reference.region(page.region).record_alloc(page.page_index, page.page_order));
    return reference.xxh3_hash();
  }
};

// A database in memory whose single region has grown to at least `pages`
// pages, every page free again.
std::shared_ptr<TransactionalMemory> grown_database(uint32_t pages) {
  auto mem = TransactionalMemory::create(std::make_unique<InMemoryBackend>(), {});
  if (!mem) {
    ADD_FAILURE() << mem.error().to_string();
    return nullptr;
  }
  (*mem)->install_allocators(Allocators((*mem)->get_layout()));
  PageAllocator grow(*mem, true);
  auto tracker = PageTracker::new_disabled();
  for (uint32_t i = 0; i < pages; ++i) EXPECT_TRUE(grow.allocate(kPage, *tracker));
  grow.rollback_all();
  return *mem;
}

uint32_t region_pages(TransactionalMemory& mem) {
  DatabaseLayout layout = mem.get_layout();
  EXPECT_EQ(layout.num_regions(), 1u);
  return layout.region_layout(0).num_pages();
}

TEST(PlacementRun, PagesOfATransactionFollowTheCursorThroughFreeSpace) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    auto mem = grown_database(400);
    ASSERT_TRUE(mem);
    RegionModel model;
    model.used.assign(region_pages(*mem), false);
    auto tracker = PageTracker::new_disabled();

    // Earlier transactions left blocks of every small order, some freed
    // again: free space in pieces of every size.
    PageAllocator earlier(mem, true);
    std::vector<PageNumber> earlier_pages;
    const int fill = static_cast<int>(rng() % 120);
    for (int i = 0; i < fill; ++i) {
      auto page = earlier.allocate(kPage << (rng() % 4 == 0 ? rng() % 3 : 0), *tracker);
      ASSERT_TRUE(page);
      model.take(page->get_page_number());
      earlier_pages.push_back(page->get_page_number());
    }
    for (PageNumber page : earlier_pages) {
      if (rng() % 3 != 0) continue;
      earlier.free(page, *tracker);
      model.give_back(page);
    }
    earlier.forget_allocated_since_commit();
    // Nothing here may have grown the file.
    ASSERT_EQ(model.used.size(), region_pages(*mem));
    const u128 hash_before = mem->allocator_hash();
    ASSERT_EQ(hash_before, model.reference_hash(mem->get_layout()));

    PageAllocator writer(mem, false);
    // The model of the cursor: the last page it handed out and the first
    // page of its run (nothing once no block of sixteen pages is left).
    std::optional<uint32_t> previous;
    std::optional<uint32_t> run_start;
    std::vector<PageNumber> mine;
    // Where the next page must come from: a freed page of the run the
    // cursor passed, else the page after the previous one while it is free,
    // else the lowest listed block of sixteen pages or more, else of the
    // largest smaller order down to two pages (nothing: the allocator's own
    // choice).
    auto allocate_one = [&](std::optional<uint32_t> gap) {
      std::optional<uint32_t> expected;
      bool from_cursor = true;
      if (gap && run_start && previous && *gap >= *run_start && *gap <= *previous) {
        expected = gap;
        from_cursor = false;
      } else if (previous && model.pages_free(*previous + 1, 1)) {
        expected = *previous + 1;
      } else {
        // Sixteen pages or more, else the largest smaller block down to two.
        for (int k = PlacementRun::kOrder; k >= 1 && !expected; --k)
          expected = model.lowest_listed_block(static_cast<uint8_t>(k));
        run_start = expected;
      }
      auto page = writer.allocate(kPage, *tracker);
      ASSERT_TRUE(page);
      const PageNumber got = page->get_page_number();
      EXPECT_EQ(got.page_order, 0);
      if (expected) {
        EXPECT_EQ(got.page_index, *expected);
      }
      model.take(got);
      mine.push_back(got);
      if (from_cursor) previous = expected ? std::optional<uint32_t>(got.page_index) : std::nullopt;
    };
    const int count = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(::testing::Message() << "allocation " << i);
      allocate_one(std::nullopt);
      // Now and then one of the transaction's pages is freed again (a leaf
      // copied, then split): the next page fills that gap.
      if (mine.size() > 2 && rng() % 5 == 0) {
        const size_t victim = rng() % mine.size();
        const PageNumber gap = mine[victim];
        mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(victim));
        ASSERT_TRUE(writer.free_if_uncommitted(gap, *tracker));
        model.give_back(gap);
        allocate_one(gap.page_index);
      }
    }
    // The allocators hold exactly the model's blocks, as if allocated one by
    // one, and an abort gives back exactly the transaction's pages.
    EXPECT_EQ(mem->allocator_hash(), model.reference_hash(mem->get_layout()));
    uint64_t model_pages = 0;
    for (bool u : model.used) model_pages += u ? 1 : 0;
    EXPECT_EQ(*mem->count_allocated_pages(), model_pages);
    writer.rollback_all();
    EXPECT_EQ(mem->allocator_hash(), hash_before);
  }
}

// One single page from `writer`; its buffer goes back at once, so that the
// page can be freed again.
PageNumber take_page(PageAllocator& writer, PageTracker& tracker) {
  auto page = writer.allocate(kPage, tracker);
  EXPECT_TRUE(page);
  return page ? page->get_page_number() : PageNumber();
}

// Commits nothing but the page store's header: a new batch begins.
void commit_batch(TransactionalMemory& mem, PageAllocator& writer, uint64_t id) {
  ASSERT_TRUE(mem.commit(std::nullopt, std::nullopt, id, false, ShrinkPolicy::Never));
  writer.forget_allocated_since_commit();
}

TEST(PlacementRun, AFreedPageBelowTheCursorIsReusedOnlyWithinTheBatch) {
  auto mem = grown_database(100);
  ASSERT_TRUE(mem);
  auto tracker = PageTracker::new_disabled();
  PageAllocator writer(mem, false);
  std::vector<PageNumber> pages;
  for (int i = 0; i < 6; ++i) pages.push_back(writer.allocate(kPage, *tracker)->get_page_number());
  for (int i = 1; i < 6; ++i) EXPECT_EQ(pages[i].page_index, pages[0].page_index + i);
  // A durable commit starts a new batch: pages freed below the cursor now
  // belong to earlier commits and stay where they are.
  commit_batch(*mem, writer, 2);
  writer.free(pages[2], *tracker);
  const PageNumber next = take_page(writer, *tracker);
  EXPECT_EQ(next.page_index, pages[5].page_index + 1);
  // A page of the new batch freed again is taken first.
  writer.free(next, *tracker);
  EXPECT_EQ(take_page(writer, *tracker), next);
}

// A transaction that frees many of its own pages (leaves merged as a large
// removal goes on) gets every one of them back, lowest first, before the
// cursor moves on: no hole stays behind in the pages the commit writes.
TEST(PlacementRun, EveryPageTheBatchFreedIsHandedOutAgainLowestFirst) {
  auto mem = grown_database(400);
  ASSERT_TRUE(mem);
  auto tracker = PageTracker::new_disabled();
  PageAllocator writer(mem, false);
  std::vector<PageNumber> pages;
  for (int i = 0; i < 200; ++i) pages.push_back(take_page(writer, *tracker));
  // The pages of the cursor's present run: the last ones, side by side.
  size_t first = pages.size() - 1;
  while (first > 0 && pages[first - 1].region == pages[first].region &&
         pages[first - 1].page_index + 1 == pages[first].page_index)
    --first;
  ASSERT_GE(pages.size() - first, 100u);
  // Every third of them freed, from the top down.
  std::vector<uint32_t> freed;
  for (size_t i = pages.size() - 2; i >= first && i < pages.size(); i -= 3) {
    writer.free(pages[i], *tracker);
    freed.push_back(pages[i].page_index);
  }
  ASSERT_GT(freed.size(), 30u);
  std::sort(freed.begin(), freed.end());
  for (uint32_t index : freed) EXPECT_EQ(take_page(writer, *tracker).page_index, index);
  EXPECT_EQ(take_page(writer, *tracker).page_index, pages.back().page_index + 1);
}

TEST(PlacementRun, ABatchWithoutRoomAheadStartsANewRun) {
  auto mem = grown_database(200);
  ASSERT_TRUE(mem);
  auto tracker = PageTracker::new_disabled();
  // Pages 0-39 taken, then 16-31 (a block of sixteen) and 2-3 freed again.
  PageAllocator setup(mem, true);
  std::vector<PageNumber> taken;
  for (int i = 0; i < 40; ++i) taken.push_back(setup.allocate(kPage, *tracker)->get_page_number());
  for (int i = 0; i < 40; ++i)
    if ((i >= 16 && i < 32) || i == 2 || i == 3) setup.free(taken[i], *tracker);
  setup.forget_allocated_since_commit();

  PageAllocator writer(mem, false);
  auto take = [&] { return take_page(writer, *tracker).page_index; };
  // Within a transaction the cursor uses its run to the last free page.
  for (uint32_t i = 16; i < 29; ++i) EXPECT_EQ(take(), i);
  commit_batch(*mem, writer, 2);
  // Three free pages ahead (29-31) are too few for a batch: it starts at
  // the lowest free block of sixteen pages past the taken ones.
  EXPECT_EQ(take(), 48u);
  EXPECT_EQ(take(), 49u);
  commit_batch(*mem, writer, 3);
  // With room ahead the next batch goes on where the last one ended.
  EXPECT_EQ(take(), 50u);
}

TEST(PlacementRun, LargerOrdersAndLowestRequestsKeepTheirOwnChoice) {
  struct Case {
    const char* name;
    bool lowest;
    size_t size;
  };
  const Case cases[] = {
      {"lowest single page", true, kPage},
      {"two pages", false, 2 * kPage},
      {"eight pages", false, 8 * kPage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = grown_database(100);
    ASSERT_TRUE(mem);
    auto tracker = PageTracker::new_disabled();
    // A hole at page 1 of order 0; the buddy allocator's own choice for the
    // request is computed on a copy of its state.
    PageAllocator setup(mem, true);
    std::vector<PageNumber> first;
    for (int i = 0; i < 3; ++i) first.push_back(setup.allocate(kPage, *tracker)->get_page_number());
    setup.free(first[1], *tracker);
    setup.forget_allocated_since_commit();
    Allocators copy(mem->get_layout());
    for (PageNumber p : {first[0], first[2]})
      ASSERT_TRUE(copy.region(0).record_alloc(p.page_index, p.page_order));
    const uint8_t order = mem->order_for(c.size);
    auto expected = c.lowest ? copy.region(0).alloc_lowest(order) : copy.region(0).alloc(order);
    ASSERT_TRUE(expected);
    PageAllocator writer(mem, c.lowest);
    auto page = writer.allocate(c.size, *tracker);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_page_number(), PageNumber(0, *expected, order));
  }
}

// The pieces of the file a traced commit wrote, header excluded: runs of
// adjacent bytes merged over all its writes.
size_t written_extents(const std::vector<testing::DiskEvent>& trace) {
  std::map<uint64_t, uint64_t> spans;  // start -> end
  for (const auto& e : trace) {
    if (e.kind != testing::DiskEvent::Kind::Write || e.offset < kPage) continue;
    uint64_t& end = spans[e.offset];
    end = std::max(end, e.offset + e.bytes.size());
  }
  size_t extents = 0;
  uint64_t reach = 0;
  for (const auto& [start, end] : spans) {
    if (extents == 0 || start > reach) ++extents;
    reach = std::max(reach, end);
  }
  return extents;
}

TEST(PlacementRun, ASmallCommitWritesItsPagesInOnePiece) {
  auto owned = std::make_unique<testing::CrashBackend>();
  testing::CrashBackend* disk = owned.get();
  auto opened = Builder().create_with_backend(std::move(owned));
  ASSERT_TRUE(opened) << opened.error().to_string();
  std::unique_ptr<Database> db = std::move(*opened);
  testing::write_numbers(*db, 20000, 1);
  uint64_t key = 20000;
  auto put_ten = [&] {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      auto table = (*txn)->open_table(testing::kNumbers);
      ASSERT_TRUE(table);
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(table->insert(key++, 7));
    }
    ASSERT_TRUE((*txn)->commit());
  };
  // Settle: the first commits after the load find their run.
  for (int i = 0; i < 5; ++i) put_ten();
  for (int i = 0; i < 20; ++i) {
    disk->start_trace();
    put_ten();
    const size_t extents = written_extents(disk->trace());
    // The commit's own pages next to each other; a run that meets a taken
    // page continues elsewhere, in a second piece, but a batch begins only
    // where it has room for a small commit.
    EXPECT_EQ(extents, 1u) << "commit " << i;
  }
}

// A clean close saves the allocator state; it must equal, bitmap for bitmap,
// the state a forced repair builds page by page from the trees of a copy,
// after commits of every kind, aborts and savepoint registrations.
TEST(PlacementRun, SavedStateEqualsARebuildAfterRandomTransactions) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  testing::TempFile file;
  std::map<uint64_t, uint64_t> latest;
  for (int session = 0; session < 4; ++session) {
    SCOPED_TRACE(::testing::Message() << "session " << session);
    {
      auto db = testing::open_db(file.path());
      ASSERT_TRUE(db);
      ASSERT_EQ(testing::read_numbers(*db), latest);
      std::optional<uint64_t> saved_id;
      std::optional<uint64_t> savepoint_id;
      for (int batch = 0; batch < 25; ++batch) {
        std::map<uint64_t, uint64_t> staged = latest;
        const uint32_t choice = rng() % 6;
        auto txn = db->begin_write();
        ASSERT_TRUE(txn) << txn.error().to_string();
        if (choice == 5) {
          ASSERT_TRUE((*txn)->set_durability(Durability::NonDurable));
        }
        {
          auto table = (*txn)->open_table(testing::kNumbers);
          ASSERT_TRUE(table);
          const int ops = 1 + static_cast<int>(rng() % 60);
          for (int op = 0; op < ops; ++op) {
            const uint64_t k = rng() % 2000;
            if (rng() % 4 == 0) {
              ASSERT_TRUE(table->remove(k));
              staged.erase(k);
            } else {
              const uint64_t value = rng();
              ASSERT_TRUE(table->insert(k, value));
              staged[k] = value;
            }
          }
        }
        if (choice == 0) {
          ASSERT_TRUE((*txn)->abort());
        } else {
          auto committed = (*txn)->commit();
          ASSERT_TRUE(committed) << committed.error().to_string();
          latest = staged;
        }
        txn->reset();
        // Savepoint registrations come and go: while one is held, commits
        // record their allocations and keep their freed pages listed.
        Database& d = *db;
        if (!savepoint_id && rng() % 5 == 0) {
          saved_id = d.memory()->get_last_durable_transaction_id().value();
          ASSERT_TRUE(d.tracker()->register_read_reference(*d.memory(), *saved_id));
          savepoint_id = d.tracker()->allocate_savepoint(*saved_id).savepoint_id;
        } else if (savepoint_id && rng() % 3 == 0) {
          d.tracker()->remove_savepoint_registration(*savepoint_id);
          d.tracker()->deallocate_read_transaction(*d.memory(), *saved_id);
          savepoint_id.reset();
        }
        ASSERT_EQ(testing::read_numbers(*db), latest) << "batch " << batch;
      }
      if (savepoint_id) {
        db->tracker()->remove_savepoint_registration(*savepoint_id);
        db->tracker()->deallocate_read_transaction(*db->memory(), *saved_id);
      }
    }
    const std::string copy = file.path() + ".repair";
    std::filesystem::copy_file(file.path(), copy,
                               std::filesystem::copy_options::overwrite_existing);
    u128 saved_hash{}, rebuilt_hash{};
    uint64_t saved_pages = 0, rebuilt_pages = 0;
    {
      auto db = testing::open_db(file.path());
      ASSERT_TRUE(db);
      EXPECT_FALSE(db->repaired());
      saved_hash = db->memory()->allocator_hash();
      saved_pages = testing::allocated_pages(*db);
    }
    {
      Builder builder;
      builder.set_force_repair(true);
      // A page reachable twice, or a listed page that is reachable, fails
      // the repair's marking.
      auto db = testing::open_db(copy, builder);
      ASSERT_TRUE(db);
      EXPECT_TRUE(db->repaired());
      rebuilt_hash = db->memory()->allocator_hash();
      rebuilt_pages = testing::allocated_pages(*db);
      ASSERT_EQ(testing::read_numbers(*db), latest);
    }
    std::filesystem::remove(copy);
    EXPECT_EQ(saved_pages, rebuilt_pages);
    EXPECT_TRUE(saved_hash == rebuilt_hash);
  }
}

}  // namespace
}  // namespace velk
