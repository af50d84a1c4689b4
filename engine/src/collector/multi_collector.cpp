/*
 * Runs several collectors in a single pass over each segment, with their results held as
 * type-erased values. Position ties everything together: collector i, its child in a segment and
 * its result share the index i. The list of collectors must therefore stay the same from
 * collecting through merging.
 */
#include "tessivo/collector/multi_collector.h"

namespace tessivo {

static_assert(Collector<MultiCollector>);

MultiFruit MultiCollectorChild::harvest_all() && {
  MultiFruit out;
  out.fruits.reserve(children_.size());
  for (auto& c : children_) out.fruits.emplace_back(std::move(*c).harvest());
  return out;
}

Result<void> MultiCollector::check_schema(const Schema& schema) const {
  for (const auto& c : collectors_)
    if (auto ok = c->check_schema(schema); !ok) return ok;
  return {};
}

// One collector that needs scores puts all of them on the scoring path.
bool MultiCollector::requires_scoring() const {
  for (const auto& c : collectors_)
    if (c->requires_scoring()) return true;
  return false;
}

// The first child that cannot be built fails the whole segment, since a gap would shift the
// positions of the later ones.
Result<MultiCollectorChild> MultiCollector::for_segment(uint32_t segment_ord,
                                                        const SegmentReader& reader) const {
  std::vector<std::unique_ptr<BoxableSegmentCollector>> children;
  children.reserve(collectors_.size());
  for (const auto& c : collectors_) {
    auto child = c->for_segment(segment_ord, reader);
    if (!child) return std::unexpected(std::move(child.error()));
    children.push_back(std::move(*child));
  }
  return MultiCollectorChild(std::move(children));
}

Result<MultiFruit> MultiCollector::collect_segment(const Weight& weight, uint32_t segment_ord,
                                                   const SegmentReader& reader) const {
  auto child = for_segment(segment_ord, reader);
  if (!child) return std::unexpected(std::move(child.error()));
  // With no collectors the query is not run for this segment at all.
  if (collectors_.empty()) return std::move(*child).harvest_all();
  // Deleted documents are filtered out here, before the children see them. An id at or beyond
  // max_value counts as not alive, and the range test must come before the bitset lookup.
  const auto& alive = reader.alive_bitset();
  Result<void> done;
  if (requires_scoring()) {
    done = weight.for_each(reader, [&](uint32_t doc, float score) {
      if (!alive || (doc < alive->max_value() && alive->is_alive(doc))) child->collect(doc, score);
    });
  } else {
    // One buffer serves all blocks, so the span given to collect_block holds its contents only
    // during that call. It may be empty if a whole block was deleted.
    std::vector<uint32_t> live;
    done = weight.for_each_no_score(reader, [&](std::span<const uint32_t> docs) {
      if (!alive) {
        child->collect_block(docs);
        return;
      }
      live.clear();
      for (uint32_t d : docs)
        if (d < alive->max_value() && alive->is_alive(d)) live.push_back(d);
      child->collect_block(live);
    });
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*child).harvest_all();
}

// Regroups results from per segment to per collector: three segments with two collectors become
// two lists of up to three entries.
Result<MultiFruit> MultiCollector::merge_fruits(std::vector<MultiFruit> segment_fruits) const {
  std::vector<std::vector<std::any>> lists(collectors_.size());
  for (auto& list : lists) list.reserve(segment_fruits.size());
  // Values are moved out of the segment results. Empty slots are skipped, so a list can be shorter
  // than the number of segments, or empty.
  for (MultiFruit& f : segment_fruits)
    for (size_t i = 0; i < f.fruits.size() && i < lists.size(); ++i)
      if (f.fruits[i]) lists[i].push_back(std::move(*f.fruits[i]));
  MultiFruit out;
  out.fruits.reserve(collectors_.size());
  for (size_t i = 0; i < collectors_.size(); ++i) {
    auto merged = collectors_[i]->merge_fruits(std::move(lists[i]));
    if (!merged) return std::unexpected(std::move(merged.error()));
    out.fruits.emplace_back(std::move(*merged));
  }
  return out;
}

}  // namespace tessivo
