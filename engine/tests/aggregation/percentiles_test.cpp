#include "tessivo/aggregation/metric/percentiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace tessivo::aggregation {
namespace {

// Checks every quantile of `sketch` against the sorted values: within 1 % of
// the value at index floor(q * (n - 1)) (a true zero, or anything below the
// smallest distinguishable magnitude, must come back below it).
void expect_close_to_ranks(const QuantileSketch& sketch, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const double slack = 1e-12;  // rounding of the bin boundaries
  for (int step = 0; step <= 200; ++step) {
    double q = step / 200.0;
    double truth =
        values[static_cast<size_t>(std::floor(q * static_cast<double>(values.size() - 1)))];
    double got = sketch.quantile(q).value();
    if (std::fabs(truth) < kSketchMinMagnitude)
      EXPECT_LT(std::fabs(got), kSketchMinMagnitude) << q;
    else
      EXPECT_LE(std::fabs(got - truth), (kSketchRelativeAccuracy + slack) * std::fabs(truth))
          << "q " << q << " truth " << truth << " got " << got;
  }
  EXPECT_EQ(sketch.quantile(0), values.front());
  EXPECT_EQ(sketch.quantile(1), values.back());
}

std::vector<double> seeded_values(uint64_t seed, size_t n) {
  std::mt19937_64 rng(seed);
  std::lognormal_distribution<double> magnitude(0, 4);
  std::uniform_int_distribution<int> kind(0, 9);
  std::vector<double> out(n);
  for (double& v : out) {
    int k = kind(rng);
    v = k == 0 ? 0.0 : k == 1 ? 1e-12 : (k < 5 ? -1 : 1) * magnitude(rng);
  }
  return out;
}

TEST(QuantileSketch, EstimatesAgainstBruteForceAndMerging) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    std::vector<double> a = seeded_values(seed, 5000);
    std::vector<double> b = seeded_values(seed + 100, 3000);
    QuantileSketch sa;
    QuantileSketch sb;
    for (double v : a) sa.add(v);
    for (double v : b) sb.add(v);
    expect_close_to_ranks(sa, a);
    expect_close_to_ranks(sb, b);

    sa.merge(sb);
    std::vector<double> both = a;
    both.insert(both.end(), b.begin(), b.end());
    QuantileSketch whole;
    for (double v : both) whole.add(v);
    expect_close_to_ranks(sa, both);
    for (int step = 0; step <= 20; ++step)
      EXPECT_EQ(sa.quantile(step / 20.0), whole.quantile(step / 20.0)) << step;
    EXPECT_EQ(sa.bin_count(), whole.bin_count());
  }

  // The median of 1..1000.
  QuantileSketch seq;
  for (int i = 1; i <= 1000; ++i) seq.add(i);
  EXPECT_NEAR(seq.quantile(0.5).value(), 500, 5);
  EXPECT_FALSE(QuantileSketch{}.quantile(0.5).has_value());
}

TEST(QuantileSketch, BinsPerSignStayCapped) {
  // Magnitudes from 1e-8 to 1e300 need far more than 2048 bins per sign.
  QuantileSketch s;
  std::vector<double> values;
  for (double v = 1e-8; v < 1e300; v *= 1.01) {
    values.push_back(v);
    values.push_back(-v);
  }
  for (double v : values) s.add(v);
  EXPECT_LE(s.bin_count(), 2 * kSketchMaxBins);
  EXPECT_GT(s.bin_count(), kSketchMaxBins);
  // The largest magnitudes of each sign keep their accuracy (the smallest
  // ones were folded together); the exact ends survive.
  std::sort(values.begin(), values.end());
  for (double q : {0.01, 0.99}) {
    double truth = values[static_cast<size_t>(q * static_cast<double>(values.size() - 1))];
    EXPECT_LE(std::fabs(s.quantile(q).value() - truth), 0.0101 * std::fabs(truth)) << q;
  }
  EXPECT_EQ(s.quantile(0), values.front());
  EXPECT_EQ(s.quantile(1), values.back());
}

TEST(PercentilesCollector, FinalFormsAndValidation) {
  PercentilesAggregationReq req;
  req.field = "x";
  PercentilesCollector empty;
  auto keyed = empty.into_final_result(req);
  ASSERT_TRUE(keyed.has_value());
  const auto& map = std::get<std::map<std::string, double>>(keyed->values);
  std::vector<std::string> keys;
  for (const auto& [k, v] : map) {
    keys.push_back(k);
    EXPECT_TRUE(std::isnan(v)) << k;
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"1.0", "25.0", "5.0", "50.0", "75.0", "95.0", "99.0"}));

  PercentilesCollector c;
  for (int i = 1; i <= 100; ++i) c.collect(i);
  req.percents = {50, 50.0, 99.9, 0};
  auto dedup = c.into_final_result(req);
  ASSERT_TRUE(dedup.has_value());
  const auto& m = std::get<std::map<std::string, double>>(dedup->values);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("0.0"), 1);
  EXPECT_TRUE(m.contains("99.9"));

  req.keyed = false;
  auto list = c.into_final_result(req);
  ASSERT_TRUE(list.has_value());
  const auto& entries = std::get<std::vector<PercentileValuesVecEntry>>(list->values);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].key, 50);
  EXPECT_EQ(entries[0].value, entries[1].value);
  EXPECT_EQ(entries[3].value, 1);

  for (double bad : {100.5, -1.0, std::nan("")}) {
    req.percents = {50, bad};
    auto r = c.into_final_result(req);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().to_string(),
              "InvalidRequest: \"All percentiles have to be between 0.0 and 100.0\"");
  }
  req.percents = {0, 100};
  EXPECT_TRUE(req.validate().has_value());
  EXPECT_EQ(c.debug_string(), "IntermediatePercentiles { sketch_len: " +
                                  std::to_string(c.sketch().bin_count()) + " }");

  struct Case {
    double percent;
    const char* text;
  };
  const Case texts[] = {{50, "50.0"}, {99.9, "99.9"}, {0.1, "0.1"}, {0, "0.0"}, {100, "100.0"}};
  for (const Case& t : texts) EXPECT_EQ(format_percentile(t.percent), t.text);
}

}  // namespace
}  // namespace tessivo::aggregation
