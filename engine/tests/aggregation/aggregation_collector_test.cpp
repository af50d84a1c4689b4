// Metric aggregations run beside a query through the searcher over indexes
// of several segments: the final values against figures computed from the
// documents themselves, the distributed form, and the memory budget.
#include "tessivo/aggregation/aggregation_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "aggregation/agg_fixtures.h"
#include "query/doc_index_support.h"
#include "query/query_test_support.h"
#include "tessivo/query/simple_queries.h"
#include "tessivo/query/term_query.h"

namespace tessivo::aggregation {
namespace {

using agg_testing::request;
using agg_testing::single;

// One document as written; absent fields are empty lists.
struct DocRecord {
  uint64_t group = 0;
  std::vector<double> price;
  std::vector<int64_t> qty;
  std::vector<std::string> tag;
  // Read by seeded_index() to delete the document and by values_of() to leave it out.
  bool deleted = false;
};

using Fixture = agg_testing::SeededIndex<DocRecord>;

// Three segments; the first has deletions and the last no price column at
// all. Prices mix negatives, zeros and fractions; qty is multi-valued.
Fixture make_fixture(uint32_t seed) {
  // Only `group` is indexed, because the term queries search on it. The aggregated fields are fast
  // fields, which is where aggregations read their values.
  SchemaBuilder b = Schema::builder();
  const Field group =
      b.add_field(FieldEntry::new_u64("group", NumericOptions{.indexed = true, .fast = true}));
  const Field price = b.add_field(FieldEntry::new_f64("price", NumericOptions{.fast = true}));
  const Field qty = b.add_field(FieldEntry::new_i64("qty", NumericOptions{.fast = true}));
  const Field tag = b.add_text_field("tag", RAW_TEXT | FAST_FLAG);
  const Field flag = b.add_field(FieldEntry::new_bool("flag", NumericOptions{.fast = true}));
  // 560 documents in all. The generator is shared, so adding, removing or reordering a draw below
  // changes every document after it.
  return agg_testing::seeded_index<DocRecord>(
      b, seed, {300, 170, 90}, [&](std::mt19937& rng, size_t s, uint32_t i, CompactDoc& d) {
        DocRecord r;
        r.group = rng() % 3;
        d.add_u64(group, r.group);
        // The segment is tested first, so the last one makes no draw here. Elsewhere about four
        // documents in five get a price.
        if (s != 2 && rng() % 5 != 0) {
          // The cast to int comes before the subtraction, which would wrap in unsigned arithmetic.
          // The range is -700 to 1300, so prices run from -87.5 to 162.5 in steps of 1/8, which a
          // double holds exactly.
          const double p = static_cast<double>(static_cast<int>(rng() % 2001) - 700) / 8.0;
          r.price.push_back(p);
          d.add_f64(price, p);
        }
        // The count is drawn once, from 0 to 3, so some documents have no quantity and others have
        // several.
        for (uint32_t k = rng() % 4; k > 0; --k) {
          // From -20 to 79. The cardinality test relies on 1000 lying outside this range.
          const int64_t q = static_cast<int64_t>(rng() % 100) - 20;
          r.qty.push_back(q);
          d.add_i64(qty, q);
        }
        if (rng() % 2) {
          // Seven possible terms, t0 to t6, so the same term turns up in several segments.
          r.tag.push_back("t" + std::to_string(rng() % 7));
          d.add_text(tag, r.tag.back());
        }
        // Alternates, so both values occur. It is not recorded, as the one test that reads it
        // expects exactly two values.
        d.add_bool(flag, i % 2 == 0);
        // Positions 4, 15, 26 and so on up to 290, which is 27 of the first segment's 300
        // documents.
        r.deleted = s == 0 && i % 11 == 4;
        return r;
      });
}

// The values of the live documents the filter keeps (a document without a
// value gives `missing` once when there is one).
template <typename F>
std::vector<double> values_of(const std::vector<DocRecord>& docs, bool (*keep)(const DocRecord&),
                              F field, std::optional<double> missing = std::nullopt) {
  std::vector<double> out;
  for (const DocRecord& r : docs) {
    if (r.deleted || !keep(r)) continue;
    const auto& vs = field(r);
    for (const auto& v : vs) {
      // Chosen at compile time, because a string has no conversion to double. For texts only the
      // length of the result means anything.
      if constexpr (std::is_arithmetic_v<std::decay_t<decltype(v)>>)
        out.push_back(static_cast<double>(v));
      else
        out.push_back(0.0);  // texts count only
    }
    // With `missing` 5, a document holding [3] and one holding nothing give [3, 5]. Without it the
    // second gives nothing.
    if (vs.empty() && missing) out.push_back(*missing);
  }
  return out;
}

// Must select the same documents as group_query(1), since the tests compare the two.
bool in_group_one(const DocRecord& r) { return r.group == 1; }
bool any_doc(const DocRecord&) { return true; }

double sum_of(const std::vector<double>& v) {
  // The wider type keeps rounding small, so the expected figure is closer than the tolerance of
  // the checks. An empty list sums to 0.
  long double s = 0;
  for (double x : v) s += x;
  return static_cast<double>(s);
}

// Each test builds the index anew from the same seed, so they all see the same documents and
// cannot disturb each other.
class AggregationCollectorTest : public ::testing::Test {
 protected:
  AggregationCollectorTest()
      : fixture_(make_fixture(7)), searcher_(query_testing::searcher_of(fixture_.index)) {}

