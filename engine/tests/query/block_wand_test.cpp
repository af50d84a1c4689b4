// Block-max WAND: the loop's steps over scripted scorers (documents, scores
// and blocks chosen per test), and its top documents against exhaustive
// scoring of the same union (a boolean query of Should terms, whose pruning
// loop it is) over indexes written by the segment writer; the plan that
// picks the pruning loop of a term union per segment, the top documents
// of every plan against exhaustive scoring, bit for bit, and where
// block-max WAND takes over from the union it starts with.
#include "tessivo/query/block_wand.h"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <random>
#include <set>
#include <string>

#include "query/query_test_support.h"
#include "tessivo/collector/top_docs.h"
#include "tessivo/query/boolean_query.h"
#include "tessivo/query/buffered_union.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {
namespace {

// A scorer over fixed documents and scores, cut into blocks of block_len;
// like a term scorer, seek_block moves only the block and leaves doc()
// stale, and the final block reports kTerminated as its last document.
struct ScriptedScorer {
  std::string name;
  std::vector<uint32_t> docs;
  std::vector<float> scores;
  float max = 1.0f;
  size_t block_len = 128;
  std::vector<std::string>* log = nullptr;
  size_t cur = 0;
  size_t block = 0;

  uint32_t doc() const { return cur < docs.size() ? docs[cur] : kTerminated; }
  uint32_t advance() {
    ++cur;
    block = cur / block_len;
    return doc();
  }
  uint32_t seek(uint32_t target) {
    if (log) log->push_back(name + ">" + std::to_string(target));
    cur = std::max(cur, block * block_len);
    while (cur < docs.size() && docs[cur] < target) ++cur;
    block = cur / block_len;
    return doc();
  }
  float score() const { return scores[cur]; }
  float max_score() const { return max; }
  float block_max_score() const {
    float best = 0.0f;
    for (size_t i = block * block_len; i < std::min(docs.size(), (block + 1) * block_len); ++i)
      best = std::max(best, scores[i]);
    return best;
  }
  uint32_t last_doc_in_block() const {
    const size_t end = (block + 1) * block_len;
    return end >= docs.size() ? kTerminated : docs[end - 1];
  }
  void seek_block(uint32_t target) {
    while (last_doc_in_block() < target) ++block;
  }
};
static_assert(WandScorer<ScriptedScorer>);

using Calls = std::vector<std::pair<uint32_t, float>>;

// Runs the loop; the callback keeps the threshold unless `raise_to` says.
Calls run(std::vector<ScriptedScorer>& scorers, float threshold,
          std::function<float(uint32_t, float, float)> raise_to = nullptr) {
  std::vector<ScriptedScorer*> view;
  for (auto& s : scorers) view.push_back(&s);
  Calls calls;
  block_wand_over(view, threshold, [&](uint32_t doc, float score) {
    calls.emplace_back(doc, score);
    return raise_to ? raise_to(doc, score, threshold) : threshold;
  });
  return calls;
}

TEST(BlockWand, ScoresThePivotFromTheScorersAlignedOnIt) {
  // On 1 and 5, on 5, on 9; bounds 1.0 each; threshold 1.5: document 1 and
  // 9 can reach 1.0 only, document 5 is found by the first two scorers.
  std::vector<ScriptedScorer> s = {
      {"a", {1, 5}, {1.0f, 1.0f}}, {"b", {5}, {1.0f}}, {"c", {9}, {1.0f}}};
  EXPECT_EQ(run(s, 1.5f), (Calls{{5, 2.0f}}));
}

TEST(BlockWand, ReturnsAtOnceWhenNothingCanBeatTheThreshold) {
  std::vector<std::string> log;
  struct Case {
    float threshold;
    size_t scorers;
  };
  for (const Case c : {Case{2.0f, 2}, Case{2.5f, 2}, Case{0.0f, 0}}) {
    std::vector<ScriptedScorer> s;
    for (size_t i = 0; i < c.scorers; ++i)
      s.push_back({"s" + std::to_string(i), {1, 2}, {1.0f, 1.0f}, 1.0f, 128, &log});
    EXPECT_TRUE(run(s, c.threshold).empty()) << c.threshold;
    for (const auto& x : s) EXPECT_EQ(x.cur, 0u);
  }
  EXPECT_TRUE(log.empty());
}

TEST(BlockWand, AScoreEqualToTheThresholdIsNotReported) {
  std::vector<ScriptedScorer> s = {{"a", {3, 4}, {0.5f, 1.0f}}, {"b", {3, 4}, {0.5f, 1.0f}}};
  EXPECT_EQ(run(s, 1.0f), (Calls{{4, 2.0f}}));
}

TEST(BlockWand, ASingleScorerIsItsOwnPivot) {
  std::vector<ScriptedScorer> s = {{"a", {2, 7, 9}, {0.3f, 0.9f, 0.6f}}};
  EXPECT_EQ(run(s, 0.5f), (Calls{{7, 0.9f}, {9, 0.6f}}));
  std::vector<ScriptedScorer> weak = {{"a", {2, 7}, {0.3f, 0.4f}, 0.5f}};
  EXPECT_TRUE(run(weak, 0.5f).empty());
}

TEST(BlockWand, TheThresholdComesFromTheCallback) {
  std::vector<ScriptedScorer> s = {{"a", {1, 2, 3, 4}, {0.6f, 0.7f, 0.65f, 0.9f}}};
  // Every hit raises the threshold to its own score.
  const Calls calls = run(s, 0.0f, [](uint32_t, float score, float) { return score; });
  EXPECT_EQ(calls, (Calls{{1, 0.6f}, {2, 0.7f}, {4, 0.9f}}));
}

TEST(BlockWand, ASkipMovesTheStrongestScorerOfTheGroupTheLaterOnATie) {
  // Blocks of one document: the blocks holding 1 bound the sum at 0.2, so
  // the pivot group {a, b} is skipped; both share the largest bound, and b,
  // the later entry, is the one moved, to 2.
  std::vector<std::string> log;
  std::vector<ScriptedScorer> s = {{"a", {1, 10}, {0.1f, 0.9f}, 1.0f, 1, &log},
                                   {"b", {1, 12}, {0.1f, 0.9f}, 1.0f, 1, &log}};
  run(s, 1.5f);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "b>2");
}

