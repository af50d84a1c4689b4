// Composite aggregations run beside a query through the searcher: the
// segment collector's keys, counts and routing to sub-aggregations over
// small explicit segments, its refusals, its memory guard, and pages over
// three segments with deletions checked against a grouping of the
// documents' value tuples made here.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
using agg_testing::run;

// The reference points into r, so the results must outlive it. An unknown name or a payload of
// another kind throws, which fails the test without a check at the call sites.
const CompositeBucketResult& page_of(const AggregationResults& r, const std::string& name) {
  return std::get<CompositeBucketResult>(r.results.at(name).bucket().payload);
}

// The variant member is part of the text, so I64(1), U64(1) and F64(1) stay distinct in the
// expected lines. Types are matched exactly and the order of the branches does not matter.
// Whatever has no branch of its own prints as "Null", so a new member in the key needs one here.
std::string text_of(const CompositeKey& k) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>)
          return v ? "Bool(true)" : "Bool(false)";
        else if constexpr (std::is_same_v<T, std::string>)
          return "Str(" + v + ")";
        else if constexpr (std::is_same_v<T, int64_t>)
          return "I64(" + std::to_string(v) + ")";
        else if constexpr (std::is_same_v<T, uint64_t>)
          return "U64(" + std::to_string(v) + ")";
        else if constexpr (std::is_same_v<T, double>)
          return fmt::format("F64({})", v);
        else
          return "Null";
      },
      k.value);
}

// The page as "key parts:count" lines, key parts in the listed source order.
std::vector<std::string> lines_of(const CompositeBucketResult& page,
                                  const std::vector<std::string>& sources) {
  std::vector<std::string> out;
  for (const CompositeBucketEntry& b : page.buckets) {
    std::string line;
    // at() throws if a bucket key lacks one of the sources. The space after each part separates it
    // from the next one and finally from the count, as in "I64(1) Str(x) 1".
    for (const std::string& s : sources) line += text_of(b.key.at(s)) + " ";
    out.push_back(line + std::to_string(b.doc_count));
  }
  return out;
}

// One segment per list of documents, each document a list of values per field.
struct ValueDoc {
  // An empty list leaves the field without a value in that document, which is what leads to the
  // missing bucket; several entries make the field multi-valued.
  std::vector<OwnedValue> t, n, f, b, d, ip;
};

Index index_of(const std::vector<std::vector<ValueDoc>>& segments) {
  SchemaBuilder sb = Schema::builder();
  const Field t = sb.add_text_field("t", RAW_TEXT | FAST_FLAG);
  const Field n = sb.add_field(FieldEntry::new_i64("n", NumericOptions{.fast = true}));
  const Field f = sb.add_field(FieldEntry::new_f64("f", NumericOptions{.fast = true}));
  const Field b = sb.add_field(FieldEntry::new_bool("b", NumericOptions{.fast = true}));
  // Nanosecond precision is asked for because the tests use instants such as -1 and 1'500'000,
  // which a coarser column could not keep apart from their neighbours.
  const Field d = sb.add_field(FieldEntry::new_date(
      "d", DateOptions{.fast = true, .precision = DateTimePrecision::Nanoseconds}));
  const Field ip = sb.add_field(FieldEntry::new_ip_addr("ip", IpAddrOptions{.fast = true}));
  // The outer list becomes segments one to one, so a test decides which documents are collected
  // apart and merged afterwards.
  std::vector<query_testing::DocSegment> plan(segments.size());
  for (size_t s = 0; s < segments.size(); ++s) {
    for (const ValueDoc& v : segments[s]) {
      CompactDoc doc;
      for (const auto& x : v.t) doc.add_field_value(t, x);
      for (const auto& x : v.n) doc.add_field_value(n, x);
      for (const auto& x : v.f) doc.add_field_value(f, x);
      for (const auto& x : v.b) doc.add_field_value(b, x);
      for (const auto& x : v.d) doc.add_field_value(d, x);
      for (const auto& x : v.ip) doc.add_field_value(ip, x);
      plan[s].docs.push_back(std::move(doc));
    }
  }
  return query_testing::index_of_docs(sb.build(), std::move(plan));
}

ValueDoc text_doc(std::vector<std::string> terms) {
  ValueDoc v;
  for (auto& s : terms) v.t.push_back(OwnedValue::str(std::move(s)));
  return v;
}

