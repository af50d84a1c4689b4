/*
 * Collects composite buckets per segment, merges them across segments and cuts the result to one
 * sorted page. The builder resolves the columns of each source and checks the request; collect
 * then has a visitor walk the value combinations of each document and hand the keys that lie past
 * the after key to the bounded heap map of their parent bucket. Inside a segment the key parts are
 * order-preserving integers, bit-flipped for descending sources. They become typed values when the
 * intermediate result is taken, and merging, trimming and the final page work on those.
 * prepare_max_bucket must cover a parent bucket id above 0 before that id is used.
 */
#include "tessivo/aggregation/bucket/composite_collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "aggregation/bucket/block_values.h"
#include "aggregation/bucket/bucket_collectors.h"
#include "base/internal_fault.h"
#include "tessivo/aggregation/request.h"
#include "tessivo/aggregation/sub_agg_cache.h"
#include "tessivo/columnar/compact_space.h"
#include "tessivo/columnar/monotonic_mapping.h"

namespace tessivo::aggregation {

using bucket_detail::charge;
using columnar::ColumnType;
using columnar::U64Code;

namespace {

// Flipping the top bit of a signed number makes unsigned order follow signed order: -1 turns into
// 0x7FFF..., just below 0 at 0x8000.... A second flip restores the number.
constexpr uint64_t kSignBit = uint64_t{1} << 63;
// Sort keys that mark a missing value. Present values use 1 for histograms and the column index
// plus 1 for terms, so these two stay distinct as long as a source has at most 254 columns.
constexpr uint8_t kNullFirst = 0;
constexpr uint8_t kNullLast = 255;

// kind_of casts the index of the source variant straight to this enum, so the enumerators must
// keep the order of the variant's alternatives.
enum class SourceKind : uint8_t { Terms, Histogram, DateHistogram };

SourceKind kind_of(const CompositeAggregationSource& s) {
  return static_cast<SourceKind>(s.value.index());
}

// What collection reads of one source, resolved once per segment.
struct SourcePlan {
  SourceKind kind = SourceKind::Terms;
  CompositeOrder order = CompositeOrder::Asc;
  bool missing_bucket = false;
  // Read only when missing_bucket is set and a document has no value for the source.
  uint8_t missing_sort_key = kNullFirst;
  double interval = 0;  // histogram sources
  // Points into the collector's own accessors_ vector, which must not grow or be replaced once the
  // plans exist.
  const CompositeSourceAccessors* accessors = nullptr;
};

// The order-preserving code of a float value with -0.0 taken as 0.0: both
// become one key, so they count as one bucket and page as one value.
uint64_t canonical_float_code(uint64_t code) {
  static constexpr uint64_t kMinusZero = U64Code<double>::to_u64(-0.0);
  return code == kMinusZero ? U64Code<double>::to_u64(0.0) : code;
}

// A histogram source's bucket number of a column value.
int64_t histogram_bucket(uint64_t code, ColumnType type, double interval) {
  double value = 0;
  switch (type) {
    case ColumnType::I64:
      value = static_cast<double>(U64Code<int64_t>::from_u64(code));
      break;
    case ColumnType::U64:
      value = static_cast<double>(code);
      break;
    case ColumnType::F64:
      value = U64Code<double>::from_u64(code);
      break;
    case ColumnType::DateTime:
      // Milliseconds, as histogram intervals over dates are given.
      value = static_cast<double>(U64Code<int64_t>::from_u64(code)) / 1'000'000.0;
      break;
    default:
      pw::internal_fault("unexpected type {}. This should not happen",
                         columnar::column_type_debug(type));
  }
  // Floor instead of truncation keeps the two sides of zero apart: with an interval of 5, the
  // value 7 falls in bucket 1 and -3 in bucket -1, where truncation would put -3 in bucket 0
  // together with 3. The plain cast of an out-of-range double would be undefined, hence the
  // saturating one.
  return saturating_cast<int64_t>(std::floor(value / interval));
}

// Writes the most significant byte first: i = 0 shifts by 120 bits and i = 15 by none.
Ipv6Addr address_of(u128 number) {
  Ipv6Addr out;
  for (size_t i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(number >> (8 * (15 - i)));
  return out;
}

// Enumerates the keys of one document over the sources, depth first, and
// counts those that lie after the after key.
class CompositeKeyVisitor {
 public:
  // Keeps references, so the plans, the map and the id provider must outlive the visitor; collect
  // creates one per call. The cache is null when there are no sub aggregations.
  CompositeKeyVisitor(const std::vector<SourcePlan>& plans, uint32_t size, CompositeHeapMap& map,
                      CachedSubAggs<HighCardSubAggCache>* cache, BucketIdProvider& ids)
      : plans_(plans), size_(size), map_(map), cache_(cache), ids_(ids) {
    // The part count is set once. visit overwrites the parts in place level by level, so the key
    // is complete only at the end of the recursion.
    key_.size = static_cast<uint8_t>(plans.size());
  }

  // Starts with a tie, because an empty prefix cannot differ from the after key yet.
  Result<void> visit_doc(uint32_t doc) {
    doc_ = doc;
    return visit(0, true);
  }

 private:
  // `tie`: the parts so far equal the after key's, so the rest decides.
  Result<void> visit(size_t level, bool tie) {
    if (level == plans_.size()) {
      // A complete key that still ties is the after key itself. It closed the previous page, so
      // counting it would repeat that bucket.
      if (tie) return {};
      return map_.collect_bucket_with_limit(doc_, size_, key_, cache_, ids_);
    }
    const SourcePlan& plan = plans_[level];
    const CompositeSourceAccessors& src = *plan.accessors;
    const bool desc = plan.order == CompositeOrder::Desc;
    bool has_value = false;
    for (size_t d = 0; d < src.accessors.size(); ++d) {
      const CompositeAccessor& a = src.accessors[d];
      const columnar::RowRange rows = a.column.index().value_row_ids(doc_);
      if (rows.start >= rows.end) continue;
      // Set before the after key filters anything. A document whose values all lie before the
      // after key still has values and must not slip into the missing bucket.
      has_value = true;
      const bool terms = plan.kind == SourceKind::Terms;
      // For terms the column index ranks above the value. While the prefix ties, columns before
      // the after key's column hold only earlier keys and are skipped, that column is filtered
      // value by value, and later columns pass unfiltered.
      if (terms && tie && d < src.first_accessor) continue;
      const bool filtered = tie && (!terms || d == src.first_accessor);
      for (uint32_t row = rows.start; row < rows.end; ++row) {
        uint64_t c = a.column.values()->get_val(row);
        // Histogram sources share one sort key across columns, so equal bucket numbers from two
        // columns make the same key. Terms replace it with a number per column, which also tells
        // resolve_internal_value_repr how to decode the value.
        uint8_t sort_key = 1;
        if (terms) {
          if (a.column_type == ColumnType::F64) c = canonical_float_code(c);
          sort_key = static_cast<uint8_t>(d + 1);
        } else if (plan.kind == SourceKind::Histogram) {
          c = static_cast<uint64_t>(histogram_bucket(c, a.column_type, plan.interval)) ^ kSignBit;
        } else {
          if (a.column_type != ColumnType::DateTime)
            pw::internal_fault("unexpected type {}. This should not happen",
                               columnar::column_type_debug(a.column_type));
          // The key holds the start of the bucket rather than the timestamp, so all values of one
          // bucket give the same code and resolving it later needs no interval.
          auto start = a.date_interval.bucket_start(U64Code<int64_t>::from_u64(c));
          if (!start) return std::unexpected(std::move(start.error()));
          c = U64Code<int64_t>::to_u64(*start);
        }
        // The test takes the code before it is flipped for descending order, since keeps receives
        // the order as an argument. Only this value is dropped; the document's other values may
        // still qualify.
        if (filtered && !src.after_key.keeps(c, plan.order)) continue;
        // The tie goes on only if this part equals an exact after value. In every other case the
        // prefix has moved past the after key and the deeper levels run unfiltered.
        const bool next_tie = filtered && src.after_key.kind == PrecomputedAfterKey::Kind::Exact &&
                              c == src.after_key.value;
        // Complementing reverses unsigned order, so the smaller part comes first on the page in
        // both directions: for codes 5 and 9, ~9 is below ~5 and 9 leads when descending. The sort
        // key is not flipped, so columns rank in accessor order either way.
        key_.parts[level] = InternalValueRepr{sort_key, desc ? ~c : c};
        if (auto done = visit(level + 1, next_tie); !done) return done;
      }
    }
    // Without missing_bucket, a document that lacks a value for one source gives no key at all,
    // whatever its other sources hold.
    if (has_value || !plan.missing_bucket) return {};
    // skip_missing matters only during a tie; once an earlier part lies past the after key, the
    // null part is counted as well.
    if (tie && src.skip_missing) return {};
    // The value is 0 even for a descending source, so all nulls of a source form equal parts.
    key_.parts[level] = InternalValueRepr{plan.missing_sort_key, 0};
    return visit(level + 1, tie && src.after_is_null);
  }

  const std::vector<SourcePlan>& plans_;
  uint32_t size_;
  CompositeHeapMap& map_;
  CachedSubAggs<HighCardSubAggCache>* cache_;
  BucketIdProvider& ids_;
  CompositeKeyParts key_;
  uint32_t doc_ = 0;
};

// Holds one heap map per parent bucket but a single id provider for all of them, because the one
// sub collector tells buckets apart by id alone. Two maps with their own providers would mix up
// their sub results.
class SegmentCompositeCollector final : public SegmentAggregationCollector {
 public:
  SegmentCompositeCollector(std::string name, CompositeAggregation req,
                            std::vector<CompositeSourceAccessors> accessors,
                            std::unique_ptr<SegmentAggregationCollector> sub,
                            AggregationLimitsGuard limits, CompositeHeapMap first)
      : name_(std::move(name)),
        req_(std::move(req)),
        accessors_(std::move(accessors)),
        limits_(std::move(limits)) {
    if (sub) sub_agg_.emplace(std::move(sub));
    // This map serves parent bucket 0, so a collector with a single parent works without further
    // preparation.
    parent_buckets_.push_back(std::move(first));
    plans_.reserve(req_.sources.size());
    for (size_t i = 0; i < req_.sources.size(); ++i) {
      const CompositeAggregationSource& s = req_.sources[i];
      const CompositeSourceCommon& c = s.common();
      SourcePlan plan;
      plan.kind = kind_of(s);
      plan.order = c.order;
      plan.missing_bucket = c.missing_bucket;
      plan.missing_sort_key = nulls_sort_first(c.order, c.missing_order) ? kNullFirst : kNullLast;
      if (const auto* h = std::get_if<HistogramCompositeAggregationSource>(&s.value))
        plan.interval = h->interval;
      plan.accessors = &accessors_[i];
      plans_.push_back(plan);
    }
  }

  std::string debug_string() const override {
    return fmt::format(
        "SegmentCompositeCollector {{ parent_buckets: {}, accessor_idx: 0, sub_agg: {}, "
        "bucket_id_provider: {}, num_sources: {} }}",
        parent_buckets_.size(), sub_agg_ ? sub_agg_->sub_agg_collector().debug_string() : "None",
        ids_.issued(), req_.sources.size());
  }

  // Takes the buckets of one parent and leaves an empty map behind, so a second call for the same
  // parent yields no buckets. flush has to run first, or documents still held in the cache are
  // absent from the sub results.
  Result<void> add_intermediate_aggregation_result(const AggregationsSegmentCtx& ctx,
                                                   IntermediateAggregationResults& results,
                                                   uint32_t parent_bucket_id) override {
    // Created before anything is moved out, so a failure here leaves the collected buckets in
    // place.
    auto fresh = CompositeHeapMap::try_new(req_.sources.size());
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (parent_bucket_id >= parent_buckets_.size())
      pw::internal_fault("composite collector: parent bucket {} was not prepared",
                         parent_bucket_id);
    CompositeHeapMap map = std::move(parent_buckets_[parent_bucket_id]);
    parent_buckets_[parent_bucket_id] = std::move(*fresh);
    auto drained = map.drain();
    IntermediateCompositeBucketResult out;
    out.entries.reserve(drained.size());
    for (auto& [parts, counter] : drained) {
      CompositeKeyList key;
      key.reserve(parts.size);
      for (size_t i = 0; i < parts.size; ++i) {
        // Column indexes and string ordinals have a meaning only within this segment, so parts are
        // resolved before the result leaves it.
        auto part = resolve_internal_value_repr(parts.parts[i], req_.sources[i], accessors_[i]);
        if (!part) return std::unexpected(std::move(part.error()));
        key.push_back(std::move(*part));
      }
      IntermediateTermBucketEntry entry{counter.count, {}};
      if (sub_agg_) {
        // Sub results are fetched by bucket id. Ids of buckets evicted during collection are never
        // asked for, so whatever was gathered under them is left out.
        auto done = sub_agg_->sub_agg_collector().add_intermediate_aggregation_result(
            ctx, entry.sub_results, counter.bucket_id);
        if (!done) return done;
      }
      // Different encoded keys can resolve to one typed key: 3 from an integer column and 3.0 from
      // a float column both become the int64 3. try_emplace leaves an existing entry alone, so the
      // second one is merged into it and no count is lost.
      auto [it, inserted] = out.entries.try_emplace(std::move(key));
      if (inserted) {
        it->second = std::move(entry);
      } else if (auto merged = it->second.merge_fruits(std::move(entry)); !merged) {
        return merged;
      }
    }
    // The orders and the page size travel with the result, so merging can trim without the
    // request.
    out.source_orders.reserve(req_.sources.size());
    for (const CompositeAggregationSource& s : req_.sources)
      out.source_orders.push_back({s.common().order, s.common().missing_order});
    out.target_size = req_.size;
    return results.push(name_,
                        IntermediateBucketResult{AggregationKind::Composite, std::move(out)});
  }

  Result<void> collect(uint32_t parent_bucket_id, std::span<const uint32_t> docs,
                       AggregationsSegmentCtx& ctx) override {
    if (parent_bucket_id >= parent_buckets_.size())
      pw::internal_fault("composite collector: parent bucket {} was not prepared",
                         parent_bucket_id);
    CompositeHeapMap& map = parent_buckets_[parent_bucket_id];
    // Memory is charged as the growth over one call, after the growth has happened, so usage may
    // pass the limit by as much as one block of documents adds.
    const uint64_t before = map.memory_consumption();
    CompositeKeyVisitor visitor(plans_, req_.size, map, sub_agg_ ? &*sub_agg_ : nullptr, ids_);
    for (uint32_t doc : docs)
      if (auto done = visitor.visit_doc(doc); !done) return done;
    if (sub_agg_)
      if (auto flushed = sub_agg_->check_flush_local(ctx); !flushed) return flushed;
    const uint64_t after = map.memory_consumption();
    // Both figures are unsigned, so without this check a smaller second figure would wrap into a
    // huge charge.
    if (after > before) return charge(limits_, after - before);
    return {};
  }

  // Only ever appends, so existing maps keep their index and contents, and a repeated call with a
  // lower id changes nothing.
  Result<void> prepare_max_bucket(uint32_t max_bucket, AggregationsSegmentCtx&) override {
    while (parent_buckets_.size() <= max_bucket) {
      auto map = CompositeHeapMap::try_new(req_.sources.size());
      if (!map) return std::unexpected(std::move(map.error()));
      parent_buckets_.push_back(std::move(*map));
    }
    return {};
  }

  Result<void> flush(AggregationsSegmentCtx& ctx) override {
    if (sub_agg_) return sub_agg_->flush(ctx);
    return {};
  }

 private:
  std::string name_;
  CompositeAggregation req_;
  std::vector<CompositeSourceAccessors> accessors_;
  std::vector<SourcePlan> plans_;
  AggregationLimitsGuard limits_;
  // Indexed by parent bucket id. Taking a result swaps in an empty map instead of removing the
  // element, which keeps the other indexes valid.
  std::vector<CompositeHeapMap> parent_buckets_;
  std::optional<CachedSubAggs<HighCardSubAggCache>> sub_agg_;
  BucketIdProvider ids_;
};

Result<CompositeAggregation> composite_request_of(const AggregationVariants& agg) {
  // Another kind here is a programming error and faults, whereas a request that cannot be read
  // comes back as an ordinary error.
  if (agg.kind != AggregationKind::Composite)
    pw::internal_fault("unexpected aggregation, expected composite aggregation");
  return bucket_detail::reread(agg, composite_aggregation_from_json);
}

// Exact order of two numbers of any of the three kinds.
Result<std::strong_ordering> compare_numbers(const CompositeValue& l, const CompositeValue& r) {
  // The two inner visits narrow each operand to the three numeric types, so the lambda has to deal
  // with numeric pairs only. Callers must have checked both sides with is_number, as any other
  // type faults.
  return std::visit(
      [](const auto& a, const auto& b) -> Result<std::strong_ordering> {
        using A = std::decay_t<decltype(a)>;
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<A, double> && std::is_same_v<B, double>) {
          // NaN has no place in a strong order; the comparisons below would call it equal to
          // everything and break the sort.
          if (std::isnan(a) || std::isnan(b))
            return std::unexpected(
                TessivoError::invalid_argument("NaN comparison is not supported"));
          return a < b   ? std::strong_ordering::less
                 : a > b ? std::strong_ordering::greater
                         : std::strong_ordering::equal;
        } else if constexpr (std::is_same_v<A, double>) {
          // The helpers take the integer first, so the operands are swapped and the answer is
          // reversed. For 3.5 against 3 the helper finds 3 less than 3.5, and 0 <=> less gives
          // greater.
          auto flipped =
              std::is_same_v<B, int64_t> ? cmp_i64_f64(int64_t(b), a) : cmp_u64_f64(uint64_t(b), a);
          if (!flipped) return flipped;
          return 0 <=> *flipped;
        } else if constexpr (std::is_same_v<B, double>) {
          if constexpr (std::is_same_v<A, int64_t>) return cmp_i64_f64(a, b);
          return cmp_u64_f64(uint64_t(a), b);
        } else if constexpr (std::is_same_v<A, B>) {
          return a <=> b;
        } else if constexpr (std::is_same_v<A, int64_t>) {
          // A negative number is below every unsigned one. Cast without this check, -1 would
          // become 2^64 - 1 and sort last.
          if (a < 0) return std::strong_ordering::less;
          return static_cast<uint64_t>(a) <=> b;
        } else {
          if (b < 0) return std::strong_ordering::greater;
          return a <=> static_cast<uint64_t>(b);
        }
      },
      std::visit(
          [](const auto& v) -> std::variant<double, int64_t, uint64_t> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, double> || std::is_same_v<T, int64_t> ||
                          std::is_same_v<T, uint64_t>)
              return v;
            else
              pw::internal_fault("not a number");
          },
          l),
      std::visit(
          [](const auto& v) -> std::variant<double, int64_t, uint64_t> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, double> || std::is_same_v<T, int64_t> ||
                          std::is_same_v<T, uint64_t>)
              return v;
            else
              pw::internal_fault("not a number");
          },
          r));
}

