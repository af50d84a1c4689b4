// Several collectors run in one pass over the matching documents, each
// giving its own fruit. The collectors are type-erased: a fruit travels as
// std::any, and each collector takes its documents one by one (or in
// blocks without scores) through its per-segment collector.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tessivo/collector/collector.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {

// The per-segment half of a type-erased collector; one thread uses it.
class BoxableSegmentCollector {
 public:
  virtual ~BoxableSegmentCollector() = default;
  virtual void collect(uint32_t doc, float score) = 0;
  // Documents without scores, ascending.
  virtual void collect_block(std::span<const uint32_t> docs) {
    for (uint32_t d : docs) collect(d, 0.0f);
  }
  // The segment's fruit; the collector is used up.
  virtual std::any harvest() && = 0;
};

// A type-erased collector, shared read-only by the segment searches.
class BoxableCollector {
 public:
  virtual ~BoxableCollector() = default;
  virtual Result<void> check_schema(const Schema&) const { return {}; }
  virtual Result<std::unique_ptr<BoxableSegmentCollector>> for_segment(
      uint32_t segment_ord, const SegmentReader& reader) const = 0;
  virtual bool requires_scoring() const = 0;
  // Merges the segment fruits, in segment order, into the collector's fruit.
  virtual Result<std::any> merge_fruits(std::vector<std::any> fruits) const = 0;
};

// One fruit per collector, in the collectors' order; a segment fruit has a
// position for every collector.
struct MultiFruit {
  std::vector<std::optional<std::any>> fruits;
};

// Every collector's segment collector, fed together.
class MultiCollectorChild final : public BoxableSegmentCollector {
 public:
  explicit MultiCollectorChild(std::vector<std::unique_ptr<BoxableSegmentCollector>> children)
      : children_(std::move(children)) {}
  void collect(uint32_t doc, float score) override {
    for (auto& c : children_) c->collect(doc, score);
  }
  void collect_block(std::span<const uint32_t> docs) override {
    for (auto& c : children_) c->collect_block(docs);
  }
  std::any harvest() && override { return std::move(*this).harvest_all(); }
  MultiFruit harvest_all() &&;

 private:
  std::vector<std::unique_ptr<BoxableSegmentCollector>> children_;
};

class MultiCollector {
 public:
  using SegmentFruit = MultiFruit;
  using Fruit = MultiFruit;

  // Adds a collector; returns its position in the fruits.
  size_t add(std::shared_ptr<const BoxableCollector> collector) {
    collectors_.push_back(std::move(collector));
    return collectors_.size() - 1;
  }

  Result<void> check_schema(const Schema& schema) const;
  // Scores are computed when any collector needs them.
  bool requires_scoring() const;
  // Each collector's segment collector, in order; the first error stops.
  Result<MultiCollectorChild> for_segment(uint32_t segment_ord, const SegmentReader& reader) const;
  // Feeds the segment's live matches to every collector, with scores when
  // one needs them, in blocks without.
  Result<MultiFruit> collect_segment(const Weight& weight, uint32_t segment_ord,
                                     const SegmentReader& reader) const;
  // Hands each collector the fruits of its position, in segment order; the
  // first error stops.
  Result<MultiFruit> merge_fruits(std::vector<MultiFruit> segment_fruits) const;

 private:
  std::vector<std::shared_ptr<const BoxableCollector>> collectors_;
};

}  // namespace tessivo
