// Every walk that moves cursors to each other's documents, run to its end
// over written terms with one to three bytes of one term's postings changed
// (fixed seeds): term walks, conjunctions of two and three terms, unions of
// two to five terms read whole and through both pruning loops (the union's
// window by window, block-max WAND) with a top-10 threshold, exclusions
// phrases of two to four terms and a phrase prefix in a conjunction. A damaged block may end below
// its skip entry or hold documents that no longer ascend; each walk must still end, with fewer
// documents or a damaged flag, never standing still, going back, or writing outside its window.
// Each kind runs in a forked child under an alarm, so that a hang or a sanitizer report fails that
// kind.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "query/written_terms_support.h"
#include "tessivo/fieldnorm/fieldnorms.h"
#include "tessivo/query/block_wand.h"
#include "tessivo/query/boolean_query.h"
#include "tessivo/query/buffered_union.h"
#include "tessivo/query/intersection.h"
#include "tessivo/query/phrase_prefix_query.h"
#include "tessivo/query/phrase_query.h"
#include "tessivo/query/term_query.h"

namespace tessivo {
namespace {

constexpr uint32_t kMaxDoc = WrittenTerms::kMaxDoc;
constexpr int kRounds = 400;

// What one walk found: its documents in the order given, and whether it
// reported damage.
struct Walked {
  std::vector<uint32_t> docs;
  bool damaged = false;
};

// The cursors of one walk, opened over the (possibly damaged) bytes of its
// terms; nothing when a term's bytes fail to open.
struct Cursors {
  const WrittenTerms& written;
  const std::vector<WrittenTerms::Bytes>& bytes;

