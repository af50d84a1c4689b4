// The walk of a two-term phrase at slop 0 (PhraseWeight::for_each) against
// the phrase scorer it stands in for, over randomised segments with
// deletions: the same documents in the same order with the same scores bit
// for bit, and both against a brute-force count of the pairs in the tokens.
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "postings/postings_test_support.h"
#include "query/query_test_support.h"
#include "query/written_terms_support.h"
#include "tessivo/query/intersection.h"
#include "tessivo/query/phrase_query.h"

namespace tessivo {
namespace {

using query_testing::Doc;
using query_testing::SegmentPlan;

struct Match {
  uint32_t doc;
  uint32_t score_bits;
  friend bool operator==(const Match&, const Match&) = default;
};

// Occurrences of `first` at some position p and `second` at p + gap.
uint32_t pairs_in(const std::vector<std::string>& tokens, const std::string& first,
                  const std::string& second, size_t gap) {
  uint32_t n = 0;
  for (size_t i = 0; i + gap < tokens.size(); ++i)
    n += tokens[i] == first && tokens[i + gap] == second;
  return n;
}

// Segments of random documents over a skewed vocabulary of Han characters
// (the first few in most documents, so that their lists fill blocks and
// carry skip data; the last ones in a few), some documents longer than a
// block of positions, one character ("独") only in the first segment, and
// a document holding "哈" and "嘿" many times but never next to each other.
std::vector<SegmentPlan> random_plans(uint32_t seed) {
  const std::vector<std::string> han = {"哈", "嘿", "的", "一", "是", "不", "了", "人",
                                        "我", "在", "有", "他", "这", "中", "大", "来"};
  std::mt19937 rng(seed);
  std::vector<SegmentPlan> plans(3);
  for (size_t s = 0; s < plans.size(); ++s) {
    const size_t docs = 150 + rng() % 700;
    for (size_t d = 0; d < docs; ++d) {
      const size_t length = rng() % 10 == 0 ? 200 + rng() % 400 : 1 + rng() % 40;
      std::vector<std::string> tokens;
      for (size_t k = 0; k < length; ++k) {
        const double u = double(rng()) / double(std::mt19937::max());
        tokens.push_back(han[size_t(u * u * u * double(han.size()))]);
      }
      if (s == 0 && rng() % 20 == 0) tokens[rng() % tokens.size()] = "独";
      plans[s].docs.push_back(Doc{tokens});
      if (rng() % 7 == 0) plans[s].deleted.insert(uint32_t(d));
    }
  }
  plans[1].docs.push_back(Doc{
      std::vector<std::string>{"哈", "的", "嘿", "的", "哈", "一", "嘿", "是", "嘿", "的", "哈"}});
  return plans;
}

TEST(PhrasePair, TheTwoTermWalkFindsAndScoresAsThePhraseScorer) {
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<SegmentPlan> plans = random_plans(seed);
    Index index = query_testing::build_index(plans);
    Searcher searcher = query_testing::searcher_of(index);
    const Field body = index.schema().get_field("body").value();
    // Postings and positions in memory: the walk's cursors borrow them.
    for (const SegmentReader& reader : searcher.segment_readers()) {
      ASSERT_TRUE(reader.inverted_index(body).value()->resident_postings().has_value());
      ASSERT_TRUE(reader.inverted_index(body).value()->resident_positions().has_value());
    }
    struct Case {
      std::string first, second;
      uint32_t gap;  // the second term's offset after the first's
    };
    const std::vector<Case> cases = {
        {"哈", "嘿", 1}, {"嘿", "哈", 1}, {"哈", "哈", 1}, {"的", "的", 1}, {"的", "来", 1},
        {"来", "的", 1}, {"中", "大", 1}, {"独", "的", 1}, {"的", "独", 1}, {"哈", "无", 1},
        {"无", "哈", 1}, {"哈", "嘿", 2}, {"的", "一", 3}, {"来", "来", 1},
    };
    for (const Case& c : cases) {
      for (const bool scoring : {true, false}) {
        PhraseQuery query({{0, Term::from_field_text(body, c.first)},
                           {c.gap, Term::from_field_text(body, c.second)}},
                          0);
        SCOPED_TRACE(query.debug_string() + (scoring ? " scored" : " unscored"));
        auto weight = query.weight(scoring ? EnableScoring::enabled_from_searcher(searcher)
                                           : EnableScoring::disabled_from_searcher(searcher));
        ASSERT_TRUE(weight.has_value()) << weight.error().to_string();
        auto& phrase = static_cast<PhraseWeight&>(**weight);
        size_t matched = 0;
        for (uint32_t s = 0; s < plans.size(); ++s) {
          const SegmentReader& reader = searcher.segment_reader(s);
          std::vector<Match> walked;
          auto each = phrase.for_each(reader, [&](uint32_t d, float score) {
            walked.push_back({d, std::bit_cast<uint32_t>(score)});
          });
          ASSERT_TRUE(each.has_value()) << each.error().to_string();
          std::vector<Match> scored;
          std::map<uint32_t, uint32_t> counts, reference;
          auto scorer = phrase.phrase_scorer(reader, 1.0f);
          ASSERT_TRUE(scorer.has_value()) << scorer.error().to_string();
          if (*scorer) {
            for (uint32_t d = (*scorer)->doc(); d != kTerminated; d = (*scorer)->advance()) {
              scored.push_back({d, std::bit_cast<uint32_t>((*scorer)->score())});
              if (scoring) counts[d] = (*scorer)->phrase_count();
            }
            EXPECT_FALSE((*scorer)->damaged());
          }
          // Deleted documents are walked too: the caller drops them.
          const auto& docs = plans[s].docs;
          for (uint32_t d = 0; d < docs.size(); ++d)
            if (const uint32_t n = pairs_in(docs[d][0], c.first, c.second, c.gap))
              reference[d] = scoring ? n : 0;
          if (!scoring)
            for (auto& [d, n] : counts) n = 0;
          EXPECT_EQ(walked, scored) << "segment " << s;
          // The top documents' walk: the matches above a threshold that the
          // callback raises (that of a top 3), as over the scorer.
          EXPECT_EQ(query_testing::pruned_walk(phrase, reader, false),
                    query_testing::pruned_walk(phrase, reader, true))
              << "segment " << s;
          std::set<uint32_t> walked_docs, reference_docs;
          for (const Match& m : walked) walked_docs.insert(m.doc);
          for (const auto& [d, n] : reference) reference_docs.insert(d);
          EXPECT_EQ(walked_docs, reference_docs) << "segment " << s;
          if (scoring) EXPECT_EQ(counts, reference) << "segment " << s;
          matched += walked.size();
        }
        // The cases above that can match do, somewhere.
        if (c.first != "无" && c.second != "无" && c.gap == 1 && c.first != "独" &&
            c.second != "独")
          EXPECT_GT(matched, 0u);
      }
    }
  }
}

// A term's entry whose postings or positions are cut, or whose ranges leave
// the field's data, fails the walk (its cursors borrowing the bytes in
// memory) as it fails the phrase scorer (its cursors reading slices): the
// same error where the scorer cannot open, DataCorruption where its walk
// ends damaged, the same matches where neither.
TEST(PhrasePair, DamagedEntriesFailTheWalkAsTheyFailTheScorer) {
  std::vector<SegmentPlan> plans(1);
  for (int i = 0; i < 300; ++i)
    plans[0].docs.push_back(Doc{i % 3 ? std::vector<std::string>{"哈", "嘿", "的", "哈", "嘿"}
                                      : std::vector<std::string>{"嘿", "的", "哈"}});
  Index index = query_testing::build_index(plans);
  Searcher searcher = query_testing::searcher_of(index);
  const SegmentReader& reader = searcher.segment_reader(0);
  const Field body = index.schema().get_field("body").value();
  auto inverted = reader.inverted_index(body).value();
  ASSERT_TRUE(inverted->resident_positions().has_value());
  const Term first = Term::from_field_text(body, "哈"), second = Term::from_field_text(body, "嘿");
  const TermInfo info = inverted->get_term_info(second).value().value();
  const TermInfo other = inverted->get_term_info(first).value().value();

  struct Case {
    const char* name;
    TermInfo info;
  };
  std::vector<Case> cases = {{"sound", info}};
  auto damaged = [&](const char* name, auto&& change) {
    TermInfo t = info;
    change(t);
    cases.push_back({name, t});
  };
  damaged("postings reversed", [](TermInfo& t) { t.postings_start = t.postings_end + 1; });
  damaged("postings outside",
          [&](TermInfo& t) { t.postings_end = inverted->postings_file_slice().len() + 1; });
  damaged("postings cut", [](TermInfo& t) { t.postings_end = t.postings_start + 5; });
  damaged("positions reversed", [](TermInfo& t) { t.positions_start = t.positions_end + 1; });
  damaged("positions outside",
          [&](TermInfo& t) { t.positions_end = inverted->positions_file_slice().len() + 1; });
  damaged("positions cut", [](TermInfo& t) { t.positions_end = t.positions_start + 3; });
  damaged("positions short", [](TermInfo& t) { t.positions_end -= 40; });
  damaged("positions of another term", [&](TermInfo& t) {
    t.positions_start = other.positions_start;
    t.positions_end = other.positions_end;
  });
  size_t failed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhraseQuery query(std::vector<Term>{first, second});
    auto weight = query.weight(EnableScoring::enabled_from_searcher(searcher));
    ASSERT_TRUE(weight.has_value());
    auto& phrase = static_cast<PhraseWeight&>(**weight);
    phrase.set_known_term_infos({{SegmentTermInfo{reader.segment_id(), other, inverted}},
                                 {SegmentTermInfo{reader.segment_id(), c.info, inverted}}});
    std::vector<Match> walked, scored;
    auto each = phrase.for_each(reader, [&](uint32_t d, float score) {
      walked.push_back({d, std::bit_cast<uint32_t>(score)});
    });
    auto scorer = phrase.phrase_scorer(reader, 1.0f);
    if (!scorer) {
      ASSERT_FALSE(each.has_value());
      EXPECT_EQ(each.error().to_string(), scorer.error().to_string());
      ++failed;
      continue;
    }
    ASSERT_TRUE(*scorer);
    for (uint32_t d = (*scorer)->doc(); d != kTerminated; d = (*scorer)->advance())
      scored.push_back({d, std::bit_cast<uint32_t>((*scorer)->score())});
    if ((*scorer)->damaged()) {
      ASSERT_FALSE(each.has_value());
      EXPECT_EQ(each.error().kind(), TessivoError::Kind::DataCorruption);
      ++failed;
      continue;
    }
    ASSERT_TRUE(each.has_value()) << each.error().to_string();
    EXPECT_EQ(walked, scored);
    if (std::string(c.name) == "sound") EXPECT_EQ(walked.size(), 200u);
  }
  EXPECT_GE(failed, 6u);  // the damaged entries are found damaged, mostly when opened
}

