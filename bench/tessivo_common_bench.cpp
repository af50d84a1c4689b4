// Bit packing and bit set throughput: single gets, 32-value block decoding
// (portable and the processor's fastest path) and range selection.
#include <benchmark/benchmark.h>

#include <random>

#include "tessivo/common/binary_serializable.h"
#include "tessivo/common/bitpacker.h"
#include "tessivo/common/bitset.h"

namespace {

// The fixed default seed gives the same bytes on every run, so timings compare like with like.
std::vector<uint8_t> packed(size_t n, uint8_t width, uint64_t seed = 7) {
  std::mt19937_64 rng(seed);
  // Shifting a 64-bit value by 64 is undefined, so width 64 gets its mask directly; width 7 gives
  // 128 - 1 = 127.
  uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  std::vector<uint8_t> out;
  tessivo::VecWriter w(out);
  tessivo::BitPacker p;
  for (size_t i = 0; i < n; ++i) (void)p.write(rng() & mask, width, w);
  (void)p.close(w);
  // Eight zero bytes at the end keep a 64-bit load inside the buffer even when it starts at the
  // last packed byte.
  out.resize(out.size() + 8, 0);
  return out;
}

void BM_BitUnpackerGet(benchmark::State& state) {
  uint8_t width = static_cast<uint8_t>(state.range(0));
  const size_t n = 1 << 16;
  auto data = packed(n, width);
  tessivo::BitUnpacker u(width);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += u.get(i, data);
    // Using the sum keeps the compiler from dropping the gets as dead code.
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_BitUnpackerGet)->Arg(7)->Arg(20)->Arg(32)->Arg(56);

template <bool kVector>
void BM_Unpack32(benchmark::State& state) {
  uint8_t width = static_cast<uint8_t>(state.range(0));
  const size_t groups = 2048;
  auto data = packed(groups * 32, width);
  uint32_t out[32];
  for (auto _ : state) {
    for (size_t g = 0; g < groups; ++g) {
      // 32 values of width bits fill 4 * width whole bytes, so each group starts on a byte
      // boundary: at width 5, group 3 starts at byte 60.
      const uint8_t* p = data.data() + g * 4 * width;
      // Bytes left from p to the end of the buffer, padding included.
      size_t available = data.size() - g * 4 * width;
      if (kVector) {
        tessivo::unpack32_avx2(p, available, width, out);
      } else {
        tessivo::unpack32_scalar(p, available, width, out);
      }
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * groups * 32));
}
BENCHMARK(BM_Unpack32<false>)->Arg(5)->Arg(17)->Arg(32);
BENCHMARK(BM_Unpack32<true>)->Arg(5)->Arg(17)->Arg(32);

void BM_GetIdsForValueRange(benchmark::State& state) {
  uint8_t width = static_cast<uint8_t>(state.range(0));
  const uint32_t n = 1 << 16;
  auto data = packed(n, width);
  tessivo::BitUnpacker u(width);
  std::vector<uint32_t> out;
  // The upper bound is a quarter of the value range, 64 of 256 at width 8, so about one value in
  // four matches. The shift needs a width below 64.
  uint64_t hi = (uint64_t{1} << width) / 4;
  for (auto _ : state) {
    u.get_ids_for_value_range(0, hi, 3, n, data, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_GetIdsForValueRange)->Arg(8)->Arg(20)->Arg(40);

void BM_VIntDecode(benchmark::State& state) {
  std::mt19937_64 rng(3);
  std::vector<uint8_t> bytes;
  const size_t n = 1 << 15;
  // A shift of 0 to 63 bits mixes short and long encodings; unshifted values would nearly all be
  // long.
  for (size_t i = 0; i < n; ++i) tessivo::vint_serialize_into_vec(rng() >> (rng() % 64), bytes);
  for (auto _ : state) {
    // Decoding consumes the view until it is empty, so each iteration needs a new one over the
    // same bytes.
    tessivo::ByteView in(bytes);
    uint64_t sum = 0;
    while (!in.empty()) sum += *tessivo::vint_deserialize(in);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_VIntDecode);

void BM_BitSetIntersect(benchmark::State& state) {
  const uint32_t n = 1 << 20;
  std::mt19937 rng(11);
  auto a = tessivo::BitSet::with_max_value(n), b = tessivo::BitSet::with_max_value(n);
  // Draws repeat, so 349,525 inserts set only about 28% of the bits in each set.
  for (uint32_t i = 0; i < n / 3; ++i) {
    a.insert(rng() % n);
    b.insert(rng() % n);
  }
  auto rb = tessivo::ReadOnlyBitSet::from(b);
  for (auto _ : state) {
    // The intersection changes its left side in place; without a new copy, later iterations would
    // intersect an already reduced set. The copy is part of the measured time.
    auto c = a;
    c.intersect_update(rb);
    benchmark::DoNotOptimize(c.len());
  }
  // Counts one set's bits as bytes, 131,072 per iteration, not the traffic of both operands and
  // the copy.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n / 8));
}
BENCHMARK(BM_BitSetIntersect);

}  // namespace
BENCHMARK_MAIN();
