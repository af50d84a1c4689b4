#include "tessivo/postings/block_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include <immintrin.h>

#include "base/byte_io.h"
#include "base/internal_fault.h"

namespace tessivo::postings {
namespace {

inline uint32_t low_mask(uint32_t width) {
  return width >= 32 ? UINT32_MAX : (uint32_t{1} << width) - 1;
}

inline uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // the engine runs on little-endian machines only
}

inline void store_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// ---- scalar form ----------------------------------------------------------

void scalar_pack(const uint32_t* values, uint32_t width, uint8_t* out) {
  std::memset(out, 0, 16 * width);
  if (width == 0) return;
  const uint32_t mask = low_mask(width);
  for (uint32_t lane = 0; lane < 4; ++lane) {
    for (uint32_t n = 0; n < 32; ++n) {
      const uint32_t v = values[4 * n + lane] & mask;
      const uint32_t bit = n * width;
      const uint32_t w = bit / 32, shift = bit % 32;
      uint8_t* word = out + 16 * w + 4 * lane;
      store_u32(word, load_u32(word) | (v << shift));
      if (shift + width > 32) {
        uint8_t* next = word + 16;
        store_u32(next, load_u32(next) | (v >> (32 - shift)));
      }
    }
  }
}

void scalar_unpack(const uint8_t* in, uint32_t width, uint32_t* out) {
  if (width == 0) {
    std::memset(out, 0, kBlockLen * 4);
    return;
  }
  const uint32_t mask = low_mask(width);
  for (uint32_t lane = 0; lane < 4; ++lane) {
    for (uint32_t n = 0; n < 32; ++n) {
      const uint32_t bit = n * width;
      const uint32_t w = bit / 32, shift = bit % 32;
      const uint8_t* word = in + 16 * w + 4 * lane;
      uint32_t v = load_u32(word) >> shift;
      if (shift + width > 32) v |= load_u32(word + 16) << (32 - shift);
      out[4 * n + lane] = v & mask;
    }
  }
}

void scalar_unpack_deltas(const uint8_t* in, uint32_t width, uint32_t base, uint32_t step,
                          uint32_t* out) {
  scalar_unpack(in, width, out);
  uint32_t running = base;
  for (size_t i = 0; i < kBlockLen; ++i) {
    running += out[i] + step;
    out[i] = running;
  }
}

// ---- SSE4.1 form ------------------------------------------------------------
// One register holds the same word of the four lanes, so the lane layout is
// the natural one: word w of the output is one 16-byte store.

__attribute__((target("sse4.1"))) void sse_pack(const uint32_t* values, uint32_t width,
                                                uint8_t* out) {
  if (width == 0) return;
  const __m128i mask = _mm_set1_epi32(static_cast<int>(low_mask(width)));
  __m128i acc = _mm_setzero_si128();
  uint32_t w = 0, shift = 0;
  for (uint32_t n = 0; n < 32; ++n) {
    __m128i v =
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4 * n)), mask);
    acc = _mm_or_si128(acc, _mm_sll_epi32(v, _mm_cvtsi32_si128(static_cast<int>(shift))));
    shift += width;
    if (shift >= 32) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * w), acc);
      ++w;
      shift -= 32;
      acc = shift == 0 ? _mm_setzero_si128()
                       : _mm_srl_epi32(v, _mm_cvtsi32_si128(static_cast<int>(width - shift)));
    }
  }
}

// Running sums of four values, continued from the last value of `carry`.
__attribute__((target("sse4.1"))) inline __m128i prefix_sum4(__m128i v, __m128i carry) {
  v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
  v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
  return _mm_add_epi32(v, _mm_shuffle_epi32(carry, 0xFF));
}

// Unpacking is the hot path of every postings read: one instance per width,
// so that every word index and shift is a constant, and with the running
// sums of the delta forms done in registers (out[i] = out[i-1] + value +
// step, from out[-1] = base).
template <uint32_t W, bool kDeltas>
__attribute__((target("sse4.1"))) void sse_unpack_width(const uint8_t* in, uint32_t base,
                                                        uint32_t step, uint32_t* out) {
  const __m128i mask = _mm_set1_epi32(static_cast<int>(low_mask(W)));
  const __m128i add = _mm_set1_epi32(static_cast<int>(step));
  __m128i carry = _mm_set1_epi32(static_cast<int>(base));
#pragma GCC unroll 32
  for (uint32_t n = 0; n < 32; ++n) {
    __m128i v = _mm_setzero_si128();
    if constexpr (W > 0) {
      const uint32_t w = n * W / 32, shift = n * W % 32;
      const __m128i word = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * w));
      v = _mm_srli_epi32(word, static_cast<int>(shift));
      if (shift + W > 32) {
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (w + 1)));
        v = _mm_or_si128(v, _mm_slli_epi32(next, static_cast<int>(32 - shift)));
      }
      v = _mm_and_si128(v, mask);
    }
    if constexpr (kDeltas) {
      carry = prefix_sum4(_mm_add_epi32(v, add), carry);
      v = carry;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * n), v);
  }
}

