// Merged column indexes, produced lazily while serialize_column_index walks
// them.
#include <algorithm>

#include "tessivo/columnar/merge.h"

namespace tessivo::columnar {

// Stores running totals, so each entry is one past the input's last merged row: counts 3, 2, 4
// give 3, 5, 9, and the second input fills merged rows 3 and 4.
StackMergeOrder StackMergeOrder::from_row_counts(std::span<const uint32_t> num_rows) {
  StackMergeOrder o;
  uint32_t total = 0;
  for (uint32_t n : num_rows) o.cumulated_row_ids.push_back(total += n);
  return o;
}

StackMergeOrder StackMergeOrder::stack(std::span<const ColumnarReader* const> inputs) {
  std::vector<uint32_t> counts;
  for (const ColumnarReader* r : inputs) counts.push_back(r->num_rows());
  return from_row_counts(counts);
}

// Builds one bitset per input, marking the source rows that appear in the new order. An input from
// which no row is taken still gets a bitset, an empty one, since a null entry is treated as having
// no rows dropped. A segment_ord without an input makes at() throw.
ShuffleMergeOrder ShuffleMergeOrder::from_rows(std::span<const uint32_t> input_num_rows,
                                               std::vector<RowAddr> rows) {
  std::vector<BitSet> sets;
  for (uint32_t n : input_num_rows) sets.push_back(BitSet::with_max_value(n));
  for (const RowAddr& a : rows) sets.at(a.segment_ord).insert(a.row_id);
  ShuffleMergeOrder o;
  o.new_row_id_to_old_row_id = std::move(rows);
  for (const BitSet& s : sets)
    o.alive_bitsets.emplace_back(ReadOnlyBitSet::open(OwnedBytes(s.to_bytes())).value());
  return o;
}

uint32_t merged_num_rows(const MergeRowOrder& order) {
  return std::visit([](const auto& o) { return o.num_rows(); }, order);
}

namespace {

// A lazily computed sequence: gen(v) sets the next value and returns true,
// or returns false at the end.
template <typename Gen>
class GenIter final : public U64Iterable::Iter {
 public:
  explicit GenIter(Gen g) : g_(std::move(g)) {}
  // The buffer is tested before the generator is called, so no value is drawn and lost when a
  // chunk fills up. g_ keeps its position from one chunk to the next.
  size_t next_chunk(std::span<uint64_t> buf) override {
    size_t n = 0;
    while (n < buf.size() && g_(buf[n])) ++n;
    return n;
  }

 private:
  Gen g_;
};

// Calls make_ anew for each iterator, so every pass starts from the beginning with its own state
// and the sequence can be walked more than once.
template <typename Make>
class GenIterable final : public U64Iterable {
 public:
  explicit GenIterable(Make make) : make_(std::move(make)) {}
  std::unique_ptr<Iter> boxed_iter() const override {
    return std::make_unique<GenIter<decltype(make_())>>(make_());
  }

 private:
  Make make_;
};

template <typename Make>
std::shared_ptr<const U64Iterable> lazy(Make make) {
  return std::make_shared<GenIterable<Make>>(std::move(make));
}

// OptionalMembers and DocsWithValues yield merged row ids that have a value, the first for
// optional results and the second for multivalued ones. StartOffsets yields the running value
// counts for the rows that DocsWithValues lists.
enum class StackedMode { OptionalMembers, DocsWithValues, StartOffsets };

// Walks the inputs one after the other; see the three modes above.
class StackedGen {
 public:
  StackedGen(std::span<const ColumnIndex> indexes, const StackMergeOrder& order, StackedMode mode)
      : indexes_(indexes), order_(&order), mode_(mode) {}

  bool operator()(uint64_t& out) {
    // The leading 0 comes once per pass, not once per input, which makes one more offset than
    // there are rows with values.
    if (mode_ == StackedMode::StartOffsets && !zero_done_) {
      zero_done_ = true;
      out = 0;
      return true;
    }
    // Loops because an input may contribute nothing, for example an empty index; it returns false
    // only after the last input.
    for (;;) {
      if (!started_) {
        if (input_ >= indexes_.size()) return false;
        setup();
      }
      if (step(out)) return true;
      started_ = false;
      ++input_;
    }
  }

