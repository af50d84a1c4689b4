#include "tessivo/aggregation/metric_result.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/internal_fault.h"

namespace tessivo::aggregation {
namespace {

AggregationVariants request(std::string_view json_text) {
  auto v = pw::json::parse(json_text);
  EXPECT_TRUE(v.has_value());
  auto r = aggregation_variants_from_json(*v);
  EXPECT_TRUE(r.has_value()) << json_text;
  return std::move(*r);
}

std::optional<double> single(const MetricResult& r) {
  return std::get<SingleMetricResult>(r.payload).value;
}

TEST(MetricResults, EmptyAndFilledFinalValues) {
  struct Case {
    const char* req;
    std::optional<double> empty;   // final value with nothing collected
    std::optional<double> filled;  // after 4, -2, 10 (two segments)
  };
  const Case cases[] = {
      {R"({"avg": {"field": "x"}})", std::nullopt, 4},
      {R"({"value_count": {"field": "x"}})", 0, 3},
      {R"({"max": {"field": "x"}})", std::nullopt, 10},
      {R"({"min": {"field": "x"}})", std::nullopt, -2},
      {R"({"sum": {"field": "x"}})", 0, 12},
  };
  for (const Case& c : cases) {
    AggregationVariants req = request(c.req);
    IntermediateMetricResult empty = IntermediateMetricResult::empty_from_req(req);
    auto e = empty.into_final_metric_result(req);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(single(*e), c.empty) << c.req;

    IntermediateMetricResult left = IntermediateMetricResult::empty_from_req(req);
    IntermediateMetricResult right = IntermediateMetricResult::empty_from_req(req);
    std::get<IntermediateStats>(left.payload).collect(4);
    std::get<IntermediateStats>(right.payload).collect(-2);
    std::get<IntermediateStats>(right.payload).collect(10);
    left.merge_fruits(right);
    auto f = left.into_final_metric_result(req);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(single(*f), c.filled) << c.req;
    EXPECT_EQ(f->get_value("ignored").value(), c.filled);
  }
}

TEST(MetricResults, StructuredResultsAndOrderingValues) {
  AggregationVariants stats_req = request(R"({"stats": {"field": "x"}})");
  IntermediateMetricResult stats = IntermediateMetricResult::empty_from_req(stats_req);
  std::get<IntermediateStats>(stats.payload).collect(3);
  auto s = stats.into_final_metric_result(stats_req);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->get_value("avg").value(), 3.0);
  EXPECT_EQ(s->get_value("count").value(), 1.0);
  EXPECT_FALSE(s->get_value("median").has_value());

  AggregationVariants ext_req = request(R"({"extended_stats": {"field": "x", "sigma": 1}})");
  IntermediateMetricResult ext = IntermediateMetricResult::empty_from_req(ext_req);
  EXPECT_EQ(std::get<IntermediateExtendedStats>(ext.payload).sigma, 2.0);
  IntermediateMetricResult ext_filled{AggregationKind::ExtendedStats,
                                      IntermediateExtendedStats::with_sigma(1)};
  for (double v : {2, 4, 4, 4, 5, 5, 7, 9})
    std::get<IntermediateExtendedStats>(ext_filled.payload).collect(v);
  ext.merge_fruits(ext_filled);  // the empty side takes sigma 1 from the other
  auto e = ext.into_final_metric_result(ext_req);
  ASSERT_TRUE(e.has_value());
  EXPECT_DOUBLE_EQ(*e->get_value("std_deviation_bounds.upper").value(), 7);

  AggregationVariants pct_req = request(R"({"percentiles": {"field": "x"}})");
  IntermediateMetricResult pct = IntermediateMetricResult::empty_from_req(pct_req);
  auto p = pct.into_final_metric_result(pct_req);
  ASSERT_TRUE(p.has_value());
  auto order = p->get_value("50");
  ASSERT_FALSE(order.has_value());
  EXPECT_EQ(order.error().to_string(), "InvalidRequest: \"percentiles can't be used to order\"");
  AggregationVariants bad_pct = request(R"({"percentiles": {"field": "x", "percents": [101]}})");
  EXPECT_FALSE(pct.into_final_metric_result(bad_pct).has_value());

  AggregationVariants card_req = request(R"({"cardinality": {"field": "x"}})");
  IntermediateMetricResult card = IntermediateMetricResult::empty_from_req(card_req);
  IntermediateMetricResult other = IntermediateMetricResult::empty_from_req(card_req);
  std::get<CardinalityCollector>(card.payload).insert_u64(1);
  std::get<CardinalityCollector>(other.payload).insert_u64(1);
  std::get<CardinalityCollector>(other.payload).insert_u64(2);
  card.merge_fruits(other);
  EXPECT_EQ(single(card.into_final_metric_result(card_req).value()), 2.0);

  EXPECT_THROW(card.merge_fruits(stats), pw::InternalFault);
}

}  // namespace
}  // namespace tessivo::aggregation