TEST(CompositeRun, KeysCountsAndMissingBuckets) {
  // Terms c, a, b, a; a fifth document without a term.
  const Index letters =
      index_of({{text_doc({"c"}), text_doc({"a"}), text_doc({"b"}), text_doc({"a"}), {}}});
  struct Case {
    const char* source;  // the parameters of a terms source over "t"
    uint32_t size;
    std::vector<std::string> lines;
    const char* after_key;  // of the page, "" when the page is short
  };
  // Without a missing_order the missing bucket sorts like the smallest value: first when
  // ascending, last when descending. An explicit "first" or "last" fixes its place whatever the
  // direction. Size 2 leaves keys over and therefore gives an after key, while size 5 exceeds the
  // four possible buckets and gives none.
  const std::vector<Case> cases = {
      {R"("field": "t")", 2, {"Str(a) 2", "Str(b) 1"}, "str:b"},
      {R"("field": "t", "order": "desc")", 2, {"Str(c) 1", "Str(b) 1"}, "str:b"},
      {R"("field": "t")", 5, {"Str(a) 2", "Str(b) 1", "Str(c) 1"}, ""},
      {R"("field": "t", "missing_bucket": true)",
       5,
       {"Null 1", "Str(a) 2", "Str(b) 1", "Str(c) 1"},
       ""},
      {R"("field": "t", "missing_bucket": true, "order": "desc")",
       5,
       {"Str(c) 1", "Str(b) 1", "Str(a) 2", "Null 1"},
       ""},
      {R"("field": "t", "missing_bucket": true, "missing_order": "last")",
       2,
       {"Str(a) 2", "Str(b) 1"},
       "str:b"},
      {R"("field": "t", "missing_bucket": true, "order": "desc", "missing_order": "first")",
       1,
       {"Null 1"},
       "null:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // Doubled braces are how fmt writes a single one. The source text goes inside the braces of
    // "terms", so it holds bare parameters.
    auto found = run(letters, fmt::format(R"({{"c": {{"composite": {{"size": {},
        "sources": [{{"t": {{"terms": {{{}}}}}}}]}}}}}})",
                                          c.size, c.source));
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    const CompositeBucketResult& page = page_of(*found, "c");
    EXPECT_EQ(lines_of(page, {"t"}), c.lines);
    // Tests the first character for the terminator, which means an empty expected text.
    if (*c.after_key == 0) {
      EXPECT_TRUE(page.after_key.empty());
    } else {
      ASSERT_EQ(page.after_key.size(), 1u);
      EXPECT_EQ(page.after_key.at("t").to_text(), c.after_key);
    }
  }
}

TEST(CompositeRun, AfterKeysSkipWhatThePreviousPageHeld) {
  // Over both segments a and d occur in one document each, b and c in two, and one document has no
  // term. The two segments hold different terms, so an after value such as "str:c" is missing from
  // the second segment's neighbours a, and "str:d" from the first segment altogether.
  const Index letters = index_of({{text_doc({"a"}), text_doc({"b"}), text_doc({"c"}), {}},
                                  {text_doc({"b", "c"}), text_doc({"d"})}});
  struct Case {
    const char* source;
    const char* after;
    std::vector<std::string> lines;
  };
  // "str:bb" is not a term of the index; paging must go on from the place where it would stand,
  // between b and c, and so gives the same page as "str:b". "str:d" is the last term and leaves an
  // empty page, not an error.
  const std::vector<Case> cases = {
      {R"("field": "t")", "str:b", {"Str(c) 2", "Str(d) 1"}},
      {R"("field": "t")", "str:bb", {"Str(c) 2", "Str(d) 1"}},
      {R"("field": "t")", "str:d", {}},
      {R"("field": "t", "order": "desc")", "str:c", {"Str(b) 2", "Str(a) 1"}},
      // A null after value with nulls first: every value follows it.
      {R"("field": "t", "missing_bucket": true)",
       "null:",
       {"Str(a) 1", "Str(b) 2", "Str(c) 2", "Str(d) 1"}},
      // Nulls last: nothing follows a null.
      {R"("field": "t", "missing_bucket": true, "missing_order": "last")", "null:", {}},
      // A present after value with nulls first: the missing bucket lies before it.
      {R"("field": "t", "missing_bucket": true)", "str:c", {"Str(d) 1"}},
      {R"("field": "t", "missing_bucket": true, "missing_order": "last")",
       "str:c",
       {"Str(d) 1", "Null 1"}},
      // A number after value on a text field: text ranks before numbers.
      {R"("field": "t")", "i64:3", {}},
      {R"("field": "t", "order": "desc")",
       "i64:3",
       {"Str(d) 1", "Str(c) 2", "Str(b) 2", "Str(a) 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " after " + c.after);
    auto found = run(letters, fmt::format(R"({{"c": {{"composite": {{"size": 10,
        "sources": [{{"t": {{"terms": {{{}}}}}}}], "after": {{"t": "{}"}}}}}}}})",
                                          c.source, c.after));
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(lines_of(page_of(*found, "c"), {"t"}), c.lines);
  }
}

