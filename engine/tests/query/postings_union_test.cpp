// Unions of postings: documents, summed frequencies and merged positions,
// on small hand-made members and over the postings of generated segments
// against the token lists they were written from.
#include "tessivo/query/postings_union.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "query/query_test_support.h"
#include "tessivo/query/range_query.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {
namespace {

// Postings given as (document, positions) entries, with their own hint and
// cost so that the union's sums and maxima show.
class ListPostings {
 public:
  // The hint and cost are free numbers, not derived from the entries. Entries must be in rising
  // document order, because seek stops at the first one that reaches its target.
  ListPostings(std::vector<std::pair<uint32_t, std::vector<uint32_t>>> entries, uint32_t hint = 0,
               uint64_t cost = 0)
      : entries_(std::move(entries)), hint_(hint), cost_(cost) {}
  uint32_t doc() const { return at_ < entries_.size() ? entries_[at_].first : kTerminated; }
  // May be called past the end: the index keeps growing, but doc() goes on giving kTerminated.
  uint32_t advance() {
    ++at_;
    return doc();
  }
  // Stays put when the current document is already at or past the target. On an exhausted list the
  // loop ends because doc() is then kTerminated, which is not below a valid target.
  uint32_t seek(uint32_t target) {
    while (doc() < target) advance();
    return doc();
  }
  uint32_t size_hint() const { return hint_; }
  uint64_t cost() const { return cost_; }
  // Reads the current entry unchecked, so the caller must not ask once doc() is kTerminated. The
  // same goes for the positions.
  uint32_t term_freq() { return static_cast<uint32_t>(entries_[at_].second.size()); }
  // Appends without clearing, sorting or removing duplicates; that is left to the union under
  // test.
  void append_positions_with_offset(uint32_t offset, std::vector<uint32_t>& out) {
    for (uint32_t p : entries_[at_].second) out.push_back(p + offset);
  }

