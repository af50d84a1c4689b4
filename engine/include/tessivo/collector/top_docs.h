// The best documents of a search by score: each segment keeps its best
// through the weight's pruning loop (the running threshold lets the weight
// skip what cannot enter, starting from what the segments collected before
// already hold), and the segment lists are merged once, best first, equal
// scores in document-address order.
#pragma once

#include <atomic>
#include <limits>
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

  // What the segments of one search share: the threshold a document must
  // score above to be among the search's best, as far as the segments
  // collected so far tell (just below the offset + limit-th best score of
  // one of them). A document scoring below that score is beaten by
  // offset + limit others, so a segment's pruning loop starts from the
  // threshold and need not visit such documents; one that equals it is
  // still offered, as the merge decides ties by address. Threads of the
  // executor update it concurrently.
  struct SearchState {
    std::atomic<float> floor{std::numeric_limits<float>::lowest()};
  };

  bool requires_scoring() const { return true; }
  // The segment's best offset + limit live documents (at most its max_doc),
  // save those that `state`'s floor shows cannot be among the search's
  // best; raises the floor by the segment's own best. The form without a
  // state collects the segment alone.
  Result<SegmentFruit> collect_segment(const Weight& weight, uint32_t segment_ord,
                                       const SegmentReader& reader, SearchState& state) const;
  Result<SegmentFruit> collect_segment(const Weight& weight, uint32_t segment_ord,
                                       const SegmentReader& reader) const {
    SearchState alone;
    return collect_segment(weight, segment_ord, reader, alone);
  }
  Result<Fruit> merge_fruits(std::vector<SegmentFruit> fruits) const;

 private:
  TopDocs(uint64_t limit, uint64_t offset) : limit_(limit), offset_(offset) {}
  uint64_t end() const { return offset_ + limit_; }
  uint64_t limit_;
  uint64_t offset_;
};

}  // namespace tessivo
