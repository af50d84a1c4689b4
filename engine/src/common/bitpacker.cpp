/*
 * Packs integers at a fixed bit width, end to end, so that value i starts at bit i times the
 * width, and reads them back singly, in groups of 32 or through a range filter. The packer
 * collects bits in a 64-bit word, emits it when full and needs a final flush for the rest. The
 * blocked variant builds on both directions: it buffers raw values, then stores a full block as
 * differences from its minimum.
 */
#include "tessivo/common/bitpacker.h"

#include <bit>
#include <cstring>

#include <immintrin.h>

#include "base/byte_io.h"
#include "base/internal_fault.h"

namespace tessivo {

// Widths above 56 become 64. A value can start up to 7 bits into a byte, and 7 + 56 bits still fit
// one 8-byte load, while 7 + 58 do not. So 0 gives 0, 255 gives 8 and 2^57 gives 64.
uint8_t compute_num_bits(uint64_t n) {
  uint8_t bits = static_cast<uint8_t>(64 - std::countl_zero(n));
  return bits <= 56 ? bits : 64;
}

std::optional<std::pair<uint64_t, uint64_t>> minmax(std::span<const uint64_t> values) {
  if (values.empty()) return std::nullopt;
  uint64_t lo = values[0], hi = values[0];
  for (uint64_t v : values) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return std::pair{lo, hi};
}

// v must fit in width bits, because it is ORed in unmasked and extra bits would spill into the
// values after it.
IoResult<void> BitPacker::write(uint64_t v, uint8_t width, Write& out) {
  if (width == 0) return {};
  // The value straddles two words. With 60 bits staged and width 10, the low 4 bits complete this
  // word, v >> 4 starts the next and staged_ becomes 6. staged_ is at least 1 here, so the right
  // shift stays below 64.
  if (staged_ + width > 64) {
    mini_buffer_ |= v << staged_;
    uint8_t b[8];
    pw::store_le(b, mini_buffer_);
    if (auto r = out.write_all(std::span<const uint8_t>(b, 8)); !r) return r;
    mini_buffer_ = v >> (64 - staged_);
    staged_ = static_cast<uint8_t>(staged_ + width - 64);
    return {};
  }
  mini_buffer_ |= staged_ < 64 ? v << staged_ : 0;
  staged_ = static_cast<uint8_t>(staged_ + width);
  // An exactly full word is written at once, so staged_ stays below 64 between calls.
  if (staged_ == 64) {
    uint8_t b[8];
    pw::store_le(b, mini_buffer_);
    mini_buffer_ = 0;
    staged_ = 0;
    return out.write_all(std::span<const uint8_t>(b, 8));
  }
  return {};
}

IoResult<void> BitPacker::flush(Write& out) {
  if (staged_ == 0) return {};
  uint8_t b[8];
  pw::store_le(b, mini_buffer_);
  // Only bytes that hold staged bits are written: 13 bits take 2 bytes. The state is then reset,
  // so later values start on a fresh byte.
  size_t n = (staged_ + 7) / 8;
  mini_buffer_ = 0;
  staged_ = 0;
  return out.write_all(std::span<const uint8_t>(b, n));
}

BitUnpacker::BitUnpacker(uint8_t num_bits) : num_bits_(num_bits) {
  if (!(num_bits <= 7 * 8 || num_bits == 64))
    pw::internal_fault(std::string("assertion failed: num_bits <= 7 * 8 || num_bits == 64"));
  // Shifting by 64 would be undefined, so the full mask is spelled out.
  mask_ = num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1;
}

// Reads a value near the end of the data by copying the remaining bytes into a zeroed buffer. At
// most eight bytes may remain from byte on, the size of that buffer.
uint64_t BitUnpacker::get_slow(size_t byte, unsigned shift, std::span<const uint8_t> data) const {
  PW_ASSERT(byte < data.size());
  uint8_t buf[8] = {};
  std::memcpy(buf, data.data() + byte, data.size() - byte);
  return (pw::load_le<uint64_t>(buf) >> shift) & mask_;
}

namespace {

// The group spans 4 * width bytes and every value is read with an 8-byte
// load: near the end of the input the group is copied into a padded buffer.
const uint8_t* safe_group(const uint8_t* data, size_t available, uint8_t width, uint8_t* buf) {
  // The 8 extra bytes cover the last load: at width 1, value 31 loads bytes 3 to 10 although the
  // group has just 4.
  size_t group = 4u * width;
  if (available >= group + 8) return data;
  std::memset(buf, 0, group + 8);
  // If fewer bytes are available than the group needs, the missing values decode from zeros.
  std::memcpy(buf, data, std::min(group, available));
  return buf;
}

}  // namespace

// width may be at most 32, which is what the output type and the local buffer allow for.
void unpack32_scalar(const uint8_t* data, size_t available, uint8_t width, uint32_t out[32]) {
  if (width == 0) {
    std::memset(out, 0, 32 * sizeof(uint32_t));
    return;
  }
  uint8_t buf[4 * 32 + 8];
  const uint8_t* src = safe_group(data, available, width, buf);
  uint64_t mask = (uint64_t{1} << width) - 1;
  for (uint32_t i = 0; i < 32; ++i) {
    // At width 5, value 3 starts at bit 15, which means byte 1 with a shift of 7.
    uint32_t bit = i * width;
    out[i] = static_cast<uint32_t>((pw::load_le<uint64_t>(src + bit / 8) >> (bit % 8)) & mask);
  }
}

namespace {

#if defined(__x86_64__)
__attribute__((target("avx2"))) void unpack32_avx2_impl(const uint8_t* data, size_t available,
                                                        uint8_t width, uint32_t out[32]) {
  if (width == 0) {
    std::memset(out, 0, 32 * sizeof(uint32_t));
    return;
  }
  uint8_t padded[4 * 32 + 8];
  const uint8_t* buf = safe_group(data, available, width, padded);
  const __m256i mask = _mm256_set1_epi64x(static_cast<long long>((uint64_t{1} << width) - 1));
  const __m256i seven = _mm256_set1_epi64x(7);
  const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
  const __m256i w = _mm256_set1_epi64x(width);
  for (uint32_t base = 0; base < 32; base += 4) {
    // Bit offsets of values base .. base + 3.
    __m256i idx = _mm256_add_epi64(lane, _mm256_set1_epi64x(base));
    // This multiplies the low 32 bits of each lane, which is enough because the largest offset is
    // 31 * 32 = 992.
    __m256i bit = _mm256_mul_epu32(idx, w);
    __m256i byte = _mm256_srli_epi64(bit, 3);
    __m256i shift = _mm256_and_si256(bit, seven);
    // A scale of 1 makes the indices plain byte offsets, so each lane loads 8 bytes from an
    // unaligned position, as the scalar loop does.
    __m256i words = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(buf), byte, 1);
    __m256i values = _mm256_and_si256(_mm256_srlv_epi64(words, shift), mask);
    // Keep the low 32 bits of each 64-bit lane.
    __m256i packed = _mm256_permutevar8x32_epi32(values, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + base), _mm256_castsi256_si128(packed));
  }
}
#endif

}  // namespace