 private:
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> entries_;
  uint32_t hint_;
  uint64_t cost_;
  size_t at_ = 0;
};

std::unique_ptr<Postings> list(std::vector<std::pair<uint32_t, std::vector<uint32_t>>> entries,
                               uint32_t hint = 0, uint64_t cost = 0) {
  return boxed_postings(ListPostings(std::move(entries), hint, cost));
}

TEST(SimpleUnion, WithoutLiveMembersItStaysOnTheEndMarker) {
  // Covers a union given no members and one whose members are all empty from the start; both must
  // behave alike, also when advanced again after the end.
  for (const bool with_members : {false, true}) {
    std::vector<std::unique_ptr<Postings>> members;
    if (with_members) {
      members.push_back(list({}));
      members.push_back(list({}));
    }
    PhraseUnion u(std::move(members));
    EXPECT_EQ(u.doc(), kTerminated);
    EXPECT_EQ(u.advance(), kTerminated);
    EXPECT_EQ(u.advance(), kTerminated);
    EXPECT_EQ(u.seek(3), kTerminated);
    EXPECT_EQ(u.size_hint(), 0u);
    EXPECT_EQ(u.cost(), 0u);
  }
}

TEST(SimpleUnion, MergesDocumentsSumsFrequenciesAndMergesPositions) {
  std::vector<std::unique_ptr<Postings>> members;
  members.push_back(list({{1, {4}}, {5, {2, 7}}}));
  members.push_back(list({{3, {0}}, {5, {7, 9}}}));
  members.push_back(list({}));  // dropped at once
  PhraseUnion u(std::move(members));
  std::vector<uint32_t> positions;
  EXPECT_EQ(u.doc(), 1u);
  EXPECT_EQ(u.term_freq(), 1u);
  // Only a member standing on the current document may move. If both moved off 1, the second would
  // leave 3 unseen and 5 would come next.
  EXPECT_EQ(u.advance(), 3u);
  EXPECT_EQ(u.advance(), 5u);
  // Both terms count in the frequency; their shared position 7 once.
  EXPECT_EQ(u.term_freq(), 4u);
  u.positions_with_offset(1, positions);
  // The members give 2, 7 and 7, 9; shifted by 1 they are 3, 8, 8, 10, and the repeated 8 is
  // dropped.
  EXPECT_EQ(positions, (std::vector<uint32_t>{3, 8, 10}));
  // Appending sorts and de-duplicates the whole output, old values too.
  positions = {4, 1, 4};
  u.append_positions_with_offset(0, positions);
  // The old 4, 1, 4 joined with 2, 7, 7, 9 leaves five distinct values in order.
  EXPECT_EQ(positions, (std::vector<uint32_t>{1, 2, 4, 7, 9}));
  EXPECT_EQ(u.advance(), kTerminated);
  EXPECT_EQ(u.advance(), kTerminated);
}

TEST(SimpleUnion, SeeksEveryMemberBehindTheTargetOnly) {
  std::vector<std::unique_ptr<Postings>> members;
  members.push_back(list({{2, {0}}, {8, {1}}, {20, {2}}}));
  members.push_back(list({{9, {5}}, {12, {6}}}));
  PhraseUnion u(std::move(members));
  // The first member passes 8 and lands on 20, while the second already stands on 9, so only the
  // second counts in the frequency.
  EXPECT_EQ(u.seek(9), 9u);
  EXPECT_EQ(u.term_freq(), 1u);
  EXPECT_EQ(u.seek(5), 9u);  // never backwards
  // The second member runs out here, as its last document is 12; the union goes on with the first
  // alone.
  EXPECT_EQ(u.seek(13), 20u);
  EXPECT_EQ(u.advance(), kTerminated);
}

TEST(SimpleUnion, TheHintIsTheLargestMembersAndTheCostTheSum) {
  std::vector<std::unique_ptr<Postings>> members;
  members.push_back(list({{1, {}}}, 10, 10));
  // The largest values sit in the middle, so a union that took the first or last member's hint
  // would fail, and a summed hint would show as 75.
  members.push_back(list({{2, {}}}, 40, 40));
  members.push_back(list({{3, {}}}, 25, 25));
  PhraseUnion u(std::move(members));
  EXPECT_EQ(u.size_hint(), 40u);
  EXPECT_EQ(u.cost(), 75u);
}

TEST(BitSetPostingUnion, WalksItsBitSetAndCountsOnlyTheMembersOnTheDocument) {
  BitSet docs = BitSet::with_max_value(64);
  // The bit set decides which documents are visited, so it must hold the documents of both
  // members. Here 3 and 40 come from the first, 10 and 40 from the second.
  for (uint32_t d : {3u, 10u, 40u}) docs.insert(d);
  std::vector<ListPostings> members;
  members.emplace_back(
      std::vector<std::pair<uint32_t, std::vector<uint32_t>>>{{3, {1, 5}}, {40, {2}}});
  members.emplace_back(
      std::vector<std::pair<uint32_t, std::vector<uint32_t>>>{{10, {0}}, {40, {2, 3}}});
  BitSetPostingUnion<ListPostings> u(std::move(docs), std::move(members));
  // The members' own hint and cost are 0, so both numbers here come from the three documents in
  // the bit set.
  EXPECT_EQ(u.size_hint(), 3u);
  EXPECT_EQ(u.cost(), 3u);
  EXPECT_EQ(u.doc(), 3u);
  EXPECT_EQ(u.term_freq(), 2u);  // the second member lacks document 3
  EXPECT_EQ(u.seek(40), 40u);
  // One occurrence from the first member and two from the second. Their positions 2 and 2, 3 share
  // a value, so only two positions come out below.
  EXPECT_EQ(u.term_freq(), 3u);
  std::vector<uint32_t> positions;
  u.append_positions_with_offset(10, positions);
  EXPECT_EQ(positions, (std::vector<uint32_t>{12, 13}));
  EXPECT_EQ(u.advance(), kTerminated);

  // A document in the bit set that no member holds has frequency 0.
  BitSet lonely = BitSet::with_max_value(8);
  lonely.insert(5);
  BitSetPostingUnion<ListPostings> none(std::move(lonely), {});
  EXPECT_EQ(none.doc(), 5u);
  EXPECT_EQ(none.term_freq(), 0u);
}

// Over a generated segment: unions of terms loaded in memory and of
// streamed terms, grouped over bit sets, walked by advance and by seeks,
// must give exactly what the token lists say.
TEST(PostingsUnions, UnionsOverGeneratedSegmentsEqualTheTokenLists) {
  // The fixed seed makes a failure repeatable. Another standard library may draw different words
  // from the distribution, so the results are compared with the token lists and not with fixed
  // numbers.
  std::mt19937 rng(29);
  std::vector<std::string> words;
  for (int i = 0; i < 24; ++i) words.push_back("w" + std::to_string(i));
  // Skewed draws: the first words are in most documents (streamed groups),
  // the last ones in few (loaded groups).
  std::vector<double> weights;
  // The weight falls with the square of the index: 1 for w0, 1/2 for w1, 1/5 for w2 and 1/530 for
  // w23.
  for (size_t i = 0; i < words.size(); ++i) weights.push_back(1.0 / double(1 + i * i));
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  query_testing::SegmentPlan plan;
  for (int d = 0; d < 600; ++d) {
    std::vector<std::string> tokens;
    const int n = 1 + static_cast<int>(rng() % 12);
    // Words are drawn independently, so one may occur several times in a document and give it a
    // frequency above 1.
    for (int k = 0; k < n; ++k) tokens.push_back(words[pick(rng)]);
    plan.docs.push_back({tokens});
  }
  const Index index = query_testing::build_index({plan});
  const Searcher searcher = query_testing::searcher_of(index);
  // The single plan makes a single segment, so a document's index in plan.docs is also its id in
  // this reader. The reference below depends on that.
  const SegmentReader& reader = searcher.segment_reader(0);
  const Field body = index.schema().get_field("body").value();
  auto inverted = reader.inverted_index(body);
  ASSERT_TRUE(inverted.has_value());

  // Totals over all cases and builds. They are only checked to be above zero, so that a shift in
  // the word counts cannot leave one kind of postings untested unnoticed.
  size_t loaded_terms = 0, streamed_terms = 0;
  const std::vector<std::vector<size_t>> cases = {
      {0, 1}, {0, 20, 21}, {5, 17, 18, 19, 22, 23}, {2, 3, 4, 6, 7, 8, 9}, {23}};
  for (const auto& chosen : cases) {
    SCOPED_TRACE(::testing::Message() << "words starting " << words[chosen[0]]);
    std::set<std::string> wanted;
    for (size_t i : chosen) wanted.insert(words[i]);
    // Reference: per document, the frequency and the sorted positions.
    std::map<uint32_t, std::pair<uint32_t, std::vector<uint32_t>>> expected;
    for (uint32_t d = 0; d < plan.docs.size(); ++d) {
      const auto& tokens = plan.docs[d][0];
      for (uint32_t p = 0; p < tokens.size(); ++p)
        if (wanted.count(tokens[p])) {
          // The entry is created at the first wanted token, so documents without one stay out of
          // the map and its keys are exactly the documents the union must visit. Positions are
          // added in rising order and need no sorting.
          ++expected[d].first;
          expected[d].second.push_back(p);
        }
    }
    // Alternate words between two groups of each kind.
    const auto build = [&] {
      std::vector<BitSetPostingUnion<postings::LoadedPostings>> loaded;
      std::vector<BitSetPostingUnion<postings::SegmentPostings>> streamed;
      for (int g = 0; g < 2; ++g) {
        BitSet loaded_docs = BitSet::with_max_value(reader.max_doc());
        BitSet streamed_docs = BitSet::with_max_value(reader.max_doc());
        std::vector<postings::LoadedPostings> loaded_members;
        std::vector<postings::SegmentPostings> streamed_members;
        // Group g takes every second word from index g: for 0, 20, 21 the first group gets w0 and
        // w21, the second w20. For the lone word 23 the second group has no members at all.
        for (size_t k = g; k < chosen.size(); k += 2) {
          auto info = (*inverted)->get_term_info(Term::from_field_text(body, words[chosen[k]]));
          EXPECT_TRUE(info.has_value() && info->has_value());
          auto p = (*inverted)->read_postings_from_terminfo(
              **info, IndexRecordOption::WithFreqsAndPositions);
          EXPECT_TRUE(p.has_value());
          // The word's document count picks the kind of postings: under 100 of the 600 documents
          // it is loaded in memory, otherwise it is streamed.
          if ((**info).doc_freq < 100) {
            // The bit set is filled apart from the postings and must get the same term's
            // documents, or the group would never stop on them.
            EXPECT_TRUE(add_term_docs(**inverted, **info, loaded_docs).has_value());
            loaded_members.emplace_back(*p);
            ++loaded_terms;
          } else {
            EXPECT_TRUE(add_term_docs(**inverted, **info, streamed_docs).has_value());
            streamed_members.push_back(std::move(*p));
            ++streamed_terms;
          }
        }
        // Groups are added even when empty, so the unions above them also have to cope with
        // members that start at the end.
        loaded.emplace_back(std::move(loaded_docs), std::move(loaded_members));
        streamed.emplace_back(std::move(streamed_docs), std::move(streamed_members));
      }
      // Three levels result: terms joined over a bit set, the two groups of a kind in a
      // SimpleUnion, and both kinds boxed under one PhraseUnion.
      std::vector<std::unique_ptr<Postings>> parts;
      parts.push_back(boxed_postings(
          SimpleUnion<BitSetPostingUnion<postings::LoadedPostings>>(std::move(loaded))));
      parts.push_back(boxed_postings(
          SimpleUnion<BitSetPostingUnion<postings::SegmentPostings>>(std::move(streamed))));
      return PhraseUnion(std::move(parts));
    };
    const auto check_here = [&](PhraseUnion& u) {
      const auto it = expected.find(u.doc());
      // A failure here leaves only this function, before the missing entry would be read; the
      // calling loop carries on.
      ASSERT_NE(it, expected.end()) << "document " << u.doc();
      EXPECT_EQ(u.term_freq(), it->second.first) << "document " << u.doc();
      std::vector<uint32_t> positions;
      u.positions(positions);
      EXPECT_EQ(positions, it->second.second) << "document " << u.doc();
    };

    PhraseUnion walked = build();
    std::vector<uint32_t> seen;
    // A new union already stands on its first document, so the walk reads doc() before it
    // advances.
    for (uint32_t d = walked.doc(); d != kTerminated; d = walked.advance()) {
      seen.push_back(d);
      check_here(walked);
    }
    std::vector<uint32_t> all;
    for (const auto& [d, v] : expected) all.push_back(d);
    // Catches skipped documents, which the check at each stop cannot notice.
    EXPECT_EQ(seen, all);
    // Read after the walk, when the positions of each visited document have been asked for.
    EXPECT_FALSE(walked.positions_damaged());

    // Seeks to rising random targets land on the first document at or past
    // each.
    PhraseUnion sought = build();
    // Steps run from 1 to 40. When the previous seek landed well ahead, the next target may lie
    // behind the current document, and the union must then stay where it is.
    for (uint32_t target = 0; target < reader.max_doc(); target += 1 + rng() % 40) {
      const auto next = expected.lower_bound(target);
      const uint32_t want = next == expected.end() ? kTerminated : next->first;
      ASSERT_EQ(sought.seek(target), want) << "target " << target;
      // On the end marker there is no frequency or position to compare.
      if (want != kTerminated) check_here(sought);
    }
  }
  // Both kinds of group took part.
  EXPECT_GT(loaded_terms, 0u);
  EXPECT_GT(streamed_terms, 0u);
}

}  // namespace
}  // namespace tessivo
