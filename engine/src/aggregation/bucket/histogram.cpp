/*
 * Implements histograms and date histograms over numeric columns. Both request forms end up as one
 * HistogramAggregation, and date work scales it from milliseconds to nanoseconds. Each segment's
 * collector counts values into hash maps, one per parent bucket, and hands them over as lists
 * sorted by key. merge_fruits joins such lists and relies on that order, and
 * into_final_histogram_result either drops small buckets or fills the gaps, then converts date
 * keys back to milliseconds.
 */
#include "tessivo/aggregation/bucket/histogram.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "aggregation/bucket/block_values.h"
#include "aggregation/bucket/bucket_collectors.h"
#include "base/internal_fault.h"
#include "tessivo/aggregation/results.h"
#include "tessivo/aggregation/sub_agg_cache.h"
#include "tessivo/columnar/monotonic_mapping.h"
#include "tessivo/schema/stored_doc_codec.h"

namespace tessivo::aggregation {

namespace json = pw::json;
using bucket_detail::charge;

namespace {

// A double because the interval, offset, bounds and keys that it scales are doubles.
constexpr double kNanosPerMilli = 1'000'000.0;

// A JSON null counts as not given, the same as a missing field.
bool given(const JsonValue* v) { return v != nullptr && v->kind != JsonValue::Kind::Null; }

// A bound: a JSON number, or an RFC 3339 text as whole milliseconds.
std::expected<double, JsonError> bound_from_json(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Int:
      // Integers beyond 2^53 may round to a neighbouring double here.
      return static_cast<double>(v.int_value);
    case JsonValue::Kind::UInt:
      return static_cast<double>(v.uint_value);
    case JsonValue::Kind::Float:
      return v.float_value;
    case JsonValue::Kind::String: {
      auto date = parse_rfc3339(v.string);
      if (!date)
        return std::unexpected(
            JsonError{json::Category::Data, "Invalid Rfc3339 formatted date", v.line, v.column});
      // Bounds are in milliseconds until normalize_date_time runs, so nanoseconds are cut down by
      // integer division: one second and 500,000 nanoseconds becomes 1000.
      return static_cast<double>(date->into_timestamp_nanos() / 1'000'000);
    }
    default:
      return std::unexpected(
          JsonError{json::Category::Data, "Invalid number format", v.line, v.column});
  }
}

// Absent or null means no bounds. Once an object is given, both ends are required.
std::expected<std::optional<HistogramBounds>, JsonError> bounds_from_json(const JsonValue* v) {
  if (!given(v)) return std::nullopt;
  static constexpr json::FieldSpec kSpecs[] = {{"min", true}, {"max", true}};
  auto f = json::read_record(*v, "struct HistogramBounds", kSpecs,
                             "struct HistogramBounds with 2 elements");
  if (!f) return std::unexpected(std::move(f.error()));
  auto min = bound_from_json(*(*f)[0]);
  if (!min) return std::unexpected(std::move(min.error()));
  auto max = bound_from_json(*(*f)[1]);
  if (!max) return std::unexpected(std::move(max.error()));
  return HistogramBounds{*min, *max};
}

std::expected<std::optional<uint64_t>, JsonError> option_u64(const JsonValue* v) {
  if (!given(v)) return std::nullopt;
  auto n = json::read_u64(*v);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n;
}

std::expected<bool, JsonError> bool_or_false(const JsonValue* v) {
  // Unlike the optional readers, only a missing field gives the default; a JSON null is passed on
  // to read_bool.
  if (v == nullptr) return false;
  return json::read_bool(*v);
}

std::expected<std::optional<std::string>, JsonError> option_string(const JsonValue* v) {
  if (!given(v)) return std::nullopt;
  auto s = json::read_string(*v);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::move(*s);
}

}  // namespace

std::string HistogramBounds::to_string() const {
  return fmt::format("[{},{}]", json::float_display(min), json::float_display(max));
}

