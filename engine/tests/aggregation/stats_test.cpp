/*
 * Checks the running statistics behind the stats and extended stats metrics, from single values to
 * final figures. Values are collected into an intermediate state, states of separate parts may be
 * merged, and finalize turns the state into figures that are absent where too few values exist.
 * The expected numbers come from small sets worked out by hand, or from comparing merged parts
 * with one state that saw all the values. Sigma travels with the extended state and affects only
 * the deviation bounds.
 */
#include "tessivo/aggregation/metric/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace tessivo::aggregation {
namespace {

// Collects the values in order into a fresh state. Leaving sigma out passes nullopt, for which the
// bounds below come out two deviations wide.
IntermediateExtendedStats collected(const std::vector<double>& values,
                                    std::optional<double> sigma = std::nullopt) {
  IntermediateExtendedStats s = IntermediateExtendedStats::with_sigma(sigma);
  for (double v : values) s.collect(v);
  return s;
}

TEST(ExtendedStats, FiguresOfAKnownSet) {
  // The mean is 40 / 8 = 5 and the squared deviations are 9 + 1 + 1 + 1 + 0 + 0 + 4 + 16 = 32. The
  // population variance is thus 32 / 8 = 4, and the sampling variance divides by one less, 32 / 7.
  ExtendedStats e = collected({2, 4, 4, 4, 5, 5, 7, 9}).finalize();
  EXPECT_EQ(e.count, 8u);
  EXPECT_DOUBLE_EQ(e.sum, 40);
  EXPECT_EQ(e.min, 2.0);
  EXPECT_EQ(e.max, 9.0);
  EXPECT_DOUBLE_EQ(*e.avg, 5);
  EXPECT_DOUBLE_EQ(*e.variance, 4);
  EXPECT_DOUBLE_EQ(*e.variance_population, 4);
  EXPECT_DOUBLE_EQ(*e.variance_sampling, 32.0 / 7.0);
  EXPECT_DOUBLE_EQ(*e.std_deviation, 2);
  EXPECT_DOUBLE_EQ(*e.std_deviation_population, 2);
  EXPECT_DOUBLE_EQ(*e.std_deviation_sampling, std::sqrt(32.0 / 7.0));
  EXPECT_DOUBLE_EQ(*e.sum_of_squares, 4 + 16 * 3 + 25 * 2 + 49 + 81);
  ASSERT_TRUE(e.std_deviation_bounds.has_value());
  // The bounds are mean ± sigma × deviation, 5 ± 2 × 2. The sampling pair uses the sampling
  // deviation in the same formula.
  EXPECT_DOUBLE_EQ(e.std_deviation_bounds->upper, 9);
  EXPECT_DOUBLE_EQ(e.std_deviation_bounds->lower, 1);
  EXPECT_DOUBLE_EQ(e.std_deviation_bounds->upper_sampling, 5 + 2 * std::sqrt(32.0 / 7.0));
  EXPECT_DOUBLE_EQ(e.std_deviation_bounds->lower_sampling, 5 - 2 * std::sqrt(32.0 / 7.0));
  // A dotted property reaches into the nested bounds, and the result is the same number as the
  // field.
  EXPECT_DOUBLE_EQ(*e.get_value("std_deviation_bounds.upper").value(), 9);
  EXPECT_DOUBLE_EQ(*e.get_value("variance_sampling").value(), 32.0 / 7.0);

  // Sum of squares reports the squared values, not the squared deviations.
  EXPECT_DOUBLE_EQ(*collected({1, 2, 3}).finalize().sum_of_squares, 14);

  // A sigma of 3 widens the bounds; a negative one swaps them.
  EXPECT_DOUBLE_EQ(collected({2, 4, 4, 4, 5, 5, 7, 9}, 3).finalize().std_deviation_bounds->upper,
                   11);
  // With sigma -1 the upper bound is 5 - 2 = 3, which lies below the mean.
  EXPECT_DOUBLE_EQ(collected({2, 4, 4, 4, 5, 5, 7, 9}, -1).finalize().std_deviation_bounds->upper,
                   3);
}

TEST(ExtendedStats, SmallCountsLeaveFiguresAbsent) {
  ExtendedStats none = IntermediateExtendedStats{}.finalize();
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.sum, 0);
  EXPECT_FALSE(none.min || none.max || none.avg || none.sum_of_squares || none.variance ||
               none.std_deviation || none.std_deviation_bounds);
  // A known property without a value is a success holding nullopt. Only an unknown property, such
  // as "median" below, is an error.
  EXPECT_EQ(none.get_value("std_deviation_bounds.lower").value(), std::nullopt);

  ExtendedStats one = collected({5}).finalize();
  EXPECT_EQ(one.min, 5.0);
  EXPECT_EQ(one.max, 5.0);
  EXPECT_EQ(one.avg, 5.0);
  EXPECT_EQ(one.sum_of_squares, 25.0);
  // One value has a mean and a sum of squares but no variance. The population variance is left
  // absent too, though its formula would give 0.
  EXPECT_FALSE(one.variance || one.variance_sampling || one.std_deviation_bounds);

