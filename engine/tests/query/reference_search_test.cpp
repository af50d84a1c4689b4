// Searches over indexes written by the segment writer (several segments,
// deletions in delete files) against a brute-force reference that scores
// BM25 straight from the token lists: scores must agree bit for bit and the
// order must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include "query/query_test_support.h"
#include "tessivo/collector/top_docs.h"
#include "tessivo/fieldnorm/fieldnorm_code.h"
#include "tessivo/query/boolean_query.h"
#include "tessivo/query/phrase_query.h"
#include "tessivo/query/term_query.h"
#include "tessivo/writer/index_writer.h"

namespace tessivo {
namespace {

using query_testing::Doc;
using query_testing::SegmentPlan;

// A search: clauses joined by AND; one word is a term, several a phrase.
using Clause = std::vector<std::string>;
using Hit = std::tuple<uint32_t, uint32_t, uint32_t>;  // score bits, segment, doc

// Recomputes each score from the tokens with the same float operations in the same order as the
// search, since float addition is not associative and the results are compared by their bits. It
// keeps a reference to the plans, which must outlive it.
class Reference {
 public:
  Reference(const std::vector<SegmentPlan>& plans, const std::vector<SegmentId>& ids,
            const Searcher& searcher)
      : plans_(plans) {
    // Readers need not come in plan order, so each segment ordinal is tied to its plan by segment
    // id. `ids` must hold the id of each reader: one not found would yield ids.size(), an index
    // past the plans.
    for (uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
      const SegmentId& id = searcher.segment_reader(ord).segment_id();
      plan_of_ord_.push_back(
          static_cast<size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin()));
    }
    // Deleted documents count in both totals, because deletions do not change the statistics the
    // scores rest on. Only the first body value is read, so each document needs at least one.
    for (const SegmentPlan& p : plans) {
      num_docs_ += p.docs.size();
      for (const Doc& d : p.docs) num_tokens_ += d[0].size();
    }
  }

  // Weights come from statistics over all segments, while the order in which clause scores are
  // added is settled per segment. Deleted documents are skipped as hits only.
  std::vector<Hit> search(const std::vector<Clause>& clauses) const {
    const float average = static_cast<float>(num_tokens_) / static_cast<float>(num_docs_);
    std::vector<float> weights;
    for (const Clause& c : clauses) {
      float idf = 0.0f;
      for (const std::string& w : c) idf += idf_of(doc_freq(w), num_docs_);
      // A phrase weighs the sum of its words' idf. The factor 2.2 is BM25's k1 + 1 with k1 = 1.2,
      // multiplied in here once so that the loop below only needs the tf part.
      weights.push_back(idf * 2.2f);
    }
    std::vector<Hit> hits;
    for (uint32_t ord = 0; ord < plan_of_ord_.size(); ++ord) {
      const SegmentPlan& plan = plans_[plan_of_ord_[ord]];
      // The intersection's order: ascending cost, ties in clause order.
      std::vector<std::pair<uint64_t, size_t>> order;
      // The costs decide which two scores are added first, so a different order could change the
      // last bit of a sum of three or more scores. The clause index is kept beside the cost to
      // find the clause again after sorting.
      for (size_t i = 0; i < clauses.size(); ++i) order.emplace_back(cost(plan, clauses[i]), i);
      std::stable_sort(order.begin(), order.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (uint32_t d = 0; d < plan.docs.size(); ++d) {
        if (plan.deleted.count(d)) continue;
        const std::vector<std::string>& tokens = plan.docs[d][0];
        // The length goes through its field norm id and back, so scoring uses the length that id
        // stands for, which can differ from the real token count.
        const uint32_t length =
            count_of_fieldnorm_id(fieldnorm_id_of_count(static_cast<uint32_t>(tokens.size())));
        // For a document of average length this is (0.75 + 0.25) * 1.2 = 1.2. A single occurrence
        // then gives 1 / 2.2, which the 2.2 in the weight turns back into the plain idf.
        const float factor = ((static_cast<float>(length) * 0.75f) / average + 0.25f) * 1.2f;
        std::vector<float> scores;
        for (const auto& [c, i] : order) {
          const uint32_t freq = occurrences(tokens, clauses[i]);
          // One absent clause rules the document out. The scores then stay fewer than the clauses,
          // which the size check after the loop detects.
          if (freq == 0) break;
          const float tf = static_cast<float>(freq);
          scores.push_back(weights[i] * (tf / (factor + tf)));
        }
        if (scores.size() != clauses.size()) continue;
        float score = scores[0];
        if (scores.size() > 1) {
          // The first two scores are added together and the rest are summed apart, starting from
          // zero: four scores give (s0 + s1) + (s2 + s3). Adding them from left to right could
          // round differently.
          float others = 0.0f;
          for (size_t k = 2; k < scores.size(); ++k) others += scores[k];
          score = (scores[0] + scores[1]) + others;
        }
        hits.emplace_back(std::bit_cast<uint32_t>(score), ord, d);
      }
    }
    // Highest score first, equal scores by segment and then by document. This is a total order, so
    // each smaller limit must return exactly a prefix of this list.
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
      const float sa = std::bit_cast<float>(std::get<0>(a)),
                  sb = std::bit_cast<float>(std::get<0>(b));
      if (sa != sb) return sa > sb;
      return std::tie(std::get<1>(a), std::get<2>(a)) < std::tie(std::get<1>(b), std::get<2>(b));
    });
    return hits;
  }

