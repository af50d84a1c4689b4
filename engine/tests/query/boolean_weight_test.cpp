// The boolean weight's rules for one clause and its explanations: a lone
// clause is its own scorer whatever the minimum of Should clauses, while the
// loops always combine the clauses; without scoring a match explains as the
// constant 1.0. Clauses over every document leave their groups and only
// count, on every road.
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <map>
#include <set>
#include <span>

#include "query/query_test_support.h"
#include "tessivo/query/boolean_query.h"
#include "tessivo/query/simple_queries.h"
#include "tessivo/query/term_query.h"
#include "tessivo/queryparser/query_parser.h"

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

// Every road's documents with their scores (as bits), and the count.
struct ScoredRoads {
  std::map<uint32_t, uint32_t> scorer, for_each, for_each_pruning, explain;
  uint32_t count = 0;
};

std::string show(const std::map<uint32_t, uint32_t>& docs) {
  std::string out;
  for (const auto& [d, bits] : docs)
    out += std::to_string(d) + ":" + std::to_string(std::bit_cast<float>(bits)) + " ";
  return out;
}

// A clause over every document adds nothing to a score and, beside other
// clauses, decides nothing: it leaves its group and only counts (a Must
// or Should group of nothing else gives every document at the constant
// 1.0, a MustNot one no document, and each such Should clause counts as
// matched). Every road of each weight agrees with the weight of what is
// left.
TEST_F(BooleanWeightTest, ClausesOverEveryDocumentOnlyCount) {
  const auto all = [] { return std::unique_ptr<Query>(std::make_unique<AllQuery>()); };
  const auto boolean = [](std::vector<std::pair<Occur, std::unique_ptr<Query>>> clauses,
                          uint32_t minimum) {
    return std::unique_ptr<Query>(std::make_unique<BooleanQuery>(std::move(clauses), minimum));
  };
  using Clauses = std::vector<std::pair<Occur, std::unique_ptr<Query>>>;
  const auto clauses = [](auto... pairs) {
    Clauses out;
    (out.push_back(std::move(pairs)), ...);
    return out;
  };
  const QueryParser parser = QueryParser::for_index(*index_, {body_});
  const auto parsed = [&](const char* text) {
    auto q = parser.parse_query(text);
    EXPECT_TRUE(q.has_value()) << text;
    return q ? std::move(*q) : nullptr;
  };
  const auto roads_of = [&](const Query& query) {
    ScoredRoads out;
    auto w = query.weight(EnableScoring::enabled_from_searcher(*searcher_));
    EXPECT_TRUE(w.has_value()) << w.error().to_string();
    if (!w) return out;
    const Weight& weight = **w;
    auto s = weight.scorer(segment(), 1.0f);
    EXPECT_TRUE(s.has_value());
    for (uint32_t d = (*s)->doc(); d != kTerminated; d = (*s)->advance())
      out.scorer[d] = std::bit_cast<uint32_t>((*s)->score());
    EXPECT_TRUE(weight.for_each(segment(), [&](uint32_t d, float score) {
      out.for_each[d] = std::bit_cast<uint32_t>(score);
    }));
    EXPECT_TRUE(weight.for_each_pruning(std::numeric_limits<float>::lowest(), segment(),
                                        [&](uint32_t d, float score) {
                                          out.for_each_pruning[d] = std::bit_cast<uint32_t>(score);
                                          return std::numeric_limits<float>::lowest();
                                        }));
    for (uint32_t d = 0; d < segment().max_doc(); ++d)
      if (auto e = weight.explain(segment(), d))
        out.explain[d] = std::bit_cast<uint32_t>(e->value());
    out.count = weight.count(segment()).value_or(~0u);
    return out;
  };
  const ScoredRoads a = roads_of(*term("a"));
  ASSERT_EQ(a.for_each.size(), 3u);
  // Every document at 1.0, or 1.0 plus a's score where a matches.
  ScoredRoads every, every_plus_a;
  for (uint32_t d = 0; d < segment().max_doc(); ++d) {
    const uint32_t one = std::bit_cast<uint32_t>(1.0f);
    const auto in_a = a.for_each.find(d);
    const uint32_t plus = in_a == a.for_each.end()
                              ? one
                              : std::bit_cast<uint32_t>(std::bit_cast<float>(in_a->second) + 1.0f);
    for (auto* m : {&every.scorer, &every.for_each, &every.for_each_pruning}) (*m)[d] = one;
    for (auto* m : {&every_plus_a.scorer, &every_plus_a.for_each, &every_plus_a.for_each_pruning})
      (*m)[d] = plus;
  }
  every.count = every_plus_a.count = segment().num_docs();

  struct Case {
    const char* name;
    std::unique_ptr<Query> query;
    std::unique_ptr<Query> reference;  // null: `expected` instead
    const ScoredRoads* expected = nullptr;
  };
  const ScoredRoads nothing;
  std::vector<Case> cases;
  cases.push_back(
      {"Must[a, All]",
       boolean(clauses(std::pair(Occur::Must, term("a")), std::pair(Occur::Must, all())), 0),
       term("a")});
  cases.push_back(
      {"Should[a, b, All] minimum 2",
       boolean(clauses(std::pair(Occur::Should, term("a")), std::pair(Occur::Should, term("b")),
                       std::pair(Occur::Should, all())),
               2),
       boolean(clauses(std::pair(Occur::Should, term("a")), std::pair(Occur::Should, term("b"))),
               1)});
  cases.push_back(
      {"Should[a, All] minimum 2",
       boolean(clauses(std::pair(Occur::Should, term("a")), std::pair(Occur::Should, all())), 2),
       term("a")});
  cases.push_back(
      {"Must[a] Should[All] minimum 1",
       boolean(clauses(std::pair(Occur::Must, term("a")), std::pair(Occur::Should, all())), 1),
       term("a")});
  cases.push_back(
      {"Must[All, All]",
       boolean(clauses(std::pair(Occur::Must, all()), std::pair(Occur::Must, all())), 0), nullptr,
       &every});
  cases.push_back(
      {"Should[All, All] minimum 1",
       boolean(clauses(std::pair(Occur::Should, all()), std::pair(Occur::Should, all())), 1),
       nullptr, &every});
  cases.push_back(
      {"Should[a, All] minimum 1",
       boolean(clauses(std::pair(Occur::Should, term("a")), std::pair(Occur::Should, all())), 1),
       nullptr, &every_plus_a});
  cases.push_back(
      {"Must[a] MustNot[All]",
       boolean(clauses(std::pair(Occur::Must, term("a")), std::pair(Occur::MustNot, all())), 0),
       nullptr, &nothing});
  cases.push_back({"+* +a", parsed("+* +a"), parsed("a")});
  cases.push_back({"* a", parsed("* a"), nullptr, &every_plus_a});
  cases.push_back({"-* a", parsed("-* a"), nullptr, &nothing});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.query);
    const ScoredRoads got = roads_of(*c.query);
    const ScoredRoads expected = c.reference ? roads_of(*c.reference) : *c.expected;
    EXPECT_EQ(show(got.scorer), show(expected.scorer));
    EXPECT_EQ(show(got.for_each), show(expected.for_each));
    EXPECT_EQ(show(got.for_each_pruning), show(expected.for_each_pruning));
    EXPECT_EQ(got.count, expected.count);
    // Explanations compute their values on their own: the same documents,
    // values equal but for rounding.
    ASSERT_EQ(got.explain.size(), expected.scorer.size());
    for (const auto& [d, bits] : expected.scorer) {
      ASSERT_TRUE(got.explain.count(d)) << d;
      const float want = std::bit_cast<float>(bits),
                  value = std::bit_cast<float>(got.explain.at(d));
      EXPECT_NEAR(value, want, 1e-5f * want) << d;
    }
  }
}

}  // namespace
}  // namespace tessivo