  TermQuery group_query(uint64_t g) const {
    // Groups run from 0 to 2, so a larger number gives a query that matches nothing.
    return TermQuery(Term::from_field_u64(fixture_.index.schema().get_field("group").value(), g),
                     IndexRecordOption::Basic);
  }

  // Declared before `searcher_`, which is built from its index; members are initialised in this
  // order.
  Fixture fixture_;
  Searcher searcher_;
};

TEST_F(AggregationCollectorTest, StatsFamilyAgreesWithTheDocuments) {
  // With several segments, the figures below also depend on the merging of partial results.
  ASSERT_EQ(searcher_.segment_readers().size(), 3u);
  // The last entry names a field the schema lacks. It must give an empty value and not fail the
  // whole request.
  const Aggregations aggs = request(R"({
    "avg_price": {"avg": {"field": "price"}},
    "min_price": {"min": {"field": "price"}},
    "max_price": {"max": {"field": "price"}},
    "sum_price": {"sum": {"field": "price"}},
    "count_price": {"value_count": {"field": "price"}},
    "avg_missing": {"avg": {"field": "price", "missing": 5}},
    "count_qty": {"value_count": {"field": "qty"}},
    "count_tag": {"value_count": {"field": "tag"}},
    "qty_stats": {"stats": {"field": "qty"}},
    "nothing": {"avg": {"field": "no_such_field"}}
  })");
  // The return types are spelled out so that the lambdas give references and not copies of the
  // lists.
  const auto price = [](const DocRecord& r) -> const std::vector<double>& { return r.price; };
  const auto qty = [](const DocRecord& r) -> const std::vector<int64_t>& { return r.qty; };
  const auto tag = [](const DocRecord& r) -> const std::vector<std::string>& { return r.tag; };
  struct Case {
    const Query* query;
    bool (*keep)(const DocRecord&);
  };
  // Both queries must outlive the loop, because Case holds only pointers to them.
  const TermQuery one = group_query(1);
  const AllQuery all;
  // Runs once with a filter and once over every document, each time against the records kept by
  // the matching function.
  for (const Case& c : {Case{&one, in_group_one}, Case{&all, any_doc}}) {
    SCOPED_TRACE(c.query->debug_string());
    auto found = searcher_.search(*c.query, AggregationCollector(aggs, AggregationLimitsGuard()));
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    const std::vector<double> prices = values_of(fixture_.docs, c.keep, price);
    // The last segment has no prices, so each of its documents that passes the filter adds one 5
    // here.
    const std::vector<double> with_missing = values_of(fixture_.docs, c.keep, price, 5.0);
    const std::vector<double> qtys = values_of(fixture_.docs, c.keep, qty);
    // The average divides by the count and min_element() is dereferenced, so an empty list must
    // stop the test.
    ASSERT_FALSE(prices.empty());
    // Every requested name must be answered, "nothing" included.
    EXPECT_EQ(found->results.size(), aggs.size());
    // Allows for rounding in the last bits, as segments may be summed in another order than the
    // records.
    EXPECT_DOUBLE_EQ(*single(*found, "avg_price"), sum_of(prices) / prices.size());
    // Exact, since the minimum is one of the stored values and not the result of arithmetic.
    EXPECT_EQ(*single(*found, "min_price"), *std::ranges::min_element(prices));
    EXPECT_EQ(*single(*found, "max_price"), *std::ranges::max_element(prices));
    EXPECT_DOUBLE_EQ(*single(*found, "sum_price"), sum_of(prices));
    EXPECT_EQ(*single(*found, "count_price"), static_cast<double>(prices.size()));
    EXPECT_DOUBLE_EQ(*single(*found, "avg_missing"), sum_of(with_missing) / with_missing.size());
    EXPECT_EQ(*single(*found, "count_qty"), static_cast<double>(qtys.size()));
    EXPECT_EQ(*single(*found, "count_tag"),
              static_cast<double>(values_of(fixture_.docs, c.keep, tag).size()));
    EXPECT_EQ(single(*found, "nothing"), std::nullopt);
    const Stats& s = std::get<Stats>(found->results.at("qty_stats").metric().payload);
    EXPECT_EQ(s.count, qtys.size());
    EXPECT_EQ(s.sum, sum_of(qtys));  // integers: exact
    EXPECT_EQ(s.min, *std::ranges::min_element(qtys));
    EXPECT_EQ(s.max, *std::ranges::max_element(qtys));
    EXPECT_DOUBLE_EQ(*s.avg, sum_of(qtys) / qtys.size());
  }
}

TEST_F(AggregationCollectorTest, ExtendedStatsAndPercentilesAgreeWithTheDocuments) {
  const Aggregations aggs = request(R"({
    "ext": {"extended_stats": {"field": "price", "sigma": 3}},
    "pct": {"percentiles": {"field": "price", "percents": [0, 10, 50, 90, 100], "keyed": false}}
  })");
  auto found =
      searcher_.search(group_query(1), AggregationCollector(aggs, AggregationLimitsGuard()));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  const std::vector<double> prices =
      values_of(fixture_.docs, in_group_one,
                [](const DocRecord& r) -> const std::vector<double>& { return r.price; });
  const double n = static_cast<double>(prices.size());
  const double mean = sum_of(prices) / n;
  // The sum of squared distances serves both variances: divided by n for the population, by n - 1
  // for the sample. Prices 1 and 3 have mean 2 and squares 2, so the variances are 1 and 2.
  long double squares = 0;
  for (double p : prices) squares += (p - mean) * (p - mean);
  const double variance = static_cast<double>(squares) / n;

