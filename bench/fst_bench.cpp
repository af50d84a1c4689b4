// The FST term dictionary against a sorted vector with binary search, over a
// million file paths: build throughput (keys per second) and exact lookups;
// and the sorted string table over the same paths: building, key and
// ordinal lookups, and a regex stream that skips the blocks it cannot match
// against the same regex over every key.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tessivo/common/writer.h"
#include "tessivo/fst/builder.h"
#include "tessivo/fst/fst.h"
#include "tessivo/fst/regex.h"
#include "tessivo/sstable/dictionary.h"
#include "tessivo/sstable/writer.h"

namespace {

using tessivo::fst::Builder;
using tessivo::fst::Fst;
using tessivo::fst::VectorSink;

// A million distinct, sorted paths shaped like a home folder: shared folder
// prefixes, repeated file names and extensions.
const std::vector<std::string>& paths() {
  // Built on the first call and kept for the life of the process, so the benchmarks share one key
  // set and the returned reference stays valid.
  static const std::vector<std::string> all = [] {
    // The fixed seed makes a build draw the same paths on every run, which keeps its figures
    // comparable.
    std::mt19937_64 rng(7);
    const char* tops[] = {"/home/ana/Documents", "/home/ana/Pictures/2024", "/home/ana/src/parrow",
                          "/srv/share/projects", "/mnt/usb/backup"};
    const char* names[] = {"report", "notes", "IMG", "main", "index", "draft", "budget", "scan"};
    const char* exts[] = {".pdf", ".txt", ".jpg", ".cpp", ".h", ".md", ".xlsx", ".png"};
    std::vector<std::string> out;
    out.reserve(1'000'000);
    // Top up after removing duplicates until exactly a million remain.
    while (out.size() < 1'000'000) {
      // There are 5 x 2000 x 8 x 100000 x 8 = 64 billion possible paths, so a million draws repeat
      // about eight of them. The next pass draws only that many again.
      while (out.size() < 1'000'000) {
        out.push_back(fmt::format("{}/{}/{}-{}{}", tops[rng() % 5], rng() % 2000, names[rng() % 8],
                                  rng() % 100000, exts[rng() % 8]));
      }
      // unique drops only neighbouring repeats, so the sort must come first. It also leaves the
      // final list in the order that the binary search relies on.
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
  // The value stored with a key is its position in paths(), counted from 0.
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
    // The time covers copying every string as well as sorting, and the copy is already in order
    // when the sort starts.
    std::vector<std::string> copy(keys.begin(), keys.end());
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * keys.size()));
}
BENCHMARK(BM_SortedVectorBuild)->Unit(benchmark::kMillisecond);

// The fixed seed gives the lookup benchmarks that call this the same 4096 keys in the same order.
std::vector<std::string> probes() {
  std::mt19937_64 rng(11);
  const auto& keys = paths();
  std::vector<std::string> out;
  for (int i = 0; i < 4096; ++i) {
    std::string k = keys[rng() % keys.size()];
    // No extension ends in '~', so the changed key is certain to be absent. It still shares all
    // but its last byte with a real path, so a miss cannot be told from the first few bytes.
    if (i % 4 == 3) k.back() = '~';  // a miss every fourth probe
    out.push_back(std::move(k));
  }
  return out;
}

void BM_FstLookup(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the dictionary is built once, outside the timed loop.
  static const Fst fst = Fst::from_vector(build_bytes()).value();
  const auto qs = probes();
  size_t i = 0;
  for (auto _ : state) {
    // 4096 is a power of two, so the mask wraps the index: 4095 stays 4095 and 4096 becomes 0.
    // Changing the probe count means changing the mask too.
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
    // lower_bound gives the first key not less than the probe, which for a miss is another key or
    // the end, so the end is ruled out before the key is compared.
    benchmark::DoNotOptimize(it != keys.end() && *it == q);
  }
}
BENCHMARK(BM_SortedVectorLookup);

// The view owns nothing, so the string must outlive it.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<uint8_t> table_bytes() {
  std::vector<uint8_t> out;
  tessivo::VecWriter sink(out);
  tessivo::sstable::VoidWriter w(sink);
  for (const auto& p : paths()) (void)w.insert(as_bytes(p), {});
  (void)w.finish();
  return out;
}

const tessivo::sstable::VoidDictionary& table() {
  // Built once, on the first call; its users make that call before their timed loops.
  static const auto d = tessivo::sstable::VoidDictionary::from_bytes(table_bytes()).value();
  return d;
}

void BM_SSTableBuild(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = table_bytes();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * paths().size()));
  state.counters["table_bytes"] = double(bytes);
}
BENCHMARK(BM_SSTableBuild)->Unit(benchmark::kMillisecond);

void BM_SSTableTermOrd(benchmark::State& state) {
  const auto& d = table();
  const auto qs = probes();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.term_ord_or_next(as_bytes(qs[i++ & 4095])));
  }
}
BENCHMARK(BM_SSTableTermOrd);

void BM_SSTableOrdToTerm(benchmark::State& state) {
  const auto& d = table();
  std::mt19937_64 rng(5);
  // Kept outside the loop so that one buffer serves every lookup.
  std::vector<uint8_t> term;
  for (auto _ : state) {
    // The remainder keeps the ordinal below num_terms(). Drawing the random number is part of the
    // measured time.
    benchmark::DoNotOptimize(d.ord_to_term(rng() % d.num_terms(), term));
  }
}
BENCHMARK(BM_SSTableOrdToTerm);

// Paths of one folder of one tree: the filter reads a few blocks.
const char kFolderRegex[] = "/home/ana/Documents/17[0-9][0-9]/report-.*\\.pdf";

void BM_SSTableRegexStream(benchmark::State& state) {
  const auto& d = table();
  const auto re = tessivo::fst::Regex::create(kFolderRegex).value();
  size_t hits = 0;
  for (auto _ : state) {
    auto s = d.stream({}, {}, re).value();
    // Reset on each pass, so the counter reports the matches of one stream and can be compared
    // with the full scan below.
    hits = 0;
    while (s.advance()) ++hits;
  }
  state.counters["hits"] = double(hits);
}
BENCHMARK(BM_SSTableRegexStream)->Unit(benchmark::kMillisecond);

void BM_SortedVectorRegexScan(benchmark::State& state) {
  const auto re = tessivo::fst::Regex::create(kFolderRegex).value();
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const auto& p : paths()) hits += re.matches(p);
  }
  state.counters["hits"] = double(hits);
}
BENCHMARK(BM_SortedVectorRegexScan)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main(), so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
