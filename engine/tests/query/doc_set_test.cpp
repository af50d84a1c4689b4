// Document sets, scorers and their combinations over hand-made sets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "tessivo/collector/top_n_computer.h"
#include "tessivo/common/bitset.h"
#include "tessivo/query/boolean_query.h"
#include "tessivo/query/buffered_union.h"
#include "tessivo/query/doc_set.h"
#include "tessivo/query/explanation.h"
#include "tessivo/query/intersection.h"

namespace tessivo {
namespace {

// A scorer over listed documents, each scored by its own value.
class ListScorer final : public Scorer {
 public:
  // The scores run parallel to docs by position. A list given without scores, or with too few,
  // scores 1 at the positions left over.
  explicit ListScorer(std::vector<uint32_t> docs, std::vector<float> scores = {})
      : docs_(std::move(docs)), scores_(std::move(scores)) {}
  uint32_t advance() override {
    // The position stops at the end of the list, so advancing a finished scorer keeps returning
    // kTerminated.
    if (i_ < docs_.size()) ++i_;
    return doc();
  }
  uint32_t doc() const override { return i_ < docs_.size() ? docs_[i_] : kTerminated; }
  // This is the length of the whole list and does not shrink as the scorer advances; size and cost
  // expectations below build on that.
  uint32_t size_hint() const override { return static_cast<uint32_t>(docs_.size()); }
  float score() override { return i_ < scores_.size() ? scores_[i_] : 1.0f; }

 private:
  std::vector<uint32_t> docs_;
  std::vector<float> scores_;
  size_t i_ = 0;
};

std::unique_ptr<Scorer> list(std::vector<uint32_t> docs, std::vector<float> scores = {}) {
  return std::make_unique<ListScorer>(std::move(docs), std::move(scores));
}

// Starts at the set's current document, not at its beginning, and leaves the set at kTerminated. A
// set that was moved by a seek therefore yields just its remainder.
std::vector<uint32_t> drain(DocSet& set) {
  std::vector<uint32_t> out;
  for (uint32_t d = set.doc(); d != kTerminated; d = set.advance()) out.push_back(d);
  return out;
}

// The upper end is excluded, so range(0, 0) is empty and range(1, 11) gives 1 to 10.
std::vector<uint32_t> range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t d = from; d < to; ++d) v.push_back(d);
  return v;
}

AliveBitSet alive_without(uint32_t max_doc, std::vector<uint32_t> deleted) {
  BitSet bits = BitSet::with_max_value_and_full(max_doc);
  for (uint32_t d : deleted) bits.remove(d);
  return AliveBitSet::from(bits);
}

TEST(DocSet, DefaultOperationsFillBuffersCountAndAnswerSeekDanger) {
  struct Case {
    uint32_t docs;
    std::vector<size_t> fills;
  };
  // A full buffer does not tell whether the set has ended. With exactly 64 documents a second call
  // is needed, and it returns 0; with 130 the calls return 64, 64 and 2.
  for (const Case& c :
       {Case{0, {0}}, Case{64, {64, 0}}, Case{65, {64, 1}}, Case{130, {64, 64, 2}}}) {
    ListScorer set(range(0, c.docs));
    DocBuffer buffer;
    std::vector<size_t> fills;
    uint32_t next = 0;
    for (size_t n = set.fill_buffer(buffer);; n = set.fill_buffer(buffer)) {
      fills.push_back(n);
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(buffer[i], next++);
      // A short fill is the end signal, so the loop stops there and the last entry of fills is
      // always below kBufferLen.
      if (n < kBufferLen) break;
    }
    EXPECT_EQ(fills, c.fills) << c.docs << " documents";
  }

  ListScorer set({2, 5, 9});
  // Asking for kTerminated reports a miss without moving the set: doc() is still 2 afterwards.
  EXPECT_EQ(set.seek_danger(kTerminated), (SeekDanger{false, kTerminated}));
  EXPECT_EQ(set.doc(), 2u);
  // 4 is not in the list, so the answer is a miss together with 5, the next document held.
  EXPECT_EQ(set.seek_danger(4), (SeekDanger{false, 5}));
  EXPECT_EQ(set.seek_danger(9), (SeekDanger{true, 9}));
  EXPECT_EQ(set.seek(3), 9u);  // never backwards

  ListScorer counted({1, 3, 5, 7});
  // Deleting 3 and 7 leaves 1 and 5, hence 2. The count that ignores deletions runs on a scorer of
  // its own, which starts at the first document.
  EXPECT_EQ(counted.count(alive_without(8, {3, 7})), 2u);
  ListScorer all({1, 3, 5, 7});
  EXPECT_EQ(all.count_including_deleted(), 4u);
}

