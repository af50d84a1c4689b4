/*
 * Builds the collectors that compute aggregations over one segment, and implements the metric and
 * cardinality ones. build_level walks the requests, stores metric and cardinality request data in
 * the context and creates collectors that refer to it by index, so the context used for building
 * must also be the one passed to collect and to reporting. prepare_max_bucket has to run before
 * collect sees a higher bucket id, because collect indexes its bucket vector without a bounds
 * check. Memory growth is charged to the context's limits along the way, and a refused charge ends
 * the call with an error.
 */
#include "tessivo/aggregation/segment_collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "aggregation/bucket/bucket_collectors.h"
#include "base/internal_fault.h"
#include "tessivo/aggregation/value_code.h"
#include "tessivo/columnar/compact_space.h"
#include "tessivo/columnar/monotonic_mapping.h"

namespace tessivo::aggregation {

using columnar::U64Code;

// Splits the batch into runs of equal neighbouring ids and hands each run to collect in one call.
// Ids {3, 3, 7, 3} with docs {10, 11, 12, 13} give collect(3, {10, 11}), collect(7, {12}) and
// collect(3, {13}): ids need not be sorted, but grouped ids mean fewer calls. Both spans are cut
// at the same positions, so docs must be at least as long as bucket_ids. An empty batch makes no
// call.
Result<void> SegmentAggregationCollector::collect_multiple(std::span<const uint32_t> bucket_ids,
                                                           std::span<const uint32_t> docs,
                                                           AggregationsSegmentCtx& ctx) {
  size_t start = 0;
  while (start < bucket_ids.size()) {
    size_t end = start + 1;
    while (end < bucket_ids.size() && bucket_ids[end] == bucket_ids[start]) ++end;
    auto done = collect(bucket_ids[start], docs.subspan(start, end - start), ctx);
    // Runs before the failing one have already been collected and are not undone.
    if (!done) return done;
    start = end;
  }
  return {};
}

std::string GenericSegmentAggregationResultsCollector::debug_string() const {
  std::string out = "GenericSegmentAggregationResultsCollector { collectors: [";
  for (size_t i = 0; i < collectors_.size(); ++i)
    out += (i ? ", " : "") + collectors_[i]->debug_string();
  return out + "] }";
}

// Children push in build order into the same results. A cardinality request over a field with
// several columns has one child per column, and these push under the same name.
Result<void> GenericSegmentAggregationResultsCollector::add_intermediate_aggregation_result(
    const AggregationsSegmentCtx& ctx, IntermediateAggregationResults& results,
    uint32_t parent_bucket_id) {
  for (auto& c : collectors_)
    if (auto done = c->add_intermediate_aggregation_result(ctx, results, parent_bucket_id); !done)
      return done;
  return {};
}

// Children are independent consumers of the same documents. The first error ends the loop, so
// later children have then not seen this batch and the collected state is incomplete.
Result<void> GenericSegmentAggregationResultsCollector::collect(uint32_t parent_bucket_id,
                                                                std::span<const uint32_t> docs,
                                                                AggregationsSegmentCtx& ctx) {
  for (auto& c : collectors_)
    if (auto done = c->collect(parent_bucket_id, docs, ctx); !done) return done;
  return {};
}

// The batch is passed on unsplit, so a child with its own collect_multiple gets the whole of it,
// and the others fall back to the run splitting of the base class.
Result<void> GenericSegmentAggregationResultsCollector::collect_multiple(
    std::span<const uint32_t> bucket_ids, std::span<const uint32_t> docs,
    AggregationsSegmentCtx& ctx) {
  for (auto& c : collectors_)
    if (auto done = c->collect_multiple(bucket_ids, docs, ctx); !done) return done;
  return {};
}

// Each child keeps its own bucket vector, so all of them have to grow before any document of a new
// bucket is collected.
Result<void> GenericSegmentAggregationResultsCollector::prepare_max_bucket(
    uint32_t max_bucket, AggregationsSegmentCtx& ctx) {
  for (auto& c : collectors_)
    if (auto done = c->prepare_max_bucket(max_bucket, ctx); !done) return done;
  return {};
}

Result<void> GenericSegmentAggregationResultsCollector::flush(AggregationsSegmentCtx& ctx) {
  for (auto& c : collectors_)
    if (auto done = c->flush(ctx); !done) return done;
  return {};
}

// Encodes the missing value the way the column encodes its own values, so that both can go through
// the same decoding later. An empty result means either that the request has no missing value or
// that the type has no numeric code: a Count over a text column with a missing value gets none,
// and documents without a value then add nothing.
std::optional<uint64_t> missing_as_code(std::optional<double> missing, ColumnType type) {
  if (!missing) return std::nullopt;
  switch (type) {
    case ColumnType::I64:
    case ColumnType::DateTime:
      return U64Code<int64_t>::to_u64(saturating_cast<int64_t>(*missing));
    case ColumnType::U64:
    case ColumnType::Bool:
      return saturating_cast<uint64_t>(*missing);
    case ColumnType::F64:
      return U64Code<double>::to_u64(*missing);
    default:
      return std::nullopt;
  }
}

namespace {

// Adds to the memory account of the request and converts a refusal to the error type used here.
// Callers that enlarge bucket vectors charge first, so a refusal comes before the allocation.
Result<void> charge(AggregationsSegmentCtx& ctx, uint64_t bytes) {
  if (bytes == 0) return {};
  if (auto done = ctx.limits.add_memory(bytes); !done)
    return std::unexpected(TessivoError(std::move(done.error())));
  return {};
}

// The column code to number conversion of a column type; columns of other
// types count their values as zeros.
using ToF64 = double (*)(uint64_t);
// The conversion is chosen once per collector and kept as a plain function pointer, which spares
// the collect loop a switch on the type for each value.
ToF64 to_f64_of(ColumnType type, bool is_number_or_date) {
  // Count also accepts text, bool and address columns. Feeding 0.0 still counts the value but
  // keeps its code out of the sums.
  if (!is_number_or_date) return [](uint64_t) { return 0.0; };
  switch (type) {
    case ColumnType::I64:
    case ColumnType::DateTime:
      return [](uint64_t c) { return static_cast<double>(U64Code<int64_t>::from_u64(c)); };
    case ColumnType::F64:
      return [](uint64_t c) { return U64Code<double>::from_u64(c); };
    default:
      // An unsigned column's code is the number itself, so no decoding is needed.
      return [](uint64_t c) { return static_cast<double>(c); };
  }
}

// Bytes a bucket state holds beyond its own record.
template <typename State>
size_t heap_bytes(const State& state) {
  // Only the percentile sketch is measured; the other states are accounted for by sizeof alone.
  // The test must stay a compile-time one, because the branch not taken is not instantiated and
  // the other state types then need no sketch method.
  if constexpr (std::is_same_v<State, PercentilesCollector>)
    return state.sketch().memory_usage();
  else
    return 0;
}

template <typename State>
std::string state_debug(const State& state) {
  return state.debug_string();
}

// One metric node of a segment: a state per parent bucket, fed the values
// its column holds for the collected documents (a document without any
// value gives the missing value once, when the request has one).
template <typename State>
class SegmentMetricCollector final : public SegmentAggregationCollector {
 public:
  // buckets_ starts with one empty state, so bucket 0 can be used before any prepare_max_bucket
  // call; build_metric charges for that state. The parameter has been moved from by then, so
  // buckets_ copies the member empty_, which must therefore stay declared before it.
  SegmentMetricCollector(size_t req_idx, const MetricAggReqData& data, State empty)
      : req_idx_(req_idx),
        kind_(data.req.kind),
        to_f64_(to_f64_of(data.field_type, data.is_number_or_date_type)),
        empty_(std::move(empty)),
        buckets_{empty_} {}