TEST(BlockWand, AScorerThatRunsOutWhileAligningIsDropped) {
  // a stands before the pivot and holds nothing from 6 on; c alone then
  // can not beat the threshold.
  std::vector<std::string> log;
  std::vector<ScriptedScorer> s = {{"a", {1}, {1.0f}, 1.0f, 128, &log},
                                   {"b", {6, 8}, {1.0f, 1.0f}, 1.0f, 128, &log},
                                   {"c", {6, 8}, {0.2f, 0.2f}, 0.2f, 128, &log}};
  const Calls calls = run(s, 1.1f);
  EXPECT_EQ(calls, (Calls{{6, 1.2f}, {8, 1.2f}}));
  EXPECT_EQ(log.front(), "a>6");
}

// Exhaustive scoring against the loop over generated indexes.

std::vector<std::string> zipf_words(size_t n) {
  std::vector<std::string> words;
  for (size_t i = 0; i < n; ++i) words.push_back("w" + std::to_string(i));
  return words;
}

std::vector<query_testing::SegmentPlan> random_plans(std::mt19937& rng) {
  const std::vector<std::string> words = zipf_words(60);
  std::vector<double> weights;
  for (size_t i = 0; i < words.size(); ++i) weights.push_back(1.0 / (1.0 + static_cast<double>(i)));
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  std::uniform_int_distribution<size_t> length(1, 40);
  std::vector<query_testing::SegmentPlan> plans;
  for (size_t docs : {1500u, 300u, 2600u}) {
    query_testing::SegmentPlan plan;
    for (size_t d = 0; d < docs; ++d) {
      std::vector<std::string> tokens;
      const size_t n = length(rng);
      for (size_t i = 0; i < n; ++i) tokens.push_back(words[pick(rng)]);
      plan.docs.push_back({tokens});
    }
    std::uniform_int_distribution<uint32_t> victim(0, static_cast<uint32_t>(docs - 1));
    for (int i = 0; i < 40; ++i) plan.deleted.insert(victim(rng));
    plans.push_back(std::move(plan));
  }
  return plans;
}

