// The terms aggregation: bucket orders and the terms payload as read from
// JSON, the four term maps, the segment term collector (map choice,
// per-segment cut, key forms, missing values, include/exclude, memory)
// and runs over seeded documents in several segments with deletions
// checked against counts made from the documents themselves.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "aggregation/agg_fixtures.h"
#include "query/doc_index_support.h"
#include "query/query_test_support.h"
#include "tessivo/aggregation/aggregation_collector.h"
#include "tessivo/aggregation/bucket/term_maps.h"
#include "tessivo/aggregation/bucket/terms_request.h"
#include "tessivo/query/simple_queries.h"

namespace tessivo::aggregation {
namespace {

using agg_testing::request;
using agg_testing::run;

// Bad JSON is recorded as a failure and gives a default value, so the caller can go on without
// checking a result.
pw::json::Value parse(std::string_view text) {
  auto v = pw::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : pw::json::Value{};
}

TEST(BucketOrder, DecodesTheOrderForms) {
  struct Ok {
    std::string_view json;
    CustomOrder want;
  };
  // An order is a one-pair map, bare or inside an array of one, and the direction is a string or a
  // one-key map with null. "_term" gets no special meaning: it is kept as the name of a
  // sub-aggregation.
  const Ok oks[] = {
      {R"({"_count": "asc"})", {OrderTarget{OrderTarget::Count{}}, Order::Asc}},
      {R"([{"_count": "desc"}])", {OrderTarget{OrderTarget::Count{}}, Order::Desc}},
      {R"({"_key": {"desc": null}})", {OrderTarget{OrderTarget::Key{}}, Order::Desc}},
      {R"({"_term": "asc"})", {OrderTarget{std::string("_term")}, Order::Asc}},
      {R"({"stats.max": "desc"})", {OrderTarget{std::string("stats.max")}, Order::Desc}},
  };
  for (const Ok& c : oks) {
    auto got = custom_order_from_json(parse(c.json));
    ASSERT_TRUE(got.has_value()) << c.json << " " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.json;
  }
  struct Bad {
    std::string_view json, message;
  };
  // Messages are compared in full, including the quoted input. That input is printed with its keys
  // sorted: the second case writes "_key" first, yet its message starts with "_count".
  const Bad bads[] = {
      {R"({"_count": "asc", "_key": "desc"})",
       R"(expected exactly one key-value pair in the order map, but got {"_count":"asc","_key":"desc"})"},
      {R"([{"_key": "desc", "_count": "asc"}])",
       R"(expected exactly one key-value pair in the order map, but got {"_count":"asc","_key":"desc"})"},
      {"[]", "unexpected empty array in order, but got []"},
      {R"([{"_key": "asc"}, {"_count": "asc"}])",
       R"(only one sort order supported currently, but got [{"_key":"asc"},{"_count":"asc"}])"},
      {R"(["desc"])", R"(expected object as sort order, but got "desc")"},
      {R"("desc")", R"(unexpected type, expected an object or array, but got "desc")"},
      {"5", "unexpected type, expected an object or array, but got 5"},
      {R"({"_count": "up"})", "unknown variant `up`, expected one of `asc`, `desc`"},
      {R"({"_count": 1})", "invalid type: integer `1`, expected string or map"},
      {R"({"_count": {}})", "invalid value: map, expected map with a single key"},
  };
  for (const Bad& c : bads) {
    auto got = custom_order_from_json(parse(c.json));
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().message, c.message) << c.json;
  }
}

TEST(BucketOrder, TargetsAndPaths) {
  // Turning text into a target and back must lose nothing. "_KEY" shows that matching is
  // case-sensitive, since it would come back as "_key" if it were taken for the key target.
  for (std::string_view text : {"_key", "_count", "avg", "", "_KEY", "a.b.c"})
    EXPECT_EQ(OrderTarget::from(text).to_string(), text);
  EXPECT_EQ(OrderTarget::from("x").debug_string(), R"(SubAggregation("x"))");
  EXPECT_EQ(CustomOrder{}.debug_string(), "CustomOrder { target: Count, order: Desc }");
  using P = std::pair<std::string_view, std::string_view>;
  // The split is at the first dot only, so "a.b.c" gives "a" and "b.c". Without a dot, or with
  // nothing after it, the property is empty.
  EXPECT_EQ(get_agg_name_and_property("avg"), P("avg", ""));
  EXPECT_EQ(get_agg_name_and_property("stats.max"), P("stats", "max"));
  EXPECT_EQ(get_agg_name_and_property("a.b.c"), P("a", "b.c"));
  EXPECT_EQ(get_agg_name_and_property(".x"), P("", "x"));
  EXPECT_EQ(get_agg_name_and_property("x."), P("x", ""));
}

TEST(TermsRequest, DefaultsAndForms) {
  struct Case {
    std::string_view json;
    uint32_t size, segment_size;
    uint64_t min_doc_count;
    bool show_error;
  };
  // The segment size defaults to ten times size and is never below size: 3 gives 30, while 20 with
  // a shard_size of 5 gives 20. The product saturates, so 500000000 ends at 4294967295 instead of
  // wrapping. The error figure is shown by default only for descending count order. The array form
  // is positional: field, size, segment size, show error.
  const Case cases[] = {
      {R"({"field": "x"})", 10, 100, 1, true},
      {R"({"field": "x", "size": null})", 10, 100, 1, true},
      {R"({"field": "x", "size": 3})", 3, 30, 1, true},
      {R"({"field": "x", "size": 20, "shard_size": 5})", 20, 20, 1, true},
      {R"({"field": "x", "size": 50, "segment_size": 20})", 50, 50, 1, true},
      {R"({"field": "x", "split_size": 7, "size": 2})", 2, 7, 1, true},
      {R"({"field": "x", "order": {"_key": "asc"}})", 10, 100, 1, false},
      {R"({"field": "x", "order": {"_key": "desc"}, "show_term_doc_count_error": true})", 10, 100,
       1, true},
      {R"({"field": "x", "order": {"_count": "asc"}, "min_doc_count": 0})", 10, 100, 0, false},
      {R"({"field": "x", "size": 500000000})", 500000000, 4294967295u, 1, true},
      {R"(["x", 4, null, false])", 4, 40, 1, false},
  };
  for (const Case& c : cases) {
    auto req = terms_aggregation_from_json(parse(c.json));
    ASSERT_TRUE(req.has_value()) << c.json << " " << req.error().to_string();
    // The request keeps what was written, and the internal form resolves the defaults. The
    // expected numbers are those of the internal form.
    const auto internal = TermsAggregationInternal::from_req(*req);
    EXPECT_EQ(internal.field, "x");
    EXPECT_EQ(internal.size, c.size) << c.json;
    EXPECT_EQ(internal.segment_size, c.segment_size) << c.json;
    EXPECT_EQ(internal.min_doc_count, c.min_doc_count) << c.json;
    EXPECT_EQ(internal.show_term_doc_count_error, c.show_error) << c.json;
    EXPECT_EQ(internal.missing, std::nullopt);
  }
  auto filters = terms_aggregation_from_json(
      parse(R"({"field": "x", "include": "t.*", "exclude": ["a", "b"], "missing": "NA"})"));
  ASSERT_TRUE(filters.has_value());
  // A string is taken as a regex and an array as a list of exact terms, so the two forms must
  // decode to different alternatives.
  EXPECT_EQ(filters->include, (IncludeExcludeParam{IncludeExcludeParam::Regex{"t.*"}}));
  EXPECT_EQ(filters->exclude, (IncludeExcludeParam{std::vector<std::string>{"a", "b"}}));
  EXPECT_EQ(filters->missing, (Key{std::string("NA")}));
  // A request without an order falls back to the default one, by count with the largest first.
  EXPECT_EQ(TermsAggregationInternal::from_req(*filters).order, CustomOrder{});
}

TEST(TermsRequest, RefusedPayloads) {
  struct Case {
    std::string_view json, message;
  };
  // split_size is another spelling of segment_size, so giving both is a duplicate and is reported
  // under the main name. 4294967296 is one past the largest u32 and is refused, not cut down.
  const Case cases[] = {
      {R"({"field": "x", "split_size": 1, "segment_size": 2})", "duplicate field `segment_size`"},
      {R"({"field": "x", "size": 1, "size": 2})", "duplicate field `size`"},
      {R"({"size": 1})", "missing field `field`"},
      {R"({"field": "x", "order": {"_count": "asc", "_key": "desc"}})",
       R"(expected exactly one key-value pair in the order map, but got {"_count":"asc","_key":"desc"})"},
      {R"({"field": "x", "include": 5})",
       "invalid type: integer `5`, expected a string (regex) or an array of strings"},
      {R"({"field": "x", "include": ["a", 5]})", "invalid type: integer `5`, expected a string"},
      {R"({"field": "x", "size": 1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"field": "x", "size": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"true", "invalid type: boolean `true`, expected struct TermsAggregation"},
  };
  for (const Case& c : cases) {
    auto req = terms_aggregation_from_json(parse(c.json));
    ASSERT_FALSE(req.has_value()) << c.json;
    EXPECT_EQ(req.error().message, c.message) << c.json;
  }
  // Read with the rest of the request tree.
  auto tree = parse_aggregations(R"({"t": {"terms": {"field": "x", "size": -1}}})");
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().message, "invalid value: integer `-1`, expected u32");
}

TEST(TermMaps, PagedMapPagesAndOrder) {
  BucketIdProvider ids;
  // The argument is the largest term id, not a number of terms, and a page covers 1024 ids. Ids 0
  // to 1023 fit one page, while 1024 needs a second.
  EXPECT_EQ(PagedTermMap(1023, ids).num_slots(), 1u);
  EXPECT_EQ(PagedTermMap(1024, ids).num_slots(), 2u);
  PagedTermMap map(2048, ids);
  const uint64_t empty = map.memory_consumption();
  // A largest id of 2048 needs three page slots of 8 bytes. No page exists yet, so the slots are
  // the whole cost.
  EXPECT_EQ(empty, 3u * 8);
  // Bucket ids follow first sight, not term order: 1029 comes first and gets 0, although 5 is the
  // smaller term.
  EXPECT_EQ(map.term_entry(1029, ids), 0u);
  EXPECT_EQ(map.memory_consumption(), empty + 8320);
  EXPECT_EQ(map.term_entry(1029, ids), 0u);  // same id, count 2
  EXPECT_EQ(map.term_entry(5, ids), 1u);
  EXPECT_EQ(map.term_entry(1030, ids), 2u);
  // Terms 1029 and 1030 share the second page and 5 opens the first, so three terms cost two
  // pages. Memory grows with the pages touched, not with the terms.
  EXPECT_EQ(map.memory_consumption(), empty + 2 * 8320);
  // Entries read as term, then count and bucket id. They come out by ascending term whatever the
  // order of arrival.
  EXPECT_EQ(std::move(map).into_vec(),
            (TermBucketList{{5, {1, 1}}, {1029, {2, 0}}, {1030, {1, 2}}}));
  EXPECT_EQ(ids.issued(), 3u);
}

TEST(TermMaps, DenseAndHashMaps) {
  BucketIdProvider ids;
  // Uses up ids 0 to 4, so that the next map's ids can't be mistaken for its term ids.
  for (int i = 0; i < 5; ++i) ids.next_bucket_id();
  VecTermBuckets dense(3, ids);
  // This map's argument is a number of terms, and it takes one bucket id for each at once: 5, 6
  // and 7 here. Term t then simply has bucket 5 + t, and term_entry draws no further ids.
  EXPECT_EQ(ids.issued(), 8u);
  EXPECT_EQ(dense.term_entry(2, ids), 7u);
  EXPECT_EQ(dense.term_entry(0, ids), 5u);
  EXPECT_EQ(dense.term_entry(2, ids), 7u);
  EXPECT_EQ(dense.memory_consumption(), 3u * 8);
  // Term 1 owns bucket 6 but was never seen, so it is dropped from the list.
  EXPECT_EQ(std::move(dense).into_vec(), (TermBucketList{{0, {1, 5}}, {2, {2, 7}}}));

  VecTermBucketsNoAgg counts(4, ids);
  // With no sub-aggregation there is nothing to address by bucket. The map returns 0 for all
  // terms, keeps only a 4-byte count per term, and leaves the id provider untouched, as the issued
  // count of 8 confirms.
  for (uint64_t t : {1, 3, 1, 1}) EXPECT_EQ(counts.term_entry(t, ids), 0u);
  EXPECT_EQ(counts.memory_consumption(), 4u * 4);
  EXPECT_EQ(std::move(counts).into_vec(), (TermBucketList{{1, {3, 0}}, {3, {1, 0}}}));
  EXPECT_EQ(ids.issued(), 8u);
  EXPECT_TRUE(VecTermBucketsNoAgg(4, ids).into_vec().empty());

  HashMapTermBuckets hash(0, ids);
  EXPECT_EQ(hash.memory_consumption(), 0u);
  // The hash map draws an id only when a term is new, so 8 and 9 follow on from the dense map's
  // range. The repeated term gets its 8 back.
  EXPECT_EQ(hash.term_entry(1u << 30, ids), 8u);
  EXPECT_EQ(hash.term_entry(7, ids), 9u);
  EXPECT_EQ(hash.term_entry(1u << 30, ids), 8u);
  // The table's capacity is its own affair, so the test asks only for room for two entries and a
  // whole multiple of the slot size of 17 bytes.
  EXPECT_GE(hash.memory_consumption(), 2u * 17);
  EXPECT_EQ(hash.memory_consumption() % 17, 0u);
  TermBucketList got = std::move(hash).into_vec();
  // The hash map promises no order, so the list is sorted by term before it is compared.
  std::ranges::sort(got, {}, [](const auto& e) { return e.first; });
  EXPECT_EQ(got, (TermBucketList{{7, {1, 9}}, {1u << 30, {2, 8}}}));
}

// Checks the kind and the start of the text only, which leaves the rest of the message free to
// change.
bool aggregation_error_starting(const TessivoError& e, std::string_view prefix) {
  return e.kind() == TessivoError::Kind::AggregationError && e.to_string().starts_with(prefix);
}

// Stops before the final conversion. The segment cut, its error and its remainder can be seen here
// before the cut to `size` is applied.
Result<IntermediateAggregationResults> run_distributed(const Index& index, std::string_view json) {
  return query_testing::searcher_of(index).search(
      AllQuery(), DistributedAggregationCollector(request(json), AggregationLimitsGuard()));
}

// Returns a reference into r, so r must stay alive while it is used. A missing name or another
// bucket type throws, which fails the test.
const TermsBucketResult& terms_of(const AggregationResults& r, const std::string& name) {
  return std::get<TermsBucketResult>(r.results.at(name).bucket().payload);
}

// One segment of documents with one u64 value each.
Index u64_index(const std::vector<uint64_t>& values) {
  SchemaBuilder b = Schema::builder();
  // The field has to be fast, as the aggregation reads its values from the column.
  const Field v = b.add_field(FieldEntry::new_u64("v", NumericOptions{.fast = true}));
  std::vector<query_testing::DocSegment> plan(1);
  for (uint64_t x : values) {
    CompactDoc d;
    d.add_u64(v, x);
    plan[0].docs.push_back(std::move(d));
  }
  return query_testing::index_of_docs(b.build(), std::move(plan));
}

TEST(SegmentTermCollector, MapKindFollowsTheLargestTermId) {
  struct Case {
    uint64_t largest;
    std::string_view json, map;
  };
  // The values sit on both sides of the limits: up to 99 the map is dense, from 100 it is paged,
  // and from 8,000,000 it is hashed. A sub-aggregation needs bucket ids, so it rules out the map
  // that only counts. A terms aggregation nested in another gets the hash map even for a largest
  // id of 3.
  const Case cases[] = {
      {99, R"({"t": {"terms": {"field": "v"}}})", "VecTermBucketsNoAgg"},
      {99, R"({"t": {"terms": {"field": "v"}, "aggs": {"m": {"max": {"field": "v"}}}}})",
       "VecTermBuckets"},
      {100, R"({"t": {"terms": {"field": "v"}}})", "PagedTermMap"},
      {7'999'999, R"({"t": {"terms": {"field": "v"}}})", "PagedTermMap"},
      {8'000'000, R"({"t": {"terms": {"field": "v"}}})", "HashMapTermBuckets"},
      {3, R"({"t": {"terms": {"field": "v"}, "aggs": {"n": {"terms": {"field": "v"}}}}})",
       "HashMapTermBuckets"},
  };
  for (const Case& c : cases) {
    // Two documents are enough, because the choice depends on the largest value and not on how
    // many there are.
    const Index index = u64_index({0, c.largest});
    const Searcher searcher = query_testing::searcher_of(index);
    auto collector = AggregationSegmentCollector::from_agg_req_and_reader(
        request(c.json), searcher.segment_readers().at(0), AggregationLimitsGuard());
    ASSERT_TRUE(collector.has_value()) << collector.error().to_string();
    // The nested case names its outer map first; the inner one is the last.
    auto tree = parse_aggregations(c.json);
    AggregationsSegmentCtx ctx{AggregationLimitsGuard()};
    // Builds the collectors a second time, directly from the tree, because their debug string is
    // where the chosen map shows.
    auto built = build_segment_agg_collectors(*tree, searcher.segment_readers().at(0), ctx);
    ASSERT_TRUE(built.has_value());
    const std::string debug = (*built)->debug_string();
    const size_t last = debug.rfind("map: ");
    ASSERT_NE(last, std::string::npos) << debug;
    // The 5 skips the length of "map: ", and only as many characters as the expected name has are
    // compared, since more text may follow.
    EXPECT_EQ(debug.substr(last + 5, c.map.size()), c.map) << c.largest << " " << debug;
  }
}

TEST(SegmentTermCollector, PerSegmentCutKeepsTheBestAndCountsTheRest) {
  // Term t appears 6 - t times, so terms 1 to 5 have counts 5, 4, 3, 2 and 1, fifteen documents in
  // all.
  std::vector<uint64_t> values;
  for (uint64_t term = 1; term <= 5; ++term)
    for (uint64_t n = 0; n < 6 - term; ++n) values.push_back(term);  // term 1 five times, ...
  const Index index = u64_index(values);
  struct Case {
    std::string_view json;
    std::set<int64_t> kept;
    uint64_t error, other;
  };
  // The error is the count of the first term cut, and the remainder is the sum of all that were
  // cut. The first case drops 3, 4 and 5: error 3, remainder 3 + 2 + 1 = 6. The last, ordered by
  // key downward, keeps 5 and 4 and drops 3 first: error 3, although term 1 has count 5, and
  // remainder 3 + 4 + 5 = 12. The third keeps all five despite size 2, as its segment size
  // defaults to 20.
  const Case cases[] = {
      {R"({"t": {"terms": {"field": "v", "size": 2, "segment_size": 2}}})", {1, 2}, 3, 6},
      {R"({"t": {"terms": {"field": "v", "size": 5, "segment_size": 5}}})", {1, 2, 3, 4, 5}, 0, 0},
      {R"({"t": {"terms": {"field": "v", "size": 2, "order": {"_key": "desc"}}}})",
       {1, 2, 3, 4, 5},
       0,
       0},
      {R"({"t": {"terms": {"field": "v", "size": 1, "segment_size": 2, "order": {"_key": "desc"}}}})",
       {5, 4},
       3,
       12},
  };
  for (const Case& c : cases) {
    auto r = run_distributed(index, c.json);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const auto* got = r->get_result("t");
    ASSERT_NE(got, nullptr);
    const auto& terms = std::get<IntermediateTermBucketResult>(
        std::get<IntermediateBucketResult>(got->value).payload);
    std::set<int64_t> kept;
    for (const auto& [key, entry] : terms.entries) {
      const uint64_t term = std::get<uint64_t>(key.value);
      EXPECT_EQ(entry.doc_count, 6 - term);
      kept.insert(static_cast<int64_t>(term));
    }
    EXPECT_EQ(kept, c.kept) << c.json;
    EXPECT_EQ(terms.doc_count_error, c.error) << c.json;
    EXPECT_EQ(terms.other_doc_count, c.other) << c.json;
  }
}

TEST(SegmentTermCollector, FirstPageIsChargedAsItIsMade) {
  const Index index = u64_index({500, 600, 500});
  const std::string json = R"({"t": {"terms": {"field": "v"}}})";
  // 500 and 600 lie in the same page, so the request data and one page are all that is charged. A
  // limit equal to the need passes and one byte less fails, which pins the sum down exactly.
  const uint64_t needed = sizeof(TermsAggReqData) + PagedTermMap::kPageBytes;
  auto fits = run(index, json, AggregationLimitsGuard(needed));
  ASSERT_TRUE(fits.has_value()) << fits.error().to_string();
  EXPECT_EQ(terms_of(*fits, "t").buckets.size(), 2u);
  auto over = run(index, json, AggregationLimitsGuard(needed - 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(aggregation_error_starting(over.error(),
                                         "Aborting aggregation because memory limit was exceeded"))
      << over.error().to_string();
}

TEST(SegmentTermCollector, KeysByColumnType) {
  SchemaBuilder b = Schema::builder();
  const Field f = b.add_field(FieldEntry::new_f64("f", NumericOptions{.fast = true}));
  const Field flag = b.add_field(FieldEntry::new_bool("flag", NumericOptions{.fast = true}));
  const Field i = b.add_field(FieldEntry::new_i64("i", NumericOptions{.fast = true}));
  const Field when = b.add_field(FieldEntry::new_date(
      "when", DateOptions{.fast = true, .precision = DateTimePrecision::Nanoseconds}));
  const Field blob = b.add_field(FieldEntry::new_bytes("blob", BytesOptions{.fast = true}));
  std::vector<query_testing::DocSegment> plan(1);
  // One value for each way a float can become a key: a whole number, negative zero, 2^63 which is
  // too large for i64, a fraction, and NaN.
  const double floats[] = {3.0, -0.0, 9223372036854775808.0, 1.5, std::nan("")};
  for (size_t k = 0; k < 5; ++k) {
    CompactDoc d;
    d.add_f64(f, floats[k]);
    // True for documents 0, 2 and 4, which gives the counts of 3 true and 2 false.
    d.add_bool(flag, k % 2 == 0);
    d.add_i64(i, -7);
    d.add_date(when, DateTime::from_timestamp_nanos(1'500'000'000));
    d.add_bytes(blob, std::vector<uint8_t>{1, 2});
    plan[0].docs.push_back(std::move(d));
  }
  const Index index = query_testing::index_of_docs(b.build(), std::move(plan));
  auto r = run(index, R"({"f": {"terms": {"field": "f", "order": {"_key": "asc"}}},
                          "flag": {"terms": {"field": "flag", "order": {"_key": "asc"}}},
                          "i": {"terms": {"field": "i"}},
                          "when": {"terms": {"field": "when"}}})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  std::vector<std::string> keys;
  for (const BucketEntry& e : terms_of(*r, "f").buckets) keys.push_back(e.key.debug_string());
  // Whole floats turn into integer keys, in i64 where they fit and in u64 for 2^63, and negative
  // zero becomes plain 0. Only 1.5 and NaN stay floats, and NaN sorts after all numbers.
  EXPECT_EQ(keys, (std::vector<std::string>{"I64(0)", "F64(1.5)", "I64(3)",
                                            "U64(9223372036854775808)", "F64(NaN)"}));
  const auto& flags = terms_of(*r, "flag").buckets;
  ASSERT_EQ(flags.size(), 2u);
  // A bool key is the number 0 or 1, and the readable word is carried beside it in key_text.
  EXPECT_EQ(flags[0].key, (Key{uint64_t{0}}));
  EXPECT_EQ(flags[0].key_text, "false");
  EXPECT_EQ(flags[0].doc_count, 2u);
  EXPECT_EQ(flags[1].key_text, "true");
  EXPECT_EQ(flags[1].doc_count, 3u);
  ASSERT_EQ(terms_of(*r, "i").buckets.size(), 1u);
  EXPECT_EQ(terms_of(*r, "i").buckets[0].key, (Key{int64_t{-7}}));
  ASSERT_EQ(terms_of(*r, "when").buckets.size(), 1u);
  // A date key is itself the formatted text, with the fraction shortened: 1,500,000,000
  // nanoseconds are 1.5 seconds after the epoch.
  EXPECT_EQ(terms_of(*r, "when").buckets[0].key, (Key{std::string("1970-01-01T00:00:01.5Z")}));

  // The request parses, and the column type is refused only when the aggregation is run.
  auto bytes = run(index, R"({"b": {"terms": {"field": "blob"}}})");
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(
      bytes.error().to_string(),
      TessivoError::invalid_argument("terms aggregation is not supported for column type Bytes")
          .to_string());
  // The order path is split at its dot and "avg" is looked up among the sub-aggregations. Only
  // "max" exists there, so the error names "avg" and not the whole path.
  auto unknown = run(index, R"({"t": {"terms": {"field": "i", "order": {"avg.value": "asc"}},
                                      "aggs": {"max": {"max": {"field": "i"}}}}})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(),
            TessivoError::invalid_argument(
                "could not find aggregation with name avg in metric sub_aggregations")
                .to_string());
}

// A JSON field holding texts in some documents and numbers in others: the
// documents without either are counted by the term-missing node, under the
// missing key, and join the numeric bucket of an equal key.
TEST(TermMissingAgg, MissingOverSeveralColumns) {
  SchemaBuilder b = Schema::builder();
  const Field attrs =
      b.add_field(FieldEntry::new_json("attrs", JsonObjectOptions(RAW_TEXT | FAST_FLAG)));
  const Field other = b.add_field(FieldEntry::new_u64("other", NumericOptions{.fast = true}));
  std::vector<query_testing::DocSegment> plan(2);
  const std::vector<std::optional<OwnedValue>> values = {
      OwnedValue::str("a"), OwnedValue::i64(5), OwnedValue::i64(5), std::nullopt,
      OwnedValue::str("b"), OwnedValue::i64(5), std::nullopt};
  for (size_t i = 0; i < values.size(); ++i) {
    CompactDoc d;
    // A document without a value gets no attrs object at all, not an empty one. `other` is set on
    // all of them so that the sub-aggregation has something to read.
    if (values[i]) d.add_object(attrs, {{"v", *values[i]}});
    d.add_u64(other, i);
    // The first four documents form one segment and the last three the other. Both have one text,
    // at least one 5 and one document without a value, so the results also depend on the merge.
    plan[i < 4 ? 0 : 1].docs.push_back(std::move(d));
  }
  const Index index = query_testing::index_of_docs(b.build(), std::move(plan));
  auto r = run(index, R"({"five": {"terms": {"field": "attrs.v", "missing": 5}},
                          "na": {"terms": {"field": "attrs.v", "missing": "NA"},
                                 "aggs": {"m": {"max": {"field": "other"}}}}})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto as_map = [](const TermsBucketResult& t) {
    std::map<std::string, uint64_t> out;
    for (const BucketEntry& e : t.buckets) out[e.key.to_string()] = e.doc_count;
    return out;
  };
  // Three documents really hold 5 and two have nothing. The missing key equals the numeric key, so
  // they share one bucket of 5.
  EXPECT_EQ(as_map(terms_of(*r, "five")),
            (std::map<std::string, uint64_t>{{"5", 5}, {"a", 1}, {"b", 1}}));
  // "NA" matches no real key, so the two documents without a value stay apart from the three that
  // hold 5.
  EXPECT_EQ(as_map(terms_of(*r, "na")),
            (std::map<std::string, uint64_t>{{"5", 3}, {"NA", 2}, {"a", 1}, {"b", 1}}));
  for (const BucketEntry& e : terms_of(*r, "na").buckets)
    if (e.key.to_string() == "NA")  // documents 3 and 6 have no attrs
      EXPECT_EQ(*e.sub_results.get_value_from_aggregation("m", "").value(), 6.0);
}