  auto bad = one.get_value("median");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            "An invalid argument was passed: 'Unknown property median on stats metric "
            "aggregation'");
}

TEST(ExtendedStats, MergedPartsAnswerAsTheWhole) {
  // The seed is fixed, but normal_distribution may yield other numbers in another standard
  // library. That does no harm here, as the parts are compared only with the whole of the same
  // run.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> dist(100, 15);
  std::vector<double> values(1000);
  for (double& v : values) v = dist(rng);
  // The whole keeps the default sigma while the parts use 5, so the bounds of the two can't be
  // compared and the loop leaves them out.
  IntermediateExtendedStats whole = collected(values);
  // Split at several places, empty parts included.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{333}, size_t{1000}}) {
    // A cut at 0 makes the left part empty and a cut at 1000 the right one, so both one-sided
    // merges are covered.
    IntermediateExtendedStats left =
        collected(std::vector<double>(values.begin(), values.begin() + cut), 5);
    IntermediateExtendedStats right =
        collected(std::vector<double>(values.begin() + cut, values.end()), 5);
    left.merge(right);
    ExtendedStats a = left.finalize();
    ExtendedStats b = whole.finalize();
    EXPECT_EQ(a.count, b.count);
    // Merging adds in another order than collecting one by one, so rounding may differ. Sums and
    // variances get a relative tolerance, while count, min and max must match exactly.
    EXPECT_NEAR(a.sum, b.sum, 1e-9 * std::fabs(b.sum));
    EXPECT_NEAR(*a.variance, *b.variance, 1e-9 * *b.variance) << cut;
    EXPECT_NEAR(*a.sum_of_squares, *b.sum_of_squares, 1e-9 * *b.sum_of_squares);
    EXPECT_EQ(a.min, b.min);
    EXPECT_EQ(a.max, b.max);
    EXPECT_EQ(left.sigma, 5);
  }
  // An empty left side takes the right side with its sigma.
  IntermediateExtendedStats empty;
  empty.merge(collected({1, 2}, 4));
  EXPECT_EQ(empty.sigma, 4);
  EXPECT_EQ(empty.intermediate_stats.count, 2u);
}

TEST(IntermediateStats, CompensatedSumsMinMaxAndFinalValues) {
  IntermediateStats s;
  s.collect(1.0);
  // Doubles just above 1 are about 2.2e-16 apart, so a plain addition of 1e-16 rounds back to 1
  // each time. Keeping the lost part aside lets ten of them show up as 1e-15 in the sum.
  for (int i = 0; i < 10; ++i) s.collect(1e-16);
  EXPECT_EQ(s.sum, 1.000000000000001);

  IntermediateStats empty;
  // An empty state holds the extremes the wrong way round, so the first collected number replaces
  // both. finalize must turn them into absent values, or they would leak out as results.
  EXPECT_EQ(empty.min, std::numeric_limits<double>::max());
  EXPECT_EQ(empty.max, std::numeric_limits<double>::lowest());
  Stats final_empty = empty.finalize();
  EXPECT_EQ(final_empty.count, 0u);
  EXPECT_FALSE(final_empty.min || final_empty.max || final_empty.avg);

  IntermediateStats with_nan;
  with_nan.collect(3);
  // NaN is counted and makes the sum NaN, but it leaves min and max at 3.
  with_nan.collect(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(with_nan.count, 2u);
  EXPECT_TRUE(std::isnan(with_nan.sum));
  EXPECT_EQ(with_nan.min, 3);
  EXPECT_EQ(with_nan.max, 3);

  IntermediateStats a;
  IntermediateStats b;
  for (double v : {4.0, -2.0}) a.collect(v);
  for (double v : {10.0, 1.0, 1.0}) b.collect(v);
  a.merge(b);
  // Merging an empty state must change nothing; its reversed extremes can't beat the real -2 and
  // 10.
  a.merge(IntermediateStats{});
  Stats st = a.finalize();
  EXPECT_EQ(st.count, 5u);
  EXPECT_EQ(st.sum, 14);
  EXPECT_EQ(st.min, -2.0);
  EXPECT_EQ(st.max, 10.0);
  // The merged average comes from the joined sum and count, 14 / 5, not from averaging the two
  // averages 1 and 4.
  EXPECT_DOUBLE_EQ(*st.avg, 2.8);
  EXPECT_EQ(st.get_value("count").value(), 5.0);
  EXPECT_EQ(a.debug_string(),
            "IntermediateStats { count: 5, sum: 14, delta: 0, min: -2, max: 10 }");
  EXPECT_FALSE(st.get_value("median").has_value());
}

}  // namespace
}  // namespace tessivo::aggregation