 private:
  // The subtraction is unsigned, so n must not exceed N; it holds because both count the same
  // documents, deleted ones included.
  static float idf_of(uint64_t n, uint64_t N) {
    return std::log(1.0f + (static_cast<float>(N - n) + 0.5f) / (static_cast<float>(n) + 0.5f));
  }
  // Overlapping places count separately: "a a" occurs twice in "a a a". Adding the clause size to
  // p, rather than subtracting it from the token count, keeps the unsigned arithmetic right when
  // the phrase is longer than the document.
  static uint32_t occurrences(const std::vector<std::string>& tokens, const Clause& c) {
    uint32_t n = 0;
    for (size_t p = 0; p + c.size() <= tokens.size(); ++p)
      n += std::equal(c.begin(), c.end(), tokens.begin() + static_cast<ptrdiff_t>(p));
    return n;
  }
  // Counts documents, not occurrences: the comparison adds one however often the word stands in a
  // document. Deleted documents are included.
  static uint64_t segment_doc_freq(const SegmentPlan& plan, const std::string& w) {
    uint64_t n = 0;
    for (const Doc& d : plan.docs) n += std::count(d[0].begin(), d[0].end(), w) > 0;
    return n;
  }
  uint64_t doc_freq(const std::string& w) const {
    uint64_t n = 0;
    for (const SegmentPlan& p : plans_) n += segment_doc_freq(p, w);
    return n;
  }
  // A term costs its document count in the segment; a phrase its terms'
  // intersection estimate times ten per term.
  static uint64_t cost(const SegmentPlan& plan, const Clause& c) {
    if (c.size() == 1) return segment_doc_freq(plan, c[0]);
    std::vector<uint64_t> hints;
    for (const std::string& w : c) hints.push_back(segment_doc_freq(plan, w));
    std::stable_sort(hints.begin(), hints.end());
    const double docs = static_cast<double>(plan.docs.size());
    // Starts from the rarest word and shrinks by each further word's share of the documents,
    // softened by a factor that falls from 1.2 to 1.0. With 100 documents and counts 20 and 50 the
    // product is 20 * 1.2 * 0.5 = 12, below the smallest count 20, so the phrase costs 12 * 2 * 10
    // = 240.
    double product = static_cast<double>(hints[0]), smallest = product, factor = 1.3;
    for (size_t i = 1; i < hints.size(); ++i) {
      factor = std::max(factor - 0.1, 1.0);
      product = product * factor * (static_cast<double>(hints[i]) / docs);
      smallest = std::min(smallest, static_cast<double>(hints[i]));
    }
    const auto estimate = static_cast<uint64_t>(std::min(std::round(product), smallest));
    return estimate * c.size() * 10;
  }

  const std::vector<SegmentPlan>& plans_;
  // Indexed by segment ordinal; the value is an index into plans_.
  std::vector<size_t> plan_of_ord_;
  uint64_t num_docs_ = 0;
  uint64_t num_tokens_ = 0;
};

