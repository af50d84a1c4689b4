// The saved allocator state: reserving and saving into the allocator_state
// table, deciding whether a saved state is trusted, loading it (also when the
// layout moved on), and the in-memory reset and invalidation. The table is a
// std::map model here; saved_allocator_state_test reads a real tree.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "base/internal_fault.h"
#include "support/map_state_table.h"
#include "support/test_backends.h"
#include "test_util.h"
#include "tree_store/page_store/allocator_state.h"
#include "tree_store/page_store/page_manager.h"

namespace velk {
namespace {

using testing::CrashBackend;

using testing::MapStateTable;

constexpr uint32_t kPage = 4096;

// A new file with small regions (32 pages) so that growth adds regions.
std::shared_ptr<TransactionalMemory> small_regions(std::unique_ptr<StorageBackend> backend) {
  // One region spans 32 * 4096 = 131072 bytes, so a few dozen allocations are enough to need
  // another.
  TransactionalMemory::Options options;
  options.region_size = 32 * kPage;
  auto mem = TransactionalMemory::create(std::move(backend), options);
  if (!mem) {
    ADD_FAILURE() << mem.error().to_string();
    return nullptr;
  }
  (*mem)->load_empty_allocator_state();
  return *mem;
}

// Allocates `n` pages of random orders 0..2 and frees about a third again,
// leaving a fragmented allocator.
void churn(std::shared_ptr<TransactionalMemory> mem, size_t n, std::mt19937_64& rng) {
  // The allocator takes over this function's own reference; the caller's pointer stays valid.
  PageAllocator allocator(std::move(mem), false);
  auto tracker = PageTracker::new_tracking();
  std::vector<PageNumber> pages;
  for (size_t i = 0; i < n; ++i) {
    // The shift by 0, 1 or 2 gives 4096, 8192 or 16384 bytes, that is 1, 2 or 4 pages.
    size_t bytes = size_t(kPage) << (rng() % 3);
    auto page = allocator.allocate(bytes, *tracker);
    // A failed ASSERT leaves only this helper, so the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    pages.push_back(page->get_page_number());
  }
  for (PageNumber p : pages)
    if (rng() % 3 == 0) allocator.free(p, *tracker);
  (void)allocator.take_allocated_since_commit();
}

// A file after `n` random allocations, committed as transaction 1.
std::shared_ptr<TransactionalMemory> churned_file(size_t n, std::mt19937_64& rng) {
  auto mem = small_regions(std::make_unique<CrashBackend>());
  // The gtest ASSERT macros need a function returning void, so a broken setup is caught by
  // PW_ASSERT here.
  PW_ASSERT(mem != nullptr);
  churn(mem, n, rng);
  PW_ASSERT(mem->commit(std::nullopt, std::nullopt, 1, true, ShrinkPolicy::Never).has_value());
  return mem;
}

// Reserve-save until it sticks, as the final commit does.
void save(TransactionalMemory& mem, MapStateTable& table, uint64_t id) {
  // Inserting the reserved entries may itself allocate pages and change the layout that the
  // reservation was made for. A refused save therefore drops the entries and reserves afresh. The
  // limit of 10 attempts turns a save that never settles into a test failure instead of an endless
  // loop.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto reserved = mem.reserve_allocator_state(table, id);
    ASSERT_TRUE(reserved.has_value());
    auto saved = mem.try_save_allocator_state(table, *reserved);
    ASSERT_TRUE(saved.has_value());
    if (*saved) return;
    table.entries.clear();
  }
  FAIL() << "the save never stuck";
}

// Round trip: a fragmented allocator is saved, invalidated in memory and loaded again, and must
// come back with the same hash and page count. Several seeds vary the fragmentation.
TEST(AllocatorState, SavedStateLoadsBackExactly) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    auto mem = churned_file(60, rng);
    // With a single region the per-region entries and their order would hardly be tested.
    ASSERT_GT(mem->get_layout().num_regions(), 1u);

