// The terms aggregation over one segment: the nodes one request becomes
// (one per column of the field, and a term-missing node when the missing
// value cannot be counted inside a single column), the segment term
// collector over its four bucket maps, and the final conversion of the
// merged term buckets.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include "base/internal_fault.h"
#include "base/utf8.h"
#include "tessivo/aggregation/bucket/term_maps.h"
#include "tessivo/aggregation/segment_collector.h"
#include "tessivo/columnar/compact_space.h"
#include "tessivo/columnar/monotonic_mapping.h"

namespace tessivo::aggregation {

namespace {

using columnar::U64Code;

// The count types (a bytes column is refused before they are opened).
constexpr std::array kTermTypes = {ColumnType::I64,   ColumnType::U64,      ColumnType::F64,
                                   ColumnType::Str,   ColumnType::DateTime, ColumnType::Bool,
                                   ColumnType::IpAddr};
// Largest term ids served by the dense maps and by the paged map.
constexpr uint64_t kDenseLimit = 100;
// Both limits are compared with a strict less-than in build_segment_term_collector, so the dense
// maps serve term ids 0 to 99, the paged map ids 100 to 7,999,999, and the hash map the ids from
// there on.
constexpr uint64_t kPagedLimit = 8'000'000;

// A refusal by the memory limiter is wrapped as a TessivoError, which lets callers pass it
// straight up. Zero bytes return before the limiter is touched, as in a block that made no map
// grow.
Result<void> charge(AggregationsSegmentCtx& ctx, uint64_t bytes) {
  if (bytes == 0) return {};
  if (auto done = ctx.limits.add_memory(bytes); !done)
    return std::unexpected(TessivoError(std::move(done.error())));
  return {};
}

// Raised from two places: grow_to, before a VecTermBuckets map is made, and collect, after a block
// has taken its ids.
TessivoError ids_exhausted() {
  return TessivoError(AggregationError{AggregationError::Kind::InternalError,
                                       "terms aggregation needs more than 2^32 bucket ids"});
}

// The alternative held by the request's key decides the alternative of the result, so a text key
// stays text and a number keeps its type.
IntermediateKey key_of_missing(const Key& key) {
  return std::visit([](const auto& v) { return IntermediateKey{v}; }, key.value);
}

TessivoError not_utf8(const pw::Utf8Error& e) {
  return TessivoError(DataCorruption::comment_only(e.to_string()));
}

// Without a set each term passes. The range test has to come before the cast: a term of 2^32 + 1
// would otherwise be cut down to 1 and answered with the bit of ordinal 1.
bool allowed(const std::optional<BitSet>& set, uint64_t term) {
  // The set covers the ordinals 0 .. max_value - 1 (the dictionary's terms);
  // a missing-value ordinal past them is never allowed.
  return !set || (term < set->max_value() && set->contains(static_cast<uint32_t>(term)));
}

// The key of a non-text term id by column type.
Result<IntermediateKey> key_of_term(uint64_t term, ColumnType type,
                                    const columnar::CompactSpaceU64Accessor* ip) {
  switch (type) {
    case ColumnType::I64:
      return IntermediateKey{U64Code<int64_t>::from_u64(term)};
    case ColumnType::U64:
      return IntermediateKey{term};
    // Whole doubles become integer keys, so 3.0 gives the same key as 3 from an I64 column; 1e19
    // is too large for int64 and becomes a uint64 key, and 2.5 stays a double. The upper bounds
    // 2^63 and 2^64 are exclusive because neither fits its integer type and the cast would be
    // undefined. NaN fails the trunc comparison and the infinities fail the ranges, so both remain
    // doubles.
    case ColumnType::F64: {
      const double x = U64Code<double>::from_u64(term);
      if (std::trunc(x) == x && x >= -9223372036854775808.0 && x < 9223372036854775808.0)
        return IntermediateKey{static_cast<int64_t>(x)};
      if (std::trunc(x) == x && x >= 0 && x < 18446744073709551616.0)
        return IntermediateKey{static_cast<uint64_t>(x)};
      return IntermediateKey{x};
    }
    case ColumnType::Bool:
      return IntermediateKey{term != 0};
    case ColumnType::IpAddr: {
      // The pointer is null when the collector's constructor could not downcast the column's
      // values; that failure surfaces here, once a key is needed.
      if (ip == nullptr)
        return std::unexpected(TessivoError(
            AggregationError{AggregationError::Kind::InternalError,
                             "Type mismatch: Could not downcast to CompactSpaceU64Accessor"}));
      // The term is only a compact code of the address, so it is mapped back to the full 128 bits.
      // The loop below writes the most significant byte first: i = 0 shifts by 120, i = 15 by 0.
      const u128 value = ip->compact_to_u128(static_cast<uint32_t>(term));
      Ipv6Addr addr;
      for (size_t i = 0; i < 16; ++i) addr[i] = static_cast<uint8_t>(value >> (8 * (15 - i)));
      return IntermediateKey{addr};
    }
    // Dates become text keys, and formatting can fail, so this case can return an error.
    case ColumnType::DateTime: {
      auto text = format_date(U64Code<int64_t>::from_u64(term));
      if (!text) return std::unexpected(TessivoError(std::move(text.error())));
      return IntermediateKey{std::move(*text)};
    }
    // Str ends up here if it is passed in: text terms get their keys from the dictionary in
    // add_string_entries, and Bytes is refused before a collector is built.
    default:
      pw::internal_fault("terms over column type {}", columnar::column_type_debug(type));
  }
}

// Cuts a sorted list at n: (count of the entry at n, sum of the counts from
// n on), keeping the first n.
template <typename List, typename CountOf>
std::pair<uint64_t, uint64_t> cut_off_buckets(List& list, size_t n, CountOf count_of) {
  // A list of n or fewer entries loses nothing, and list[n] below would be out of range. With
  // counts 9, 5, 3, 2 and n = 2 the result is {3, 5} and the list keeps 9 and 5.
  if (list.size() <= n) return {0, 0};
  const uint64_t error = count_of(list[n]);
  uint64_t rest = 0;
  for (size_t i = n; i < list.size(); ++i) rest += count_of(list[i]);
  list.resize(n);
  return {error, rest};
}

// Serves debug_string only; a new map type needs its own line here.
template <typename Map>
constexpr std::string_view map_name() {
  if constexpr (std::is_same_v<Map, VecTermBuckets>) return "VecTermBuckets";
  if constexpr (std::is_same_v<Map, VecTermBucketsNoAgg>) return "VecTermBucketsNoAgg";
  if constexpr (std::is_same_v<Map, PagedTermMap>) return "PagedTermMap";
  if constexpr (std::is_same_v<Map, HashMapTermBuckets>) return "HashMapTermBuckets";
}

// Holds one Map per parent bucket, while a single id provider numbers the term buckets of all
// these maps. A bucket id is therefore unique across parents, and the sub-aggregations can be
// addressed by that id alone. The order of calls is init, then prepare_max_bucket before collect
// for a new parent, then flush, then add_intermediate_aggregation_result.
template <typename Map, typename Cache>
class SegmentTermCollector final : public SegmentAggregationCollector {
 public:
  // A null sub means the request has no sub-aggregations; sub_agg_ then stays null, and each later
  // step tests it.
  SegmentTermCollector(TermsAggReqData data, uint64_t max_term_id,
                       std::unique_ptr<SegmentAggregationCollector> sub)
      : max_term_id_(max_term_id), data_(std::move(data)) {
    if (sub) sub_agg_ = std::make_unique<CachedSubAggs<Cache>>(std::move(sub));
    if (data_.column_type == ColumnType::IpAddr)
      ip_ = columnar::ColumnValues<uint64_t>::downcast_arc<columnar::CompactSpaceU64Accessor>(
                data_.accessor.values())
                .value_or(nullptr);
  }