// Zipf-like words; lengths from 1 to 80 with a few long documents, so that
// common terms fill several postings blocks and field norms vary.
std::vector<SegmentPlan> random_plans(std::mt19937& rng) {
  const std::vector<std::string> words = query_testing::vocabulary();
  std::vector<double> weights;
  // The word at index i is drawn in proportion to 1 / (i + 1): "baba" twice as often as "bace" and
  // a hundred times as often as "meme".
  for (size_t i = 0; i < words.size(); ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  auto make_doc = [&](size_t len) {
    std::vector<std::string> tokens;
    for (size_t i = 0; i < len; ++i) tokens.push_back(words[pick(rng)]);
    return Doc{tokens};
  };
  std::vector<SegmentPlan> plans;
  // Four different sizes, so that a segment can be recognised by its document count alone. The
  // last plan, with a share of 1.0, is meant to have no live document.
  for (const auto& [size, delete_share] :
       std::vector<std::pair<size_t, double>>{{700, 0.1}, {300, 0.0}, {150, 0.2}, {5, 1.0}}) {
    SegmentPlan plan;
    for (size_t i = 0; i < size; ++i)
      plan.docs.push_back(make_doc(i % 97 == 5 ? 250 : 1 + rng() % 80));
    for (uint32_t d = 0; d < size; ++d)
      if (std::uniform_real_distribution<double>(0, 1)(rng) < delete_share) plan.deleted.insert(d);
    plans.push_back(std::move(plan));
  }
  // A frequency above the 255 the skip data can store.
  plans[0].docs[3] = Doc{std::vector<std::string>(300, words[0])};
  return plans;
}

// A term query asks for frequencies because its score depends on them. A phrase query needs at
// least two words, hence the separate path for one.
std::unique_ptr<Query> clause_query(const Schema& schema, const Clause& c) {
  const Field body = schema.get_field("body").value();
  if (c.size() == 1)
    return std::make_unique<TermQuery>(Term::from_field_text(body, c[0]),
                                       IndexRecordOption::WithFreqs);
  std::vector<Term> terms;
  for (const std::string& w : c) terms.push_back(Term::from_field_text(body, w));
  return std::make_unique<PhraseQuery>(std::move(terms));
}

std::vector<Hit> run(const Searcher& searcher, const Query& query, uint64_t limit) {
  // A failed search is reported here but does not stop the test; value_or then puts an empty list
  // in its place, so the result is never read from an error.
  auto found = searcher.search(query, TopDocs::with_limit(limit));
  EXPECT_TRUE(found.has_value()) << found.error().to_string();
  std::vector<Hit> hits;
  for (const auto& [score, address] : found.value_or(TopDocs::Fruit{}))
    hits.emplace_back(std::bit_cast<uint32_t>(score), address.segment_ord, address.doc_id);
  return hits;
}

// Builds one of six shapes: one, two or three terms, a phrase of two or three words, or a term
// with a phrase. It needs at least three plans with documents, since phrases are drawn from the
// first three.
std::vector<Clause> random_search(std::mt19937& rng, const std::vector<SegmentPlan>& plans,
                                  size_t kind) {
  const std::vector<std::string> words = query_testing::vocabulary();
  // The smaller of two draws leans towards low indexes, which are the frequent words, and stays
  // below 40. That makes clauses likelier to meet in one document.
  auto word = [&] { return words[std::min<size_t>(rng() % 40, rng() % words.size())]; };
  auto phrase = [&](size_t len) {
    const SegmentPlan& plan = plans[rng() % 3];
    const std::vector<std::string>& tokens = plan.docs[rng() % plan.docs.size()][0];
    // Phrases are cut from a real document so that they occur somewhere. One too short for the cut
    // gives way to two random words, even when three were asked for.
    if (tokens.size() < len) return Clause{word(), word()};
    // With ten tokens and a length of three the start lies between 0 and 7, so the last possible
    // cut ends exactly at the last token.
    const size_t at = rng() % (tokens.size() - len + 1);
    return Clause(tokens.begin() + static_cast<ptrdiff_t>(at),
                  tokens.begin() + static_cast<ptrdiff_t>(at + len));
  };
  switch (kind) {
    case 0:
      return {{word()}};
    case 1:
      return {{word()}, {word()}};
    case 2:
      return {{word()}, {word()}, {word()}};
    case 3:
      return {phrase(2)};
    case 4:
      return {phrase(3)};
    default:
      return {{word()}, phrase(2)};
  }
}

// 150 searches of every kind from `rng`: all results, the top 1, 3 and 10,
// and the counts must equal the reference's.
void expect_searches_match(const Searcher& searcher, const Schema& schema,
                           const std::vector<SegmentPlan>& plans, const Reference& reference,
                           std::mt19937& rng) {
  // Keeps the limit at one or more even if no document is live.
  const uint64_t all = std::max<uint64_t>(searcher.num_docs(), 1);
  size_t nonempty = 0;
  for (int round = 0; round < 150; ++round) {
    // The 150 rounds give each of the six kinds 25 turns.
    const std::vector<Clause> clauses = random_search(rng, plans, round % 6);
    std::vector<std::unique_ptr<Query>> parts;
    for (const Clause& c : clauses) parts.push_back(clause_query(schema, c));
    const std::vector<Hit> expected = reference.search(clauses);
    nonempty += !expected.empty();
    SCOPED_TRACE("round " + std::to_string(round));

    // A lone term also runs on its own, through the term weight's pruning.
    std::vector<std::unique_ptr<Query>> queries;
    // The clone must be taken before the next line moves the parts into the intersection.
    if (parts.size() == 1) queries.push_back(parts[0]->box_clone());
    queries.push_back(std::make_unique<BooleanQuery>(BooleanQuery::intersection(std::move(parts))));
    for (const auto& query : queries) {
      SCOPED_TRACE(query->debug_string());
      EXPECT_EQ(run(searcher, *query, all), expected);
      // Small limits let the search skip documents that cannot reach the top, and skipping must
      // not change what is returned.
      for (uint64_t limit : {1, 3, 10}) {
        const std::vector<Hit> top = run(searcher, *query, limit);
        const std::vector<Hit> prefix(
            expected.begin(),
            expected.begin() + static_cast<ptrdiff_t>(std::min<size_t>(limit, expected.size())));
        EXPECT_EQ(top, prefix) << "limit " << limit;
      }
      // Counting is checked apart from collecting: its result must equal the number of live
      // matches.
      auto count = query->count(searcher);
      ASSERT_TRUE(count.has_value());
      EXPECT_EQ(*count, expected.size());
    }
  }
  EXPECT_GT(nonempty, 100u);  // the searches mostly find something
}

TEST(ReferenceSearch, TermAndPhraseSearchesEqualTheBruteForceReference) {
  const uint32_t seed = 20261218;
  std::mt19937 rng(seed);
  const std::vector<SegmentPlan> plans = random_plans(rng);
  std::vector<SegmentId> ids;
  Index index = query_testing::build_index(plans, &ids);
  Searcher searcher = query_testing::searcher_of(index);
  // Here even the segment of deleted documents must stay, because the reference counts its
  // documents in the statistics.
  ASSERT_EQ(searcher.segment_readers().size(), plans.size());
  SCOPED_TRACE("seed " + std::to_string(seed));
  expect_searches_match(searcher, index.schema(), plans, Reference(plans, ids, searcher), rng);
}

// The same over an index the index writer made: one commit per planned
// segment (one indexing thread, so documents keep their order), then the
// deletions by each document's unique relative path, committed at once.
TEST(ReferenceSearch, SearchesOverTheIndexWritersSegmentsEqualTheBruteForceReference) {
  const uint32_t seed = 20261219;
  std::mt19937 rng(seed);
  const std::vector<SegmentPlan> plans = random_plans(rng);
  Index index = Index::create_in_ram(testing_support::content_schema());
  const Field relative = index.schema().get_field("relative").value();
  const Field body = index.schema().get_field("body").value();
  // Plan and document number together, such as "0/17", name exactly one document, so a deletion by
  // this term removes nothing else.
  auto path = [](size_t plan, uint32_t doc) {
    return std::to_string(plan) + "/" + std::to_string(doc);
  };
  {
    auto writer = index.writer_with_num_threads(1, 50'000'000);
    ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
    for (size_t p = 0; p < plans.size(); ++p) {
      for (uint32_t d = 0; d < plans[p].docs.size(); ++d) {
        CompactDoc doc;
        doc.add_text(relative, path(p, d));
        for (const auto& value : plans[p].docs[d]) doc.add_text(body, query_testing::join(value));
        ASSERT_TRUE(writer->add_document(std::move(doc)).has_value());
      }
      ASSERT_TRUE(writer->commit().has_value());
    }
    // Deletions come only after each plan has its own commit, so they fall on segments already
    // written and leave the document counts as planned.
    for (size_t p = 0; p < plans.size(); ++p)
      for (uint32_t d : plans[p].deleted)
        ASSERT_TRUE(writer->delete_term(Term::from_field_text(relative, path(p, d))).has_value());
    ASSERT_TRUE(writer->commit().has_value());
    ASSERT_TRUE(std::move(*writer).wait_merging_threads().has_value());
  }
  Searcher searcher = query_testing::searcher_of(index);
  // The planned segments have distinct sizes; a segment left without live
  // documents may be dropped by the commit, and then counts in no statistic.
  std::vector<SegmentPlan> kept;
  std::vector<SegmentId> ids;
  for (const SegmentPlan& plan : plans) {
    for (const SegmentReader& r : searcher.segment_readers()) {
      // Recognises a plan by its total document count, deleted ones included. A merged segment
      // would match no plan, and the size check after the loop would then fail.
      if (r.max_doc() != plan.docs.size()) continue;
      kept.push_back(plan);
      ids.push_back(r.segment_id());
      EXPECT_EQ(r.num_docs(), plan.docs.size() - plan.deleted.size());
    }
  }
  ASSERT_EQ(kept.size(), searcher.segment_readers().size());
  // The searches draw their phrases from the first three plans.
  ASSERT_GE(kept.size(), 3u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // The reference gets only the kept plans, so its totals and document frequencies leave out a
  // dropped segment just as the searcher's do.
  expect_searches_match(searcher, index.schema(), kept, Reference(kept, ids, searcher), rng);
}

// Long documents of four words: each phrase candidate holds long position
// lists of both terms (hundreds of positions, far past one 64-bit word),
// which are counted apart from the short lists of the random plans.
TEST(ReferenceSearch, LongPositionListsCountPhrasesAsTheReference) {
  std::mt19937 rng(20261219);
  const std::vector<std::string> words = {"ka", "lo", "mi", "nu"};
  std::vector<SegmentPlan> plans(3);
  for (size_t p = 0; p < plans.size(); ++p) {
    for (size_t d = 0; d < 40; ++d) {
      // Lengths from 20 to about 2,000 tokens; a few documents lack "nu".
      const size_t len = 20 + rng() % (d % 5 == 0 ? 2000 : 300);
      std::vector<std::string> tokens;
      for (size_t i = 0; i < len; ++i) tokens.push_back(words[rng() % (d % 7 == 3 ? 3 : 4)]);
      plans[p].docs.push_back(Doc{tokens});
    }
    // Two different documents go in each segment, since p is at most 2, which leaves 38 live ones
    // in each and 114 in all.
    plans[p].deleted = {static_cast<uint32_t>(p), 17};
  }
  std::vector<SegmentId> ids;
  Index index = query_testing::build_index(plans, &ids);
  Searcher searcher = query_testing::searcher_of(index);
  const Reference reference(plans, ids, searcher);
  const uint64_t all = searcher.num_docs();
  size_t compared = 0;
  for (const std::string& a : words) {
    // The pairs include a word with itself, where occurrences overlap and one position can belong
    // to two of them. Each pair runs as a phrase, as a phrase that returns to its first word, and
    // beside a lone term.
    for (const std::string& b : words) {
      for (const std::vector<Clause>& clauses :
           {std::vector<Clause>{{a, b}}, std::vector<Clause>{{a, b, a}},
            std::vector<Clause>{{b}, {a, b}}}) {
        std::vector<std::unique_ptr<Query>> parts;
        for (const Clause& c : clauses) parts.push_back(clause_query(index.schema(), c));
        const BooleanQuery query = BooleanQuery::intersection(std::move(parts));
        SCOPED_TRACE(query.debug_string());
        const std::vector<Hit> expected = reference.search(clauses);
        EXPECT_EQ(run(searcher, query, all), expected);
        compared += expected.size();
      }
    }
  }
  EXPECT_GT(compared, 2000u);  // nearly every live document matches each phrase
}

TEST(ReferenceSearch, AnIndexWithoutLiveDocumentsGivesAnEmptyList) {
  std::vector<SegmentPlan> plans(1);
  plans[0].docs = {Doc{{"baba", "cece"}}, Doc{{"baba"}}};
  plans[0].deleted = {0, 1};
  Index index = query_testing::build_index(plans);
  Searcher searcher = query_testing::searcher_of(index);
  // The documents still exist in the segment, so the term is found there; only the deletions keep
  // the list empty. The search must succeed with no hits, not fail.
  ASSERT_EQ(searcher.num_docs(), 0u);
  const Field body = index.schema().get_field("body").value();
  std::vector<std::unique_ptr<Query>> parts;
  parts.push_back(std::make_unique<TermQuery>(Term::from_field_text(body, "baba"),
                                              IndexRecordOption::WithFreqs));
  BooleanQuery query = BooleanQuery::intersection(std::move(parts));
  auto found = searcher.search(query, TopDocs::with_limit(1));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_TRUE(found->empty());
}

}  // namespace
}  // namespace tessivo
