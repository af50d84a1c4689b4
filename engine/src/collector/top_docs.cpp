#include "tessivo/collector/top_docs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/internal_fault.h"

namespace tessivo {

static_assert(Collector<TopDocs>);

TopDocs TopDocs::with_limit(uint64_t limit) {
  PW_ASSERT_MSG(limit > 0, "Limit must be greater than 0");
  return TopDocs(limit, 0);
}

std::string TopDocs::debug_string() const {
  return fmt::format("TopDocs(limit={}, offset={})", limit_, offset_);
}

namespace {

constexpr float kLowest = std::numeric_limits<float>::lowest();

// The threshold that admits the floor's own score (pruning loops offer
// only documents strictly above their threshold).
float admitting(float floor) {
  return floor > kLowest ? std::nextafter(floor, -std::numeric_limits<float>::infinity()) : kLowest;
}

void raise_floor(std::atomic<float>& floor, float to) {
  float now = floor.load(std::memory_order_relaxed);
  while (to > now && !floor.compare_exchange_weak(now, to, std::memory_order_relaxed)) {
  }
}

}  // namespace

Result<TopDocs::SegmentFruit> TopDocs::collect_segment(const Weight& weight, uint32_t segment_ord,
                                                       const SegmentReader& reader,
                                                       SearchState& state) const {
  TopNComputer<uint32_t> top(std::min<uint64_t>(end(), reader.max_doc()));
  // The running threshold: the buffer's own, or what the search's other
  // segments already hold, whichever is higher.
  const auto threshold = [&](float own) {
    return std::max(own, state.floor.load(std::memory_order_relaxed));
  };
  Result<void> done;
  if (const auto& alive = reader.alive_bitset()) {
    float cell = kLowest;
    top.set_threshold(kLowest);
    done = weight.for_each_pruning(threshold(kLowest), reader, [&](uint32_t doc, float score) {
      if (doc >= alive->max_value() || alive->is_deleted(doc)) return threshold(cell);
      top.push(score, doc);
      cell = top.threshold().value_or(kLowest);
      return threshold(cell);
    });
  } else {
    done = weight.for_each_pruning(threshold(kLowest), reader, [&](uint32_t doc, float score) {
      top.push(score, doc);
      return threshold(top.threshold().value_or(kLowest));
    });
  }
  if (!done) return std::unexpected(std::move(done.error()));
  SegmentFruit out;
  for (const auto& e : std::move(top).into_vec())
    out.emplace_back(e.sort_key, DocAddress{segment_ord, e.doc});
  if (!out.empty() && out.size() >= end()) {
    float kth = out[0].first;
    for (const auto& [score, address] : out) kth = std::min(kth, score);
    raise_floor(state.floor, admitting(kth));
  }
  return out;
}

Result<TopDocs::Fruit> TopDocs::merge_fruits(std::vector<SegmentFruit> fruits) const {
  Fruit out;
  if (offset_ >= end()) return out;
  // A segment's best come in no order, so they are ranked all at once: a
  // running admission threshold would turn away an entry that ties it at a
  // smaller address than entries admitted before.
  using Entry = ComparableDoc<DocAddress>;
  const auto before = [](const Entry& a, const Entry& b) { return ranks_before(a, b); };
  std::vector<Entry> all;
  size_t total = 0;
  for (const SegmentFruit& f : fruits) total += f.size();
  all.reserve(total);
  for (const SegmentFruit& f : fruits)
    for (const auto& [score, address] : f) all.push_back(Entry{score, address});
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(end(), all.size()));
  if (keep < all.size()) {
    select_nth(all, keep, before);
    all.resize(keep);
  }
  bounded_sort(all, 0, all.size(), before);
  for (size_t i = static_cast<size_t>(std::min<uint64_t>(offset_, all.size())); i < all.size(); ++i)
    out.emplace_back(all[i].sort_key, all[i].doc);
  return out;
}

}  // namespace tessivo