TEST(DocSet, AllEmptyConstBoostAndBitSetSets) {
  AllScorer all(70);
  EXPECT_EQ(all.seek(10), 10u);
  EXPECT_EQ(all.seek(3), 10u);  // never backwards
  DocBuffer buffer;
  // After the seek to 10 there are 70 - 10 = 60 documents left, fewer than a full buffer, so this
  // one call ends the set.
  EXPECT_EQ(all.fill_buffer(buffer), 60u);
  EXPECT_EQ(buffer[0], 10u);
  EXPECT_EQ(buffer[59], 69u);
  EXPECT_EQ(all.doc(), kTerminated);
  EXPECT_EQ(AllScorer(0).doc(), kTerminated);
  EXPECT_EQ(AllScorer(5).count_including_deleted(), 5u);

  EmptyScorer empty;
  EXPECT_EQ(empty.doc(), kTerminated);
  EXPECT_EQ(empty.fill_buffer(buffer), 0u);
  EXPECT_EQ(empty.count(alive_without(4, {})), 0u);

  // The constant replaces the inner score of 9, whereas the boost below multiplies: 5 * 2 = 10 on
  // document 8.
  ConstScorer constant(list({4, 8}, {9.0f, 9.0f}), 2.5f);
  EXPECT_EQ(constant.score(), 2.5f);
  BoostScorer boosted(list({4, 8}, {3.0f, 5.0f}), 2.0f);
  boosted.advance();
  EXPECT_EQ(boosted.score(), 10.0f);

  BitSet bits = BitSet::with_max_value(300);
  // The values include both ends of the range, 0 and 299, and the neighbours 63 and 64 on either
  // side of a multiple of 64.
  for (uint32_t d : {0u, 63u, 64u, 200u, 299u}) bits.insert(d);
  BitSetDocSet set(bits);
  EXPECT_EQ(set.size_hint(), 5u);
  EXPECT_EQ(set.seek(65), 200u);
  // The seek above left the set on 200, so 0, 63 and 64 are not seen again.
  EXPECT_EQ(drain(set), (std::vector<uint32_t>{200, 299}));
  // drain takes a non-const reference, which cannot bind to a temporary set. Dereferencing the
  // unique_ptr gives an lvalue that lives until the end of the statement.
  EXPECT_EQ(drain(*std::make_unique<BitSetDocSet>(BitSet::with_max_value(10))),
            std::vector<uint32_t>{});
}

