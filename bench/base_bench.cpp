// UTF-8 validation runs over every name the store and the engine read.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "base/utf8.h"

namespace {

// Each draw adds a 6-byte or a 16-byte piece, so the share counts pieces, not bytes: at 0.15 only
// about 6% of the bytes are non-ASCII. The fixed seed gives every run the same text, just over 1
// MiB at most.
std::string corpus(double non_ascii_share) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> coin(0, 1);
  std::string out;
  while (out.size() < (1 << 20)) {
    if (coin(rng) < non_ascii_share)
      out += "\xE6\x8A\xA5\xE5\x91\x8A";  // 报告
    else
      out += "report-2024.pdf/";
  }
  return out;
}

void BM_ValidateUtf8(benchmark::State& state) {
  const std::string text = corpus(static_cast<double>(state.range(0)) / 100.0);
  for (auto _ : state) benchmark::DoNotOptimize(pw::validate_utf8(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidateUtf8)->Arg(0)->Arg(15)->Arg(100)->ArgName("non_ascii_pct");

}  // namespace

BENCHMARK_MAIN();