bool is_number(const CompositeValue& v) {
  return std::holds_alternative<double>(v) || std::holds_alternative<int64_t>(v) ||
         std::holds_alternative<uint64_t>(v);
}

// The natural (ascending) order of two present values.
Result<std::strong_ordering> natural_order(const CompositeValue& l, const CompositeValue& r) {
  // Numbers compare by value across types, as one field may hold integers in one segment and
  // floats in another. This has to precede the index check, which would rank them by type instead.
  if (is_number(l) && is_number(r)) return compare_numbers(l, r);
  if (l.index() != r.index()) return column_pagination_order(l) <=> column_pagination_order(r);
  return std::visit(
      [&r](const auto& a) -> std::strong_ordering {
        using T = std::decay_t<decltype(a)>;
        // The alternatives are known to match here, so this get cannot throw.
        const T& b = std::get<T>(r);
        if constexpr (std::is_same_v<T, CompositeDateTime>)
          return a.nanos <=> b.nanos;
        else if constexpr (std::is_same_v<T, std::string>)
          return a.compare(b) <=> 0;
        else if constexpr (std::is_same_v<T, CompositeNull> || std::is_same_v<T, double>)
          return std::strong_ordering::equal;  // numbers and nulls are handled before
        else
          return a <=> b;
      },
      l);
}

}  // namespace

