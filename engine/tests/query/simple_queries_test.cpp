// The all, empty, boost and constant-score queries over a small segment.
#include <gtest/gtest.h>

#include "query/query_test_support.h"
#include "tessivo/collector/top_docs.h"
#include "tessivo/query/simple_queries.h"
#include "tessivo/query/term_query.h"

namespace tessivo {
namespace {

using query_testing::Doc;
using query_testing::SegmentPlan;

// One segment whose even ids hold the word "even" and odd ids "odd". Deleted ids are written first
// and then marked, so Fixture(5, {1, 3}) counts 3 documents.
struct Fixture {
  Fixture(uint32_t docs, std::set<uint32_t> deleted) {
    std::vector<SegmentPlan> plans(1);
    for (uint32_t d = 0; d < docs; ++d) plans[0].docs.push_back(Doc{{d % 2 ? "odd" : "even"}});
    plans[0].deleted = std::move(deleted);
    index = query_testing::build_index(plans);
    searcher = query_testing::searcher_of(*index);
  }
  const SegmentReader& reader() const { return searcher->segment_reader(0); }
  Term term(const char* text) const {
    return Term::from_field_text(index->schema().get_field("body").value(), text);
  }
  // Both are optional because the constructor body fills them. The searcher is declared after the
  // index, so it is destroyed before it.
  std::optional<Index> index;
  std::optional<Searcher> searcher;
};

TEST(AllQuery, CountsLoopsAndExplains) {
  Fixture deleted(5, {1, 3});
  EXPECT_EQ(AllQuery().count(*deleted.searcher).value_or(0), 3u);
  Fixture f(130, {});
  EXPECT_EQ(AllQuery().count(*f.searcher).value_or(0), 130u);
  AllWeight weight;
  std::vector<size_t> blocks;
  ASSERT_TRUE(weight.for_each_no_score(
      f.reader(), [&](std::span<const uint32_t> docs) { blocks.push_back(docs.size()); }));
  // 130 documents arrive as 64 + 64 + 2: the last block is short, not padded.
  EXPECT_EQ(blocks, (std::vector<size_t>{64, 64, 2}));

  auto boosted = weight.scorer(f.reader(), 2.5f);
  ASSERT_TRUE(boosted.has_value());
  EXPECT_EQ((*boosted)->score(), 2.5f);
  auto plain = weight.scorer(f.reader(), 1.0f);
  // Asked twice for the document it stands on, the scorer must give the same answer and not move
  // on.
  EXPECT_EQ((*plain)->seek_danger(3), (SeekDanger{true, 3}));
  EXPECT_EQ((*plain)->seek_danger(3), (SeekDanger{true, 3}));

  int calls = 0;
  ASSERT_TRUE(weight.for_each_pruning(1.0f, f.reader(), [&](uint32_t, float) {
    ++calls;
    return 0.0f;
  }));
  // The threshold is strict: each document scores 1.0, which is not above 1.0, so the callback
  // never runs.
  EXPECT_EQ(calls, 0);
  // The callback returns the next threshold. Documents 0 to 3 keep it at 0.5, document 4 raises it
  // to 1.0, and the walk ends after five calls.
  ASSERT_TRUE(weight.for_each_pruning(0.5f, f.reader(), [&](uint32_t d, float) {
    ++calls;
    return d == 4 ? 1.0f : 0.5f;
  }));
  EXPECT_EQ(calls, 5);
  EXPECT_TRUE(weight.explain(f.reader(), 129).has_value());
  // Ids run from 0 to 129, so 130 is the first one outside the segment.
  EXPECT_FALSE(weight.explain(f.reader(), 130).has_value());
}

TEST(EmptyQuery, MatchesNothingAndCallsBackOnceWithoutDocuments) {
  Fixture f(10, {});
  // The fallback of 1 keeps a failed count from passing as the expected 0.
  EXPECT_EQ(EmptyQuery().count(*f.searcher).value_or(1), 0u);
  EmptyWeight weight;
  int calls = 0;
  ASSERT_TRUE(weight.for_each_no_score(f.reader(), [&](std::span<const uint32_t> docs) {
    ++calls;
    EXPECT_TRUE(docs.empty());
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(weight.explain(f.reader(), 0).has_value());
  EXPECT_EQ(EmptyScorer().seek_danger(5), (SeekDanger{false, kTerminated}));
}

TEST(BoostAndConstQueries, ScaleOrReplaceScoresOnlyWhenScoring) {
  Fixture f(10, {2});
  auto plain = f.searcher->search(TermQuery(f.term("even"), IndexRecordOption::WithFreqs),
                                  TopDocs::with_limit(10));
  auto boosted = f.searcher->search(
      BoostQuery(std::make_unique<TermQuery>(f.term("even"), IndexRecordOption::WithFreqs), 2.0f),
      TopDocs::with_limit(10));
  auto constant = f.searcher->search(
      ConstScoreQuery(std::make_unique<TermQuery>(f.term("even"), IndexRecordOption::WithFreqs),
                      0.25f),
      TopDocs::with_limit(10));
  ASSERT_TRUE(plain && boosted && constant);
  ASSERT_EQ(plain->size(), 4u);  // 0, 4, 6, 8: 2 is deleted
  ASSERT_EQ(boosted->size(), 4u);
  ASSERT_EQ(constant->size(), 4u);
  for (size_t i = 0; i < plain->size(); ++i) {
    // Doubling a float only changes its exponent, so exact equality holds wherever the factor is
    // applied.
    EXPECT_EQ((*boosted)[i].first, (*plain)[i].first * 2.0f);
    EXPECT_EQ((*boosted)[i].second, (*plain)[i].second);
    EXPECT_EQ((*constant)[i].first, 0.25f);
  }
  BoostQuery boost(std::make_unique<TermQuery>(f.term("odd"), IndexRecordOption::WithFreqs), 3.0f);
  // Documents 1, 3, 5, 7 and 9; the deleted document 2 is an even one.
  EXPECT_EQ(boost.count(*f.searcher).value_or(0), 5u);
  auto unscored = boost.weight(EnableScoring::disabled_from_searcher(*f.searcher));
  ASSERT_TRUE(unscored.has_value());
  // With scoring off a boost has no effect, so the inner term weight comes back unwrapped.
  EXPECT_NE(dynamic_cast<TermWeight*>(unscored->get()), nullptr);
  auto explained = boost.explain(*f.searcher, DocAddress{0, 1});
  ASSERT_TRUE(explained.has_value());
  EXPECT_EQ(explained->description(), "Boost x3 of ...");
  // rfind from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(boost.debug_string().rfind("Boost(query=TermQuery(", 0), 0u);
}

}  // namespace
}  // namespace tessivo
