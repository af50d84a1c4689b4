// Removing every entry of a page-list tree (as the commit does with the
// freed-page lists): one extract-if walk with removals batched per leaf
// against one single-key removal per entry. Trees of 100,000 entries with
// 42-byte page lists, built bottom-up and committed before each run.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "btree_test_util.h"
#include "system_types.h"
#include "tree_store/btree_extract_if.h"
#include "tree_store/btree_mutator.h"

namespace {

using namespace velk;
using namespace velk::testing;
using Key = Codec<TransactionIdWithPagination>;

constexpr size_t kEntries = 100'000;

// Entry i gets the key (i / 4, i % 4), so four consecutive entries share a first component: i = 7
// gives (1, 3), i = 8 gives (2, 0), and the first component ends at 24,999. No key repeats.
std::vector<Pair> page_list_pairs() {
  std::vector<Pair> pairs;
  pairs.reserve(kEntries);
  for (uint64_t i = 0; i < kEntries; ++i) {
    std::vector<uint8_t> key;
    Key::encode(TransactionIdWithPagination{i / 4, i % 4}, key);
    // The fill byte is i cut to 8 bits, so it wraps: entry 256 holds zeros again.
    pairs.emplace_back(std::move(key), std::vector<uint8_t>(42, uint8_t(i)));
  }
  return pairs;
}

// One benchmark run's tree with the state its removals write to. The extract-if walk hands over
// txn_freed, the single-key removals hand over freed. An empty root means no entries are left,
// which both benchmarks check.
struct Tree {
  MemPageStore store{4096};
  std::optional<BtreeHeader> root;
  std::vector<PageNumber> freed;
  std::shared_ptr<PageTracker> tracker = PageTracker::new_disabled();
  std::shared_ptr<pw::Mutex<std::vector<PageNumber>>> txn_freed =
      std::make_shared<pw::Mutex<std::vector<PageNumber>>>();

  explicit Tree(const std::vector<Pair>& pairs) {
    root = bulk_build<Key>(store, pairs, 16, std::nullopt);
    store.commit();
  }
};

void BM_ExtractIfAll(benchmark::State& state) {
  auto pairs = page_list_pairs();
  for (auto _ : state) {
    state.PauseTiming();
    auto tree = std::make_unique<Tree>(pairs);
    state.ResumeTiming();
    {
      // The inner block destroys e before tree->root is tested, so the work of its destructor is
      // timed and done by then.
      BtreeExtractIf e(RangeMut(CursorTree(tree->root, tree->store, tree->tracker, tree->txn_freed),
                                Bound::unbounded(), Bound::unbounded()),
                       [](TransactionIdWithPagination, PageList) { return true; });
      for (;;) {
        auto next = e.next();
        // A failed step and the end of the range both leave the loop.
        if (!next || !*next) break;
        benchmark::DoNotOptimize((*next)->value.bytes().data());
      }
    }
    if (tree->root) state.SkipWithError("entries left");
    state.PauseTiming();
    // Freeing the store happens with the timer paused; it must run again before the iteration
    // ends.
    tree.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ExtractIfAll)->Unit(benchmark::kMillisecond);

void BM_RemoveEachKey(benchmark::State& state) {
  auto pairs = page_list_pairs();
  for (auto _ : state) {
    state.PauseTiming();
    auto tree = std::make_unique<Tree>(pairs);
    state.ResumeTiming();
    for (const auto& [key, value] : pairs) {
      // A new helper per key starts from the current tree->root, so its construction counts
      // towards each removal.
      MutateHelper helper(tree->root, tree->store, tree->freed, tree->tracker,
                          TreeDescriptor::of<Key>(std::nullopt));
      auto removed = helper.delete_key(key, true);
      benchmark::DoNotOptimize(removed);
    }
    if (tree->root) state.SkipWithError("entries left");
    state.PauseTiming();
    tree.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_RemoveEachKey)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
