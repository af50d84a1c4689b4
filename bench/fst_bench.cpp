// The FST term dictionary against a sorted vector with binary search, over a
// million file paths: build throughput (keys per second) and exact lookups.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tessivo/fst/builder.h"
#include "tessivo/fst/fst.h"

namespace {

using tessivo::fst::Builder;
using tessivo::fst::Fst;
using tessivo::fst::VectorSink;

// A million distinct, sorted paths shaped like a home folder: shared folder
// prefixes, repeated file names and extensions.
const std::vector<std::string>& paths() {
  static const std::vector<std::string> all = [] {
    std::mt19937_64 rng(7);
    const char* tops[] = {"/home/ana/Documents", "/home/ana/Pictures/2024", "/home/ana/src/parrow",
                          "/srv/share/projects", "/mnt/usb/backup"};
    const char* names[] = {"report", "notes", "IMG", "main", "index", "draft", "budget", "scan"};
    const char* exts[] = {".pdf", ".txt", ".jpg", ".cpp", ".h", ".md", ".xlsx", ".png"};
    std::vector<std::string> out;
    out.reserve(1'000'000);
    // Top up after removing duplicates until exactly a million remain.
    while (out.size() < 1'000'000) {
      while (out.size() < 1'000'000) {
        out.push_back(fmt::format("{}/{}/{}-{}{}", tops[rng() % 5], rng() % 2000, names[rng() % 8],
                                  rng() % 100000, exts[rng() % 8]));
      }
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
  }();
  return all;
}

std::vector<uint8_t> build_bytes() {
  std::vector<uint8_t> out;
  VectorSink sink(out);
  Builder b(sink);
  uint64_t ord = 0;
  for (const auto& p : paths()) {
    (void)b.insert({reinterpret_cast<const uint8_t*>(p.data()), p.size()}, ord++);
  }
  (void)b.finish();
  return out;
}

void BM_FstBuild(benchmark::State& state) {
  const auto& keys = paths();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = build_bytes();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * keys.size()));
  state.counters["fst_bytes"] = double(bytes);
}
BENCHMARK(BM_FstBuild)->Unit(benchmark::kMillisecond);

void BM_SortedVectorBuild(benchmark::State& state) {
  const auto& keys = paths();
  for (auto _ : state) {
    std::vector<std::string> copy(keys.begin(), keys.end());
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * keys.size()));
}
BENCHMARK(BM_SortedVectorBuild)->Unit(benchmark::kMillisecond);

std::vector<std::string> probes() {
  std::mt19937_64 rng(11);
  const auto& keys = paths();
  std::vector<std::string> out;
  for (int i = 0; i < 4096; ++i) {
    std::string k = keys[rng() % keys.size()];
    if (i % 4 == 3) k.back() = '~';  // a miss every fourth probe
    out.push_back(std::move(k));
  }
  return out;
}

void BM_FstLookup(benchmark::State& state) {
  static const Fst fst = Fst::from_vector(build_bytes()).value();
  const auto qs = probes();
  size_t i = 0;
  for (auto _ : state) {
    const auto& q = qs[i++ & 4095];
    benchmark::DoNotOptimize(fst.get({reinterpret_cast<const uint8_t*>(q.data()), q.size()}));
  }
}
BENCHMARK(BM_FstLookup);

void BM_SortedVectorLookup(benchmark::State& state) {
  const auto& keys = paths();
  const auto qs = probes();
  size_t i = 0;
  for (auto _ : state) {
    const auto& q = qs[i++ & 4095];
    auto it = std::lower_bound(keys.begin(), keys.end(), q);
    benchmark::DoNotOptimize(it != keys.end() && *it == q);
  }
}
BENCHMARK(BM_SortedVectorLookup);

}  // namespace

BENCHMARK_MAIN();
