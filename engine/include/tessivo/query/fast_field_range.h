// Ranges evaluated on a fast-field column instead of the term dictionary:
// the bound terms become bounds over the column's order-preserving u64
// codes (numbers and dates as such, text and bytes as term ordinals of the
// column's dictionary), and the column is scanned in batches of documents
// that start at 128 and double up to 100,000. `RangeQuery` picks this path
// for every fast field but facets, `FastFieldRangeQuery` always.
//
// A facet field is ranged over its terms, as RangeQuery does. A JSON bound
// converts from its own type to the column's (a fractional float bound on
// an integer column rounds inward, so no integer outside it matches).
// IP-address bounds are ranged as 128-bit numbers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessivo/columnar/column.h"
#include "tessivo/columnar/monotonic_mapping.h"
#include "tessivo/query/range_query.h"

namespace tessivo {

// The documents whose values in the column lie in [low, high], ascending,
// each once, found batch by batch. Never moves backwards.
template <typename T>
class RangeDocSetOf final : public DocSet {
 public:
  RangeDocSetOf(T low, T high, columnar::Column<T> column)
      : column_(std::move(column)), low_(low), high_(high) {
    if (column_.values()->max_value() < low || high < column_.values()->min_value()) {
      batch_start_ = kTerminated;
      return;
    }
    fetch_block();
  }
  uint32_t advance() override {
    if (cursor_ < batch_.size()) ++cursor_;
    if (cursor_ >= batch_.size()) fetch_block();
    return doc();
  }
  // A target more than 127 documents past the previous one starts again
  // with batches of 128.
  uint32_t seek(uint32_t target) override {
    if (!(last_seek_target_ && target >= *last_seek_target_ && target - *last_seek_target_ <= 127))
      batch_size_ = 128;
    if (target > batch_start_ && batch_start_ != kTerminated) batch_start_ = target;
    while (doc() < target) advance();
    last_seek_target_ = target;
    return doc();
  }
  uint32_t doc() const override { return cursor_ < batch_.size() ? batch_[cursor_] : kTerminated; }
  // The column's document count / 10.
  uint32_t size_hint() const override { return column_.num_docs() / 10; }
  // The column's document count x 0.8.
  uint64_t cost() const override {
    return static_cast<uint64_t>(static_cast<double>(column_.num_docs()) * 0.8);
  }
  // The documents per batch of the next fetch.
  uint32_t batch_size() const { return batch_size_; }

 private:
  static constexpr uint32_t kMaxBatch = 100'000;
  // Loads the next batch holding a match, once the current one is used up.
  void fetch_block() {
    const uint32_t n = column_.num_docs();
    if (batch_start_ >= n || cursor_ < batch_.size()) return;
    for (;;) {
      const auto end =
          static_cast<uint32_t>(std::min<uint64_t>(uint64_t{batch_start_} + batch_size_, n));
      std::optional<uint32_t> previous;
      if (!batch_.empty()) previous = batch_.back();
      batch_.clear();
      cursor_ = 0;
      const columnar::RowRange rows = column_.index().docid_range_to_rowids(batch_start_, end);
      column_.values()->get_row_ids_for_value_range(low_, high_, rows.start, rows.end, batch_);
      column_.index().select_batch_in_place(batch_start_, batch_);
      // A document whose values straddle two batches is returned once.
      if (previous)
        while (cursor_ < batch_.size() && batch_[cursor_] == *previous) ++cursor_;
      batch_start_ = end;
      if (end >= n) return;
      batch_size_ = std::min(2 * batch_size_, kMaxBatch);
      if (cursor_ < batch_.size()) return;
    }
  }

  std::vector<uint32_t> batch_;
  size_t cursor_ = 0;
  std::optional<uint32_t> last_seek_target_;
  columnar::Column<T> column_;
  T low_;
  T high_;
  uint32_t batch_start_ = 0;
  uint32_t batch_size_ = 128;
};
using RangeDocSet = RangeDocSetOf<uint64_t>;

// The scorer of a range of codes over the column: empty when no code can
// match, every document when the range holds all of a full column's
// values, else a RangeDocSet; scored `boost`.
std::unique_ptr<Scorer> search_on_u64_ff(columnar::Column<uint64_t> column,
                                         const Bound<uint64_t>& lower, const Bound<uint64_t>& upper,
                                         float boost);

class FastFieldRangeWeight final : public Weight {
 public:
  explicit FastFieldRangeWeight(TermBounds bounds) : bounds_(std::move(bounds)) {}
  // A segment without the column matches nothing. InvalidArgument "Expected
  // term with u64, i64, f64 or date, but got <term>" for a numeric field's
  // bound of another kind (booleans included).
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
  // "Const" with the score for a matching document.
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override;

 private:
  // A JSON field's range, on the column of the bound's path and type.
  Result<std::unique_ptr<Scorer>> json_scorer(const SegmentReader& reader, const std::string& name,
                                              float boost) const;
  TermBounds bounds_;
};

class FastFieldRangeQuery final : public Query {
 public:
  explicit FastFieldRangeQuery(TermBounds bounds) : bounds_(std::move(bounds)) {}
  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<FastFieldRangeQuery>(*this);
  }
  std::string debug_string() const override;
  Result<std::unique_ptr<Weight>> weight(const EnableScoring&) const override {
    return std::unique_ptr<Weight>(std::make_unique<FastFieldRangeWeight>(bounds_));
  }

 private:
  TermBounds bounds_;
};

// A range over the field of its bound terms: on the column for fast fields
// (facets excepted), else on the term dictionary. A JSON field without a
// column is InvalidArgument "RangeQuery on JSON is only supported for fast
// fields currently". Both bounds open is a caller error.
class RangeQuery final : public Query {
 public:
  explicit RangeQuery(TermBounds bounds);
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<RangeQuery>(*this); }
  std::string debug_string() const override;
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  Field field() const { return first_bound_term(bounds_).field(); }
  Type value_type() const { return first_bound_term(bounds_).typ(); }

 private:
  TermBounds bounds_;
};

}  // namespace tessivo
