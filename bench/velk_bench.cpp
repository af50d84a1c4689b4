// The page store's first benchmarks: page reads through the cache (warm and
// cold), the latency of a small durable commit with its sync count, and bulk
// write throughput.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "support/test_backends.h"
#include "tree_store/page_store/file_backend.h"
#include "tree_store/page_store/page_manager.h"

namespace {

using velk::testing::FaultInjectingBackend;

constexpr uint32_t kPage = 4096;

// A file in the temporary folder, removed when done.
struct TempFile {
  std::string path;
  TempFile() {
    char name[] = "/tmp/velk-bench-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    path = name;
  }
  ~TempFile() { ::unlink(path.c_str()); }
  std::unique_ptr<velk::StorageBackend> open() const {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) std::abort();
    return velk::FileBackend::from_file(fd);
  }
};

std::unique_ptr<velk::PagedCachedFile> cache_over_file(const TempFile& file, uint64_t pages,
                                                       size_t budget) {
  auto backend = file.open();
  std::vector<uint8_t> page(kPage, 0x5A);
  if (!backend->set_len(pages * kPage)) std::abort();
  for (uint64_t p = 0; p < pages; ++p)
    if (!backend->write(p * kPage, page)) std::abort();
  return std::make_unique<velk::PagedCachedFile>(std::move(backend), kPage, budget);
}

// Every page is in the read cache: a hit is a lookup and a reference count.
void BM_CacheReadWarm(benchmark::State& state) {
  TempFile file;
  constexpr uint64_t kPages = 1024;  // 4 MiB inside an 8 MiB budget
  auto cache = cache_over_file(file, kPages, size_t(8) << 20);
  for (uint64_t p = 0; p < kPages; ++p) (void)cache->read(p * kPage, kPage, true);
  uint64_t p = 0;
  for (auto _ : state) {
    auto bytes = cache->read((p++ % kPages) * kPage, kPage, true);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheReadWarm);

// Random reads over 64 MiB through a 1 MiB budget: nearly every read misses
// our cache and goes to the file (the system's page cache stays warm).
void BM_CacheReadCold(benchmark::State& state) {
  TempFile file;
  constexpr uint64_t kPages = 16384;
  auto cache = cache_over_file(file, kPages, size_t(1) << 20);
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    auto bytes = cache->read((rng() % kPages) * kPage, kPage, true);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_CacheReadCold);

std::shared_ptr<velk::TransactionalMemory> open_database(std::unique_ptr<velk::StorageBackend> b) {
  auto mem = velk::TransactionalMemory::create(std::move(b), {});
  if (!mem) std::abort();
  (*mem)->install_allocators(velk::Allocators((*mem)->get_layout()));
  return *mem;
}

// Two pages written and committed durably per iteration; arg 1 = two-phase.
void BM_DurableCommitSmall(benchmark::State& state) {
  TempFile file;
  auto backend = std::make_unique<FaultInjectingBackend>(file.open());
  auto counters = backend->counters();
  auto mem = open_database(std::move(backend));
  bool two_phase = state.range(0) != 0;
  velk::PageAllocator allocator(mem, false);
  auto tracker = velk::PageTracker::new_disabled();
  std::vector<velk::PageNumber> previous;
  uint64_t id = 1;
  uint64_t syncs_before = counters->syncs.load();
  for (auto _ : state) {
    std::vector<velk::PageNumber> written;
    for (int i = 0; i < 2; ++i) {
      auto page = allocator.allocate(kPage, *tracker);
      if (!page) std::abort();
      auto bytes = page->memory_mut();
      std::fill(bytes.begin(), bytes.end(), uint8_t(id));
      written.push_back(page->get_page_number());
    }
    for (auto p : previous) mem->free_helper(p, *tracker);
    (void)allocator.take_allocated_since_commit();
    auto root = velk::BtreeHeader{written[0], id, id};
    if (!mem->commit(root, std::nullopt, id++, two_phase, velk::ShrinkPolicy::Never)) std::abort();
    previous = written;
  }
  state.counters["syncs_per_commit"] =
      double(counters->syncs.load() - syncs_before) / double(state.iterations());
}
BENCHMARK(BM_DurableCommitSmall)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 16 MiB of new pages written and committed (one-phase) per iteration.
void BM_BulkWrite(benchmark::State& state) {
  TempFile file;
  auto mem = open_database(file.open());
  velk::PageAllocator allocator(mem, false);
  auto tracker = velk::PageTracker::new_disabled();
  constexpr int kPages = 4096;
  uint64_t id = 1;
  for (auto _ : state) {
    std::vector<velk::PageNumber> written;
    written.reserve(kPages);
    for (int i = 0; i < kPages; ++i) {
      auto page = allocator.allocate(kPage, *tracker);
      if (!page) std::abort();
      auto bytes = page->memory_mut();
      std::fill(bytes.begin(), bytes.end(), uint8_t(i));
      written.push_back(page->get_page_number());
    }
    (void)allocator.take_allocated_since_commit();
    if (!mem->commit(std::nullopt, std::nullopt, id++, false, velk::ShrinkPolicy::Never))
      std::abort();
    state.PauseTiming();
    for (auto p : written) mem->free_helper(p, *tracker);
    if (!mem->commit(std::nullopt, std::nullopt, id++, false, velk::ShrinkPolicy::Never))
      std::abort();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kPages) * kPage);
}
BENCHMARK(BM_BulkWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
