// The request side of the composite aggregation and the value rules its
// keys follow: the sources (terms, histogram, date histogram) with their
// order and missing-bucket options, the after key of a page as read from
// its "kind:value" texts, the exact comparisons between integers and
// floats, and the calendar buckets of date-histogram sources.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/json_text.h"
#include "tessivo/aggregation/composite_key.h"
#include "tessivo/common/error.h"
#include "tessivo/schema/value.h"

namespace tessivo::aggregation {

enum class CalendarInterval : uint8_t { Year, Month, Week };

struct CompositeSourceCommon {
  std::string name;
  std::string field;
  CompositeOrder order = CompositeOrder::Asc;
  bool missing_bucket = false;
  MissingOrder missing_order = MissingOrder::Default;
};

struct TermCompositeAggregationSource {
  CompositeSourceCommon common;
};

struct HistogramCompositeAggregationSource {
  CompositeSourceCommon common;
  double interval = 0;
};

struct DateHistogramCompositeAggregationSource {
  CompositeSourceCommon common;
  std::optional<std::string> fixed_interval;
  std::optional<CalendarInterval> calendar_interval;
};

struct CompositeAggregationSource {
  std::variant<TermCompositeAggregationSource, HistogramCompositeAggregationSource,
               DateHistogramCompositeAggregationSource>
      value;
  const CompositeSourceCommon& common() const;
  CompositeSourceCommon& common();
};

struct CompositeAggregation {
  std::vector<CompositeAggregationSource> sources;  // key parts in this order
  uint32_t size = 0;
  std::unordered_map<std::string, AfterKey> after;

  // The sources' fields, in source order.
  std::vector<std::string_view> fast_field_names() const;
};

// The object or [sources, size, after] form; every source element is an
// object of one name whose value holds one kind key.
std::expected<CompositeAggregation, pw::json::Error> composite_aggregation_from_json(
    const pw::json::Value& value);

// Exact order of an integer against a float (the integer is never turned
// into a float); NaN fails with InvalidArgument "NaN comparison is not
// supported". -0.0 counts as 0.
Result<std::strong_ordering> cmp_i64_f64(int64_t a, double x);
Result<std::strong_ordering> cmp_u64_f64(uint64_t a, double x);

// Calendar buckets over UTC nanoseconds: the start of the week (Monday),
// month or year holding t. A start before the smallest representable
// instant fails with InvalidArgument instead of wrapping.
Result<int64_t> try_week_bucket(int64_t t);
Result<int64_t> try_month_bucket(int64_t t);
Result<int64_t> try_year_bucket(int64_t t);

}  // namespace tessivo::aggregation
