// Opening with a saved allocator state held in a real tree of a real file:
// a sound, current state is loaded; a damaged page, an older id or an id of
// the wrong width leaves the state unloaded for a rebuild, and the rebuild
// visitor then marks exactly the pages of the live trees.
#include "tree_store/saved_allocator_state.h"

#include <gtest/gtest.h>

#include <random>

#include "btree_test_util.h"
#include "support/map_state_table.h"
#include "support/test_backends.h"
#include "tree_store/btree_mut.h"
#include "tree_store/page_adapters.h"

namespace velk {
namespace {

using testing::CrashBackend;
using testing::MapStateTable;
using testing::Pair;
using StateKey = Codec<AllocatorStateKey>;

// A file with one data tree and, as its system root, an allocator_state
// tree, committed as transaction 1.
struct SavedFile {
  std::vector<uint8_t> image;
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> state_root;
  uint64_t saved_allocated = 0;
  PageNumberSet data_pages;
  PageNumberSet state_pages;
};

// `alter` may change the saved entries before they are written as a tree.
SavedFile make_file(uint64_t saved_id, const std::function<void(MapStateTable&)>& alter = {}) {
  SavedFile out;
  auto backend = std::make_unique<CrashBackend>();
  CrashBackend* disk = backend.get();
  auto created = TransactionalMemory::create(std::move(backend), {});
  PW_ASSERT(created.has_value());
  auto mem = *created;
  mem->load_empty_allocator_state();
  AllocatorPageWriter writer(PageAllocator(mem, false));

  std::vector<Pair> data;
  for (uint64_t i = 0; i < 3000; ++i)
    data.emplace_back(testing::u64_key(i), std::vector<uint8_t>(i % 50, uint8_t(i)));
  auto built = testing::bulk_build<Codec<uint64_t>>(writer, data, 8, std::nullopt, 100, 10, true);
  out.data_root = *finalize_dirty_checksums(writer, built, 8, std::nullopt);
  out.data_pages = writer.allocator().take_allocated_since_commit();

  MapStateTable table;
  auto reserved = mem->reserve_allocator_state(table, saved_id);
  PW_ASSERT(reserved.has_value());
  auto saved = mem->try_save_allocator_state(table, *reserved);
  PW_ASSERT(saved.has_value() && *saved);
  out.saved_allocated = *mem->count_allocated_pages();
  if (alter) alter(table);

  std::vector<Pair> entries(table.entries.begin(), table.entries.end());
  auto state = testing::bulk_build<StateKey>(writer, entries, kAllocatorStateKeyWidth, std::nullopt,
                                             2, 3, true);
  out.state_root = *finalize_dirty_checksums(writer, state, kAllocatorStateKeyWidth, std::nullopt);
  out.state_pages = writer.allocator().take_allocated_since_commit();

  PW_ASSERT(mem->commit(out.data_root, out.state_root, 1, true, ShrinkPolicy::Never).has_value());
  auto lock = mem->take_open_writer_lock();
  PW_ASSERT(mem->close(&lock).has_value());
  out.image = disk->image();
  return out;
}

// Order-0 pages the pages cover.
uint64_t base_pages(const PageNumberSet& pages) {
  uint64_t n = 0;
  for (PageNumber p : pages) n += uint64_t(1) << p.page_order;
  return n;
}

std::shared_ptr<TransactionalMemory> reopen(const std::vector<uint8_t>& image) {
  auto mem = TransactionalMemory::create(std::make_unique<CrashBackend>(image), {});
  PW_ASSERT(mem.has_value());
  return *mem;
}

TEST(SavedAllocatorState, ASoundCurrentStateIsLoaded) {
  SavedFile file = make_file(1);
  auto mem = reopen(file.image);
  EXPECT_FALSE(mem->allocators_loaded());
  auto reader = std::make_shared<MemoryPageReader>(mem, ReadHint::Clean);
  auto loaded = load_trusted_allocator_state(*mem, mem->get_system_root(), reader);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_TRUE(*loaded);
  // The state saved before the state tree was written: exactly the data
  // tree's pages. (The file grew afterwards, so the loaded allocators are
  // longer than the saved ones and hash differently.)
  EXPECT_EQ(*mem->count_allocated_pages(), file.saved_allocated);
  EXPECT_EQ(file.saved_allocated, base_pages(file.data_pages));
  for (PageNumber p : file.data_pages) {
    auto again = mem->mark_page_allocated(p);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), StorageError::Kind::Corrupted);
  }
  // No root at all: nothing to trust.
  auto none = load_trusted_allocator_state(*mem, std::nullopt, reader);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
}