using UnpackWidth = void (*)(const uint8_t*, uint32_t, uint32_t, uint32_t*);

template <bool kDeltas, size_t... W>
constexpr std::array<UnpackWidth, 33> sse_unpackers(std::index_sequence<W...>) {
  return {&sse_unpack_width<W, kDeltas>...};
}
constexpr auto kSseUnpackers = sse_unpackers<false>(std::make_index_sequence<33>());
constexpr auto kSseDeltaUnpackers = sse_unpackers<true>(std::make_index_sequence<33>());

void sse_unpack(const uint8_t* in, uint32_t width, uint32_t* out) {
  kSseUnpackers[width](in, 0, 0, out);
}

void sse_unpack_deltas(const uint8_t* in, uint32_t width, uint32_t base, uint32_t step,
                       uint32_t* out) {
  kSseDeltaUnpackers[width](in, base, step, out);
}

// ---- AVX2 form --------------------------------------------------------------
// Lane values n and n + 1 are output values 4n .. 4n + 7, so one 256-bit
// register decodes both with per-half variable shifts. A shift of 32 yields
// 0, which drops the next word when a value does not straddle. Packing runs
// once per block written and gains nothing from the wider registers: this
// form packs with the SSE4.1 routine.

template <uint32_t W>
__attribute__((target("avx2"))) inline __m128i avx_word(const uint8_t* in, uint32_t w) {
  return w < W ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * w))
               : _mm_setzero_si128();
}

template <uint32_t W, bool kDeltas>
__attribute__((target("avx2"))) void avx_unpack_width(const uint8_t* in, uint32_t base,
                                                      uint32_t step, uint32_t* out) {
  const __m256i mask = _mm256_set1_epi32(static_cast<int>(low_mask(W)));
  const __m256i add = _mm256_set1_epi32(static_cast<int>(step));
  __m128i carry = _mm_set1_epi32(static_cast<int>(base));
#pragma GCC unroll 16
  for (uint32_t n = 0; n < 32; n += 2) {
    __m256i v = _mm256_setzero_si256();
    if constexpr (W > 0) {
      const uint32_t w_lo = n * W / 32, s_lo = n * W % 32;
      const uint32_t w_hi = (n + 1) * W / 32, s_hi = (n + 1) * W % 32;
      const __m256i words = _mm256_set_m128i(avx_word<W>(in, w_hi), avx_word<W>(in, w_lo));
      const __m256i right = _mm256_set_epi32(int(s_hi), int(s_hi), int(s_hi), int(s_hi), int(s_lo),
                                             int(s_lo), int(s_lo), int(s_lo));
      v = _mm256_srlv_epi32(words, right);
      if (s_lo + W > 32 || s_hi + W > 32) {
        const __m256i next = _mm256_set_m128i(avx_word<W>(in, w_hi + 1), avx_word<W>(in, w_lo + 1));
        v = _mm256_or_si256(
            v, _mm256_sllv_epi32(next, _mm256_sub_epi32(_mm256_set1_epi32(32), right)));
      }
      v = _mm256_and_si256(v, mask);
    }
    if constexpr (kDeltas) {
      // Running sums within each half, then each half continues the one before.
      v = _mm256_add_epi32(v, add);
      v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
      v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
      const __m128i lo = _mm_add_epi32(_mm256_castsi256_si128(v), _mm_shuffle_epi32(carry, 0xFF));
      carry = _mm_add_epi32(_mm256_extracti128_si256(v, 1), _mm_shuffle_epi32(lo, 0xFF));
      v = _mm256_set_m128i(carry, lo);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * n), v);
  }
}

template <bool kDeltas, size_t... W>
constexpr std::array<UnpackWidth, 33> avx_unpackers(std::index_sequence<W...>) {
  return {&avx_unpack_width<W, kDeltas>...};
}
constexpr auto kAvxUnpackers = avx_unpackers<false>(std::make_index_sequence<33>());
constexpr auto kAvxDeltaUnpackers = avx_unpackers<true>(std::make_index_sequence<33>());

void avx_unpack(const uint8_t* in, uint32_t width, uint32_t* out) {
  kAvxUnpackers[width](in, 0, 0, out);
}

