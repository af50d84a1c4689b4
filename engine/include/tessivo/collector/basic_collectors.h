// Collectors besides top documents: the number of matches (`Count`), their
// addresses (`DocSetCollector`) and a histogram of a numeric fast field
// (`HistogramCollector`). Each has a per-segment collector fed document by
// document through `collect_through_segment_collector`; `BoxedCollector`
// lets any of them join a MultiCollector.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "tessivo/collector/collector.h"
#include "tessivo/collector/multi_collector.h"
#include "tessivo/reader/searcher.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {

// The general form of a segment's collection: the collector's segment
// collector gets every live match of the weight, with scores when the
// collector needs them, then gives the segment fruit.
template <typename C>
Result<typename C::SegmentFruit> collect_through_segment_collector(const C& collector,
                                                                   const Weight& weight,
                                                                   uint32_t segment_ord,
                                                                   const SegmentReader& reader) {
  auto child = collector.for_segment(segment_ord, reader);
  if (!child) return std::unexpected(std::move(child.error()));
  const auto& alive = reader.alive_bitset();
  const auto live = [&alive](uint32_t d) {
    return !alive || (d < alive->max_value() && alive->is_alive(d));
  };
  Result<void> done;
  if (collector.requires_scoring()) {
    done = weight.for_each(reader, [&](uint32_t doc, float score) {
      if (live(doc)) child->collect(doc, score);
    });
  } else {
    done = weight.for_each_no_score(reader, [&](std::span<const uint32_t> docs) {
      for (uint32_t d : docs)
        if (live(d)) child->collect(d, 0.0f);
    });
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*child).harvest();
}

class Count {
 public:
  using SegmentFruit = uint64_t;
  using Fruit = uint64_t;
  struct SegmentCollector {
    uint64_t count = 0;
    void collect(uint32_t, float) { ++count; }
    uint64_t harvest() && { return count; }
  };
  bool requires_scoring() const { return false; }
  Result<SegmentCollector> for_segment(uint32_t, const SegmentReader&) const {
    return SegmentCollector{};
  }
  Result<uint64_t> collect_segment(const Weight& weight, uint32_t segment_ord,
                                   const SegmentReader& reader) const;
  // The sum of the segments' counts.
  Result<uint64_t> merge_fruits(std::vector<uint64_t> counts) const;
};

struct DocAddressHash {
  size_t operator()(const DocAddress& a) const {
    return std::hash<uint64_t>()((uint64_t{a.segment_ord} << 32) | a.doc_id);
  }
};

class DocSetCollector {
 public:
  using SegmentFruit = std::pair<uint32_t, std::unordered_set<uint32_t>>;
  using Fruit = std::unordered_set<DocAddress, DocAddressHash>;
  struct SegmentCollector {
    uint32_t segment_ord = 0;
    std::unordered_set<uint32_t> docs;
    void collect(uint32_t doc, float) { docs.insert(doc); }
    SegmentFruit harvest() && { return {segment_ord, std::move(docs)}; }
  };
  bool requires_scoring() const { return false; }
  Result<SegmentCollector> for_segment(uint32_t segment_ord, const SegmentReader&) const {
    return SegmentCollector{segment_ord, {}};
  }
  Result<SegmentFruit> collect_segment(const Weight& weight, uint32_t segment_ord,
                                       const SegmentReader& reader) const;
  Result<Fruit> merge_fruits(std::vector<SegmentFruit> fruits) const;
};

// Counts of the documents whose first value in a numeric fast field (read
// as its order-preserving u64 code; 0 without a value) falls in each of
// num_buckets buckets of bucket_width codes from min_value on. Values below
// min_value or past the last bucket are not counted.
class HistogramCollector {
 public:
  using SegmentFruit = std::vector<uint64_t>;
  using Fruit = std::vector<uint64_t>;
  // Requires a bucket width above 0 (a caller error otherwise).
  HistogramCollector(std::string field, uint64_t min_value, uint64_t bucket_width,
                     size_t num_buckets);

  class SegmentCollector {
   public:
    SegmentCollector(columnar::Column<uint64_t> column, uint64_t min_value, uint64_t bucket_width,
                     size_t num_buckets)
        : column_(std::move(column)),
          min_value_(min_value),
          bucket_width_(bucket_width),
          counts_(num_buckets, 0) {}
    void collect(uint32_t doc, float) {
      const uint64_t v = column_.first(doc).value_or(0);
      if (v < min_value_) return;
      const uint64_t bucket = (v - min_value_) / bucket_width_;
      if (bucket < counts_.size()) ++counts_[bucket];
    }
    std::vector<uint64_t> harvest() && { return std::move(counts_); }

   private:
    columnar::Column<uint64_t> column_;
    uint64_t min_value_;
    uint64_t bucket_width_;
    std::vector<uint64_t> counts_;
  };

  bool requires_scoring() const { return false; }
  // SchemaError "Fast field not available: '\"name\"'" when the segment has
  // no such column.
  Result<SegmentCollector> for_segment(uint32_t segment_ord, const SegmentReader& reader) const;
  Result<SegmentFruit> collect_segment(const Weight& weight, uint32_t segment_ord,
                                       const SegmentReader& reader) const;
  // Bucket-wise sums; num_buckets zeros without segments.
  Result<Fruit> merge_fruits(std::vector<SegmentFruit> fruits) const;

 private:
  std::string field_;
  uint64_t min_value_;
  uint64_t bucket_width_;
  size_t num_buckets_;
};

// The number of path separators (0 bytes) in an encoded facet.
size_t facet_depth(std::span<const uint8_t> encoded);

// A typed collector seen as a MultiCollector entry; its fruits travel as
// std::any holding C::SegmentFruit and C::Fruit.
template <typename C>
class BoxedCollector final : public BoxableCollector {
 public:
  explicit BoxedCollector(C collector) : collector_(std::move(collector)) {}
  Result<std::unique_ptr<BoxableSegmentCollector>> for_segment(
      uint32_t segment_ord, const SegmentReader& reader) const override {
    auto child = collector_.for_segment(segment_ord, reader);
    if (!child) return std::unexpected(std::move(child.error()));
    return std::unique_ptr<BoxableSegmentCollector>(std::make_unique<Child>(std::move(*child)));
  }
  bool requires_scoring() const override { return collector_.requires_scoring(); }
  Result<std::any> merge_fruits(std::vector<std::any> fruits) const override {
    std::vector<typename C::SegmentFruit> typed;
    typed.reserve(fruits.size());
    for (auto& f : fruits) typed.push_back(std::any_cast<typename C::SegmentFruit>(std::move(f)));
    auto merged = collector_.merge_fruits(std::move(typed));
    if (!merged) return std::unexpected(std::move(merged.error()));
    return std::any(std::move(*merged));
  }

 private:
  using Segment = typename std::decay_t<decltype(*std::declval<C>().for_segment(
      0, std::declval<const SegmentReader&>()))>;
  class Child final : public BoxableSegmentCollector {
   public:
    explicit Child(Segment inner) : inner_(std::move(inner)) {}
    void collect(uint32_t doc, float score) override { inner_.collect(doc, score); }
    std::any harvest() && override { return std::any(std::move(inner_).harvest()); }

   private:
    Segment inner_;
  };
  C collector_;
};

}  // namespace tessivo
