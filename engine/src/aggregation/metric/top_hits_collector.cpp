// The per-segment side of top hits: one hit buffer per parent bucket,
// keyed by the documents' sort words only; the doc values of the
// survivors are read when the segment hands its results over.
#include <fmt/format.h>

#include "base/internal_fault.h"
#include "tessivo/aggregation/segment_collector.h"

namespace tessivo::aggregation {

namespace {

using SegmentHits = HitBuffer<std::vector<DocValueAndOrder>, SortValuesLess>;

// The column types a sort key is looked up with. Their values are compared as u64 words, whatever
// the type.
constexpr std::array kSortTypes = {ColumnType::F64, ColumnType::U64, ColumnType::I64,
                                   ColumnType::DateTime};

Result<void> charge(AggregationsSegmentCtx& ctx, uint64_t bytes) {
  if (auto done = ctx.limits.add_memory(bytes); !done)
    return std::unexpected(TessivoError(std::move(done.error())));
  return {};
}

// The bytes a buffer may come to hold: its full capacity of entries.
uint64_t buffer_bytes(uint64_t num_hits) {
  // The capacity can exceed num_hits. The product is capped at UINT64_MAX, since a wrapped one
  // would charge far too little for a huge request.
  const uint64_t capacity = SegmentHits::capacity_for(num_hits);
  constexpr uint64_t entry = sizeof(SegmentHits::Entry);
  return capacity > UINT64_MAX / entry ? UINT64_MAX : capacity * entry;
}

// Appends the document's values from one column to out and keeps what is there, so that the
// columns of one field can be read one after another into the same list.
Result<void> append_values(const columnar::DynamicColumn& column, uint32_t doc,
                           std::vector<FastFieldValue>& out) {
  return std::visit(
      [&](const auto& c) -> Result<void> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, columnar::StrColumn> ||
                      std::is_same_v<C, columnar::BytesColumn>) {
          // Text and bytes columns store ordinals into a dictionary, so each ordinal has to be
          // turned back into its term. A failed read and an ordinal without a term are reported as
          // separate errors.
          auto ords = c.term_ords(doc);
          while (auto ord = ords.next()) {
            std::vector<uint8_t> bytes;
            auto found = c.dictionary().ord_to_term(*ord, bytes);
            if (!found) return std::unexpected(TessivoError(std::move(found.error())));
            if (!*found)
              return std::unexpected(
                  TessivoError::internal_error("term corresponding to term_ord does not exist"));
            if constexpr (std::is_same_v<C, columnar::StrColumn>)
              out.push_back(FastFieldValue{std::string(bytes.begin(), bytes.end())});
            else
              out.push_back(FastFieldValue{std::move(bytes)});
          }
        } else {
          auto values = c.values_for_doc(doc);
          while (auto v = values.next()) out.push_back(FastFieldValue{*v});
        }
        return {};
      },
      column.variant());
}

// Expects prepare_max_bucket before collect for a bucket id. collect then fills the buffers with
// sort words, and add_intermediate_aggregation_result empties one buffer at a time into a computer
// that also holds doc values.
class TopHitsSegmentCollector final : public SegmentAggregationCollector {
 public:
  TopHitsSegmentCollector(uint32_t segment_ordinal, size_t accessor_idx, uint64_t num_hits)
      : segment_ordinal_(segment_ordinal), accessor_idx_(accessor_idx), num_hits_(num_hits) {}

  std::string debug_string() const override {
    return fmt::format(
        "TopHitsSegmentCollector {{ segment_ordinal: {}, accessor_idx: {}, buckets: {}, "
        "num_hits: {} }}",
        segment_ordinal_, accessor_idx_, buckets_.size(), num_hits_);
  }

  Result<void> add_intermediate_aggregation_result(const AggregationsSegmentCtx& ctx,
                                                   IntermediateAggregationResults& results,
                                                   uint32_t parent_bucket_id) override {
    const TopHitsAggReqData& data = ctx.top_hits_req_data[accessor_idx_];
    // The hits handed over are charged to the run until it ends.
    TopHitsTopNComputer computer(data.req, AggregationLimitsGuard(ctx.limits));
    // A bucket id that was not prepared still pushes a result, one without hits.
    if (parent_bucket_id < buckets_.size()) {
      auto taken = std::move(buckets_[parent_bucket_id]).into_unsorted();
      // The buffer was moved from, so a fresh one of the same size takes its place.
      buckets_[parent_bucket_id] = SegmentHits(num_hits_);
      for (auto& hit : taken) {
        DocSortValuesAndFields full{std::move(hit.key), {}};
        for (const std::string& name : data.req.doc_value_fields) {
          std::vector<FastFieldValue> values;
          // The names are the resolved ones, and the builder opened columns for each of them, so a
          // miss here is an internal fault and not a user error.
          auto columns = data.value_accessors.find(name);
          if (columns == data.value_accessors.end())
            pw::internal_fault("no columns opened for the doc-value field {}", name);
          // A field may have several columns; their values are joined in the order in which the
          // columns were opened.
          for (const columnar::DynamicColumn& column : columns->second)
            if (auto read = append_values(column, hit.address.doc_id, values); !read) return read;
          // The value is a list even for a single element, and an empty list when the document has
          // none. A name that occurs twice in the request just overwrites its entry with the same
          // values.
          full.doc_value_fields[name] = FastFieldValue{std::move(values)};
        }
        if (auto kept = computer.collect(std::move(full), hit.address); !kept) return kept;
      }
    }
    return results.push(data.name,
                        IntermediateMetricResult{AggregationKind::TopHits, std::move(computer)});
  }

