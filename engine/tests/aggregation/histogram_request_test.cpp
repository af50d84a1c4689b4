// Histogram and date-histogram requests: JSON reading with its errors, the
// request checks, the duration texts of fixed intervals and offsets, and
// the final series built from merged buckets (gap filling, bounds, minimum
// counts, keyed output, the memory charge of a vast series).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

#include "tessivo/aggregation/bucket/histogram.h"
#include "tessivo/aggregation/results.h"

namespace tessivo::aggregation {
namespace {

// A parse failure is recorded without ending the test, and a default Value is handed back so the
// caller has something to read on with.
pw::json::Value parse_json(std::string_view text) {
  auto v = pw::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : pw::json::Value{};
}

// Folds success and failure into one string, so a request that is accepted by mistake shows up as
// "(accepted)" in the mismatch instead of error() being called on a result that holds a value.
std::string error_text(const std::expected<HistogramAggregation, JsonError>& r) {
  return r ? std::string("(accepted)") : r.error().message;
}

TEST(HistogramRequest, ReadsFieldsBoundsAndDates) {
  // Covers the lenient side of reading: a number given as text ("2.5"), null for an optional
  // field, an unknown key that is skipped, and bounds given either as an object or as a
  // two-element array of min then max.
  auto req = histogram_aggregation_from_json(parse_json(R"({
    "field": "price", "interval": "2.5", "offset": 1, "min_doc_count": null,
    "hard_bounds": {"min": "2024-01-01T00:00:00Z", "max": 1.5e13},
    "extended_bounds": [1704067200000, "2024-01-02T00:00:00.999Z"], "keyed": true, "other": 1})"));
  ASSERT_TRUE(req.has_value()) << req.error().to_string();
  EXPECT_EQ(req->field, "price");
  EXPECT_EQ(req->interval, 2.5);
  EXPECT_EQ(req->offset, 1.0);
  EXPECT_EQ(req->min_doc_count, std::nullopt);
  // Date texts and plain numbers can be mixed in one pair of bounds. The date becomes milliseconds
  // since the epoch: 1704067200 seconds times 1000.
  EXPECT_EQ(req->hard_bounds, (HistogramBounds{1704067200000.0, 1.5e13}));
  // Whole milliseconds: the fraction below a millisecond is cut off.
  EXPECT_EQ(req->extended_bounds, (HistogramBounds{1704067200000.0, 1704153600999.0}));
  EXPECT_TRUE(req->keyed);
  // Reading leaves the bounds in milliseconds, and the flag has to say so, or a later scaling to
  // nanoseconds would be skipped.
  EXPECT_FALSE(req->is_normalized_to_ns);
}

TEST(HistogramRequest, ReadingErrors) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Each row breaks one rule. A repeated known field is an error even though unknown fields are
  // ignored, and null is refused for "keyed" although "min_doc_count" accepts it.
  const Case cases[] = {
      {R"({"field": "x"})", "missing field `interval`"},
      {R"({"interval": 10})", "missing field `field`"},
      {R"({"field": "x", "interval": 1, "interval": 2})", "duplicate field `interval`"},
      {R"({"field": "x", "interval": 1, "hard_bounds": {"min": true, "max": 1}})",
       "Invalid number format"},
      {R"({"field": "x", "interval": 1, "hard_bounds": {"min": "yesterday", "max": 1}})",
       "Invalid Rfc3339 formatted date"},
      {R"({"field": "x", "interval": 1, "extended_bounds": {"min": 1}})", "missing field `max`"},
      {R"({"field": "x", "interval": 1, "keyed": null})", "invalid type: null, expected a boolean"},
      {R"({"field": "x", "interval": 1, "min_doc_count": -1})",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_text(histogram_aggregation_from_json(parse_json(c.json))), c.message);
  }
  // The array form fills the fields by position, here "x" as the field and 10 as the interval, and
  // the fields after the last element may be left out.
  EXPECT_EQ(error_text(histogram_aggregation_from_json(parse_json(R"(["x", 10, null, 2])"))),
            "(accepted)");
}

TEST(HistogramRequest, ValidationMessages) {
  struct Case {
    double interval;
    std::optional<uint64_t> min_doc_count;
    std::optional<HistogramBounds> hard, extended;
    const char* message;  // null: valid
  };
  // NaN needs its own row because every ordered comparison with it is false, so a check written as
  // interval <= 0 would let it through. With extended bounds a min_doc_count of 0 is fine and 1 is
  // not. Extended bounds may touch the hard ones, as the shared upper edge of 100.5 shows, but
  // [0,100] reaches past [10,90] on both sides.
  const Case cases[] = {
      {10, std::nullopt, std::nullopt, std::nullopt, nullptr},
      {0, std::nullopt, std::nullopt, std::nullopt, "interval must be a positive value"},
      {-1, std::nullopt, std::nullopt, std::nullopt, "interval must be a positive value"},
      {NAN, std::nullopt, std::nullopt, std::nullopt, "interval must be a positive value"},
      {10, 1, std::nullopt, HistogramBounds{0, 10},
       "Cannot set min_doc_count and extended_bounds at the same time"},
      {10, 0, std::nullopt, HistogramBounds{0, 10}, nullptr},
      {10, std::nullopt, HistogramBounds{10, 90}, HistogramBounds{0, 100},
       "extended_bounds have to be inside hard_bounds, extended_bounds: [0,100], hard_bounds "
       "[10,90]"},
      {10, std::nullopt, HistogramBounds{0, 100.5}, HistogramBounds{10, 100.5}, nullptr},
  };
  for (const Case& c : cases) {
    // The members after the extended bounds are not listed and take their defaults.
    HistogramAggregation req{"x", c.interval, std::nullopt, c.min_doc_count, c.hard, c.extended};
    auto valid = req.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(valid.has_value()) << valid.error().to_string();
      continue;
    }
    // Has to be an ASSERT: the lines below call error(), which is undefined on an expected that
    // holds a value.
    ASSERT_FALSE(valid.has_value()) << c.message;
    EXPECT_EQ(valid.error().kind(), TessivoError::Kind::InvalidArgument);
    EXPECT_EQ(valid.error().text(), c.message);
  }
  // Whole bounds print without a decimal point, which the message about extended and hard bounds
  // relies on.
  EXPECT_EQ((HistogramBounds{0, 100.5}).to_string(), "[0,100.5]");
}