TEST(CompositeRun, SeveralSourcesFormEveryCombinationAndRouteEachOnce) {
  ValueDoc two;
  // Two values in n and one in t make two keys, (1, x) and (2, x), and the document counts once
  // under each.
  two.n = {OwnedValue::i64(1), OwnedValue::i64(2)};
  two.t = {OwnedValue::str("x")};
  ValueDoc lone;  // no value in n: no key without a missing bucket
  lone.t = {OwnedValue::str("x")};
  const Index index = index_of({{two, lone}});
  auto found = run(index, R"({"c": {"composite": {"size": 10,
      "sources": [{"n": {"terms": {"field": "n"}}}, {"t": {"terms": {"field": "t"}}}]},
      "aggs": {"k": {"value_count": {"field": "n"}}}}})");
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  const CompositeBucketResult& page = page_of(*found, "c");
  EXPECT_EQ(lines_of(page, {"n", "t"}),
            (std::vector<std::string>{"I64(1) Str(x) 1", "I64(2) Str(x) 1"}));
  // Each bucket receives the document once, and the document has two values in n, so value_count
  // gives 2 in both. Routing it twice to a bucket would give 4.
  for (const CompositeBucketEntry& b : page.buckets)
    EXPECT_EQ(std::get<SingleMetricResult>(b.sub_results.results.at("k").metric().payload).value,
              2.0);
  // An after key naming only the first source keeps every key of that value.
  auto half = run(index, R"({"c": {"composite": {"size": 10,
      "sources": [{"n": {"terms": {"field": "n"}}}, {"t": {"terms": {"field": "t"}}}],
      "after": {"n": "i64:1"}}}})");
  ASSERT_TRUE(half.has_value()) << half.error().to_string();
  // The after key says nothing about t, so it cannot tell which keys with n = 1 were already
  // delivered. They are all kept, (1, x) included.
  EXPECT_EQ(lines_of(page_of(*half, "c"), {"n", "t"}),
            (std::vector<std::string>{"I64(1) Str(x) 1", "I64(2) Str(x) 1"}));
}

TEST(CompositeRun, ValueKindsAndIntervalBuckets) {
  const auto f64s = [](std::vector<double> xs) {
    ValueDoc v;
    for (double x : xs) v.f.push_back(OwnedValue::f64(x));
    return v;
  };
  const auto date = [](int64_t nanos) {
    ValueDoc v;
    v.d.push_back(OwnedValue::date(DateTime::from_timestamp_nanos(nanos)));
    return v;
  };
  ValueDoc flag;
  flag.b = {OwnedValue::boolean(true)};
  Ipv6Addr addr{};
  addr[10] = addr[11] = 0xFF;
  addr[12] = 10;
  addr[15] = 1;
  ValueDoc ip;
  ip.ip = {OwnedValue::ip_addr(addr)};
  // Every document fills a single field, so a source over one field sees the others as documents
  // without a value and, with no missing bucket asked for, leaves them out.
  const Index index =
      index_of({{f64s({-0.0}), f64s({0.0}), f64s({0.0}), f64s({9223372036854775808.0}),
                 f64s({18446744073709551616.0}), f64s({2.5}), f64s({12, 17}), f64s({-0.5}), flag,
                 ip, date(-1), date(1'500'000), date(1'709'251'199'000'000'000)}});
  struct Case {
    const char* source;
    std::vector<std::string> lines;
  };
  // 2^64 fits neither i64 nor u64 and therefore stays a float, while 2^63 fits u64 and comes out
  // as U64.
  const std::string two64 = fmt::format("F64({}) 1", 18446744073709551616.0);
  // The large expected starts are computed with the same double arithmetic, since at 2^63 a
  // multiple of 10 is no longer exact.
  const auto tens = [](double x) { return fmt::format("F64({}) 1", 10 * std::floor(x / 10)); };
  // A histogram rounds down: -0.5 falls into -10, not 0. Its bucket 10 counts 2 from a single
  // document, because 12 and 17 both give that key and each value counts. Bucket 0 takes -0.0,
  // both zeros and 2.5. Dates show the same difference: the instant -1 is 0 ms as a term, but a
  // histogram of 1000 ms puts it at -1000. The weekly start -259200000 is three days before the
  // epoch, the Monday shared by -1 and 1'500'000.
  const std::vector<Case> cases = {
      // Whole floats come out as integers; -0.0 and 0.0 are one bucket.
      {R"("terms": {"field": "f"})",
       {"F64(-0.5) 1", "I64(0) 3", "F64(2.5) 1", "I64(12) 1", "I64(17) 1",
        "U64(9223372036854775808) 1", two64}},
      {R"("histogram": {"field": "f", "interval": 10})",
       {"F64(-10) 1", "F64(0) 4", "F64(10) 2", tens(9223372036854775808.0),
        tens(18446744073709551616.0)}},
      {R"("terms": {"field": "b"})", {"Bool(true) 1"}},
      {R"("terms": {"field": "ip"})", {"Str(10.0.0.1) 1"}},
      // Dates: milliseconds, truncated toward zero.
      {R"("terms": {"field": "d"})", {"I64(0) 1", "I64(1) 1", "I64(1709251199000) 1"}},
      // A day before the epoch starts at -86,400,000 ms.
      {R"("date_histogram": {"field": "d", "fixed_interval": "1d"})",
       {"I64(-86400000) 1", "I64(0) 1", "I64(1709164800000) 1"}},
      // 2024-02-29T23:59:59Z falls into February; the epoch into 1970's
      // January, the nanosecond before it into December 1969.
      {R"("date_histogram": {"field": "d", "calendar_interval": "month"})",
       {"I64(-2678400000) 1", "I64(0) 1", "I64(1706745600000) 1"}},
      {R"("date_histogram": {"field": "d", "calendar_interval": "week"})",
       {"I64(-259200000) 2", "I64(1708905600000) 1"}},
      {R"("date_histogram": {"field": "d", "calendar_interval": "year"})",
       {"I64(-31536000000) 1", "I64(0) 1", "I64(1704067200000) 1"}},
      // Over a date column a histogram counts in milliseconds.
      {R"("histogram": {"field": "d", "interval": 1000})",
       {"F64(-1000) 1", "F64(0) 1", "F64(1709251199000) 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto found = run(index, fmt::format(R"({{"c": {{"composite": {{"size": 20,
        "sources": [{{"x": {{{}}}}}]}}}}}})",
                                        c.source));
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(lines_of(page_of(*found, "c"), {"x"}), c.lines);
  }
  // Histogram after keys page by bucket numbers.
  auto next = run(index, R"({"c": {"composite": {"size": 20,
      "sources": [{"x": {"histogram": {"field": "f", "interval": 10}}}], "after": {"x": "f64:0"}}}})");
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  // -10 and 0 are skipped, as 0 is the bucket named by the after key.
  EXPECT_EQ(lines_of(page_of(*next, "c"), {"x"}).front(), "F64(10) 2");
  auto dated = run(index, R"({"c": {"composite": {"size": 1,
      "sources": [{"x": {"date_histogram": {"field": "d", "fixed_interval": "1d"}}}]}}})");
  ASSERT_TRUE(dated.has_value()) << dated.error().to_string();
  // The after key of a date source is written in nanoseconds while the bucket key is in
  // milliseconds: the same day start is -86400000 in the bucket and -86400000000000 here.
  EXPECT_EQ(page_of(*dated, "c").after_key.at("x").to_text(), "dt:-86400000000000");
}

