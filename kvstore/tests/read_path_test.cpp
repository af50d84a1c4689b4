// The read side's fast paths against plain references: the open-addressing
// cache table against std::map and under concurrent readers, the
// once-per-leaf offset check against the per-entry accessors, the packed
// fixed-width key searches against plain searches, and scans that take the
// next leaf from the cache against scans that do not.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/poison_mutex.h"
#include "btree_test_util.h"
#include "test_util.h"
#include "tree_store/btree.h"
#include "tree_store/btree_cursor.h"
#include "tree_store/page_store/lru_cache.h"

namespace velk {
namespace {

using testing::MemPageStore;
using testing::Pair;

constexpr uint64_t kPage = 4096;

// ---- the cache table

// Offsets as the page cache sees them: page-aligned and all in one stripe,
// so that many share their home slots and removals shift long runs.
uint64_t stripe_offset(uint64_t k) { return (k * 131 + 7) * kPage; }

TEST(LRUCacheTable, ManyEntriesMatchAMapThroughGrowthAndRemovals) {
  const uint64_t seed = 0x1ca4e5;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  LRUCache<uint64_t> cache;
  std::map<uint64_t, uint64_t> model;
  for (int step = 0; step < 60000; ++step) {
    uint64_t key = stripe_offset(rng() % 3000);
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        uint64_t v = rng();
        auto old = cache.insert(key, v);
        auto it = model.find(key);
        ASSERT_EQ(old.has_value(), it != model.end()) << "step " << step;
        if (old) {
          ASSERT_EQ(*old, it->second) << "step " << step;
        }
        model[key] = v;
        break;
      }
      case 3:
      case 4: {
        const uint64_t* got = cache.get(key);
        auto it = model.find(key);
        ASSERT_EQ(got != nullptr, it != model.end()) << "step " << step;
        if (got) {
          ASSERT_EQ(*got, it->second) << "step " << step;
        }
        break;
      }
      case 5: {
        auto removed = cache.remove(key);
        auto it = model.find(key);
        ASSERT_EQ(removed.has_value(), it != model.end()) << "step " << step;
        if (removed) {
          ASSERT_EQ(*removed, it->second);
          model.erase(it);
        }
        break;
      }
      case 6: {
        auto victim = cache.pop_lowest_priority();
        ASSERT_EQ(victim.has_value(), !model.empty()) << "step " << step;
        if (victim) {
          ASSERT_EQ(model.at(victim->first), victim->second) << "step " << step;
          model.erase(victim->first);
        }
        break;
      }
      case 7:
        if (rng() % 50 == 0) {
          // Drop every entry whose value is odd, as a shrink drops pages past
          // the new end.
          size_t n = cache.remove_if([](uint64_t, uint64_t& v) { return v % 2 == 1; });
          size_t want = std::erase_if(model, [](const auto& kv) { return kv.second % 2 == 1; });
          ASSERT_EQ(n, want) << "step " << step;
        }
        break;
    }
    ASSERT_EQ(cache.len(), model.size()) << "step " << step;
  }
  std::map<uint64_t, uint64_t> seen;
  cache.for_each([&](uint64_t k, uint64_t& v) { EXPECT_TRUE(seen.emplace(k, v).second); });
  EXPECT_EQ(seen, model);
  // Every entry is still found after all the shifting.
  for (auto& [k, v] : model) {
    ASSERT_NE(cache.get(k), nullptr) << k;
    EXPECT_EQ(*cache.get(k), v);
  }
  cache.clear();
  EXPECT_EQ(cache.len(), 0u);
  EXPECT_EQ(cache.queue_len(), 0u);
  EXPECT_EQ(cache.get(stripe_offset(1)), nullptr);
}

