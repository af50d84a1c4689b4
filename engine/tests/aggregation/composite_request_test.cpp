// Composite requests: sources with their defaults and errors, after-key
// texts with every member and refusal, the exact integer-float comparisons
// and the calendar buckets of date sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "tessivo/aggregation/bucket/composite.h"
#include "tessivo/aggregation/bucket/composite_heap_map.h"
#include "tessivo/aggregation/results.h"

namespace tessivo::aggregation {
namespace {

// EXPECT rather than ASSERT, because ASSERT needs a function returning void. Malformed text is
// therefore recorded as a failure with the text itself, and the caller goes on with a default
// Value.
pw::json::Value parse_json(std::string_view text) {
  auto v = pw::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : pw::json::Value{};
}

TEST(CompositeRequest, SourcesWithTheirDefaults) {
  // The sources mix the accepted spellings. The interval arrives as the string "2.5" and is read
  // as a number, a null fixed_interval counts as not given, and the last source uses the
  // positional form, where "x" is the field and "desc" the order. Its empty name is legal too.
  auto req = composite_aggregation_from_json(parse_json(R"({
    "sources": [{"t": {"terms": {"field": "tag"}}},
                {"h": {"histogram": {"field": "price", "interval": "2.5", "order": "desc",
                                     "missing_bucket": true, "missing_order": "last"}}},
                {"d": {"date_histogram": {"field": "when", "fixed_interval": null,
                                          "calendar_interval": "month"}}},
                {"": {"terms": ["x", "desc"]}}],
    "size": 7, "after": {"t": "str:a:b", "nobody": "null:"}})"));
  ASSERT_TRUE(req.has_value()) << req.error().to_string();
  // Fatal, since the lines below index sources[0] to sources[3].
  ASSERT_EQ(req->sources.size(), 4u);
  EXPECT_EQ(req->size, 7u);
  // std::get throws when the variant holds another kind of source, so these lookups also check
  // that each JSON tag chose the right type.
  const auto& t = std::get<TermCompositeAggregationSource>(req->sources[0].value);
  EXPECT_EQ(t.common.name, "t");
  EXPECT_EQ(t.common.field, "tag");
  EXPECT_EQ(t.common.order, CompositeOrder::Asc);
  EXPECT_FALSE(t.common.missing_bucket);
  EXPECT_EQ(t.common.missing_order, MissingOrder::Default);
  const auto& h = std::get<HistogramCompositeAggregationSource>(req->sources[1].value);
  EXPECT_EQ(h.interval, 2.5);
  EXPECT_EQ(h.common.order, CompositeOrder::Desc);
  EXPECT_TRUE(h.common.missing_bucket);
  EXPECT_EQ(h.common.missing_order, MissingOrder::Last);
  const auto& d = std::get<DateHistogramCompositeAggregationSource>(req->sources[2].value);
  EXPECT_EQ(d.fixed_interval, std::nullopt);
  EXPECT_EQ(d.calendar_interval, CalendarInterval::Month);
  EXPECT_EQ(req->sources[3].common().name, "");
  EXPECT_EQ(req->sources[3].common().order, CompositeOrder::Desc);
  // The kind ends at the first colon, so "str:a:b" keeps "a:b" as its value. The key "nobody"
  // matches no source and is still read without an error.
  EXPECT_EQ(req->after.at("t"), AfterKey{std::string("a:b")});
  EXPECT_EQ(req->after.at("nobody"), AfterKey{AfterKey::Null{}});
  // The names come in source order; sorted, "price" would stand before "tag".
  const std::vector<std::string_view> fields = {"tag", "price", "when", "x"};
  EXPECT_EQ(req->fast_field_names(), fields);

  // Reading accepts an empty source list and a size of 0. Both are refused later, when the
  // collector is built, as RequestsRefusedWhenTheCollectorIsBuilt checks.
  auto empty = composite_aggregation_from_json(parse_json(R"({"sources": [], "size": 0})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->sources.empty());
}

TEST(CompositeRequest, ReadingErrors) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Messages are compared whole, so a change of wording fails here. Some inputs sit on an edge:
  // 4294967296 is one more than a u32 can hold, "ASC" shows that variants are case-sensitive, and
  // a source object with two names fails with the same message as one with none.
  const Case cases[] = {
      {R"({"size": 1})", "missing field `sources`"},
      {R"({"sources": []})", "missing field `size`"},
      {R"({"sources": [], "size": 1, "size": 2})", "duplicate field `size`"},
      {R"({"sources": [{"a": {"terms": {"field": "x"}}, "b": {"terms": {"field": "y"}}}], "size": 1})",
       "An invalid argument was passed: 'each composite source must have exactly one named entry'"},
      {R"({"sources": [{}], "size": 1})",
       "An invalid argument was passed: 'each composite source must have exactly one named entry'"},
      {R"({"sources": [{"a": {"range": {}}}], "size": 1})",
       "unknown variant `range`, expected one of `terms`, `histogram`, `date_histogram`"},
      {R"({"sources": [{"a": {"terms": {}}}], "size": 1})", "missing field `field`"},
      {R"({"sources": [{"a": {"histogram": {"field": "x"}}}], "size": 1})",
       "missing field `interval`"},
      {R"({"sources": [{"a": {"terms": {"field": "x", "order": "ASC"}}}], "size": 1})",
       "unknown variant `ASC`, expected one of `asc`, `desc`"},
      {R"({"sources": [{"a": {"date_histogram": {"field": "x", "calendar_interval": "day"}}}],
           "size": 1})",
       "unknown variant `day`, expected one of `year`, `month`, `week`"},
      {R"({"sources": [], "size": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"sources": [], "size": 1, "after": {"a": 5}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"sources": [], "size": 1, "after": {"a": "bool:True"}})",
       "failed to parse bool: provided string was not `true` or `false`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = composite_aggregation_from_json(parse_json(c.json));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(CompositeRequest, AfterKeyTexts) {
  Ipv6Addr mapped{};
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 10;
  mapped[15] = 1;
  Ipv6Addr six{};
  six[0] = 0x20;
  six[1] = 0x01;
  six[2] = 0x0d;
  six[3] = 0xb8;
  six[15] = 1;
  struct Case {
    const char* text;
    // Set for a text that must be read; when it is empty the row expects a refusal, and error
    // holds the full message.
    std::optional<AfterKey> key;
    const char* error;
  };
  // The integer rows stand one step outside the range on both sides: 9223372036854775808 is too
  // large and -9223372036854775809 too small for i64. For u64 a minus sign is an invalid digit,
  // not a number that is too small. Whatever follows "null:" is ignored. The explicit int64_t and
  // uint64_t casts pick the variant member, which equality of keys depends on as much as the
  // number.
  const Case cases[] = {
      {"bool:true", AfterKey{true}, nullptr},
      {"bool:True", std::nullopt,
       "failed to parse bool: provided string was not `true` or `false`"},
      {"str:a:b", AfterKey{std::string("a:b")}, nullptr},
      {"str:", AfterKey{std::string()}, nullptr},
      {"null:", AfterKey{AfterKey::Null{}}, nullptr},
      {"null:xyz", AfterKey{AfterKey::Null{}}, nullptr},
      {"f64:2.5", AfterKey{2.5}, nullptr},
      {"f64:+1e3", AfterKey{1000.0}, nullptr},
      {"f64:inf", AfterKey{INFINITY}, nullptr},
      {"f64:NaN", std::nullopt, "NaN is not supported in after key"},
      {"f64:", std::nullopt, "failed to parse f64: cannot parse float from empty string"},
      {"f64:1.2.3", std::nullopt, "failed to parse f64: invalid float literal"},
      {"i64:-42", AfterKey{int64_t{-42}}, nullptr},
      {"i64:+7", AfterKey{int64_t{7}}, nullptr},
      {"i64:9223372036854775808", std::nullopt,
       "failed to parse i64: number too large to fit in target type"},
      {"i64:-9223372036854775809", std::nullopt,
       "failed to parse i64: number too small to fit in target type"},
      {"i64:-", std::nullopt, "failed to parse i64: invalid digit found in string"},
      {"i64:", std::nullopt, "failed to parse i64: cannot parse integer from empty string"},
      {"u64:18446744073709551615", AfterKey{~uint64_t{0}}, nullptr},
      {"u64:-1", std::nullopt, "failed to parse u64: invalid digit found in string"},
      {"dt:-1500000", AfterKey{AfterKey::DateTimeNanos{-1'500'000}}, nullptr},
      {"dt:x", std::nullopt, "failed to parse datetime: invalid digit found in string"},
      {"ip:10.0.0.1", AfterKey{mapped}, nullptr},
      {"ip:2001:db8::1", AfterKey{six}, nullptr},
      {"ip:10.0.0", std::nullopt, "failed to parse ip: invalid IP address syntax"},
      {"abc", std::nullopt, "invalid after key format"},
      {"text:abc", std::nullopt, "invalid after key type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = AfterKey::from_text(c.text);
    // Values are compared after the round trip, not texts, because several texts can give one key:
    // "null:xyz" reads as a plain null, so its suffix cannot come back.
    if (c.key) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.key);
      // The written form reads back to the same member and value.
      auto back = AfterKey::from_text(got->to_text());
      ASSERT_TRUE(back.has_value()) << got->to_text();
      EXPECT_EQ(*back, *got);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // Doubles must survive the text form bit for bit, which needs enough digits: 1.0 / 3.0 printed
  // with six digits would read back as another number. The literal 9007199254740993.0 is already
  // rounded to 9007199254740992 by the compiler, so that is the value under test.
  for (double v : {0.1, -1e-300, 1.0 / 3.0, 9007199254740993.0, 1e300}) {
    auto back = AfterKey::from_text(AfterKey{v}.to_text());
    ASSERT_TRUE(back.has_value());
    // std::get throws if the text came back as an integer, so a whole number such as 1e300 must
    // keep its f64 kind.
    EXPECT_EQ(std::get<double>(back->value), v);
  }
}

TEST(CompositeValues, ExactIntegerFloatComparison) {
  using O = std::strong_ordering;
  struct I64Case {
    int64_t a;
    double x;
    O want;
  };
  // Comparing by converting the integer to double would get some rows wrong: 9007199254740993
  // rounds to 9007199254740992.0 and INT64_MAX rounds to 2^63, so both would look equal.
  // Converting the double instead fails as well: 3.5 would lose its fraction, and -1e19 lies
  // outside int64_t, where the cast is undefined. INT64_MIN is exactly -2^63 and so really is
  // equal.
  const I64Case signed_cases[] = {
      {3, 3.5, O::less},
      {4, 3.5, O::greater},
      {3, 3.0, O::equal},
      {-3, -3.5, O::greater},
      {-4, -3.5, O::less},
      {INT64_MAX, 9223372036854775808.0, O::less},
      {INT64_MIN, -9223372036854775808.0, O::equal},
      {INT64_MIN, -1e19, O::greater},
      {9007199254740993, 9007199254740992.0, O::greater},
      {0, -0.0, O::equal},
  };
  for (const I64Case& c : signed_cases) {
    auto got = cmp_i64_f64(c.a, c.x);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.x;
  }
  struct U64Case {
    uint64_t a;
    double x;
    O want;
  };
  // Negative doubles lie below every unsigned value. The row with -0.5 matters because truncation
  // turns it into 0, which would compare equal to 0, while -0.0 really is equal. UINT64_MAX rounds
  // to 2^64 as a double but is one less.
  const U64Case unsigned_cases[] = {
      {0, -0.0, O::equal},
      {5, -1.0, O::greater},
      {0, -0.5, O::greater},
      {UINT64_MAX, 18446744073709551616.0, O::less},
      {9007199254740993u, 9007199254740992.0, O::greater},
      {2, 2.5, O::less},
      {3, 2.5, O::greater},
  };
  for (const U64Case& c : unsigned_cases) {
    auto got = cmp_u64_f64(c.a, c.x);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.x;
  }
  // std::strong_ordering has no unordered value, so a NaN has to come back as an error instead of
  // a result.
  for (auto got : {cmp_i64_f64(1, NAN), cmp_u64_f64(1, NAN)}) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "NaN comparison is not supported");
  }
}

TEST(CompositeValues, CalendarBuckets) {
  constexpr int64_t kSec = 1'000'000'000;
  struct Case {
    // A function pointer lets one table drive the week, month and year functions. Both the
    // argument and the bucket start are nanoseconds since the epoch, hence the factor kSec in the
    // rows.
    Result<int64_t> (*bucket)(int64_t);
    int64_t t;
    int64_t start;
  };
  // Instants written out by hand (seconds since the epoch).
  const Case cases[] = {
      {try_week_bucket, 0, -3 * 86'400 * kSec},                 // Thu 1970-01-01 -> Mon 1969-12-29
      {try_week_bucket, 4 * 86'400 * kSec, 4 * 86'400 * kSec},  // Mon 1970-01-05
      {try_week_bucket, -1, -3 * 86'400 * kSec},                // still that week
      {try_month_bucket, 1'709'251'199 * kSec,
       1'706'745'600 * kSec},  // 2024-02-29T23:59:59 -> 02-01
      {try_month_bucket, 1'709'251'200 * kSec, 1'709'251'200 * kSec},  // 2024-03-01
      {try_month_bucket, -1, -31 * 86'400 * kSec},                     // -> 1969-12-01
      {try_year_bucket, -1, -365 * 86'400 * kSec},                     // -> 1969-01-01
      {try_year_bucket, 1'709'251'199 * kSec, 1'704'067'200 * kSec},   // -> 2024-01-01
  };
  // The rows at -1 catch division that truncates toward zero. One nanosecond before the epoch is
  // still Wednesday 1969-12-31, so its month starts 31 days before the epoch and its year 365 days
  // before; truncation would move it to day 0 and into 1970.
  for (const Case& c : cases) {
    auto got = c.bucket(c.t);
    ASSERT_TRUE(got.has_value()) << c.t;
    EXPECT_EQ(*got, c.start) << c.t;
  }
  // The first days of the time range lie in a week, month and year that
  // start before the earliest instant: refused, never wrapped.
  for (auto* bucket : {try_week_bucket, try_month_bucket, try_year_bucket}) {
    auto got = bucket(INT64_MIN + 1);
    ASSERT_FALSE(got.has_value());
    // The kind is enough here; the message is compared in the run tests, where the same refusal
    // passes through a whole search.
    EXPECT_EQ(got.error().kind(), TessivoError::Kind::InvalidArgument);
  }
}

}  // namespace
}  // namespace tessivo::aggregation

namespace tessivo::aggregation {
namespace {

// Writes the parts in list order and counts them in size, which is the number of parts that take
// part in the key. The list must not be longer than the parts array.
CompositeKeyParts key_of(std::initializer_list<InternalValueRepr> parts) {
  CompositeKeyParts k;
  for (const InternalValueRepr& p : parts) k.parts[k.size++] = p;
  return k;
}

// Records the documents the cache hands down, per bucket id.
class RecordingCollector final : public SegmentAggregationCollector {
 public:
  // Borrowed, not owned. The map must outlive the collector, so the test declares it before the
  // cache that owns the collector.
  std::map<uint32_t, std::vector<uint32_t>>* seen;
  explicit RecordingCollector(std::map<uint32_t, std::vector<uint32_t>>* s) : seen(s) {}
  std::string debug_string() const override { return "RecordingCollector"; }
  Result<void> add_intermediate_aggregation_result(const AggregationsSegmentCtx&,
                                                   IntermediateAggregationResults&,
                                                   uint32_t) override {
    return {};
  }
  Result<void> collect(uint32_t bucket, std::span<const uint32_t> docs,
                       AggregationsSegmentCtx&) override {
    (*seen)[bucket].insert((*seen)[bucket].end(), docs.begin(), docs.end());
    return {};
  }
  Result<void> prepare_max_bucket(uint32_t, AggregationsSegmentCtx&) override { return {}; }
  Result<void> flush(AggregationsSegmentCtx&) override { return {}; }
};

// Limit 2, values 5, 3, 7, 3, 1. 5 takes id 0 and 3 takes id 1; 7 is above the greatest held key
// and is refused; the second 3 raises its count to 2; 1 evicts 5 and takes id 2. Counts stay
// complete because the greatest held key can only fall once the map is full, so a key refused or
// evicted once is never let in again with part of its documents missing.
TEST(CompositeHeapMap, KeepsTheSmallestKeysWithCompleteCounts) {
  auto map = CompositeHeapMap::try_new(1);
  ASSERT_TRUE(map.has_value());
  std::map<uint32_t, std::vector<uint32_t>> routed;
  CachedSubAggs<HighCardSubAggCache> cache(std::make_unique<RecordingCollector>(&routed));
  BucketIdProvider ids;
  const uint64_t values[] = {5, 3, 7, 3, 1};
  for (uint32_t doc = 0; doc < 5; ++doc)
    ASSERT_TRUE(map->collect_bucket_with_limit(doc, 2, key_of({{1, values[doc]}}), &cache, ids));
  // Collected into a std::map so that the comparison does not depend on the order in which drain
  // hands out the entries.
  std::map<uint64_t, std::pair<uint32_t, uint32_t>> got;
  for (const auto& [key, counter] : map->drain())
    got[key.parts[0].encoded_value] = {counter.count, counter.bucket_id};
  const std::map<uint64_t, std::pair<uint32_t, uint32_t>> want = {{1, {1, 2}}, {3, {2, 1}}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(map->size(), 0u);
  // The refused 7 took no id and cached nothing; the evicted 5 keeps what
  // it was routed.
  AggregationsSegmentCtx ctx{AggregationLimitsGuard()};
  // Hands the documents still held in the cache to the recording collector; routed is read only
  // after this.
  ASSERT_TRUE(cache.flush(ctx));
  const std::map<uint32_t, std::vector<uint32_t>> want_routed = {{0, {0}}, {1, {1, 3}}, {2, {4}}};
  EXPECT_EQ(routed, want_routed);
}

TEST(CompositeHeapMap, OrdersKeysPartByPartAndChecksItsDimension) {
  auto map = CompositeHeapMap::try_new(2);
  ASSERT_TRUE(map.has_value());
  BucketIdProvider ids;
  // Missing (sort key 0) before present values, then the values.
  const CompositeKeyParts keys[] = {key_of({{1, 9}, {1, 1}}), key_of({{0, 0}, {1, 5}}),
                                    key_of({{1, 2}, {255, 0}}), key_of({{1, 2}, {1, 7}}),
                                    key_of({{1, 9}, {0, 0}})};
  // With a limit of 3, the first three keys fill the map. keys[3] beats keys[0] in the first part,
  // 2 against 9, and evicts it. keys[4] starts with 9 as well and is refused, although its second
  // part is missing and sorts first. The null pointer stands for an aggregation without
  // sub-aggregations.
  for (uint32_t doc = 0; doc < 5; ++doc)
    ASSERT_TRUE(map->collect_bucket_with_limit(doc, 3, keys[doc], nullptr, ids));
  std::vector<CompositeKeyParts> held;
  for (const auto& [key, counter] : map->drain()) held.push_back(key);
  std::ranges::sort(held);
  // keys[3] and keys[2] tie on their first part. The second part decides by sort key before value:
  // 1 comes before 255, so a missing part can also be placed after the present ones.
  const std::vector<CompositeKeyParts> want = {keys[1], keys[3], keys[2]};
  EXPECT_EQ(held, want);
  EXPECT_GT(map->memory_consumption(), 0u);

  // The values next to the valid range 1 to 16 on either side; the check after the loop shows that
  // 16 itself is accepted.
  for (size_t dim : {size_t{0}, size_t{17}}) {
    auto bad = CompositeHeapMap::try_new(dim);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), dim == 0
                                      ? "DynArrayHeapMap dimension must be at least 1"
                                      : "DynArrayHeapMap supports maximum 16 dimensions, got 17");
  }
  EXPECT_TRUE(CompositeHeapMap::try_new(16).has_value());
}

}  // namespace
}  // namespace tessivo::aggregation