// Counts the documents the wrapped weight's pruning loop offers.
class CountingWeight final : public Weight {
 public:
  explicit CountingWeight(const Weight& inner) : inner_(inner) {}
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override {
    return inner_.scorer(reader, boost);
  }
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override {
    return inner_.explain(reader, doc);
  }
  Result<void> for_each_pruning(float threshold, const SegmentReader& reader,
                                const PruningCallback& callback) const override {
    return inner_.for_each_pruning(threshold, reader, [&](uint32_t doc, float score) {
      ++calls;
      return callback(doc, score);
    });
  }
  mutable size_t calls = 0;

 private:
  const Weight& inner_;
};

using Ranked = std::vector<std::pair<float, DocAddress>>;

Ranked top_docs(const Searcher& searcher, const Weight& weight, uint64_t k) {
  const TopDocs collector = TopDocs::with_limit(k);
  std::vector<TopDocs::SegmentFruit> fruits;
  for (uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    auto f = collector.collect_segment(weight, ord, searcher.segment_reader(ord));
    EXPECT_TRUE(f.has_value()) << f.error().to_string();
    fruits.push_back(std::move(*f));
  }
  auto merged = collector.merge_fruits(std::move(fruits));
  EXPECT_TRUE(merged.has_value());
  return *merged;
}

bool close(float a, float b) { return std::fabs(a - b) <= 1e-5f * std::max(1.0f, std::fabs(b)); }

TEST(BlockWand, GivesTheTopDocumentsOfExhaustiveScoring) {
  std::mt19937 rng(20261219);
  const auto plans = random_plans(rng);
  const Index index = query_testing::build_index(plans);
  const Searcher searcher = query_testing::searcher_of(index);
  const Field body = index.schema().get_field("body").value();
  const auto scoring = EnableScoring::enabled_from_searcher(searcher);
  std::uniform_int_distribution<size_t> word(0, 59), terms(2, 4);
  size_t calls = 0, matches = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::unique_ptr<Query>> queries;
    const size_t n = terms(rng);
    for (size_t i = 0; i < n; ++i)
      queries.push_back(
          std::make_unique<TermQuery>(Term::from_field_text(body, "w" + std::to_string(word(rng))),
                                      IndexRecordOption::WithFreqs));
    auto weight = BooleanQuery::union_of(std::move(queries)).weight(scoring);
    ASSERT_TRUE(weight.has_value());
    // Exhaustive scoring: every live match of the union with its sum.
    std::vector<std::pair<float, DocAddress>> all;
    std::map<DocAddress, float> score_of;
    for (uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
      const SegmentReader& r = searcher.segment_reader(ord);
      auto done = (*weight)->for_each(r, [&](uint32_t doc, float score) {
        if (r.is_deleted(doc)) return;
        all.emplace_back(score, DocAddress{ord, doc});
        score_of[{ord, doc}] = score;
      });
      ASSERT_TRUE(done.has_value());
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    const CountingWeight wand(**weight);
    for (uint64_t k : {1u, 3u, 10u, 60u}) {
      const Ranked expected(
          all.begin(), all.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(k, all.size())));
      const Ranked got = top_docs(searcher, wand, k);
      ASSERT_EQ(got.size(), expected.size()) << "round " << round << " k " << k;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(close(got[i].first, expected[i].first)) << round << " k " << k << " #" << i;
        ASSERT_TRUE(score_of.count(got[i].second));
        EXPECT_TRUE(close(got[i].first, score_of[got[i].second]));
        // Outside ties at the cut the same documents are chosen.
        if (expected[i].first > expected.back().first + 1e-4f)
          EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                                  [&](const auto& g) { return g.second == expected[i].second; }));
      }
    }
    calls += wand.calls;
    matches += 4 * all.size();
  }
  // Pruning: the loop offered far fewer documents than the unions hold.
  EXPECT_LT(calls, matches / 2);
}