  std::string debug_string() const override {
    std::string states;
    for (const State& s : buckets_) states += (states.empty() ? "" : ", ") + state_debug(s);
    return fmt::format("SegmentMetricCollector {{ kind: {}, req: {}, buckets: [{}] }}",
                       aggregation_kind_name(kind_), req_idx_, states);
  }

  Result<void> add_intermediate_aggregation_result(const AggregationsSegmentCtx& ctx,
                                                   IntermediateAggregationResults& results,
                                                   uint32_t parent_bucket_id) override {
    // A parent id past the end belongs to a bucket that was never prepared, so it reports the
    // empty state instead of failing. The state is read through a const reference and stays in
    // place, unlike in the cardinality collector, where reporting takes the bucket's contents out.
    const State& state = parent_bucket_id < buckets_.size() ? buckets_[parent_bucket_id] : empty_;
    return results.push(ctx.metric_req_data[req_idx_].name, IntermediateMetricResult{kind_, state});
  }

  Result<void> collect(uint32_t parent_bucket_id, std::span<const uint32_t> docs,
                       AggregationsSegmentCtx& ctx) override {
    const MetricAggReqData& data = ctx.metric_req_data[req_idx_];
    State& state = buckets_[parent_bucket_id];
    // A sketch can grow while values are added, so its size is taken before and after the batch
    // and the difference is charged.
    const size_t before = heap_bytes(state);
    // A single document can be read straight from the column without filling the shared block
    // buffer. With a missing value this shortcut would lose it, since a document without values
    // yields nothing here, so that case takes the block path.
    if (docs.size() == 1 && !data.missing_u64) {
      auto values = data.accessor.values_for_doc(docs[0]);
      while (auto v = values.next()) state.collect(to_f64_(*v));
    } else {
      ctx.block_accessor.fetch_block_with_missing(docs, data.accessor, data.missing_u64);
      for (uint64_t v : ctx.block_accessor.values()) state.collect(to_f64_(v));
    }
    const size_t after = heap_bytes(state);
    // Growth from 4096 to 6144 bytes charges 2048. A sketch that got smaller charges nothing;
    // without the comparison the unsigned subtraction would wrap to a huge number.
    return charge(ctx, after > before ? after - before : 0);
  }