// Less means earlier on the page. The heap maps rank encoded parts instead and discard keys for
// good, so a change to the order here needs a matching change in the encoding, or segments may
// drop buckets that belong on the page.
Result<std::strong_ordering> composite_intermediate_key_ordering(
    const CompositeIntermediateKey& left, const CompositeIntermediateKey& right,
    CompositeSourceOrder order) {
  const bool l_null = std::holds_alternative<CompositeNull>(left.value);
  const bool r_null = std::holds_alternative<CompositeNull>(right.value);
  const bool first = nulls_sort_first(order.order, order.missing_order);
  // Nulls sit where the missing order puts them, whatever the direction.
  if (l_null && r_null) return std::strong_ordering::equal;
  if (l_null) return first ? std::strong_ordering::less : std::strong_ordering::greater;
  if (r_null) return first ? std::strong_ordering::greater : std::strong_ordering::less;
  auto n = natural_order(left.value, right.value);
  if (!n) return n;
  return order.order == CompositeOrder::Asc ? *n : 0 <=> *n;
}

// Consumes the entries and returns the first target_size of them in page order. The map has no
// order of its own, so this sort is what establishes it.
Result<CompositeBucketList> trim_composite_buckets(
    std::unordered_map<CompositeKeyList, IntermediateTermBucketEntry, CompositeKeyListHash> entries,
    const std::vector<CompositeSourceOrder>& orders, uint32_t target_size) {
  CompositeBucketList list;
  list.reserve(entries.size());
  while (!entries.empty()) {
    // Iterating a map exposes its keys as const and would force a copy of each key list; an
    // extracted node lets the key be moved out.
    auto node = entries.extract(entries.begin());
    list.emplace_back(std::move(node.key()), std::move(node.mapped()));
  }
  // A comparator cannot return an error, so the first failure is stored here and later comparisons
  // return false at once. The half-sorted list is then thrown away.
  std::optional<TessivoError> failure;
  std::ranges::stable_sort(list, [&](const auto& a, const auto& b) {
    if (failure) return false;
    for (size_t i = 0; i < orders.size() && i < a.first.size() && i < b.first.size(); ++i) {
      auto c = composite_intermediate_key_ordering(a.first[i], b.first[i], orders[i]);
      if (!c) {
        failure = std::move(c.error());
        return false;
      }
      // The first source that differs decides; later sources only break ties.
      if (*c != 0) return *c < 0;
    }
    return false;
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (list.size() > target_size) list.resize(target_size);
  return list;
}

Result<CompositeIntermediateKey> resolve_internal_value_repr(
    const InternalValueRepr& part, const CompositeAggregationSource& source,
    const CompositeSourceAccessors& accessors) {
  // Nulls are told by the sort key alone and must be caught first: 0 would wrap the column index
  // below, and 255 would be taken for a column.
  if (part.sort_key == kNullFirst || part.sort_key == kNullLast)
    return CompositeIntermediateKey{CompositeNull{}};
  const bool desc = source.common().order == CompositeOrder::Desc;
  // Undoes the complement that the visitor applied for descending sources.
  const uint64_t e = desc ? ~part.encoded_value : part.encoded_value;
  // Gives the lower bound of the bucket: with an interval of 5 the value 7 was stored as bucket 1
  // and comes back as 5.0.
  if (const auto* h = std::get_if<HistogramCompositeAggregationSource>(&source.value))
    return CompositeIntermediateKey{h->interval *
                                    static_cast<double>(static_cast<int64_t>(e ^ kSignBit))};
  if (std::holds_alternative<DateHistogramCompositeAggregationSource>(source.value))
    return CompositeIntermediateKey{CompositeDateTime{U64Code<int64_t>::from_u64(e)}};
  const size_t d = size_t{part.sort_key} - 1;
  if (d >= accessors.accessors.size())
    pw::internal_fault("composite key part of column {} beyond the source's {} columns", d,
                       accessors.accessors.size());
  const CompositeAccessor& a = accessors.accessors[d];
  switch (a.column_type) {
    case ColumnType::I64:
      return CompositeIntermediateKey{U64Code<int64_t>::from_u64(e)};
    case ColumnType::U64:
      return CompositeIntermediateKey{e};
    case ColumnType::F64: {
      // Whole floats meet the integers of other segments under one key.
      const double f = U64Code<double>::from_u64(e);
      // The lower bound is -2^63 and the excluded upper bound 2^63, both exact as doubles, so the
      // cast stays in range. 3.0 becomes the integer 3 and 2.5 stays a double. NaN fails the first
      // test and the infinities fail the bounds, so they stay doubles too.
      if (std::trunc(f) == f && f >= -9223372036854775808.0 && f < 9223372036854775808.0)
        return CompositeIntermediateKey{static_cast<int64_t>(f)};
      // Catches the whole floats from 2^63 up to, but not including, 2^64.
      if (std::trunc(f) == f && f >= 0 && f < 18446744073709551616.0)
        return CompositeIntermediateKey{static_cast<uint64_t>(f)};
      return CompositeIntermediateKey{f};
    }
    case ColumnType::Str: {
      if (!a.str_dict_column) pw::internal_fault("dictionary missing for str accessor");
      std::string text;
      // Two failures are kept apart: the lookup itself may fail, or it may succeed without finding
      // the ordinal. The latter is reported as corruption.
      auto found = a.str_dict_column->ord_to_str(e, text);
      if (!found) return std::unexpected(TessivoError(std::move(found.error())));
      if (!*found)
        return std::unexpected(TessivoError(DataCorruption::comment_only(
            fmt::format("term ordinal {} is not in the dictionary", e))));
      return CompositeIntermediateKey{std::move(text)};
    }
    case ColumnType::Bool:
      return CompositeIntermediateKey{e != 0};
    case ColumnType::IpAddr: {
      // The column yields compact codes rather than addresses, and it takes the compact space
      // accessor to map a code back to its 128-bit number.
      auto compact =
          columnar::ColumnValues<uint64_t>::downcast_arc<columnar::CompactSpaceU64Accessor>(
              a.column.values());
      if (!compact)
        return std::unexpected(TessivoError(
            AggregationError{AggregationError::Kind::InternalError,
                             "Type mismatch: Could not downcast to CompactSpaceU64Accessor"}));
      return CompositeIntermediateKey{
          address_of((*compact)->compact_to_u128(static_cast<uint32_t>(e)))};
    }
    case ColumnType::DateTime:
      return CompositeIntermediateKey{CompositeDateTime{U64Code<int64_t>::from_u64(e)}};
    // The builder rejects bytes columns, so reaching this is an internal fault.
    case ColumnType::Bytes:
      break;
  }
  pw::internal_fault("unexpected type {}. This should not happen",
                     columnar::column_type_debug(a.column_type));
}

// The accessors are built and charged before the request is checked, so a request with several
// problems reports those of the columns or the memory limit first. Sub collectors are built only
// once all checks have passed.
Result<std::unique_ptr<SegmentAggregationCollector>> build_composite_collector(
    const std::string& name, const Aggregation& node, const SegmentReader& reader,
    AggregationsSegmentCtx& ctx) {
  auto req = composite_request_of(node.agg);
  if (!req) return std::unexpected(std::move(req.error()));
  std::vector<CompositeSourceAccessors> accessors;
  accessors.reserve(req->sources.size());
  for (const CompositeAggregationSource& s : req->sources) {
    std::optional<AfterKey> after;
    // After values are matched by source name; a source without one gets an empty optional.
    if (auto it = req->after.find(s.common().name); it != req->after.end()) after = it->second;
    auto built = build_for_source(reader, s, after);
    if (!built) return std::unexpected(std::move(built.error()));
    accessors.push_back(std::move(*built));
  }
  size_t num_accessors = 0;
  for (const CompositeSourceAccessors& a : accessors) num_accessors += a.accessors.size();
  // Covers only the fixed part, the collector and its accessors. The growth of the first heap map
  // is charged by collect.
  if (auto charged = charge(ctx.limits, sizeof(SegmentCompositeCollector) +
                                            num_accessors * sizeof(CompositeAccessor));
      !charged)
    return std::unexpected(std::move(charged.error()));
  if (req->sources.empty())
    return std::unexpected(
        TessivoError::invalid_argument("composite aggregation must have at least one source"));
  if (req->size == 0)
    return std::unexpected(
        TessivoError::invalid_argument("composite aggregation 'size' must be > 0"));
  if (req->sources.size() > kMaxCompositeSources)
    return std::unexpected(TessivoError::invalid_argument(fmt::format(
        "composite aggregation source supports maximum {} sources", kMaxCompositeSources)));
  for (const CompositeSourceAccessors& s : accessors)
    for (const CompositeAccessor& a : s.accessors)
      if (a.column_type == ColumnType::Bytes)
        return std::unexpected(TessivoError::invalid_argument(
            "composite aggregation does not support 'bytes' field type"));
  auto sub = build_sub_collectors(node, reader, ctx);
  if (!sub) return std::unexpected(std::move(sub.error()));
  auto first = CompositeHeapMap::try_new(req->sources.size());
  if (!first) return std::unexpected(std::move(first.error()));
  return std::make_unique<SegmentCompositeCollector>(
      name, std::move(*req), std::move(accessors), std::move(*sub), ctx.limits, std::move(*first));
}

Result<void> IntermediateCompositeBucketResult::merge_fruits(
    IntermediateCompositeBucketResult other) {
  // An empty result made for a missing name knows no orders yet.
  if (source_orders.empty() && target_size == 0) {
    source_orders = std::move(other.source_orders);
    target_size = other.target_size;
  }
  // Keys on both sides are merged and erased from the other result first. The loop after this one
  // relies on it, as emplace would silently ignore a key that is already there.
  for (auto& [key, left] : entries) {
    auto it = other.entries.find(key);
    if (it == other.entries.end()) continue;
    IntermediateTermBucketEntry taken = std::move(it->second);
    other.entries.erase(it);
    if (auto merged = left.merge_fruits(std::move(taken)); !merged) return merged;
  }
  for (auto& [key, right] : other.entries) entries.emplace(key, std::move(right));
  // Merging many segments keeps at most twice a page in memory.
  if (entries.size() > 2 * uint64_t{target_size} && entries.size() > target_size) {
    // With a target of 10, 21 entries are cut to 10 while 20 are left alone, so the sort does not
    // run on every merge. Dropping is final but harmless to the page: a dropped key has
    // target_size keys ahead of it, and later merges only add more.
    auto kept = trim_composite_buckets(std::move(entries), source_orders, target_size);
    if (!kept) return std::unexpected(std::move(kept.error()));
    // A moved-from map is valid but its contents are unspecified, so it is cleared before being
    // refilled.
    entries.clear();
    for (auto& [key, entry] : *kept) entries.emplace(std::move(key), std::move(entry));
  }
  return {};
}

Result<CompositeBucketResult> into_final_composite_result(
    IntermediateCompositeBucketResult composite, const Aggregation& node,
    AggregationLimitsGuard& limits) {
  auto req = composite_request_of(node.agg);
  if (!req) return std::unexpected(std::move(req.error()));
  // Merging may leave up to twice a page, so the cut comes first and sub results are finalised
  // only for buckets that are returned.
  auto list = trim_composite_buckets(std::move(composite.entries), composite.source_orders,
                                     composite.target_size);
  if (!list) return std::unexpected(std::move(list.error()));
  CompositeBucketResult out;
  // Only a full page gets an after key, as a shorter one has nothing behind it. If the buckets end
  // exactly at the page size a key is still given, and the next request returns an empty page.
  if (!list->empty() && list->size() == req->size) {
    const CompositeKeyList& last = list->back().first;
    for (size_t i = 0; i < req->sources.size() && i < last.size(); ++i)
      out.after_key.insert_or_assign(req->sources[i].common().name, AfterKey{last[i].value});
  }
  out.buckets.reserve(list->size());
  for (auto& [key, entry] : *list) {
    CompositeBucketEntry bucket;
    for (size_t i = 0; i < req->sources.size() && i < key.size(); ++i)
      bucket.key.insert_or_assign(req->sources[i].common().name,
                                  CompositeKey::from_intermediate(key[i]));
    bucket.doc_count = entry.doc_count;
    auto sub =
        std::move(entry.sub_results).into_final_result_internal(node.sub_aggregation, limits);
    if (!sub) return std::unexpected(std::move(sub.error()));
    bucket.sub_results = std::move(*sub);
    out.buckets.push_back(std::move(bucket));
  }
  return out;
}

}  // namespace tessivo::aggregation
