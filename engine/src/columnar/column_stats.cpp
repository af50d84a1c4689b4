/*
 * Gathers the minimum, maximum, row count and common step of a series of values and stores them as
 * four variable-length integers. Values are collected one by one, then stats() takes a snapshot.
 * Reading must follow the order of writing.
 */
#include "tessivo/columnar/column_stats.h"

#include <numeric>

namespace tessivo::columnar {

size_t ColumnStats::num_bytes() const {
  return vint_len(min_value) + vint_len(gcd) + vint_len(amplitude()) + vint_len(num_rows);
}

void ColumnStats::serialize_into(std::vector<uint8_t>& out) const {
  vint_serialize_into_vec(min_value, out);
  vint_serialize_into_vec(gcd, out);
  vint_serialize_into_vec(amplitude(), out);
  vint_serialize_into_vec(num_rows, out);
}

IoResult<ColumnStats> ColumnStats::deserialize(ByteView& in) {
  ColumnStats s;
  auto min = vint_deserialize(in);
  if (!min) return std::unexpected(min.error());
  auto gcd = vint_deserialize(in);
  if (!gcd) return std::unexpected(gcd.error());
  if (*gcd == 0) return io_fail(IoErrorKind::InvalidData, "GCD of 0 is forbidden");
  auto amplitude = vint_deserialize(in);
  if (!amplitude) return std::unexpected(amplitude.error());
  auto rows = vint_deserialize(in);
  if (!rows) return std::unexpected(rows.error());
  s.min_value = *min;
  s.gcd = *gcd;
  // The maximum isn't stored: minimum 10, step 5 and amplitude 4 give 30.
  s.max_value = *min + *amplitude * *gcd;
  s.num_rows = uint32_t(*rows);
  return s;
}

void StatsCollector::collect(uint64_t v) {
  if (!min_) {
    min_ = v;
    max_ = v;
  } else {
    min_ = std::min(*min_, v);
    max_ = std::max(max_, v);
  }
  ++num_rows_;
  if (!first_) {
    first_ = v;
    return;
  }
  // Differences from the first value suffice for the step: 10, 25, 40 give 15 and 30, so 15.
  const uint64_t d = v > *first_ ? v - *first_ : *first_ - v;
  if (d == 0) return;
  if (!gcd_) {
    gcd_ = d;
    return;
  }
  if (*gcd_ == 1 || d % *gcd_ == 0) return;
  gcd_ = std::gcd(d, *gcd_);
}

ColumnStats StatsCollector::stats() const {
  ColumnStats s;
  // Without two distinct values the step is 1, never the 0 that deserialize rejects.
  s.gcd = gcd_.value_or(1);
  s.min_value = min_.value_or(0);
  s.max_value = min_ ? max_ : 0;
  s.num_rows = num_rows_;
  return s;
}

}  // namespace tessivo::columnar