// Readers look values up under the shared lock while a writer inserts,
// replaces, removes and evicts under the exclusive one. Every value names its
// key, so a reader that saw a half-moved slot would notice.
TEST(LRUCacheTable, ReadersUnderSharedLockSeeWholeEntriesWhileAWriterChurns) {
  const uint64_t seed = 0x5ea7ed;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  pw::RwLock<LRUCache<uint64_t>> table;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> hits{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 rng(seed + t);
      while (!stop.load()) {
        uint64_t key = stripe_offset(rng() % 500);
        auto guard = table.read();
        ASSERT_TRUE(guard.has_value());
        if (const uint64_t* v = (*guard)->get(key)) {
          ASSERT_EQ(*v / 1000, key) << "reader " << t;
          hits.fetch_add(1);
        }
      }
    });
  }
  std::mt19937_64 rng(seed);
  for (int step = 0; step < 40000; ++step) {
    uint64_t key = stripe_offset(rng() % 500);
    auto guard = table.write();
    ASSERT_TRUE(guard.has_value());
    switch (rng() % 3) {
      case 0:
        (*guard)->insert(key, key * 1000 + rng() % 1000);
        break;
      case 1:
        (*guard)->remove(key);
        break;
      case 2:
        (*guard)->pop_lowest_priority();
        break;
    }
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_GT(hits.load(), 0u);
}

// ---- leaf and branch views

struct Widths {
  const char* what;
  OptWidth key;
  OptWidth value;
};
const Widths kWidths[] = {
    {"variable keys and values", std::nullopt, std::nullopt},
    {"fixed keys, variable values", 8, std::nullopt},
    {"variable keys, fixed values", std::nullopt, 4},
    {"fixed keys and values", 8, 4},
};

std::vector<uint8_t> random_leaf(std::mt19937_64& rng, const Widths& w, size_t n) {
  std::set<std::vector<uint8_t>> keys;
  while (keys.size() < n) {
    std::vector<uint8_t> k(w.key ? *w.key : 1 + rng() % 6);
    for (auto& b : k) b = uint8_t(rng());
    keys.insert(k);
  }
  std::vector<std::vector<uint8_t>> values;
  std::vector<std::pair<Bytes, Bytes>> pairs;
  for (size_t i = 0; i < n; ++i) values.emplace_back(w.value ? *w.value : rng() % 9, uint8_t(i));
  size_t i = 0;
  for (auto& k : keys) pairs.emplace_back(k, values[i++]);
  size_t need = leaf_required_bytes(n, 0, w.key, w.value);
  for (auto& [k, v] : pairs) need += k.size() + v.size();
  std::vector<uint8_t> page(need + rng() % 40);
  write_leaf(page, pairs, w.key, w.value);
  return page;
}

// The once-per-leaf check must accept a leaf exactly when every entry passes
// the per-entry checks, and then give the same ranges.
TEST(SoundLeaf, AgreesWithThePerEntryChecksOnSoundAndDamagedLeaves) {
  const uint64_t seed = 0x50a4d1ea;
  std::mt19937_64 rng(seed);
  for (const auto& w : kWidths) {
    SCOPED_TRACE(::testing::Message() << w.what << ", seed " << seed);
    int accepted = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
      auto page = random_leaf(rng, w, 1 + rng() % 20);
      if (round % 3 != 0) {
        // Damage an end table entry or the count, or cut the page short.
        switch (rng() % 3) {
          case 0:
            page[2 + rng() % 2] = uint8_t(rng());
            break;
          case 1:
            page[4 + rng() % std::min<size_t>(page.size() - 4, 80)] = uint8_t(rng());
            break;
          case 2:
            page.resize(4 + rng() % (page.size() - 3));
            break;
        }
      }
      LeafAccessor leaf(page, w.key, w.value);
      bool all = true;
      for (size_t i = 0; i < leaf.num_pairs(); ++i) all = all && leaf.entry_ranges(i).has_value();
      auto sound = SoundLeaf::of(leaf);
      ASSERT_EQ(sound.has_value(), all) << "round " << round;
      if (!sound) {
        ++refused;
        continue;
      }
      ++accepted;
      ASSERT_EQ(sound->num_pairs(), leaf.num_pairs());
      for (size_t i = 0; i < leaf.num_pairs(); ++i)
        ASSERT_EQ(sound->entry_ranges(i), *leaf.entry_ranges(i))
            << "round " << round << " pair " << i;
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
  }
}