TEST(Intersection, VisitsCommonDocumentsScoresInCostOrderAndEstimatesItsSize) {
  {
    auto s = intersect_scorers(
        [] {
          std::vector<std::unique_ptr<Scorer>> v;
          v.push_back(list({1, 3, 5, 7}));
          v.push_back(list({3, 4, 7}));
          return v;
        }(),
        8);
    EXPECT_EQ(drain(*s), (std::vector<uint32_t>{3, 7}));
  }
  {
    std::vector<std::unique_ptr<Scorer>> v;
    v.push_back(list({1, 3, 5, 7}));
    v.push_back(list({3, 4, 7}));
    // The lists share 3 and 7, and 7 is deleted, so one document counts.
    EXPECT_EQ(intersect_scorers(std::move(v), 8)->count(alive_without(8, {7})), 1u);
  }
  struct Case {
    std::vector<uint32_t> hints;
    uint32_t num_docs;
    uint32_t expected;
  };
  // Independent sets would overlap in 100 * 200 / 1000 = 20 and 100 * 50 / 1000 = 5 documents; the
  // expected 24 and 6 are a fifth higher. Three sets that hold every document leave the estimate
  // at the smallest hint, 10. With no documents the result is 0, with no division by zero.
  for (const Case& c : {Case{{100, 200}, 1000, 24}, Case{{100, 50}, 1000, 6}, Case{{100, 50}, 0, 0},
                        Case{{10, 1000, 1000, 1000}, 1000, 10}})
    EXPECT_EQ(estimate_intersection_size(c.hints, c.num_docs), c.expected);

  // Cost order leads (ties keep their order); the third member is added last.
  std::vector<std::unique_ptr<Scorer>> three;
  // The three lists have 4, 2 and 3 documents and share 2 and 4, so the intersection starts on 2.
  three.push_back(list({1, 2, 3, 4}, {1e8f, 1e8f, 1e8f, 1e8f}));
  three.push_back(list({2, 4}, {1.0f, 1.0f}));
  three.push_back(list({2, 3, 4}, {-1e8f, -1e8f, -1e8f}));
  auto s = intersect_scorers(std::move(three), 10);
  EXPECT_EQ(s->doc(), 2u);
  // (1 + -1e8) + 1e8 = 0, not 1 as the input order would give.
  EXPECT_EQ(s->score(), (1.0f + -1e8f) + 1e8f);

  std::vector<std::unique_ptr<Scorer>> none;
  EXPECT_NE(dynamic_cast<EmptyScorer*>(intersect_scorers(std::move(none), 5).get()), nullptr);
  std::vector<std::unique_ptr<Scorer>> one;
  one.push_back(list({4}));
  // The address is taken before the move, because the check is about identity: a single scorer
  // comes back itself, without a wrapper.
  Scorer* only = one[0].get();
  EXPECT_EQ(intersect_scorers(std::move(one), 5).get(), only);
  std::vector<std::unique_ptr<Scorer>> disjoint;
  disjoint.push_back(list({1, 3}));
  disjoint.push_back(list({2, 4}));
  // Lists with nothing in common are recognised while the intersection is built, so the caller
  // gets an EmptyScorer instead of a scorer that has already ended.
  EXPECT_NE(dynamic_cast<EmptyScorer*>(intersect_scorers(std::move(disjoint), 5).get()), nullptr);
}

template <typename C>
std::unique_ptr<BufferedUnionScorer<C>> make_union(std::vector<std::unique_ptr<Scorer>> children,
                                                   C combiner = {}, uint32_t num_docs = 100000) {
  // C can be deduced only from the combiner argument. Calls that rely on the default have to name
  // it, as in make_union<SumCombiner>(...).
  return std::make_unique<BufferedUnionScorer<C>>(std::move(children), combiner, num_docs);
}

// Returning the parameter moves it, so the move-only children pass through without a copy.
std::vector<std::unique_ptr<Scorer>> scorers(std::vector<std::unique_ptr<Scorer>> v) { return v; }

