// The result trees: pushes and merges by name, and the final conversion
// that gives every requested name a result.
#include "tessivo/aggregation/results.h"

#include <gtest/gtest.h>

#include "aggregation/agg_fixtures.h"

namespace tessivo::aggregation {
namespace {

using agg_testing::request;

// The payload is an IntermediateStats whatever kind is passed, so count_of can read back a Sum
// result as well as a Stats one. The values go in one at a time, which makes the count equal to
// the length of the list.
IntermediateMetricResult stats_of(AggregationKind kind, std::initializer_list<double> values) {
  IntermediateStats s;
  for (double v : values) s.collect(v);
  return IntermediateMetricResult{kind, s};
}

// A missing name is recorded as a failure but yields 0 instead of a null dereference, so the rest
// of the test still runs. It suits only results made by stats_of, since std::get throws on any
// other payload type.
uint64_t count_of(const IntermediateAggregationResults& r, std::string_view name) {
  const IntermediateMetricResult* m = r.get(name);
  EXPECT_NE(m, nullptr) << name;
  return m ? std::get<IntermediateStats>(m->payload).count : 0;
}

TEST(AggregationResultTrees, PushAndMergeJoinResultsByName) {
  IntermediateAggregationResults left;
  ASSERT_TRUE(left.push("a", stats_of(AggregationKind::Stats, {1, 2})).has_value());
  // The second push under "a" merges into the first instead of replacing it: two values plus one
  // give a count of 3 under a single name.
  ASSERT_TRUE(left.push("a", stats_of(AggregationKind::Stats, {3})).has_value());
  EXPECT_EQ(left.size(), 1u);
  EXPECT_EQ(count_of(left, "a"), 3u);

  IntermediateAggregationResults right;
  ASSERT_TRUE(right.push("a", stats_of(AggregationKind::Stats, {4, 5})).has_value());
  ASSERT_TRUE(right.push("b", stats_of(AggregationKind::Sum, {6})).has_value());
  // The right tree is given up by the move and isn't read again. "a" is on both sides, so its
  // counts add up: 3 + 2 = 5.
  ASSERT_TRUE(left.merge_fruits(std::move(right)).has_value());
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(count_of(left, "a"), 5u);
  EXPECT_EQ(count_of(left, "b"), 1u);  // only on the right: moved over
  ASSERT_TRUE(left.merge_fruits(IntermediateAggregationResults{}).has_value());
  EXPECT_EQ(left.size(), 2u);
}

TEST(AggregationResultTrees, FinalResultsHoldEveryRequestedName) {
  const Aggregations aggs = request(R"({"s": {"stats": {"field": "x"}},
                                        "m": {"max": {"field": "x"}},
                                        "c": {"value_count": {"field": "x"}}})");
  // Only "s" is pushed. "m" and "c" have to be filled in from the request during the conversion.
  IntermediateAggregationResults r;
  ASSERT_TRUE(r.push("s", stats_of(AggregationKind::Stats, {2, 4, 9})).has_value());
  // The conversion is called on an rvalue, so r is spent afterwards and the checks read only the
  // final tree.
  auto final = std::move(r).into_final_result(aggs, AggregationLimitsGuard());
  ASSERT_TRUE(final.has_value()) << final.error().to_string();
  ASSERT_EQ(final->results.size(), 3u);
  const Stats& s = std::get<Stats>(final->results.at("s").metric().payload);
  EXPECT_EQ(s.count, 3u);
  EXPECT_EQ(s.avg, 5.0);
  // A maximum over no values is absent, while a value count over no values is a real 0.0, so the
  // two fillers differ.
  EXPECT_EQ(std::get<SingleMetricResult>(final->results.at("m").metric().payload).value,
            std::nullopt);
  EXPECT_EQ(std::get<SingleMetricResult>(final->results.at("c").metric().payload).value, 0.0);
  EXPECT_EQ(final->get_bucket_count(), 0u);

  // Two layers are in play: the outer result fails for an unknown name or property, and the inner
  // optional is empty when the metric has no value.
  EXPECT_EQ(*final->get_value_from_aggregation("s", "max"), 9.0);
  // A single-value metric doesn't check the property, so "anything" reads the absent maximum
  // without an error. The stats metric below does refuse an unknown property.
  EXPECT_EQ(*final->get_value_from_aggregation("m", "anything"), std::nullopt);
  EXPECT_EQ(final->get_value_from_aggregation("s", "median").error().to_string(),
            TessivoError::invalid_argument("Unknown property median on stats metric aggregation")
                .to_string());
  EXPECT_EQ(final->get_value_from_aggregation("nope", "avg").error().to_string(),
            TessivoError::internal_error("Can't find aggregation \"nope\" in sub-aggregations")
                .to_string());
}

TEST(AggregationResultTrees, EmptyResultsOfARequestLevel) {
  const Aggregations aggs = request(R"({"a": {"avg": {"field": "x"}},
                                        "e": {"extended_stats": {"field": "x", "sigma": 5}},
                                        "p": {"percentiles": {"field": "x"}}})");
  const IntermediateAggregationResults empty = IntermediateAggregationResults::empty_from_req(aggs);
  EXPECT_EQ(empty.size(), 3u);
  // Extended stats start with sigma 2 whatever the request asks.
  EXPECT_EQ(std::get<IntermediateExtendedStats>(empty.get("e")->payload).sigma, 2.0);
  // The empty result already holds the collector type of its own kind, here the percentiles one,
  // so it isn't just a blank placeholder.
  EXPECT_TRUE(std::holds_alternative<PercentilesCollector>(empty.get("p")->payload));
}

}  // namespace
}  // namespace tessivo::aggregation