 private:
  void setup() {
    started_ = true;
    const ColumnIndex& index = indexes_[input_];
    const RowRange range = order_->range(input_);
    start_ = range.start;
    pos_ = 0;
    // This row count bounds the walk for full inputs; the multivalued case replaces it with its
    // number of runs.
    end_ = range.size();
    members_.reset();
    multi_ = nullptr;
    switch (index.kind()) {
      case ColumnIndex::Kind::Empty:
      case ColumnIndex::Kind::Full:
        break;
      case ColumnIndex::Kind::Optional:
        members_.emplace(index.optional_index().iter_non_null_docs());
        break;
      case ColumnIndex::Kind::Multivalued:
        // Can't arise through merge_column_index, where one multivalued input already makes the
        // stacked result multivalued.
        if (mode_ == StackedMode::OptionalMembers) {
          pw::internal_fault("No multivalued index is allowed when stacking column index");
        }
        multi_ = &index.multivalued_index();
        // A V2 index lists its documents, so they are read from there. For V1, and for offsets in
        // both versions, step walks neighbouring start offsets instead.
        if (mode_ == StackedMode::DocsWithValues && !multi_->is_v1()) {
          members_.emplace(multi_->optional_index().iter_non_null_docs());
        }
        pos_ = 0;
        end_ = multi_->num_start_offsets() == 0 ? 0 : multi_->num_start_offsets() - 1;
        break;
    }
  }

  // Take a full input of 2 rows, then one with documents 0 and 2 and offsets 0, 2, 5. The
  // documents come out as 0, 1, 2, 4, shifted by start_, and the offsets as 0, 1, 2, 4, 7, because
  // running_ carries on across inputs.
  bool emit(uint64_t doc, uint64_t count, uint64_t& out) {
    if (mode_ == StackedMode::StartOffsets) {
      running_ += count;
      out = running_;
    } else {
      out = start_ + doc;
    }
    return true;
  }

  bool step(uint64_t& out) {
    switch (indexes_[input_].kind()) {
      case ColumnIndex::Kind::Empty:
        return false;
      case ColumnIndex::Kind::Full:
        if (pos_ >= end_) return false;
        return emit(pos_++, 1, out);
      case ColumnIndex::Kind::Optional: {
        const auto m = members_->next();
        return m && emit(*m, 1, out);
      }
      case ColumnIndex::Kind::Multivalued:
        if (members_) {  // documents of a V2 index
          const auto m = members_->next();
          // members_ is set for multivalued inputs in DocsWithValues mode alone, where emit
          // ignores the count, so 0 will do.
          return m && emit(*m, 0, out);
        }
        while (pos_ < end_) {
          const uint32_t k = pos_++;
          const uint32_t count = multi_->start(k + 1) - multi_->start(k);
          if (count == 0) continue;  // V1: a document without values
          return emit(k, count, out);
        }
        return false;
    }
    return false;
  }

  std::span<const ColumnIndex> indexes_;
  const StackMergeOrder* order_;
  StackedMode mode_;
  size_t input_ = 0;
  bool started_ = false;
  bool zero_done_ = false;
  uint64_t running_ = 0;
  uint32_t start_ = 0;
  uint32_t pos_ = 0;
  uint32_t end_ = 0;
  std::optional<OptionalIndex::NonNullIter> members_;
  const MultiValueIndex* multi_ = nullptr;
};

// Merged rows whose source row has a value, or the start offsets of the
// merged rows that have values.
class ShuffledGen {
 public:
  ShuffledGen(std::span<const ColumnIndex> indexes, const ShuffleMergeOrder& order, bool offsets)
      : indexes_(indexes), rows_(order.new_row_id_to_old_row_id), offsets_(offsets) {}

  // Walks the merged rows in their new order. Rows without values are skipped in both modes, which
  // keeps documents and offsets in step: value counts 2, 0, 3 give documents 0, 2 and offsets 0,
  // 2, 5.
  bool operator()(uint64_t& out) {
    if (offsets_ && !zero_done_) {
      zero_done_ = true;
      out = 0;
      return true;
    }
    while (k_ < rows_.size()) {
      const uint32_t k = k_++;
      const RowAddr a = rows_[k];
      PW_ASSERT(a.segment_ord < indexes_.size());
      const ColumnIndex& index = indexes_[a.segment_ord];
      if (!offsets_) {
        if (!index.has_value(a.row_id)) continue;
        // The merged position is emitted, not the source row id.
        out = k;
        return true;
      }
      const uint32_t count = index.value_row_ids(a.row_id).size();
      if (count == 0) continue;
      running_ += count;
      out = running_;
      return true;
    }
    return false;
  }

