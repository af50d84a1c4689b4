// The boolean weight's rules for one clause and its explanations: a lone
// clause is its own scorer whatever the minimum of Should clauses, while the
// loops always combine the clauses; without scoring a match explains as the
// constant 1.0.
#include <gtest/gtest.h>

#include <set>
#include <span>

#include "query/query_test_support.h"
#include "tessivo/query/boolean_query.h"
#include "tessivo/query/term_query.h"

namespace tessivo {
namespace {

using query_testing::Doc;
using query_testing::SegmentPlan;

class BooleanWeightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<SegmentPlan> plans(1);
    plans[0].docs = {Doc{{"a", "b"}}, Doc{{"c"}}, Doc{{"a"}}, Doc{{"b", "c"}}, Doc{{"a", "c"}}};
    plans[0].deleted = {4};
    index_.emplace(query_testing::build_index(plans));
    searcher_.emplace(query_testing::searcher_of(*index_));
    body_ = index_->schema().get_field("body").value();
  }

  std::unique_ptr<Query> term(const char* text) const {
    return std::make_unique<TermQuery>(Term::from_field_text(body_, text),
                                       IndexRecordOption::WithFreqs);
  }
  std::unique_ptr<Weight> weight_of(const BooleanQuery& query, bool scoring) const {
    auto w = query.weight(scoring ? EnableScoring::enabled_from_searcher(*searcher_)
                                  : EnableScoring::disabled_from_searcher(*searcher_));
    EXPECT_TRUE(w.has_value()) << w.error().to_string();
    return w ? std::move(*w) : nullptr;
  }
  const SegmentReader& segment() const { return searcher_->segment_readers().at(0); }

  // What each road of the weight yields over the segment.
  struct Roads {
    std::set<uint32_t> scorer, for_each, for_each_no_score, for_each_pruning;
    uint32_t count = 0;
  };
  Roads roads(const Weight& weight) const {
    Roads out;
    auto s = weight.scorer(segment(), 1.0f);
    EXPECT_TRUE(s.has_value());
    for (uint32_t d = (*s)->doc(); d != kTerminated; d = (*s)->advance()) out.scorer.insert(d);
    auto count = weight.count(segment());
    EXPECT_TRUE(count.has_value());
    out.count = count.value_or(0);
    EXPECT_TRUE(weight.for_each(segment(), [&](uint32_t d, float) { out.for_each.insert(d); }));
    EXPECT_TRUE(weight.for_each_no_score(segment(), [&](std::span<const uint32_t> docs) {
      out.for_each_no_score.insert(docs.begin(), docs.end());
    }));
    EXPECT_TRUE(weight.for_each_pruning(-1.0f, segment(), [&](uint32_t d, float) {
      out.for_each_pruning.insert(d);
      return -1.0f;
    }));
    return out;
  }

  std::optional<Index> index_;
  std::optional<Searcher> searcher_;
  Field body_{};
};

// One Should clause under a minimum of two: `scorer` and `count` give the
// clause's documents, the loops (which combine the clauses) give none.
TEST_F(BooleanWeightTest, OneShouldClauseIgnoresTheMinimumOnlyInScorerAndCount) {
  for (bool scoring : {true, false}) {
    SCOPED_TRACE(scoring ? "scoring" : "no scoring");
    std::vector<BooleanQuery::Clause> clauses;
    clauses.emplace_back(Occur::Should, term("a"));
    const BooleanQuery query(std::move(clauses), 2);
    auto weight = weight_of(query, scoring);
    ASSERT_TRUE(weight);
    const Roads got = roads(*weight);
    EXPECT_EQ(got.scorer, (std::set<uint32_t>{0, 2, 4}));  // doc 4 is deleted
    EXPECT_EQ(got.count, 2u);
    EXPECT_TRUE(got.for_each.empty());
    EXPECT_TRUE(got.for_each_no_score.empty());
    EXPECT_TRUE(got.for_each_pruning.empty());
  }
  // With the minimum at one every road agrees.
  std::vector<BooleanQuery::Clause> clauses;
  clauses.emplace_back(Occur::Should, term("a"));
  auto weight = weight_of(BooleanQuery(std::move(clauses), 1), true);
  ASSERT_TRUE(weight);
  const Roads got = roads(*weight);
  const std::set<uint32_t> a = {0, 2, 4};
  EXPECT_EQ(got.scorer, a);
  EXPECT_EQ(got.for_each, a);
  EXPECT_EQ(got.for_each_no_score, a);
  EXPECT_EQ(got.for_each_pruning, a);
  EXPECT_EQ(got.count, 2u);
}

// A lone MustNot clause matches nothing on any road.
TEST_F(BooleanWeightTest, OneMustNotClauseMatchesNothing) {
  std::vector<BooleanQuery::Clause> clauses;
  clauses.emplace_back(Occur::MustNot, term("a"));
  auto weight = weight_of(BooleanQuery(std::move(clauses)), true);
  ASSERT_TRUE(weight);
  const Roads got = roads(*weight);
  EXPECT_TRUE(got.scorer.empty());
  EXPECT_EQ(got.count, 0u);
  EXPECT_TRUE(got.for_each.empty());
  EXPECT_TRUE(got.for_each_no_score.empty());
  EXPECT_TRUE(got.for_each_pruning.empty());
}

TEST_F(BooleanWeightTest, ExplanationsWithAndWithoutScoring) {
  auto make = [&] {
    std::vector<BooleanQuery::Clause> clauses;
    clauses.emplace_back(Occur::Must, term("a"));
    clauses.emplace_back(Occur::Should, term("b"));
    clauses.emplace_back(Occur::MustNot, term("c"));
    return BooleanQuery(std::move(clauses));
  };
  // Without scoring: the constant explanation, no details.
  auto unscored = weight_of(make(), false);
  ASSERT_TRUE(unscored);
  auto constant = unscored->explain(segment(), 0);
  ASSERT_TRUE(constant.has_value()) << constant.error().to_string();
  EXPECT_EQ(constant->description(), "BooleanQuery with no scoring");
  EXPECT_EQ(constant->value(), 1.0f);
  EXPECT_FALSE(constant->details().has_value());
  // The same for the term-set road, whose weight never scores: a lone
  // clause without scoring.
  std::vector<BooleanQuery::Clause> lone;
  lone.emplace_back(Occur::Should, term("a"));
  auto lone_weight = weight_of(BooleanQuery(std::move(lone)), false);
  ASSERT_TRUE(lone_weight);
  auto lone_explained = lone_weight->explain(segment(), 2);
  ASSERT_TRUE(lone_explained.has_value());
  EXPECT_EQ(lone_explained->description(), "BooleanQuery with no scoring");

  // With scoring: the sum, one detail per clause that is not MustNot.
  auto scored = weight_of(make(), true);
  ASSERT_TRUE(scored);
  auto sum = scored->explain(segment(), 0);
  ASSERT_TRUE(sum.has_value()) << sum.error().to_string();
  EXPECT_EQ(sum->description(), "BooleanClause. sum of ...");
  EXPECT_GT(sum->value(), 0.0f);
  ASSERT_TRUE(sum->details().has_value());
  EXPECT_EQ(sum->details()->size(), 2u);

  // A document the weight does not match fails either way.
  for (const auto* w : {unscored.get(), scored.get()}) {
    auto missing = w->explain(segment(), 1);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), TessivoError::Kind::InvalidArgument);
    EXPECT_EQ(missing.error().text(), "Document #(1) does not match");
  }
}

}  // namespace
}  // namespace tessivo