TEST(FinalTerms, KeyOrderComparesNumbersAcrossKinds) {
  const Aggregations aggs =
      request(R"({"t": {"terms": {"field": "x", "order": {"_key": "asc"}}}})");
  IntermediateTermBucketResult terms;
  // The keys are an unsigned 2^63, a float, a text and a negative integer, listed out of order, so
  // the order of the output can't come from the insertion.
  const IntermediateKey keys[] = {IntermediateKey{uint64_t{1} << 63}, IntermediateKey{0.5},
                                  IntermediateKey{std::string("a")}, IntermediateKey{int64_t{-1}}};
  for (const IntermediateKey& k : keys)
    terms.entries.emplace(k, IntermediateTermBucketEntry{1, {}});
  AggregationLimitsGuard limits;
  auto out = into_final_terms_result(std::move(terms), aggs.at("t"), limits);
  ASSERT_TRUE(out.has_value());
  std::vector<std::string> got;
  for (const BucketEntry& e : out->buckets) got.push_back(e.key.to_string());
  // Text comes before numbers, and the numbers are ordered by value across their types: -1, then
  // 0.5, then 2^63.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "-1", "0.5", "9223372036854775808"}));
}

// Documents over three segments (the first with deletions): `tag` text
// (some documents without), `num` multi-valued i64, `p` f64.
struct Doc {
  std::vector<std::string> tag;
  std::vector<int64_t> num;
  double p = 0;
  // Deleted documents stay in the list of documents, so anything counted from it has to skip them
  // itself.
  bool deleted = false;
};

