// Integers stored at a fixed bit width in a little-endian bit stream: value
// i of a run packed at width b occupies stream bits [i*b, i*b + b), where
// stream bit k is bit k mod 8 of byte k / 8. `BitPacker` writes such a
// stream, `BitUnpacker` reads single values and selects the indices whose
// value lies in a range, `BlockedBitpacker` is a growing in-memory list of
// u64 packed 128 at a time with a per-block minimum.
//
// Example: width 3, values 1 2 3 4 -> 12 bits -> bytes D1 08.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tessivo/common/io_error.h"
#include "tessivo/common/writer.h"

namespace tessivo {

// 0 for 0, else the number of significant bits; above 56 it becomes 64.
uint8_t compute_num_bits(uint64_t n);

// (min, max) of the values, or nothing for none.
std::optional<std::pair<uint64_t, uint64_t>> minmax(std::span<const uint64_t> values);

class BitPacker {
 public:
  // Appends v (< 2^width) at `width` bits.
  IoResult<void> write(uint64_t v, uint8_t width, Write& out);
  // Writes the staged bits as ceil(staged / 8) bytes.
  IoResult<void> flush(Write& out);
  IoResult<void> close(Write& out) { return flush(out); }

 private:
  uint64_t mini_buffer_ = 0;
  uint8_t staged_ = 0;
};

class BitUnpacker {
 public:
  // Allowed widths: 0 to 56 and 64 (a caller error otherwise).
  explicit BitUnpacker(uint8_t num_bits);

  uint8_t num_bits() const { return num_bits_; }

  // Value `index` of the stream in `data`. Requires the value's first byte
  // to lie inside `data` (width 0 reads nothing).
  uint64_t get(uint32_t index, std::span<const uint8_t> data) const {
    if (num_bits_ == 0) return 0;
    uint64_t bit = static_cast<uint64_t>(index) * num_bits_;
    size_t byte = static_cast<size_t>(bit >> 3);
    unsigned shift = static_cast<unsigned>(bit & 7);
    if (byte + 8 <= data.size()) [[likely]] {
      uint64_t word;
      __builtin_memcpy(&word, data.data() + byte, 8);
      return (word >> shift) & mask_;
    }
    return get_slow(byte, shift, data);
  }

  // Appends to `out` (after clearing it) the indices in [from, to) whose
  // value v satisfies lo <= v <= hi, increasing.
  void get_ids_for_value_range(uint64_t lo, uint64_t hi, uint32_t from, uint32_t to,
                               std::span<const uint8_t> data, std::vector<uint32_t>& out) const;

 private:
  uint64_t get_slow(size_t byte, unsigned shift, std::span<const uint8_t> data) const;
  uint8_t num_bits_;
  uint64_t mask_;
};

// Decoders of 32 consecutive values at width 0..32 starting on a byte
// boundary: `data` holds `available` >= 4 * width bytes. The range scan uses
// the portable decoder, which the compiler vectorizes; the AVX2 gather
// decoder measured slower on our machines and is kept, tested against it,
// for processors where gathers are cheap. It answers false without AVX2.
void unpack32_scalar(const uint8_t* data, size_t available, uint8_t width, uint32_t out[32]);
bool unpack32_avx2(const uint8_t* data, size_t available, uint8_t width, uint32_t out[32]);

class BlockedBitpacker {
 public:
  static constexpr size_t kBlockSize = 128;
  BlockedBitpacker();

  void add(uint64_t v);
  // Packs the buffered values into a block (only whole blocks are packed by
  // add; call flush before serializing the last partial block, if ever).
  void flush();
  // Value `index` in insertion order. Requires index < size().
  uint64_t get(size_t index) const;
  size_t size() const { return offset_and_bits_.size() * kBlockSize + buffer_.size(); }
  std::vector<uint64_t> iter() const;
  size_t mem_usage() const;

 private:
  std::vector<uint8_t> compressed_blocks_;  // packed blocks, then 8 zero bytes
  std::vector<uint64_t> buffer_;            // values not packed yet (< 128)
  std::vector<uint64_t> offset_and_bits_;   // per block: offset | width << 56
  std::vector<uint64_t> base_values_;       // per block: its minimum
};

}  // namespace tessivo
