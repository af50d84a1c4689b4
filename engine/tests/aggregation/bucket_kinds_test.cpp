// Range, histogram, date-histogram and filter aggregations run beside a
// query through the searcher over three segments with deletions; every
// bucket is checked against a count made from the documents themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "aggregation/agg_fixtures.h"
#include "query/doc_index_support.h"
#include "query/query_test_support.h"
#include "tessivo/aggregation/aggregation_collector.h"
#include "tessivo/query/simple_queries.h"
#include "tessivo/query/term_query.h"

namespace tessivo::aggregation {
namespace {

using agg_testing::request;
using agg_testing::single;

// What the generator wrote into one document, kept beside the index so that expected counts come
// from plain loops over these records and not from the code under test.
struct DocRecord {
  uint64_t group = 0;
  // Empty when the document has no price. Such a document must not enter any price bucket, but its
  // quantities still count in aggregations on qty.
  std::optional<double> price;
  std::vector<int64_t> qty;
  std::optional<std::string> tag;
  int64_t when_secs = 0;
  bool deleted = false;
};

using Fixture = agg_testing::SeededIndex<DocRecord>;

// It falls on a full hour, so hourly buckets without an offset start exactly here and whole hours
// can be added to it as bucket edges.
constexpr int64_t kBaseSecs = 1'704'067'200;  // 2024-01-01T00:00:00Z

// Several draws below are conditional, so adding, removing or reordering one shifts every value
// drawn after it from that generator. Tests that need a bucket to be populated or a threshold to
// be reached depend on the data that comes out.
Fixture make_fixture(uint32_t seed) {
  SchemaBuilder b = Schema::builder();
  const Field group =
      b.add_field(FieldEntry::new_u64("group", NumericOptions{.indexed = true, .fast = true}));
  const Field price = b.add_field(FieldEntry::new_f64("price", NumericOptions{.fast = true}));
  const Field qty = b.add_field(FieldEntry::new_i64("qty", NumericOptions{.fast = true}));
  const Field tag = b.add_text_field("tag", RAW_TEXT | FAST_FLAG);
  const Field when = b.add_field(FieldEntry::new_date("when", DateOptions{.fast = true}));
  return agg_testing::seeded_index<DocRecord>(
      b, seed, {260, 150, 90}, [&](std::mt19937& rng, size_t s, uint32_t i, CompactDoc& d) {
        DocRecord r;
        r.group = rng() % 3;
        d.add_u64(group, r.group);
        // About one document in six gets no price. The others lie between -62.5 and 137.5 in steps
        // of 1/8, which doubles hold exactly, so edge comparisons and sums carry no rounding. The
        // inner cast to int comes before the subtraction because the generator's result is
        // unsigned and would not go negative.
        if (rng() % 6 != 0) {
          // Negatives, zeros, fractions and exact bucket edges.
          r.price = static_cast<double>(static_cast<int>(rng() % 1601) - 500) / 8.0;
          d.add_f64(price, *r.price);
        }
        // Zero to three values between -15 and 44, with repeats possible inside one document. This
        // makes a count of values differ from a count of documents.
        for (uint32_t k = rng() % 4; k > 0; --k) {
          r.qty.push_back(static_cast<int64_t>(rng() % 60) - 15);
          d.add_i64(qty, r.qty.back());
        }
        // A third of the documents, roughly, have no tag; the others have exactly one, from t0 to
        // t3.
        if (rng() % 3 != 0) {
          r.tag = "t" + std::to_string(rng() % 4);
          d.add_text(tag, *r.tag);
        }
        // Every document has a date, in whole seconds, within the six hours from kBaseSecs on.
        r.when_secs = kBaseSecs + static_cast<int64_t>(rng() % (6 * 3600));
        d.add_date(when, DateTime::from_timestamp_secs(r.when_secs));
        // The third segment keeps all its documents, so the searcher meets segments both with and
        // without deletions.
        r.deleted = s != 2 && i % 9 == 4;
        return r;
      });
}

// The reference points into r, so the results must outlive it. A name that was not requested makes
// at() throw, which ends the test with a failure.
const BucketResult& bucket_of(const AggregationResults& r, const std::string& name) {
  return r.results.at(name).bucket();
}

// Takes the list form of the buckets. A request with "keyed": true produces the map form instead,
// and std::get would then throw.
template <typename Entry>
const std::vector<Entry>& listed(const KeyedBuckets<Entry>& b) {
  return std::get<std::vector<Entry>>(b);
}

// GoogleTest constructs a new object for each test, so the index is built anew each time, with the
// same seed and therefore the same documents.
class BucketKindsTest : public ::testing::Test {
 protected:
  BucketKindsTest()
      : fixture_(make_fixture(11)), searcher_(query_testing::searcher_of(fixture_.index)) {}