  Result<void> prepare_max_bucket(uint32_t max_bucket, AggregationsSegmentCtx& ctx) override {
    // max_bucket is the highest id, not a count. With one state present and max_bucket 4, the
    // vector needs 5 states, so 4 are added and charged. Returning early when the id already fits
    // also keeps the subtraction below from wrapping, and widening to size_t keeps the + 1 from
    // overflowing for the largest 32-bit id.
    if (buckets_.size() > max_bucket) return {};
    const size_t added = size_t{max_bucket} + 1 - buckets_.size();
    if (auto charged = charge(ctx, added * sizeof(State)); !charged) return charged;
    // New states are copies of empty_ rather than default-constructed, so they carry settings such
    // as the sigma of extended stats.
    buckets_.resize(size_t{max_bucket} + 1, empty_);
    return {};
  }

  // Nothing is held back between calls: collect puts values directly into the states.
  Result<void> flush(AggregationsSegmentCtx&) override { return {}; }

 private:
  // Position in ctx.metric_req_data. An index stays valid when building later nodes appends to
  // that list.
  size_t req_idx_;
  AggregationKind kind_;
  ToF64 to_f64_;
  // Template for new buckets and the answer for unprepared ones; it is never fed a value.
  State empty_;
  // Indexed by parent bucket id and never empty.
  std::vector<State> buckets_;
};

// A cardinality node of one segment: a sketch per parent bucket, fed the
// codes of the column's values; text values are kept as term ordinals and
// hashed by their bytes once per bucket when the segment reports.
class SegmentCardinalityCollector final : public SegmentAggregationCollector {
 public:
  // The address accessor is looked up once here rather than per batch. It is null for other column
  // types and also when the downcast fails, which the constructor cannot report; collect turns
  // that case into an error.
  SegmentCardinalityCollector(size_t req_idx, const CardinalityAggReqData& data)
      : req_idx_(req_idx),
        column_type_(data.column_type),
        ip_(data.column_type == ColumnType::IpAddr
                ? columnar::ColumnValues<uint64_t>::downcast_arc<columnar::CompactSpaceU64Accessor>(
                      data.accessor.values())
                      .value_or(nullptr)
                : nullptr) {
    buckets_.push_back(new_bucket());
  }