void HistogramAggregation::normalize_date_time() {
  // The flag makes repeated calls harmless and can also arrive set in the JSON, in which case the
  // numbers are taken as nanoseconds already. Without it a second call would scale everything by
  // another million.
  if (is_normalized_to_ns) return;
  // A one-day interval of 86,400,000 becomes 86,400,000,000,000.
  interval *= kNanosPerMilli;
  if (offset) *offset *= kNanosPerMilli;
  // Both bounds have to change unit together with the interval, because they are compared with
  // column values and bucket keys in nanoseconds.
  for (auto* bounds : {&hard_bounds, &extended_bounds}) {
    if (!*bounds) continue;
    (*bounds)->min *= kNanosPerMilli;
    (*bounds)->max *= kNanosPerMilli;
  }
  is_normalized_to_ns = true;
}

Result<void> HistogramAggregation::validate() const {
  // NaN is not positive either.
  if (!(interval > 0))
    return std::unexpected(TessivoError::invalid_argument("interval must be a positive value"));
  // Extended bounds exist to add empty buckets, and any minimum above 0 would drop those again. An
  // explicit 0 is accepted.
  if (extended_bounds && min_doc_count && *min_doc_count != 0)
    return std::unexpected(TessivoError::invalid_argument(
        "Cannot set min_doc_count and extended_bounds at the same time"));
  // Both bounds share a unit, so the outcome does not depend on normalization. The collector is
  // built with this check ahead of normalization, so the message shows the numbers in the units of
  // the request.
  if (hard_bounds && extended_bounds &&
      (extended_bounds->min < hard_bounds->min || extended_bounds->max > hard_bounds->max))
    return std::unexpected(TessivoError::invalid_argument(
        fmt::format("extended_bounds have to be inside hard_bounds, extended_bounds: {}, "
                    "hard_bounds {}",
                    extended_bounds->to_string(), hard_bounds->to_string())));
  return {};
}

std::expected<HistogramAggregation, JsonError> histogram_aggregation_from_json(const JsonValue& v) {
  static constexpr json::FieldSpec kSpecs[] = {
      {"field", true},        {"interval", true},
      {"offset", false},      {"min_doc_count", false},
      {"hard_bounds", false}, {"extended_bounds", false},
      {"keyed", false},       {"is_normalized_to_ns", false}};
  // The slots of the result follow kSpecs, so the indexes below must change along with that list.
  auto f = json::read_record(v, "struct HistogramAggregation", kSpecs,
                             "struct HistogramAggregation with 8 elements");
  if (!f) return std::unexpected(std::move(f.error()));
  HistogramAggregation out;
  auto field = json::read_string(*(*f)[0]);
  if (!field) return std::unexpected(std::move(field.error()));
  out.field = std::move(*field);
  auto interval = deserialize_f64(*(*f)[1]);
  if (!interval) return std::unexpected(std::move(interval.error()));
  out.interval = *interval;
  // The pointer is tested here because the reader takes a reference; an explicit null is left for
  // that reader to handle.
  if ((*f)[2] != nullptr) {
    auto offset = deserialize_option_f64(*(*f)[2]);
    if (!offset) return std::unexpected(std::move(offset.error()));
    out.offset = *offset;
  }
  auto min_doc_count = option_u64((*f)[3]);
  if (!min_doc_count) return std::unexpected(std::move(min_doc_count.error()));
  out.min_doc_count = *min_doc_count;
  auto hard = bounds_from_json((*f)[4]);
  if (!hard) return std::unexpected(std::move(hard.error()));
  out.hard_bounds = *hard;
  auto extended = bounds_from_json((*f)[5]);
  if (!extended) return std::unexpected(std::move(extended.error()));
  out.extended_bounds = *extended;
  auto keyed = bool_or_false((*f)[6]);
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  out.keyed = *keyed;
  auto normalized = bool_or_false((*f)[7]);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  out.is_normalized_to_ns = *normalized;
  return out;
}