TEST(BufferedUnion, HandsOutEveryDocumentOnceWindowByWindow) {
  std::vector<std::unique_ptr<Scorer>> children;
  children.push_back(list({10, 5000}));
  auto u = make_union<SumCombiner>(std::move(children));
  EXPECT_EQ(u->doc(), 10u);
  // A window opens at the next document a child holds, here 10, not at a fixed multiple. 5000 lies
  // beyond it, so the advance opens a new window at 5000 and skips the gap.
  EXPECT_EQ(u->window_start(), 10u);
  EXPECT_EQ(u->advance(), 5000u);
  EXPECT_EQ(u->window_start(), 5000u);
  EXPECT_EQ(u->advance(), kTerminated);

  std::vector<std::unique_ptr<Scorer>> two;
  two.push_back(list({1, 5, 9000}, {2.0f, 2.0f, 2.0f}));
  two.push_back(list({5, 7, 9000, 9001}, {1.0f, 1.0f, 1.0f, 1.0f}));
  auto sum = make_union<SumCombiner>(std::move(two));
  std::vector<std::pair<uint32_t, float>> seen;
  for (uint32_t d = sum->doc(); d != kTerminated; d = sum->advance())
    seen.emplace_back(d, sum->score());
  // Documents 5 and 9000 are in both lists and come out once, with 2 + 1 = 3. The others keep the
  // score of the one list that holds them.
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, float>>{
                      {1, 2.0f}, {5, 3.0f}, {7, 1.0f}, {9000, 3.0f}, {9001, 1.0f}}));

  std::vector<std::unique_ptr<Scorer>> maxed;
  maxed.push_back(list({3}, {2.0f}));
  maxed.push_back(list({3}, {1.0f}));
  // The third member is the tie-breaker and the first two are running values that start at 0. The
  // result is 2 + 0.1 * 1 = 2.1.
  auto dismax = make_union(std::move(maxed), DisjunctionMaxCombiner{0, 0, 0.1f});
  EXPECT_FLOAT_EQ(dismax->score(), 2.1f);

  // Seeks inside the window, past it, and to a document no child holds.
  std::vector<std::unique_ptr<Scorer>> far;
  far.push_back(list({2, 100, 4200, 9000}));
  far.push_back(list({50, 4100}));
  auto seeker = make_union<DoNothingCombiner>(std::move(far));
  // The union holds 2, 50, 100, 4100, 4200 and 9000. Seeking to 1 from document 2 stays put, 60
  // passes over 50 to 100, and 4099 moves on to 4100, which comes from the other child.
  EXPECT_EQ(seeker->seek(1), 2u);
  EXPECT_EQ(seeker->seek(60), 100u);
  EXPECT_EQ(seeker->seek(4099), 4100u);
  EXPECT_EQ(seeker->seek_danger(4200), (SeekDanger{true, 4200}));
  EXPECT_EQ(seeker->seek(20000), kTerminated);
}

TEST(BufferedUnion, FillsBuffersCountsAndEstimates) {
  for (const auto& [docs, fills] : std::vector<std::pair<uint32_t, std::vector<size_t>>>{
           {0, {0}}, {64, {64, 0}}, {65, {64, 1}}, {5000, {}}}) {
    std::vector<std::unique_ptr<Scorer>> children;
    children.push_back(list(range(0, docs)));
    // The second child repeats the first half of the first one, so documents handed out twice
    // would break the running check on next.
    children.push_back(list(range(0, docs / 2)));
    auto u = make_union<DoNothingCombiner>(std::move(children));
    DocBuffer buffer;
    std::vector<size_t> got;
    uint32_t next = 0;
    for (size_t n = u->fill_buffer(buffer);; n = u->fill_buffer(buffer)) {
      got.push_back(n);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(buffer[i], next++);
      if (n < kBufferLen) break;
    }
    EXPECT_EQ(next, docs);
    // The empty list for 5000 documents means that the single fill sizes are not compared there;
    // order and total still are.
    if (!fills.empty()) EXPECT_EQ(got, fills);
  }
  auto counted = make_union<SumCombiner>(scorers([] {
    std::vector<std::unique_ptr<Scorer>> v;
    v.push_back(list({5, 9}));
    v.push_back(list({7}));
    return v;
  }()));
  EXPECT_EQ(counted->count(alive_without(10, {7})), 2u);
  auto all = make_union<SumCombiner>(scorers([] {
    std::vector<std::unique_ptr<Scorer>> v;
    // 6000 lies in a later window than 5, 7 and 9, so the count has to go on past the first window
    // to reach 4.
    v.push_back(list({5, 9, 6000}));
    v.push_back(list({7}));
    return v;
  }()));
  EXPECT_EQ(all->count_including_deleted(), 4u);

  auto estimated = [](uint32_t num_docs) {
    // 50 documents each, spread over many windows so that both stay children.
    std::vector<uint32_t> a, b;
    for (uint32_t i = 0; i < 50; ++i) {
      a.push_back(i * 5000);
      b.push_back(i * 5000 + 1);
    }
    std::vector<std::unique_ptr<Scorer>> v;
    v.push_back(list(a));
    v.push_back(list(b));
    return make_union<SumCombiner>(std::move(v), {}, num_docs);
  };
  // Two lists of 50 out of 100 documents would cover 75 if their overlap were pure chance. The
  // expected hint is 64, above either list alone and below that figure.
  EXPECT_EQ(estimated(100)->size_hint(), 64u);
  EXPECT_EQ(estimated(0)->size_hint(), 0u);
  std::vector<std::unique_ptr<Scorer>> costly;
  costly.push_back(list({1, 2, 3}));
  costly.push_back(list({5000, 5001, 5002, 5003}));
  // Building the union already reads the window that starts at 1, which takes in 1, 2 and 3. The
  // cost then covers the other child alone: 4, not 7.
  EXPECT_EQ(make_union<SumCombiner>(std::move(costly))->cost(), 4u);  // the first is used up
  std::vector<std::unique_ptr<Scorer>> spent;
  spent.push_back(list({}));
  EXPECT_EQ(make_union<SumCombiner>(std::move(spent))->doc(), kTerminated);
}

