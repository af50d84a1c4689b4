// The block codec of the postings and positions files: 128 unsigned 32-bit
// values bit-packed in four interleaved lanes, and VInt runs for what does
// not fill a block.
//
// A packed block of width b (0..32) takes 16 * b bytes. Value i belongs to
// lane i % 4, where it is value n = i / 4; lane values sit at bits n * b ..
// n * b + b - 1 of the lane's bit stream (least significant bit first, a
// value may straddle two 32-bit words). The lane streams are cut into b
// words; output word w is four little-endian u32: word w of lanes 0, 1, 2, 3.
//
//   transform        packed value i
//   none             x[i]
//   strict deltas    x[i] - x[i-1] - 1, x[-1] = the initial value; an
//                    initial value of 0 means no predecessor (x[-1] = -1)
//   plain deltas     x[i] - x[i-1], x[-1] = the initial value (read only)
//
// A VInt carries 7 bits per byte, least significant first; the last byte of
// a value is the one with 0x80 set. A 32-bit value takes 1..5 bytes.
//
// The packing runs in a scalar form and, where the processor has them, in
// SSE4.1 and AVX2 forms; all three write the same bytes and read the same
// values. The best form is chosen once, at first use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tessivo::postings {

inline constexpr size_t kBlockLen = 128;
// The document id a cursor reports once its documents are used up.
inline constexpr uint32_t kTerminated = 2147483647;
// Worst case of 128 VInts of 32-bit values.
inline constexpr size_t kMaxEncodedBlockBytes = kBlockLen * 5;

enum class PackerForm : uint8_t { Scalar, Sse41, Avx2 };

// The routines of one form. Requires: every value handed to pack fits in
// `width` bits; `in` of unpack holds 16 * width bytes.
struct Packer128 {
  PackerForm form;
  void (*pack)(const uint32_t* values, uint32_t width, uint8_t* out);
  void (*unpack)(const uint8_t* in, uint32_t width, uint32_t* out);
  // Unpacks deltas and rebuilds the values: out[i] = out[i-1] + delta + step,
  // with out[-1] = base (step 1 for strict deltas, 0 for plain ones).
  void (*unpack_deltas)(const uint8_t* in, uint32_t width, uint32_t base, uint32_t step,
                        uint32_t* out);
};

// The forms this processor runs, scalar first.
std::vector<PackerForm> available_packer_forms();
const Packer128& packer_of(PackerForm form);
// The fastest form of this processor.
const Packer128& best_packer();

// Bits needed by the largest of the values: 32 minus the leading zeros of
// their OR, 0 when all are 0.
uint32_t num_bits(std::span<const uint32_t> values);

// The predecessor the strict-delta transform uses for an initial value.
inline uint32_t strict_base(uint32_t initial) { return initial == 0 ? UINT32_MAX : initial; }

// Writes blocks and VInt runs into a scratch buffer of 640 bytes; each result
// is a view of that buffer, valid until the next call.
class BlockEncoder {
 public:
  explicit BlockEncoder(const Packer128& packer = best_packer()) : packer_(packer) {}

  // Requires 128 strictly increasing values above the initial value (when it
  // is not 0). Returns (width, bytes).
  std::pair<uint8_t, std::span<const uint8_t>> compress_block_sorted(
      std::span<const uint32_t, kBlockLen> values, uint32_t initial);
  // Up to 128 values, missing ones counting as 0; with minus_one each value
  // (which must be at least 1) is stored minus 1.
  std::pair<uint8_t, std::span<const uint8_t>> compress_block_unsorted(
      std::span<const uint32_t> values, bool minus_one);
  // VInts of each value's difference to the one before (the first to initial).
  std::span<const uint8_t> compress_vint_sorted(std::span<const uint32_t> values, uint32_t initial);
  std::span<const uint8_t> compress_vint_unsorted(std::span<const uint32_t> values);

 private:
  const Packer128& packer_;
  alignas(32) std::array<uint32_t, kBlockLen> work_{};
  std::array<uint8_t, kMaxEncodedBlockBytes> out_{};
};

// Decodes one block or VInt run into 128 output slots. Decoders of VInt runs
// return nothing when the bytes end before the run does.
class BlockDecoder {
 public:
  explicit BlockDecoder(const Packer128& packer = best_packer()) : packer_(&packer) {
    output_.fill(0);
  }
  // Every slot holds `value` until the first decode.
  explicit BlockDecoder(uint32_t value, const Packer128& packer = best_packer())
      : packer_(&packer) {
    output_.fill(value);
  }
  // The slots hold nothing defined until the first decode or fill: for a
  // reader that decodes (or fills) before anything reads them.
  struct Unfilled {};
  explicit BlockDecoder(Unfilled, const Packer128& packer = best_packer()) : packer_(&packer) {}

  // Requires data of at least 16 * width bytes and width <= 32; returns the
  // bytes consumed. Strict: strict deltas from `initial`; else plain deltas.
  size_t uncompress_block_sorted(std::span<const uint8_t> data, uint32_t initial, uint8_t width,
                                 bool strict);
  size_t uncompress_block_unsorted(std::span<const uint8_t> data, uint8_t width, bool plus_one);
  // Decodes `count` (<= 128) VInts into the first slots, each added to a
  // running value that starts at initial; every other slot holds `fill`.
  std::optional<size_t> uncompress_vint_sorted(std::span<const uint8_t> data, uint32_t initial,
                                               size_t count, uint32_t fill);
  std::optional<size_t> uncompress_vint_unsorted(std::span<const uint8_t> data, size_t count,
                                                 uint32_t fill);
  // Decodes VInts until the bytes end or 128 values are read; a last value
  // cut off by the end is dropped. Returns the bytes consumed.
  size_t uncompress_vint_unsorted_until_end(std::span<const uint8_t> data);

  std::span<const uint32_t> output() const { return {output_.data(), len_}; }
  const std::array<uint32_t, kBlockLen>& full_output() const { return output_; }
  uint32_t output_at(size_t i) const { return output_[i]; }
  size_t output_len() const { return len_; }
  // Sets every slot to v and the valid length to 0.
  void fill(uint32_t v) {
    output_.fill(v);
    len_ = 0;
  }
  // Sets every slot to v, the valid length kept.
  void overwrite(uint32_t v) { output_.fill(v); }

 private:
  const Packer128* packer_;
  // Not over-aligned: the decoders store unaligned, and an over-aligned
  // member would send every scorer holding one through aligned allocation.
  std::array<uint32_t, kBlockLen> output_;
  size_t len_ = 0;
};

// Appends the VInt of v.
void write_vint_u32(uint32_t v, std::vector<uint8_t>& out);
// Reads one VInt of at most 5 bytes from the front of data (the value wraps
// to 32 bits); nothing when data ends before the marked byte or the value is
// longer than 5 bytes.
// Inline: the decoders of short postings call it once per value.
inline std::optional<uint32_t> read_vint_u32(std::span<const uint8_t>& data) {
  uint32_t v = 0;
  const size_t n = data.size() < 5 ? data.size() : 5;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = data[i];
    v |= static_cast<uint32_t>(b & 127) << (7 * i);
    if (b & 128) {
      data = data.subspan(i + 1);
      return v;
    }
  }
  return std::nullopt;
}
// Whether data starts with `count` VInts; their byte length.
std::optional<size_t> vint_run_len(std::span<const uint8_t> data, size_t count);
// The number of VInts at the front of data, at most `limit`, read as
// read_vint_u32 reads them: up to the end or the first value cut off.
size_t vint_count(std::span<const uint8_t> data, size_t limit);

}  // namespace tessivo::postings