  std::string debug_string() const override {
    return fmt::format(
        "SegmentTermCollector {{ map: {}, parent_buckets: {}, sub_agg: {}, bucket_id_provider: {}, "
        "max_term_id: {}, terms_req_data: {{ name: {}, column_type: {} }} }}",
        map_name<Map>(), parent_buckets_.size(),
        sub_agg_ ? sub_agg_->sub_agg_collector().debug_string() : "None", ids_.issued(),
        max_term_id_, pw::json::debug_quote(data_.name),
        columnar::column_type_debug(data_.column_type));
  }

  // Makes the first map; fails when a dense map's ids would pass 2^32.
  Result<void> init() { return grow_to(0); }

  Result<void> add_intermediate_aggregation_result(const AggregationsSegmentCtx& ctx,
                                                   IntermediateAggregationResults& results,
                                                   uint32_t parent_bucket_id) override {
    // A parent that was prepared for but never collected may still be asked for its result.
    // Growing first makes the index valid, and such a parent reports no counted terms.
    if (auto grown = grow_to(parent_bucket_id); !grown) return grown;
    // The map is moved out and a default-built one left in its slot, so the counts of a parent can
    // be taken only once.
    Map taken = std::move(parent_buckets_[parent_bucket_id]);
    parent_buckets_[parent_bucket_id] = Map{};
    TermBucketList list = std::move(taken).into_vec();

    IntermediateTermBucketResult out;
    const CustomOrder& order = data_.req.order;
    // Count and key order can be settled inside the segment, so the list is sorted and cut here.
    // Under an order by sub-aggregation it goes on whole, with both error figures left as they
    // were, because the deciding values are not known at this point.
    if (!order.target.sub_aggregation()) {
      const bool asc = order.order == Order::Asc;
      if (order.target.is_count())
        std::ranges::sort(list, [asc](const auto& a, const auto& b) {
          return asc ? a.second.count < b.second.count : a.second.count > b.second.count;
        });
      else
        std::ranges::sort(list, [asc](const auto& a, const auto& b) {
          // Key order compares the term ids, not the keys built from them later.
          return asc ? a.first < b.first : a.first > b.first;
        });
      // The cut happens before any entry is built, so sub-results are gathered only for the
      // buckets that are kept. With segment_size 10 and 12 terms, doc_count_error is the count of
      // the 11th term and other_doc_count the sum of the 11th and 12th.
      std::tie(out.doc_count_error, out.other_doc_count) = cut_off_buckets(
          list, data_.req.segment_size, [](const auto& e) { return e.second.count; });
    }
    out.entries.reserve(list.size());

    // Non-text terms are turned into keys one at a time; text ordinals are resolved together in
    // one walk over the dictionary.
    if (data_.column_type != ColumnType::Str) {
      for (const auto& [term, bucket] : list) {
        auto key = key_of_term(term, data_.column_type, ip_.get());
        if (!key) return std::unexpected(std::move(key.error()));
        auto entry = entry_of(ctx, bucket);
        if (!entry) return std::unexpected(std::move(entry.error()));
        out.entries.emplace(std::move(*key), std::move(*entry));
      }
    } else if (auto strings = add_string_entries(ctx, list, out); !strings) {
      return strings;
    }
    return results.push(data_.name,
                        IntermediateBucketResult{AggregationKind::Terms, std::move(out)});
  }

