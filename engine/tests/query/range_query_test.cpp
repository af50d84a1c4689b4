// Term-dictionary ranges: bounds of every kind, term limits, the successor
// of a prefix, and the constant score and explanation of a match.
#include "tessivo/query/range_query.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/internal_fault.h"
#include "query/query_test_support.h"

namespace tessivo {
namespace {

using B = TermBound;

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return b; }

// Trailing 0xFF bytes cannot be raised, so they are dropped and the byte before them goes up by
// one: 61 FE FF FF becomes 61 FF. A prefix of nothing but 0xFF bytes, like the empty one, has no
// successor and gives std::nullopt.
TEST(PrefixEnd, RaisesTheLastByteThatIsNotFF) {
  struct Case {
    std::vector<uint8_t> prefix;
    std::optional<std::vector<uint8_t>> end;
  };
  const Case cases[] = {
      {bytes({0x61, 0x62}), bytes({0x61, 0x63})},
      {bytes({0x61, 0xFF}), bytes({0x62})},
      {bytes({0x61, 0xFE, 0xFF, 0xFF}), bytes({0x61, 0xFF})},
      {bytes({0xFF, 0xFF}), std::nullopt},
      {bytes({}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(prefix_end(c.prefix), c.end);
}

// Sixty documents, document i holding the single term "kNN" (i in two
// digits), in one segment.
class TermRangeTest : public ::testing::Test {
 protected:
  // The searcher is made from the index, so index_ must stay declared before searcher_: members
  // are initialised in declaration order, whatever the order of this list.
  TermRangeTest() : index_(make_index()), searcher_(query_testing::searcher_of(index_)) {
    body_ = index_.schema().get_field("body").value();
  }
  static Index make_index() {
    query_testing::SegmentPlan plan;
    // With one segment and one document per number, the document id equals i, so the tests can
    // write expected keys as id ranges.
    for (int i = 0; i < 60; ++i) plan.docs.push_back({{key(i)}});
    return query_testing::build_index({plan});
  }
  // The zero padding makes byte order agree with numeric order: "k09" sorts before "k10", while an
  // unpadded "k9" would sort after it and break the id spans.
  static std::string key(int i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "k%02d", i);
    return buf;
  }
  Term t(int i) const { return Term::from_field_text(body_, key(i)); }
  Term text(std::string_view s) const { return Term::from_field_text(body_, s); }

  // A scorer already stands on its first match when it is handed out, so doc() is read before the
  // first advance(). Each match must score exactly the boost.
  std::vector<uint32_t> docs(const Weight& w, float boost = 1.0f) const {
    auto s = w.scorer(searcher_.segment_reader(0), boost);
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    std::vector<uint32_t> out;
    for (uint32_t d = (*s)->doc(); d != kTerminated; d = (*s)->advance()) {
      EXPECT_EQ((*s)->score(), boost);
      out.push_back(d);
    }
    return out;
  }
  // Goes the whole way from query to weight to scorer. The weight gets only the schema, with
  // scoring disabled, and its matches must still score 1.0.
  std::vector<uint32_t> docs(TermBounds bounds, std::optional<uint64_t> limit) const {
    auto w = InvertedIndexRangeQuery(std::move(bounds), limit)
                 .weight(EnableScoring::disabled_from_schema(index_.schema()));
    EXPECT_TRUE(w.has_value());
    return docs(**w);
  }
  // Half-open: span(10, 20) holds 10 to 19.
  static std::vector<uint32_t> span(uint32_t from, uint32_t to) {
    std::vector<uint32_t> out;
    for (uint32_t d = from; d < to; ++d) out.push_back(d);
    return out;
  }

  Index index_;
  Searcher searcher_;
  Field body_;
};

TEST_F(TermRangeTest, BoundsOfEveryKind) {
  struct Case {
    TermBounds bounds;
    std::optional<uint64_t> limit;
    std::vector<uint32_t> expected;
  };
  // Equal bounds match only if both are included, and reversed bounds give no match rather than an
  // error.
  const Case cases[] = {
      {{B::included(t(10)), B::excluded(t(20))}, std::nullopt, span(10, 20)},
      {{B::excluded(t(10)), B::included(t(20))}, std::nullopt, span(11, 21)},
      {{B::included(t(7)), B::included(t(7))}, std::nullopt, {7}},
      {{B::excluded(t(7)), B::excluded(t(7))}, std::nullopt, {}},
      {{B::included(t(30)), B::included(t(20))}, std::nullopt, {}},
      {{B::unbounded(), B::excluded(t(3))}, std::nullopt, span(0, 3)},
      {{B::excluded(t(57)), B::unbounded()}, std::nullopt, {58, 59}},
      // Keys between the terms: "k1" sorts before "k10", "k1~" after "k19".
      {{B::included(text("k1")), B::included(text("k1~"))}, std::nullopt, span(10, 20)},
      // Limits keep the lowest keys of the range.
      {{B::included(t(10)), B::unbounded()}, 0, {}},
      {{B::included(t(10)), B::unbounded()}, 1, {10}},
      {{B::included(t(10)), B::unbounded()}, 5, span(10, 15)},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(docs(cases[i].bounds, cases[i].limit), cases[i].expected) << "case " << i;
}

TEST_F(TermRangeTest, OfSixtyTermsUnderAPrefixALimitOfFiftyKeepsTheFirstFifty) {
  const auto end = prefix_end(std::vector<uint8_t>{'k'});
  ASSERT_TRUE(end.has_value());
  // The prefix "k" has the successor "l", so the range covers all sixty keys and only the limit
  // cuts off k50 to k59.
  InvertedIndexRangeWeight w(body_, KeyBound::included({'k'}), KeyBound::excluded(*end), 50);
  EXPECT_EQ(docs(w), span(0, 50));
}

TEST_F(TermRangeTest, MatchesScoreTheBoostAndExplainAsRangeQuery) {
  const auto w =
      InvertedIndexRangeWeight::from_terms(body_, B::included(t(1)), B::included(t(2)), {});
  EXPECT_EQ(docs(w, 2.5f), (std::vector<uint32_t>{1, 2}));
  auto e = w.explain(searcher_.segment_reader(0), 2);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->description(), "RangeQuery");
  // explain() takes no boost, so its value stays 1.0 although the scorer above was given 2.5.
  EXPECT_EQ(e->value(), 1.0f);
  auto miss = w.explain(searcher_.segment_reader(0), 3);
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error().to_string(), does_not_match(3).to_string());
}

TEST(TermRangeQuery, BothBoundsOpenIsACallerError) {
  try {
    InvertedIndexRangeQuery q{TermBounds{}};
    // Reached only if the constructor did not throw; without it the test would pass silently.
    ADD_FAILURE() << "no fault";
  } catch (const pw::InternalFault& e) {
    EXPECT_STREQ(e.what(), "At least one bound must be set");
  }
}

}  // namespace
}  // namespace tessivo