using Fixture = agg_testing::SeededIndex<Doc>;

// Draws are taken from the generator by remainder, not through library distributions. An added or
// reordered draw shifts all the later documents.
Fixture make_fixture(uint32_t seed) {
  SchemaBuilder b = Schema::builder();
  const Field tag = b.add_text_field("tag", RAW_TEXT | FAST_FLAG);
  const Field num = b.add_field(FieldEntry::new_i64("num", NumericOptions{.fast = true}));
  const Field p = b.add_field(FieldEntry::new_f64("p", NumericOptions{.fast = true}));
  return agg_testing::seeded_index<Doc>(
      b, seed, {400, 250, 150}, [&](std::mt19937& rng, size_t s, uint32_t i, CompactDoc& c) {
        Doc d;
        // About one document in five gets no tag, which feeds the cases with a missing key.
        if (rng() % 5 != 0) {
          // Skewed: low numbers are frequent; segment 1 favours other tags.
          const uint32_t t = (rng() % 12) * (rng() % 12) / 11 + (s == 1 ? 3 : 0);
          // The product of two draws up to 11, divided by 11, runs from 0 to 11, and segment 1
          // adds 3. At most fifteen tags, t0 to t14, can exist. The shift makes segments disagree
          // about the most frequent tags, so that a per-segment cut can lose counts.
          d.tag.push_back("t" + std::to_string(t));
          c.add_text(tag, d.tag.back());
        }
        // Gives zero to two values between -3 and 5. Both may be equal, in which case the document
        // still counts once for that value.
        for (uint32_t k = rng() % 3; k > 0; --k) {
          const int64_t v = static_cast<int64_t>(rng() % 9) - 3;
          d.num.push_back(v);
          c.add_i64(num, v);
        }
        // Whole numbers from 0 to 99: sums are exact in a double, and -1 can serve as a start
        // below any value.
        d.p = static_cast<double>(rng() % 100);
        c.add_f64(p, d.p);
        // Deletes documents 2, 11, 20 and so on of the first segment only, so segments with and
        // without deletions are merged.
        d.deleted = s == 0 && i % 9 == 2;
        return d;
      });
}