// An index of the plans, its searcher and the body field.
struct Indexed {
  explicit Indexed(const std::vector<query_testing::SegmentPlan>& plans)
      : index(query_testing::build_index(plans)),
        searcher(query_testing::searcher_of(index)),
        body(index.schema().get_field("body").value()) {}
  // The term scorer of `word` in segment `ord` (boost 1.0), with the
  // searcher's statistics; null when the segment lacks the word.
  std::unique_ptr<TermScorer> term_scorer(const std::string& word, uint32_t ord = 0) const {
    auto weight = TermQuery(Term::from_field_text(body, word), IndexRecordOption::WithFreqs)
                      .specialized_weight(EnableScoring::enabled_from_searcher(searcher));
    EXPECT_TRUE(weight.has_value());
    auto s = (*weight)->term_scorer(searcher.segment_reader(ord), 1.0f);
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  Index index;
  Searcher searcher;
  Field body;
};

// The plan of a term union's pruning loop, over one segment whose words
// hold chosen numbers of documents: "rare" 40, "few" 90, "lots" 1,500 and
// "many" 1,800 of the 2,000 documents, "half" and "other" 1,000 each.
TEST(TermUnionPlan, PrunesOnlyWherePruningCanPay) {
  query_testing::SegmentPlan plan;
  for (uint32_t d = 0; d < 2000; ++d) {
    std::vector<std::string> tokens = {"filler"};
    if (d % 50 == 7) tokens.push_back("rare");
    if (d % 22 == 3) tokens.push_back("few");
    if (d % 4 != 0) tokens.push_back("lots");
    if (d % 10 != 0) tokens.push_back("many");
    if (d % 2 == 0) tokens.push_back("half");
    if (d % 2 == 1) tokens.push_back("other");
    plan.docs.push_back({tokens});
  }
  const Indexed indexed({plan});
  struct Case {
    std::vector<std::string> words;
    TermUnionPlan plan;
  };
  const Case cases[] = {
      // Neither term holds a full block: nothing to prune with.
      {{"rare", "few"}, TermUnionPlan::Exhaustive},
      {{"rare", "few", "absent"}, TermUnionPlan::Exhaustive},
      // Bounds alike: the union's own pruning loop.
      {{"half", "other"}, TermUnionPlan::PrunedUnion},
      {{"lots", "many"}, TermUnionPlan::PrunedUnion},
      // One of two terms outweighs the other: block-max WAND.
      {{"rare", "many"}, TermUnionPlan::BlockMaxWand},
      // ... but not among three (WAND would add their scores in another
      // order than exhaustive scoring).
      {{"rare", "many", "lots"}, TermUnionPlan::PrunedUnion},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<TermScorer>> owned;
    std::vector<const TermScorer*> scorers;
    for (const std::string& w : c.words)
      if (auto s = indexed.term_scorer(w)) {
        scorers.push_back(s.get());
        owned.push_back(std::move(s));
      }
    EXPECT_EQ(plan_term_union(scorers), c.plan) << c.words[0] << " " << c.words[1];
  }
}

// Exhaustive scoring's best k: every live match of the union with the score
// Weight::for_each gives, best first, equal scores by address.
Ranked exhaustive_top(const Searcher& searcher, const Weight& weight, uint64_t k) {
  Ranked all;
  for (uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    const SegmentReader& r = searcher.segment_reader(ord);
    auto done = weight.for_each(r, [&](uint32_t doc, float score) {
      if (!r.is_deleted(doc)) all.emplace_back(score, DocAddress{ord, doc});
    });
    EXPECT_TRUE(done.has_value());
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  });
  all.resize(std::min<size_t>(all.size(), k));
  return all;
}

std::string bits_of(const Ranked& hits) {
  std::string out;
  for (const auto& [score, address] : hits)
    out += std::to_string(std::bit_cast<uint32_t>(score)) + "@" +
           std::to_string(address.segment_ord) + "/" + std::to_string(address.doc_id) + " ";
  return out;
}