// What the walk of two cursors saw at a document they share: where each
// stood (block and slot) and what it read there.
struct Shared {
  uint32_t doc;
  uint64_t block_a, block_b;
  size_t slot_a, slot_b;
  std::vector<uint32_t> positions_a, positions_b;
  friend bool operator==(const Shared&, const Shared&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Shared& s) {
    os << "doc " << s.doc << " at " << s.block_a << "/" << s.slot_a << " and " << s.block_b << "/"
       << s.slot_b << ", positions";
    for (const uint32_t p : s.positions_a) os << " " << p;
    os << " and";
    for (const uint32_t p : s.positions_b) os << " " << p;
    return os;
  }
};

Shared shared_at(uint32_t doc, postings::SegmentPostings& a, postings::SegmentPostings& b) {
  Shared s{doc,
           a.block_cursor().blocks_loaded(),
           b.block_cursor().blocks_loaded(),
           a.slot(),
           b.slot(),
           {},
           {}};
  a.positions(s.positions_a);
  b.positions(s.positions_b);
  return s;
}

// The plain leapfrog, one seek at a time: whether damaged data ended it,
// nothing when it found no end. A seek of either cursor landing below its
// target would leave it standing still: that ends it as damaged, counted
// here for each cursor, as is a seek into a block that would end below its
// skip entry (its documents read as kDamagedDoc instead).
size_t stood_still = 0, lead_stood_still = 0;
bool in_damaged_block(const postings::SegmentPostings& p) {
  return p.block_cursor().skip_reader().block_info().packed && p.doc() == postings::kDamagedDoc;
}
std::optional<bool> leapfrog_of(postings::SegmentPostings& a, postings::SegmentPostings& b,
                                uint32_t max_doc, std::vector<Shared>& out) {
  uint32_t d = a.doc();
  for (int steps = 0; steps < 1'000'000; ++steps) {
    if (d >= max_doc) return d != kTerminated;
    const uint32_t other = b.seek(d);
    stood_still += in_damaged_block(b);
    if (other >= max_doc) return other != kTerminated;
    if (other < d) {
      ++stood_still;
      return true;
    }
    if (other == d) {
      out.push_back(shared_at(d, a, b));
      d = a.advance();
      continue;
    }
    d = a.seek(other);
    lead_stood_still += in_damaged_block(a);
    if (d < other) {
      ++lead_stood_still;
      return true;
    }
  }
  return std::nullopt;
}

