// Which segments to merge. A merge policy is a pure decision over segment
// metas: it returns groups of segment ids, each to be merged into one new
// segment in the order given. The logarithmic policy groups segments into
// levels of similar live size and merges a level once it holds enough
// segments, so that an index growing by small flushes keeps a logarithmic
// number of segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessivo/index/segment_meta.h"

namespace tessivo {

struct MergeCandidate {
  std::vector<SegmentId> segment_ids;
};

class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  virtual std::string debug_string() const = 0;
  virtual std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<SegmentMeta>& segments) const = 0;
};

class LogMergePolicy final : public MergePolicy {
 public:
  // Requires 0 < ratio <= 1 (a programming error otherwise).
  void set_del_docs_ratio_before_merge(float ratio);

  std::string debug_string() const override;
  std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<SegmentMeta>& segments) const override;

 private:
  size_t min_num_segments_ = 8;
  size_t max_docs_before_merge_ = 10'000'000;
  uint32_t min_layer_size_ = 10'000;
  double level_log_size_ = 0.75;
  float del_docs_ratio_before_merge_ = 1.0f;
};

}  // namespace tessivo