TEST(CompositeRun, RequestsRefusedWhenTheCollectorIsBuilt) {
  const Index letters = index_of({{text_doc({"a"})}});
  // Builds n sources over the same field with the distinct names s0, s1 and so on. The comma goes
  // before every entry but the first to keep the list valid JSON.
  const auto sources = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
      out += fmt::format(R"({}{{"s{}": {{"terms": {{"field": "t"}}}}}})", i ? "," : "", i);
    return out;
  };
  struct Case {
    std::string request;
    const char* message;  // empty: accepted
  };
  // The row with 17 sources and size 0 breaks two rules at once and fixes which one is reported:
  // the size is checked before the number of sources. Sixteen sources are the most that pass.
  const std::vector<Case> cases = {
      {R"({"sources": [], "size": 3})", "composite aggregation must have at least one source"},
      {fmt::format(R"({{"sources": [{}], "size": 0}})", sources(1)),
       "composite aggregation 'size' must be > 0"},
      {fmt::format(R"({{"sources": [{}], "size": 3}})", sources(17)),
       "composite aggregation source supports maximum 16 sources"},
      {fmt::format(R"({{"sources": [{}], "size": 0}})", sources(17)),
       "composite aggregation 'size' must be > 0"},
      {fmt::format(R"({{"sources": [{}], "size": 3}})", sources(16)), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto found = run(letters, fmt::format(R"({{"c": {{"composite": {}}}}})", c.request));
    if (*c.message == 0) {
      ASSERT_TRUE(found.has_value()) << found.error().to_string();
      ASSERT_EQ(page_of(*found, "c").buckets.size(), 1u);
      // The only document has one term, so the sixteen sources combine to a single key, with one
      // entry per source name.
      EXPECT_EQ(page_of(*found, "c").buckets[0].key.size(), 16u);
      continue;
    }
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().text(), c.message);
  }
  // The request's fields are the fast fields it reads.
  const auto names = get_fast_field_names(request(R"({"c": {"composite": {"size": 1, "sources": [
      {"a": {"terms": {"field": "t"}}}, {"b": {"histogram": {"field": "f", "interval": 2}}},
      {"c": {"date_histogram": ["d", "1d"]}}]}}})"));
  EXPECT_EQ(names, (std::set<std::string>{"t", "f", "d"}));
}

