// Random inserts, overwrites (also in place) and removals on writable trees of the store's key
// and value kinds, checked against std::map: the answer of every operation,
// the length and the touched key after every step, the whole content and the
// tree's shape every few steps, and at every simulated commit the
// checksums (all placeholders replaced, every page verifying) and the page
// accounting (each page reachable or released exactly once). Runs over the
// in-memory test page store and over the real page store of a database file.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

#include "btree_mut_fixture.h"
#include "support/test_backends.h"
#include "tree_store/btree_mut.h"
#include "tree_store/page_adapters.h"

namespace velk {
namespace {

using testing::MutTree;
using testing::walk_shape;
using Blob = std::vector<uint8_t>;
using Rng = std::mt19937_64;

template <typename KC>
struct KeyLess {
  bool operator()(const Blob& a, const Blob& b) const { return KC::compare(a, b) < 0; }
};

struct Kind {
  std::function<Blob(Rng&)> key;
  std::function<Blob(Rng&, uint32_t page_size)> value;
};

Blob random_text(Rng& rng, size_t max_len) {
  // A small alphabet with a multi-byte letter, so that keys share prefixes
  // and separators cut between UTF-8 sequences.
  static const char* letters[] = {"a", "b", "c", "d", "\xc3\xa9", "z"};
  size_t len = 1 + rng() % max_len;
  Blob out;
  for (size_t i = 0; i < len; ++i) {
    const char* l = letters[rng() % 6];
    out.insert(out.end(), l, l + std::strlen(l));
  }
  return out;
}

Blob random_bytes(Rng& rng, size_t len) {
  Blob out(len);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

// Mostly short values, now and then one larger than a page.
Blob variable_value(Rng& rng, uint32_t page_size) {
  if (rng() % 50 == 0) return random_bytes(rng, page_size + rng() % (2 * page_size));
  return random_bytes(rng, rng() % 60);
}

Blob text_key(Rng& rng) { return random_text(rng, rng() % 40 == 0 ? 120 : 4); }

Blob u64_key(Rng& rng) {
  Blob k(8);
  pw::store_le<uint64_t>(k.data(), rng() % 3000);
  return k;
}

// The writable tree over the test page store. Released committed pages stay
// in the store, so every page it holds is reachable or released.
template <typename KC>
struct MemHarness {
  MemHarness(uint32_t page_size, OptWidth fixed_value) : t(page_size, fixed_value) {}
  BtreeMut<KC>& tree() { return t.tree; }
  PageReader& pages() { return *t.store; }
  std::vector<PageNumber> take_freed() { return std::exchange(*t.freed->lock_or_fault(), {}); }
  // What the store holds, counted as `units` counts a page: here, pages.
  uint64_t held_units() { return t.store->page_count(); }
  static uint64_t units(PageNumber) { return 1; }
  void commit() { t.store->commit(); }

  MutTree<KC> t;
};

// The writable tree over a database file's page store (in memory), through
// the page allocator of one long write "transaction" that commits its roots.
template <typename KC>
struct StoreHarness {
  StoreHarness(uint32_t page_size, OptWidth fixed_value) {
    TransactionalMemory::Options options;
    options.page_size = page_size;
    auto created = TransactionalMemory::create(std::make_unique<testing::CrashBackend>(), options);
    PW_ASSERT(created.has_value());
    mem = *created;
    mem->install_allocators(Allocators(mem->get_layout()));
    writer = std::make_shared<AllocatorPageWriter>(PageAllocator(mem, false));
    tree_.emplace(std::nullopt, writer, fixed_value, tracker, freed);
  }
  BtreeMut<KC>& tree() { return *tree_; }
  PageReader& pages() { return *writer; }
  std::vector<PageNumber> take_freed() { return std::exchange(*freed->lock_or_fault(), {}); }
  uint64_t held_units() {
    auto n = mem->count_allocated_pages();
    PW_ASSERT(n.has_value());
    return *n;
  }
  static uint64_t units(PageNumber p) { return uint64_t(1) << p.page_order; }
  void commit() {
    auto done =
        mem->commit(tree_->get_root(), std::nullopt, ++transaction, true, ShrinkPolicy::Never);
    ASSERT_TRUE(done.has_value()) << done.error().text();
    (void)writer->allocator().take_allocated_since_commit();
    (void)tracker->reset();
  }

  std::shared_ptr<TransactionalMemory> mem;
  std::shared_ptr<AllocatorPageWriter> writer;
  std::shared_ptr<PageTracker> tracker = PageTracker::new_tracking();
  std::shared_ptr<SharedFreedPages> freed = std::make_shared<SharedFreedPages>();
  std::optional<BtreeMut<KC>> tree_;
  uint64_t transaction = 0;
};

template <typename KC, template <typename> class Harness = MemHarness>
void run_model(uint32_t page_size, OptWidth fixed_value, const Kind& kind, size_t ops,
               uint64_t seed) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed << " page size " << page_size);
  Rng rng(seed);
  Harness<KC> h(page_size, fixed_value);
  BtreeMut<KC>& tree = h.tree();
  std::map<Blob, Blob, KeyLess<KC>> model;
  std::set<PageNumber> released;
  uint64_t released_units = 0;
  size_t next_commit = 50 + rng() % 300;