    MapStateTable table;
    save(*mem, table, 1);
    // Regions first, then the tracker, then the id: the stored key order.
    ASSERT_EQ(table.entries.size(), mem->get_layout().num_regions() + 2u);
    // The last entry is the transaction id, 1 as eight little-endian bytes.
    EXPECT_EQ(table.entries.rbegin()->second, testing::from_hex("0100000000000000"));
    // One in-place write for each region and one for the tracker. None is left for the id, which
    // was already given to the reservation.
    EXPECT_EQ(table.inplace_writes, mem->get_layout().num_regions() + 1u);

    // Taken before the invalidation, as these are the figures the loaded state is compared with.
    u128 hash = mem->allocator_hash();
    uint64_t allocated = *mem->count_allocated_pages();
    mem->invalidate_allocator_state();
    EXPECT_TRUE(mem->allocator_state_invalidated());

    auto valid = mem->is_valid_allocator_state(table);
    ASSERT_TRUE(valid.has_value());
    EXPECT_TRUE(*valid);
    ASSERT_TRUE(mem->load_allocator_state(table));
    EXPECT_FALSE(mem->allocator_state_invalidated());
    EXPECT_EQ(mem->allocator_hash(), hash);
    EXPECT_EQ(*mem->count_allocated_pages(), allocated);
    // The loaded tracker still finds room: allocation works on.
    churn(mem, 10, rng);
  }
}

// The last commit has id 5, and a saved state counts only if it carries exactly that id; a newer
// id is refused just like an older one.
TEST(AllocatorState, OnlyTheLatestCommitsStateIsTrusted) {
  auto mem = small_regions(std::make_unique<CrashBackend>());
  ASSERT_TRUE(mem);
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, 5, true, ShrinkPolicy::Never));
  struct Case {
    const char* name;
    std::optional<uint64_t> stored_id;
    bool trusted;
  };
  const Case cases[] = {
      {"the latest id", 5, true},
      {"one older", 4, false},
      {"one newer", 6, false},
      {"no id entry", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapStateTable table;
    save(*mem, table, c.stored_id.value_or(0));
    // save needs some id, so the case without one stores 0 and removes the entry afterwards.
    if (!c.stored_id) table.entries.erase(allocator_state_key(AllocatorStateKey::transaction_id()));
    auto valid = mem->is_valid_allocator_state(table);
    ASSERT_TRUE(valid.has_value());
    EXPECT_EQ(*valid, c.trusted);
    // Loading an untrusted state is an internal fault, not an error result, so callers must ask
    // is_valid_allocator_state first.
    if (!c.trusted) {
      EXPECT_THROW((void)mem->load_allocator_state(table), pw::InternalFault);
    }
  }
  MapStateTable short_id;
  save(*mem, short_id, 5);
  // An id of seven bytes is a fault as well, and does not merely count as untrusted.
  short_id.at(AllocatorStateKey::transaction_id()).pop_back();
  EXPECT_THROW((void)mem->is_valid_allocator_state(short_id), pw::InternalFault);
}

TEST(AllocatorState, GrowthDuringReservationMakesTheSaveRetry) {
  auto mem = small_regions(std::make_unique<CrashBackend>());
  ASSERT_TRUE(mem);
  PageAllocator allocator(mem, false);
  auto tracker = PageTracker::new_disabled();
  uint32_t regions_before = mem->get_layout().num_regions();
  MapStateTable table;
  // The reservation's inserts allocate until the file gains a region.
  table.on_insert = [&] {
    // The first insert allocates until the region count changes; for later inserts the condition
    // is already false and the hook does nothing.
    while (mem->get_layout().num_regions() == regions_before)
      ASSERT_TRUE(allocator.allocate(kPage, *tracker).has_value());
  };
  auto reserved = mem->reserve_allocator_state(table, 0);
  ASSERT_TRUE(reserved.has_value());
  // The answer is the region count from before the hook grew the file, which is how the save can
  // tell that the reservation is outdated.
  EXPECT_EQ(*reserved, regions_before);
  auto saved = mem->try_save_allocator_state(table, *reserved);
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(*saved);
  // The refusal must come before the first in-place write, so that no entry of a stale reservation
  // is overwritten.
  EXPECT_EQ(table.inplace_writes, 0u);
  table.on_insert = nullptr;
  table.entries.clear();
  save(*mem, table, 0);
  EXPECT_EQ(table.entries.size(), mem->get_layout().num_regions() + 2u);
}