TEST(DateHistogramRequest, DurationTexts) {
  using K = DateHistogramParseError::Kind;
  struct Case {
    std::string text;
    // Empty means that the text must be rejected. In the rows with a value, the kind and the
    // carried text are not looked at.
    std::optional<int64_t> millis;
    K kind;
    std::string carried;
  };
  // The leading digits are the number and the rest is the unit, so "1.5h" fails on the unit ".5h".
  // The upper limit is what fits a signed 64-bit count of nanoseconds: 106751 days are about
  // 9.22329e18 and pass, 106752 days are about 9.223373e18 and exceed 2^63 - 1. Twenty nines do
  // not fit a 64-bit integer at all, so they count as a missing number, not as out of bounds.
  const Case cases[] = {
      {"30s", 30'000, {}, ""},
      {"5m", 300'000, {}, ""},
      {"2h", 7'200'000, {}, ""},
      {"1d", 86'400'000, {}, ""},
      {"10ms", 10, {}, ""},
      {"10milliseconds", 10, {}, ""},
      {"3days", 259'200'000, {}, ""},
      {"0s", 0, {}, ""},
      {"106751d", 9'223'286'400'000, {}, ""},
      {"106752d", std::nullopt, K::OutOfBounds, "106752d"},
      {"99999999999999999d", std::nullopt, K::OutOfBounds, "99999999999999999d"},
      {"1w", std::nullopt, K::UnitNotRecognized, "w"},
      {"1.5h", std::nullopt, K::UnitNotRecognized, ".5h"},
      {"1 d", std::nullopt, K::UnitNotRecognized, " d"},
      {"1D", std::nullopt, K::UnitNotRecognized, "D"},
      {"1day", std::nullopt, K::UnitNotRecognized, "day"},
      {"d", std::nullopt, K::NumberMissing, "d"},
      {"", std::nullopt, K::NumberMissing, ""},
      {"-1d", std::nullopt, K::NumberMissing, "-1d"},
      {"60", std::nullopt, K::UnitMissing, "60"},
      {"99999999999999999999s", std::nullopt, K::NumberMissing, "99999999999999999999s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_into_milliseconds(c.text);
    if (c.millis) {
      ASSERT_TRUE(got.has_value()) << got.error().debug_string();
      EXPECT_EQ(*got, *c.millis);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().kind, c.kind);
      // Which part of the input is carried depends on the kind: an unknown unit carries just the
      // unit, the other kinds the whole text.
      EXPECT_EQ(got.error().text, c.carried);
    }
  }
  EXPECT_EQ(parse_offset_into_milliseconds("+1h"), 3'600'000);
  // The sign is taken off first and applied to the parsed duration: 30 * 60,000 = 1,800,000, then
  // negated. The plain duration parser rejects a sign, as the "-1d" row above shows.
  EXPECT_EQ(parse_offset_into_milliseconds("-30m"), -1'800'000);
  EXPECT_EQ(parse_offset_into_milliseconds("1h"), 3'600'000);
  // Empty text has no first character to test for a sign, so it gets an error of its own instead
  // of the NumberMissing that a plain duration reports.
  auto empty = parse_offset_into_milliseconds("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "passed offset is invalid \"\"");
  // Once the sign is removed nothing is left to parse, so the error carries the empty remainder
  // and not "+".
  auto sign_only = parse_offset_into_milliseconds("+");
  ASSERT_FALSE(sign_only.has_value());
  EXPECT_EQ(sign_only.error().kind, K::NumberMissing);
  EXPECT_EQ(sign_only.error().text, "");
  EXPECT_EQ((DateHistogramParseError{K::UnitNotRecognized, "w"}).to_string(),
            "Unit not recognized in passed String \"w\"");
}

TEST(DateHistogramRequest, ConversionToHistogram) {
  struct Case {
    const char* json;
    const char* error;  // the TessivoError's display text; null: converts
  };
  // The order of the checks shows where a row has several problems: "calendar_interval" is
  // reported even beside a valid "fixed_interval", and "interval" is reported ahead of both
  // "format" and the missing "fixed_interval".
  const Case cases[] = {
      {R"({"field": "d", "fixed_interval": "1.5h"})",
       "Date histogram parse error: UnitNotRecognized(\".5h\")"},
      {R"({"field": "d", "fixed_interval": "1d", "calendar_interval": "month"})",
       "`calendar_interval` parameter \"month\" in date histogram is unsupported, only "
       "`fixed_interval` is supported"},
      {R"({"field": "d", "interval": "1d", "format": "yyyy"})",
       "`interval` parameter \"1d\" in date histogram is unsupported, only `fixed_interval` is "
       "supported"},
      {R"({"field": "d", "fixed_interval": "1d", "format": "yyyy"})",
       "format parameter on date_histogram is unsupported"},
      {R"({"field": "d"})", "fixed_interval in date histogram is missing"},
      {R"({"field": "d", "fixed_interval": "1d", "offset": ""})",
       "Date histogram parse error: InvalidOffset(\"\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto req = date_histogram_aggregation_from_json(parse_json(c.json));
    // All these requests read without error. Unsupported parameters and bad durations are found on
    // conversion, not while reading the JSON.
    ASSERT_TRUE(req.has_value()) << req.error().to_string();
    auto hist = req->to_histogram_req();
    ASSERT_FALSE(hist.has_value());
    // Duration errors are compared with their full display text, prefix included, the other kinds
    // by their bare message.
    const std::string shown = hist.error().kind() == TessivoError::Kind::AggregationError
                                  ? hist.error().to_string()
                                  : hist.error().text();
    EXPECT_EQ(shown, c.error);
  }
  auto req = date_histogram_aggregation_from_json(parse_json(R"({
    "field": "d", "fixed_interval": "30m", "offset": "-1h", "min_doc_count": 2,
    "hard_bounds": {"min": "2024-01-01T00:00:00Z", "max": 1704153600000}, "keyed": true})"));
  ASSERT_TRUE(req.has_value()) << req.error().to_string();
  auto hist = req->to_histogram_req();
  ASSERT_TRUE(hist.has_value()) << hist.error().to_string();
  EXPECT_EQ(hist->field, "d");
  // 30 * 60 * 1000: the conversion yields milliseconds, the same unit as the bounds, and leaves
  // the nanosecond flag unset.
  EXPECT_EQ(hist->interval, 1'800'000.0);
  EXPECT_EQ(hist->offset, -3'600'000.0);
  EXPECT_EQ(hist->min_doc_count, 2u);
  EXPECT_EQ(hist->hard_bounds, (HistogramBounds{1704067200000.0, 1704153600000.0}));
  EXPECT_TRUE(hist->keyed);
  EXPECT_FALSE(hist->is_normalized_to_ns);
  // Unlike a missing "fixed_interval", a missing "field" already fails while reading.
  EXPECT_EQ(date_histogram_aggregation_from_json(parse_json(R"({"fixed_interval": "1d"})"))
                .error()
                .message,
            "missing field `field`");
}

// Final series of a top-level histogram node over merged buckets.
struct FinalCase {
  const char* request;                          // the histogram payload
  std::vector<std::pair<double, uint64_t>> in;  // merged buckets (key, count)
  std::vector<std::pair<double, uint64_t>> out;
};

// Wraps the payload as the single aggregation "h", which is why taking the first entry is enough.
// Doubled braces are literal ones in the fmt string.
Aggregation node_of(std::string_view payload, std::string_view kind = "histogram") {
  auto aggs = parse_aggregations(fmt::format(R"({{"h": {{"{}": {}}}}})", kind, payload));
  EXPECT_TRUE(aggs.has_value()) << aggs.error().to_string();
  return aggs ? aggs->begin()->second : Aggregation{};
}

// Builds the merged result by hand, without collecting documents. The buckets keep the order given
// and have no sub-results, so callers pass ascending keys that lie on the interval's grid. Date
// nodes use the same histogram kind and differ by the flag.
Result<BucketResult> final_of(const Aggregation& node,
                              const std::vector<std::pair<double, uint64_t>>& in,
                              AggregationLimitsGuard& limits, bool is_date = false) {
  IntermediateHistogramBucketResult h{is_date, {}};
  for (auto [key, count] : in) h.buckets.push_back({key, count, {}});
  return IntermediateBucketResult{AggregationKind::Histogram, std::move(h)}
      .into_final_bucket_result(node, limits);
}

TEST(HistogramFinal, GapsBoundsAndMinimumCounts) {
  // A bound is rounded down to its bucket: with interval 10, 45 ends the series at 40, and with
  // offset 5 the bounds 0 and 20 give floor(-0.5) * 10 + 5 = -5 and floor(1.5) * 10 + 5 = 15. Gaps
  // are filled when the minimum count is unset or 0. A minimum of 2 drops the bucket with one
  // document and fills nothing. Without input, extended bounds alone still produce a series.
  const FinalCase cases[] = {
      {R"({"field": "x", "interval": 10})", {{0, 2}, {30, 1}}, {{0, 2}, {10, 0}, {20, 0}, {30, 1}}},
      {R"({"field": "x", "interval": 10, "extended_bounds": {"min": -10, "max": 45}})",
       {{0, 2}, {30, 1}},
       {{-10, 0}, {0, 2}, {10, 0}, {20, 0}, {30, 1}, {40, 0}}},
      {R"({"field": "x", "interval": 10})", {}, {}},
      {R"({"field": "x", "interval": 10, "extended_bounds": {"min": 0, "max": 20}})",
       {},
       {{0, 0}, {10, 0}, {20, 0}}},
      {R"({"field": "x", "interval": 10, "min_doc_count": 2})",
       {{0, 2}, {10, 1}, {40, 3}},
       {{0, 2}, {40, 3}}},
      {R"({"field": "x", "interval": 10, "min_doc_count": 0})",
       {{0, 1}, {20, 1}},
       {{0, 1}, {10, 0}, {20, 1}}},
      // Hard bounds cut the extension, never the buckets that exist.
      {R"({"field": "x", "interval": 10, "hard_bounds": {"min": 10, "max": 20},
           "extended_bounds": {"min": 10, "max": 20}})",
       {{10, 1}, {20, 2}},
       {{10, 1}, {20, 2}}},
      {R"({"field": "x", "interval": 10, "offset": 5, "extended_bounds": {"min": 0, "max": 20}})",
       {{5, 1}},
       {{-5, 0}, {5, 1}, {15, 0}}},
  };
  for (const FinalCase& c : cases) {
    SCOPED_TRACE(c.request);
    // A new guard for each case, so that no charge carries over from one request to the next.
    AggregationLimitsGuard limits;
    auto got = final_of(node_of(c.request), c.in, limits);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    const auto& list =
        std::get<std::vector<BucketEntry>>(std::get<HistogramBucketResult>(got->payload).buckets);
    std::vector<std::pair<double, uint64_t>> seen;
    for (const BucketEntry& e : list) seen.emplace_back(std::get<double>(e.key.value), e.doc_count);
    EXPECT_EQ(seen, c.out);
  }
}

TEST(HistogramFinal, KeyedDatesAndSubResultsOfFilledBuckets) {
  AggregationLimitsGuard limits;
  auto keyed = final_of(node_of(R"({"field": "x", "interval": 2.5, "keyed": true})"),
                        {{0, 1}, {10, 1}}, limits);
  ASSERT_TRUE(keyed.has_value());
  const auto& map = std::get<std::unordered_map<std::string, BucketEntry>>(
      std::get<HistogramBucketResult>(keyed->payload).buckets);
  // From 0 to 10 in steps of 2.5 makes five buckets, three of them filled in. The map has no
  // order, so the keys are looked up by text.
  EXPECT_EQ(map.size(), 5u);
  for (const char* text : {"0", "2.5", "5", "7.5", "10"}) EXPECT_TRUE(map.contains(text)) << text;

  // A date node: keys come back in milliseconds with the RFC 3339 start.
  const Aggregation date = node_of(R"({"field": "d", "fixed_interval": "1h"})", "date_histogram");
  // Merged date buckets have nanosecond keys, although the request's interval is read in
  // milliseconds.
  const double hour_ns = 3'600'000'000'000.0;
  auto dated = final_of(date, {{0, 1}, {2 * hour_ns, 4}}, limits, true);
  ASSERT_TRUE(dated.has_value()) << dated.error().to_string();
  const auto& list =
      std::get<std::vector<BucketEntry>>(std::get<HistogramBucketResult>(dated->payload).buckets);
  ASSERT_EQ(list.size(), 3u);
  // The filled middle bucket: 3.6e12 ns / 1e6 = 3.6e6 ms, one hour after the epoch.
  EXPECT_EQ(list[1].key, Key{3'600'000.0});
  EXPECT_EQ(list[1].key_text, "1970-01-01T01:00:00Z");
  EXPECT_EQ(list[2].doc_count, 4u);

  // Filled buckets carry the empty results of the sub-aggregations.
  auto aggs = parse_aggregations(
      R"({"h": {"histogram": {"field": "x", "interval": 1}, "aggs": {"s": {"sum": {"field": "x"}}}}})");
  ASSERT_TRUE(aggs.has_value());
  auto with_sub = final_of(aggs->begin()->second, {{0, 1}, {2, 1}}, limits);
  ASSERT_TRUE(with_sub.has_value());
  const auto& sub_list = std::get<std::vector<BucketEntry>>(
      std::get<HistogramBucketResult>(with_sub->payload).buckets);
  ASSERT_EQ(sub_list.size(), 3u);
  EXPECT_EQ(sub_list[1].doc_count, 0u);
  // Index 1 is the gap between the keys 0 and 2. The buckets passed in have no sub-results, so the
  // single entry here must have been made for "s" during filling.
  EXPECT_EQ(sub_list[1].sub_results.results.size(), 1u);
}

TEST(HistogramFinal, VastSeriesFailsOnTheBudgetBeforeAnyBucket) {
  // Spans of 2^63 buckets and more: the charge saturates instead of wrapping.
  for (const char* req :
       {R"({"field": "x", "interval": 1, "extended_bounds": {"min": -1e300, "max": 1e300}})",
        R"({"field": "x", "interval": 1e-300, "extended_bounds": {"min": 0, "max": 1}})",
        R"({"field": "x", "interval": 1, "extended_bounds": {"min": 0, "max": 1e7}})"}) {
    SCOPED_TRACE(req);
    // The first two spans hold about 2e300 and 1e300 buckets, far more than an integer can count,
    // and converting such a double to an integer unclamped is undefined in C++. The third has
    // 10,000,001 buckets and passes the limit by plain arithmetic, with no saturation involved.
    AggregationLimitsGuard limits(1'000'000);
    // The charge has to come before the series is built, since allocating it first would exhaust
    // memory instead of returning an error.
    auto got = final_of(node_of(req), {{0, 1}}, limits);
    ASSERT_FALSE(got.has_value());
    ASSERT_EQ(got.error().kind(), TessivoError::Kind::AggregationError);
    EXPECT_TRUE(got.error().debug_string().starts_with("AggregationError(MemoryExceeded"))
        << got.error().debug_string();
  }
}

}  // namespace
}  // namespace tessivo::aggregation