// Every plan gives exhaustive scoring's top documents, scores bit for bit
// and ties in address order: unions of two to five words of every
// frequency, alone per segment and through a search whose segments share
// what the best hold so far (segments with the same documents make ties
// across segments).
TEST(TermUnionPlan, EveryPlanGivesTheTopDocumentsOfExhaustiveScoringBitForBit) {
  std::mt19937 rng(20270311);
  std::vector<query_testing::SegmentPlan> plans = random_plans(rng);
  plans.push_back(plans[1]);  // the same documents again, in a later segment
  // Long lists too: a word in most documents of a segment of 9,000, and
  // one in a few.
  query_testing::SegmentPlan big;
  std::uniform_int_distribution<int> percent(0, 99);
  for (uint32_t d = 0; d < 9000; ++d) {
    std::vector<std::string> tokens = {"w" + std::to_string(d % 60)};
    if (percent(rng) < 70) tokens.push_back("w0");
    if (percent(rng) < 2) tokens.push_back("w59");
    for (int r = percent(rng) % 4; r > 0; --r) tokens.push_back("w" + std::to_string(d % 7));
    big.docs.push_back({tokens});
  }
  big.deleted = {5, 77, 4000};
  plans.push_back(std::move(big));
  const Indexed indexed(plans);
  const Searcher& searcher = indexed.searcher;
  const auto scoring = EnableScoring::enabled_from_searcher(searcher);
  std::uniform_int_distribution<size_t> word(0, 59), terms(2, 5);
  std::map<TermUnionPlan, size_t> plans_seen;
  for (int round = 0; round < 60; ++round) {
    std::vector<std::unique_ptr<Query>> queries;
    std::vector<std::string> words;
    const size_t n = round < 6 ? 2 : terms(rng);
    for (size_t i = 0; i < n; ++i) {
      // Some rounds pair the commonest word with a rare one.
      words.push_back("w" + std::to_string(round < 6 ? (i == 0 ? 0 : 59 - round) : word(rng)));
      queries.push_back(std::make_unique<TermQuery>(
          Term::from_field_text(indexed.body, words.back()), IndexRecordOption::WithFreqs));
    }
    const BooleanQuery query = BooleanQuery::union_of(std::move(queries));
    auto weight = query.weight(scoring);
    ASSERT_TRUE(weight.has_value());
    for (uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
      std::vector<std::unique_ptr<TermScorer>> owned;
      std::vector<const TermScorer*> view;
      for (const std::string& w : words)
        if (auto s = indexed.term_scorer(w, ord)) {
          view.push_back(s.get());
          owned.push_back(std::move(s));
        }
      ++plans_seen[plan_term_union(view)];
    }
    for (uint64_t k : {1u, 3u, 10u, 60u}) {
      const Ranked expected = exhaustive_top(searcher, **weight, k);
      const Ranked alone = top_docs(searcher, **weight, k);
      EXPECT_EQ(bits_of(alone), bits_of(expected)) << "round " << round << " k " << k;
      auto shared = searcher.search(query, TopDocs::with_limit(k));
      ASSERT_TRUE(shared.has_value());
      EXPECT_EQ(bits_of(*shared), bits_of(expected)) << "round " << round << " k " << k;
    }
  }
  // Every plan took part.
  EXPECT_GT(plans_seen[TermUnionPlan::Exhaustive], 0u);
  EXPECT_GT(plans_seen[TermUnionPlan::PrunedUnion], 0u);
  EXPECT_GT(plans_seen[TermUnionPlan::BlockMaxWand], 0u);
}

// The union of a very common and a very rare term, whose bound outweighs
// the common one's: over random segments, the pruning loop gives
// exhaustive scoring's top k bit for bit, and block-max WAND takes over
// from the union only when the rare term holds more documents than are
// collected (before that the threshold cannot pass the common term's
// bound: every document above it holds the rare term), while with many
// more it does.
TEST(TermUnionPlan, BlockMaxWandTakesOverOnlyWhereTheStrongTermOutnumbersTheCollected) {
  std::mt19937 rng(20261229);
  struct Case {
    uint32_t rare_docs;
    uint64_t k;
    bool takes_over;  // must, or must not
  };
  const Case cases[] = {
      {2, 10, false},  {5, 10, false}, {9, 10, false},  {10, 10, false}, {12, 20, false},
      {12, 12, false}, {3, 3, false},  {400, 10, true}, {900, 3, true},  {1500, 30, true},
  };
  std::uniform_int_distribution<int> percent(0, 99), filler(0, 24), repeats(0, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE("rare in " + std::to_string(c.rare_docs) + ", top " + std::to_string(c.k));
    const uint32_t docs = 17000;
    std::set<uint32_t> rare;
    std::uniform_int_distribution<uint32_t> any_doc(0, docs - 1);
    while (rare.size() < c.rare_docs) rare.insert(any_doc(rng));
    query_testing::SegmentPlan plan;
    for (uint32_t d = 0; d < docs; ++d) {
      std::vector<std::string> tokens = {"pad"};
      if (percent(rng) < 80)
        for (int r = repeats(rng); r >= 0; --r) tokens.push_back("common");
      if (rare.count(d))
        for (int r = repeats(rng); r >= 0; --r) tokens.push_back("rare");
      for (int f = filler(rng); f > 0; --f) tokens.push_back("pad");
      plan.docs.push_back({tokens});
    }
    const Indexed indexed({plan});
    std::vector<std::unique_ptr<Query>> terms;
    for (const char* w : {"common", "rare"})
      terms.push_back(std::make_unique<TermQuery>(Term::from_field_text(indexed.body, w),
                                                  IndexRecordOption::WithFreqs));
    const BooleanQuery query = BooleanQuery::union_of(std::move(terms));
    auto weight = query.weight(EnableScoring::enabled_from_searcher(indexed.searcher));
    ASSERT_TRUE(weight.has_value());
    const TermUnionCounts before = term_union_counts();
    auto pruned = indexed.searcher.search(query, TopDocs::with_limit(c.k));
    const TermUnionCounts after = term_union_counts();
    ASSERT_TRUE(pruned.has_value());
    EXPECT_EQ(bits_of(*pruned), bits_of(exhaustive_top(indexed.searcher, **weight, c.k)));
    EXPECT_EQ(after.wand_planned - before.wand_planned, 1u);
    EXPECT_EQ(after.wand_took_over - before.wand_took_over, c.takes_over ? 1u : 0u);
  }
}

