// The 64-bit value codecs of the columnar file and the choice between them.
// A codec body is one codec-type byte followed by the codec's own bytes, each
// beginning with `ColumnStats` (column_stats.h):
//
//   type 0 bitpacked:        stats, bit-packed (v - min) / gcd at width w(amplitude)
//   type 1 linear:           stats, VInt slope, VInt intercept, u8 width,
//                            bit-packed residuals v_r - line(r)
//   type 2 blockwise linear: stats, bit-packed residuals of all 512-row blocks
//                            (each block at its own width, on the normalised
//                            values), block table (VInt slope, VInt intercept,
//                            u8 width per block), u32 LE table length
//
// Widths: 0 for 0, the significant bits up to 56, then 64. Bit streams are
// little-endian, least significant bit first; the last partial word takes
// only the bytes it uses.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tessivo/columnar/column_stats.h"
#include "tessivo/columnar/column_values.h"
#include "tessivo/columnar/monotonic_mapping.h"
#include "tessivo/common/io_error.h"
#include "tessivo/common/owned_bytes.h"
#include "tessivo/common/writer.h"

namespace tessivo::columnar {

enum class CodecType : uint8_t { Bitpacked = 0, Linear = 1, BlockwiseLinear = 2 };

// A line through row positions: slope is 32.32 fixed point read as signed.
struct Line {
  uint64_t slope = 0;
  uint64_t intercept = 0;

  uint64_t eval(uint32_t x) const {
    const int64_t rise = int64_t(uint64_t(x) * slope) >> 32;
    return intercept + uint64_t(rise);
  }
  // Fits a line through the values (at least one); the intercept puts the
  // smallest residual near zero.
  static Line train(std::span<const uint64_t> ys);
  size_t num_bytes() const;
  void serialize_into(std::vector<uint8_t>& out) const;
  static IoResult<Line> deserialize(ByteView& in);
  friend bool operator==(const Line&, const Line&) = default;
};

// Writes the codec-type byte and body of the smallest allowed codec. Reads
// values twice. Fails with InvalidData "No available applicable codec." when
// no allowed codec can encode the values.
IoResult<void> serialize_u64_based_column_values(const U64Iterable& values,
                                                 std::span<const CodecType> codecs, Write& out);

// The estimated body size of one codec, or nothing when it cannot encode the
// values (exposed for tests and for choosing codecs ahead of writing).
std::optional<uint64_t> estimate_codec(CodecType codec, const U64Iterable& values);

// Opens a body written by serialize_u64_based_column_values. The reader keeps
// the bytes alive. Damaged bodies (unknown codec byte "Failed to read codec
// type", bad widths, data shorter than the rows need) are reported here, so
// reads of rows below num_vals() never leave the bytes.
IoResult<std::shared_ptr<const ColumnValues<uint64_t>>> load_u64_based_column_values(
    const OwnedBytes& bytes);

// The same body read as values of T (u64, u32, i64, f64, bool, DateTime):
// the codec reader seen through the code-to-value mapping of T.
template <typename T>
IoResult<std::shared_ptr<const ColumnValues<T>>> load_u64_based_column_values(
    const OwnedBytes& bytes);

}  // namespace tessivo::columnar
