// Top hits: the request reader and its validation, the doc-value globs,
// the sort order of hits, and runs beside a query over several segments
// with deletions checked against a sort of the documents themselves.
#include "tessivo/aggregation/metric/top_hits.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>

#include "query/doc_index_support.h"
#include "query/query_test_support.h"
#include "tessivo/aggregation/aggregation_collector.h"
#include "tessivo/columnar/monotonic_mapping.h"
#include "tessivo/query/simple_queries.h"

namespace tessivo::aggregation {
namespace {

using columnar::U64Code;

// Checks the kind and only the start of the text, because what follows the prefix, such as sizes
// or a reason, may vary between the calls that use this.
bool aggregation_error_starting(const TessivoError& e, std::string_view prefix) {
  return e.kind() == TessivoError::Kind::AggregationError && e.to_string().starts_with(prefix);
}

// The text must be well-formed JSON, since the parse result is dereferenced right after the check;
// requests that should be refused must be wrong in content, not in syntax. EXPECT is used because
// ASSERT cannot return out of a function that has a return value.
std::expected<TopHitsAggregationReq, pw::json::Error> read(std::string_view text) {
  auto v = pw::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return top_hits_from_json(*v);
}

TEST(TopHitsRequest, ReadsKeysAndRefusesMalformedOnes) {
  // Covers both spellings of a sort key, a plain direction and an object with the direction as its
  // key. The underscored doc_value_fields is not the request's key, so its value 5 is passed over
  // without a type error. A null from or _source reads the same as an absent one.
  auto ok = read(R"({"sort": [{"p": "desc"}, {"q": {"asc": null}}], "size": 3, "from": null,
                     "docvalue_fields": ["a", "b*"], "doc_value_fields": 5, "_source": null})");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->sort, (std::vector<KeyOrder>{{"p", Order::Desc}, {"q", Order::Asc}}));
  EXPECT_EQ(ok->size, 3u);
  EXPECT_EQ(ok->from, std::nullopt);
  EXPECT_EQ(ok->doc_value_fields, (std::vector<std::string>{"a", "b*"}));
  EXPECT_FALSE(ok->source.has_value());
  // Sort keys come first, then the doc value names, each in request order. Globs are listed as
  // written, since no schema is at hand here to expand them.
  EXPECT_EQ(ok->field_names(), (std::vector<std::string_view>{"p", "q", "a", "b*"}));
  // An empty sort and a size of 0 are accepted; only leaving the keys out is an error, as the
  // first two cases below show.
  auto empty_sort = read(R"({"sort": [], "size": 0})");
  ASSERT_TRUE(empty_sort.has_value());
  EXPECT_TRUE(empty_sort->sort.empty());