  Result<void> collect(uint32_t parent_bucket_id, std::span<const uint32_t> docs,
                       AggregationsSegmentCtx& ctx) override {
    const TopHitsAggReqData& data = ctx.top_hits_req_data[accessor_idx_];
    if (parent_bucket_id >= buckets_.size())
      pw::internal_fault("top_hits bucket {} collected before it was prepared", parent_bucket_id);
    SegmentHits& bucket = buckets_[parent_bucket_id];
    for (uint32_t doc : docs) {
      std::vector<DocValueAndOrder> sorts;
      sorts.reserve(data.req.sort.size());
      // Accessor i belongs to sort key i. The builder pushes exactly one per key, which keeps the
      // two lists in step.
      for (size_t i = 0; i < data.req.sort.size(); ++i) {
        if (i >= data.accessors.size()) pw::internal_fault("could not find field in accessors");
        sorts.push_back(DocValueAndOrder{data.accessors[i].first(doc), data.req.sort[i].order});
      }
      // No doc values are read here, so documents that drop out of the buffer cost only their sort
      // words.
      bucket.push(std::move(sorts), DocAddress{segment_ordinal_, doc});
    }
    return {};
  }

  // A smaller bucket id than before changes nothing: filled buffers stay.
  Result<void> prepare_max_bucket(uint32_t max_bucket, AggregationsSegmentCtx& ctx) override {
    // max_bucket is an id and not a count: id 7 needs 8 buffers, so with 3 present 5 are added.
    // This early return also keeps the subtraction below from wrapping around.
    if (buckets_.size() > max_bucket) return {};
    const uint64_t added = uint64_t{max_bucket} + 1 - buckets_.size();
    const uint64_t each = buffer_bytes(num_hits_);
    // Charged in full before the resize, so a refusal leaves the buffers as they were. The
    // division is sound because added is at least 1 here, and a product too large for 64 bits is
    // charged as UINT64_MAX.
    if (auto charged = charge(ctx, each > UINT64_MAX / added ? UINT64_MAX : each * added); !charged)
      return charged;
    buckets_.resize(size_t{max_bucket} + 1, SegmentHits(num_hits_));
    return {};
  }

  // collect puts every document straight into its bucket, so nothing is pending.
  Result<void> flush(AggregationsSegmentCtx&) override { return {}; }

 private:
  uint32_t segment_ordinal_;
  // An index and not a pointer, as it stays right when further requests are appended to the
  // context's list.
  size_t accessor_idx_;
  uint64_t num_hits_;
  // Indexed by parent bucket id.
  std::vector<SegmentHits> buckets_;
};

}  // namespace

// Resolves the request against this segment, opens its columns, stores both in the context and
// returns a collector that refers to them by index.
Result<std::unique_ptr<SegmentAggregationCollector>> build_top_hits_collector(
    const std::string& name, const TopHitsAggregationReq& request, const SegmentReader& reader,
    AggregationsSegmentCtx& ctx) {
  const fastfield::FastFieldReaders& fast = reader.fast_fields();
  // Works on a copy of the request, because validation rewrites doc_value_fields with the names
  // found in this segment.
  TopHitsAggReqData data{request, {}, {}, name};
  if (auto valid = data.req.validate_and_resolve_field_names(fast.columnar(), fast.schema());
      !valid)
    return std::unexpected(std::move(valid.error()));
  const uint64_t num_hits = *data.req.num_hits();
  for (const KeyOrder& key : data.req.sort) {
    auto found = fast.u64_lenient_for_type(kSortTypes, key.field);
    if (!found) return std::unexpected(std::move(found.error()));
    // A sort field without a column here gets an empty one, so its documents sort as having no
    // value and accessors stays aligned with sort.
    data.accessors.push_back(*found ? (*found)->first
                                    : columnar::build_empty_column(reader.max_doc()));
  }
  for (const std::string& field : data.req.doc_value_fields) {
    // Resolution can list a name more than once; its columns are opened a single time.
    if (data.value_accessors.contains(field)) continue;
    auto handles = fast.dynamic_column_handles(field);
    if (!handles) return std::unexpected(std::move(handles.error()));
    std::vector<columnar::DynamicColumn> columns;
    for (const columnar::DynamicColumnHandle& handle : *handles) {
      auto opened = handle.open();
      if (!opened) return std::unexpected(TessivoError(std::move(opened.error())));
      columns.push_back(std::move(*opened));
    }
    data.value_accessors.emplace(field, std::move(columns));
  }
  if (auto charged = charge(ctx, sizeof(TopHitsAggReqData)); !charged)
    return std::unexpected(std::move(charged.error()));
  // Taken before the push, so it is the position the new entry will have.
  const size_t idx = ctx.top_hits_req_data.size();
  ctx.top_hits_req_data.push_back(std::move(data));
  return std::make_unique<TopHitsSegmentCollector>(ctx.segment_ordinal, idx, num_hits);
}

}  // namespace tessivo::aggregation