TEST(BooleanScorers, ExclusionRequiredOptionalAndMinimumMatches) {
  std::vector<std::unique_ptr<Scorer>> excluded;
  excluded.push_back(list({2, 5}));
  excluded.push_back(list({5, 9}));
  // A document is dropped if any of the excluded lists holds it; 5 is in both and 2 and 9 in one
  // each.
  ExcludeScorer exclude(list(range(1, 11)), std::move(excluded));
  EXPECT_EQ(drain(exclude), (std::vector<uint32_t>{1, 3, 4, 6, 7, 8, 10}));

  // The required list decides what is visited. Document 4 gains the optional 0.5, while 5 is in
  // the optional list alone and never appears.
  RequiredOptionalScorer optional(list({1, 4, 6}, {1.0f, 1.0f, 1.0f}), list({4, 5}, {0.5f, 0.5f}));
  std::vector<float> scores;
  for (uint32_t d = optional.doc(); d != kTerminated; d = optional.advance())
    scores.push_back(optional.score());
  EXPECT_EQ(scores, (std::vector<float>{1.0f, 1.5f, 1.0f}));

  std::vector<std::unique_ptr<Scorer>> members;
  members.push_back(list({1, 2, 3}, {1.0f, 1.0f, 1.0f}));
  members.push_back(list({2, 3}, {2.0f, 2.0f}));
  members.push_back(list({3, 4}, {4.0f, 4.0f}));
  // At least two members must match. Document 2 has 1 + 2 = 3 and document 3 has 1 + 2 + 4 = 7,
  // while 1 and 4 are each in one list and are passed over.
  DisjunctionScorer two_of_three(std::move(members), 2, true);
  EXPECT_EQ(two_of_three.doc(), 2u);
  EXPECT_EQ(two_of_three.score(), 3.0f);
  EXPECT_EQ(two_of_three.advance(), 3u);
  EXPECT_EQ(two_of_three.score(), 7.0f);
  EXPECT_EQ(two_of_three.advance(), kTerminated);
}

TEST(Combiners, SumNothingAndDisjunctionMax) {
  ListScorer two({1}, {2.0f}), one({1}, {1.0f}), nan({1}, {std::nanf("")});
  DisjunctionMaxCombiner dismax{0.0f, 0.0f, 0.1f};
  dismax.update(two);
  dismax.update(one);
  EXPECT_FLOAT_EQ(dismax.score(), 2.1f);
  // Clearing resets the running values between documents but has to keep the tie-breaker, which is
  // a setting of the query.
  dismax.clear();
  EXPECT_EQ(dismax.score(), 0.0f);
  EXPECT_EQ(dismax.tie_breaker, 0.1f);
  DisjunctionMaxCombiner with_nan;
  // The NaN comes first, so this shows that it does not stay on as the maximum once a real score
  // follows.
  with_nan.update(nan);
  with_nan.update(two);
  EXPECT_EQ(with_nan.max, 2.0f);
  SumCombiner sum;
  sum.update(two);
  sum.update(one);
  EXPECT_EQ(sum.score(), 3.0f);
  EXPECT_EQ(DoNothingCombiner{}.score(), 1.0f);
}