// A reserved value can also become too small while the region count stays the same. The save must
// then answer false, so that the caller reserves again, for a region entry as well as for the
// tracker.
TEST(AllocatorState, AnOutgrownReservationMakesTheSaveRetry) {
  auto mem = small_regions(std::make_unique<CrashBackend>());
  ASSERT_TRUE(mem);
  for (bool tracker : {false, true}) {
    SCOPED_TRACE(tracker ? "tracker" : "region 0");
    MapStateTable table;
    auto reserved = mem->reserve_allocator_state(table, 0);
    ASSERT_TRUE(reserved.has_value());
    // Makes the reserved space one byte shorter than it was, for one entry in each round.
    table.at(tracker ? AllocatorStateKey::region_tracker() : AllocatorStateKey::for_region(0))
        .pop_back();
    auto saved = mem->try_save_allocator_state(table, *reserved);
    ASSERT_TRUE(saved.has_value());
    EXPECT_FALSE(*saved);
  }
  MapStateTable missing;
  auto reserved = mem->reserve_allocator_state(missing, 0);
  ASSERT_TRUE(reserved.has_value());
  missing.entries.erase(allocator_state_key(AllocatorStateKey::region_tracker()));
  // An entry that is too short asks for a retry, but one that is absent altogether is a fault.
  EXPECT_THROW((void)mem->try_save_allocator_state(missing, *reserved), pw::InternalFault);
}

TEST(AllocatorState, AStateOfAnEarlierLayoutIsFittedToTheFile) {
  std::mt19937_64 rng(11);
  auto mem = churned_file(8, rng);
  MapStateTable table;
  // Saved under id 2 although the last commit was 1; the commit with id 2 below makes this state
  // the trusted one.
  save(*mem, table, 2);
  // Counted before the file grows, because pages allocated after the save are unknown to the saved
  // state.
  uint64_t allocated = *mem->count_allocated_pages();
  uint32_t saved_regions = mem->get_layout().num_regions();
  // The file grows by whole regions after the save.
  churn(mem, 80, rng);
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, 2, true, ShrinkPolicy::Never));
  DatabaseLayout grown = mem->get_layout();
  ASSERT_GT(grown.num_regions(), saved_regions);

  ASSERT_TRUE(mem->load_allocator_state(table));
  // The second churn's pages are free again after the load, since the state from before it is what
  // counts.
  EXPECT_EQ(*mem->count_allocated_pages(), allocated);
  // Free and allocated pages together must cover the grown file: the pages of its full regions
  // plus those of the partial last one.
  EXPECT_EQ(*mem->count_free_pages() + allocated,
            uint64_t(grown.num_full_regions()) * grown.full_region_layout().num_pages() +
                grown.trailing_pages());
}

TEST(AllocatorState, LoadingClearsRecoveryRequired) {
  auto mem = small_regions(std::make_unique<CrashBackend>());
  ASSERT_TRUE(mem);
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, 1, true, ShrinkPolicy::Never));
  MapStateTable table;
  save(*mem, table, 1);
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty state" : "saved state");
    // Set anew in each round, because the load in the round before has cleared it.
    mem->mark_recovery_required();
    if (empty)
      mem->load_empty_allocator_state();
    else
      ASSERT_TRUE(mem->load_allocator_state(table));
    // begin_writable requires recovery_required clear (internal fault).
    ASSERT_TRUE(mem->begin_writable());
    ASSERT_TRUE(mem->clear_recovery_required());
  }
  // reset alone leaves it: the rebuild's commit clears it.
  mem->mark_recovery_required();
  mem->reset_allocator_state();
  EXPECT_THROW((void)mem->begin_writable(), pw::InternalFault);
}

