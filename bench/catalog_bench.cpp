// Catalogue blocks: encode and decode throughput (records per second), the
// cost of building a 1M-record index from names (15% Chinese), the memory
// a record costs on average, pool included, and the preparation of the
// records of a folder's names as the crawl's reading threads make them.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/catalogue/block.h"
#include "core/catalogue/snapshot.h"
#include "core/text/normalize.h"
#include "scan_tree.h"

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

// A folder of the deep scan tree: a parent path of 24 levels (about 500
// bytes, 30% of its components Chinese, some capitalised) and 4096 names
// like those of the tree, prepared one after the other as a reading thread
// of the crawl prepares the records of a listed folder. Argument 0: the
// names in Chinese per hundred.
void BM_PrepareNamesOfADeepFolder(benchmark::State& state) {
  pw::bench::TreeShape shape = pw::bench::kDeepTree;
  shape.han_percent = static_cast<unsigned>(state.range(0));
  std::mt19937 rng(20261228);
  const auto name = [&](size_t unique) { return pw::bench::tree_name(rng, unique, shape); };
  std::string relative;
  for (size_t level = 0; level < 24; ++level) {
    if (!relative.empty()) relative += '/';
    relative += name(100'000 + level);
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < 4096; ++i) names.push_back(name(i) + pw::bench::tree_extension(rng));
  const std::string normalized = pw::core::normalize(relative);
  const pw::core::PreparedParent parent(relative, normalized);
  std::string strings;
  std::vector<pw::core::PreparedRecord> prepared;
  for (auto _ : state) {
    strings.clear();
    prepared.clear();
    for (const std::string& n : names)
      if (auto record = Block::prepare_name(strings, parent, n, 1234, FileTime{1'700'000'000, 0}))
        prepared.push_back(*record);
    benchmark::DoNotOptimize(strings.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
  state.counters["string_bytes_per_name"] = static_cast<double>(strings.size()) / names.size();
}
BENCHMARK(BM_PrepareNamesOfADeepFolder)->Arg(0)->Arg(30)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