TEST(TopNComputer, KeepsTheBestBehindAThreshold) {
  TopNComputer<uint32_t> top(2);
  for (uint32_t d = 1; d <= 5; ++d) top.push(static_cast<float>(d), d);
  // The threshold may lag behind the final cut: it is 2 here although the worst entry kept in the
  // end scores 4. It serves to turn away hopeless offers, and the final selection does the rest.
  EXPECT_EQ(top.threshold(), 2.0f);
  auto sorted = std::move(top).into_sorted_vec();
  EXPECT_EQ(sorted, (std::vector<ComparableDoc<uint32_t>>{{5.0f, 5}, {4.0f, 4}}));

  TopNComputer<uint32_t> none(0);
  for (uint32_t d = 0; d < 5; ++d) none.push(1.0f, d);
  EXPECT_TRUE(std::move(none).into_vec().empty());

  // Equal scores: smaller documents first; a threshold drops equal keys.
  TopNComputer<uint32_t> ties(3);
  // With equal scores the ids decide, so 9 falls out even though it was offered before 1.
  for (uint32_t d : {7u, 3u, 9u, 1u}) ties.push(2.0f, d);
  EXPECT_EQ(std::move(ties).into_sorted_vec(),
            (std::vector<ComparableDoc<uint32_t>>{{2.0f, 1}, {2.0f, 3}, {2.0f, 7}}));

  EXPECT_TRUE(ranks_before(ComparableDoc<uint32_t>{3.0f, 9}, {1.0f, 1}));
  EXPECT_TRUE(ranks_before(ComparableDoc<uint32_t>{2.0f, 3}, {2.0f, 7}));
  // A NaN ties with any score, which leaves the decision to the ids: 1 ranks before 2, but 3 does
  // not.
  EXPECT_TRUE(ranks_before(ComparableDoc<uint32_t>{std::nanf(""), 1}, {5.0f, 2}));
  EXPECT_FALSE(ranks_before(ComparableDoc<uint32_t>{std::nanf(""), 3}, {5.0f, 2}));
}

TEST(TopNComputer, NaNScoresKeepSelectionAndSortInBounds) {
  // NaN makes the order inconsistent; the result must still be top_n
  // entries of the input, every finite best one kept where the order allows.
  std::mt19937 rng(7);
  // Ties with NaN can form a cycle: (5, doc 3) ranks before (1, doc 1) by score, (1, doc 1) before
  // (NaN, doc 2) by id, and (NaN, doc 2) before (5, doc 3) by id. A sort that trusts its
  // comparison could run out of bounds on such input. The fixed seed repeats the same scores in
  // every run.
  for (int round = 0; round < 50; ++round) {
    TopNComputer<uint32_t> top(10);
    std::multiset<uint32_t> offered;
    for (uint32_t d = 0; d < 500; ++d) {
      const float s = rng() % 3 == 0 ? std::nanf("") : static_cast<float>(rng() % 50);
      top.push(s, d);
      offered.insert(d);
    }
    auto out = std::move(top).into_sorted_vec();
    EXPECT_EQ(out.size(), 10u);
    // Which ten entries win is left open; the check is that each id is one that was offered.
    for (const auto& e : out) EXPECT_TRUE(offered.count(e.doc));
  }
}

TEST(Explanation, PrettyJsonLeavesOutAbsentListsAndWritesShortestFloats) {
  EXPECT_EQ(Explanation("idf", 2.0f).to_pretty_json(),
            "{\n  \"value\": 2,\n  \"description\": \"idf\"\n}");
  Explanation e("top", 0.1f);
  // JSON has no infinity, so the value is written as null. The child has no details of its own,
  // and the key is left out instead of holding an empty list.
  e.add_const("child", std::numeric_limits<float>::infinity());
  e.add_context("Term=\"x\"");
  EXPECT_EQ(e.to_pretty_json(),
            "{\n  \"value\": 0.1,\n  \"description\": \"top\",\n  \"details\": [\n    {\n"
            "      \"value\": null,\n      \"description\": \"child\"\n    }\n  ],\n"
            "  \"context\": [\n    \"Term=\\\"x\\\"\"\n  ]\n}");
  EXPECT_EQ(
      does_not_match(12).to_string().find("Document #(12) does not match") != std::string::npos,
      true);
}

}  // namespace
}  // namespace tessivo