void avx_unpack_deltas(const uint8_t* in, uint32_t width, uint32_t base, uint32_t step,
                       uint32_t* out) {
  kAvxDeltaUnpackers[width](in, base, step, out);
}

constexpr Packer128 kScalar{PackerForm::Scalar, scalar_pack, scalar_unpack, scalar_unpack_deltas};
constexpr Packer128 kSse41{PackerForm::Sse41, sse_pack, sse_unpack, sse_unpack_deltas};
constexpr Packer128 kAvx2{PackerForm::Avx2, sse_pack, avx_unpack, avx_unpack_deltas};

bool runs(PackerForm form) {
  switch (form) {
    case PackerForm::Scalar:
      return true;
    case PackerForm::Sse41:
      return __builtin_cpu_supports("sse4.1");
    case PackerForm::Avx2:
      return __builtin_cpu_supports("avx2");
  }
  return false;
}

}  // namespace

std::vector<PackerForm> available_packer_forms() {
  std::vector<PackerForm> forms;
  for (PackerForm f : {PackerForm::Scalar, PackerForm::Sse41, PackerForm::Avx2})
    if (runs(f)) forms.push_back(f);
  return forms;
}

const Packer128& packer_of(PackerForm form) {
  PW_ASSERT(runs(form));
  switch (form) {
    case PackerForm::Scalar:
      return kScalar;
    case PackerForm::Sse41:
      return kSse41;
    case PackerForm::Avx2:
      return kAvx2;
  }
  return kScalar;
}

const Packer128& best_packer() {
  static const Packer128& best = packer_of(available_packer_forms().back());
  return best;
}

uint32_t num_bits(std::span<const uint32_t> values) {
  uint32_t all = 0;
  for (uint32_t v : values) all |= v;
  return 32 - static_cast<uint32_t>(std::countl_zero(all));
}

std::pair<uint8_t, std::span<const uint8_t>> BlockEncoder::compress_block_sorted(
    std::span<const uint32_t, kBlockLen> values, uint32_t initial) {
  uint32_t previous = strict_base(initial);
  for (size_t i = 0; i < kBlockLen; ++i) {
    work_[i] = values[i] - previous - 1;
    previous = values[i];
  }
  const uint32_t width = num_bits(work_);
  packer_.pack(work_.data(), width, out_.data());
  return {static_cast<uint8_t>(width), std::span<const uint8_t>(out_.data(), 16 * width)};
}

std::pair<uint8_t, std::span<const uint8_t>> BlockEncoder::compress_block_unsorted(
    std::span<const uint32_t> values, bool minus_one) {
  PW_ASSERT(values.size() <= kBlockLen);
  work_.fill(0);
  for (size_t i = 0; i < values.size(); ++i) work_[i] = values[i] - (minus_one ? 1 : 0);
  const uint32_t width = num_bits(work_);
  packer_.pack(work_.data(), width, out_.data());
  return {static_cast<uint8_t>(width), std::span<const uint8_t>(out_.data(), 16 * width)};
}

namespace {

size_t put_vint(uint32_t v, uint8_t* out) {
  size_t n = 0;
  while (v >= 128) {
    out[n++] = static_cast<uint8_t>(v & 127);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v | 128);
  return n;
}

}  // namespace

std::span<const uint8_t> BlockEncoder::compress_vint_sorted(std::span<const uint32_t> values,
                                                            uint32_t initial) {
  PW_ASSERT(values.size() <= kBlockLen);
  size_t len = 0;
  uint32_t previous = initial;
  for (uint32_t v : values) {
    len += put_vint(v - previous, out_.data() + len);
    previous = v;
  }
  return {out_.data(), len};
}

std::span<const uint8_t> BlockEncoder::compress_vint_unsorted(std::span<const uint32_t> values) {
  PW_ASSERT(values.size() <= kBlockLen);
  size_t len = 0;
  for (uint32_t v : values) len += put_vint(v, out_.data() + len);
  return {out_.data(), len};
}

size_t BlockDecoder::uncompress_block_sorted(std::span<const uint8_t> data, uint32_t initial,
                                             uint8_t width, bool strict) {
  PW_ASSERT(width <= 32 && data.size() >= 16u * width);
  if (strict)
    packer_->unpack_deltas(data.data(), width, strict_base(initial), 1, output_.data());
  else
    packer_->unpack_deltas(data.data(), width, initial, 0, output_.data());
  len_ = kBlockLen;
  return 16u * width;
}

size_t BlockDecoder::uncompress_block_unsorted(std::span<const uint8_t> data, uint8_t width,
                                               bool plus_one) {
  PW_ASSERT(width <= 32 && data.size() >= 16u * width);
  packer_->unpack(data.data(), width, output_.data());
  if (plus_one)
    for (uint32_t& v : output_) ++v;
  len_ = kBlockLen;
  return 16u * width;
}