  struct Case {
    std::string_view json;
    std::string_view message;
  };
  // The list at the end of the pair-count messages holds only what follows the second pair: two
  // pairs give an empty list, three give just the third. The duplicate size case needs a parser
  // that keeps both entries, so that the reader can see the repeat.
  const Case cases[] = {
      {R"({"size": 1})", "missing field `sort`"},
      {R"({"sort": []})", "missing field `size`"},
      {R"({"sort": [{}], "size": 1})",
       "Expected exactly one key-value pair in sort parameter of top_hits, found none"},
      {R"({"sort": [{"a": "asc", "b": "desc"}], "size": 1})",
       "Expected exactly one key-value pair in sort parameter of top_hits, found []"},
      {R"({"sort": [{"a": "asc", "b": "desc", "c": "asc"}], "size": 1})",
       R"(Expected exactly one key-value pair in sort parameter of top_hits, found [("c", Asc)])"},
      {R"({"sort": [{"a": "up"}], "size": 1})",
       "unknown variant `up`, expected one of `asc`, `desc`"},
      {R"({"sort": [], "size": 1, "size": 2})", "duplicate field `size`"},
      {R"({"sort": [], "size": -1})", "invalid value: integer `-1`, expected usize"},
      {R"("x")", "invalid type: string \"x\", expected struct TopHitsAggregationReq"},
  };
  // Messages are compared in full, so any change of wording in the reader has to be made in the
  // table as well.
  for (const Case& c : cases) {
    auto r = read(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
}

TEST(TopHitsRequest, NumHitsIsCheckedForOverflow) {
  TopHitsAggregationReq req;
  req.size = 3;
  req.from = 2;
  // num_hits is size plus from, here 3 + 2, because the skipped hits have to be collected too.
  EXPECT_EQ(*req.num_hits(), 5u);
  req.size = 1;
  // 1 + UINT64_MAX would wrap to 0 and ask for no hits at all, so the sum has to come back as an
  // error instead.
  req.from = UINT64_MAX;
  auto n = req.num_hits();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(aggregation_error_starting(n.error(), "InvalidRequest: ")) << n.error().to_string();
}

TEST(TopHitsRequest, GlobsMatchWholeNamesLiterally) {
  struct Case {
    std::string_view glob, name;
    bool matches;
  };
  // Only the star is special, and it may stand for an empty run: "a*" takes "a", and "*" takes the
  // empty name. Dots, parentheses and plus signs must be escaped on the way to the regex, or "a.b"
  // would take "axb" and "a+" would take "aa".
  const Case cases[] = {
      {"a*", "a", true},     {"a*", "ab", true},     {"a*", "ba", false},  {"a.b", "a.b", true},
      {"a.b", "axb", false}, {"*.c", "x.y.c", true}, {"(a)", "(a)", true}, {"a", "ab", false},
      {"*", "", true},       {"a*b*", "acxb", true}, {"a+", "aa", false},
  };
  for (const Case& c : cases) {
    // The result holds a pointer to the compiled regex, hence the double dereference in the match
    // below.
    auto re = globbed_string_to_regex(c.glob);
    ASSERT_TRUE(re.has_value()) << c.glob;
    // FullMatch ties the pattern to both ends of the name, which is why "a" does not take "ab".
    EXPECT_EQ(RE2::FullMatch(c.name, **re), c.matches) << c.glob << " " << c.name;
  }
}

TEST(TopHitsOrder, AbsentValuesFirstThenByDirection) {
  // A comparison below zero means that the left side ranks earlier in the output. An absent value
  // ranks ahead of a present one, and two absent values are equal even when their directions
  // differ.
  const DocValueAndOrder none_asc{std::nullopt, Order::Asc}, none_desc{std::nullopt, Order::Desc};
  const DocValueAndOrder five{5, Order::Desc}, nine{9, Order::Desc};
  EXPECT_TRUE(compare_sort_value(none_desc, five) < 0);
  // With Desc the larger value ranks earlier, so 9 compares below 5; the Asc pair further down
  // gives the plain numeric order.
  EXPECT_TRUE(compare_sort_value(nine, five) < 0);
  EXPECT_TRUE(compare_sort_value(none_asc, none_desc) == 0);
  EXPECT_TRUE(compare_sort_value(DocValueAndOrder{5, Order::Asc}, DocValueAndOrder{9, Order::Asc}) <
              0);
  // Lists are compared element by element. Here the first elements tie, so the list that ends
  // first ranks earlier.
  const std::vector<DocValueAndOrder> shorter{five}, longer{five, nine};
  EXPECT_TRUE(compare_sort_values(shorter, longer) < 0);
  EXPECT_EQ(five.debug_string(), "DocValueAndOrder { value: Some(5), order: Desc }");
}

// A buffer of 3 over keys pushed in order: cut back at 6, the best key cut
// away becomes the threshold, and the output comes by rank with equal
// keys by address.
TEST(TopHitsOrder, HitBufferKeepsTheBestByKeyThenAddress) {
  struct Less {
    bool operator()(int a, int b) const { return a < b; }
  };
  HitBuffer<int, Less> buffer(3);
  // The first six keys sort to 1, 3, 3, 7, 8, 9, so the cut keeps 1, 3, 3 and the threshold
  // becomes 7. The later 2 and 0 are below it and displace both remaining 3s, which leaves 0, 1,
  // 2.
  const int keys[] = {7, 3, 3, 9, 1, 8, 3, 2, 0, 5};
  // The doc id is the push position, so equal keys have distinct addresses and the order is fully
  // determined.
  for (uint32_t i = 0; i < std::size(keys); ++i) buffer.push(keys[i], DocAddress{0, i});
  auto sorted = std::move(buffer).into_sorted();
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].key, 0);
  EXPECT_EQ(sorted[1].key, 1);
  EXPECT_EQ(sorted[2].key, 2);
  HitBuffer<int, Less> ties(2);
  // All keys are equal, so the address alone decides: docs 3 and 5 stay and 7 is dropped, although
  // 7 was pushed first.
  for (uint32_t doc : {7u, 3u, 5u}) ties.push(4, DocAddress{0, doc});
  auto tied = std::move(ties).into_sorted();
  ASSERT_EQ(tied.size(), 2u);
  EXPECT_EQ(tied[0].address.doc_id, 3u);
  EXPECT_EQ(tied[1].address.doc_id, 5u);
}

// The plain copy of an indexed document, from which expected results are worked out without going
// through the index.
struct Doc {
  std::optional<double> price;
  // Unique across the whole fixture, so it can serve as a final sort key that leaves no ties.
  uint64_t rank = 0;
  std::vector<std::string> tag;
  std::vector<int64_t> qty;
  // Deleted documents stay in the list, so that positions in it still match the doc ids of the
  // segment.
  bool deleted = false;
};

struct Fixture {
  Index index;
  // segments[s][i] mirrors document i of segment s in the index.
  std::vector<std::vector<Doc>> segments;
};

// `price` f64, `rank` u64, `tag` text, `qty` multi-valued i64; the last
// segment has no price column.
Fixture make_fixture(uint32_t seed, std::vector<uint32_t> sizes) {
  SchemaBuilder b = Schema::builder();
  const Field price = b.add_field(FieldEntry::new_f64("price", NumericOptions{.fast = true}));
  const Field rank = b.add_field(FieldEntry::new_u64("rank", NumericOptions{.fast = true}));
  const Field tag = b.add_text_field("tag", RAW_TEXT | FAST_FLAG);
  const Field qty = b.add_field(FieldEntry::new_i64("qty", NumericOptions{.fast = true}));
  // The generator's sequence is fixed by the standard, and the values are taken with a remainder
  // rather than a library distribution, so a seed gives the same documents on every platform.
  // Adding or reordering draws changes the data of every fixture.
  std::mt19937 rng(seed);
  // This index serves only to carry the schema; it is replaced once the documents are planned.
  Fixture f{Index::create_in_ram(b.build()), {}};
  std::vector<query_testing::DocSegment> plans(sizes.size());
  uint64_t next_rank = 0;
  for (size_t s = 0; s < sizes.size(); ++s) {
    f.segments.emplace_back();
    for (uint32_t i = 0; i < sizes[s]; ++i) {
      Doc d;
      CompactDoc c;
      // The position test comes first, so the last segment makes no draw here. A fixture with a
      // single segment therefore has no prices at all.
      if (s + 1 < sizes.size() && rng() % 4 != 0) {
        // The remainder is cast to int before 10 is subtracted, since the unsigned draw would wrap
        // below zero. Prices run from -5.0 to 15.0 in steps of one half: a remainder of 3 gives -7
        // and then -3.5. They can repeat, so a sort by price needs a second key.
        d.price = static_cast<double>(static_cast<int>(rng() % 41) - 10) / 2.0;
        c.add_f64(price, *d.price);
      }
      // The counter runs on across segments, so a rank is also the position of the document in the
      // whole fixture.
      d.rank = next_rank++;
      c.add_u64(rank, d.rank);
      if (rng() % 3 != 0) {
        d.tag.push_back("t" + std::to_string(rng() % 5));
        c.add_text(tag, d.tag.back());
      }
      // The count is drawn once, in the loop's initializer, and gives zero, one or two values from
      // -5 to 14.
      for (uint32_t k = rng() % 3; k > 0; --k) {
        d.qty.push_back(static_cast<int64_t>(rng() % 20) - 5);
        c.add_i64(qty, d.qty.back());
      }
      // Deletions need more than one segment and fall only in the first, at documents 3, 10, 17
      // and so on: 20 documents lose 3. Tests with a single segment can rely on every rank being
      // live.
      if (sizes.size() > 1 && s == 0 && i % 7 == 3) {
        d.deleted = true;
        plans[s].deleted.insert(i);
      }
      // The document goes into the plan and the mirror in the same pass, deleted or not, which
      // keeps the two aligned.
      plans[s].docs.push_back(std::move(c));
      f.segments[s].push_back(std::move(d));
    }
  }
  f.index = query_testing::index_of_docs(f.index.schema(), std::move(plans));
  return f;
}

// The request must parse, so refusals expected by the callers have to arise while the aggregation
// is set up or run. The default guard serves tests that are not about memory.
Result<AggregationResults> run(const Index& index, std::string_view json,
                               AggregationLimitsGuard limits = AggregationLimitsGuard()) {
  auto aggs = parse_aggregations(json);
  EXPECT_TRUE(aggs.has_value()) << aggs.error().to_string();
  return query_testing::searcher_of(index).search(AllQuery(),
                                                  AggregationCollector(*aggs, std::move(limits)));
}

// The returned reference points into the results, so they must outlive it. An unknown name or
// another kind of metric throws.
const TopHitsMetricResult& hits_of(const AggregationResults& r, const std::string& name) {
  return std::get<TopHitsMetricResult>(r.results.at(name).metric().payload);
}

TEST(TopHitsRun, DescendingPutsDocumentsWithoutValueFirst) {
  SchemaBuilder b = Schema::builder();
  const Field price = b.add_field(FieldEntry::new_u64("price", NumericOptions{.fast = true}));
  const Field id = b.add_field(FieldEntry::new_u64("id", NumericOptions{.fast = true}));
  std::vector<query_testing::DocSegment> plan(1);
  // Document 1 has no price. Descending gives none, 9, 5, which is ids 1, 2, 0; ascending gives
  // none, 5, 9, which is ids 1, 0, 2. The document without a value leads both times.
  const std::optional<uint64_t> prices[] = {5, std::nullopt, 9};
  for (uint64_t i = 0; i < 3; ++i) {
    CompactDoc d;
    if (prices[i]) d.add_u64(price, *prices[i]);
    d.add_u64(id, i);
    plan[0].docs.push_back(std::move(d));
  }
  const Index index = query_testing::index_of_docs(b.build(), std::move(plan));
  struct Case {
    std::string_view order;
    std::vector<uint64_t> ids;
  };
  for (const Case& c : {Case{"desc", {1, 2, 0}}, Case{"asc", {1, 0, 2}}}) {
    // Doubled braces are how fmt writes a literal brace; only the direction is filled in.
    auto r = run(index, fmt::format(R"({{"h": {{"top_hits": {{"sort": [{{"price": "{}"}}],
                 "size": 3, "docvalue_fields": ["id"]}}}}}})",
                                    c.order));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const auto& hits = hits_of(*r, "h").hits;
    ASSERT_EQ(hits.size(), 3u) << c.order;
    for (size_t i = 0; i < 3; ++i) {
      const OwnedValue& ids = hits[i].doc_value_fields.at("id");
      // Doc values come back as an array even for a field with a single value.
      ASSERT_EQ(ids.elements().size(), 1u);
      EXPECT_EQ(ids.elements()[0], OwnedValue::u64(c.ids[i])) << c.order << " " << i;
      EXPECT_EQ(hits[i].sort[0], prices[c.ids[i]]);  // u64 words are the values
    }
  }
}