  Result<void> collect(uint32_t parent_bucket_id, std::span<const uint32_t> docs,
                       AggregationsSegmentCtx& ctx) override {
    // Collecting does not grow the vector itself: prepare_max_bucket must have covered this
    // parent, otherwise it is an internal fault.
    if (parent_bucket_id >= parent_buckets_.size())
      pw::internal_fault("terms bucket {} collected before it was prepared", parent_bucket_id);
    Map& map = parent_buckets_[parent_bucket_id];
    // Taken before the block is counted, so that only the growth caused by this block is charged
    // to the limits.
    const uint64_t before = map.memory_consumption();
    columnar::ColumnBlockAccessor& block = ctx.block_accessor;
    // When a missing code is set, documents without a value come back with that code and are
    // counted like any other term.
    block.fetch_block_with_missing(docs, data_.accessor, data_.missing_value_for_accessor);
    // A document may hold the same value twice; without this step it would be counted twice in
    // that term's bucket.
    if (data_.accessor.get_cardinality() == columnar::Cardinality::Multivalued)
      block.dedup_docid_val_pairs();
    const std::span<const uint64_t> values = block.values();
    // Without sub-aggregations only the values matter, so the loop does not look up which document
    // each one belongs to.
    if (!sub_agg_) {
      for (uint64_t v : values)
        if (allowed(data_.allowed_term_ids, v)) map.term_entry(v, ids_);
    } else {
      // With a full index there is one value per document, so the i-th value belongs to docs[i].
      // Other index kinds can skip or repeat documents, and the owner must then come from the
      // block.
      const std::span<const uint32_t> owners =
          data_.accessor.index().kind() == columnar::ColumnIndex::Kind::Full ? docs
                                                                             : block.doc_ids();
      const size_t n = std::min(values.size(), owners.size());
      for (size_t i = 0; i < n; ++i) {
        if (!allowed(data_.allowed_term_ids, values[i])) continue;
        // term_entry counts the document and returns the bucket's id, under which the document is
        // queued for the sub-aggregations.
        sub_agg_->push(map.term_entry(values[i], ids_), owners[i]);
      }
    }
    const uint64_t after = map.memory_consumption();
    if (auto charged = charge(ctx, after > before ? after - before : 0); !charged) return charged;
    // Ids run from 0 to 2^32 - 1, so exactly 2^32 issued ids are still allowed. The test follows
    // the loop because term_entry has no way to report an error.
    if (ids_.issued() > uint64_t{UINT32_MAX} + 1) return std::unexpected(ids_exhausted());
    if (sub_agg_) return sub_agg_->check_flush_local(ctx);
    return {};
  }

  // The bound is inclusive: a max_bucket of 2 leaves at least three maps.
  Result<void> prepare_max_bucket(uint32_t max_bucket, AggregationsSegmentCtx&) override {
    return grow_to(max_bucket);
  }

  // Must run before results are read, since documents pushed to the cache may not have reached the
  // sub-aggregation collector yet.
  Result<void> flush(AggregationsSegmentCtx& ctx) override {
    if (sub_agg_) return sub_agg_->flush(ctx);
    return {};
  }

 private:
  // Adds maps until max_bucket is a valid index and never removes any, so repeated or smaller
  // requests do nothing.
  Result<void> grow_to(uint32_t max_bucket) {
    while (parent_buckets_.size() <= max_bucket) {
      // For VecTermBuckets the check reckons with one id per possible term for each new map,
      // before the map exists: with max_term_id_ 99 each parent needs 100 ids. The other maps are
      // checked in collect.
      if constexpr (std::is_same_v<Map, VecTermBuckets>)
        if (ids_.issued() + max_term_id_ + 1 > uint64_t{UINT32_MAX} + 1)
          return std::unexpected(ids_exhausted());
      parent_buckets_.emplace_back(max_term_id_ + 1, ids_);
    }
    return {};
  }