  auto check_all = [&](bool committed) {
    auto shape = walk_shape(h.pages(), tree.get_root(), tree.descriptor());
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(shape.pairs.size(), model.size());
    size_t i = 0;
    for (auto& [k, v] : model) {
      ASSERT_EQ(shape.pairs[i].first, k) << "pair " << i;
      ASSERT_EQ(shape.pairs[i].second, v) << "pair " << i;
      ++i;
    }
    if (!committed) return;
    EXPECT_EQ(shape.placeholders, 0u);
    uint64_t reachable_units = 0;
    for (PageNumber p : shape.pages) {
      ASSERT_FALSE(released.contains(p)) << "reachable and released";
      reachable_units += h.units(p);
    }
    // Every page the store holds is in the tree or released.
    ASSERT_EQ(h.held_units(), reachable_units + released_units);
  };

  for (size_t step = 0; step < ops; ++step) {
    SCOPED_TRACE(::testing::Message() << "step " << step);
    unsigned dice = rng() % 100;
    Blob key;
    if (!model.empty() && rng() % 3 == 0) {
      auto it = model.lower_bound(kind.key(rng));
      if (it == model.end()) it = model.begin();
      key = it->first;
    } else {
      key = kind.key(rng);
    }
    auto expected = model.find(key);
    if (dice < 6 && expected != model.end()) {
      // Make the key's path the transaction's own, then overwrite the value
      // where it lies with one no longer than the stored one.
      auto stored = tree.force_uncommitted(key, Blob{});
      ASSERT_TRUE(stored.has_value()) << stored.error().text();
      ASSERT_EQ(*stored, expected->second);
      Blob value = kind.value(rng, page_size);
      value.resize(std::min(value.size(), stored->size()));
      auto done = tree.insert_inplace(key, value);
      ASSERT_TRUE(done.has_value()) << done.error().text();
      expected->second = value;
    } else if (dice < 60) {
      Blob value = kind.value(rng, page_size);
      auto old = tree.insert(key, value);
      ASSERT_TRUE(old.has_value()) << old.error().text();
      ASSERT_EQ(old->has_value(), expected != model.end());
      if (*old) {
        ASSERT_EQ(Blob((*old)->bytes().begin(), (*old)->bytes().end()), expected->second);
      }
      model[key] = value;
    } else {
      auto old = tree.remove(key);
      ASSERT_TRUE(old.has_value()) << old.error().text();
      ASSERT_EQ(old->has_value(), expected != model.end());
      if (*old) {
        ASSERT_EQ(Blob((*old)->bytes().begin(), (*old)->bytes().end()), expected->second);
        model.erase(expected);
      }
    }
    ASSERT_EQ(tree.len(), model.size());
    auto got = tree.get(key);
    ASSERT_TRUE(got.has_value());
    auto now = model.find(key);
    ASSERT_EQ(got->has_value(), now != model.end());
    if (*got) {
      ASSERT_EQ(Blob((*got)->bytes().begin(), (*got)->bytes().end()), now->second);
    }
    got->reset();

    if (step % 16 == 0) {
      check_all(false);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    if (step == next_commit || step + 1 == ops) {
      next_commit = step + 50 + rng() % 300;
      auto root = tree.finalize_dirty_checksums();
      ASSERT_TRUE(root.has_value()) << root.error().text();
      auto ok = tree.verify_checksum();
      ASSERT_TRUE(ok.has_value() && *ok);
      for (PageNumber p : h.take_freed()) {
        ASSERT_TRUE(released.insert(p).second) << "released twice";
        released_units += h.units(p);
      }
      check_all(true);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      h.commit();
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
  }
  EXPECT_FALSE(tree.poisoned());
}

struct Case {
  const char* name;
  uint32_t page_size;
  size_t ops;
  uint64_t seed;
};

// Every kind at both page sizes; the seed is printed with any failure.
const Case kCases[] = {
    {"small pages", 512, 20000, 0x5eed0001},
    {"default pages", 4096, 20000, 0x5eed0002},
};

TEST(BtreeMutModel, TextToText) {
  Kind kind{text_key, variable_value};
  for (const auto& c : kCases)
    run_model<Codec<std::string_view>>(c.page_size, std::nullopt, kind, c.ops, c.seed);
}

TEST(BtreeMutModel, TextToFixedTuple) {
  Kind kind{text_key, [](Rng& rng, uint32_t) { return random_bytes(rng, 20); }};
  for (const auto& c : kCases)
    run_model<Codec<std::string_view>>(c.page_size, 20, kind, c.ops, c.seed + 10);
}

TEST(BtreeMutModel, ByteToU64) {
  Kind kind{[](Rng& rng) { return Blob{uint8_t(rng())}; },
            [](Rng& rng, uint32_t) { return random_bytes(rng, 8); }};
  for (const auto& c : kCases) run_model<Codec<uint8_t>>(c.page_size, 8, kind, c.ops, c.seed + 20);
}

TEST(BtreeMutModel, U64ToBytes) {
  Kind kind{u64_key, variable_value};
  for (const auto& c : kCases)
    run_model<Codec<uint64_t>>(c.page_size, std::nullopt, kind, c.ops, c.seed + 30);
}

// The same operations over a database file's page store, whose page cache
// refuses to hand out a page for writing while a read handle shares it.
TEST(BtreeMutModel, OverTheDatabasePageStore) {
  Kind text{text_key, variable_value};
  Kind u64{u64_key, variable_value};
  for (const auto& c : kCases) {
    run_model<Codec<std::string_view>, StoreHarness>(c.page_size, std::nullopt, text, 4000,
                                                     c.seed + 40);
    run_model<Codec<uint64_t>, StoreHarness>(c.page_size, std::nullopt, u64, 4000, c.seed + 50);
  }
}

}  // namespace
}  // namespace velk