  const ExtendedStats& e =
      *std::get<std::unique_ptr<ExtendedStats>>(found->results.at("ext").metric().payload);
  EXPECT_EQ(e.count, prices.size());
  // The tolerance is relative to the expected figure, since a running computation over merged
  // segments rounds differently from the two passes here.
  EXPECT_NEAR(*e.avg, mean, 1e-9 * std::abs(mean));
  EXPECT_NEAR(*e.variance, variance, 1e-9 * variance);
  EXPECT_NEAR(*e.variance_sampling, static_cast<double>(squares) / (n - 1), 1e-9 * variance);
  // The 3 is the request's sigma: the upper bound lies that many standard deviations above the
  // mean.
  EXPECT_NEAR(e.std_deviation_bounds->upper, mean + 3 * std::sqrt(variance), 1e-9 * variance);

  // The merged segment sketches answer as one sketch fed every value.
  PercentilesCollector direct;
  for (double p : prices) direct.collect(p);
  // Taken from the parsed request, so both sides answer the same percents in the same form.
  const auto& req = std::get<PercentilesAggregationReq>(aggs.at("pct").agg.payload);
  const auto expected = direct.into_final_result(req);
  ASSERT_TRUE(expected.has_value());
  const auto& got = std::get<PercentilesMetricResult>(found->results.at("pct").metric().payload);
  // "keyed": false gives a list in the order of the requested percents, which the indexes below
  // rely on.
  const auto& list = std::get<std::vector<PercentileValuesVecEntry>>(got.values);
  // Compared exactly and not within a tolerance: merging the segments must lose nothing against
  // feeding one sketch.
  EXPECT_EQ(list, std::get<std::vector<PercentileValuesVecEntry>>(expected->values));
  ASSERT_EQ(list.size(), 5u);
  // Percents 0 and 100 must give the true extremes, with no sketch error.
  EXPECT_EQ(list.front().value, *std::ranges::min_element(prices));
  EXPECT_EQ(list.back().value, *std::ranges::max_element(prices));
  std::vector<double> sorted = prices;
  std::ranges::sort(sorted);
  // The index is rounded down: with 100 prices, 0.5 * 99 = 49.5 picks index 49.
  const double median = sorted[static_cast<size_t>(0.5 * (n - 1))];
  // Entry 2 is percent 50. The sketch may be off by 1% of the value, and the small constant keeps
  // the check usable when the median is 0.
  EXPECT_NEAR(list[2].value, median, 0.01 * std::abs(median) + 1e-9);
}