  // A failed search comes back as the error side of the Result, so callers check has_value()
  // before they read buckets. Each call without explicit limits starts with a fresh guard.
  Result<AggregationResults> run(const Query& query, const Aggregations& aggs,
                                 AggregationLimitsGuard limits = AggregationLimitsGuard()) {
    return searcher_.search(query, AggregationCollector(aggs, std::move(limits)));
  }
  // Works on group because that is the one numeric field make_fixture marks as indexed; the other
  // numeric fields are fast columns only.
  TermQuery group_query(uint64_t g) const {
    return TermQuery(Term::from_field_u64(fixture_.index.schema().get_field("group").value(), g),
                     IndexRecordOption::Basic);
  }
  // The documents a query should match: not deleted and accepted by keep. The pointers lead into
  // fixture_.docs and stay valid as long as the fixture is alive and unchanged.
  template <typename Keep>
  std::vector<const DocRecord*> live(Keep keep) const {
    std::vector<const DocRecord*> out;
    for (const DocRecord& r : fixture_.docs)
      if (!r.deleted && keep(r)) out.push_back(&r);
    return out;
  }

  // Must stay declared before searcher_, because members are initialized in declaration order and
  // searcher_ is made from fixture_.index.
  Fixture fixture_;
  Searcher searcher_;
};

// The request leaves [0, 10) uncovered, yet four price buckets are expected: the aggregation fills
// gaps between ranges with buckets of its own.
TEST_F(BucketKindsTest, RangesCountEveryValueOnceWithSubAggregations) {
  // With fewer segments the test would still pass but would say less about merging results across
  // segments.
  ASSERT_EQ(searcher_.segment_readers().size(), 3u);
  // The array form of a range lists key, from and to, so [null, null, 20] is the unnamed range
  // below 20 and gets the key "*-20".
  const Aggregations aggs = request(R"({
    "by_price": {"range": {"field": "price", "ranges": [{"to": 0}, {"from": 10, "to": 50},
                                                       {"key": "high", "from": 50}]},
                 "aggs": {"qty_sum": {"sum": {"field": "qty"}}}},
    "by_qty": {"range": {"field": "qty", "ranges": [[null, null, 20], {"from": 20}], "keyed": true}}
  })");
  // Named locals, because each Case stores only a pointer to its query.
  const TermQuery two = group_query(2);
  const AllQuery all;
  struct Case {
    const Query* query;
    bool (*keep)(const DocRecord&);
  };
  for (const Case& c : {Case{&all, [](const DocRecord&) { return true; }},
                        Case{&two, [](const DocRecord& r) { return r.group == 2; }}}) {
    SCOPED_TRACE(c.query->debug_string());
    auto found = run(*c.query, aggs);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    // Brute force: price edges [-inf, 0), [0, 10), [10, 50), [50, inf).
    const double edges[] = {0, 10, 50};
    // The bucket index is the number of edges that are not greater than the price. A price of 10
    // has 0 and 10 behind it and lands in bucket 2, [10, 50); -0.125 lands in bucket 0. An edge
    // thus belongs to the range it starts.
    uint64_t counts[4] = {};
    double sums[4] = {};
    uint64_t qty_low = 0, qty_high = 0;
    for (const DocRecord* r : live(c.keep)) {
      if (r->price) {
        const size_t b =
            std::upper_bound(std::begin(edges), std::end(edges), *r->price) - std::begin(edges);
        ++counts[b];
        // A priced document without quantities raises the count but adds nothing to the sum.
        for (int64_t q : r->qty) sums[b] += static_cast<double>(q);
      }
      // Counts values, not documents: quantities 3, 20 and 41 in one document add one to the low
      // range and two to the high one. Documents without a price take part too.
      for (int64_t q : r->qty) (q < 20 ? qty_low : qty_high) += 1;
    }
    const auto& price = std::get<RangeBucketResult>(bucket_of(*found, "by_price").payload);
    const auto& list = listed(price.buckets);
    ASSERT_EQ(list.size(), 4u);
    const char* keys[] = {"*-0", "0-10", "10-50", "high"};
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(keys[i]);
      EXPECT_EQ(list[i].key, Key{std::string(keys[i])});
      EXPECT_EQ(list[i].doc_count, counts[i]);
      EXPECT_DOUBLE_EQ(*single(list[i].sub_results, "qty_sum"), sums[i]);
    }
    // An open end is reported as an absent bound, not as an infinite number.
    EXPECT_EQ(list[0].from, std::nullopt);
    EXPECT_EQ(list[0].to, 0.0);
    EXPECT_EQ(list[3].from, 50.0);
    EXPECT_EQ(list[3].to, std::nullopt);
    ASSERT_GT(counts[0] + counts[1], 0u);