std::expected<DateHistogramAggregationReq, JsonError> date_histogram_aggregation_from_json(
    const JsonValue& v) {
  static constexpr json::FieldSpec kSpecs[] = {
      {"interval", false},      {"calendar_interval", false}, {"field", true},
      {"format", false},        {"fixed_interval", false},    {"offset", false},
      {"min_doc_count", false}, {"hard_bounds", false},       {"extended_bounds", false},
      {"keyed", false}};
  auto f = json::read_record(v, "struct DateHistogramAggregationReq", kSpecs,
                             "struct DateHistogramAggregationReq with 10 elements");
  if (!f) return std::unexpected(std::move(f.error()));
  DateHistogramAggregationReq out;
  // Targets for slots 0 to 5 in spec order. The gap at index 2 is the required field, which is a
  // plain string and is read separately in the loop.
  std::optional<std::string>* texts[] = {&out.interval, &out.calendar_interval, nullptr,
                                         &out.format,   &out.fixed_interval,    &out.offset};
  for (size_t i = 0; i < 6; ++i) {
    if (i == 2) {
      auto field = json::read_string(*(*f)[2]);
      if (!field) return std::unexpected(std::move(field.error()));
      out.field = std::move(*field);
      continue;
    }
    auto text = option_string((*f)[i]);
    if (!text) return std::unexpected(std::move(text.error()));
    *texts[i] = std::move(*text);
  }
  auto min_doc_count = option_u64((*f)[6]);
  if (!min_doc_count) return std::unexpected(std::move(min_doc_count.error()));
  out.min_doc_count = *min_doc_count;
  auto hard = bounds_from_json((*f)[7]);
  if (!hard) return std::unexpected(std::move(hard.error()));
  out.hard_bounds = *hard;
  auto extended = bounds_from_json((*f)[8]);
  if (!extended) return std::unexpected(std::move(extended.error()));
  out.extended_bounds = *extended;
  auto keyed = bool_or_false((*f)[9]);
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  out.keyed = *keyed;
  return out;
}

std::string DateHistogramParseError::debug_string() const {
  // Indexed by the error kind, so this list and the one in to_string must keep the order of the
  // enumerators.
  static constexpr std::string_view kNames[] = {"UnitNotRecognized", "NumberMissing", "UnitMissing",
                                                "InvalidOffset", "OutOfBounds"};
  return fmt::format("{}({})", kNames[static_cast<size_t>(kind)], json::debug_quote(text));
}

std::string DateHistogramParseError::to_string() const {
  static constexpr std::string_view kTexts[] = {
      "Unit not recognized in passed String ", "Number not found in passed String ",
      "Unit not found in passed String ", "passed offset is invalid ",
      "passed value is out of bounds: "};
  return std::string(kTexts[static_cast<size_t>(kind)]) + json::debug_quote(text);
}

TessivoError DateHistogramParseError::into_error() const {
  // The aggregation error carries the debug form: "30" as an interval gives UnitMissing("30").
  return TessivoError(
      AggregationError{AggregationError::Kind::DateHistogramParseError, debug_string()});
}