TEST(TopHitsRun, FromSkipsTheBestHits) {
  // One segment means no deletions, so the live ranks are exactly 0 to 9.
  const Fixture f = make_fixture(3, {10});
  auto r = run(f.index, R"({"h": {"top_hits": {"sort": [{"rank": "asc"}], "size": 3, "from": 2}},
                            "past": {"top_hits": {"sort": [{"rank": "asc"}], "size": 3, "from": 20}},
                            "none": {"top_hits": {"sort": [{"rank": "asc"}], "size": 0}}})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  std::vector<std::optional<uint64_t>> ranks;
  for (const auto& hit : hits_of(*r, "h").hits) ranks.push_back(hit.sort.at(0));
  EXPECT_EQ(ranks, (std::vector<std::optional<uint64_t>>{2, 3, 4}));  // ranks 3 to 5
  // Skipping 20 of 10 documents is not an error; it just leaves nothing to return.
  EXPECT_TRUE(hits_of(*r, "past").hits.empty());
  EXPECT_TRUE(hits_of(*r, "none").hits.empty());
}

// Sort by price descending, then rank ascending, over three segments with
// deletions and a segment without prices: the hits and their doc values
// against a sort of the live documents.
TEST(TopHitsRun, AgreesWithASortOfTheDocuments) {
  const Fixture f = make_fixture(11, {120, 80, 40});
  auto r = run(f.index, R"({"h": {"top_hits": {"sort": [{"price": "desc"}, {"rank": "asc"}],
                              "size": 25, "from": 5, "docvalue_fields": ["ta*", "qty"]}}})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The pointers stay valid because the fixture is const and its vectors do not grow.
  std::vector<const Doc*> live;
  for (const auto& seg : f.segments)
    for (const Doc& d : seg)
      if (!d.deleted) live.push_back(&d);
  // Restates the requested order by hand: no price first, then the higher price, then the lower
  // rank. Ranks are unique, so the order is total.
  std::ranges::stable_sort(live, [](const Doc* a, const Doc* b) {
    if (a->price.has_value() != b->price.has_value()) return !a->price.has_value();
    if (a->price && *a->price != *b->price) return *a->price > *b->price;
    return a->rank < b->rank;
  });
  const auto& hits = hits_of(*r, "h").hits;
  ASSERT_EQ(hits.size(), 25u);
  for (size_t i = 0; i < hits.size(); ++i) {
    // The offset matches the request's from of 5 and has to change along with it.
    const Doc& want = *live[i + 5];
    SCOPED_TRACE(i);
    EXPECT_EQ(hits[i].sort[0], want.price
                                   ? std::optional<uint64_t>(U64Code<double>::to_u64(*want.price))
                                   : std::nullopt);
    EXPECT_EQ(hits[i].sort[1], want.rank);
    std::vector<OwnedValue> tags, qtys;
    for (const auto& t : want.tag) tags.push_back(OwnedValue::str(t));
    for (int64_t q : want.qty) qtys.push_back(OwnedValue::i64(q));
    // The key is the name of the matched field, not the glob "ta*". A document without a tag still
    // has the entry, holding an empty array.
    EXPECT_EQ(hits[i].doc_value_fields.at("tag"), OwnedValue::array(tags));
    EXPECT_EQ(hits[i].doc_value_fields.at("qty"), OwnedValue::array(qtys));
  }
}