// A union that is read window by window offers, from a threshold on, the
// documents that beat it with the scores that advance gives them, and
// passes over documents and windows that cannot.
TEST(BufferedUnionPruning, OffersWhatBeatsTheThresholdWithTheScoresOfAdvance) {
  std::mt19937 rng(7);
  query_testing::SegmentPlan plan;
  std::uniform_int_distribution<int> percent(0, 99);
  for (uint32_t d = 0; d < 20000; ++d) {
    std::vector<std::string> tokens = {"pad"};
    if (percent(rng) < 60) tokens.push_back("a");
    if (percent(rng) < 30) tokens.push_back("b");
    if (d % 997 == 0) tokens.push_back("c");
    for (int r = percent(rng) % 3; r > 0; --r) tokens.push_back(percent(rng) < 50 ? "a" : "b");
    plan.docs.push_back({tokens});
  }
  const Indexed indexed({plan});
  const SegmentReader& reader = indexed.searcher.segment_reader(0);
  auto scorers = [&] {
    std::vector<std::unique_ptr<TermScorer>> out;
    for (const char* w : {"a", "b", "c"}) out.push_back(indexed.term_scorer(w));
    return out;
  };
  // Every document with its score, as advance walks the union.
  std::vector<std::pair<uint32_t, float>> walked;
  BufferedUnionScorer<SumCombiner, TermScorer> all(scorers(), SumCombiner{}, reader.num_docs());
  for (uint32_t d = all.doc(); d != kTerminated; d = all.advance())
    walked.emplace_back(d, all.score());
  for (const float fixed : {-1.0f, 0.5f, 1.5f, 2.5f, 100.0f}) {
    for (const bool rising : {false, true}) {
      // The callback keeps the threshold, or raises it to every score
      // offered but more slowly than a top-k would.
      std::vector<std::pair<uint32_t, float>> expected;
      float threshold = fixed;
      for (const auto& [d, score] : walked)
        if (score > threshold) {
          expected.emplace_back(d, score);
          if (rising) threshold = std::max(threshold, score * 0.9f);
        }
      std::vector<std::pair<uint32_t, float>> offered;
      auto pruned = BufferedUnionScorer<SumCombiner, TermScorer>::for_pruning(
          scorers(), SumCombiner{}, reader.num_docs());
      float t = fixed;
      pruned.for_each_pruning(fixed, [&](uint32_t d, float score) {
        offered.emplace_back(d, score);
        if (rising) t = std::max(t, score * 0.9f);
        return t;
      });
      ASSERT_EQ(offered.size(), expected.size()) << fixed << " " << rising;
      for (size_t i = 0; i < offered.size(); ++i) {
        EXPECT_EQ(offered[i].first, expected[i].first);
        EXPECT_EQ(std::bit_cast<uint32_t>(offered[i].second),
                  std::bit_cast<uint32_t>(expected[i].second));
      }
    }
  }
}

}  // namespace
}  // namespace tessivo