    const auto& qty = std::get<RangeBucketResult>(bucket_of(*found, "by_qty").payload);
    const auto& map = std::get<std::unordered_map<std::string, RangeBucketEntry>>(qty.buckets);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("*-20").doc_count, qty_low);
    EXPECT_EQ(map.at("20-*").doc_count, qty_high);
    // Four price buckets plus two quantity buckets; the metric inside the price ranges adds none.
    EXPECT_EQ(found->get_bucket_count(), 6u);
  }
}

// Bounds on a date field are given in nanoseconds since the epoch. The two here are kBaseSecs plus
// one hour and plus two hours.
TEST_F(BucketKindsTest, RangesOverDatesCarryDateTexts) {
  const Aggregations aggs = request(R"({"d": {"range": {"field": "when",
      "ranges": [{"from": 1704070800000000000, "to": 1704074400000000000}]}}})");
  auto found = run(AllQuery(), aggs);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  uint64_t in_hour = 0;
  for (const DocRecord* r : live([](const DocRecord&) { return true; }))
    in_hour += r->when_secs >= kBaseSecs + 3600 && r->when_secs < kBaseSecs + 7200;
  const auto& list = listed(std::get<RangeBucketResult>(bucket_of(*found, "d").payload).buckets);
  // One range was asked for; the open ranges before and after it are added, so the requested one
  // sits at index 1.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].key, Key{std::string("2024-01-01T01:00:00Z-2024-01-01T02:00:00Z")});
  EXPECT_EQ(list[1].doc_count, in_hour);
  EXPECT_EQ(list[1].from_as_string, "2024-01-01T01:00:00Z");
  EXPECT_EQ(list[1].to_as_string, "2024-01-01T02:00:00Z");
  EXPECT_EQ(list[0].from_as_string, std::nullopt);
}

// The request itself parses. The error appears when the search runs, where the bound meets a
// column that is not numeric.
TEST_F(BucketKindsTest, RangeBoundOnATextFieldFailsWhenCollecting) {
  auto found =
      run(AllQuery(), request(R"({"r": {"range": {"field": "tag", "ranges": [{"from": 1}]}}})"));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text(), "invalid field type");
  // Without a bound the one range "*-*" holds every value of the column.
  auto open = run(AllQuery(), request(R"({"r": {"range": {"field": "tag", "ranges": [{}]}}})"));
  ASSERT_TRUE(open.has_value()) << open.error().to_string();
  const auto& list = listed(std::get<RangeBucketResult>(bucket_of(*open, "r").payload).buckets);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].key, Key{std::string("*-*")});
  // Range buckets count values, but a document has at most one tag here, so the number of tagged
  // documents is the same figure.
  EXPECT_EQ(list[0].doc_count, live([](const DocRecord& r) { return r.tag.has_value(); }).size());
}

// Histogram keys by brute force: floor((v - offset) / interval).
std::map<double, uint64_t> histogram_of(const std::vector<double>& values, double interval,
                                        double offset) {
  // The floor matters for negatives: with interval 10 and offset 0, -0.5 belongs to the bucket at
  // -10, where truncation would put it at 0. The map is ordered, so its two ends are the lowest
  // and highest bucket.
  std::map<double, uint64_t> out;
  for (double v : values) out[offset + interval * std::floor((v - offset) / interval)] += 1;
  return out;
}