// The walk of two cursors (walk_shared_documents) against the plain
// leapfrog over written terms of one to eight blocks, sound and with
// damaged bytes (bit-packed blocks whose documents no longer ascend, or
// run past the segment, or end below their skip entry): the same
// documents with the cursors at the same slots reading the same
// positions, and the same end.
TEST(PhrasePair, TheWalkOfTwoCursorsEndsAndFindsAsTheLeapfrog) {
  constexpr uint32_t kMaxDoc = WrittenTerms::kMaxDoc;
  std::mt19937 rng(2027);
  const WrittenTerms written(rng);
  using Bytes = WrittenTerms::Bytes;
  const std::pair<const char*, const char*> pairs[] = {
      {"a", "c"}, {"b", "c"}, {"b", "d"}, {"c", "d"}, {"d", "c"}, {"c", "c"}, {"a", "d"}};
  size_t walked = 0, ended_damaged = 0, shared = 0;
  stood_still = lead_stood_still = 0;
  for (const auto& [lead, other] : pairs) {
    const Bytes sound_lead = written.bytes_of(lead), sound_other = written.bytes_of(other);
    for (int round = 0; round < 150; ++round) {
      SCOPED_TRACE(std::string(lead) + " " + other + " round " + std::to_string(round));
      Bytes l = sound_lead, o = sound_other;
      WrittenTerms::damage(round, rng, round % 2 ? l.postings : o.postings);
      auto a = written.open(l), b = written.open(o), a2 = written.open(l), b2 = written.open(o);
      if (!a || !b) continue;
      ++walked;
      std::vector<Shared> found, expected;
      const std::optional<bool> reference = leapfrog_of(*a2, *b2, kMaxDoc, expected);
      ASSERT_TRUE(reference) << "the plain leapfrog found no end";
      const bool damaged = walk_shared_documents(
          *a, *b, kMaxDoc, [&](uint32_t doc) { found.push_back(shared_at(doc, *a, *b)); });
      EXPECT_EQ(damaged, *reference);
      for (size_t i = 0; i < std::min(found.size(), expected.size()); ++i)
        ASSERT_EQ(found[i], expected[i]) << i;
      ASSERT_EQ(found.size(), expected.size()) << (found.empty() ? Shared{} : found.back()) << " | "
                                               << (expected.empty() ? Shared{} : expected.back());
      ended_damaged += damaged;
      shared += found.size();
      if (round == 0) {
        EXPECT_FALSE(damaged);
      }
    }
  }
  EXPECT_GT(walked, 500u);
  EXPECT_GT(ended_damaged, 50u);  // damaged blocks were walked into
  EXPECT_GT(shared, 10000u);
  // Blocks ending below their skip entry, too, of either cursor.
  EXPECT_GT(stood_still, 0u);
  EXPECT_GT(lead_stood_still, 0u);
}