TEST(AllocatorState, ResetFreesEveryPage) {
  auto mem = small_regions(std::make_unique<CrashBackend>());
  ASSERT_TRUE(mem);
  std::mt19937_64 rng(5);
  churn(mem, 30, rng);
  // Without allocated pages the check for zero after the reset would prove nothing.
  ASSERT_GT(*mem->count_allocated_pages(), 0u);
  // Invalidating first shows that the reset alone brings the allocators back into the loaded
  // state.
  mem->invalidate_allocator_state();
  mem->reset_allocator_state();
  EXPECT_EQ(*mem->count_allocated_pages(), 0u);
  EXPECT_TRUE(mem->allocators_loaded());
}

// Each case damages its own copy of one good state and expects the same Corrupted error, with the
// allocators in memory untouched. A second part applies random damage.
TEST(AllocatorState, MalformedSavedStatesAreCorrupted) {
  std::mt19937_64 rng(3);
  auto mem = churned_file(50, rng);
  MapStateTable good;
  save(*mem, good, 1);
  // Region 0 must not be the last one, or the case with a partial region before the last would not
  // test what it says.
  ASSERT_GE(mem->get_layout().num_regions(), 2u);
  u128 hash = mem->allocator_hash();

  struct Case {
    const char* name;
    std::function<void(MapStateTable&)> damage;
  };
  const Case cases[] = {
      {"region value garbage",
       [](auto& t) {
         t.at(AllocatorStateKey::for_region(0)) = {1, 2, 3};
       }},
      {"tracker missing",
       [](auto& t) { t.entries.erase(allocator_state_key(AllocatorStateKey::region_tracker())); }},
      {"tracker garbage",
       [](auto& t) { t.at(AllocatorStateKey::region_tracker()).assign(9, 0xff); }},
      {"no region entries",
       [](auto& t) {
         // Erasing a key that is not in the map does nothing, so the bound only has to reach the
         // file's last region.
         for (uint32_t r = 0; r < 8; ++r)
           t.entries.erase(allocator_state_key(AllocatorStateKey::for_region(r)));
       }},
      {"a partial region before the last",
       [](auto& t) { t.at(AllocatorStateKey::for_region(0)) = BuddyAllocator(5, 32).to_vec(); }},
      {"tracker claims every region full",
       [&](auto& t) {
         // These bytes come from a real tracker, so the value is refused for what it says and not
         // for being unreadable.
         RegionTracker full(1000, kMaxTrackedOrders);
         t.at(AllocatorStateKey::region_tracker()) = full.to_vec();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapStateTable table = good;
    c.damage(table);
    auto loaded = mem->load_allocator_state(table);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().to_string(), "DB corrupted: Malformed allocator state");
    // A refused state leaves the allocators as they were.
    EXPECT_EQ(mem->allocator_hash(), hash);
  }

  // Random damage to the saved values never crashes and never faults.
  const uint64_t seed = 0xa110c;
  // The fixed seed makes a failure repeatable; the message below adds the round.
  std::mt19937_64 fuzz(seed);
  for (int i = 0; i < 400; ++i) {
    MapStateTable table = good;
    auto it = table.entries.begin();
    // The id sorts last, so leaving out the final entry spares it. Damage to the id could raise a
    // fault, as the tests above show, where this loop expects an error.
    std::advance(it, fuzz() % (table.entries.size() - 1));  // never the id
    it->second = testing::mutate(it->second, fuzz);
    auto loaded = mem->load_allocator_state(table);
    // Some mutations still leave a state that loads, which is accepted. Such a load may replace
    // the allocators, so the hash is not compared here.
    if (!loaded) {
      EXPECT_EQ(loaded.error().kind(), StorageError::Kind::Corrupted)
          << "seed " << seed << " " << i;
    }
  }
}

}  // namespace
}  // namespace velk