TEST_F(BucketKindsTest, HistogramsAgreeWithTheDocumentsAndFillGaps) {
  // Three variants on one query: a shifted fractional interval with a metric inside, bounds that
  // cut off values, and a threshold that drops small buckets.
  const Aggregations aggs = request(R"({
    "h": {"histogram": {"field": "price", "interval": 7.5, "offset": 2},
          "aggs": {"n": {"value_count": {"field": "qty"}}}},
    "hq": {"histogram": {"field": "qty", "interval": 10, "hard_bounds": {"min": -5, "max": 25}}},
    "sparse": {"histogram": {"field": "price", "interval": 40, "min_doc_count": 30}}
  })");
  auto found = run(group_query(1), aggs);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  std::vector<double> prices, qtys;
  std::map<double, uint64_t> qty_values_per_price_bucket;
  for (const DocRecord* r : live([](const DocRecord& r) { return r.group == 1; })) {
    if (r->price) {
      prices.push_back(*r->price);
      // The same arithmetic as histogram_of, so that the doubles match bit for bit when used as
      // map keys.
      const double key = 2 + 7.5 * std::floor((*r->price - 2) / 7.5);
      qty_values_per_price_bucket[key] += r->qty.size();
    }
    // Both hard bounds are inclusive: -5 and 25 still count, -6 and 26 do not.
    for (int64_t q : r->qty)
      if (q >= -5 && q <= 25) qtys.push_back(static_cast<double>(q));
  }
  // Needs at least one priced document in the group, since the first and last keys are read from
  // it. Keys from -5.5 to 9.5 would give 15 / 7.5 + 1 = 3 buckets: -5.5, 2 and 9.5.
  const auto expected = histogram_of(prices, 7.5, 2);
  const auto& list =
      listed(std::get<HistogramBucketResult>(bucket_of(*found, "h").payload).buckets);
  // Every step from the first to the last bucket, empty ones included.
  ASSERT_EQ(list.size(),
            static_cast<size_t>((expected.rbegin()->first - expected.begin()->first) / 7.5) + 1);
  for (size_t i = 0; i < list.size(); ++i) {
    const double key = expected.begin()->first + 7.5 * static_cast<double>(i);
    EXPECT_EQ(list[i].key, Key{key});
    const auto it = expected.find(key);
    EXPECT_EQ(list[i].doc_count, it == expected.end() ? 0 : it->second) << key;
    // A filled gap still carries its sub-aggregation result, a value count of 0. A bucket whose
    // documents all lack quantities must report 0 as well.
    const auto q = qty_values_per_price_bucket.find(key);
    EXPECT_EQ(*single(list[i].sub_results, "n"),
              static_cast<double>(q == qty_values_per_price_bucket.end() ? 0 : q->second));
  }

  const auto qty_expected = histogram_of(qtys, 10, 0);
  const auto& qlist =
      listed(std::get<HistogramBucketResult>(bucket_of(*found, "hq").payload).buckets);
  std::map<double, uint64_t> qseen;
  for (const BucketEntry& e : qlist) qseen[std::get<double>(e.key.value)] = e.doc_count;
  // The bounds limit values, not keys. The value -5 is allowed and its bucket starts at -10, below
  // the lower bound; 25 likewise falls into the bucket at 20.
  EXPECT_EQ(qseen.begin()->first, -10.0);
  EXPECT_EQ(qseen.rbegin()->first, 20.0);
  for (const auto& [key, count] : qseen) {
    const auto it = qty_expected.find(key);
    EXPECT_EQ(count, it == qty_expected.end() ? 0 : it->second) << key;
  }

  // The threshold applies to the total over all segments. Counts of 12, 10 and 9 add up to 31 and
  // keep the bucket, although each segment alone stays below 30.
  const auto wide = histogram_of(prices, 40, 0);
  std::vector<std::pair<double, uint64_t>> kept, seen;
  for (const auto& [key, count] : wide)
    if (count >= 30) kept.emplace_back(key, count);
  for (const BucketEntry& e :
       listed(std::get<HistogramBucketResult>(bucket_of(*found, "sparse").payload).buckets))
    seen.emplace_back(std::get<double>(e.key.value), e.doc_count);
  EXPECT_EQ(seen, kept);
  // Without this, two empty lists would compare equal and prove nothing.
  EXPECT_FALSE(kept.empty());
}