TEST(SavedAllocatorState, DoubtfulStatesAreLeftForARebuild) {
  struct Case {
    const char* name;
    uint64_t saved_id;
    std::function<void(MapStateTable&)> alter;
    bool damage_state_page;
  };
  const Case cases[] = {
      {"an older transaction id", 0, {}, false},
      {"a newer transaction id", 2, {}, false},
      {"an id of 7 bytes", 1,
       [](MapStateTable& t) { t.at(AllocatorStateKey::transaction_id()).pop_back(); }, false},
      {"an undecodable region", 1,
       [](MapStateTable& t) { t.at(AllocatorStateKey::for_region(0)).assign(3, 0xee); }, false},
      {"a page of the state tree damaged on disk", 1, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SavedFile file = make_file(c.saved_id, c.alter);
    if (c.damage_state_page) {
      // Flip one used byte of a leaf of the state tree; its parent's
      // checksum no longer matches.
      auto probe = reopen(file.image);
      auto reader = std::make_shared<MemoryPageReader>(probe, ReadHint::Clean);
      PageNumber victim = file.state_root->root;
      for (PageNumber p : file.state_pages) {
        auto page = reader->get_page(p);
        ASSERT_TRUE(page.has_value());
        if (page->memory()[0] == kLeafType && p != file.state_root->root) victim = p;
      }
      ASSERT_NE(victim, file.state_root->root);
      file.image[probe->page_offset(victim) + 4] ^= 0x01;
    }
    auto mem = reopen(file.image);
    auto reader = std::make_shared<MemoryPageReader>(mem, ReadHint::Clean);
    auto loaded = load_trusted_allocator_state(*mem, mem->get_system_root(), reader);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_FALSE(*loaded);
    EXPECT_FALSE(mem->allocators_loaded());

    // The rebuild: every page of the live trees, and nothing else.
    mem->reset_allocator_state();
    auto mark = mark_allocated_visitor(*mem);
    ASSERT_TRUE(visit_all_pages(*reader, mem->get_data_root(), 8, mark));
    ASSERT_TRUE(visit_all_pages(*reader, mem->get_system_root(), kAllocatorStateKeyWidth, mark));
    EXPECT_EQ(*mem->count_allocated_pages(),
              base_pages(file.data_pages) + base_pages(file.state_pages));
    // A page reached twice is refused, not double-counted.
    auto twice = visit_all_pages(*reader, mem->get_data_root(), 8, mark);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().kind(), StorageError::Kind::Corrupted);
  }
}

// The whole protocol over real writable trees: the final commit reserves
// and saves the state in its own allocator_state tree (retrying when the
// reservation grew the file), commits, and the next open loads exactly the
// allocators a rebuild from the two trees produces.
TEST(SavedAllocatorState, SavedStateEqualsARebuild) {
  for (uint64_t seed : {7u, 8u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    auto backend = std::make_unique<CrashBackend>();
    CrashBackend* disk = backend.get();
    TransactionalMemory::Options options;
    options.page_size = 512;
    options.region_size = 64 * 512;  // small regions: growth adds regions
    auto created = TransactionalMemory::create(std::move(backend), options);
    ASSERT_TRUE(created.has_value());
    auto mem = *created;
    mem->load_empty_allocator_state();
    auto writer = std::make_shared<AllocatorPageWriter>(PageAllocator(mem, false));
    auto tracker = PageTracker::new_disabled();
    auto freed = std::make_shared<SharedFreedPages>();

    BtreeMut<Codec<uint64_t>> data(std::nullopt, writer, std::nullopt, tracker, freed);
    for (int i = 0; i < 2000; ++i) {
      uint64_t key = rng() % 5000;
      if (rng() % 4 == 0) {
        ASSERT_TRUE(data.remove(testing::u64_key(key)).has_value());
      } else {
        std::vector<uint8_t> value(rng() % 40, uint8_t(i));
        ASSERT_TRUE(data.insert(testing::u64_key(key), value).has_value());
      }
    }
    BtreeMut<StateKey> state(std::nullopt, writer, std::nullopt, tracker, freed);
    AllocatorStateTreeWriter table(state);
    int attempts = 0;
    for (;;) {
      ASSERT_LT(++attempts, 10);
      auto reserved = mem->reserve_allocator_state(table, 1);
      ASSERT_TRUE(reserved.has_value()) << reserved.error().to_string();
      auto saved = mem->try_save_allocator_state(table, *reserved);
      ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
      if (*saved) break;
      while (state.len() > 0) {
        std::vector<uint8_t> key;
        {
          auto last = state.last();
          ASSERT_TRUE(last.has_value() && last->has_value());
          key.assign((*last)->first.bytes().begin(), (*last)->first.bytes().end());
        }  // the leaf's read handles go before the leaf is written
        ASSERT_TRUE(state.remove(key).has_value());
      }
    }
    auto data_root = data.finalize_dirty_checksums();
    auto state_root = state.finalize_dirty_checksums();
    ASSERT_TRUE(data_root.has_value() && state_root.has_value());
    // Every page was this transaction's own, so nothing waits for release.
    EXPECT_TRUE(freed->lock_or_fault()->empty());
    ASSERT_TRUE(mem->commit(*data_root, *state_root, 1, true, ShrinkPolicy::Never));
    auto lock = mem->take_open_writer_lock();
    ASSERT_TRUE(mem->close(&lock));
    lock.reset();

    auto reopened =
        TransactionalMemory::create(std::make_unique<CrashBackend>(disk->image()), options);
    ASSERT_TRUE(reopened.has_value());
    auto again = *reopened;
    auto reader = std::make_shared<MemoryPageReader>(again, ReadHint::MaybeDirty);
    auto loaded = load_trusted_allocator_state(*again, again->get_system_root(), reader);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    ASSERT_TRUE(*loaded);
    u128 loaded_hash = again->allocator_hash();
    uint64_t loaded_pages = *again->count_allocated_pages();

    again->reset_allocator_state();
    auto mark = mark_allocated_visitor(*again);
    ASSERT_TRUE(visit_all_pages(*reader, again->get_data_root(), 8, mark));
    ASSERT_TRUE(visit_all_pages(*reader, again->get_system_root(), kAllocatorStateKeyWidth, mark));
    EXPECT_EQ(*again->count_allocated_pages(), loaded_pages);
    EXPECT_EQ(again->allocator_hash(), loaded_hash);
  }
}

}  // namespace
}  // namespace velk