// Accepts digits directly followed by a unit, with no sign, space or fraction: "90m" gives
// 5,400,000, while "1.5h" stops after the 1 and fails on the unit ".5h". Zero passes here; for an
// interval, HistogramAggregation::validate refuses it later.
std::expected<int64_t, DateHistogramParseError> parse_into_milliseconds(std::string_view text) {
  using Kind = DateHistogramParseError::Kind;
  const auto fail = [&](Kind kind, std::string_view carried) {
    return std::unexpected(DateHistogramParseError{kind, std::string(carried)});
  };
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return fail(Kind::NumberMissing, text);
  if (digits == text.size()) return fail(Kind::UnitMissing, text);
  int64_t number = 0;
  // The text is known to be digits only, so the one failure left is a number too large for 64
  // bits, which is reported as a missing number.
  if (std::from_chars(text.data(), text.data() + digits, number).ec != std::errc())
    return fail(Kind::NumberMissing, text);
  const std::string_view unit = text.substr(digits);
  struct Unit {
    std::string_view short_name, long_name;
    int64_t millis;
  };
  static constexpr Unit kUnits[] = {{"ms", "milliseconds", 1},
                                    {"s", "seconds", 1'000},
                                    {"m", "minutes", 60'000},
                                    {"h", "hours", 3'600'000},
                                    {"d", "days", 86'400'000}};
  // Names are compared whole, so "m" and "ms" cannot be confused, and singular forms such as "day"
  // are not recognized.
  const auto it = std::ranges::find_if(
      kUnits, [&](const Unit& u) { return u.short_name == unit || u.long_name == unit; });
  // This error carries only the unit, while the others carry the full text.
  if (it == std::end(kUnits)) return fail(Kind::UnitNotRecognized, unit);
  // The largest millisecond count whose nanoseconds fit in 64 bits.
  constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1'000'000;
  int64_t millis = 0;
  if (__builtin_mul_overflow(number, it->millis, &millis) || millis > kMaxMillis)
    return fail(Kind::OutOfBounds, text);
  return millis;
}

std::expected<int64_t, DateHistogramParseError> parse_offset_into_milliseconds(
    std::string_view text) {
  // An empty offset is its own error kind; past this point front() is valid.
  if (text.empty())
    return std::unexpected(
        DateHistogramParseError{DateHistogramParseError::Kind::InvalidOffset, std::string()});
  if (text.front() == '+' || text.front() == '-') {
    // Only one sign is removed, so "+-5s" fails as a missing number. Errors from here quote the
    // text without its sign.
    auto millis = parse_into_milliseconds(text.substr(1));
    if (!millis) return millis;
    // Negation cannot overflow, as the value is between 0 and the millisecond limit: "-1h" gives
    // -3,600,000.
    return text.front() == '-' ? -*millis : *millis;
  }
  return parse_into_milliseconds(text);
}

Result<HistogramAggregation> DateHistogramAggregationReq::to_histogram_req() const {
  const auto unsupported = [](std::string_view name, const std::string& value) {
    return std::unexpected(TessivoError::invalid_argument(
        fmt::format("`{}` parameter {} in date histogram is unsupported, only `fixed_interval` "
                    "is supported",
                    name, json::debug_quote(value))));
  };
  // These options are read from the JSON only so that they can be refused by name. They are
  // checked ahead of fixed_interval, so a request that uses calendar_interval alone is told that,
  // and not that fixed_interval is missing.
  if (interval) return unsupported("interval", *interval);
  if (calendar_interval) return unsupported("calendar_interval", *calendar_interval);
  if (format)
    return std::unexpected(
        TessivoError::invalid_argument("format parameter on date_histogram is unsupported"));
  if (!fixed_interval)
    return std::unexpected(
        TessivoError::invalid_argument("fixed_interval in date histogram is missing"));
  auto millis = parse_into_milliseconds(*fixed_interval);
  if (!millis) return std::unexpected(millis.error().into_error());
  HistogramAggregation out;
  out.field = field;
  // Still milliseconds: the caller has to run normalize_date_time before comparing with column
  // values.
  out.interval = static_cast<double>(*millis);
  if (offset) {
    auto shift = parse_offset_into_milliseconds(*offset);
    if (!shift) return std::unexpected(shift.error().into_error());
    out.offset = static_cast<double>(*shift);
  }
  out.min_doc_count = min_doc_count;
  out.hard_bounds = hard_bounds;
  out.extended_bounds = extended_bounds;
  out.keyed = keyed;
  return out;
}

// Building the collector and producing the final result both get their request here, so the two
// agree on interval and offset, on which matching keys depend.
Result<HistogramAggregation> histogram_request_of(const AggregationVariants& agg) {
  if (agg.kind == AggregationKind::DateHistogram) {
    auto req = bucket_detail::reread(agg, date_histogram_aggregation_from_json);
    if (!req) return std::unexpected(std::move(req.error()));
    return req->to_histogram_req();
  }
  if (agg.kind != AggregationKind::Histogram)
    pw::internal_fault("unexpected aggregation, expected histogram aggregation");
  return bucket_detail::reread(agg, histogram_aggregation_from_json);
}

namespace {

// A bucket while it is being counted. key is the lower edge in column units, and bucket_id is the
// id under which the sub-aggregations store their data.
struct SegmentHistogramBucketEntry {
  double key = 0;
  uint64_t doc_count = 0;
  uint32_t bucket_id = 0;
};

using BucketMap = std::unordered_map<int64_t, SegmentHistogramBucketEntry>;

// An estimate of what a bucket map holds on the heap: one node per entry
// (the pair, the link and the cached hash) and the bucket array.
size_t map_bytes(const BucketMap& map) {
  // collect and prepare_max_bucket are the users of the budget; collect charges the difference
  // between two of these estimates, so only growth matters there.
  return map.size() * (sizeof(BucketMap::value_type) + 2 * sizeof(void*)) +
         map.bucket_count() * sizeof(void*);
}

// Rounding down keeps buckets equally wide below the offset: with interval 10 and offset 0, a
// value of -1 falls in bucket -1, which covers -10 up to 0. The cast saturates, so huge quotients
// end at the limits of int64_t.
int64_t bucket_number(double value, double offset, double interval) {
  return saturating_cast<int64_t>(std::floor((value - offset) / interval));
}

// Counts the values of one segment's column, with one map per parent bucket. prepare_max_bucket
// creates the maps, collect fills them, flush empties the sub-aggregation cache, and
// add_intermediate_aggregation_result takes a finished map away.
class SegmentHistogramCollector final : public SegmentAggregationCollector {
 public:
  // `is_date`: keys are nanoseconds (a date column, or a date histogram
  // whose field this segment lacks, so that its empty result merges as
  // what the other segments give).
  SegmentHistogramCollector(BucketNodeData data, HistogramAggregation req, bool is_date,
                            std::unique_ptr<SegmentAggregationCollector> sub,
                            AggregationLimitsGuard limits)
      : data_(std::move(data)),
        req_(std::move(req)),
        limits_(std::move(limits)),
        is_date_(is_date) {
    if (sub) sub_agg_.emplace(std::move(sub));
    // Hard bounds limit which values are counted at all. They must already be in column units,
    // which is why normalization comes before construction.
    if (req_.hard_bounds) {
      min_ = req_.hard_bounds->min;
      max_ = req_.hard_bounds->max;
    }
    offset_ = req_.offset.value_or(0.0);
  }

  std::string debug_string() const override {
    return fmt::format(
        "SegmentHistogramCollector {{ parent_buckets: {}, sub_agg: {}, accessor_idx: 0, "
        "bucket_id_provider: {} }}",
        parent_buckets_.size(), sub_agg_ ? sub_agg_->sub_agg_collector().debug_string() : "None",
        buckets_made_);
  }

  Result<void> add_intermediate_aggregation_result(const AggregationsSegmentCtx& ctx,
                                                   IntermediateAggregationResults& results,
                                                   uint32_t parent_bucket_id) override {
    // A parent bucket that saw no preparation gets an empty map, and so an empty result that still
    // carries is_date.
    if (parent_buckets_.size() <= parent_bucket_id) parent_buckets_.resize(parent_bucket_id + 1);
    BucketMap map;
    // The map is taken out of the collector, which frees its memory when this call ends. Asking
    // again for the same parent gives an empty result.
    std::swap(map, parent_buckets_[parent_bucket_id]);
    IntermediateHistogramBucketResult out;
    out.is_date = is_date_;
    out.buckets.reserve(map.size());
    for (const auto& [number, e] : map) {
      IntermediateHistogramBucketEntry entry{e.key, e.doc_count, {}};
      if (sub_agg_) {
        auto done = sub_agg_->sub_agg_collector().add_intermediate_aggregation_result(
            ctx, entry.sub_results, e.bucket_id);
        if (!done) return done;
      }
      out.buckets.push_back(std::move(entry));
    }
    // The hash map has no useful order, but merge_fruits and fill_gaps both walk the buckets by
    // ascending key. strong_order gives the total order that sorting requires for any doubles.
    std::ranges::sort(out.buckets, [](const auto& a, const auto& b) {
      return std::strong_order(a.key, b.key) < 0;
    });
    return results.push(data_.name,
                        IntermediateBucketResult{AggregationKind::Histogram, std::move(out)});
  }

  Result<void> collect(uint32_t parent_bucket_id, std::span<const uint32_t> docs,
                       AggregationsSegmentCtx& ctx) override {
    if (parent_bucket_id >= parent_buckets_.size())
      pw::internal_fault("histogram collector: parent bucket {} was not prepared",
                         parent_bucket_id);
    BucketMap& map = parent_buckets_[parent_bucket_id];
    const size_t before = map_bytes(map);
    std::optional<TessivoError> failure;
    // The callback returns nothing and cannot stop the iteration, so an error is parked in
    // failure, later calls return at once, and the error is reported after the loop.
    bucket_detail::for_each_doc_value(
        docs, data_.accessor, ctx.block_accessor, [&](uint32_t doc, uint64_t code) {
          if (failure) return;
          auto value = f64_from_fastfield_u64(code, data_.column_type);
          if (!value) pw::internal_fault("{}", value.error().text);
          // NaN fails both comparisons and is never kept.
          if (!(*value >= min_ && *value <= max_)) return;
          // With interval 10 and offset 3, a value of 27 gives floor(24 / 10) = 2 and the key 23.
          const int64_t k = bucket_number(*value, offset_, req_.interval);
          auto [it, inserted] = map.try_emplace(k);
          if (inserted) {
            // The counter covers all parent buckets of this collector, because their ids come from
            // one 32-bit provider.
            if (buckets_made_ == std::numeric_limits<uint32_t>::max()) {
              failure = TessivoError::internal_error("histogram bucket ids exhausted");
              return;
            }
            ++buckets_made_;
            // The key is computed from the bucket number and not from the value, so segments get
            // identical doubles for the same bucket. fill_gaps uses the same expression; changing
            // only one would split buckets.
            it->second = {offset_ + req_.interval * static_cast<double>(k), 0,
                          bucket_id_provider_.next_bucket_id()};
          }
          // Counts calls, not documents: a document passed in with two values of one bucket adds
          // 2.
          ++it->second.doc_count;
          if (sub_agg_) sub_agg_->push(it->second.bucket_id, doc);
        });
    if (failure) return std::unexpected(std::move(*failure));
    const size_t after = map_bytes(map);
    // The growth of the map is charged once per block, after it has happened.
    if (after > before)
      if (auto charged = charge(limits_, after - before); !charged) return charged;
    if (sub_agg_) return sub_agg_->check_flush_local(ctx);
    return {};
  }

  Result<void> prepare_max_bucket(uint32_t max_bucket, AggregationsSegmentCtx&) override {
    if (parent_buckets_.size() > max_bucket) return {};
    // Widened to size_t so that adding 1 cannot wrap at the largest 32-bit id. Going from two maps
    // to a max_bucket of 4 adds three.
    const size_t added = size_t{max_bucket} + 1 - parent_buckets_.size();
    // Charged before the resize, so an excessive request fails without allocating.
    if (auto charged = charge(limits_, added * sizeof(BucketMap)); !charged) return charged;
    parent_buckets_.resize(size_t{max_bucket} + 1);
    return {};
  }

  Result<void> flush(AggregationsSegmentCtx& ctx) override {
    if (sub_agg_) return sub_agg_->flush(ctx);
    return {};
  }

 private:
  BucketNodeData data_;
  HistogramAggregation req_;
  AggregationLimitsGuard limits_;
  bool is_date_ = false;
  // The defaults admit every finite value but no infinity, for which there is no bucket number.
  double min_ = std::numeric_limits<double>::lowest();
  double max_ = std::numeric_limits<double>::max();
  double offset_ = 0;
  std::vector<BucketMap> parent_buckets_;
  std::optional<CachedSubAggs<HighCardSubAggCache>> sub_agg_;
  BucketIdProvider bucket_id_provider_;
  uint32_t buckets_made_ = 0;
};

// A plain histogram may land on a date column; the builder then switches it to nanoseconds.
constexpr ColumnType kHistogramTypes[] = {ColumnType::I64, ColumnType::U64, ColumnType::F64,
                                          ColumnType::DateTime};
// A date histogram accepts nothing but date columns.
constexpr ColumnType kDateTypes[] = {ColumnType::DateTime};

// The smaller or larger of two floats, a NaN operand giving way to the other.
double min_ignoring_nan(double a, double b) {
  return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b);
}
double max_ignoring_nan(double a, double b) {
  return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
}

// Finishes the subtree and leaves the key text unset; date keys receive theirs in
// into_final_histogram_result.
Result<BucketEntry> final_entry(IntermediateHistogramBucketEntry entry, const Aggregations& sub,
                                AggregationLimitsGuard& limits) {
  auto results = std::move(entry.sub_results).into_final_result_internal(sub, limits);
  if (!results) return std::unexpected(std::move(results.error()));
  return BucketEntry{std::nullopt, Key{entry.key}, entry.doc_count, std::move(*results)};
}

// The merged buckets with the empty buckets of the series between the
// data's (or the bounds') first and last bucket filled in.
Result<std::vector<BucketEntry>> fill_gaps(std::vector<IntermediateHistogramBucketEntry> buckets,
                                           const HistogramAggregation& req, const Aggregations& sub,
                                           AggregationLimitsGuard& limits) {
  // The reversed start values mark an empty range. With no buckets and no bounds, first ends up
  // above last and nothing is generated.
  double min = std::numeric_limits<double>::max();
  double max = std::numeric_limits<double>::lowest();
  for (const auto& b : buckets) {
    if (std::isnan(b.key)) continue;
    min = std::min(min, b.key);
    max = std::max(max, b.key);
  }
  // Extended bounds can only widen the range, so empty buckets appear before and after the data.
  // With interval 10, data at 0 and bounds from -10 to 20, the series is -10, 0, 10, 20.
  if (req.extended_bounds) {
    min = min_ignoring_nan(min, req.extended_bounds->min);
    max = max_ignoring_nan(max, req.extended_bounds->max);
  }
  // Hard bounds come second and narrow the range again, so they win over the extended ones.
  if (req.hard_bounds) {
    min = max_ignoring_nan(min, req.hard_bounds->min);
    max = min_ignoring_nan(max, req.hard_bounds->max);
  }
  const double offset = req.offset.value_or(0.0);
  const int64_t first = bucket_number(min, offset, req.interval);
  const int64_t last = bucket_number(max, offset, req.interval);
  // Saturating throughout: a vast series must fail on the budget, never wrap
  // to a small charge.
  const uint64_t span =
      last < first ? 0 : static_cast<uint64_t>(last) - static_cast<uint64_t>(first);
  // Subtracting as unsigned avoids signed overflow when the two numbers lie at opposite ends of
  // the range.
  const uint64_t added = span > buckets.size() ? span - buckets.size() : 0;
  constexpr uint64_t kEntryBytes = sizeof(IntermediateHistogramBucketEntry);
  const uint64_t bytes = added > std::numeric_limits<uint64_t>::max() / kEntryBytes
                             ? std::numeric_limits<uint64_t>::max()
                             : added * kEntryBytes;
  // The charge must come before the reserve below, or a tiny interval over a wide range would
  // allocate before the budget could refuse it.
  if (auto charged = charge(limits, bytes); !charged)
    return std::unexpected(std::move(charged.error()));

  // Built once and copied into every gap bucket, so empty buckets have the same sub-aggregation
  // structure as filled ones.
  const IntermediateAggregationResults empty = IntermediateAggregationResults::empty_from_req(sub);
  std::vector<BucketEntry> out;
  out.reserve(buckets.size() + added);
  const auto emit = [&](IntermediateHistogramBucketEntry e) -> Result<void> {
    auto entry = final_entry(std::move(e), sub, limits);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
    return {};
  };
  size_t i = 0;
  // The test on last only guards against an empty range. The loop leaves through the break, so k
  // is not incremented past the largest int64_t.
  for (int64_t k = first; last >= first; ++k) {
    const double series_key = offset + req.interval * static_cast<double>(k);
    // Buckets below the current key are passed through first, which keeps the output sorted and
    // loses no counted data.
    while (i < buckets.size() && buckets[i].key < series_key)
      if (auto done = emit(std::move(buckets[i++])); !done) return std::unexpected(done.error());
    // Equal, or a NaN on either side: the existing bucket stands for the key.
    if (i < buckets.size() && !(buckets[i].key > series_key)) {
      if (auto done = emit(std::move(buckets[i++])); !done) return std::unexpected(done.error());
    } else if (auto done = emit({series_key, 0, empty}); !done) {
      return std::unexpected(done.error());
    }
    if (k == last) break;
  }
  // Counted buckets beyond the end of the series are still kept.
  while (i < buckets.size())
    if (auto done = emit(std::move(buckets[i++])); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace

Result<std::unique_ptr<SegmentAggregationCollector>> build_histogram_collector(
    const std::string& name, const Aggregation& node, const SegmentReader& reader,
    AggregationsSegmentCtx& ctx) {
  const bool from_date = node.agg.kind == AggregationKind::DateHistogram;
  auto req = histogram_request_of(node.agg);
  if (!req) return std::unexpected(std::move(req.error()));
  auto sub = build_sub_collectors(node, reader, ctx);
  if (!sub) return std::unexpected(std::move(sub.error()));
  auto data = bucket_node_data(name, req->field,
                               from_date ? std::span<const ColumnType>(kDateTypes)
                                         : std::span<const ColumnType>(kHistogramTypes),
                               reader);
  if (!data) return std::unexpected(std::move(data.error()));
  // Validation comes before normalization and before the collector divides by the interval.
  if (auto valid = req->validate(); !valid) return std::unexpected(std::move(valid.error()));
  // Date columns hold nanoseconds; requests speak milliseconds.
  const bool is_date = from_date || data->column_type == ColumnType::DateTime;
  // Must happen before the request moves into the collector, whose constructor copies the offset
  // and bounds.
  if (is_date) req->normalize_date_time();
  if (auto charged = charge(ctx.limits, sizeof(SegmentHistogramCollector)); !charged)
    return std::unexpected(std::move(charged.error()));
  return std::make_unique<SegmentHistogramCollector>(std::move(*data), std::move(*req), is_date,
                                                     std::move(*sub), ctx.limits);
}

// Merges two lists sorted by key in a single pass. [0, 10] and [10, 20] become [0, 10, 20], with
// the two counts for 10 added. Keys are compared exactly, which works because both sides compute
// them with the same formula.
Result<void> IntermediateHistogramBucketResult::merge_fruits(
    IntermediateHistogramBucketResult other) {
  std::vector<IntermediateHistogramBucketEntry> merged;
  merged.reserve(buckets.size() + other.buckets.size());
  size_t i = 0, j = 0;
  // Reached with one list used up, the first two branches copy the rest of the other; the last
  // branch runs only with an entry on each side.
  while (i < buckets.size() || j < other.buckets.size()) {
    if (j == other.buckets.size() ||
        (i < buckets.size() && buckets[i].key < other.buckets[j].key)) {
      merged.push_back(std::move(buckets[i++]));
    } else if (i == buckets.size() || other.buckets[j].key < buckets[i].key) {
      merged.push_back(std::move(other.buckets[j++]));
    } else {
      IntermediateHistogramBucketEntry& left = buckets[i++];
      IntermediateHistogramBucketEntry& right = other.buckets[j++];
      left.doc_count += right.doc_count;
      if (auto done = left.sub_results.merge_fruits(std::move(right.sub_results)); !done)
        return done;
      merged.push_back(std::move(left));
    }
  }
  // The old entries have been moved from by now, and a failure above returns before this line,
  // leaving the result unusable.
  buckets = std::move(merged);
  // Nanosecond keys stay nanosecond keys whichever side saw a date column.
  is_date = is_date || other.is_date;
  return {};
}

Result<HistogramBucketResult> into_final_histogram_result(
    IntermediateHistogramBucketResult histogram, const Aggregation& node,
    AggregationLimitsGuard& limits) {
  auto req = histogram_request_of(node.agg);
  if (!req) return std::unexpected(std::move(req.error()));
  // The request is read afresh in milliseconds, so it needs the same scaling that the collector
  // applied before it can be matched with nanosecond keys.
  if (histogram.is_date) req->normalize_date_time();
  std::vector<BucketEntry> list;
  // With a minimum above 0 empty buckets could not survive, so the gaps are not filled and only
  // counts below the minimum are dropped. Unset or 0 takes the other path.
  if (req->min_doc_count.value_or(0) > 0) {
    for (IntermediateHistogramBucketEntry& b : histogram.buckets) {
      if (b.doc_count < *req->min_doc_count) continue;
      auto entry = final_entry(std::move(b), node.sub_aggregation, limits);
      if (!entry) return std::unexpected(std::move(entry.error()));
      list.push_back(std::move(*entry));
    }
  } else {
    auto filled = fill_gaps(std::move(histogram.buckets), *req, node.sub_aggregation, limits);
    if (!filled) return std::unexpected(std::move(filled.error()));
    list = std::move(*filled);
  }
  if (histogram.is_date) {
    for (BucketEntry& e : list) {
      const auto* nanos = std::get_if<double>(&e.key.value);
      if (nanos == nullptr) continue;
      // The text is made from the nanosecond value, so it has to come before the key is replaced.
      auto text = format_date(saturating_cast<int64_t>(*nanos));
      if (!text) return std::unexpected(TessivoError(std::move(text.error())));
      e.key_text = std::move(*text);
      // Output keys return to milliseconds: 86,400,000,000,000 becomes 86,400,000. The assignment
      // overwrites the value that nanos points to, so nanos must not be used after it.
      e.key = Key{*nanos / kNanosPerMilli};
    }
  }
  return HistogramBucketResult{bucket_detail::listed_or_keyed(std::move(list), req->keyed)};
}

}  // namespace tessivo::aggregation
