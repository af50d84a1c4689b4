// The aggregation request tree as read from JSON: a map from aggregation name
// to one kind with its payload and its own sub-aggregations, plus the small
// value helpers every aggregation shares (bucket keys, numbers that may be
// written as strings, date texts, float-to-integer casts).
#pragma once

#include <cmath>
#include <compare>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_text.h"
#include "tessivo/common/error.h"

namespace tessivo::aggregation {

using JsonError = pw::json::Error;
using JsonValue = pw::json::Value;

// The sixteen kinds, in their declared order; six bucket kinds, then ten
// metric kinds.
enum class AggregationKind : uint8_t {
  Range,
  Histogram,
  DateHistogram,
  Terms,
  Filter,
  Composite,
  Average,
  Count,
  Max,
  Min,
  Stats,
  ExtendedStats,
  Sum,
  Percentiles,
  TopHits,
  Cardinality,
};
inline constexpr size_t kAggregationKindCount = 16;
// The JSON key ("avg", "value_count", ...) and the member name ("Average").
std::string_view aggregation_kind_key(AggregationKind kind);
std::string_view aggregation_kind_name(AggregationKind kind);
bool is_bucket_kind(AggregationKind kind);

// The key of a bucket in final results.
struct Key {
  std::variant<std::string, int64_t, uint64_t, double> value;

  // Text as is, integers in decimal, floats in their shortest positional form.
  std::string to_string() const;
  // Str("a"), I64(-1), U64(2), F64(0.5).
  std::string debug_string() const;
  // Untagged: tried as text, signed, unsigned, then float.
  static std::expected<Key, JsonError> from_json(const JsonValue& value);
  friend bool operator==(const Key&, const Key&) = default;
};

// The ascending order of final term keys: every text before every number,
// texts bytewise, numbers by value whatever their kind (integers and floats
// compared exactly), NaN after every number. Equal values of different kinds
// compare equivalent.
std::weak_ordering compare_keys(const Key& a, const Key& b);

// Payload of "avg", "value_count", "max", "min", "stats" and "sum".
struct MetricFieldRequest {
  std::string field;
  std::optional<double> missing;
};

struct ExtendedStatsAggregation {
  std::string field;
  std::optional<double> missing;
  std::optional<double> sigma;  // absent: 2.0
};

struct PercentilesAggregationReq {
  std::string field;
  std::optional<std::vector<double>> percents;  // absent: the default list
  bool keyed = true;
  std::optional<double> missing;

  // The request's percents, or 1, 5, 25, 50, 75, 95, 99.
  std::vector<double> percents_or_default() const;
  // Every percent within 0 to 100 (NaN refused): InvalidRequest otherwise.
  std::expected<void, AggregationError> validate() const;
};

struct CardinalityAggregationReq {
  std::string field;
  std::optional<Key> missing;
};

// A payload whose reader comes with its kind's collectors (bucket kinds not
// built yet): kept as the JSON value it was given as.
struct PendingPayload {
  JsonValue json;
};

// Payloads declared beside their collectors (bucket/terms_request.h,
// metric/top_hits.h), shared read-only by every copy of the request.
struct TermsAggregation;
struct TopHitsAggregationReq;

using AggregationPayload =
    std::variant<PendingPayload, MetricFieldRequest, ExtendedStatsAggregation,
                 PercentilesAggregationReq, CardinalityAggregationReq,
                 std::shared_ptr<const TermsAggregation>,
                 std::shared_ptr<const TopHitsAggregationReq>>;

// One kind with its payload.
struct AggregationVariants {
  AggregationKind kind = AggregationKind::Average;
  AggregationPayload payload;

  // The fast fields the kind reads (metric kinds: their one field).
  std::vector<std::string_view> get_fast_field_names() const;
  std::string debug_string() const;
};

struct Aggregation;
// One request level: aggregation name to node. A name given twice in one
// JSON object keeps its last node.
using Aggregations = std::map<std::string, Aggregation, std::less<>>;

struct Aggregation {
  AggregationVariants agg;
  Aggregations sub_aggregation;
};

// The key under which an aggregation object carries its sub-aggregations.
inline constexpr std::string_view kSubAggregationKey = "aggs";

// Reads a request level from a JSON object of name -> aggregation object.
std::expected<Aggregations, JsonError> aggregations_from_json(const JsonValue& value);
// Parses the text (nesting bounded by the JSON reader's depth cap) and reads it.
std::expected<Aggregations, JsonError> parse_aggregations(std::string_view text);
// Reads one aggregation object: its kind key with payload, and "aggs".
std::expected<Aggregation, JsonError> aggregation_from_json(const JsonValue& value);
// Reads the kind part alone: an object with exactly one kind key.
std::expected<AggregationVariants, JsonError> aggregation_variants_from_json(
    const JsonValue& value);

// Every fast field the tree reads, its sub-aggregations included.
std::set<std::string> get_fast_field_names(const Aggregations& aggs);

// A required float parameter: a JSON number, or a string holding one.
std::expected<double, JsonError> deserialize_f64(const JsonValue& value);
// The same, with null meaning absent.
std::expected<std::optional<double>, JsonError> deserialize_option_f64(const JsonValue& value);
// The string rule alone; the error is the message without a position.
std::expected<double, std::string> parse_str_into_f64(std::string_view text);

// RFC 3339 text of a nanosecond timestamp at UTC, fraction only when not zero.
std::expected<std::string, AggregationError> format_date(int64_t timestamp_nanos);

// The one float-to-integer conversion of the aggregations: truncates toward
// zero, saturates at the integer type's bounds, and maps NaN to 0.
template <std::integral Int>
Int saturating_cast(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  // 2^bits (or 2^(bits-1)) is exact as a double; anything at or above it is out of range.
  constexpr double hi_exclusive = static_cast<double>(std::numeric_limits<Int>::max()) + 1.0;
  if (v <= lo) return std::numeric_limits<Int>::min();
  if (v >= hi_exclusive) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

}  // namespace tessivo::aggregation