TEST_F(AggregationCollectorTest, CardinalityAgreesWithTheDocuments) {
  const Aggregations aggs = request(R"({
    "tags": {"cardinality": {"field": "tag"}},
    "tags_missing": {"cardinality": {"field": "tag", "missing": "n/a"}},
    "qty": {"cardinality": {"field": "qty"}},
    "qty_missing": {"cardinality": {"field": "qty", "missing": 1000}},
    "price": {"cardinality": {"field": "price"}},
    "flag": {"cardinality": {"field": "flag"}}
  })");
  auto found =
      searcher_.search(group_query(1), AggregationCollector(aggs, AggregationLimitsGuard()));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  std::set<std::string> tags;
  std::set<int64_t> qtys;
  std::set<double> prices;
  bool tag_absent = false, qty_absent = false;
  for (const DocRecord& r : fixture_.docs) {
    // The same filter as the query, plus the deleted documents, which a search does not see.
    if (r.deleted || !in_group_one(r)) continue;
    tags.insert(r.tag.begin(), r.tag.end());
    qtys.insert(r.qty.begin(), r.qty.end());
    prices.insert(r.price.begin(), r.price.end());
    // Notes whether some matching document lacks the field, since only then does a `missing` value
    // add to the count.
    tag_absent |= r.tag.empty();
    qty_absent |= r.qty.empty();
  }
  // Without such documents the expected counts of size + 1 below would be wrong.
  ASSERT_TRUE(tag_absent && qty_absent);
  // Were 1000 a real quantity, the substitute would not count as a new value.
  ASSERT_FALSE(qtys.contains(1000));
  // Terms repeat across segments under other ordinals and count once; up to
  // 256 distinct values the sketch counts exactly.
  EXPECT_EQ(*single(*found, "tags"), static_cast<double>(tags.size()));
  // The tags are t0 to t6, so "n/a" adds exactly one distinct term, however many documents lack a
  // tag.
  EXPECT_EQ(*single(*found, "tags_missing"), static_cast<double>(tags.size() + 1));
  EXPECT_EQ(*single(*found, "qty"), static_cast<double>(qtys.size()));
  EXPECT_EQ(*single(*found, "qty_missing"), static_cast<double>(qtys.size() + 1));
  // True and false both occur among the matching documents.
  EXPECT_EQ(*single(*found, "flag"), 2.0);
  EXPECT_EQ(*single(*found, "price"), static_cast<double>(prices.size()));

  // Over every document the prices pass what the sketch keeps exactly.
  auto all = searcher_.search(AllQuery(), AggregationCollector(aggs, AggregationLimitsGuard()));
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  prices.clear();
  for (const DocRecord& r : fixture_.docs)
    if (!r.deleted) prices.insert(r.price.begin(), r.price.end());
  // Makes sure that the estimate is tested: with 256 prices or fewer, the sketch would still be
  // exact.
  ASSERT_GT(prices.size(), 256u);
  // Allows 7% either way: for 300 distinct prices, anything from 279 to 321.
  EXPECT_NEAR(*single(*all, "price"), static_cast<double>(prices.size()),
              0.07 * static_cast<double>(prices.size()));
}

TEST_F(AggregationCollectorTest, CardinalityMissingValuesAColumnCannotHoldAreRefused) {
  struct Case {
    const char* json;
    std::string error;
  };
  // A text for a numeric column and a fraction for a boolean one: neither can be turned into a
  // value of its column.
  const Case cases[] = {
      {R"({"c": {"cardinality": {"field": "qty", "missing": "n/a"}}})",
       "Cardinality aggregation with missing on non-text/number field is not supported."},
      {R"({"c": {"cardinality": {"field": "flag", "missing": 1.5}}})",
       "Missing value F64(1.5) for field flag is not supported for column type Bool"},
  };
  for (const Case& c : cases) {
    auto found = searcher_.search(AllQuery(),
                                  AggregationCollector(request(c.json), AggregationLimitsGuard()));
    // The search has to fail as a whole; leaving the bad substitute out would give a count that
    // looks right.
    ASSERT_FALSE(found.has_value()) << c.json;
    EXPECT_EQ(found.error().to_string(), TessivoError::invalid_argument(c.error).to_string());
  }
}

