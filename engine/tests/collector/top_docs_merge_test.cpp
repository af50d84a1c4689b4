// The merge of the segments' best: every segment's list comes in no order
// (its top-N buffer is cut back by a selection), and equal scores still
// rank by address whichever order they arrive in.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tessivo/collector/top_docs.h"

namespace tessivo {
namespace {

TEST(TopDocsMerge, RanksEqualScoresByAddressWhateverTheOrderTheyArriveIn) {
  const uint32_t seed = 20261227;
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 200; ++round) {
    // Three segments, few distinct scores, so that ties fill the limit.
    std::vector<TopDocs::SegmentFruit> fruits(3);
    std::vector<std::pair<float, DocAddress>> all;
    for (uint32_t ord = 0; ord < fruits.size(); ++ord) {
      const uint32_t n = rng() % 40;
      for (uint32_t doc = 0; doc < n; ++doc) {
        const float score = static_cast<float>(rng() % 3);
        fruits[ord].emplace_back(score, DocAddress{ord, doc * 3});
        all.emplace_back(score, DocAddress{ord, doc * 3});
      }
      std::shuffle(fruits[ord].begin(), fruits[ord].end(), rng);
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    const uint64_t limit = 1 + rng() % 30, offset = rng() % 5;
    const TopDocs collector = TopDocs::with_limit(limit).and_offset(offset);
    auto merged = collector.merge_fruits(fruits);
    ASSERT_TRUE(merged.has_value());
    std::vector<std::pair<float, DocAddress>> expected;
    for (size_t i = offset; i < std::min<size_t>(all.size(), offset + limit); ++i)
      expected.push_back(all[i]);
    EXPECT_EQ(*merged, expected) << "round " << round << " limit " << limit << " offset " << offset;
  }
}

}  // namespace
}  // namespace tessivo