  std::string debug_string() const override {
    return fmt::format(
        "SegmentCardinalityCollector {{ buckets: {}, accessor_idx: {}, column_type: {} }}",
        buckets_.size(), req_idx_, columnar::column_type_debug(column_type_));
  }

  Result<void> add_intermediate_aggregation_result(const AggregationsSegmentCtx& ctx,
                                                   IntermediateAggregationResults& results,
                                                   uint32_t parent_bucket_id) override {
    const CardinalityAggReqData& data = ctx.cardinality_req_data[req_idx_];
    // The bucket is swapped out and a fresh one left in its place, which avoids copying the sketch
    // and the ordinal set. Reporting the same parent twice would therefore give an empty sketch
    // the second time. An id past the end reports a fresh, empty bucket.
    Bucket bucket = new_bucket();
    if (parent_bucket_id < buckets_.size()) std::swap(bucket, buckets_[parent_bucket_id]);
    if (column_type_ == ColumnType::Str) {
      std::vector<uint64_t> ords;
      bool missing_seen = false;
      for (uint64_t ord : bucket.entries) {
        // The code of the missing value is one above the highest ordinal in the column, so it has
        // no term and must not reach the dictionary. With no missing value the optional is empty,
        // the comparison is false and each entry is treated as a real ordinal.
        if (ord == data.missing_value_for_accessor)
          missing_seen = true;
        else
          ords.push_back(ord);
      }
      // The set yields ordinals in no particular order, while the dictionary walk below expects
      // them ascending.
      std::ranges::sort(ords);
      if (data.str_dict_column) {
        auto walked = data.str_dict_column->dictionary().sorted_ords_to_term_cb(
            ords, [&](std::span<const uint8_t> term) { bucket.cardinality.insert(term); });
        if (!walked) return std::unexpected(TessivoError(std::move(walked.error())));
      }
      // The missing value has no dictionary entry, so it is added from the request's key, once per
      // bucket however many documents lacked a value.
      if (missing_seen && data.missing) insert_missing_key(bucket.cardinality, *data.missing);
    }
    return results.push(data.name, IntermediateMetricResult{AggregationKind::Cardinality,
                                                            std::move(bucket.cardinality)});
  }