// Returns false and leaves out untouched when AVX2 is not available, so the caller must then
// decode another way. The run-time check has to come before the call, since the implementation is
// compiled for AVX2.
bool unpack32_avx2(const uint8_t* data, size_t available, uint8_t width, uint32_t out[32]) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) {
    unpack32_avx2_impl(data, available, width, out);
    return true;
  }
#endif
  return false;
}

// Replaces out with the ascending positions in [from, to) whose values lie in [lo, hi], both
// bounds included.
void BitUnpacker::get_ids_for_value_range(uint64_t lo, uint64_t hi, uint32_t from, uint32_t to,
                                          std::span<const uint8_t> data,
                                          std::vector<uint32_t>& out) const {
  out.clear();
  if (from >= to) return;
  // The bulk path below keeps values in uint32_t slots, so wider values or a larger lower bound
  // are handled one by one.
  if (num_bits_ > 32 || lo >= (uint64_t{1} << 32)) {
    for (uint32_t i = from; i < to; ++i) {
      uint64_t v = get(i, data);
      if (lo <= v && v <= hi) out.push_back(i);
    }
    return;
  }
  // The product is taken in 64 bits because 32 * to can exceed uint32_t. This single check covers
  // the unchecked group reads below.
  uint64_t needed_bits = static_cast<uint64_t>(num_bits_) * to;
  if (data.size() < (needed_bits + 7) / 8)
    pw::internal_fault(std::string("Requested index is out of bounds."));
  size_t n = to - from;
  out.resize(n);
  // Decode into the output as u32 values, then filter in place.
  uint32_t* values = out.data();
  // Single reads lead up to a multiple of 8: from 13 gives a head of 3, and groups start at 16.
  // The minimum stops the head at the end of a short range.
  uint32_t head = std::min<uint32_t>(to - from, from % 8 == 0 ? 0 : 8 - from % 8);
  uint32_t i = from;
  for (; i < from + head; ++i) values[i - from] = static_cast<uint32_t>(get(i, data));
  // Groups of 32 values; index i is a multiple of 8, so i * width is a whole
  // number of bytes.
  if (num_bits_ > 0) {
    for (; i + 32 <= to; i += 32) {
      size_t byte = static_cast<size_t>(i) * num_bits_ / 8;
      unpack32_scalar(data.data() + byte, data.size() - byte, num_bits_, values + (i - from));
    }
  }
  for (; i < to; ++i) values[i - from] = static_cast<uint32_t>(get(i, data));
  // hi is clamped because the decoded values fit 32 bits; lo was shown to fit above, so its cast
  // loses nothing.
  uint32_t upper = static_cast<uint32_t>(std::min<uint64_t>(hi, 0xFFFFFFFFu));
  uint32_t lower = static_cast<uint32_t>(lo);
  size_t kept = 0;
  if (lower <= upper) {
    for (size_t k = 0; k < n; ++k) {
      // The value is read before the slot is written, and kept never passes k, so one vector can
      // hold both input and result. The position is stored each time, but kept advances only on a
      // match, which avoids a branch per value.
      uint32_t v = values[k];
      out[kept] = from + static_cast<uint32_t>(k);
      kept += (v >= lower) & (v <= upper);
    }
  }
  out.resize(kept);
}

