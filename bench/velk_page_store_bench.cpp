// The hot operations of the store's lower layer: page allocation in one
// region, key comparison and decoding, page-number sets, slot checksums.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "tree_store/page_store/base.h"
#include "tree_store/page_store/buddy_allocator.h"
#include "tree_store/page_store/header.h"
#include "velk/types.h"

namespace velk {
namespace {

// A full-size region (2^20 pages) with every other order-0 page taken.
BuddyAllocator fragmented_region() {
  BuddyAllocator a(1 << 20, 1 << 20);
  // Takes pages 0, 2, 4 up to 65534, so each free odd page there has a taken buddy and cannot
  // merge into a larger block.
  for (uint32_t i = 0; i < (1 << 16); i += 2) (void)a.record_alloc(i, 0);
  return a;
}

void BM_BuddyAllocFree(benchmark::State& state) {
  BuddyAllocator a = fragmented_region();
  // Order 4 is a run of 16 pages, which the alternating pages below 65536 cannot supply.
  uint8_t order = static_cast<uint8_t>(state.range(0));
  for (auto _ : state) {
    auto p = a.alloc(order);
    benchmark::DoNotOptimize(p);
    // Freeing inside the timed loop restores the occupancy for the next pass; without it the
    // region would fill up as iterations add up.
    a.free(*p, order);
  }
}
BENCHMARK(BM_BuddyAllocFree)->Arg(0)->Arg(4);

void BM_BuddyAllocLowest(benchmark::State& state) {
  BuddyAllocator a = fragmented_region();
  for (auto _ : state) {
    auto p = a.alloc_lowest(0);
    benchmark::DoNotOptimize(p);
    a.free(*p, 0);
  }
}
BENCHMARK(BM_BuddyAllocLowest);

void BM_TextKeyCompare(benchmark::State& state) {
  std::vector<std::string> keys;
  // The fixed seed gives the same keys on every run.
  std::mt19937_64 rng(1);
  for (int i = 0; i < 1024; ++i)
    keys.push_back("/Users/someone/Documents/" + std::to_string(rng()));
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index, so at i = 1023 the last key meets keys[0]. Both keys share a
    // 25-byte prefix and differ only in their digits.
    auto c = Codec<std::string_view>::compare(pw::as_bytes(keys[i & 1023]),
                                              pw::as_bytes(keys[(i + 1) & 1023]));
    benchmark::DoNotOptimize(c);
    ++i;
  }
}
BENCHMARK(BM_TextKeyCompare);

void BM_PendingTupleDecode(benchmark::State& state) {
  // Encoded once outside the loop, so only decoding is timed.
  auto bytes = as_bytes(std::tuple<uint64_t, int64_t, uint32_t>{1, -2, 3});
  for (auto _ : state) {
    auto v = Codec<std::tuple<uint64_t, int64_t, uint32_t>>::from_bytes(bytes);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_PendingTupleDecode);

void BM_PageNumberSetInsert(benchmark::State& state) {
  for (auto _ : state) {
    PageNumberSet set;
    set.reserve(4096);
    // Splits i into distinct pairs: 2049 gives (2, 1), so no insert meets a duplicate.
    for (uint32_t i = 0; i < 4096; ++i) set.insert(PageNumber(i >> 10, i & 1023, 0));
    benchmark::DoNotOptimize(set.size());
  }
  // Reports throughput per insert, not per filled set.
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_PageNumberSetInsert);

void BM_CommitSlotEncode(benchmark::State& state) {
  TransactionHeader slot;
  slot.data_root = BtreeHeader{PageNumber(0, 5, 0), 7, 100};
  slot.transaction_id = 42;
  for (auto _ : state) {
    auto bytes = slot.to_bytes();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_CommitSlotEncode);

}  // namespace
}  // namespace velk
BENCHMARK_MAIN();