TEST(TopHitsRun, RefusedRequests) {
  const Fixture f = make_fixture(5, {20, 10});
  struct Case {
    std::string_view payload;
    std::string message;
  };
  // The second case also sets version, yet the message is about fields. In the last one rank
  // matches, so a single unmatched name is enough to refuse the request, and "pricey" shows that
  // price does not match as a mere prefix.
  const Case cases[] = {
      {R"("sort": [], "size": 1, "_source": false)",
       "The `_source` parameter is not supported, only `docvalue_fields` is supported in "
       "`top_hits` aggregation"},
      {R"("sort": [], "size": 1, "version": true, "fields": ["a"])",
       "The `fields` parameter is not supported, only `docvalue_fields` is supported in "
       "`top_hits` aggregation"},
      {R"("sort": [], "size": 1, "explain": true)",
       "The `explain` parameter is not supported in the `top_hits` aggregation"},
      {R"("sort": [], "size": 1, "docvalue_fields": ["nothing*"])",
       "No fields matched the glob 'nothing*' in docvalue_fields"},
      {R"("sort": [], "size": 1, "docvalue_fields": ["rank", "pricey"])",
       "No fields matched the glob 'pricey' in docvalue_fields"},
  };
  for (const Case& c : cases) {
    auto r = run(f.index, fmt::format(R"({{"h": {{"top_hits": {{{}}}}}}})", c.payload));
    ASSERT_FALSE(r.has_value()) << c.payload;
    // The message is searched for anywhere in the text, since the error may put its kind in front.
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
  }
  // The number is the largest that fits in 64 bits, so it reads without trouble and only adding
  // size to it overflows.
  auto overflow = run(f.index, R"({"h": {"top_hits": {"sort": [], "size": 1,
                                   "from": 18446744073709551615}}})");
  ASSERT_FALSE(overflow.has_value());
  EXPECT_TRUE(aggregation_error_starting(overflow.error(), "InvalidRequest: "))
      << overflow.error().to_string();
  // price exists in the schema: the segment without a price column gives
  // its hits no price, and the request runs.
  auto lacking = run(f.index, R"({"h": {"top_hits": {"sort": [], "size": 100,
                                  "docvalue_fields": ["price"]}}})");
  ASSERT_TRUE(lacking.has_value()) << lacking.error().to_string();
  EXPECT_EQ(hits_of(*lacking, "h").hits.size(), 27u);  // 30 minus 3 deleted
}