// The 8 zero bytes are padding that stays at the end of the packed data, so an 8-byte load for the
// last value remains inside the vector.
BlockedBitpacker::BlockedBitpacker() : compressed_blocks_(8, 0) { buffer_.reserve(kBlockSize); }

void BlockedBitpacker::add(uint64_t v) {
  buffer_.push_back(v);
  if (buffer_.size() == kBlockSize) flush();
}

// Expects a full buffer, or an empty one, which changes nothing. get finds a block by dividing by
// kBlockSize, so a shorter block would misplace the values after it.
void BlockedBitpacker::flush() {
  auto mm = minmax(buffer_);
  if (!mm) return;
  auto [lo, hi] = *mm;
  // Values from 1000 to 1015 need 4 bits each here; a block of equal values has width 0 and stores
  // no packed bytes.
  uint8_t width = compute_num_bits(hi - lo);
  // The padding is removed first so that this block starts right after the previous one; it is put
  // back at the end.
  compressed_blocks_.resize(compressed_blocks_.size() - 8);
  uint64_t offset = compressed_blocks_.size();
  VecWriter out(compressed_blocks_);
  BitPacker packer;
  for (uint64_t v : buffer_) (void)packer.write(v - lo, width, out);  // VecWriter never fails
  (void)packer.flush(out);
  // The offset takes the low 56 bits and the width the top 8; get splits them the same way.
  offset_and_bits_.push_back(offset | (static_cast<uint64_t>(width) << 56));
  base_values_.push_back(lo);
  buffer_.clear();
  compressed_blocks_.resize(compressed_blocks_.size() + 8, 0);
}

uint64_t BlockedBitpacker::get(size_t index) const {
  size_t block = index / kBlockSize;
  size_t pos = index % kBlockSize;
  if (block < offset_and_bits_.size()) {
    uint64_t entry = offset_and_bits_[block];
    size_t offset = static_cast<size_t>(entry & ((uint64_t{1} << 56) - 1));
    BitUnpacker unpacker(static_cast<uint8_t>(entry >> 56));
    return unpacker.get(static_cast<uint32_t>(pos),
                        std::span<const uint8_t>(compressed_blocks_).subspan(offset)) +
           base_values_[block];
  }
  // Beyond the flushed blocks, the position indexes the raw values still waiting in the buffer.
  PW_ASSERT(pos < buffer_.size());
  return buffer_[pos];
}

std::vector<uint64_t> BlockedBitpacker::iter() const {
  std::vector<uint64_t> out;
  out.reserve(size());
  for (size_t i = 0; i < offset_and_bits_.size() * kBlockSize; ++i) out.push_back(get(i));
  out.insert(out.end(), buffer_.begin(), buffer_.end());
  return out;
}

size_t BlockedBitpacker::mem_usage() const {
  return compressed_blocks_.capacity() +
         8 * (buffer_.capacity() + offset_and_bits_.capacity() + base_values_.capacity());
}

}  // namespace tessivo
