// `ColumnStats`: the statistics header of every 64-bit codec body, and the
// collector that gathers them in one pass.
//
// Serialised form: four VInts (last byte marked with 0x80):
//   min_value, gcd, (max_value - min_value) / gcd, num_rows
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tessivo/common/binary_serializable.h"
#include "tessivo/common/io_error.h"

namespace tessivo::columnar {

struct ColumnStats {
  uint64_t gcd = 1;  // of all differences between values; never 0
  uint64_t min_value = 0;
  uint64_t max_value = 0;
  uint32_t num_rows = 0;

  uint64_t amplitude() const { return (max_value - min_value) / gcd; }
  size_t num_bytes() const;
  void serialize_into(std::vector<uint8_t>& out) const;
  // Reads from the front of in: a cut VInt is InvalidData "Reach end of
  // buffer while reading VInt"; a gcd of 0 is "GCD of 0 is forbidden".
  static IoResult<ColumnStats> deserialize(ByteView& in);
  friend bool operator==(const ColumnStats&, const ColumnStats&) = default;
};

class StatsCollector {
 public:
  void collect(uint64_t v);
  ColumnStats stats() const;

 private:
  std::optional<uint64_t> min_;
  uint64_t max_ = 0;
  std::optional<uint64_t> first_;
  std::optional<uint64_t> gcd_;
  uint32_t num_rows_ = 0;
};

}  // namespace tessivo::columnar