 private:
  std::span<const ColumnIndex> indexes_;
  std::span<const RowAddr> rows_;
  bool offsets_;
  bool zero_done_ = false;
  size_t k_ = 0;
  uint64_t running_ = 0;
};

// What an input with an alive bitset contributes to the shuffled cardinality.
Cardinality alive_cardinality(const ColumnIndex& index, const ReadOnlyBitSet& alive) {
  // Dropped rows can lower the cardinality but not raise it, so own is the upper limit and the
  // scan may stop once it is reached. An optional input whose remaining documents all have a value
  // counts as Full.
  const Cardinality own = index.get_cardinality();
  if (own == Cardinality::Full) return Cardinality::Full;
  Cardinality seen = Cardinality::Full;
  bool stop = false;
  alive.for_each([&](uint32_t doc) {
    // The callback doesn't end the iteration; it merely skips the lookups once the answer is
    // known.
    if (stop) return;
    const uint32_t n = index.value_row_ids(doc).size();
    const Cardinality c = n == 0   ? Cardinality::Optional
                          : n == 1 ? Cardinality::Full
                                   : Cardinality::Multivalued;
    // std::max relies on the enum order Full, Optional, Multivalued, as does merged_cardinality.
    seen = std::max(seen, c);
    if (seen >= own) stop = true;
  });
  return stop ? own : seen;
}

}  // namespace

Cardinality merged_cardinality(std::span<const ColumnIndex> indexes, const MergeRowOrder& order) {
  Cardinality c = Cardinality::Full;
  if (std::holds_alternative<StackMergeOrder>(order)) {
    for (const ColumnIndex& i : indexes) c = std::max(c, i.get_cardinality());
    return c;
  }
  const auto& shuffle = std::get<ShuffleMergeOrder>(order);
  const size_t n = std::min(indexes.size(), shuffle.alive_bitsets.size());
  for (size_t i = 0; i < n && c != Cardinality::Multivalued; ++i) {
    const auto& alive = shuffle.alive_bitsets[i];
    // A null bitset means that the input's own cardinality is used unchanged.
    c = std::max(c, alive ? alive_cardinality(indexes[i], *alive) : indexes[i].get_cardinality());
  }
  return c;
}

// The sequences in the result are computed during serialization and refer to indexes and order
// without copying them, so both must stay alive and unchanged until it has been written.
SerializableColumnIndex merge_column_index(std::span<const ColumnIndex> indexes,
                                           const MergeRowOrder& order) {
  const Cardinality c = merged_cardinality(indexes, order);
  const uint32_t num_rows = merged_num_rows(order);
  if (c == Cardinality::Full) return SerializableColumnIndex::full();
  if (const auto* stack = std::get_if<StackMergeOrder>(&order)) {
    PW_ASSERT(indexes.size() == stack->cumulated_row_ids.size());
    auto stacked = [indexes, stack](StackedMode mode) {
      return lazy([=] { return StackedGen(indexes, *stack, mode); });
    };
    if (c == Cardinality::Optional) {
      return SerializableColumnIndex::make_optional(
          {stacked(StackedMode::OptionalMembers), num_rows});
    }
    // Documents and offsets are two independent generators over the same inputs, since the
    // serializer writes all documents before the first offset.
    return SerializableColumnIndex::make_multivalued(
        {{stacked(StackedMode::DocsWithValues), num_rows}, stacked(StackedMode::StartOffsets)});
  }
  const auto* shuffle = &std::get<ShuffleMergeOrder>(order);
  auto shuffled = [indexes, shuffle](bool offsets) {
    return lazy([=] { return ShuffledGen(indexes, *shuffle, offsets); });
  };
  if (c == Cardinality::Optional)
    return SerializableColumnIndex::make_optional({shuffled(false), num_rows});
  return SerializableColumnIndex::make_multivalued({{shuffled(false), num_rows}, shuffled(true)});
}

}  // namespace tessivo::columnar