TEST(CompositeRun, DateBucketsBeforeTheEarliestInstantFailInsteadOfWrapping) {
  // The first nanosecond after the earliest instant: its day, week, month
  // and year all start before it.
  ValueDoc early;
  early.d = {
      OwnedValue::date(DateTime::from_timestamp_nanos(std::numeric_limits<int64_t>::min() + 1))};
  const Index index = index_of({{early}});
  struct Case {
    const char* source;
    const char* message;
  };
  // The fixed interval and the calendar units have separate messages, as the bucket start is
  // worked out in two different ways.
  const std::vector<Case> cases = {
      {R"("fixed_interval": "1d")", "date histogram bucket start is before the earliest date"},
      {R"("calendar_interval": "week")", "calendar bucket start is before the earliest date"},
      {R"("calendar_interval": "month")", "calendar bucket start is before the earliest date"},
      {R"("calendar_interval": "year")", "calendar bucket start is before the earliest date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto found = run(index, fmt::format(R"({{"c": {{"composite": {{"size": 2,
        "sources": [{{"x": {{"date_histogram": {{"field": "d", {}}}}}}}]}}}}}})",
                                        c.source));
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().text(), c.message);
  }
  // The first whole millisecond of the range has a millisecond bucket.
  ValueDoc first_ms;
  // The earliest instant is -9223372036854775808 ns. The first whole millisecond after it is
  // -9223372036854 ms, or -9223372036854000000 ns, still 775808 ns inside the range, so a bucket
  // starting there can be represented. The extra 5 ns make sure the value has to be rounded down
  // to it.
  first_ms.d = {OwnedValue::date(DateTime::from_timestamp_nanos(-9'223'372'036'854'000'000 + 5))};
  auto ms = run(index_of({{first_ms}}), R"({"c": {"composite": {"size": 2,
      "sources": [{"x": {"date_histogram": {"field": "d", "fixed_interval": "1ms"}}}]}}})");
  ASSERT_TRUE(ms.has_value()) << ms.error().to_string();
  EXPECT_EQ(lines_of(page_of(*ms, "c"), {"x"}),
            (std::vector<std::string>{"I64(-9223372036854) 1"}));
}

TEST(CompositeRun, AGrowingMapPastTheBudgetFailsWhileCollecting) {
  std::vector<ValueDoc> docs;
  // Every document has its own value, so there are 100'000 distinct keys with a count of 1.
  for (int64_t i = 0; i < 100'000; ++i) {
    ValueDoc v;
    v.n = {OwnedValue::i64(i)};
    docs.push_back(std::move(v));
  }
  const Index index = index_of({docs});
  // The size is above the number of keys, so nothing is evicted and the map grows with every
  // document.
  const char* json =
      R"({"c": {"composite": {"size": 200000, "sources": [{"n": {"terms": {"field": "n"}}}]}}})";
  // A million bytes leave 10 bytes for each of the 100'000 keys, less than a key and its counter
  // need, so the budget must run out.
  auto found = run(index, json, AggregationLimitsGuard(1'000'000));
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().to_string().starts_with(
      "Aborting aggregation because memory limit was exceeded. Limit: 1.00 MB"))
      << found.error().to_string();
  // The same request without a memory limit must deliver all the keys, which shows that the
  // failure above came from the budget and not from the request.
  auto whole = run(index, json, AggregationLimitsGuard(std::nullopt, 200'000));
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_EQ(page_of(*whole, "c").buckets.size(), 100'000u);
}

// Three segments with deletions; every document has a group, up to two
// tags, up to three distinct quantities, maybe a price and a time.
struct DocRecord {
  uint64_t group = 0;
  std::vector<std::string> tags;
  std::vector<int64_t> qty;
  std::optional<double> price;
  int64_t when_secs = 0;
  bool deleted = false;
};

using Fixture = agg_testing::SeededIndex<DocRecord>;

// The index and the DocRecord are filled from the same draws, so the records can serve as the
// expected data. Adding, removing or reordering a draw changes every later document for a given
// seed.
Fixture make_fixture(uint32_t seed) {
  SchemaBuilder b = Schema::builder();
  const Field group =
      b.add_field(FieldEntry::new_u64("group", NumericOptions{.indexed = true, .fast = true}));
  const Field tag = b.add_text_field("tag", RAW_TEXT | FAST_FLAG);
  const Field qty = b.add_field(FieldEntry::new_i64("qty", NumericOptions{.fast = true}));
  const Field price = b.add_field(FieldEntry::new_f64("price", NumericOptions{.fast = true}));
  const Field when = b.add_field(FieldEntry::new_date("when", DateOptions{.fast = true}));
  return agg_testing::seeded_index<DocRecord>(
      b, seed, {240, 130, 80}, [&](std::mt19937& rng, size_t s, uint32_t i, CompactDoc& d) {
        DocRecord r;
        r.group = rng() % 3;
        d.add_u64(group, r.group);
        for (uint32_t k = rng() % 3; k > 0; --k) {
          std::string t = "t" + std::to_string(rng() % 5);
          // A repeated tag is skipped in both the index and the record. The loop still counts it,
          // so a document may end up with fewer tags than were drawn.
          if (std::ranges::find(r.tags, t) != r.tags.end()) continue;
          d.add_text(tag, t);
          r.tags.push_back(std::move(t));
        }
        for (uint32_t k = rng() % 4; k > 0; --k) {
          // Ranges from -4 to 7. The negative values make rounding down differ from truncation in
          // the qty histogram.
          const int64_t q = static_cast<int64_t>(rng() % 12) - 4;
          if (std::ranges::find(r.qty, q) != r.qty.end()) continue;
          d.add_i64(qty, q);
          r.qty.push_back(q);
        }
        if (rng() % 5 != 0) {
          // Quarter steps from -50 to 150, which doubles hold exactly, so bucket borders at
          // multiples of 12.5 are met without rounding. The cast to int comes before the
          // subtraction because the draw is unsigned and would wrap below zero.
          r.price = static_cast<double>(static_cast<int>(rng() % 801) - 200) / 4.0;
          d.add_f64(price, *r.price);
        }
        // Five days from 2024-01-01T00:00:00Z in whole seconds, so a daily histogram has at most
        // five buckets.
        r.when_secs = 1'704'067'200 + static_cast<int64_t>(rng() % (5 * 86'400));
        d.add_date(when, DateTime::from_timestamp_secs(r.when_secs));
        // Two segments lose every seventh document, starting with the fourth; the last one has no
        // deletions, so both kinds of segment are collected.
        r.deleted = s != 2 && i % 7 == 3;
        return r;
      });
}

