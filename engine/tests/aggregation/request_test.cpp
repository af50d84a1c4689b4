#include "tessivo/aggregation/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessivo::aggregation {
namespace {

// The error text (with position) of reading `text` as a request level.
std::string read_error(std::string_view text) {
  auto r = parse_aggregations(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().to_string();
}

pw::json::Value json(std::string_view text) {
  auto v = pw::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : pw::json::Value{};
}

TEST(AggregationRequest, ReadsKindsPayloadsAndSubAggregations) {
  auto r = parse_aggregations(R"({
    "by_x": {"terms": {"field": "x"}, "aggs": {"avg_y": {"avg": {"field": "y", "missing": "2.5"}}}},
    "count": {"value_count": ["z"]},
    "f": {"filter": "category:a"},
    "t": {"top_hits": {"sort": [{"s": "asc"}], "size": 1, "docvalue_fields": ["d"]}},
    "p": {"percentiles": {"field": "p", "percents": [50, 99.9], "keyed": false, "extra": 1}},
    "e": {"extended_stats": {"field": "e", "sigma": 3}},
    "c": {"cardinality": {"field": "c", "missing": "n/a"}}
  })");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const Aggregations& aggs = *r;
  ASSERT_EQ(aggs.size(), 7u);
  EXPECT_EQ(aggs.at("by_x").agg.kind, AggregationKind::Terms);
  const Aggregation& avg = aggs.at("by_x").sub_aggregation.at("avg_y");
  EXPECT_EQ(avg.agg.kind, AggregationKind::Average);
  const auto& avg_req = std::get<MetricFieldRequest>(avg.agg.payload);
  EXPECT_EQ(avg_req.field, "y");
  EXPECT_EQ(avg_req.missing, 2.5);
  EXPECT_EQ(avg.agg.debug_string(), R"(Average(field: "y", missing: Some(2.5)))");

  const auto& count = std::get<MetricFieldRequest>(aggs.at("count").agg.payload);
  EXPECT_EQ(aggs.at("count").agg.kind, AggregationKind::Count);
  EXPECT_EQ(count.field, "z");
  EXPECT_FALSE(count.missing.has_value());

  const auto& p = std::get<PercentilesAggregationReq>(aggs.at("p").agg.payload);
  EXPECT_EQ(p.percents, (std::vector<double>{50, 99.9}));
  EXPECT_FALSE(p.keyed);
  EXPECT_EQ(std::get<ExtendedStatsAggregation>(aggs.at("e").agg.payload).sigma, 3.0);
  EXPECT_EQ(std::get<CardinalityAggregationReq>(aggs.at("c").agg.payload).missing,
            Key{std::string("n/a")});

  EXPECT_EQ(get_fast_field_names(aggs),
            (std::set<std::string>{"c", "d", "e", "p", "s", "x", "y", "z"}));
}

TEST(AggregationRequest, KindErrors) {
  const std::string sixteen =
      "`range`, `histogram`, `date_histogram`, `terms`, `filter`, `composite`, `avg`, "
      "`value_count`, `max`, `min`, `stats`, `extended_stats`, `sum`, `percentiles`, "
      "`top_hits`, `cardinality`";
  struct Case {
    const char* text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"a": {"average": {"field": "x"}}})",
       "unknown variant `average`, expected one of " + sixteen + " at line 1 column 16"},
      {R"({"a": {"Avg": {"field": "x"}}})",
       "unknown variant `Avg`, expected one of " + sixteen + " at line 1 column 12"},
      {R"({"a": {"avg": {"field": "x"}, "max": {"field": "x"}}})",
       "invalid value: map, expected map with a single key at line 1 column 52"},
      {R"({"a": {"aggs": {}}})",
       "invalid value: map, expected map with a single key at line 1 column 18"},
      {R"({"a": {}})", "invalid value: map, expected map with a single key at line 1 column 8"},
      {R"({"a": {"avg": 5}})",
       "invalid type: integer `5`, expected struct AverageAggregation at line 1 column 15"},
      {R"({"a": {"avg": "x"}})",
       "invalid type: string \"x\", expected struct AverageAggregation at line 1 column 17"},
      {R"({"a": {"percentiles": null}})",
       "invalid type: null, expected struct PercentilesAggregationReq at line 1 column 26"},
      {R"({"a": {"max": {"missing": 1}}})", "missing field `field` at line 1 column 28"},
      {R"({"a": {"max": {"field": "x", "field": "y"}}})",
       "duplicate field `field` at line 1 column 36"},
      {R"({"a": {"max": {"field": 3}}})",
       "invalid type: integer `3`, expected a string at line 1 column 25"},
      {R"({"a": {"avg": {"field": "x", "missing": "abc"}}})",
       "Failed to parse f64 from string: \"abc\" at line 1 column 45"},
      {R"({"a": {"extended_stats": {"field": "x", "missing": "0"}}})",
       "invalid type: string \"0\", expected f64 at line 1 column 54"},
      {R"({"a": {"percentiles": ["x"]}})",
       "invalid length 1, expected struct PercentilesAggregationReq with 4 elements at line 1 "
       "column 27"},
      {R"({"a": {"avg": ["x", 1, 2]}})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 25"},
      {R"({"a": {"percentiles": {"field": "x", "keyed": 1}}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 47"},
      {R"({"a": {"cardinality": {"field": "x", "missing": true}}})",
       "data did not match any variant of untagged enum Key at line 1 column 52"},
      {R"({"a": 5})", "invalid type: integer `5`, expected a map at line 1 column 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;

  // The kind part alone: a bare kind name has no payload, other scalars are refused.
  struct VariantCase {
    const char* text;
    const char* error;
  };
  const VariantCase variant_cases[] = {
      {R"("terms")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {"5", "invalid type: integer `5`, expected string or map at line 1 column 1"},
      {"null", "invalid type: null, expected string or map at line 1 column 4"},
  };
  for (const VariantCase& c : variant_cases) {
    auto r = aggregation_variants_from_json(json(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(AggregationRequest, PositionalAndDefaultForms) {
  auto r = parse_aggregations(R"({"p": {"percentiles": ["x", null]},
                                  "q": {"percentiles": {"field": "x"}},
                                  "e": {"extended_stats": ["x"]}})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto& p = std::get<PercentilesAggregationReq>(r->at("p").agg.payload);
  EXPECT_TRUE(p.keyed);
  EXPECT_FALSE(p.percents.has_value());
  EXPECT_EQ(p.percents_or_default(), (std::vector<double>{1, 5, 25, 50, 75, 95, 99}));
  EXPECT_TRUE(std::get<PercentilesAggregationReq>(r->at("q").agg.payload).keyed);
  const auto& e = std::get<ExtendedStatsAggregation>(r->at("e").agg.payload);
  EXPECT_EQ(e.field, "x");
  EXPECT_FALSE(e.sigma.has_value());
}

TEST(AggregationRequest, NumbersThatMayBeStrings) {
  const double kMaxU64 = static_cast<double>(std::numeric_limits<uint64_t>::max());
  struct Case {
    const char* json;
    std::optional<double> value;  // when it reads
    const char* error;            // when it fails (message without position)
  };
  const Case cases[] = {
      {"10", 10.0, nullptr},
      {"10.5", 10.5, nullptr},
      {R"("10.5")", 10.5, nullptr},
      {R"("-1e3")", -1000.0, nullptr},
      {R"("+2")", 2.0, nullptr},
      {R"("1e-400")", 0.0, nullptr},
      {"18446744073709551615", kMaxU64, nullptr},
      {R"("abc")", std::nullopt, "Failed to parse f64 from string: \"abc\""},
      {R"("")", std::nullopt, "Failed to parse f64 from string: \"\""},
      {R"("1.5x")", std::nullopt, "Failed to parse f64 from string: \"1.5x\""},
      {R"("NaN")", std::nullopt, "Value is not a valid f64 (NaN or Infinity): \"NaN\""},
      {R"("inf")", std::nullopt, "Value is not a valid f64 (NaN or Infinity): \"inf\""},
      {R"("-Infinity")", std::nullopt, "Value is not a valid f64 (NaN or Infinity): \"-Infinity\""},
      {R"("1e400")", std::nullopt, "Value is not a valid f64 (NaN or Infinity): \"1e400\""},
      {"true", std::nullopt, "invalid type: boolean `true`, expected a string or a float"},
      {"[]", std::nullopt, "invalid type: sequence, expected a string or a float"},
      {"null", std::nullopt, "invalid type: null, expected a string or a float"},
  };
  for (const Case& c : cases) {
    auto r = deserialize_f64(json(c.json));
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.value) << c.json;
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  auto none = deserialize_option_f64(json("null"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(AggregationKey, DisplayDebugAndJson) {
  struct Case {
    Key key;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {Key{std::string("a\"b")}, "a\"b", R"(Str("a\"b"))"},
      {Key{int64_t{-1}}, "-1", "I64(-1)"},
      {Key{uint64_t{1} << 63}, "9223372036854775808", "U64(9223372036854775808)"},
      {Key{1.0}, "1", "F64(1)"},
      {Key{0.5}, "0.5", "F64(0.5)"},
      {Key{1e21}, "1000000000000000000000", "F64(1000000000000000000000)"},
      {Key{-0.0}, "-0", "F64(-0)"},
      {Key{std::numeric_limits<double>::infinity()}, "inf", "F64(inf)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.key.to_string(), c.display);
    EXPECT_EQ(c.key.debug_string(), c.debug);
  }
  struct JsonCase {
    const char* json;
    Key key;
  };
  const JsonCase json_cases[] = {
      {R"("x")", Key{std::string("x")}},
      {"-3", Key{int64_t{-3}}},
      {"7", Key{int64_t{7}}},
      {"18446744073709551615", Key{std::numeric_limits<uint64_t>::max()}},
      {"2.5", Key{2.5}},
  };
  for (const JsonCase& c : json_cases) {
    auto k = Key::from_json(json(c.json));
    ASSERT_TRUE(k.has_value()) << c.json;
    EXPECT_EQ(*k, c.key) << c.json;
  }
}

TEST(AggregationKey, OrderAcrossKinds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Key> keys = {Key{uint64_t{1} << 63}, Key{0.5}, Key{int64_t{-1}},
                           Key{std::string("a")}};
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Key& a, const Key& b) { return compare_keys(a, b) < 0; });
  std::vector<std::string> shown;
  for (const Key& k : keys) shown.push_back(k.to_string());
  EXPECT_EQ(shown, (std::vector<std::string>{"a", "-1", "0.5", "9223372036854775808"}));

  const auto less = std::weak_ordering::less;
  const auto equal = std::weak_ordering::equivalent;
  const auto greater = std::weak_ordering::greater;
  struct Case {
    Key a;
    Key b;
    std::weak_ordering order;
  };
  const Case cases[] = {
      {Key{std::string("a")}, Key{std::string("ab")}, less},
      {Key{std::string("b")}, Key{std::string("ab")}, greater},
      {Key{std::string("z")}, Key{-inf}, less},
      {Key{int64_t{-1}}, Key{uint64_t{0}}, less},
      {Key{uint64_t{5}}, Key{int64_t{5}}, equal},
      {Key{uint64_t{5}}, Key{5.0}, equal},
      {Key{std::numeric_limits<int64_t>::max()}, Key{9223372036854775808.0}, less},
      {Key{std::numeric_limits<int64_t>::min()}, Key{-9223372036854775808.0}, equal},
      {Key{(uint64_t{1} << 53) + 1}, Key{9007199254740992.0}, greater},
      {Key{std::numeric_limits<uint64_t>::max()}, Key{18446744073709551616.0}, less},
      {Key{int64_t{-2}}, Key{-1.5}, less},
      {Key{int64_t{-1}}, Key{-1.5}, greater},
      {Key{nan}, Key{inf}, greater},
      {Key{nan}, Key{std::numeric_limits<uint64_t>::max()}, greater},
      {Key{nan}, Key{nan}, equal},
      {Key{-0.0}, Key{int64_t{0}}, equal},
      {Key{-0.0}, Key{0.0}, equal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_keys(c.a, c.b), c.order) << c.a.debug_string() << " " << c.b.debug_string();
    EXPECT_EQ(compare_keys(c.b, c.a), 0 <=> c.order) << c.a.debug_string();
  }
}

TEST(AggregationValues, FormatDate) {
  struct Case {
    int64_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {1'700'000'000'123'000'000, "2023-11-14T22:13:20.123Z"},
      {std::numeric_limits<int64_t>::min(), "1677-09-21T00:12:43.145224192Z"},
      {std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const Case& c : cases) {
    auto t = format_date(c.nanos);
    ASSERT_TRUE(t.has_value()) << c.nanos;
    EXPECT_EQ(*t, c.text);
  }
}

TEST(AggregationValues, SaturatingCast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    double v;
    int64_t i64;
    uint64_t u64;
    uint32_t u32;
  };
  const Case cases[] = {
      {nan, 0, 0, 0},
      {2.9, 2, 2, 2},
      {-2.9, -2, 0, 0},
      {inf, kMax, std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint32_t>::max()},
      {-inf, kMin, 0, 0},
      {9223372036854775808.0, kMax, uint64_t{1} << 63, std::numeric_limits<uint32_t>::max()},
      {-9223372036854775808.0, kMin, 0, 0},
      {4294967296.0, 4294967296, 4294967296, std::numeric_limits<uint32_t>::max()},
      {18446744073709551616.0, kMax, std::numeric_limits<uint64_t>::max(),
       std::numeric_limits<uint32_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturating_cast<int64_t>(c.v), c.i64) << c.v;
    EXPECT_EQ(saturating_cast<uint64_t>(c.v), c.u64) << c.v;
    EXPECT_EQ(saturating_cast<uint32_t>(c.v), c.u32) << c.v;
  }
}

}  // namespace
}  // namespace tessivo::aggregation