  Result<void> collect(uint32_t parent_bucket_id, std::span<const uint32_t> docs,
                       AggregationsSegmentCtx& ctx) override {
    const CardinalityAggReqData& data = ctx.cardinality_req_data[req_idx_];
    ctx.block_accessor.fetch_block_with_missing(docs, data.accessor,
                                                data.missing_value_for_accessor);
    Bucket& bucket = buckets_[parent_bucket_id];
    if (column_type_ == ColumnType::Str) {
      // Repeated terms leave the set unchanged, so the charge follows the number of distinct
      // ordinals, not the number of documents.
      const size_t before = set_bytes(bucket.entries);
      for (uint64_t ord : ctx.block_accessor.values()) bucket.entries.insert(ord);
      const size_t after = set_bytes(bucket.entries);
      return charge(ctx, after > before ? after - before : 0);
    }
    if (column_type_ == ColumnType::IpAddr) {
      if (!ip_)
        return std::unexpected(TessivoError(
            AggregationError{AggregationError::Kind::InternalError,
                             "Type mismatch: Could not downcast to CompactSpaceU64Accessor"}));
      for (uint64_t code : ctx.block_accessor.values()) {
        // A compact code only has meaning through this column's own mapping, so the sketch is fed
        // the full 128-bit address. It is written lowest byte first whatever the machine's byte
        // order: address 1 becomes 01 followed by fifteen zero bytes.
        const u128 address = ip_->compact_to_u128(static_cast<uint32_t>(code));
        std::array<uint8_t, 16> bytes;
        for (size_t i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(address >> (8 * i));
        bucket.cardinality.insert_raw(bytes);
      }
      return {};
    }
    for (uint64_t code : ctx.block_accessor.values()) bucket.cardinality.insert_u64(code);
    return {};
  }

  Result<void> prepare_max_bucket(uint32_t max_bucket, AggregationsSegmentCtx& ctx) override {
    if (buckets_.size() > max_bucket) return {};
    // Only the fixed size of the new buckets is charged here; the heap used by ordinal sets is
    // charged in collect as they grow.
    const size_t added = size_t{max_bucket} + 1 - buckets_.size();
    if (auto charged = charge(ctx, added * sizeof(Bucket)); !charged) return charged;
    while (buckets_.size() <= max_bucket) buckets_.push_back(new_bucket());
    return {};
  }

  Result<void> flush(AggregationsSegmentCtx&) override { return {}; }

 private:
  struct Bucket {
    CardinalityCollector cardinality;
    std::unordered_set<uint64_t> entries;  // term ordinals, text columns only
  };
  // Buckets must be made through this function, including the one swapped in on reporting, so that
  // each sketch of the collector carries the column type as its salt.
  Bucket new_bucket() const {
    Bucket b;
    b.cardinality.salt = static_cast<uint8_t>(column_type_);
    return b;
  }
  // An estimate of what the set holds on the heap.
  static size_t set_bytes(const std::unordered_set<uint64_t>& set) {
    // Counts a value and two pointers per entry plus one pointer per hash slot. With 8-byte
    // pointers, 100 entries in 128 slots give 100 * 24 + 128 * 8 = 3424 bytes.
    return set.size() * (sizeof(uint64_t) + 2 * sizeof(void*)) + set.bucket_count() * sizeof(void*);
  }
  // Reached for text columns only, yet the key may still be a number, because missing_term_code
  // accepts any kind of key for text. Text goes in as its bytes plus 0xFF, so "ab" becomes 61 62
  // FF in hex; numbers go in as eight bytes.
  static void insert_missing_key(CardinalityCollector& c, const Key& key) {
    std::array<uint8_t, 8> word;
    const auto put = [&](uint64_t v) {
      // Lowest byte first, so 258 becomes 02 01 and six zero bytes.
      for (size_t i = 0; i < 8; ++i) word[i] = static_cast<uint8_t>(v >> (8 * i));
      c.insert_raw(word);
    };
    if (const auto* text = std::get_if<std::string>(&key.value)) {
      std::vector<uint8_t> bytes(text->begin(), text->end());
      bytes.push_back(0xFF);
      c.insert_raw(bytes);
    } else if (const auto* i = std::get_if<int64_t>(&key.value)) {
      put(static_cast<uint64_t>(*i));
    } else if (const auto* u = std::get_if<uint64_t>(&key.value)) {
      put(*u);
    } else {
      put(U64Code<double>::to_u64(std::get<double>(key.value)));
    }
  }

  size_t req_idx_;
  ColumnType column_type_;
  // Set for address columns only, and null there too if the downcast failed.
  std::shared_ptr<const columnar::CompactSpaceU64Accessor> ip_;
  std::vector<Bucket> buckets_;
};

// Serves both as the column types accepted by metrics other than Count and as the test for whether
// codes are decoded to numbers. Bool is not in it, so a Count over a bool column feeds zeros.
constexpr std::array kNumericTypes = {ColumnType::F64, ColumnType::U64, ColumnType::I64,
                                      ColumnType::DateTime};
// Used by Count and by cardinality, which can work on values that are not numbers.
constexpr std::array kCountTypes = {ColumnType::I64,   ColumnType::U64,      ColumnType::F64,
                                    ColumnType::Str,   ColumnType::DateTime, ColumnType::Bool,
                                    ColumnType::IpAddr};

struct FieldAndMissing {
  std::string_view field;
  std::optional<double> missing;
};

// Extracts the two settings the metric requests share, whichever payload type holds them. The
// returned field name is a view into the payload, which must outlive it.
std::optional<FieldAndMissing> metric_field(const AggregationPayload& payload) {
  if (const auto* p = std::get_if<MetricFieldRequest>(&payload)) return {{p->field, p->missing}};
  if (const auto* p = std::get_if<ExtendedStatsAggregation>(&payload))
    return {{p->field, p->missing}};
  if (const auto* p = std::get_if<PercentilesAggregationReq>(&payload))
    return {{p->field, p->missing}};
  return std::nullopt;
}

Result<std::unique_ptr<SegmentAggregationCollector>> build_metric(const std::string& name,
                                                                  const Aggregation& node,
                                                                  const SegmentReader& reader,
                                                                  AggregationsSegmentCtx& ctx) {
  const AggregationKind kind = node.agg.kind;
  // Percentile settings are checked before a column is opened or anything is added to the context.
  if (kind == AggregationKind::Percentiles)
    if (auto valid = std::get<PercentilesAggregationReq>(node.agg.payload).validate(); !valid)
      return std::unexpected(TessivoError(std::move(valid.error())));
  const auto fm = metric_field(node.agg.payload);
  // build_level sends only metric kinds here, so a payload without a field is a broken internal
  // rule, not a bad request.
  if (!fm) pw::internal_fault("metric {} without a field", aggregation_kind_name(kind));
  const std::span<const ColumnType> allowed = kind == AggregationKind::Count
                                                  ? std::span<const ColumnType>(kCountTypes)
                                                  : std::span<const ColumnType>(kNumericTypes);
  auto found = reader.fast_fields().u64_lenient_for_type(allowed, fm->field);
  if (!found) return std::unexpected(std::move(found.error()));
  // A segment without a suitable column is not an error. An empty column takes its place, so each
  // document counts as having no value and the missing value still applies: with missing 3, a
  // batch of 100 documents adds 3 a hundred times.
  MetricAggReqData data{*found ? (*found)->first : columnar::build_empty_column(reader.max_doc()),
                        *found ? (*found)->second : ColumnType::U64,
                        std::nullopt,
                        false,
                        node.agg,
                        name};
  // Both derived fields depend on the column type and must be set before the push, because the
  // collector's constructor reads is_number_or_date_type from the stored entry.
  data.missing_u64 = missing_as_code(fm->missing, data.field_type);
  data.is_number_or_date_type =
      std::ranges::find(kNumericTypes, data.field_type) != kNumericTypes.end();
  const size_t idx = ctx.metric_req_data.size();
  ctx.metric_req_data.push_back(std::move(data));
  // This reference is good only until the next push, so the constructors below may read from it
  // but must not keep it.
  const MetricAggReqData& pushed = ctx.metric_req_data.back();
  std::unique_ptr<SegmentAggregationCollector> out;
  // Size of the one state each collector creates for bucket 0. prepare_max_bucket charges only for
  // states it adds, so this first one is charged below.
  uint64_t state_bytes = 0;
  switch (kind) {
    case AggregationKind::ExtendedStats: {
      auto sigma = std::get<ExtendedStatsAggregation>(node.agg.payload).sigma;
      out = std::make_unique<SegmentMetricCollector<IntermediateExtendedStats>>(
          idx, pushed, IntermediateExtendedStats::with_sigma(sigma));
      state_bytes = sizeof(IntermediateExtendedStats);
      break;
    }
    case AggregationKind::Percentiles:
      out = std::make_unique<SegmentMetricCollector<PercentilesCollector>>(idx, pushed,
                                                                           PercentilesCollector{});
      state_bytes = sizeof(PercentilesCollector);
      break;
    // The remaining metric kinds share one full stats state; the kind pushed along with it on
    // reporting tells which figure was requested.
    default:
      out = std::make_unique<SegmentMetricCollector<IntermediateStats>>(idx, pushed,
                                                                        IntermediateStats{});
      state_bytes = sizeof(IntermediateStats);
  }
  if (auto charged = charge(ctx, sizeof(MetricAggReqData) + state_bytes); !charged)
    return std::unexpected(std::move(charged.error()));
  return out;
}

TessivoError cardinality_missing_unsupported() {
  return TessivoError::invalid_argument(
      "Cardinality aggregation with missing on non-text/number field is not supported.");
}

// Text maps to 0 only to cover each alternative; missing_term_code calls this for numeric keys
// alone.
double key_as_f64(const Key& key) {
  return std::visit(
      [](const auto& v) -> double {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
          return 0;
        else
          return static_cast<double>(v);
      },
      key.value);
}

// Adds one collector per column found, since a field can hold values of several types in the same
// segment. The missing value is checked against the set of columns first, then encoded for the
// column at hand.
Result<void> build_cardinality(const std::string& name, const CardinalityAggregationReq& req,
                               const SegmentReader& reader, AggregationsSegmentCtx& ctx,
                               std::vector<std::unique_ptr<SegmentAggregationCollector>>& built) {
  auto dict = reader.fast_fields().str(req.field);
  if (!dict) return std::unexpected(std::move(dict.error()));
  auto columns = reader.fast_fields().u64_lenient_for_type_all(kCountTypes, req.field);
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (columns->empty()) {
    ColumnType fallback = ColumnType::U64;
    if (req.missing) {
      // Indexed by the alternative the key holds, so the order must match that of the key's
      // variant. A text missing value selects Str, which passes the check below; the default U64
      // would be refused.
      constexpr ColumnType kByKind[] = {ColumnType::Str, ColumnType::I64, ColumnType::U64,
                                        ColumnType::F64};
      fallback = kByKind[req.missing->value.index()];
    }
    columns->emplace_back(columnar::build_empty_column(reader.max_doc()), fallback);
  }
  if (req.missing) {
    const bool text_missing = std::holds_alternative<std::string>(req.missing->value);
    // With two or more columns, a document holding a number but no text would count as missing in
    // the text column, so the combination is refused. A lone column that is not text cannot take a
    // text key either.
    if (columns->size() >= 2 || (columns->front().second != ColumnType::Str && text_missing))
      return std::unexpected(cardinality_missing_unsupported());
  }
  for (auto& [column, type] : *columns) {
    // Has to come before the column is moved into the request data, because for text the code is
    // derived from the column's highest value.
    auto missing = missing_term_code(req.field, req.missing, column, type);
    if (!missing) return std::unexpected(std::move(missing.error()));
    const size_t idx = ctx.cardinality_req_data.size();
    ctx.cardinality_req_data.push_back(
        CardinalityAggReqData{type == ColumnType::Str ? *dict : std::nullopt, std::move(column),
                              type, *missing, name, req.missing});
    built.push_back(
        std::make_unique<SegmentCardinalityCollector>(idx, ctx.cardinality_req_data.back()));
    if (auto charged = charge(ctx, sizeof(CardinalityAggReqData) + sizeof(CardinalityCollector));
        !charged)
      return charged;
  }
  return {};
}

// Builds one level of the request tree. Kinds with their own builder are handled first, then
// is_bucket_kind refuses the bucket kinds left over, and what remains is treated as a metric. A
// new bucket kind therefore needs its branch above that check.
Result<std::unique_ptr<SegmentAggregationCollector>> build_level(const Aggregations& aggs,
                                                                 const SegmentReader& reader,
                                                                 AggregationsSegmentCtx& ctx,
                                                                 bool is_top_level) {
  std::vector<std::unique_ptr<SegmentAggregationCollector>> built;
  for (const auto& [name, node] : aggs) {
    const AggregationKind kind = node.agg.kind;
    if (kind == AggregationKind::Cardinality) {
      // Appends to built directly, as one request can produce several collectors.
      auto done = build_cardinality(name, std::get<CardinalityAggregationReq>(node.agg.payload),
                                    reader, ctx, built);
      if (!done) return std::unexpected(std::move(done.error()));
      continue;
    }
    if (kind == AggregationKind::Terms) {
      auto done = build_terms_collectors(name, node, reader, ctx, is_top_level, built);
      if (!done) return std::unexpected(std::move(done.error()));
      continue;
    }
    if (kind == AggregationKind::TopHits) {
      const auto& req = std::get<std::shared_ptr<const TopHitsAggregationReq>>(node.agg.payload);
      auto c = build_top_hits_collector(name, *req, reader, ctx);
      if (!c) return std::unexpected(std::move(c.error()));
      built.push_back(std::move(*c));
      continue;
    }
    if (kind == AggregationKind::Range || kind == AggregationKind::Histogram ||
        kind == AggregationKind::DateHistogram || kind == AggregationKind::Filter ||
        kind == AggregationKind::Composite) {
      auto c = kind == AggregationKind::Range
                   ? build_range_collector(name, node, reader, ctx, is_top_level)
               : kind == AggregationKind::Filter
                   ? build_filter_collector(name, node, reader, ctx, is_top_level)
               : kind == AggregationKind::Composite
                   ? build_composite_collector(name, node, reader, ctx)
                   : build_histogram_collector(name, node, reader, ctx);
      if (!c) return std::unexpected(std::move(c.error()));
      built.push_back(std::move(*c));
      continue;
    }
    if (is_bucket_kind(kind))
      return std::unexpected(TessivoError(AggregationError{
          AggregationError::Kind::InvalidRequest,
          fmt::format("{} aggregations are not supported yet", aggregation_kind_key(kind))}));
    auto c = build_metric(name, node, reader, ctx);
    if (!c) return std::unexpected(std::move(c.error()));
    built.push_back(std::move(*c));
  }
  // A lone collector is returned without the wrapper, which saves a layer of forwarding calls. No
  // requests at all give a wrapper with no children, whose operations succeed without doing
  // anything.
  if (built.size() == 1) return std::move(built.front());
  return std::make_unique<GenericSegmentAggregationResultsCollector>(std::move(built));
}

}  // namespace

// Gives the code that stands for a missing value in this column, nothing when the request has
// none, or an error when key and column type do not fit. Bool, date and address columns refuse any
// missing value here.
Result<std::optional<uint64_t>> missing_term_code(std::string_view field,
                                                  const std::optional<Key>& missing,
                                                  const columnar::Column<uint64_t>& column,
                                                  ColumnType type) {
  if (!missing) return std::optional<uint64_t>();
  const bool text = std::holds_alternative<std::string>(missing->value);
  switch (type) {
    case ColumnType::Str:
      // One above the highest ordinal present cannot collide with a real one: if the highest is
      // 41, missing becomes 42. The collector recognises this code when it reports.
      return std::optional<uint64_t>(column.values()->max_value() + 1);
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
      if (!text) return missing_as_code(key_as_f64(*missing), type);
      break;
    default:
      break;
  }
  return std::unexpected(TessivoError::invalid_argument(
      fmt::format("Missing value {} for field {} is not supported for column type {}",
                  missing->debug_string(), field, columnar::column_type_debug(type))));
}

Result<std::unique_ptr<SegmentAggregationCollector>> build_segment_agg_collectors(
    const Aggregations& aggs, const SegmentReader& reader, AggregationsSegmentCtx& ctx) {
  return build_level(aggs, reader, ctx, true);
}

// Differs from build_segment_agg_collectors only in the flag, which is passed on to the terms,
// range and filter builders.
Result<std::unique_ptr<SegmentAggregationCollector>> build_sub_aggregation_collectors(
    const Aggregations& aggs, const SegmentReader& reader, AggregationsSegmentCtx& ctx) {
  return build_level(aggs, reader, ctx, false);
}

}  // namespace tessivo::aggregation