TEST(TopHitsRun, BuffersAreChargedBeforeTheyAreMade) {
  const Fixture f = make_fixture(5, {20});
  // The charge follows the requested size, not the 20 documents: buffers for 1000 hits do not fit
  // in 1000 bytes, while the same request passes with a larger budget below.
  auto r = run(f.index, R"({"h": {"top_hits": {"sort": [{"rank": "asc"}], "size": 1000}}})",
               AggregationLimitsGuard(1000));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(aggregation_error_starting(r.error(),
                                         "Aborting aggregation because memory limit was exceeded"))
      << r.error().to_string();
  auto fits = run(f.index, R"({"h": {"top_hits": {"sort": [{"rank": "asc"}], "size": 1000}}})",
                  AggregationLimitsGuard(1'000'000));
  ASSERT_TRUE(fits.has_value()) << fits.error().to_string();
  EXPECT_EQ(hits_of(*fits, "h").hits.size(), 20u);
}

// Hits handed over by the segments, with their doc values, are charged to
// the run: results of many segments together exceed a budget that every
// segment's own buffers fit in, and the run fails with the guard's error.
TEST(TopHitsRun, MergedHitsAreChargedToTheRun) {
  SchemaBuilder b = Schema::builder();
  const Field rank = b.add_field(FieldEntry::new_u64("rank", NumericOptions{.fast = true}));
  const Field note = b.add_text_field("note", RAW_TEXT | FAST_FLAG);
  std::vector<query_testing::DocSegment> plans(12);
  uint64_t next = 0;
  for (auto& plan : plans) {
    for (int i = 0; i < 20; ++i, ++next) {
      CompactDoc d;
      d.add_u64(rank, next);
      // The trailing number makes each note unique, so a hit carrying another document's note
      // would be noticed.
      d.add_text(note, std::string(2000, 'n') + std::to_string(next));
      plan.docs.push_back(std::move(d));
    }
  }
  const Index index = query_testing::index_of_docs(b.build(), std::move(plans));
  constexpr std::string_view request =
      R"({"h": {"top_hits": {"sort": [{"rank": "asc"}], "size": 200,
                             "docvalue_fields": ["note"]}}})";
  // Each segment's sort buffers (2 x 200 entries of sort words) fit in
  // 200,000 bytes; the 240 notes of 2 KB handed over do not.
  auto r = run(index, request, AggregationLimitsGuard(200'000));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(aggregation_error_starting(r.error(),
                                         "Aborting aggregation because memory limit was exceeded. "
                                         "Limit: 200.00 KB"))
      << r.error().to_string();
  AggregationLimitsGuard roomy(10'000'000);
  // The guard is passed as a copy and roomy is kept, so that its count can be read after the run.
  auto fits = run(index, request, roomy);
  ASSERT_TRUE(fits.has_value()) << fits.error().to_string();
  const auto& hits = hits_of(*fits, "h").hits;
  ASSERT_EQ(hits.size(), 200u);
  for (size_t i = 0; i < hits.size(); ++i) {
    // The best 200 of 240 ranks are 0 to 199, so position and rank must agree, which also checks
    // the merge across segments.
    ASSERT_EQ(hits[i].sort.at(0), i);
    EXPECT_EQ(hits[i].doc_value_fields.at("note"),
              OwnedValue::array({OwnedValue::str(std::string(2000, 'n') + std::to_string(i))}));
  }
  EXPECT_EQ(roomy.used_memory(), 0u);  // everything is given back when the run ends
}

