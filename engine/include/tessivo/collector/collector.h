// What a searcher needs of a collector: whether it needs scores, the
// collection of one segment into a segment fruit, and the merge of the
// segment fruits (in segment order) into the search's result.
#pragma once

#include <concepts>
#include <cstdint>
#include <vector>

#include "tessivo/common/error.h"
#include "tessivo/query/query.h"

namespace tessivo {

class SegmentReader;

template <typename C>
concept Collector = requires(const C& collector, const Weight& weight, uint32_t segment_ord,
                             const SegmentReader& reader,
                             std::vector<typename C::SegmentFruit> fruits) {
  typename C::Fruit;
  typename C::SegmentFruit;
  { collector.requires_scoring() } -> std::convertible_to<bool>;
  {
    collector.collect_segment(weight, segment_ord, reader)
    } -> std::same_as<Result<typename C::SegmentFruit>>;
  { collector.merge_fruits(std::move(fruits)) } -> std::same_as<Result<typename C::Fruit>>;
};

}  // namespace tessivo
