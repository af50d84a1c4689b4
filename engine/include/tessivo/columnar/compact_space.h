// The compact-space codec of 128-bit values (IP-address columns): large gaps
// without values ("blanks") are cut out of the value space, the remaining
// values are numbered densely from 1, and each row's code is bit-packed.
//
// Layout (little-endian; VInt and VIntU128 mark their last byte):
//
//   part           content
//   header         VInt num_vals; u8 codec type (1)
//   codes          bit-packed code of every row at width num_bits
//   padding        8 zero bytes
//   footer fields  VIntU128 min_value, max_value, num_vals; u8 num_bits
//   compact space  VInt range count; per range VIntU128 (start - previous
//                  end; the first range: start), VIntU128 (end - start)
//   footer length  u32: bytes from the padding through the compact space
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tessivo/columnar/column_values.h"
#include "tessivo/columnar/monotonic_mapping.h"
#include "tessivo/common/binary_serializable.h"
#include "tessivo/common/bitpacker.h"
#include "tessivo/common/io_error.h"
#include "tessivo/common/owned_bytes.h"
#include "tessivo/common/writer.h"

namespace tessivo::columnar {

struct RangeMapping {
  u128 start = 0;
  u128 end = 0;  // inclusive
  uint32_t compact_start = 0;
  friend bool operator==(const RangeMapping&, const RangeMapping&) = default;
};

// The covered ranges, sorted, with their first codes (the first is 1).
class CompactSpace {
 public:
  CompactSpace() = default;
  explicit CompactSpace(std::vector<RangeMapping> ranges) : ranges_(std::move(ranges)) {}
  // Chooses the blanks to remove for the sorted distinct values, of which
  // there are num_rows rows; nothing when the values still need more than 32
  // bits.
  static std::optional<CompactSpace> build(std::span<const u128> sorted_distinct,
                                           uint32_t num_rows);

  const std::vector<RangeMapping>& ranges() const { return ranges_; }
  // The code of v, or nothing when no range covers it.
  std::optional<uint32_t> u128_to_compact(u128 v) const;
  // The code of v; else the first code of the next range; nothing above the
  // last range.
  std::optional<uint32_t> u128_to_next_compact(u128 v) const;
  // Requires a valid code.
  u128 compact_to_u128(uint32_t code) const;
  uint32_t last_code() const;

 private:
  std::vector<RangeMapping> ranges_;
};

// Writes the header and the body of 128-bit values (two passes over values).
// Values that cannot be compacted into 32-bit codes are refused.
IoResult<void> serialize_column_values_u128(std::span<const u128> values, Write& out);

class CompactSpaceDecompressor;

// The compact codes of a body as a u64 sequence: codes keep the order of the
// values, so ranges and sorting work on them directly, and the accessor maps
// codes and values both ways. Recovered from a shared ColumnValues<uint64_t>
// handle with ColumnValues<uint64_t>::downcast_arc<CompactSpaceU64Accessor>.
class CompactSpaceU64Accessor final : public ColumnValues<uint64_t> {
 public:
  static IoResult<std::shared_ptr<const CompactSpaceU64Accessor>> open(const OwnedBytes& bytes);
  ~CompactSpaceU64Accessor() override;
  CompactSpaceU64Accessor(const CompactSpaceU64Accessor&) = delete;
  CompactSpaceU64Accessor& operator=(const CompactSpaceU64Accessor&) = delete;

  uint64_t get_val(uint32_t row) const override;
  // The codes of the minimum and the maximum value.
  uint64_t min_value() const override;
  uint64_t max_value() const override;
  uint32_t num_vals() const override;
  // lo and hi must be valid codes.
  void get_row_ids_for_value_range(uint64_t lo, uint64_t hi, uint32_t start, uint32_t end,
                                   std::vector<uint32_t>& out) const override;

  // Requires a valid code.
  u128 compact_to_u128(uint32_t code) const;
  std::optional<uint32_t> u128_to_compact(u128 v) const;
  // The code of v; else the first code of the next range; nothing above the
  // last range.
  std::optional<uint32_t> u128_to_next_compact(u128 v) const;

 private:
  explicit CompactSpaceU64Accessor(std::unique_ptr<const CompactSpaceDecompressor> d);
  std::unique_ptr<const CompactSpaceDecompressor> d_;
  BitUnpacker u_;
};

// Opens the values as 128-bit values, as IPv6 addresses (the values read
// big-endian) or as their compact codes (a CompactSpaceU64Accessor).
IoResult<std::shared_ptr<const ColumnValues<u128>>> open_u128(const OwnedBytes& bytes);
IoResult<std::shared_ptr<const ColumnValues<Ipv6Octets>>> open_u128_mapped(const OwnedBytes& bytes);
IoResult<std::shared_ptr<const ColumnValues<uint64_t>>> open_u128_as_compact_u64(
    const OwnedBytes& bytes);

}  // namespace tessivo::columnar
