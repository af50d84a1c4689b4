// The top-hits metric: per bucket, the best documents by fast-field sort
// keys with the values of chosen fast-field columns. A segment keeps only
// sort values per bucket (`TopHitsSegmentCollector`, built in
// segment_collector.cpp); the survivors fetch their doc values when the
// segment hands its results over (`TopHitsTopNComputer`, mergeable), and
// the final conversion sorts, skips "from" and keeps "size".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/json_text.h"
#include "tessivo/aggregation/bucket/order.h"
#include "tessivo/aggregation/limits.h"
#include "tessivo/collector/top_n_computer.h"
#include "tessivo/common/datetime.h"
#include "tessivo/common/error.h"
#include "tessivo/reader/searcher.h"
#include "tessivo/schema/schema.h"
#include "tessivo/schema/value.h"

namespace re2 {
class RE2;
}

namespace tessivo::columnar {
class ColumnarReader;
}

namespace tessivo::aggregation {

// One sort key: a column name and a direction.
struct KeyOrder {
  std::string field;
  Order order = Order::Asc;
  friend bool operator==(const KeyOrder&, const KeyOrder&) = default;
};

struct TopHitsAggregationReq {
  std::vector<KeyOrder> sort;  // most significant first; may be empty
  uint64_t size = 0;
  std::optional<uint64_t> from;
  std::vector<std::string> doc_value_fields;  // "docvalue_fields"
  // Accepted by the reader, refused by validation; null counts as absent.
  std::optional<pw::json::Value> source, fields, script_fields, highlight, explain, version;

  // Hits a bucket keeps: size + from; InvalidRequest when that overflows.
  Result<uint64_t> num_hits() const;
  // The sort fields in order, then the doc-value entries in order.
  std::vector<std::string_view> field_names() const;
  std::vector<std::string_view> value_field_names() const;
  // Refuses the unsupported options (InvalidRequest) and replaces every
  // doc-value entry by the column names it matches in `columnar` (globs
  // with "*"; column names shown with their JSON path separator as "."). An
  // entry that matches no field of `schema` fails with InvalidArgument "No
  // fields matched the glob '<entry>' in docvalue_fields"; one that matches
  // a field but no column of this segment contributes nothing. Nothing
  // changes when it fails.
  Result<void> validate_and_resolve_field_names(const columnar::ColumnarReader& columnar,
                                                const Schema& schema);
};

// The object or ten-value array form.
std::expected<TopHitsAggregationReq, pw::json::Error> top_hits_from_json(
    const pw::json::Value& value);

// The anchored expression of a doc-value glob: metacharacters escaped, each
// "*" matching any run. SchemaError "Invalid regex '<p>' in
// docvalue_fields: <reason>" when it does not compile.
Result<std::unique_ptr<re2::RE2>> globbed_string_to_regex(std::string_view pattern);

// One fetched doc value; a hit's value for a field is always an Array.
struct FastFieldValue {
  std::variant<std::string, uint64_t, int64_t, double, bool, DateTime, std::vector<uint8_t>,
               Ipv6Addr, std::vector<FastFieldValue>>
      value;
  OwnedValue to_owned_value() const;
  friend bool operator==(const FastFieldValue&, const FastFieldValue&) = default;
};

// One sort value: the document's first value word in the sort column
// (order-preserving), absent when it has none.
struct DocValueAndOrder {
  std::optional<uint64_t> value;
  Order order = Order::Asc;
  std::string debug_string() const;
  friend bool operator==(const DocValueAndOrder&, const DocValueAndOrder&) = default;
};

// Absent before present whatever the order; present words compare as
// unsigned integers, reversed for Desc. Lists compare lexicographically
// over their common length, the shorter first when that part is equal.
std::weak_ordering compare_sort_value(const DocValueAndOrder& a, const DocValueAndOrder& b);
std::weak_ordering compare_sort_values(std::span<const DocValueAndOrder> a,
                                       std::span<const DocValueAndOrder> b);

struct DocSortValuesAndFields {
  std::vector<DocValueAndOrder> sorts;
  std::unordered_map<std::string, FastFieldValue> doc_value_fields;
};

// The best `num_hits` of a stream of (key, address) pairs under `Less` on
// keys, equal keys ranked by ascending address. Entries gather up to
// 2 x max(num_hits, 1) (saturating), then are cut back to the best
// num_hits; the best key cut away becomes the threshold a later key must
// beat strictly.
template <typename K, typename Less>
class HitBuffer {
 public:
  struct Entry {
    K key;
    DocAddress address;
  };