// Both requests use hourly buckets on the same column. The plain histogram takes its interval in
// milliseconds and must also deliver date texts.
TEST_F(BucketKindsTest, DateHistogramKeysAreMillisecondsWithTexts) {
  const Aggregations aggs = request(R"({
    "per_hour": {"date_histogram": {"field": "when", "fixed_interval": "1h", "offset": "+30m"}},
    "as_plain": {"histogram": {"field": "when", "interval": 3600000}}
  })");
  auto found = run(AllQuery(), aggs);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  std::map<int64_t, uint64_t> shifted, plain;
  for (const DocRecord* r : live([](const DocRecord&) { return true; })) {
    const int64_t ms = r->when_secs * 1000;
    const int64_t h = 3'600'000;
    // The offset is subtracted before rounding down and added back after. A document at 00:10 is
    // therefore 20 minutes before the first half-hour edge of the day and goes to the bucket that
    // starts at 23:30 the day before.
    shifted[1'800'000 + h * static_cast<int64_t>(std::floor((ms - 1'800'000) / double(h)))] += 1;
    // Integer division is enough here because these times are all after the epoch, where it rounds
    // down.
    plain[h * (ms / h)] += 1;
  }
  for (const auto& [name, expected] :
       {std::pair{"per_hour", shifted}, std::pair{"as_plain", plain}}) {
    SCOPED_TRACE(name);
    const auto& list =
        listed(std::get<HistogramBucketResult>(bucket_of(*found, name).payload).buckets);
    std::map<int64_t, uint64_t> seen;
    for (const BucketEntry& e : list) {
      const double ms = std::get<double>(e.key.value);
      seen[static_cast<int64_t>(ms)] = e.doc_count;
      // format_date takes nanoseconds, hence the factor of a million from the millisecond key.
      auto text = format_date(static_cast<int64_t>(ms) * 1'000'000);
      EXPECT_EQ(e.key_text, *text);
    }
    // Equal only while every hour between the first and last bucket holds a document: a filled gap
    // would be in seen with count 0, but never in expected.
    EXPECT_EQ(seen, expected);
  }
  const auto& first =
      listed(std::get<HistogramBucketResult>(bucket_of(*found, "per_hour").payload).buckets)
          .front();
  // The offset moves the first edge half an hour before kBaseSecs, so the documents of the first
  // half hour open a bucket on the previous day.
  EXPECT_EQ(first.key_text, "2023-12-31T23:30:00Z");
}

// Two parent ranges share one histogram definition, and a leak of counts between them would show
// as a difference in either map.
TEST_F(BucketKindsTest, HistogramNestedInRangesKeepsEachParentsBuckets) {
  const Aggregations aggs = request(R"({
    "r": {"range": {"field": "price", "ranges": [{"to": 20}]},
          "aggs": {"h": {"histogram": {"field": "qty", "interval": 20, "min_doc_count": 1}}}}
  })");
  auto found = run(AllQuery(), aggs);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  // Keys appear here only once a value falls on them. The request's min_doc_count of 1 does the
  // same on the other side by suppressing empty buckets, so the maps can be compared whole.
  std::map<double, uint64_t> low, high;
  for (const DocRecord* r : live([](const DocRecord& r) { return r.price.has_value(); }))
    for (int64_t q : r->qty)
      (*r->price < 20 ? low : high)[20 * std::floor(static_cast<double>(q) / 20)] += 1;
  const auto& list = listed(std::get<RangeBucketResult>(bucket_of(*found, "r").payload).buckets);
  ASSERT_EQ(list.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    std::map<double, uint64_t> seen;
    for (const BucketEntry& e : listed(
             std::get<HistogramBucketResult>(list[i].sub_results.results.at("h").bucket().payload)
                 .buckets))
      seen[std::get<double>(e.key.value)] = e.doc_count;
    EXPECT_EQ(seen, i == 0 ? low : high);
  }
}

// One segment of explicit values: a price per document and, for the
// memory check, many distinct quantities.
Index explicit_index(const std::vector<double>& prices, uint32_t qty_docs, uint32_t qty_per_doc) {
  // Documents carry either a price or quantities, never both: first one per price, then qty_docs
  // with quantities alone.
  SchemaBuilder b = Schema::builder();
  const Field price = b.add_field(FieldEntry::new_f64("price", NumericOptions{.fast = true}));
  const Field qty = b.add_field(FieldEntry::new_i64("qty", NumericOptions{.fast = true}));
  std::vector<query_testing::DocSegment> segments(1);
  for (double p : prices) {
    CompactDoc d;
    d.add_f64(price, p);
    segments[0].docs.push_back(std::move(d));
  }
  for (uint32_t i = 0; i < qty_docs; ++i) {
    CompactDoc d;
    // Numbers run on from document to document, so no value repeats. With 5 per document, document
    // 2 and k = 3 give 13. Widening i first keeps the product in 64 bits.
    for (uint32_t k = 0; k < qty_per_doc; ++k) d.add_i64(qty, int64_t{i} * qty_per_doc + k);
    segments[0].docs.push_back(std::move(d));
  }
  return query_testing::index_of_docs(b.build(), std::move(segments));
}