  // The term bucket's own id serves as the parent bucket id one level down, which is how nested
  // results find their way back to the right term. Without sub-aggregations sub_results stays
  // empty.
  Result<IntermediateTermBucketEntry> entry_of(const AggregationsSegmentCtx& ctx,
                                               const TermBucket& bucket) {
    IntermediateTermBucketEntry entry{bucket.count, {}};
    if (sub_agg_)
      if (auto added = sub_agg_->sub_agg_collector().add_intermediate_aggregation_result(
              ctx, entry.sub_results, bucket.bucket_id);
          !added)
        return std::unexpected(std::move(added.error()));
    return entry;
  }

  Result<void> add_string_entries(const AggregationsSegmentCtx& ctx, TermBucketList& list,
                                  IntermediateTermBucketResult& out) {
    // The bucket of the missing code takes its key from the request, not from the dictionary, so
    // it has to leave the list before the walk below. Overwriting it with the last element breaks
    // the order, which is harmless only because the list is sorted again afterwards.
    if (data_.missing_value_for_accessor) {
      auto it = std::ranges::find_if(
          list, [&](const auto& e) { return e.first == *data_.missing_value_for_accessor; });
      if (it != list.end()) {
        const TermBucket missing = it->second;
        *it = list.back();
        list.pop_back();
        if (data_.req.missing) {
          auto entry = entry_of(ctx, missing);
          if (!entry) return std::unexpected(std::move(entry.error()));
          out.entries.emplace(key_of_missing(*data_.req.missing), std::move(*entry));
        }
      }
    }
    // The walk needs ascending ordinals, and the callback relies on the same order to pair terms
    // with buckets: ordinals 7, 2, 5 become 2, 5, 7, and the first term delivered belongs to
    // list[0].
    std::ranges::sort(list, {}, [](const auto& e) { return e.first; });
    std::vector<uint64_t> ords;
    ords.reserve(list.size());
    for (const auto& e : list) ords.push_back(e.first);
    // The callback returns nothing, so its first error is parked here, later calls do no work, and
    // the error is returned after the walk.
    std::optional<TessivoError> failed;
    size_t next = 0;
    if (data_.str_dict_column && !ords.empty()) {
      auto walked = data_.str_dict_column->dictionary().sorted_ords_to_term_cb(
          ords, [&](std::span<const uint8_t> term) {
            // The index advances even after a failure, so it stays in step with the terms
            // delivered.
            const TermBucket bucket = list[next++].second;
            if (failed) return;
            if (auto bad = pw::validate_utf8(term)) {
              failed = not_utf8(*bad);
              return;
            }
            auto entry = entry_of(ctx, bucket);
            if (!entry) {
              failed = std::move(entry.error());
              return;
            }
            out.entries.emplace(IntermediateKey{std::string(term.begin(), term.end())},
                                std::move(*entry));
          });
      // An error of the walk itself takes precedence over one parked by the callback.
      if (!walked) return std::unexpected(TessivoError(std::move(walked.error())));
    }
    if (failed) return std::unexpected(std::move(*failed));
    // A min_doc_count of 0 asks for terms that no document in the bucket has, and those can come
    // only from the dictionary.
    if (data_.req.min_doc_count == 0 && data_.str_dict_column) return add_zero_count_terms(out);
    return {};
  }

  // Fills free places with unseen terms in dictionary order. With segment_size 10 and 7 counted
  // entries at most 3 are added; if the entries already reach segment_size, as they may under an
  // order by sub-aggregation, none are.
  Result<void> add_zero_count_terms(IntermediateTermBucketResult& out) {
    auto stream = data_.str_dict_column->dictionary().stream(fst::Bound::unbounded(),
                                                             fst::Bound::unbounded());
    if (!stream) return std::unexpected(TessivoError(std::move(stream.error())));
    while (out.entries.size() < data_.req.segment_size && stream->advance()) {
      // Include and exclude apply to zero-count terms as well; a filtered term takes up no place.
      if (!allowed(data_.allowed_term_ids, stream->term_ord())) continue;
      const std::span<const uint8_t> term = stream->key();
      if (auto bad = pw::validate_utf8(term)) return std::unexpected(not_utf8(*bad));
      IntermediateKey key{std::string(term.begin(), term.end())};
      // A term that was counted keeps its entry and must not be replaced by an empty one.
      if (out.entries.contains(key)) continue;
      // No document reached this term, so no bucket id exists for it and entry_of cannot be used;
      // its empty sub-results are built from the request instead.
      out.entries.emplace(
          std::move(key),
          IntermediateTermBucketEntry{
              0, IntermediateAggregationResults::empty_from_req(data_.sug_aggregations)});
    }
    // The loop also ends when the stream fails, so the error has to be asked for separately.
    if (stream->error()) return std::unexpected(TessivoError(*stream->error()));
    return {};
  }

