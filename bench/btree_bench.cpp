// B-tree reads over a million pairs (u64 keys, 16-byte values) held in an
// in-memory page store, so every page is warm: point look-ups and full range
// scans from either end.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "btree_test_util.h"
#include "tree_store/btree.h"
#include "tree_store/btree_cursor.h"

namespace velk {
namespace {

using U64 = Codec<uint64_t>;
constexpr uint64_t kPairs = 1'000'000;

struct Tree {
  std::shared_ptr<testing::MemPageStore> store = std::make_shared<testing::MemPageStore>(4096);
  std::optional<BtreeHeader> root;
};

// Keys 0, 2, 4, ... so that odd keys miss.
const Tree& tree() {
  static const Tree* t = [] {
    auto* out = new Tree;
    std::vector<testing::Pair> pairs;
    pairs.reserve(kPairs);
    for (uint64_t i = 0; i < kPairs; ++i)
      pairs.emplace_back(testing::u64_key(2 * i), std::vector<uint8_t>(16, uint8_t(i)));
    out->root = testing::bulk_build<U64>(*out->store, pairs, 8, 16);
    return out;
  }();
  return *t;
}

void BM_PointLookup(benchmark::State& state) {
  const Tree& t = tree();
  Btree<U64> btree(t.root, t.store, 16);
  std::mt19937_64 rng(42);
  std::vector<std::vector<uint8_t>> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back(testing::u64_key(rng() % (2 * kPairs)));
  size_t i = 0;
  for (auto _ : state) {
    auto g = btree.get(keys[i++ & 4095]);
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointLookup);

void BM_RangeScan(benchmark::State& state) {
  const Tree& t = tree();
  bool backward = state.range(0) != 0;
  uint64_t pairs = 0;
  for (auto _ : state) {
    BtreeCursorRange<U64> range(t.root->root, t.store, 16);
    for (;;) {
      auto e = backward ? range.next_back() : range.next();
      if (!e || !*e) break;
      benchmark::DoNotOptimize((*e)->value().data());
      ++pairs;
    }
  }
  state.SetItemsProcessed(int64_t(pairs));
}
BENCHMARK(BM_RangeScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk
BENCHMARK_MAIN();