class TermsAgainstDocuments : public ::testing::Test {
 protected:
  // GoogleTest makes a new object for each test, so the index is built anew every time, from the
  // same seed.
  TermsAgainstDocuments() : f_(make_fixture(17)) {}

  // Live documents counted once per distinct value; `missing` counts the
  // documents without any value under that key.
  template <typename Values>
  static std::map<std::string, uint64_t> counts(const std::vector<Doc>& docs, Values values,
                                                std::optional<std::string> missing = {}) {
    std::map<std::string, uint64_t> out;
    for (const Doc& d : docs) {
      if (d.deleted) continue;
      const std::set<std::string> distinct = values(d);
      for (const std::string& v : distinct) ++out[v];
      // Only live documents get here, so a deleted one isn't counted as missing either.
      if (distinct.empty() && missing) ++out[*missing];
    }
    return out;
  }
  static std::set<std::string> tags(const Doc& d) { return {d.tag.begin(), d.tag.end()}; }
  // The values are turned into text because the results are compared through the text of their
  // keys.
  static std::set<std::string> nums(const Doc& d) {
    std::set<std::string> out;
    for (int64_t v : d.num) out.insert(std::to_string(v));
    return out;
  }

  Fixture f_;
};

TEST_F(TermsAgainstDocuments, CountsOrdersAndCuts) {
  const auto tag_counts = counts(f_.docs, tags);
  // A document has at most one tag, so this total is also the number of live documents with a tag.
  uint64_t total = 0;
  for (const auto& [k, n] : tag_counts) total += n;
  struct Case {
    std::string json;
    size_t size;
    bool exact;  // no per-segment cut: counts exact, no error
  };
  // A segment size of 100, or the default of 1000 for size 100, is above the fifteen possible
  // tags, so nothing is cut in a segment. The sizes 5 and 3 may cut, and there only bounds can be
  // checked.
  const Case cases[] = {
      {R"({"size": 4, "segment_size": 100})", 4, true},
      {R"({"size": 4, "segment_size": 5})", 4, false},
      {R"({"size": 3, "segment_size": 3})", 3, false},
      {R"({"size": 100})", 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // substr(1) drops the opening brace of the case, so its fields continue the object begun with
    // "field".
    auto r = run(f_.index, R"({"t": {"terms": {"field": "tag", )" + c.json.substr(1) + "}}");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const TermsBucketResult& t = terms_of(*r, "t");
    uint64_t sum = 0;
    for (size_t i = 0; i < t.buckets.size(); ++i) {
      const BucketEntry& e = t.buckets[i];
      // Throws for a key that no live document holds, so an invented bucket fails the test.
      const uint64_t truth = tag_counts.at(e.key.to_string());
      sum += e.doc_count;
      if (i > 0) EXPECT_GE(t.buckets[i - 1].doc_count, e.doc_count);
      ASSERT_TRUE(t.doc_count_error.has_value());
      // A segment cut can only lose documents, so a reported count is never too high. What it lost
      // must be covered by the reported error: a tag counted 20 against a true 26 needs an error
      // of at least 6.
      EXPECT_LE(e.doc_count, truth);
      EXPECT_LE(truth - e.doc_count, *t.doc_count_error);
      if (c.exact) EXPECT_EQ(e.doc_count, truth) << e.key.to_string();
    }
    // Documents lost in a segment and buckets cut at the end both go into the remainder, so
    // together with the buckets shown they make up the full total, even where single counts are
    // too low.
    EXPECT_EQ(sum + t.other_doc_count, total);
    if (c.exact) {
      EXPECT_EQ(*t.doc_count_error, 0u);
      EXPECT_EQ(t.buckets.size(), std::min(tag_counts.size(), c.size));
      // Every bucket left out counts no more than the smallest kept one.
      std::set<std::string> kept;
      for (const BucketEntry& e : t.buckets) kept.insert(e.key.to_string());
      // Equal counts are allowed, because a tie at the cut may be settled either way.
      for (const auto& [k, n] : tag_counts)
        if (!kept.contains(k)) EXPECT_LE(n, t.buckets.back().doc_count) << k;
    }
  }
}

TEST_F(TermsAgainstDocuments, KeyOrderMinDocCountAndMissing) {
  // Six aggregations run in one pass over the same documents, so they also show that collectors
  // side by side don't disturb one another. A size of 100 keeps the cut out of all of them.
  auto r = run(f_.index, R"({
    "by_key": {"terms": {"field": "tag", "size": 100, "order": {"_key": "asc"}, "min_doc_count": 40}},
    "num": {"terms": {"field": "num", "size": 100, "order": {"_key": "desc"}, "missing": 100}},
    "num_text_missing": {"terms": {"field": "num", "size": 100, "missing": "none"}},
    "tag_missing": {"terms": {"field": "tag", "size": 100, "missing": "NA"}},
    "zero": {"terms": {"field": "tag", "size": 100, "min_doc_count": 0, "include": ["t1", "t2", "zz"]}},
    "regex": {"terms": {"field": "tag", "size": 100, "include": "t[0-4]", "exclude": ["t2"]}}
  })");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto as_map = [](const TermsBucketResult& t) {
    std::map<std::string, uint64_t> out;
    for (const BucketEntry& e : t.buckets) out[e.key.to_string()] = e.doc_count;
    return out;
  };
  auto tag_counts = counts(f_.docs, tags);
  // The minimum of 40 is applied to the counts over all segments. A tag with 25 documents in one
  // and 20 in another has to stay, which a check per segment would drop.
  std::map<std::string, uint64_t> frequent;
  for (const auto& [k, n] : tag_counts)
    if (n >= 40) frequent[k] = n;
  EXPECT_EQ(as_map(terms_of(*r, "by_key")), frequent);
  std::vector<std::string> order;
  for (const BucketEntry& e : terms_of(*r, "by_key").buckets) order.push_back(e.key.to_string());
  // Keys are sorted as text, so t10 comes before t2. Comparing strings here matches that.
  EXPECT_TRUE(std::ranges::is_sorted(order));

  // The missing key 100 is outside the range of real values, so its bucket holds exactly the live
  // documents without a number.
  EXPECT_EQ(as_map(terms_of(*r, "num")), counts(f_.docs, nums, "100"));
  std::vector<int64_t> nums_desc;
  for (const BucketEntry& e : terms_of(*r, "num").buckets)
    nums_desc.push_back(std::get<int64_t>(e.key.value));
  // Reading the keys as int64_t also requires the missing key to have the column's own type. In
  // descending order its 100 comes before the real values.
  EXPECT_TRUE(std::ranges::is_sorted(nums_desc, std::greater<>()));
  // A text as missing key on a numeric column gets its own bucket, and the numeric keys beside it
  // are unaffected.
  EXPECT_EQ(as_map(terms_of(*r, "num_text_missing")), counts(f_.docs, nums, "none"));
  EXPECT_EQ(as_map(terms_of(*r, "tag_missing")), counts(f_.docs, tags, "NA"));

  // t1 and t2 with their counts; zz is no term of any segment.
  std::map<std::string, uint64_t> included;
  for (const std::string k : {"t1", "t2"})
    if (tag_counts.contains(k)) included[k] = tag_counts[k];
  EXPECT_EQ(as_map(terms_of(*r, "zero")), included);
  std::map<std::string, uint64_t> matched;
  // The regex has to match the whole term: "t[0-4]" takes t1 but not t10, hence the length of 2.
  // The exclusion then removes t2 although the pattern includes it.
  for (const auto& [k, n] : tag_counts)
    if (k.size() == 2 && k[1] >= '0' && k[1] <= '4' && k != "t2") matched[k] = n;
  EXPECT_EQ(as_map(terms_of(*r, "regex")), matched);
}

