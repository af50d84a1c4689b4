// Disjunction-max: the best disjunct's score plus the tie-breaker's share of
// the others, in the scorer and in the top documents alike.
#include "tessivo/query/disjunction_max_query.h"

#include <gtest/gtest.h>

#include "query/query_test_support.h"
#include "tessivo/collector/top_docs.h"
#include "tessivo/query/simple_queries.h"
#include "tessivo/query/term_query.h"

namespace tessivo {
namespace {

// Checks the disjunction-max query on one segment of four documents that hold a and b, a, b, and c
// in that order. The disjuncts carry constant scores, 2 for a and 1 for b, so totals can be worked
// out by hand. The tests send the query through a full search, through its weight and scorer, and
// through counting, term visiting and cloning. searcher_ is made from index_, so index_ has to
// stay declared first.
class DisjunctionMaxTest : public ::testing::Test {
 protected:
  DisjunctionMaxTest() : index_(make_index()), searcher_(query_testing::searcher_of(index_)) {
    body_ = index_.schema().get_field("body").value();
  }
  static Index make_index() {
    query_testing::SegmentPlan plan;
    plan.docs = {{{"a", "b"}}, {{"a"}}, {{"b"}}, {{"c"}}};
    return query_testing::build_index({plan});
  }
  // The term's documents, each scored `score`.
  std::unique_ptr<Query> scored(std::string_view word, float score) const {
    return std::make_unique<ConstScoreQuery>(
        std::make_unique<TermQuery>(Term::from_field_text(body_, word), IndexRecordOption::Basic),
        score);
  }
  DisjunctionMaxQuery query(float tie_breaker) const {
    // The disjuncts are move-only, so they are pushed one by one; a braced list could only copy
    // its elements.
    std::vector<std::unique_ptr<Query>> d;
    d.push_back(scored("a", 2.0f));
    d.push_back(scored("b", 1.0f));
    return DisjunctionMaxQuery(std::move(d), tie_breaker);
  }

  Index index_;
  Searcher searcher_;
  Field body_;
};

TEST_F(DisjunctionMaxTest, TheBestScorePlusTheTieBreakersShareOfTheRest) {
  struct Case {
    float tie_breaker;
    float both;  // the score of the document holding both terms
  };
  // Document 0 scores 2 + 0.1 * 1 = 2.1, then 2 + 0 = 2, then 2 + 1 = 3. Documents 1 and 2 match a
  // single disjunct, so the tie-breaker has nothing to add to them.
  for (const Case c : {Case{0.1f, 2.1f}, Case{0.0f, 2.0f}, Case{1.0f, 3.0f}}) {
    auto hits = searcher_.search(query(c.tie_breaker), TopDocs::with_limit(10));
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    // With a tie-breaker of 0, documents 0 and 1 both score 2 and the smaller document comes
    // first.
    const TopDocs::Fruit expected = {{c.both, {0, 0}}, {2.0f, {0, 1}}, {1.0f, {0, 2}}};
    EXPECT_EQ(*hits, expected) << c.tie_breaker;
  }
}

TEST_F(DisjunctionMaxTest, ScorerAndExplanationCarryTheSameScore) {
  auto w = query(0.1f).weight(EnableScoring::enabled_from_searcher(searcher_));
  ASSERT_TRUE(w.has_value());
  auto s = (*w)->scorer(searcher_.segment_reader(0), 1.0f);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->doc(), 0u);
  EXPECT_EQ((*s)->score(), 2.1f);
  auto e = (*w)->explain(searcher_.segment_reader(0), 0);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->value(), 2.1f);
  // Document 3 holds just c, so there is no match to explain and the call yields an error.
  EXPECT_FALSE((*w)->explain(searcher_.segment_reader(0), 3).has_value());
}

TEST_F(DisjunctionMaxTest, WithoutDisjunctsNothingMatches) {
  DisjunctionMaxQuery q({}, 0.5f);
  auto n = q.count(searcher_);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  // Document 0 matches both disjuncts but counts once, which gives 3 and not 4.
  EXPECT_EQ(*query(0.3f).count(searcher_), 3u);
}

TEST_F(DisjunctionMaxTest, AFailingDisjunctStopsTheCompilation) {
  const Field excerpt = index_.schema().get_field("excerpt").value();
  std::vector<std::unique_ptr<Query>> d;
  d.push_back(scored("a", 1.0f));
  d.push_back(
      std::make_unique<TermQuery>(Term::from_field_text(excerpt, "x"), IndexRecordOption::Basic));
  // The first disjunct is valid, so the error can only come from the second and must reach the
  // caller through the whole query's weight.
  auto w = DisjunctionMaxQuery(std::move(d), 0.1f)
               .weight(EnableScoring::enabled_from_searcher(searcher_));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "Field \"excerpt\" is not indexed.");
}

TEST_F(DisjunctionMaxTest, VisitsTheDisjunctsTermsInOrderAndClonesDeeply) {
  std::vector<std::unique_ptr<Query>> d;
  d.push_back(
      std::make_unique<TermQuery>(Term::from_field_text(body_, "a"), IndexRecordOption::Basic));
  d.push_back(
      std::make_unique<TermQuery>(Term::from_field_text(body_, "b"), IndexRecordOption::Basic));
  const DisjunctionMaxQuery q(std::move(d), 0.25f);
  const auto copy = q.box_clone();
  std::vector<std::string> seen;
  // The terms are read from the copy, so a clone that lost or reordered its disjuncts would show
  // here.
  copy->query_terms([&](const Term& t, bool) { seen.emplace_back(*t.as_str()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(copy->debug_string(), q.debug_string());
}

}  // namespace
}  // namespace tessivo
