// Catalogue blocks: encode and decode throughput (records per second), the
// cost of building a 1M-record index from names (15% Chinese), and the memory
// a record costs on average, pool included.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/catalogue/block.h"
#include "core/catalogue/snapshot.h"

namespace {

using pw::core::Block;
using pw::core::FileTime;
using pw::core::Index;

// Realistic relative paths: a few levels of folders, mixed-case ASCII names
// with common extensions, and 15% of names in Chinese.
std::vector<std::string> corpus(size_t n, unsigned seed) {
  static const char* const folders[] = {"Documents", "Projects", "src",  "Photos", "2024",
                                        "Music",     "Archive",  "docs", "build",  "Downloads"};
  static const char* const words[] = {"report",  "Notes",   "IMG",    "draft", "final",  "data",
                                      "invoice", "Meeting", "backup", "scan",  "readme", "test"};
  static const char* const han[] = {"项目", "报告", "会议", "记录", "照片", "合同",
                                    "發票", "週報", "数据", "行程", "重要", "音乐"};
  static const char* const extensions[] = {".pdf", ".docx", ".JPG", ".txt",  ".cpp",
                                           ".mp3", ".zip",  ".png", ".xlsx", ""};
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string path;
    for (size_t d = 0, depth = 1 + rng() % 4; d < depth; ++d) {
      path += folders[rng() % std::size(folders)];
      path += '/';
    }
    if (rng() % 100 < 15) {
      path += han[rng() % std::size(han)];
      path += han[rng() % std::size(han)];
    } else {
      path += words[rng() % std::size(words)];
      path += '_';
    }
    path += std::to_string(rng() % 1000);
    path += extensions[rng() % std::size(extensions)];
    out.push_back(std::move(path));
  }
  return out;
}

Block full_block() {
  Block block;
  for (const auto& path : corpus(pw::core::kBlockRecords, 1))
    (void)block.push(path, 1234, FileTime{1'700'000'000, 0});
  return block;
}

void BM_EncodeBlock(benchmark::State& state) {
  Block block = full_block();
  size_t bytes = 0;
  for (auto _ : state) {
    auto stored = block.encode();
    bytes = stored.size();
    benchmark::DoNotOptimize(stored.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * block.size()));
  state.counters["stored_bytes_per_record"] = static_cast<double>(bytes) / block.size();
}
BENCHMARK(BM_EncodeBlock);

void BM_DecodeBlock(benchmark::State& state) {
  Block block = full_block();
  auto stored = block.encode();
  for (auto _ : state) {
    auto decoded = Block::decode(stored);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded->pool().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_DecodeBlock);

void BM_BuildIndex1M(benchmark::State& state) {
  const auto paths = corpus(1'000'000, 2);
  double per_record = 0;
  size_t path_bytes = 0;
  for (const auto& path : paths) path_bytes += path.size();
  for (auto _ : state) {
    Index index;
    for (const auto& path : paths) (void)index.push(path, 4096, FileTime{1'700'000'000, 0});
    state.PauseTiming();
    size_t memory = 0;
    for (size_t k = 0; k < index.block_count(); ++k) memory += index.block(k).memory_bytes();
    per_record = static_cast<double>(memory) / static_cast<double>(index.count());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
  state.counters["bytes_per_record"] = per_record;
  state.counters["path_bytes_per_record"] = static_cast<double>(path_bytes) / paths.size();
}
BENCHMARK(BM_BuildIndex1M)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