  // Indexed by parent bucket id.
  std::vector<Map> parent_buckets_;
  std::unique_ptr<CachedSubAggs<Cache>> sub_agg_;
  // Shared by all maps above; a provider per map would give two parents the same ids and mix their
  // sub-results.
  BucketIdProvider ids_;
  uint64_t max_term_id_;
  TermsAggReqData data_;
  // Set only for IpAddr columns, and null there too if the downcast failed.
  std::shared_ptr<const columnar::CompactSpaceU64Accessor> ip_;
};

// Counts, per parent bucket, the documents without a value in any column
// of the field, and writes them as the one bucket of the missing key.
class TermMissingAgg final : public SegmentAggregationCollector {
 public:
  TermMissingAgg(size_t accessor_idx, std::unique_ptr<SegmentAggregationCollector> sub)
      : accessor_idx_(accessor_idx) {
    if (sub) sub_agg_ = std::make_unique<CachedSubAggs<HighCardSubAggCache>>(std::move(sub));
  }

  std::string debug_string() const override {
    return fmt::format(
        "TermMissingAgg {{ accessor_idx: {}, sub_agg: {}, missing_count_per_bucket: {}, "
        "bucket_id_provider: {} }}",
        accessor_idx_, sub_agg_ ? sub_agg_->sub_agg_collector().debug_string() : "None",
        per_bucket_.size(), ids_.issued());
  }

  Result<void> add_intermediate_aggregation_result(const AggregationsSegmentCtx& ctx,
                                                   IntermediateAggregationResults& results,
                                                   uint32_t parent_bucket_id) override {
    // Gives a parent that was never prepared a row with count 0, so the lookup below is in range.
    grow_to(parent_bucket_id);
    const MissingTermAggReqData& data = ctx.missing_term_req_data[accessor_idx_];
    // build_terms_collectors creates this node only when the request has a missing key, so its
    // absence is an internal fault.
    if (!data.req->missing)
      pw::internal_fault("TermMissingAgg collector, but no missing found in agg req");
    const MissingCount& count = per_bucket_[parent_bucket_id];
    IntermediateTermBucketEntry entry{count.missing_count, {}};
    if (sub_agg_)
      if (auto added = sub_agg_->sub_agg_collector().add_intermediate_aggregation_result(
              ctx, entry.sub_results, count.bucket_id);
          !added)
        return added;
    IntermediateTermBucketResult terms;
    // The bucket is written even when its count is 0; whether it survives is decided by
    // min_doc_count in into_final_terms_result.
    terms.entries.emplace(key_of_missing(*data.req->missing), std::move(entry));
    return results.push(data.name,
                        IntermediateBucketResult{AggregationKind::Terms, std::move(terms)});
  }

  Result<void> collect(uint32_t parent_bucket_id, std::span<const uint32_t> docs,
                       AggregationsSegmentCtx& ctx) override {
    if (parent_bucket_id >= per_bucket_.size())
      pw::internal_fault("missing-term bucket {} collected before it was prepared",
                         parent_bucket_id);
    const MissingTermAggReqData& data = ctx.missing_term_req_data[accessor_idx_];
    MissingCount& count = per_bucket_[parent_bucket_id];
    for (uint32_t doc : docs) {
      // One value in any column is enough to rule a document out. The columns were opened without
      // a type filter, so types that are not counted as terms matter here too.
      const bool has_value = std::ranges::any_of(
          data.columns, [doc](const auto& c) { return c.first.index().has_value(doc); });
      if (has_value) continue;
      // Tested before the increment, because the 32-bit count would wrap from 4,294,967,295 to 0.
      if (count.missing_count == UINT32_MAX)
        return std::unexpected(TessivoError(AggregationError{AggregationError::Kind::InternalError,
                                                             "missing-term count passes 2^32"}));
      ++count.missing_count;
      if (sub_agg_) sub_agg_->push(count.bucket_id, doc);
    }
    if (sub_agg_) return sub_agg_->check_flush_local(ctx);
    return {};
  }

  Result<void> prepare_max_bucket(uint32_t max_bucket, AggregationsSegmentCtx&) override {
    grow_to(max_bucket);
    return {};
  }

  Result<void> flush(AggregationsSegmentCtx& ctx) override {
    if (sub_agg_) return sub_agg_->flush(ctx);
    return {};
  }

 private:
  struct MissingCount {
    uint32_t missing_count = 0;
    uint32_t bucket_id = 0;
  };
  // Each new row draws its bucket id at once, so a parent has an id for its sub-aggregations even
  // if no document is ever missing in it.
  void grow_to(uint32_t max_bucket) {
    while (per_bucket_.size() <= max_bucket)
      per_bucket_.push_back(MissingCount{0, ids_.next_bucket_id()});
  }

