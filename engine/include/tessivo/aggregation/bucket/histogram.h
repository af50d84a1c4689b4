// The histogram aggregation (fixed-width buckets on a grid over a numeric or
// date column, gaps filled in the final result) and the date histogram,
// whose request is a duration text turned into a histogram in milliseconds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "tessivo/aggregation/request.h"

namespace tessivo::aggregation {

struct HistogramBounds {
  double min = 0;
  double max = 0;
  // "[0,100.5]"
  std::string to_string() const;
  friend bool operator==(const HistogramBounds&, const HistogramBounds&) = default;
};

struct HistogramAggregation {
  std::string field;
  double interval = 0;
  std::optional<double> offset;
  std::optional<uint64_t> min_doc_count;
  std::optional<HistogramBounds> hard_bounds;
  std::optional<HistogramBounds> extended_bounds;
  bool keyed = false;
  // Interval, offset and bounds are already in nanoseconds.
  bool is_normalized_to_ns = false;

  // Multiplies interval, offset and bounds by 1,000,000 once.
  void normalize_date_time();
  // The request checks that need no column: a positive interval, no
  // extended bounds beside min_doc_count > 0, extended inside hard bounds.
  Result<void> validate() const;
};

// The object or eight-value array form. Bounds take numbers or RFC 3339
// texts (as whole milliseconds).
std::expected<HistogramAggregation, pw::json::Error> histogram_aggregation_from_json(
    const pw::json::Value& value);

struct DateHistogramAggregationReq {
  std::optional<std::string> interval;
  std::optional<std::string> calendar_interval;
  std::string field;
  std::optional<std::string> format;
  std::optional<std::string> fixed_interval;
  std::optional<std::string> offset;
  std::optional<uint64_t> min_doc_count;
  std::optional<HistogramBounds> hard_bounds;
  std::optional<HistogramBounds> extended_bounds;
  bool keyed = false;

  // The histogram in milliseconds; refuses "interval", "calendar_interval"
  // and "format", and a missing or malformed fixed interval or offset.
  Result<HistogramAggregation> to_histogram_req() const;
};

std::expected<DateHistogramAggregationReq, pw::json::Error> date_histogram_aggregation_from_json(
    const pw::json::Value& value);

struct DateHistogramParseError {
  enum class Kind : uint8_t {
    UnitNotRecognized,
    NumberMissing,
    UnitMissing,
    InvalidOffset,
    OutOfBounds
  };
  Kind kind = Kind::NumberMissing;
  std::string text;

  // UnitNotRecognized(".5h")
  std::string debug_string() const;
  // "Unit not recognized in passed String \".5h\""
  std::string to_string() const;
  // AggregationError DateHistogramParseError carrying the debug form.
  TessivoError into_error() const;
};

// Digits followed by one of ms, milliseconds, s, seconds, m, minutes, h,
// hours, d, days; the result's nanoseconds must fit in 64 bits.
std::expected<int64_t, DateHistogramParseError> parse_into_milliseconds(std::string_view text);
// A duration with an optional leading sign.
std::expected<int64_t, DateHistogramParseError> parse_offset_into_milliseconds(
    std::string_view text);

// The histogram request of a histogram or date histogram node.
Result<HistogramAggregation> histogram_request_of(const AggregationVariants& agg);

}  // namespace tessivo::aggregation