// The intermediate buffer charges what it holds and gives back what a cut
// drops; a merge moves the charge with the hits, and the end of the results
// gives it all back.
TEST(TopHitsRun, IntermediateHitsChargeWhatTheyHold) {
  TopHitsAggregationReq req;
  req.sort = {KeyOrder{"rank", Order::Asc}};
  req.size = 3;
  // Copies of a guard count into one total, which is why this one shows what the computers below
  // are charged.
  const AggregationLimitsGuard run_guard(30'000);
  // Hits differ only in rank and have the same size, so charges can be compared by counting hits.
  auto hit = [](uint64_t rank) {
    DocSortValuesAndFields h{{DocValueAndOrder{rank, Order::Asc}}, {}};
    h.doc_value_fields["note"] =
        FastFieldValue{std::vector<FastFieldValue>{FastFieldValue{std::string(1000, 'x')}}};
    return h;
  };
  {
    TopHitsTopNComputer left(req, AggregationLimitsGuard(run_guard));
    // With a size of 3 the buffer takes six hits before it is cut. The addresses repeat, but the
    // distinct ranks decide the order.
    for (uint64_t r = 0; r < 6; ++r) ASSERT_TRUE(left.collect(hit(100 + r), DocAddress{0, 0}));
    const uint64_t six = left.charged_bytes();
    EXPECT_GT(six, 6'000u);
    EXPECT_EQ(run_guard.used_memory(), six);
    // The seventh hit cuts the buffer back to the best three, then joins.
    ASSERT_TRUE(left.collect(hit(1), DocAddress{0, 1}));
    // The cut keeps ranks 100, 101 and 102 and gives back the other three; with rank 1 added, four
    // of the six equal charges remain.
    EXPECT_EQ(left.charged_bytes(), six * 4 / 6);
    EXPECT_EQ(run_guard.used_memory(), left.charged_bytes());

    TopHitsTopNComputer right(req, AggregationLimitsGuard(run_guard));
    for (uint64_t r = 0; r < 3; ++r) ASSERT_TRUE(right.collect(hit(r), DocAddress{1, 0}));
    const uint64_t before_merge = run_guard.used_memory();
    ASSERT_TRUE(left.merge_fruits(std::move(right)));
    // Four hits and three are already charged in the total, so a merge that charged the moved hits
    // again would go over it.
    EXPECT_LE(run_guard.used_memory(), before_merge);
    EXPECT_EQ(run_guard.used_memory(), left.charged_bytes());

    // Hits that do not fit what is left of the budget fail with its error.
    TopHitsAggregationReq wide = req;
    wide.size = 100;
    TopHitsTopNComputer greedy(wide, AggregationLimitsGuard(run_guard));
    // A default result counts as success, which lets the loop start.
    Result<void> last;
    // Each hit holds a text of 1000 bytes, so the 30,000 budget runs out well before 100 hits. A
    // size of 100 also keeps a cut from freeing memory on the way.
    for (uint64_t r = 0; r < 100 && last; ++r) last = greedy.collect(hit(r), DocAddress{2, 0});
    ASSERT_FALSE(last.has_value());
    EXPECT_TRUE(aggregation_error_starting(
        last.error(), "Aborting aggregation because memory limit was exceeded"))
        << last.error().to_string();
  }
  // The computers end with the block above, and their charges must go with them, so the total is
  // read only here.
  EXPECT_EQ(run_guard.used_memory(), 0u);
}

}  // namespace
}  // namespace tessivo::aggregation
