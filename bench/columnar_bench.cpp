// The indexing arena's hash map against std::unordered_map on term-like keys,
// and the fast-field road of the content index: writing the "relative" path
// column of a segment and reading every path back by document id.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessivo/arena/arena_hash_map.h"
#include "tessivo/columnar/columnar_reader.h"
#include "tessivo/columnar/columnar_writer.h"
#include "tessivo/common/writer.h"

namespace {

// Times two pairs of operations on data from fixed seeds, so that runs can be compared: counting
// string keys in a hash map, and storing a string column or reading it back. The two counting
// benchmarks draw keys and order from the same seeds, so both maps see the same sequence of
// increments. The two column benchmarks share write_paths, which one times whole and the other
// calls once in its untimed setup.
std::vector<std::string> make_keys(size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string k(4 + rng() % 12, 'a');
    for (auto& c : k) c = char('a' + rng() % 26);
    keys.push_back(std::move(k));
  }
  return keys;
}

// The running number i makes each path distinct, so a column of n paths holds n different strings;
// only the folder repeats, among 200 values.
std::vector<std::string> make_paths(size_t n) {
  std::mt19937_64 rng(7);
  std::vector<std::string> paths;
  paths.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    paths.push_back("home/user/projects/p" + std::to_string(rng() % 200) + "/src/file_" +
                    std::to_string(i) + ".txt");
  }
  return paths;
}

// Counts occurrences of 1M keys drawn from 100k distinct ones.
void BM_ArenaHashMapCount(benchmark::State& state) {
  const auto keys = make_keys(100'000);
  std::mt19937 rng(1);
  std::vector<uint32_t> order(1'000'000);
  for (auto& o : order) o = rng() % keys.size();
  for (auto _ : state) {
    // A new map for each iteration keeps counts from carrying over, and puts growth beyond the
    // initial 1024 in the measured time.
    tessivo::arena::ArenaHashMap map = tessivo::arena::ArenaHashMap::with_capacity(1024);
    for (uint32_t i : order) {
      // The callback gets an empty optional for a key not yet present: the first sighting stores 0
      // + 1 = 1, the second 1 + 1 = 2.
      map.mutate_or_create<uint32_t>(tessivo::arena::as_bytes(keys[i]),
                                     [](std::optional<uint32_t> v) { return v.value_or(0) + 1; });
    }
    benchmark::DoNotOptimize(map.len());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * order.size()));
}
BENCHMARK(BM_ArenaHashMapCount)->Unit(benchmark::kMillisecond);

void BM_StdUnorderedMapCount(benchmark::State& state) {
  const auto keys = make_keys(100'000);
  // Keep this seed and the one in make_keys equal for both maps, or they no longer count the same
  // sequence.
  std::mt19937 rng(1);
  std::vector<uint32_t> order(1'000'000);
  for (auto& o : order) o = rng() % keys.size();
  for (auto _ : state) {
    std::unordered_map<std::string, uint32_t> map;
    map.reserve(1024);
    for (uint32_t i : order) ++map[keys[i]];
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * order.size()));
}
BENCHMARK(BM_StdUnorderedMapCount)->Unit(benchmark::kMillisecond);

std::vector<uint8_t> write_paths(const std::vector<std::string>& paths) {
  tessivo::columnar::ColumnarWriter w;
  for (uint32_t d = 0; d < paths.size(); ++d) w.record_str(d, "relative", paths[d]);
  std::vector<uint8_t> out;
  tessivo::VecWriter sink(out);
  // Document ids run from 0 to paths.size() - 1, so this row count covers each recorded value. A
  // failed write aborts instead of returning a partial buffer.
  if (!w.serialize(uint32_t(paths.size()), sink)) std::abort();
  return out;
}

void BM_WriteRelativeColumn(benchmark::State& state) {
  const auto paths = make_paths(size_t(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) bytes = write_paths(paths).size();
  state.counters["file_bytes"] = double(bytes);
  state.SetItemsProcessed(int64_t(state.iterations() * paths.size()));
}
BENCHMARK(BM_WriteRelativeColumn)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ReadRelativeByDoc(benchmark::State& state) {
  const auto paths = make_paths(size_t(state.range(0)));
  auto reader =
      tessivo::columnar::ColumnarReader::open(tessivo::FileSlice(write_paths(paths))).value();
  const auto column = reader.read_columns("relative")
                          .value()[0]
                          .open()
                          .value()
                          .as<tessivo::columnar::StrColumn>()
                          .value();
  std::string text;
  for (auto _ : state) {
    size_t total = 0;
    for (uint32_t d = 0; d < paths.size(); ++d) {
      // write_paths records one value per document, so the first ordinal is the whole answer; the
      // text is then looked up by that ordinal.
      const auto ord = column.term_ords(d).next();
      if (ord && column.ord_to_str(*ord, text).value()) total += text.size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * paths.size()));
}
BENCHMARK(BM_ReadRelativeByDoc)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