// A brute-force key part: nothing for the missing bucket, else a text,
// an integer or a float, with the source's direction and null position.
using Part = std::optional<std::variant<std::string, int64_t, double>>;
struct PartOrder {
  // desc turns the order of present values only. nulls_first is the final place of the missing
  // part and is not turned with it.
  bool desc = false;
  bool nulls_first = true;
};
struct TupleLess {
  std::vector<PartOrder> orders;
  // Equal parts are passed over first, two missing ones included, so at most one side is missing
  // in the next two checks. They come before desc is looked at, which keeps the null position
  // independent of the direction. With {true, false} the order is 5, 3, missing. Equal tuples
  // return false, as std::map requires. orders needs an entry for every part.
  bool operator()(const std::vector<Part>& a, const std::vector<Part>& b) const {
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] == b[i]) continue;
      if (!a[i]) return orders[i].nulls_first;
      if (!b[i]) return !orders[i].nulls_first;
      return orders[i].desc ? *b[i] < *a[i] : *a[i] < *b[i];
    }
    return false;
  }
};
struct Group {
  uint64_t count = 0;
  uint64_t qty_values = 0;  // the sub-aggregation: qty values of every routed document
};
using Grouping = std::map<std::vector<Part>, Group, TupleLess>;

// Must spell values exactly as text_of does, because the lines made from both are compared as
// strings. The shapes yield no booleans, and their integers are all signed, so those are the only
// branches needed.
std::string part_text(const Part& p) {
  if (!p) return "Null";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return "Str(" + v + ")";
        else if constexpr (std::is_same_v<T, int64_t>)
          return "I64(" + std::to_string(v) + ")";
        else
          return fmt::format("F64({})", v);
      },
      *p);
}

// One request shape with its grouping by hand: the cartesian product of
// every source's values of a document (or the missing part).
struct Shape {
  const char* sources;  // JSON source list over names a, b, c
  // One entry per source in the same order, written by hand to match the JSON. An ascending source
  // without missing_order is {false, true}, a descending one {true, false}.
  std::vector<PartOrder> orders;
  // A document's values per source, missing parts included when the source
  // has a missing bucket.
  std::vector<std::vector<Part>> (*values)(const DocRecord&);
};

Grouping group_documents(const Shape& shape, const std::vector<const DocRecord*>& docs) {
  Grouping out(TupleLess{shape.orders});
  for (const DocRecord* r : docs) {
    const std::vector<std::vector<Part>> per_source = shape.values(*r);
    std::vector<Part> key(per_source.size());
    // Fills key[i] with each value of source i and recurses; a full key is counted at the end.
    // Tags t1, t2 with quantities 3, 5 give four keys. A source without parts ends the walk before
    // any key is complete, so such a document is left out. The lambda receives itself as an
    // argument because it cannot name itself.
    const auto walk = [&](auto&& self, size_t i) -> void {
      if (i == per_source.size()) {
        Group& g = out[key];
        g.count += 1;
        // Adds all quantities of the document for every combination. If two of its values give the
        // same key, the document is added twice here and in count, like 12 and 17 in one histogram
        // bucket.
        g.qty_values += r->qty.size();
        return;
      }
      for (const Part& p : per_source[i]) {
        key[i] = p;
        self(self, i + 1);
      }
    };
    walk(walk, 0);
  }
  return out;
}

std::vector<std::string> expected_lines(const Grouping& g) {
  std::vector<std::string> out;
  // The map iterates in TupleLess order, which is the order the pages must have, so no sorting is
  // needed.
  for (const auto& [key, group] : g) {
    std::string line;
    for (const Part& p : key) line += part_text(p) + " ";
    out.push_back(line + std::to_string(group.count) + " n=" + std::to_string(group.qty_values));
  }
  return out;
}