  std::optional<std::vector<std::unique_ptr<TermScorer>>> scorers() const {
    std::vector<std::unique_ptr<TermScorer>> out;
    for (const auto& b : bytes) {
      auto postings = written.open(b);
      if (!postings) return std::nullopt;
      out.push_back(std::make_unique<TermScorer>(
          std::move(*postings), FieldNormReader::constant(kMaxDoc, 10),
          Bm25Weight::for_one_term(b.info.doc_freq, kMaxDoc, 10.0f), kMaxDoc));
    }
    return out;
  }
  std::optional<std::vector<std::unique_ptr<Scorer>>> boxed() const {
    auto s = scorers();
    if (!s) return std::nullopt;
    return std::vector<std::unique_ptr<Scorer>>(std::make_move_iterator(s->begin()),
                                                std::make_move_iterator(s->end()));
  }
  std::optional<std::vector<std::pair<uint32_t, postings::SegmentPostings>>> postings() const {
    std::vector<std::pair<uint32_t, postings::SegmentPostings>> out;
    for (uint32_t i = 0; i < bytes.size(); ++i) {
      auto p = written.open(bytes[i]);
      if (!p) return std::nullopt;
      out.emplace_back(i, std::move(*p));
    }
    return out;
  }
};

// A walk hands on at most this many documents: more means it stood still
// or went back.
constexpr size_t kMostDocs = 8 * kMaxDoc;

Walked walk_scorer(Scorer& s) {
  Walked w;
  for (uint32_t d = s.doc(); d != kTerminated; d = s.advance()) {
    w.docs.push_back(d);
    if (w.docs.size() > kMostDocs) break;
  }
  w.damaged = s.damaged();
  return w;
}

// The pruning loops' callback: the threshold of a top 10 collected so far.
struct TopTen {
  std::priority_queue<float, std::vector<float>, std::greater<>> best;
  Walked* out;
  float operator()(uint32_t doc, float score) {
    out->docs.push_back(doc);
    best.push(score);
    if (best.size() > 10) best.pop();
    // A walk standing still ends here: every later threshold beats all.
    if (out->docs.size() > kMostDocs) return std::numeric_limits<float>::infinity();
    return best.size() < 10 ? 0.0f : best.top();
  }
};

struct Kind {
  std::string name;
  std::vector<const char*> terms;
  // The walk, or nothing when a term's bytes did not open.
  std::function<std::optional<Walked>(const Cursors&)> walk;
  // On sound bytes, the documents the walk gives from the terms' own
  // (nothing: not checked, as for the pruning loops and phrases).
  std::function<std::set<uint32_t>(const std::vector<std::set<uint32_t>>&)> expected;
  // Phrases of random positions may match nowhere.
  bool may_find_none = false;
  // Walks of whole blocks (and phrase cursors' steps) check no document of
  // a damaged block against the one before: they may repeat one, never go
  // below it.
  bool may_repeat = false;
};

std::set<uint32_t> all_of(const std::vector<std::set<uint32_t>>& docs) {
  std::set<uint32_t> out = docs[0];
  for (const auto& d : docs) std::erase_if(out, [&](uint32_t x) { return !d.contains(x); });
  return out;
}
std::set<uint32_t> any_of(const std::vector<std::set<uint32_t>>& docs) {
  std::set<uint32_t> out;
  for (const auto& d : docs) out.insert(d.begin(), d.end());
  return out;
}

std::optional<Walked> term_walk(const Cursors& c) {
  auto s = c.scorers();
  if (!s) return std::nullopt;
  return walk_scorer(*(*s)[0]);
}
std::optional<Walked> term_pruned(const Cursors& c) {
  auto s = c.scorers();
  if (!s) return std::nullopt;
  Walked w;
  EXPECT_TRUE(term_for_each_pruning(*(*s)[0], 0.0f, TopTen{{}, &w}).has_value());
  w.damaged = (*s)[0]->damaged();
  return w;
}
std::optional<Walked> term_scored(const Cursors& c) {
  auto s = c.scorers();
  if (!s) return std::nullopt;
  Walked w;
  (*s)[0]->for_each_scored([&](uint32_t d, float) { w.docs.push_back(d); });
  w.damaged = (*s)[0]->damaged();
  return w;
}
std::optional<Walked> conjunction(const Cursors& c) {
  auto s = c.boxed();
  if (!s) return std::nullopt;
  Intersection<std::unique_ptr<Scorer>> walk(std::move(*s), kMaxDoc);
  return walk_scorer(walk);
}
std::optional<Walked> union_whole(const Cursors& c) {
  auto s = c.scorers();
  if (!s) return std::nullopt;
  BufferedUnionScorer<SumCombiner, TermScorer> u(std::move(*s), SumCombiner{}, kMaxDoc);
  return walk_scorer(u);
}
std::optional<Walked> union_of_scorers(const Cursors& c) {
  auto s = c.boxed();
  if (!s) return std::nullopt;
  BufferedUnionScorer<SumCombiner> u(std::move(*s), SumCombiner{}, kMaxDoc);
  return walk_scorer(u);
}
std::optional<Walked> union_pruned(const Cursors& c) {
  auto s = c.scorers();
  if (!s) return std::nullopt;
  auto u = BufferedUnionScorer<SumCombiner, TermScorer>::for_pruning(std::move(*s), SumCombiner{},
                                                                     kMaxDoc);
  Walked w;
  u.for_each_pruning(0.0f, TopTen{{}, &w});
  w.damaged = u.damaged();
  return w;
}
std::optional<Walked> block_wand(const Cursors& c) {
  auto s = c.scorers();
  if (!s) return std::nullopt;
  std::vector<TermScorer*> view;
  for (auto& t : *s) view.push_back(t.get());
  Walked w;
  block_wand_over(view, 0.0f, TopTen{{}, &w});
  for (auto& t : *s) w.damaged |= t->damaged();
  return w;
}
std::optional<Walked> exclusion(const Cursors& c) {
  auto s = c.boxed();
  if (!s) return std::nullopt;
  std::unique_ptr<Scorer> kept = std::move((*s)[0]);
  s->erase(s->begin());
  ExcludeScorer walk(std::move(kept), std::move(*s));
  return walk_scorer(walk);
}
std::optional<Walked> phrase(const Cursors& c) {
  auto p = c.postings();
  if (!p) return std::nullopt;
  PhraseScorer walk(std::move(*p), Bm25Weight::for_one_term(100, kMaxDoc, 10.0f),
                    FieldNormReader::constant(kMaxDoc, 10), 0, kMaxDoc);
  return walk_scorer(walk);
}

// A phrase of a term and a prefix (the first term, then any of the middle
// ones after it), the last term beside it in a conjunction, whose seeks
// land on the phrase prefix's lone exact cursor.
std::optional<Walked> phrase_prefix_and(const Cursors& c) {
  auto p = c.postings();
  auto s = c.boxed();
  if (!p || !s) return std::nullopt;
  std::vector<std::pair<uint32_t, postings::SegmentPostings>> exact;
  exact.emplace_back(0, std::move((*p)[0].second));
  std::vector<postings::SegmentPostings> suffixes;
  for (size_t i = 1; i + 1 < p->size(); ++i) suffixes.push_back(std::move((*p)[i].second));
  std::vector<std::unique_ptr<Scorer>> members;
  members.push_back(std::make_unique<PhrasePrefixScorer>(std::move(exact), nullptr,
                                                         std::move(suffixes), 1, kMaxDoc));
  members.push_back(std::move(s->back()));
  Intersection<std::unique_ptr<Scorer>> walk(std::move(members), kMaxDoc);
  return walk_scorer(walk);
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> table = {
      {"term", {"d"}, term_walk, any_of},
      {"term, every block", {"c"}, term_scored, any_of, false, true},
      {"term, pruned", {"d"}, term_pruned, nullptr},
      {"AND of 2", {"b", "d"}, conjunction, all_of},
      {"AND of 3", {"c", "d", "b"}, conjunction, all_of},
      {"AND of 3 led by a long list", {"d", "c", "d"}, conjunction, all_of},
      {"OR of 2, whole", {"a", "d"}, union_whole, any_of},
      {"OR of 3 scorers, whole", {"b", "c", "d"}, union_of_scorers, any_of},
      {"OR of 5, whole", {"d", "c", "b", "a", "c"}, union_whole, any_of},
      {"OR of 2, pruned", {"a", "d"}, union_pruned, nullptr},
      {"OR of 3, pruned", {"b", "c", "d"}, union_pruned, nullptr},
      {"OR of 5, pruned", {"d", "c", "b", "a", "c"}, union_pruned, nullptr},
      {"OR of 2, block-max WAND", {"c", "d"}, block_wand, nullptr},
      {"OR of 4, block-max WAND", {"a", "b", "c", "d"}, block_wand, nullptr},
      {"AND NOT",
       {"d", "c"},
       exclusion,
       [](const std::vector<std::set<uint32_t>>& docs) {
         std::set<uint32_t> out = docs[0];
         std::erase_if(out, [&](uint32_t x) { return docs[1].contains(x); });
         return out;
       }},
      {"AND NOT of 2", {"d", "b", "c"}, exclusion, nullptr},
      {"phrase of 2", {"c", "d"}, phrase, nullptr, false, true},
      {"phrase of 3", {"b", "c", "d"}, phrase, nullptr, true, true},
      {"phrase of 4", {"d", "c", "b", "d"}, phrase, nullptr, true, true},
      {"phrase prefix AND a term", {"c", "d", "b", "b"}, phrase_prefix_and, nullptr, true},
  };
  return table;
}

std::vector<WrittenTerms::Bytes> sound_bytes(const WrittenTerms& written, const Kind& kind) {
  std::vector<WrittenTerms::Bytes> out;
  for (const char* name : kind.terms) out.push_back(written.bytes_of(name));
  return out;
}

// How the walks of a kind over damaged bytes went.
struct Rounds {
  uint32_t walked = 0, damaged = 0, stood_still = 0, went_back = 0;
};

// The walks of a kind over damaged bytes, round after round (in a child).
Rounds damaged_rounds(const WrittenTerms& written, const Kind& kind, uint32_t seed) {
  std::mt19937 rng(seed);
  const std::vector<WrittenTerms::Bytes> sound = sound_bytes(written, kind);
  Rounds r;
  for (int round = 1; round < kRounds; ++round) {
    std::vector<WrittenTerms::Bytes> bytes = sound;
    WrittenTerms::damage(round, rng, bytes[round % bytes.size()].postings);
    const std::optional<Walked> w = kind.walk(Cursors{written, bytes});
    if (!w) continue;
    ++r.walked;
    r.damaged += w->damaged;
    r.stood_still += w->docs.size() > kMostDocs;
    const auto back = kind.may_repeat ? std::function<bool(uint32_t, uint32_t)>(std::greater<>())
                                      : std::greater_equal<>();
    r.went_back += std::adjacent_find(w->docs.begin(), w->docs.end(), back) != w->docs.end();
  }
  return r;
}

TEST(DamagedWalks, EveryWalkEndsOnDamagedPostingsAndFindsTheTermsDocumentsOnSoundOnes) {
  std::mt19937 rng(2029);
  const WrittenTerms written(rng);
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    // Sound bytes: the walk ends undamaged, with the documents its terms
    // give.
    const std::vector<WrittenTerms::Bytes> sound = sound_bytes(written, kind);
    const std::optional<Walked> w = kind.walk(Cursors{written, sound});
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->damaged);
    EXPECT_TRUE(std::ranges::is_sorted(w->docs));
    if (!kind.may_find_none) {
      EXPECT_FALSE(w->docs.empty());
    }
    if (kind.expected) {
      std::vector<std::set<uint32_t>> docs;
      for (const auto& b : sound) {
        auto p = written.open(b);
        ASSERT_TRUE(p);
        std::set<uint32_t>& d = docs.emplace_back();
        for (uint32_t doc = p->doc(); doc < kMaxDoc; doc = p->advance()) d.insert(doc);
      }
      const std::set<uint32_t> expected = kind.expected(docs);
      EXPECT_EQ(w->docs, std::vector<uint32_t>(expected.begin(), expected.end()));
    }
    // Damaged bytes, in a child: a hang ends as the alarm's signal, a
    // sanitizer report or a broken invariant as another exit.
    const auto failures = [] {
      return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    };
    const int parts_before = failures();
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(60);
      try {
        const Rounds r =
            damaged_rounds(written, kind, 7000 + static_cast<uint32_t>(kind.name.size()));
        EXPECT_EQ(r.stood_still, 0u) << "walks that stood still";
        // Every walk hands on its documents in ascending order, as on
        // sound postings.
        EXPECT_EQ(r.went_back, 0u) << "walks that went back";
        // Most damaged terms still open, and the walks run into their
        // damage.
        EXPECT_GT(r.walked, kRounds / 2u);
        EXPECT_GT(r.damaged, 10u);
      } catch (...) {
        ::_exit(3);
      }
      std::fflush(stdout);
      // Only the child's own failures, not those it inherits.
      ::_exit(failures() != parts_before ? 4 : 0);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "wait status " << status
        << (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? " (hung)" : "");
  }
}

}  // namespace
}  // namespace tessivo
