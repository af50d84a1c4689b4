// The best documents of a search by score: each segment keeps its best
// through the weight's pruning loop (the running threshold lets the weight
// skip what cannot enter), and the segment lists are merged once, best
// first, equal scores in document-address order.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tessivo/collector/top_n_computer.h"
#include "tessivo/reader/searcher.h"

namespace tessivo {

class TopDocs {
 public:
  using SegmentFruit = std::vector<std::pair<float, DocAddress>>;  // unordered
  using Fruit = std::vector<std::pair<float, DocAddress>>;         // best first

  // The best `limit` documents; a limit of 0 is a caller error.
  static TopDocs with_limit(uint64_t limit);
  // The same request after skipping the best `offset` documents.
  TopDocs and_offset(uint64_t offset) const {
    TopDocs t = *this;
    t.offset_ = offset;
    return t;
  }

  uint64_t limit() const { return limit_; }
  uint64_t offset() const { return offset_; }
  // TopDocs(limit=10, offset=0).
  std::string debug_string() const;

  bool requires_scoring() const { return true; }
  // The segment's best offset + limit live documents (at most its max_doc).
  Result<SegmentFruit> collect_segment(const Weight& weight, uint32_t segment_ord,
                                       const SegmentReader& reader) const;
  Result<Fruit> merge_fruits(std::vector<SegmentFruit> fruits) const;

 private:
  TopDocs(uint64_t limit, uint64_t offset) : limit_(limit), offset_(offset) {}
  uint64_t end() const { return offset_ + limit_; }
  uint64_t limit_;
  uint64_t offset_;
};

}  // namespace tessivo