std::vector<std::string> page_lines(const CompositeBucketResult& page) {
  std::vector<std::string> out;
  for (const CompositeBucketEntry& b : page.buckets) {
    std::string line;
    // The shapes name their sources a, b and c in this order. Some have no c, hence the check
    // before at().
    for (const char* s : {"a", "b", "c"})
      if (b.key.contains(s)) line += text_of(b.key.at(s)) + " ";
    const auto& n = std::get<SingleMetricResult>(b.sub_results.results.at("n").metric().payload);
    // The metric is a double; the cast prints it as "n=3", in the form expected_lines uses.
    out.push_back(line + std::to_string(b.doc_count) +
                  " n=" + std::to_string(static_cast<uint64_t>(n.value.value_or(0))));
  }
  return out;
}

std::vector<Part> or_missing(std::vector<Part> values, bool missing_bucket) {
  // The missing part stands in only for a document without values. Without a missing bucket the
  // list stays empty, and group_documents then leaves the document out.
  if (values.empty() && missing_bucket) values.push_back(std::nullopt);
  return values;
}

const std::vector<Shape>& shapes() {
  // Built once and kept until the program ends, so references to a shape stay valid. The lambdas
  // must not capture, because values is a plain function pointer.
  static const std::vector<Shape> all = {
      {R"([{"a": {"terms": {"field": "tag", "missing_bucket": true}}},
           {"b": {"terms": {"field": "qty", "order": "desc"}}}])",
       {{false, true}, {true, false}},
       [](const DocRecord& r) {
         std::vector<Part> tags, qty;
         for (const auto& t : r.tags) tags.push_back(Part{t});
         for (int64_t q : r.qty) qty.push_back(Part{q});
         return std::vector{or_missing(tags, true), qty};
       }},
      {R"([{"a": {"histogram": {"field": "price", "interval": 12.5, "missing_bucket": true,
                                "missing_order": "last", "order": "desc"}}},
           {"b": {"terms": {"field": "tag", "missing_bucket": true, "missing_order": "last"}}},
           {"c": {"date_histogram": {"field": "when", "fixed_interval": "1d"}}}])",
       {{true, false}, {false, false}, {false, true}},
       [](const DocRecord& r) {
         std::vector<Part> price, tags, day;
         // std::floor also rounds negative prices down: -0.25 belongs to the bucket -12.5.
         if (r.price) price.push_back(Part{12.5 * std::floor(*r.price / 12.5)});
         for (const auto& t : r.tags) tags.push_back(Part{t});
         // Day start in milliseconds. Integer division is enough as the times all lie after the
         // epoch: 1'704'067'200 gives day 19723 and the key 1704067200000.
         day.push_back(Part{int64_t{86'400'000} * (r.when_secs / 86'400)});
         return std::vector{or_missing(price, true), or_missing(tags, true), day};
       }},
      {R"([{"a": {"terms": {"field": "qty", "missing_bucket": true, "missing_order": "first",
                            "order": "desc"}}},
           {"b": {"histogram": {"field": "qty", "interval": 5}}}])",
       {{true, true}, {false, true}},
       [](const DocRecord& r) {
         std::vector<Part> qty, buckets;
         for (int64_t q : r.qty) qty.push_back(Part{q});
         // Dividing by 5.0 keeps the fraction, so -4 goes to -5; integer division would put it at
         // 0.
         for (int64_t q : r.qty) buckets.push_back(Part{5.0 * std::floor(q / 5.0)});
         // Both sources read qty, and the second has no missing bucket. A document without a
         // quantity therefore forms no key, even though the first source would allow the missing
         // part.
         return std::vector{or_missing(qty, true), buckets};
       }},
  };
  return all;
}

class CompositeBruteForceTest : public ::testing::Test {
 protected:
  CompositeBruteForceTest()
      : fixture_(make_fixture(23)), searcher_(query_testing::searcher_of(fixture_.index)) {}

  Result<AggregationResults> page(const Query& query, const Shape& shape, uint32_t size,
                                  const std::unordered_map<std::string, AfterKey>& after) {
    std::string after_json;
    // The keys are sent back in their text form, so paging also exercises to_text and its reading.
    // No escaping is needed because the tags are plain "t0" to "t4". An empty map gives an empty
    // "after" object, which the first page uses.
    for (const auto& [name, key] : after)
      after_json +=
          fmt::format(R"({}"{}": "{}")", after_json.empty() ? "" : ", ", name, key.to_text());
    const std::string json = fmt::format(
        R"({{"c": {{"composite": {{"size": {}, "sources": {}, "after": {{{}}}}},
               "aggs": {{"n": {{"value_count": {{"field": "qty"}}}}}}}}}})",
        size, shape.sources, after_json);
    return searcher_.search(query, AggregationCollector(request(json), AggregationLimitsGuard()));
  }

  // The pointers lead into fixture_.docs and stay valid as long as the fixture does. Deleted
  // documents are dropped here for every caller, since a search does not see them either.
  template <typename Keep>
  std::vector<const DocRecord*> live(Keep keep) const {
    std::vector<const DocRecord*> out;
    for (const DocRecord& r : fixture_.docs)
      if (!r.deleted && keep(r)) out.push_back(&r);
    return out;
  }

  TermQuery group_query(uint64_t g) const {
    return TermQuery(Term::from_field_u64(fixture_.index.schema().get_field("group").value(), g),
                     IndexRecordOption::Basic);
  }

  // Declared before searcher_, because members are initialised in declaration order and the
  // searcher is built from this index.
  Fixture fixture_;
  Searcher searcher_;
};