  explicit HitBuffer(uint64_t num_hits) : num_hits_(num_hits) {}
  static uint64_t capacity_for(uint64_t num_hits) {
    const uint64_t one = num_hits < 1 ? 1 : num_hits;
    return one > UINT64_MAX / 2 ? UINT64_MAX : 2 * one;
  }

  // Whether a key would be kept: it beats the threshold, if there is one.
  bool admits(const K& key) const { return !threshold_ || Less{}(key, *threshold_); }
  void push(K key, DocAddress address) {
    if (!admits(key)) return;
    if (buffer_.size() >= capacity_for(num_hits_)) truncate();
    buffer_.push_back(Entry{std::move(key), address});
  }
  // At most num_hits entries, in buffer order.
  std::vector<Entry> into_unsorted() && {
    if (buffer_.size() > num_hits_) truncate();
    return std::move(buffer_);
  }
  // At most num_hits entries, best first.
  std::vector<Entry> into_sorted() && {
    std::vector<Entry> v = std::move(*this).into_unsorted();
    bounded_sort(v, 0, v.size(), ranks_before);
    return v;
  }
  uint64_t num_hits() const { return num_hits_; }
  // The entries held now, in buffer order.
  const std::vector<Entry>& entries() const { return buffer_; }

 private:
  static bool ranks_before(const Entry& a, const Entry& b) {
    if (Less{}(a.key, b.key)) return true;
    if (Less{}(b.key, a.key)) return false;
    return a.address < b.address;
  }
  void truncate() {
    const size_t n = static_cast<size_t>(num_hits_);
    select_nth(buffer_, n, ranks_before);
    threshold_ = buffer_[n].key;
    buffer_.resize(n);
  }

  std::vector<Entry> buffer_;
  uint64_t num_hits_;
  std::optional<K> threshold_;
};

struct SortValuesLess {
  bool operator()(const std::vector<DocValueAndOrder>& a,
                  const std::vector<DocValueAndOrder>& b) const {
    return compare_sort_values(a, b) < 0;
  }
};
// Hits of the intermediate stage compare by their sort values only, over
// the common length; doc values never take part.
struct SortValuesAndFieldsLess {
  bool operator()(const DocSortValuesAndFields& a, const DocSortValuesAndFields& b) const;
};

// One returned hit: its sort words (absent where the document had none)
// and its doc values by resolved column name.
struct TopHitsVecEntry {
  std::vector<std::optional<uint64_t>> sort;
  std::unordered_map<std::string, OwnedValue> doc_value_fields;
};

struct TopHitsMetricResult {
  std::vector<TopHitsVecEntry> hits;
};

// The mergeable top hits of one bucket. The hits it holds, doc values
// included, are charged to the run's memory budget when it has one, and
// given back as they are dropped, so that merging the results of many
// segments and buckets stays within the budget.
class TopHitsTopNComputer {
 public:
  // An empty buffer for the request. Requires num_hits() of the request to
  // succeed (checked when the segment collectors were built); an overflow
  // keeps UINT64_MAX hits. Without `limits` nothing is charged until a
  // merge brings in hits charged to a run.
  explicit TopHitsTopNComputer(const TopHitsAggregationReq& req);
  TopHitsTopNComputer(const TopHitsAggregationReq& req, AggregationLimitsGuard limits);

  // Keeps the hit when it ranks among the best; MemoryExceeded when its
  // bytes exceed what is left of the budget (the hit is then dropped).
  Result<void> collect(DocSortValuesAndFields hit, DocAddress address);
  // Re-collects the other's hits into this buffer; fails like `collect`.
  Result<void> merge_fruits(TopHitsTopNComputer other);
  // The hits by rank, the first `from` skipped, at most `size` kept.
  TopHitsMetricResult into_final_result() &&;
  const TopHitsAggregationReq& req() const { return *req_; }
  // The bytes of the hits held now, as charged.
  uint64_t charged_bytes() const { return charged_; }

 private:
  std::shared_ptr<const TopHitsAggregationReq> req_;
  HitBuffer<DocSortValuesAndFields, SortValuesAndFieldsLess> top_n_;
  // The run's budget (a copy of its guard, shared by copies of this
  // result); null while nothing is charged.
  std::shared_ptr<AggregationLimitsGuard> limits_;
  uint64_t charged_ = 0;  // bytes of the held hits charged to limits_
};

}  // namespace tessivo::aggregation
