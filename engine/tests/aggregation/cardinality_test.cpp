#include "tessivo/aggregation/metric/cardinality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <unordered_set>

namespace tessivo::aggregation {
namespace {

double relative_error(double estimate, size_t truth) {
  return std::fabs(estimate - static_cast<double>(truth)) / static_cast<double>(truth);
}

TEST(Cardinality, EstimatesAgainstExactCounts) {
  std::mt19937_64 rng(42);
  for (size_t n : {size_t{1000}, size_t{10'000}, size_t{100'000}, size_t{1'000'000}}) {
    CardinalityCollector a{HyperLogLog{}, 1};
    CardinalityCollector b{HyperLogLog{}, 1};
    std::unordered_set<uint64_t> in_a;
    std::unordered_set<uint64_t> in_both;
    // Draws with repeats: about n distinct values in each side, overlapping.
    while (in_both.size() < n) {
      uint64_t v = rng() % (2 * n);
      if (in_both.size() % 2 == 0) {
        a.insert_u64(v);
        in_a.insert(v);
      } else {
        b.insert_u64(v);
      }
      in_both.insert(v);
    }
    EXPECT_LT(relative_error(a.finalize(), in_a.size()), 0.07) << n;
    a.merge(b);
    EXPECT_LT(relative_error(a.finalize(), in_both.size()), 0.07) << n;
  }
}

TEST(Cardinality, SmallSetsAreExactAndSaltsSeparate) {
  CardinalityCollector c{HyperLogLog{}, 0};
  for (uint64_t v : {1, 2, 2, 3}) c.insert_u64(v);
  EXPECT_EQ(c.finalize(), 3);
  EXPECT_TRUE(c.sketch.exact());
  EXPECT_EQ(CardinalityCollector{}.finalize(), 0);

  // The same code under another column type's salt counts apart.
  CardinalityCollector other{HyperLogLog{}, 1};
  other.insert_u64(1);
  c.merge(other);
  EXPECT_EQ(c.finalize(), 4);

  // Terms go in length-prefixed; the same bytes raw hash differently.
  CardinalityCollector text{HyperLogLog{}, 4};
  const uint8_t na[] = {'n', '/', 'a'};
  const uint8_t na_missing[] = {'n', '/', 'a', 0xFF};
  text.insert(na);
  text.insert(na);
  text.insert_raw(na_missing);
  EXPECT_EQ(text.finalize(), 2);

  // Crossing the exact limit moves to registers without a jump in the count.
  CardinalityCollector grow{HyperLogLog{}, 0};
  for (uint64_t v = 0; v < kHllExactLimit + 50; ++v) grow.insert_u64(v);
  EXPECT_FALSE(grow.sketch.exact());
  EXPECT_LT(relative_error(grow.finalize(), kHllExactLimit + 50), 0.05);

  // A copy is independent of its source.
  HyperLogLog copy = grow.sketch;
  double before = copy.estimate();
  for (uint64_t v = 1'000'000; v < 1'001'000; ++v) grow.insert_u64(v);
  EXPECT_EQ(copy.estimate(), before);
  EXPECT_GT(grow.sketch.estimate(), before + 500);

  // A union with itself is itself, in either mode.
  double grown = grow.sketch.estimate();
  grow.sketch.merge(grow.sketch);
  EXPECT_EQ(grow.sketch.estimate(), grown);
  text.sketch.merge(text.sketch);
  EXPECT_EQ(text.finalize(), 2);
}

TEST(Cardinality, CouponRanksAreGeometric) {
  // Rank k (leading zeros + 1) should come up for about 2^-k of the values.
  std::mt19937_64 rng(3);
  constexpr int kDraws = 20'000;
  int ranks[64] = {};
  for (int i = 0; i < kDraws; ++i) {
    uint64_t v = rng();
    uint8_t bytes[8];
    for (int k = 0; k < 8; ++k) bytes[k] = static_cast<uint8_t>(v >> (8 * k));
    uint32_t rank = hll_coupon(bytes) >> 26;
    ASSERT_GE(rank, 1u);
    ASSERT_LE(rank, 63u);
    ++ranks[rank];
  }
  EXPECT_NEAR(ranks[1], kDraws / 2, 400);
  EXPECT_NEAR(ranks[2], kDraws / 4, 350);
  EXPECT_NEAR(ranks[3], kDraws / 8, 250);
}

}  // namespace
}  // namespace tessivo::aggregation