// Searches over packed fixed-width keys must answer what a search through the
// checked per-key accessor answers, damaged pages included.
TEST(FixedKeySearch, LeafAndBranchSearchesMatchTheCheckedSearch) {
  using U64 = Codec<uint64_t>;
  const uint64_t seed = 0xf1bed;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  MemPageStore store;
  auto tracker = PageTracker::new_disabled();
  for (int round = 0; round < 2000; ++round) {
    size_t n = 1 + rng() % 40;
    std::set<uint64_t> keys;
    while (keys.size() < n) keys.insert(rng() % 500);
    // A leaf of the keys.
    std::vector<std::vector<uint8_t>> stored;
    for (uint64_t k : keys) stored.push_back(testing::u64_key(k));
    std::vector<std::pair<Bytes, Bytes>> pairs;
    for (auto& k : stored) pairs.emplace_back(k, Bytes());
    std::vector<uint8_t> leaf_bytes(leaf_required_bytes(n, 8 * n, 8, 0));
    write_leaf(leaf_bytes, pairs, 8, 0);
    // A branch over the same keys.
    BranchBuilder branch_builder(store, tracker, n + 1, 8);
    for (size_t i = 0; i <= n; ++i) {
      branch_builder.push_child(PageNumber(0, uint32_t(i), 0), 0);
      if (i < n) branch_builder.push_key(stored[i]);
    }
    auto built = branch_builder.build();
    ASSERT_TRUE(built);
    std::vector<uint8_t> branch_bytes(built->memory().begin(), built->memory().end());
    if (rng() % 2) {
      leaf_bytes.resize(4 + rng() % (leaf_bytes.size() - 3));
      branch_bytes.resize(4 + rng() % (branch_bytes.size() - 3));
    }
    if (rng() % 3 == 0) branch_bytes[2] = uint8_t(rng());
    LeafAccessor leaf(leaf_bytes, 8, 0);
    BranchAccessor branch(branch_bytes, 8);
    for (int probe = 0; probe < 20; ++probe) {
      auto q = testing::u64_key(rng() % 520);
      auto plain_leaf =
          search_keys<U64>(q, leaf.num_pairs(), [&](size_t i) { return leaf.key(i); });
      ASSERT_EQ(leaf.position<U64>(q), plain_leaf) << "round " << round;
      auto plain = search_keys<U64>(q, branch.num_keys(), [&](size_t i) { return branch.key(i); });
      std::optional<std::pair<size_t, PageNumber>> want;
      if (plain) {
        if (auto child = branch.child_page(plain->first)) want = std::pair{plain->first, *child};
      }
      ASSERT_EQ(branch.child_for_key<U64>(q), want) << "round " << round;
    }
  }
}

// ---- scans that read ahead