namespace {

// Decodes at most `count` VInts from the front of [p, end), handing each to
// out(i, value) in order; stops at the end of the bytes, or at a value cut
// off there or longer than five bytes (as read_vint_u32 reads them).
// Returns how many it decoded; p ends after them. Values below 128 (one
// marked byte each: most gaps and frequencies of short postings, most
// position gaps) go eight at a time where eight marked bytes follow.
template <typename Out>
size_t decode_vints(const uint8_t*& p, const uint8_t* end, size_t count, Out&& out) {
  constexpr uint64_t kMarks = 0x8080808080808080ull;
  size_t n = 0;
  while (n < count) {
    if (end - p >= 8) {
      const uint64_t word = pw::load_le<uint64_t>(p);
      if (count - n >= 8 && (word & kMarks) == kMarks) {
        for (size_t k = 0; k < 8; ++k) out(n + k, static_cast<uint32_t>(word >> (8 * k)) & 127);
        p += 8;
        n += 8;
        continue;
      }
      // A value of one or two bytes (positions past 127 among smaller ones,
      // the last few values of a run) without a branch on its length: which
      // of the two it is mixes unpredictably.
      if (word & 0x8080) {
        const bool one = (word & 0x80) != 0;
        const uint32_t low = static_cast<uint32_t>(word) & 127;
        const uint32_t two = low | (static_cast<uint32_t>(word >> 1) & 0x3F80);
        out(n++, one ? low : two);
        p += one ? 1 : 2;
        continue;
      }
    }
    const size_t avail = static_cast<size_t>(end - p) < 5 ? static_cast<size_t>(end - p) : 5;
    uint32_t v = 0;
    size_t i = 0;
    for (;; ++i) {
      if (i == avail) return n;
      const uint8_t b = p[i];
      v |= static_cast<uint32_t>(b & 127) << (7 * i);
      if (b & 128) break;
    }
    p += i + 1;
    out(n++, v);
  }
  return n;
}

}  // namespace

std::optional<size_t> BlockDecoder::uncompress_vint_sorted(std::span<const uint8_t> data,
                                                           uint32_t initial, size_t count,
                                                           uint32_t fill) {
  PW_ASSERT(count <= kBlockLen);
  len_ = count;
  const uint8_t* p = data.data();
  uint32_t running = initial;
  uint32_t* out = output_.data();
  // Saturating: a damaged delta running past the largest id leaves the
  // rest there (past every segment) instead of wrapping below the
  // documents before it, so that no tail descends.
  const size_t got = decode_vints(p, p + data.size(), count, [&](size_t i, uint32_t v) {
    if (__builtin_add_overflow(running, v, &running)) running = UINT32_MAX;
    out[i] = running;
  });
  std::fill(output_.begin() + got, output_.end(), fill);  // the slots not decoded
  if (got < count) return std::nullopt;
  return static_cast<size_t>(p - data.data());
}

std::optional<size_t> BlockDecoder::uncompress_vint_unsorted(std::span<const uint8_t> data,
                                                             size_t count, uint32_t fill) {
  PW_ASSERT(count <= kBlockLen);
  len_ = count;
  const uint8_t* p = data.data();
  uint32_t* out = output_.data();
  const size_t got =
      decode_vints(p, p + data.size(), count, [&](size_t i, uint32_t v) { out[i] = v; });
  std::fill(output_.begin() + got, output_.end(), fill);  // the slots not decoded
  if (got < count) return std::nullopt;
  return static_cast<size_t>(p - data.data());
}

size_t BlockDecoder::uncompress_vint_unsorted_until_end(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  uint32_t* out = output_.data();
  len_ = decode_vints(p, p + data.size(), kBlockLen, [&](size_t i, uint32_t v) { out[i] = v; });
  return static_cast<size_t>(p - data.data());
}

void write_vint_u32(uint32_t v, std::vector<uint8_t>& out) {
  uint8_t buf[5];
  const size_t n = put_vint(v, buf);
  out.insert(out.end(), buf, buf + n);
}

std::optional<size_t> vint_run_len(std::span<const uint8_t> data, size_t count) {
  const uint8_t* p = data.data();
  if (decode_vints(p, p + data.size(), count, [](size_t, uint32_t) {}) < count) return std::nullopt;
  return static_cast<size_t>(p - data.data());
}

size_t vint_count(std::span<const uint8_t> data, size_t limit) {
  const uint8_t* p = data.data();
  return decode_vints(p, p + data.size(), limit, [](size_t, uint32_t) {});
}

}  // namespace tessivo::postings
