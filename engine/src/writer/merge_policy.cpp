/*
 * Picks which segments to merge by sorting them into levels of similar size on a log2 scale. A
 * level becomes one candidate when it holds enough segments, or when one of its segments has too
 * large a share of deleted documents.
 */
#include "tessivo/writer/merge_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/internal_fault.h"

namespace tessivo {

// NaN fails both checks. At exactly 1 the share of deletes can't exceed the limit, so deletes
// alone trigger nothing.
void LogMergePolicy::set_del_docs_ratio_before_merge(float ratio) {
  PW_ASSERT_MSG(ratio <= 1.0f, "assertion failed: del_docs_ratio_before_merge <= 1.0f32");
  PW_ASSERT_MSG(ratio > 0.0f, "assertion failed: del_docs_ratio_before_merge > 0f32");
  del_docs_ratio_before_merge_ = ratio;
}

std::string LogMergePolicy::debug_string() const {
  return fmt::format(
      "LogMergePolicy {{ min_num_segments: {}, max_docs_before_merge: {}, min_layer_size: {}, "
      "level_log_size: {}, del_docs_ratio_before_merge: {} }}",
      min_num_segments_, max_docs_before_merge_, min_layer_size_, level_log_size_,
      del_docs_ratio_before_merge_);
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(
    const std::vector<SegmentMeta>& segments) const {
  std::vector<SegmentMeta> kept;
  for (const SegmentMeta& meta : segments)
    if (uint64_t{meta.num_docs()} <= uint64_t{max_docs_before_merge_}) kept.push_back(meta);
  std::ranges::stable_sort(
      kept, [](const SegmentMeta& a, const SegmentMeta& b) { return a.max_doc() > b.max_doc(); });
  std::vector<std::vector<const SegmentMeta*>> levels;
  double current = std::numeric_limits<double>::max();
  for (const SegmentMeta& meta : kept) {
    const uint32_t size = std::max(meta.num_docs(), min_layer_size_);
    const double log = std::log2(static_cast<double>(size));
    // Compared with the level's first segment, not the previous one. With level_log_size 0.75,
    // sizes 100,000 and 70,000 (16.61 and 16.10) share a level, and 20,000 (14.29) opens the next.
    if (levels.empty() || log < current - level_log_size_) {
      current = log;
      levels.emplace_back();
    }
    // The pointers stay valid because `kept` no longer changes.
    levels.back().push_back(&meta);
  }
  auto ratio_exceeded = [&](const SegmentMeta* meta) {
    if (meta->max_doc() == 0) return false;
    const float ratio =
        static_cast<float>(meta->num_deleted_docs()) / static_cast<float>(meta->max_doc());
    // Strict: at a limit of 0.5, 50 deleted of 100 is not enough, 51 is.
    return ratio > del_docs_ratio_before_merge_;
  };
  std::vector<MergeCandidate> out;
  for (const auto& level : levels) {
    if (level.size() < min_num_segments_ && !std::ranges::any_of(level, ratio_exceeded)) continue;
    MergeCandidate candidate;
    for (const SegmentMeta* meta : level) candidate.segment_ids.push_back(meta->id());
    out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace tessivo