// The test store, offering every page it has as already cached (or none),
// and counting both kinds of read.
class CachingReader final : public PageReader {
 public:
  CachingReader(std::shared_ptr<MemPageStore> store, bool offer)
      : store_(std::move(store)), offer_(offer) {}
  std::expected<PageImpl, StorageError> get_page(PageNumber page) override {
    ++reads;
    return store_->get_page(page);
  }
  std::optional<PageImpl> get_cached_page(PageNumber page) override {
    if (!offer_) return std::nullopt;
    ++peeks;
    auto got = store_->get_page(page);
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  size_t reads = 0;
  size_t peeks = 0;

 private:
  std::shared_ptr<MemPageStore> store_;
  bool offer_;
};

// What a whole scan produced: the keys, then the error that ended it.
struct ScanLog {
  std::vector<std::vector<uint8_t>> keys;
  std::vector<std::vector<uint8_t>> values;
  std::optional<std::string> error;
  friend bool operator==(const ScanLog&, const ScanLog&) = default;
};

template <typename KC>
ScanLog scan(std::optional<BtreeHeader> root, std::shared_ptr<PageReader> reader, OptWidth fv,
             Bound lo = Bound::unbounded(), Bound hi = Bound::unbounded()) {
  ScanLog log;
  BtreeCursorRange<KC> range(root ? std::optional(root->root) : std::nullopt, std::move(reader), fv,
                             std::move(lo), std::move(hi));
  for (int steps = 0; steps < 100000; ++steps) {
    auto e = range.next();
    if (!e) {
      log.error = e.error().to_string();
      break;
    }
    if (!*e) break;
    log.keys.emplace_back((*e)->key().begin(), (*e)->key().end());
    log.values.emplace_back((*e)->value().begin(), (*e)->value().end());
  }
  return log;
}

TEST(CursorReadAhead, ScansAnswerTheSameWithAndWithoutCachedNextLeaves) {
  using U64 = Codec<uint64_t>;
  const uint64_t seed = 0xa4ead;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  size_t damaged_rounds = 0;
  size_t reads_saved = 0;
  for (int round = 0; round < 150; ++round) {
    auto store = std::make_shared<MemPageStore>();
    std::map<uint64_t, std::vector<uint8_t>> model;
    size_t count = 1 + rng() % 400;
    while (model.size() < count)
      model[rng() % 2000] = std::vector<uint8_t>(rng() % 30, uint8_t(round));
    std::vector<Pair> pairs;
    for (auto& [k, v] : model) pairs.emplace_back(testing::u64_key(k), v);
    auto root =
        testing::bulk_build<U64>(*store, pairs, 8, std::nullopt, 2 + rng() % 10, 2 + rng() % 6);
    store->commit();
    bool damaged = round % 3 == 2;
    if (damaged) {
      std::vector<PageNumber> pages;
      (void)visit_all_pages(*store, root, 8, [&](const PagePath& p) {
        pages.push_back(p.back());
        return std::expected<void, StorageError>();
      });
      PageNumber victim = pages[rng() % pages.size()];
      auto raw = store->raw(victim);
      store->put(victim, testing::mutate(std::vector<uint8_t>(raw.begin(), raw.end()), rng));
    }
    uint64_t a = rng() % 2100, b = rng() % 2100;
    Bound lo = rng() % 2 ? Bound::included(testing::u64_key(std::min(a, b))) : Bound::unbounded();
    Bound hi = rng() % 2 ? Bound::excluded(testing::u64_key(std::max(a, b))) : Bound::unbounded();
    auto plain_reader = std::make_shared<CachingReader>(store, false);
    auto ahead_reader = std::make_shared<CachingReader>(store, true);
    auto plain = scan<U64>(root, plain_reader, std::nullopt, lo, hi);
    auto ahead = scan<U64>(root, ahead_reader, std::nullopt, lo, hi);
    ASSERT_EQ(ahead, plain) << "round " << round;
    if (!damaged) {
      ASSERT_FALSE(plain.error) << *plain.error;
      std::vector<std::vector<uint8_t>> want;
      for (auto& [k, v] : model) {
        if (lo.kind == Bound::Kind::Included && k < std::min(a, b)) continue;
        if (hi.kind == Bound::Kind::Excluded && k >= std::max(a, b)) continue;
        want.push_back(v);
      }
      ASSERT_EQ(plain.values, want) << "round " << round;
      // Peeks never add reads; leaves they found are not read again.
      EXPECT_LE(ahead_reader->reads, plain_reader->reads) << "round " << round;
      reads_saved += plain_reader->reads - ahead_reader->reads;
    } else {
      ++damaged_rounds;
    }
  }
  EXPECT_GT(damaged_rounds, 0u);
  EXPECT_GT(reads_saved, 0u);
}

}  // namespace
}  // namespace velk