TEST_F(AggregationCollectorTest, DistributedResultsMergeIntoTheSameFinalResult) {
  const Aggregations aggs = request(R"({
    "s": {"stats": {"field": "price"}},
    "c": {"value_count": {"field": "qty"}}
  })");
  // Groups 0, 1 and 2 searched apart and merged give what one search over
  // every document gives.
  IntermediateAggregationResults merged;
  // The groups cover every document once, because each holds a single number from 0 to 2.
  for (uint64_t g = 0; g < 3; ++g) {
    auto part = searcher_.search(group_query(g),
                                 DistributedAggregationCollector(aggs, AggregationLimitsGuard()));
    ASSERT_TRUE(part.has_value()) << part.error().to_string();
    // One entry for each requested name, before any final value is computed.
    EXPECT_EQ(part->size(), 2u);
    ASSERT_TRUE(merged.merge_fruits(std::move(*part)).has_value());
  }
  // The intermediate results are finished only after all parts are in. An average shows why:
  // finished averages cannot be merged, but sums and counts can.
  auto from_parts = std::move(merged).into_final_result(aggs, AggregationLimitsGuard());
  ASSERT_TRUE(from_parts.has_value());
  auto whole = searcher_.search(AllQuery(), AggregationCollector(aggs, AggregationLimitsGuard()));
  ASSERT_TRUE(whole.has_value());
  const Stats& a = std::get<Stats>(from_parts->results.at("s").metric().payload);
  const Stats& b = std::get<Stats>(whole->results.at("s").metric().payload);
  EXPECT_EQ(a.count, b.count);
  // The sums may differ in the last bits, because the parts are added in another order. Counts and
  // extremes must match exactly.
  EXPECT_DOUBLE_EQ(a.sum, b.sum);
  EXPECT_EQ(a.min, b.min);
  EXPECT_EQ(a.max, b.max);
  EXPECT_EQ(single(*from_parts, "c"), single(*whole, "c"));
}

// Compares only up to "Current: ", as the amount in use at the time of refusal is not fixed by the
// test. A limit of 100 must appear as "Limit: 100 B".
bool memory_exceeded(const TessivoError& e, uint64_t limit) {
  const std::string prefix =
      "Aborting aggregation because memory limit was exceeded. Limit: " + std::to_string(limit) +
      " B, Current: ";
  return e.kind() == TessivoError::Kind::AggregationError && e.to_string().starts_with(prefix);
}

TEST_F(AggregationCollectorTest, MemoryLimitIsEnforcedAndReturned) {
  const Aggregations aggs = request(R"({"a": {"avg": {"field": "price"}},
                                        "p": {"percentiles": {"field": "price"}}})");
  // A named guard, so that its count can be read after the search.
  AggregationLimitsGuard tight(100);
  auto refused = searcher_.search(AllQuery(), AggregationCollector(aggs, tight));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(memory_exceeded(refused.error(), 100)) << refused.error().to_string();
  EXPECT_EQ(tight.used_memory(), 0u);  // every segment gave its charge back

  // Enough for both aggregations. A successful search must also end with nothing charged, or a
  // guard used for several searches would fill up.
  AggregationLimitsGuard generous(1'000'000);
  auto found = searcher_.search(AllQuery(), AggregationCollector(aggs, generous));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ(generous.used_memory(), 0u);
}

