// The range aggregation: documents counted into requested value intervals of
// a numeric, boolean or date column. The requested intervals are completed
// into adjacent half-open intervals over the whole value space (gaps filled,
// overlaps refused), so every value falls into exactly one bucket.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "tessivo/aggregation/request.h"
#include "tessivo/aggregation/value_code.h"

namespace tessivo::aggregation {

struct RangeAggregationRange {
  std::optional<std::string> key;
  std::optional<double> from;  // inclusive; absent: unbounded below
  std::optional<double> to;    // exclusive; absent: unbounded above
};

struct RangeAggregation {
  std::string field;
  std::vector<RangeAggregationRange> ranges;
  bool keyed = false;
};

// The object or three-value array form ("field", "ranges", "keyed").
std::expected<RangeAggregation, pw::json::Error> range_aggregation_from_json(
    const pw::json::Value& value);

// A half-open interval of column value codes; start 0 is unbounded below,
// end 2^64 - 1 unbounded above.
struct CodeRange {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const CodeRange&, const CodeRange&) = default;
};

struct InternalRangeAggregationRange {
  std::optional<std::string> key;
  CodeRange range;

  // InternalRangeAggregationRange { key: Some("a"), range: 0..10 }
  std::string debug_string() const;
};

// The code of a bound on a column type (InvalidArgument "invalid field type"
// for types without numbers).
Result<uint64_t> bound_to_code(double bound, ColumnType type);
Result<InternalRangeAggregationRange> to_u64_range(const RangeAggregationRange& range,
                                                   ColumnType type);
// Sorted by start and completed to cover [0, 2^64 - 1); an empty list is one
// unbounded range. A range whose from lies above its to fails with
// InvalidArgument "range from must not be greater than to"; overlapping
// ranges with "Overlapping ranges not supported range <a>, range+1 <b>".
Result<std::vector<InternalRangeAggregationRange>> extend_validate_ranges(
    const std::vector<RangeAggregationRange>& ranges, ColumnType type);
// "*-10", "10-20", "0.5-*"; date ends as RFC 3339 texts.
Result<std::string> range_to_string(CodeRange range, ColumnType type);

}  // namespace tessivo::aggregation