// A member of an intersection that counts its seeks, and ends once they
// pass kMostSeeks: a walk standing still ends instead of hanging the test.
struct CountedCursor {
  static constexpr size_t kMostSeeks = 100'000;
  PostingsWithOffset cursor;
  size_t* seeks;
  uint32_t seek(uint32_t target) {
    return ++*seeks > kMostSeeks ? kTerminated : cursor.seek(target);
  }
  uint32_t advance() { return cursor.advance(); }
  uint32_t doc() const { return *seeks > kMostSeeks ? kTerminated : cursor.doc(); }
  uint64_t cost() const { return cursor.cost(); }
  uint32_t size_hint() const { return cursor.size_hint(); }
  bool damaged() const { return cursor.damaged(); }
};
CountedCursor& member_set(const CountedCursor& m) { return const_cast<CountedCursor&>(m); }

// The intersection of three or more cursors (the phrase scorer's general
// path) over the same terms, sound and with damaged bytes in one list:
// every walk ends, within a bounded number of seeks, and finds
// on sound data exactly the documents all the terms hold. A damaged block
// ending below its skip entry's last document would leave a seek landing
// below its target, and the intersection asking again and again.
TEST(PhrasePair, TheIntersectionOfCursorsEndsOnDamagedBlocks) {
  std::mt19937 rng(2028);
  const WrittenTerms written(rng);
  const std::vector<std::vector<const char*>> phrases = {
      {"b", "c", "d"}, {"c", "d", "c"}, {"a", "c", "d"}, {"d", "c", "b", "d"}};
  size_t walks = 0, damaged = 0;
  for (const auto& names : phrases) {
    std::vector<WrittenTerms::Bytes> sound;
    for (const char* name : names) sound.push_back(written.bytes_of(name));
    for (int round = 0; round < 1000; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::vector<WrittenTerms::Bytes> bytes = sound;
      WrittenTerms::damage(round, rng, bytes[round % bytes.size()].postings);
      std::vector<CountedCursor> members;
      size_t seeks = 0;
      std::set<uint32_t> common;
      for (size_t i = 0; i < bytes.size(); ++i) {
        auto opened = written.open(bytes[i]), counted = written.open(bytes[i]);
        if (!opened) break;
        std::set<uint32_t> docs;
        for (uint32_t d = counted->doc(); d < WrittenTerms::kMaxDoc; d = counted->advance())
          docs.insert(d);
        if (i == 0) common = docs;
        std::erase_if(common, [&](uint32_t d) { return !docs.contains(d); });
        members.push_back({PostingsWithOffset(std::move(*opened), static_cast<uint32_t>(i),
                                              WrittenTerms::kMaxDoc),
                           &seeks});
      }
      if (members.size() < bytes.size()) continue;
      ++walks;
      Intersection<CountedCursor> walk(std::move(members), WrittenTerms::kMaxDoc);
      std::vector<uint32_t> found;
      for (uint32_t d = walk.doc(); d != kTerminated; d = walk.advance()) found.push_back(d);
      ASSERT_LE(seeks, CountedCursor::kMostSeeks) << "the intersection stands still";
      damaged += walk.damaged();
      if (round == 0) {
        EXPECT_FALSE(walk.damaged());
        EXPECT_EQ(found, std::vector<uint32_t>(common.begin(), common.end()));
        EXPECT_FALSE(found.empty());
      }
    }
  }
  EXPECT_GT(walks, 300u);
  EXPECT_GT(damaged, 30u);
}

}  // namespace
}  // namespace tessivo