TEST_F(CompositeBruteForceTest, OnePageForAllKeysEqualsTheGroupingOfTheDocuments) {
  // Makes sure that the results really are merged from several segments.
  ASSERT_EQ(searcher_.segment_readers().size(), 3u);
  const AllQuery all;
  const TermQuery one = group_query(1);
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.sources);
    for (const auto& [query, group] :
         {std::pair<const Query*, int>{&all, -1}, std::pair<const Query*, int>{&one, 1}}) {
      // A group of -1 stands for all documents. It is tested before the cast, since uint64_t(-1)
      // would match no group.
      const Grouping want = group_documents(
          shape, live([g = group](const DocRecord& r) { return g < 0 || r.group == uint64_t(g); }));
      // Guards against data so thin that the comparison would prove little.
      ASSERT_GT(want.size(), 20u);
      // 100'000 is far above the number of keys 450 documents can form here, so the page is
      // complete and must carry no after key.
      auto found = page(*query, shape, 100'000, {});
      ASSERT_TRUE(found.has_value()) << found.error().to_string();
      const CompositeBucketResult& p = page_of(*found, "c");
      EXPECT_EQ(page_lines(p), expected_lines(want));
      EXPECT_TRUE(p.after_key.empty());
    }
  }
}

TEST_F(CompositeBruteForceTest, PagingWithAfterKeysWalksTheSameGrouping) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.sources);
    const std::vector<std::string> want =
        expected_lines(group_documents(shape, live([](const DocRecord&) { return true; })));
    // Neither size is tied to the data, so page borders fall inside runs of keys that share their
    // first part, where an after key has to compare the later parts too.
    for (uint32_t size : {5u, 37u}) {
      SCOPED_TRACE(size);
      std::vector<std::string> seen;
      std::unordered_map<std::string, AfterKey> after;
      // A page with an after key holds at least one bucket, so this many pages are enough. The
      // bound ends the test if an after key fails to advance.
      for (size_t pages = 0; pages <= want.size() + 1; ++pages) {
        auto found = page(AllQuery(), shape, size, after);
        ASSERT_TRUE(found.has_value()) << found.error().to_string();
        const CompositeBucketResult& p = page_of(*found, "c");
        const std::vector<std::string> lines = page_lines(p);
        ASSERT_LE(lines.size(), size);
        seen.insert(seen.end(), lines.begin(), lines.end());
        if (p.after_key.empty()) break;
        // An after key is given only with a full page; a short page has reached the end.
        EXPECT_EQ(lines.size(), size);
        // Copied, because p points into found, which is destroyed at the end of the turn.
        after = p.after_key;
      }
      // Comparing the joined pages in order catches a key that is lost, repeated or split across a
      // page border, as well as a wrong count.
      EXPECT_EQ(seen, want);
    }
  }
}

TEST_F(CompositeBruteForceTest, NestedUnderTermsEachParentPagesItsOwnDocuments) {
  const Shape& shape = shapes().front();
  // A terms aggregation over group holds the composite, so one collector keeps the keys of several
  // parents at once and must apply the limit of 6 to each parent separately.
  const std::string json = fmt::format(
      R"({{"g": {{"terms": {{"field": "group"}}, "aggs": {{"c": {{"composite": {{"size": 6,
          "sources": {}}}, "aggs": {{"n": {{"value_count": {{"field": "qty"}}}}}}}}}}}}}})",
      shape.sources);
  auto found =
      searcher_.search(AllQuery(), AggregationCollector(request(json), AggregationLimitsGuard()));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  const auto& groups = std::get<TermsBucketResult>(found->results.at("g").bucket().payload);
  ASSERT_EQ(groups.buckets.size(), 3u);
  for (const BucketEntry& g : groups.buckets) {
    const uint64_t id = std::get<uint64_t>(g.key.value);
    SCOPED_TRACE(id);
    std::vector<std::string> want = expected_lines(
        group_documents(shape, live([id](const DocRecord& r) { return r.group == id; })));
    // Cuts the full grouping to the first page. A parent with fewer than six keys would be padded
    // with empty lines and fail the comparison, so the fixture must give each group at least six.
    want.resize(6);
    const CompositeBucketResult& p = page_of(g.sub_results, "c");
    EXPECT_EQ(page_lines(p), want);
    // One entry for each of the sources a and b, which shows that every parent has more keys than
    // its page holds and gets an after key of its own.
    EXPECT_EQ(p.after_key.size(), 2u);
  }
}

}  // namespace
}  // namespace tessivo::aggregation