TEST_F(AggregationCollectorTest, SketchBinsAreChargedAsTheyGrow) {
  const Aggregations aggs = request(R"({"p": {"percentiles": {"field": "price"}}})");
  // Each call makes a new guard, so one search's charge cannot count against the next.
  const auto passes = [&](const Query& query, uint64_t limit) {
    return searcher_.search(query, AggregationCollector(aggs, AggregationLimitsGuard(limit)));
  };
  // The smallest limit that admits the compiled request when no document
  // matches.
  const TermQuery none = group_query(99);
  uint64_t low = 1, high = 1'000'000;
  // The search below needs an upper end that is known to pass.
  ASSERT_TRUE(passes(none, high).has_value());
  // Halves the range: `high` always passes, and limits below `low` are refused. If 3 is the answer
  // in 1 to 4, mid 2 fails and `low` becomes 3, then mid 3 passes and `high` becomes 3. Rounding
  // down keeps `mid` below `high`, so the loop ends.
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    if (passes(none, mid))
      high = mid;
    else
      low = mid + 1;
  }
  // Confirms the edge: one byte less must be refused even with no document to collect.
  ASSERT_FALSE(passes(none, low - 1).has_value());
  // Hundreds of distinct prices need bins beyond that.
  auto grown = passes(AllQuery(), low);
  // The request itself fits this limit, so the refusal must come from memory charged while
  // collecting.
  ASSERT_FALSE(grown.has_value());
  EXPECT_TRUE(memory_exceeded(grown.error(), low)) << grown.error().to_string();
  // Shows that the limit was the reason, since the same query passes with more room.
  EXPECT_TRUE(passes(AllQuery(), low + 100'000).has_value());
}

TEST(AggregationCollector, PercentsAreCheckedBeforeCollecting) {
  Fixture f = make_fixture(3);
  const Searcher searcher = query_testing::searcher_of(f.index);
  // request() would fail the test on a parse error, so 100.5 gets through parsing and is refused
  // by the search.
  auto found = searcher.search(
      AllQuery(), AggregationCollector(request(R"({"p": {"percentiles": {"field": "price",
                                                   "percents": [50, 100.5]}}})"),
                                       AggregationLimitsGuard()));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().to_string(),
            TessivoError(AggregationError{AggregationError::Kind::InvalidRequest,
                                          "All percentiles have to be between 0.0 and 100.0"})
                .to_string());
}

// With no segment there is no partial result to merge, so the names and their empty values have to
// come from the request.
TEST(AggregationCollector, AnIndexWithoutSegmentsGivesEveryNameItsEmptyResult) {
  SchemaBuilder b = Schema::builder();
  b.add_field(FieldEntry::new_f64("price", NumericOptions{.fast = true}));
  const Index index = query_testing::index_of_docs(b.build(), {});
  const Searcher searcher = query_testing::searcher_of(index);
  auto found =
      searcher.search(AllQuery(), AggregationCollector(request(R"({"a": {"avg": {"field": "price"}},
                                                   "c": {"value_count": {"field": "price"}},
                                                   "s": {"sum": {"field": "price"}}})"),
                                                       AggregationLimitsGuard()));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  // An average of nothing has no value, while the count and the sum of nothing are 0.
  EXPECT_EQ(single(*found, "a"), std::nullopt);
  EXPECT_EQ(single(*found, "c"), 0.0);
  EXPECT_EQ(single(*found, "s"), 0.0);
}

TEST(AggregationCollector, SegmentErrorsWinInMergeOrder) {
  // Both lambdas name their return type, so that the conditional expression below has one type for
  // its two branches.
  const auto failed = [](std::string text) -> Result<IntermediateAggregationResults> {
    return std::unexpected(TessivoError::internal_error(std::move(text)));
  };
  const auto ok = []() -> Result<IntermediateAggregationResults> {
    return IntermediateAggregationResults{};
  };
  struct Case {
    std::vector<int> fruits;  // 0 ok, n > 0 error "n"
    std::string error;        // empty: success
  };
  // The cases expect the last fruit to be looked at first and then the others from the front. So
  // 1, 0, 2 fails with "2", while 1, 0, 3, 0 passes its last fruit and fails with "1". No fruits
  // at all is a success.
  const Case cases[] = {
      {{}, ""}, {{0, 0}, ""}, {{1, 0, 2}, "2"}, {{1, 0, 3, 0}, "1"}, {{0, 3, 1, 0}, "3"}};
  for (const Case& c : cases) {
    std::vector<Result<IntermediateAggregationResults>> fruits;
    for (int f : c.fruits) fruits.push_back(f ? failed(std::to_string(f)) : ok());
    auto merged = merge_segment_fruits(std::move(fruits));
    if (c.error.empty()) {
      EXPECT_TRUE(merged.has_value());
    } else {
      ASSERT_FALSE(merged.has_value());
      EXPECT_EQ(merged.error().to_string(), TessivoError::internal_error(c.error).to_string());
    }
  }
}

}  // namespace
}  // namespace tessivo::aggregation