  // Position in ctx.missing_term_req_data. An index stays valid when that vector grows for later
  // nodes, where a reference might not.
  size_t accessor_idx_;
  std::unique_ptr<CachedSubAggs<HighCardSubAggCache>> sub_agg_;
  std::vector<MissingCount> per_bucket_;
  BucketIdProvider ids_;
};

// Returns a null collector, not an error, when there are no sub-aggregations. Each call builds a
// new set, so the missing node and each column's collector have their own sub-collectors and do
// not share bucket ids.
Result<std::unique_ptr<SegmentAggregationCollector>> sub_collector_of(const Aggregation& node,
                                                                      const SegmentReader& reader,
                                                                      AggregationsSegmentCtx& ctx) {
  if (node.sub_aggregation.empty()) return std::unique_ptr<SegmentAggregationCollector>();
  return build_sub_aggregation_collectors(node.sub_aggregation, reader, ctx);
}

// The allowed ordinals of a text column under include/exclude.
Result<BitSet> allowed_terms(const TermsAggregation& req, const columnar::StrColumn& column) {
  const auto& dict = column.dictionary();
  const uint64_t num_terms = dict.num_terms();
  // The bit set is addressed with 32-bit ordinals, and the casts in mark below rely on this limit.
  if (num_terms > UINT32_MAX)
    return std::unexpected(TessivoError::invalid_argument("too many terms for include/exclude"));
  const auto max_value = static_cast<uint32_t>(num_terms);
  // With an include the set starts empty and is filled; with only an exclude it starts full and is
  // thinned out.
  BitSet set =
      req.include ? BitSet::with_max_value(max_value) : BitSet::with_max_value_and_full(max_value);
  const auto apply = [&](const IncludeExcludeParam& p, bool include) -> Result<void> {
    const auto mark = [&](uint64_t ord) {
      if (include)
        set.insert(static_cast<uint32_t>(ord));
      else
        set.remove(static_cast<uint32_t>(ord));
    };
    if (const auto* values = std::get_if<std::vector<std::string>>(&p.value)) {
      for (const std::string& v : *values) {
        // A listed value that this segment's dictionary does not hold is skipped without an error,
        // since other segments may have it.
        auto ord = dict.term_ord(std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
        if (!ord) return std::unexpected(TessivoError(std::move(ord.error())));
        if (*ord) mark(**ord);
      }
      return {};
    }
    // Patterns are compiled with a 10 MiB memory cap and without logging; a pattern that fails to
    // compile is returned as an invalid argument.
    const std::string& pattern = std::get<IncludeExcludeParam::Regex>(p.value).pattern;
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(10 * 1024 * 1024);
    RE2 re(pattern, options);
    if (!re.ok())
      return std::unexpected(TessivoError::invalid_argument(
          fmt::format("Invalid regex `{}`: {}", pattern, re.error())));
    auto stream = dict.stream(fst::Bound::unbounded(), fst::Bound::unbounded());
    if (!stream) return std::unexpected(TessivoError(std::move(stream.error())));
    while (stream->advance()) {
      const auto key = stream->key();
      // The pattern must match the whole term: "ab" accepts "ab" but not "abc". Each term of the
      // dictionary is tested, so the cost grows with the number of terms.
      if (RE2::FullMatch(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                         re))
        mark(stream->term_ord());
    }
    if (stream->error()) return std::unexpected(TessivoError(*stream->error()));
    return {};
  };
  // Include runs before exclude, so a term named in both is left out: terms a, b, c with include
  // a, b and exclude b give only a.
  if (req.include)
    if (auto done = apply(*req.include, true); !done) return std::unexpected(done.error());
  if (req.exclude)
    if (auto done = apply(*req.exclude, false); !done) return std::unexpected(done.error());
  return set;
}

Result<std::unique_ptr<SegmentAggregationCollector>> build_segment_term_collector(
    TermsAggReqData data, const Aggregation& node, const SegmentReader& reader,
    AggregationsSegmentCtx& ctx) {
  if (data.column_type == ColumnType::Bytes)
    return std::unexpected(TessivoError::invalid_argument(
        fmt::format("terms aggregation is not supported for column type {}",
                    columnar::column_type_debug(data.column_type))));
  // An order path must name a direct sub-aggregation. Checking it here fails the request before
  // any document is collected.
  if (const std::string* path = data.req.order.target.sub_aggregation()) {
    const auto name = get_agg_name_and_property(*path).first;
    if (!node.sub_aggregation.contains(name))
      return std::unexpected(TessivoError::invalid_argument(
          fmt::format("could not find aggregation with name {} in metric sub_aggregations", name)));
  }
  // The missing code may lie above the column's largest value, and maps are made for ids up to
  // max_term_id, so the larger of the two is taken.
  uint64_t max_term_id = data.accessor.values()->max_value();
  if (data.missing_value_for_accessor)
    max_term_id = std::max(max_term_id, *data.missing_value_for_accessor);
  auto sub = sub_collector_of(node, reader, ctx);
  if (!sub) return std::unexpected(std::move(sub.error()));
  // Read before make moves the sub-collector away.
  const bool has_sub = *sub != nullptr;
  const auto make =
      [&]<typename Map, typename Cache>() -> Result<std::unique_ptr<SegmentAggregationCollector>> {
    // Moves data and the sub-collector, so make can run only once, and the tests on data below
    // come before the call.
    auto c = std::make_unique<SegmentTermCollector<Map, Cache>>(std::move(data), max_term_id,
                                                                std::move(*sub));
    if (auto ready = c->init(); !ready) return std::unexpected(std::move(ready.error()));
    return c;
  };
  // The dense and paged maps are kept for the top level. A nested aggregation makes one map per
  // parent bucket, so it takes the hash map whatever its id range. A top-level column with largest
  // id 99 gets a dense map, one with 100 the paged map.
  if (data.is_top_level && max_term_id < kDenseLimit)
    return has_sub ? make.template operator()<VecTermBuckets, LowCardSubAggCache>()
                   : make.template operator()<VecTermBucketsNoAgg, HighCardSubAggCache>();
  if (data.is_top_level && max_term_id < kPagedLimit)
    return make.template operator()<PagedTermMap, HighCardSubAggCache>();
  return make.template operator()<HashMapTermBuckets, HighCardSubAggCache>();
}

}  // namespace

Result<void> build_terms_collectors(
    const std::string& name, const Aggregation& node, const SegmentReader& reader,
    AggregationsSegmentCtx& ctx, bool is_top_level,
    std::vector<std::unique_ptr<SegmentAggregationCollector>>& built) {
  // Adds collectors to built: at most one for missing documents, then one per usable column. All
  // of them report under the same name.
  const auto& req = std::get<std::shared_ptr<const TermsAggregation>>(node.agg.payload);
  const fastfield::FastFieldReaders& fast = reader.fast_fields();
  auto dict = fast.str(req->field);
  if (!dict) return std::unexpected(std::move(dict.error()));
  // Indexed by the position of the alternative held in the missing key, so the order here must
  // match the order of the alternatives in Key. The type found is used when the segment has no
  // column for the field.
  constexpr ColumnType kByKeyKind[] = {ColumnType::Str, ColumnType::I64, ColumnType::U64,
                                       ColumnType::F64};
  const ColumnType fallback =
      req->missing ? kByKeyKind[req->missing->value.index()] : ColumnType::U64;
  auto handles = fast.dynamic_column_handles(req->field);
  if (!handles) return std::unexpected(std::move(handles.error()));
  // kTermTypes has no Bytes, so opening the columns would not bring up a bytes column; looking at
  // the handles first turns it into an error.
  for (const columnar::DynamicColumnHandle& h : *handles)
    if (h.column_type() == ColumnType::Bytes)
      return std::unexpected(TessivoError::invalid_argument(
          fmt::format("terms aggregation is not supported for column type {}",
                      columnar::column_type_debug(ColumnType::Bytes))));
  auto columns = fast.u64_lenient_for_type_all(kTermTypes, req->field);
  if (!columns) return std::unexpected(std::move(columns.error()));
  // A field absent from this segment gets an empty column over all its documents, so the missing
  // value can still be counted.
  if (columns->empty())
    columns->emplace_back(columnar::build_empty_column(reader.max_doc()), fallback);

  const bool text_missing =
      req->missing && std::holds_alternative<std::string>(req->missing->value);
  // With two or more columns, a document without a value in one may have a value in another, so no
  // single column can tell that it is missing. A text key over a single non-text column also needs
  // the node, as that column has no code for text.
  const bool missing_node =
      req->missing &&
      (columns->size() >= 2 ||
       (columns->size() == 1 && columns->front().second != ColumnType::Str && text_missing));
  if (missing_node) {
    auto all = fast.u64_lenient_for_type_all(std::nullopt, req->field);
    if (!all) return std::unexpected(std::move(all.error()));
    if (all->empty())
      all->emplace_back(columnar::build_empty_column(reader.max_doc()),
                        columns->size() >= 2 ? fallback : ColumnType::Str);
    // The index is read before the push, so it names the element about to be added.
    const size_t idx = ctx.missing_term_req_data.size();
    ctx.missing_term_req_data.push_back(MissingTermAggReqData{req, std::move(*all), name});
    if (auto charged = charge(ctx, sizeof(MissingTermAggReqData)); !charged) return charged;
    auto sub = sub_collector_of(node, reader, ctx);
    if (!sub) return std::unexpected(std::move(sub.error()));
    built.push_back(std::make_unique<TermMissingAgg>(idx, std::move(*sub)));
  }

  for (auto& [column, type] : *columns) {
    TermsAggReqData data{column, type, type == ColumnType::Str ? *dict : std::nullopt};
    // With a missing node present the columns get no missing code; otherwise the same document
    // would be counted by the node and by each column that lacks it.
    if (!missing_node) {
      auto missing = missing_term_code(req->field, req->missing, column, type);
      if (!missing) return std::unexpected(std::move(missing.error()));
      data.missing_value_for_accessor = *missing;
    }
    if (req->include || req->exclude) {
      // Include and exclude are defined on text, so under them a non-text column yields no
      // collector at all.
      if (type != ColumnType::Str) continue;
      if (!data.str_dict_column) pw::internal_fault("str_dict_column must exist for string column");
      auto set = allowed_terms(*req, *data.str_dict_column);
      if (!set) return std::unexpected(std::move(set.error()));
      data.allowed_term_ids = std::move(*set);
    }
    data.sug_aggregations = node.sub_aggregation;
    data.name = name;
    data.req = TermsAggregationInternal::from_req(*req);
    // Goes with the code left unset above: the missing key then belongs to the node alone.
    if (missing_node) data.req.missing.reset();
    data.is_top_level = is_top_level;
    // Worked out before data is moved into the collector; the allowed set is charged at 8 bytes
    // per bucket of the bit set.
    const uint64_t set_bytes = data.allowed_term_ids ? data.allowed_term_ids->num_buckets() * 8 : 0;
    if (auto charged = charge(ctx, sizeof(TermsAggReqData) + set_bytes); !charged) return charged;
    auto c = build_segment_term_collector(std::move(data), node, reader, ctx);
    if (!c) return std::unexpected(std::move(c.error()));
    built.push_back(std::move(*c));
  }
  return {};
}

Result<TermsBucketResult> into_final_terms_result(IntermediateTermBucketResult terms,
                                                  const Aggregation& req,
                                                  AggregationLimitsGuard& limits) {
  const auto* payload = std::get_if<std::shared_ptr<const TermsAggregation>>(&req.agg.payload);
  if (payload == nullptr || !*payload)
    pw::internal_fault("unexpected aggregation, expected term aggregation");
  const TermsAggregationInternal internal = TermsAggregationInternal::from_req(**payload);
  TermsBucketResult out;
  for (auto& [key, entry] : terms.entries) {
    // A dropped bucket simply disappears: its count is not added to other_doc_count.
    if (entry.doc_count < internal.min_doc_count) continue;
    auto sub = std::move(entry.sub_results).into_final_result_internal(req.sub_aggregation, limits);
    if (!sub) return std::unexpected(std::move(sub.error()));
    BucketEntry bucket;
    // The final key has no boolean kind, so the words are saved beside it while the intermediate
    // key can still be recognised as a bool.
    if (const bool* b = std::get_if<bool>(&key.value)) bucket.key_text = *b ? "true" : "false";
    bucket.key = key.into_key();
    bucket.doc_count = entry.doc_count;
    bucket.sub_results = std::move(*sub);
    out.buckets.push_back(std::move(bucket));
  }
  const bool asc = internal.order.order == Order::Asc;
  // Keys are compared after conversion, which lets keys from columns of different types be ordered
  // together.
  if (internal.order.target.is_key()) {
    std::ranges::stable_sort(out.buckets, [asc](const BucketEntry& a, const BucketEntry& b) {
      const auto c = compare_keys(a.key, b.key);
      return asc ? c < 0 : c > 0;
    });
  } else if (internal.order.target.is_count()) {
    std::ranges::sort(out.buckets, [asc](const BucketEntry& a, const BucketEntry& b) {
      return asc ? a.doc_count < b.doc_count : a.doc_count > b.doc_count;
    });
  } else {
    const auto [name, property] =
        get_agg_name_and_property(*internal.order.target.sub_aggregation());
    // Each value is read once and sorted with its bucket's position, so the buckets themselves are
    // moved only once, and a failed lookup returns before anything is reordered.
    std::vector<std::pair<double, size_t>> values;
    values.reserve(out.buckets.size());
    for (size_t i = 0; i < out.buckets.size(); ++i) {
      auto v = out.buckets[i].sub_results.get_value_from_aggregation(name, property);
      if (!v) return std::unexpected(std::move(v.error()));
      // A bucket whose metric has no value counts as the lowest finite double: near the front in
      // ascending order, near the end in descending order.
      values.emplace_back(v->value_or(std::numeric_limits<double>::lowest()), i);
    }
    std::ranges::stable_sort(values, [asc](const auto& a, const auto& b) {
      // strong_order also gives NaN a fixed place. A plain less-than would not be a valid ordering
      // for the sort once a NaN appears.
      const auto c = std::strong_order(a.first, b.first);
      return asc ? c < 0 : c > 0;
    });
    std::vector<BucketEntry> sorted;
    sorted.reserve(values.size());
    for (const auto& [value, i] : values) sorted.push_back(std::move(out.buckets[i]));
    out.buckets = std::move(sorted);
  }
  // The count at the cut is not used here, because the error reported comes from the segments' own
  // cuts, already held in terms.
  const auto [error, rest] =
      cut_off_buckets(out.buckets, internal.size, [](const BucketEntry& b) { return b.doc_count; });
  (void)error;
  // Adds what the segments cut off to what is cut here: 40 from the segments and 12 now give 52.
  out.other_doc_count = terms.other_doc_count + rest;
  if (internal.show_term_doc_count_error) out.doc_count_error = terms.doc_count_error;
  return out;
}

}  // namespace tessivo::aggregation
