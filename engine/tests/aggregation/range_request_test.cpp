// Range requests: JSON reading with its errors, the completion of the
// requested intervals over the value space (gaps, touching and unordered
// ranges, overlaps, reversed and empty lists), bound codes by column type
// and the key texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tessivo/aggregation/bucket/range.h"

namespace tessivo::aggregation {
namespace {

constexpr uint64_t kOpen = ~uint64_t{0};

pw::json::Value parse_json(std::string_view text) {
  auto v = pw::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : pw::json::Value{};
}

std::vector<RangeAggregationRange> ranges_of(std::string_view json) {
  auto req = range_aggregation_from_json(
      parse_json(fmt::format(R"({{"field": "x", "ranges": {}}})", json)));
  EXPECT_TRUE(req.has_value()) << req.error().to_string();
  return req ? req->ranges : std::vector<RangeAggregationRange>{};
}

TEST(RangeRequest, ReadsRangesAndRefusesMalformedOnes) {
  auto req = range_aggregation_from_json(parse_json(
      R"({"field": "p", "ranges": [{"to": 10}, {"key": "mid", "from": "10.5", "to": null},
          [null, 1, 2]], "keyed": true, "extra": 0})"));
  ASSERT_TRUE(req.has_value()) << req.error().to_string();
  EXPECT_EQ(req->field, "p");
  EXPECT_TRUE(req->keyed);
  ASSERT_EQ(req->ranges.size(), 3u);
  EXPECT_EQ(req->ranges[0].to, 10.0);
  EXPECT_EQ(req->ranges[0].from, std::nullopt);
  EXPECT_EQ(req->ranges[1].key, "mid");
  EXPECT_EQ(req->ranges[1].from, 10.5);
  EXPECT_EQ(req->ranges[1].to, std::nullopt);
  EXPECT_EQ(req->ranges[2].from, 1.0);
  EXPECT_EQ(req->ranges[2].to, 2.0);

  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"field": "p"})", "missing field `ranges`"},
      {R"({"ranges": []})", "missing field `field`"},
      {R"({"field": "p", "ranges": [], "ranges": []})", "duplicate field `ranges`"},
      {R"({"field": "p", "ranges": [], "keyed": null})", "invalid type: null, expected a boolean"},
      {R"({"field": "p", "ranges": [{"from": true}]})",
       "invalid type: boolean `true`, expected a string or a float"},
      {R"({"field": "p", "ranges": [5]})",
       "invalid type: integer `5`, expected struct RangeAggregationRange"},
      {R"("p")", "invalid type: string \"p\", expected struct RangeAggregation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = range_aggregation_from_json(parse_json(c.json));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(RangeRequest, BoundCodesByColumnType) {
  struct Case {
    double bound;
    ColumnType type;
    uint64_t code;
  };
  // Codes written out by hand: signed values with the sign bit flipped,
  // unsigned ones as they are, floats by their bits (sign bit set for
  // positives, all bits inverted for negatives).
  const Case cases[] = {
      {10, ColumnType::I64, 9223372036854775818u},
      {-5, ColumnType::I64, 9223372036854775803u},
      {-5.9, ColumnType::DateTime, 9223372036854775803u},
      {1e300, ColumnType::I64, kOpen},
      {10.7, ColumnType::U64, 10},
      {-3, ColumnType::U64, 0},
      {1, ColumnType::Bool, 1},
      {0.5, ColumnType::F64, 0xBFE0000000000000u},
      {-2.0, ColumnType::F64, 0x3FFFFFFFFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    auto code = bound_to_code(c.bound, c.type);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.code);
  }
  auto text = bound_to_code(1, ColumnType::Str);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().text(), "invalid field type");
}

struct CompletionCase {
  const char* ranges;
  ColumnType type;
  std::vector<std::string> keys;  // the completed intervals' texts, in order
};

TEST(RangeRequest, CompletionCoversTheValueSpace) {
  const CompletionCase cases[] = {
      {R"([{"to": 10}, {"from": 20, "to": 30}])",
       ColumnType::I64,
       {"*-10", "10-20", "20-30", "30-*"}},
      {R"([{"from": 10}])", ColumnType::I64, {"*-10", "10-*"}},
      {R"([{"from": 10, "to": 20}, {"from": 20, "to": 30}])",
       ColumnType::I64,
       {"*-10", "10-20", "20-30", "30-*"}},
      {R"([{"from": 20, "to": 30}, {"from": 10, "to": 20}])",
       ColumnType::I64,
       {"*-10", "10-20", "20-30", "30-*"}},
      {R"([{"from": -5, "to": 10}])", ColumnType::I64, {"*--5", "-5-10", "10-*"}},
      {R"([{"from": 0.5}])", ColumnType::F64, {"*-0.5", "0.5-*"}},
      {R"([{"from": 0, "to": 100}])", ColumnType::U64, {"*-100", "100-*"}},
      {R"([{}])", ColumnType::Str, {"*-*"}},
      {R"([])", ColumnType::I64, {"*-*"}},
      {R"([{"from": 10, "to": 10}, {"from": 10, "to": 20}])",
       ColumnType::I64,
       {"*-10", "10-10", "10-20", "20-*"}},
      {R"([{"from": 0, "to": 3600000000000}])",
       ColumnType::DateTime,
       {"*-1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z-1970-01-01T01:00:00Z",
        "1970-01-01T01:00:00Z-*"}},
  };
  for (const CompletionCase& c : cases) {
    SCOPED_TRACE(c.ranges);
    auto done = extend_validate_ranges(ranges_of(c.ranges), c.type);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    std::vector<std::string> keys;
    for (size_t i = 0; i < done->size(); ++i) {
      const CodeRange r = (*done)[i].range;
      if (i == 0) {
        EXPECT_EQ(r.start, 0u);
      }
      if (i + 1 < done->size()) {
        EXPECT_EQ(r.end, (*done)[i + 1].range.start);
      }
      auto text = range_to_string(r, c.type);
      ASSERT_TRUE(text.has_value());
      keys.push_back(*text);
    }
    EXPECT_EQ(done->back().range.end, kOpen);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(RangeRequest, RefusedRanges) {
  struct Case {
    const char* ranges;
    ColumnType type;
    const char* message;
  };
  const Case cases[] = {
      {R"([{"from": 0, "to": 10}, {"from": 5, "to": 20}])", ColumnType::U64,
       "Overlapping ranges not supported range InternalRangeAggregationRange { key: None, range: "
       "0..10 }, range+1 InternalRangeAggregationRange { key: None, range: 5..20 }"},
      {R"([{"key": "a", "to": 10}, {"key": "b", "from": 5}])", ColumnType::I64,
       "Overlapping ranges not supported range InternalRangeAggregationRange { key: Some(\"a\"), "
       "range: 0..9223372036854775818 }, range+1 InternalRangeAggregationRange { key: "
       "Some(\"b\"), range: 9223372036854775813..18446744073709551615 }"},
      {R"([{"from": 30, "to": 20}])", ColumnType::I64, "range from must not be greater than to"},
      {R"([{"from": 1}])", ColumnType::Str, "invalid field type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ranges);
    auto done = extend_validate_ranges(ranges_of(c.ranges), c.type);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind(), TessivoError::Kind::InvalidArgument);
    EXPECT_EQ(done.error().text(), c.message);
  }
}

}  // namespace
}  // namespace tessivo::aggregation