// Values sit on the edges on purpose. Below 10 are 5, -0.5, 0 and 9.99; 10, 20 and 30 each belong
// to the range and the histogram bucket they start, not the one they end.
TEST(BucketKindsExplicit, EdgesGoToTheBucketTheyStart) {
  const Index index = explicit_index({5, 10, 20, 25, 30, -0.5, 0, 9.99}, 0, 0);
  const Searcher searcher = query_testing::searcher_of(index);
  auto found = searcher.search(AllQuery(), AggregationCollector(request(R"({
        "r": {"range": {"field": "price", "ranges": [{"to": 10}, {"from": 20, "to": 30}]}},
        "h": {"histogram": {"field": "price", "interval": 10}}})"),
                                                                AggregationLimitsGuard()));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  std::vector<std::pair<std::string, uint64_t>> ranges;
  for (const RangeBucketEntry& e :
       listed(std::get<RangeBucketResult>(bucket_of(*found, "r").payload).buckets))
    ranges.emplace_back(std::get<std::string>(e.key.value), e.doc_count);
  const std::vector<std::pair<std::string, uint64_t>> want_ranges = {
      {"*-10", 4}, {"10-20", 1}, {"20-30", 2}, {"30-*", 1}};
  EXPECT_EQ(ranges, want_ranges);
  std::vector<std::pair<double, uint64_t>> histogram;
  for (const BucketEntry& e :
       listed(std::get<HistogramBucketResult>(bucket_of(*found, "h").payload).buckets))
    histogram.emplace_back(std::get<double>(e.key.value), e.doc_count);
  const std::vector<std::pair<double, uint64_t>> want_histogram = {
      {-10, 1}, {0, 3}, {10, 1}, {20, 2}, {30, 1}};
  EXPECT_EQ(histogram, want_histogram);
}