TEST_F(TermsAgainstDocuments, SubAggregationsPerBucket) {
  auto r =
      run(f_.index, R"({"t": {"terms": {"field": "tag", "size": 100, "order": {"avg_p": "asc"}},
    "aggs": {"avg_p": {"avg": {"field": "p"}},
             "n": {"terms": {"field": "num", "size": 100}},
             "top": {"top_hits": {"sort": [{"p": "desc"}], "size": 2}}}}})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const TermsBucketResult& t = terms_of(*r, "t");
  // No bucket is cut, so each tag is visited and the order is checked over all of them.
  ASSERT_EQ(t.buckets.size(), counts(f_.docs, tags).size());
  // Averages are never negative, so -1 lets the first bucket pass the order check.
  double last = -1;
  for (const BucketEntry& e : t.buckets) {
    const std::string tag = e.key.to_string();
    SCOPED_TRACE(tag);
    std::vector<Doc> in_bucket;
    double sum = 0, best = -1;
    for (const Doc& d : f_.docs)
      if (!d.deleted && tags(d).contains(tag)) {
        // Collects the bucket's documents straight from the source, so the figures below are
        // worked out without the aggregation.
        in_bucket.push_back(d);
        sum += d.p;
        best = std::max(best, d.p);
      }
    EXPECT_EQ(e.doc_count, in_bucket.size());
    // An average has a single value, so the property is left empty.
    const double avg = *e.sub_results.get_value_from_aggregation("avg_p", "").value();
    EXPECT_DOUBLE_EQ(avg, sum / static_cast<double>(in_bucket.size()));
    EXPECT_GE(avg, last);
    last = avg;
    std::map<std::string, uint64_t> nested;
    for (const BucketEntry& n : terms_of(e.sub_results, "n").buckets)
      nested[n.key.to_string()] = n.doc_count;
    // The nested terms must count only the documents of their own bucket. Mixing up bucket ids
    // between parent and child would show here.
    EXPECT_EQ(nested, counts(in_bucket, nums));
    const auto& hits =
        std::get<TopHitsMetricResult>(e.sub_results.results.at("top").metric().payload).hits;
    ASSERT_FALSE(hits.empty());
    // The sort value is reported as the u64 code of the double, so the expected best is encoded
    // the same way. Only the value of the first hit is checked, since several documents may share
    // it.
    EXPECT_EQ(hits[0].sort[0], columnar::U64Code<double>::to_u64(best));
  }
  // A tag bucket counts as one plus its nested number buckets. A tag with nine numbers below it
  // adds 10, while the average and the top hits add nothing.
  EXPECT_EQ(r->get_bucket_count(), [&] {
    uint64_t n = 0;
    for (const BucketEntry& e : t.buckets) n += 1 + terms_of(e.sub_results, "n").buckets.size();
    return n;
  }());
}

}  // namespace
}  // namespace tessivo::aggregation