TEST(BucketKindsExplicit, DistinctBucketsOverTheBudgetFailWhileCollecting) {
  // 100,000 distinct values, each its own bucket at this interval.
  const Index index = explicit_index({}, 20'000, 5);
  const Searcher searcher = query_testing::searcher_of(index);
  // The min_doc_count of 1 is essential: with gaps filled, an interval this small would ask for
  // around 10^14 buckets between 0 and 99,999.
  const Aggregations aggs =
      request(R"({"h": {"histogram": {"field": "qty", "interval": 1e-9, "min_doc_count": 1}}})");
  auto found =
      searcher.search(AllQuery(), AggregationCollector(aggs, AggregationLimitsGuard(1'000'000)));
  ASSERT_FALSE(found.has_value());
  // Compares the start of the message only, up to the limit that was set.
  EXPECT_TRUE(found.error().to_string().starts_with(
      "Aborting aggregation because memory limit was exceeded. Limit: 1.00 MB"))
      << found.error().to_string();
  // The same run under the default budget gives every value its bucket.
  auto whole = searcher.search(
      AllQuery(), AggregationCollector(aggs, AggregationLimitsGuard(std::nullopt, 200'000)));
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_EQ(listed(std::get<HistogramBucketResult>(bucket_of(*whole, "h").payload).buckets).size(),
            100'000u);
}

// 6,000 is two full batches and a rest of 1,904. If the rest were not passed on at the end, the
// bucket counts could still be right while the metrics inside them came out short.
TEST(BucketKindsExplicit, SubAggregationsSeeEveryDocumentPastTheCacheThreshold) {
  // 6,000 documents with the values 0 to 5,999: the caches hand documents
  // down in batches of 2,048 and at the end.
  const Index index = explicit_index({}, 6'000, 1);
  const Searcher searcher = query_testing::searcher_of(index);
  auto found = searcher.search(AllQuery(), AggregationCollector(request(R"({
    "r": {"range": {"field": "qty", "ranges": [{"to": 3000}]},
          "aggs": {"n": {"value_count": {"field": "qty"}}}},
    "h": {"histogram": {"field": "qty", "interval": 1000},
          "aggs": {"s": {"sum": {"field": "qty"}}}},
    "all": {"filter": "*", "aggs": {"s": {"sum": {"field": "qty"}}}}})"),
                                                                AggregationLimitsGuard()));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  const auto& ranges = listed(std::get<RangeBucketResult>(bucket_of(*found, "r").payload).buckets);
  ASSERT_EQ(ranges.size(), 2u);
  for (const RangeBucketEntry& e : ranges) {
    EXPECT_EQ(e.doc_count, 3'000u);
    EXPECT_EQ(*single(e.sub_results, "n"), 3'000.0);
  }
  const auto& hist =
      listed(std::get<HistogramBucketResult>(bucket_of(*found, "h").payload).buckets);
  ASSERT_EQ(hist.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(hist[i].doc_count, 1'000u);
    // The sum of 1000 i ... 1000 i + 999.
    EXPECT_EQ(*single(hist[i].sub_results, "s"), 1'000'000.0 * i + 499'500.0);
  }
  const auto& all = std::get<FilterBucketResult>(bucket_of(*found, "all").payload);
  EXPECT_EQ(all.doc_count, 6'000u);
  // 5,999 * 6,000 / 2, the sum of all values; the six histogram sums add up to the same number.
  EXPECT_EQ(*single(all.sub_results, "s"), 17'997'000.0);
}

// The first segment has prices but no dates, so its partial result knows nothing of the column's
// type. Merging must take the date type from the second segment, or the keys would lose their
// texts.
TEST(BucketKindsExplicit, DateKeysStayDatesWhenTheFirstSegmentLacksTheField) {
  SchemaBuilder b = Schema::builder();
  const Field price = b.add_field(FieldEntry::new_f64("price", NumericOptions{.fast = true}));
  const Field when = b.add_field(FieldEntry::new_date("when", DateOptions{.fast = true}));
  std::vector<query_testing::DocSegment> segments(2);
  for (int i = 0; i < 3; ++i) {
    CompactDoc d;
    d.add_f64(price, i);
    segments[0].docs.push_back(std::move(d));
  }
  // The first two times share an hour and the third is two hours on, which leaves one empty hour
  // between them to be filled.
  for (int64_t secs : {kBaseSecs, kBaseSecs + 59, kBaseSecs + 7200}) {
    CompactDoc d;
    d.add_date(when, DateTime::from_timestamp_secs(secs));
    segments[1].docs.push_back(std::move(d));
  }
  const Index index = query_testing::index_of_docs(b.build(), std::move(segments));
  const Searcher searcher = query_testing::searcher_of(index);
  auto found = searcher.search(
      AllQuery(),
      AggregationCollector(
          request(R"({"d": {"date_histogram": {"field": "when", "fixed_interval": "1h"}}})"),
          AggregationLimitsGuard()));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  std::vector<std::pair<double, uint64_t>> seen;
  std::vector<std::string> texts;
  for (const BucketEntry& e :
       listed(std::get<HistogramBucketResult>(bucket_of(*found, "d").payload).buckets)) {
    seen.emplace_back(std::get<double>(e.key.value), e.doc_count);
    // The placeholder turns a missing text into a readable mismatch in the comparison below.
    texts.push_back(e.key_text.value_or("(none)"));
  }
  const double base_ms = kBaseSecs * 1000.0;
  const std::vector<std::pair<double, uint64_t>> want = {
      {base_ms, 2}, {base_ms + 3'600'000, 0}, {base_ms + 7'200'000, 1}};
  EXPECT_EQ(seen, want);
  const std::vector<std::string> want_texts = {"2024-01-01T00:00:00Z", "2024-01-01T01:00:00Z",
                                               "2024-01-01T02:00:00Z"};
  EXPECT_EQ(texts, want_texts);
}

// Filters count documents, unlike ranges and histograms, which count values. The last request
// nests a filter in a range, so each price range needs its own count.
TEST_F(BucketKindsTest, FilterCountsMatchingDocumentsPerParentBucket) {
  const Aggregations aggs = request(R"({
    "t1": {"filter": "tag:t1", "aggs": {"avg_price": {"avg": {"field": "price"}}}},
    "everything": {"filter": "*"},
    "per_range": {"range": {"field": "price", "ranges": [{"to": 0}]},
                  "aggs": {"f": {"filter": "tag:t2 OR tag:t3"}}}
  })");
  for (uint64_t g : {0u, 1u}) {
    SCOPED_TRACE(g);
    auto found = run(group_query(g), aggs);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    const auto docs = live([g](const DocRecord& r) { return r.group == g; });
    uint64_t t1 = 0, priced = 0;
    double price_sum = 0;
    uint64_t per_range[2] = {};
    for (const DocRecord* r : docs) {
      // An absent tag compares unequal to any text, so untagged documents need no check of their
      // own.
      if (r->tag == "t1") {
        ++t1;
        // The average divides by the priced documents only, so documents tagged t1 without a price
        // raise t1 but not priced.
        if (r->price) ++priced, price_sum += *r->price;
      }
      // The parent is a range on price, so a document without one reaches neither bucket, whatever
      // its tag.
      if (r->price && (r->tag == "t2" || r->tag == "t3")) ++per_range[*r->price < 0 ? 0 : 1];
    }
    const auto& f = std::get<FilterBucketResult>(bucket_of(*found, "t1").payload);
    EXPECT_EQ(f.doc_count, t1);
    EXPECT_DOUBLE_EQ(*single(f.sub_results, "avg_price"), price_sum / priced);
    EXPECT_EQ(std::get<FilterBucketResult>(bucket_of(*found, "everything").payload).doc_count,
              docs.size());
    const auto& list =
        listed(std::get<RangeBucketResult>(bucket_of(*found, "per_range").payload).buckets);
    ASSERT_EQ(list.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
      EXPECT_EQ(std::get<FilterBucketResult>(list[i].sub_results.results.at("f").bucket().payload)
                    .doc_count,
                per_range[i]);
  }
}

// Two stages of failure: a filter text that is valid JSON but not a valid query fails in the
// search, while a filter that is not a text is rejected by parse_aggregations.
TEST_F(BucketKindsTest, FilterTextsThatDoNotParseFailTheSegment) {
  struct Case {
    const char* filter;
    const char* message;
  };
  const Case cases[] = {
      {R"("t1")", "No default field declared and no field specified in query"},
      {R"("nosuch:x")", "Field does not exist: 'nosuch'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // The doubled braces are literal braces to fmt. The filter strings bring their own quotes, so
    // they go in as complete JSON strings.
    auto found = run(AllQuery(), request(fmt::format(R"({{"f": {{"filter": {}}}}})", c.filter)));
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind(), TessivoError::Kind::InvalidArgument);
    EXPECT_EQ(found.error().text(), c.message);
  }
  for (const char* json : {R"({"f": {"filter": 5}})", R"({"f": {"filter": {"type": "mine"}}})"}) {
    auto aggs = parse_aggregations(json);
    ASSERT_FALSE(aggs.has_value()) << json;
    EXPECT_TRUE(aggs.error().message.starts_with("Failed to deserialize QueryBuilder: "))
        << aggs.error().message;
  }
}

TEST_F(BucketKindsTest, RequestErrorsSurfaceWhenTheSegmentIsSetUp) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The overlap message shows bounds in the column's ordered u64 form, not as prices. For a
  // non-negative double that is its bit pattern plus 2^63: 0 becomes 9223372036854775808, and 5
  // yields a smaller number than 10, which is the overlap. The open end is the largest u64.
  const Case cases[] = {
      {R"({"h": {"histogram": {"field": "price", "interval": 0}}})",
       "interval must be a positive value"},
      {R"({"h": {"date_histogram": {"field": "when", "fixed_interval": "0s"}}})",
       "interval must be a positive value"},
      {R"({"h": {"histogram": {"field": "price", "interval": 10,
                  "extended_bounds": {"min": 0, "max": 100}, "hard_bounds": {"min": 10, "max": 90}}}})",
       "extended_bounds have to be inside hard_bounds, extended_bounds: [0,100], hard_bounds "
       "[10,90]"},
      {R"({"r": {"range": {"field": "price", "ranges": [{"from": 0, "to": 10}, {"from": 5}]}}})",
       "Overlapping ranges not supported range InternalRangeAggregationRange { key: None, range: "
       "9223372036854775808..13845191154443747328 }, range+1 InternalRangeAggregationRange { key: "
       "None, range: 13840687554816376832..18446744073709551615 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The request parses without complaint in each case; the check happens once the search sets up
    // a segment.
    auto found = run(AllQuery(), request(c.json));
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().text(), c.message);
  }
}

}  // namespace
}  // namespace tessivo::aggregation
