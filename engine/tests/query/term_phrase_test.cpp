// Term and phrase queries over segments written by the segment writer:
// positions, slops, values of one field, segments lacking terms, the term
// weight's special cases and the soundness of block-max pruning.
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <set>
#include <span>

#include "query/query_test_support.h"
#include "tessivo/collector/top_docs.h"
#include "tessivo/query/boolean_query.h"
#include "tessivo/query/phrase_query.h"
#include "tessivo/query/regex_phrase_query.h"
#include "tessivo/query/term_query.h"

namespace tessivo {
namespace {

using query_testing::Doc;
using query_testing::SegmentPlan;

// Splits at single spaces. "a b" gives a from 0 to 1, then b from 2 to the end. Empty text gives
// no tokens and a trailing space adds none, but two spaces in a row would give an empty token.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// a at 0, b at `b_at`, c at `c_at`, filler elsewhere.
Doc spread(size_t b_at, size_t c_at) {
  // c ends the document, so c_at must be larger than b_at: the vector has just c_at + 1 slots and
  // the writes below are unchecked. Both must be above 0 to leave a in place.
  std::vector<std::string> tokens(c_at + 1, "f");
  tokens[0] = "a";
  tokens[b_at] = "b";
  tokens[c_at] = "c";
  return Doc{tokens};
}

// Runs the query with scoring on and returns the ids found. The limit cuts off results past 100,
// and the segment number is dropped, so equal ids from different segments would merge; the callers
// use one segment.
std::set<uint32_t> scored_docs(const Searcher& searcher, const Query& query) {
  auto found = searcher.search(query, TopDocs::with_limit(100));
  EXPECT_TRUE(found.has_value()) << found.error().to_string();
  std::set<uint32_t> docs;
  // The empty fallback lets a failed search report its error above and go on with no documents
  // instead of reading a missing value.
  for (const auto& [score, address] : found.value_or(TopDocs::Fruit{})) docs.insert(address.doc_id);
  return docs;
}

// The two expectations are separate because they can differ from three terms on: with scoring the
// slop used is summed over the steps, without it each step is held to the slop by itself.
struct PhraseCase {
  std::string phrase;
  uint32_t slop;
  std::set<uint32_t> scored;  // matches with scoring on
  uint64_t unscored_count;    // matches with scoring off
};

// Runs each case twice, by a scored search and by a count without scores. The words get the
// offsets 0, 1, 2 and so on. A failing ASSERT leaves this helper and skips its remaining cases,
// but the calling test continues.
void check_phrases(const Searcher& searcher, Field body, std::span<const PhraseCase> cases) {
  for (const PhraseCase& c : cases) {
    std::vector<std::pair<uint32_t, Term>> terms;
    const auto w = words(c.phrase);
    for (uint32_t i = 0; i < w.size(); ++i)
      terms.emplace_back(i, Term::from_field_text(body, w[i]));
    PhraseQuery query(terms, c.slop);
    // Names the phrase in each failure below, since the cases share the same lines.
    SCOPED_TRACE(query.debug_string());
    EXPECT_EQ(scored_docs(searcher, query), c.scored);
    auto count = query.count(searcher);
    ASSERT_TRUE(count.has_value()) << count.error().to_string();
    EXPECT_EQ(*count, c.unscored_count);
  }
}

TEST(PhraseQuery, PositionsSlopsAndValuesDecideMatches) {
  std::vector<SegmentPlan> plans(1);
  // The last document has two values: x is at 0, a at 1, one position is left free, and b stands
  // at 3.
  plans[0].docs = {Doc{words("a b")},   Doc{words("b a")},   Doc{words("a b a b")},
                   Doc{words("a x b")}, Doc{words("a y b")}, Doc{words("x a"), words("b y")}};
  Index index = query_testing::build_index(plans);
  Searcher searcher = query_testing::searcher_of(index);
  const Field body = index.schema().get_field("body").value();
  // Two values of a field never join into an exact phrase; the gap between
  // them is one position.
  const PhraseCase cases[] = {
      {"a b", 0, {0, 2}, 2},
      {"a b", 1, {0, 2, 3, 4, 5}, 5},
      {"a b", 2, {0, 1, 2, 3, 4, 5}, 6},
  };
  // With slop 1 the three documents with one position between a and b join in. "b a" needs slop 2:
  // b is expected one after a and stands one before it, a distance of 2.
  check_phrases(searcher, body, cases);

  // Three terms of equal cost keep the phrase order; slops carry from step
  // to step, above 255 too.
  std::vector<SegmentPlan> spread_plans(1);
  // In the third document b is 290 positions too far from a and c 10 too far from b, 300 together.
  // In the fourth the excess is 290 + 20 = 310, so slop 300 fails on the sum although each step
  // fits.
  spread_plans[0].docs = {Doc{words("a x b c")}, Doc{words("a x b y c")}, spread(291, 302),
                          spread(291, 312)};
  Index spread_index = query_testing::build_index(spread_plans);
  Searcher spread_searcher = query_testing::searcher_of(spread_index);
  const PhraseCase three[] = {
      {"a b c", 0, {}, 0},
      {"a b c", 1, {0}, 2},  // a x b y c needs two units of slop, the filter one
      {"a b c", 300, {0, 1, 2}, 4},
  };
  // The field handle of the first index is used on the second one; both come from build_index with
  // its default schema.
  check_phrases(spread_searcher, body, three);

  // Occurrences count as the phrase frequency.
  PhraseQuery ab({Term::from_field_text(body, "a"), Term::from_field_text(body, "b")});
  auto weight = ab.weight(EnableScoring::enabled_from_searcher(searcher));
  ASSERT_TRUE(weight.has_value());
  // The cast is unchecked: it relies on a two-term phrase giving a PhraseWeight. It is needed to
  // reach phrase_scorer and its phrase_count.
  auto scorer =
      static_cast<PhraseWeight&>(**weight).phrase_scorer(searcher.segment_reader(0), 1.0f);
  // Two levels are tested: the call must succeed, and the scorer it returns must not be null.
  ASSERT_TRUE(scorer.has_value() && *scorer);
  EXPECT_EQ((*scorer)->doc(), 0u);
  EXPECT_EQ((*scorer)->phrase_count(), 1u);
  // Document 1, "b a", holds both terms in the wrong order and is skipped; document 2 holds the
  // phrase twice.
  EXPECT_EQ((*scorer)->advance(), 2u);
  EXPECT_EQ((*scorer)->phrase_count(), 2u);
  // A document holding both terms without the phrase is passed over.
  EXPECT_EQ((*scorer)->seek_danger(3), (SeekDanger{false, 4}));
  // Documents 4 and 5 also hold both terms, but with a position between them, so no exact match is
  // left.
  EXPECT_EQ((*scorer)->seek(4), kTerminated);
  auto explained = (*weight)->explain(searcher.segment_reader(0), 2);
  ASSERT_TRUE(explained.has_value());
  EXPECT_EQ(explained->description(), "Phrase Scorer");
  // Document 1 does not match, so there is nothing to explain and the call fails.
  EXPECT_FALSE((*weight)->explain(searcher.segment_reader(0), 1).has_value());
}

// Occurrences of "a b" counted on the token list itself.
uint32_t pairs_in(const std::vector<std::string>& tokens) {
  uint32_t n = 0;
  // The bound is written i + 1 < size because size - 1 would wrap around for an empty list. Each
  // comparison adds 0 or 1.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) n += tokens[i] == "a" && tokens[i + 1] == "b";
  return n;
}

// Compares the phrase scorer with a plain count over the token lists, for "a b" and for "b a", on
// documents chosen for their length and for how unevenly the two terms occur.
TEST(PhraseQuery, TwoTermCountsHoldOverLongDocumentsAndUnevenFrequencies) {
  // Builds a document of `length` fillers with the given words put in place. Positions must be
  // below the length, since the write is unchecked.
  auto filler = [](size_t length, std::initializer_list<std::pair<size_t, const char*>> at) {
    std::vector<std::string> tokens(length, "f");
    for (const auto& [position, word] : at) tokens[position] = word;
    return tokens;
  };
  std::vector<std::vector<std::string>> docs;
  // Pairs at positions past a few thousand, and one a short of a pair.
  docs.push_back(filler(6000, {{10, "a"},
                               {11, "b"},
                               {4999, "a"},
                               {5000, "b"},
                               {5100, "a"},
                               {5101, "b"},
                               {5900, "a"},
                               {5902, "b"}}));
  // Many a, few b; then many b, few a: either term may be the rarer one.
  std::vector<std::string> many_a = filler(400, {{1, "b"}, {51, "b"}, {151, "b"}, {399, "b"}});
  // The a's fill the even positions and leave the b's at 1, 51, 151 and 399, each right after an
  // a: four pairs from 200 a's. Read as "b a" there are three, since nothing follows position 399.
  for (size_t p = 0; p < 400; p += 2) many_a[p] = "a";
  docs.push_back(many_a);
  std::vector<std::string> many_b = filler(400, {});
  for (size_t p = 1; p < 400; p += 2) many_b[p] = "b";
  // The a's at 0, 100 and 398 are each followed by a b. The one at 201 replaces a b and is
  // followed by filler, so the document has three pairs, not four.
  for (size_t p : {0, 100, 201, 398}) many_b[p] = "a";
  docs.push_back(many_b);
  // Both terms, never in order.
  docs.push_back(words("b a f b a f b a"));
  // A pair on each side of position 2^20 and one at the start.
  docs.push_back(filler((1u << 20) + 8, {{0, "a"},
                                         {1, "b"},
                                         {(1u << 20) - 1, "a"},
                                         {1u << 20, "b"},
                                         {(1u << 20) + 3, "a"},
                                         {(1u << 20) + 4, "b"}}));
  std::vector<SegmentPlan> plans(1);
  std::map<uint32_t, uint32_t> expected;  // doc, occurrences
  for (uint32_t d = 0; d < docs.size(); ++d) {
    plans[0].docs.push_back(Doc{docs[d]});
    // Documents without a pair are left out of the map, just as the scorer does not stop on them.
    if (const uint32_t n = pairs_in(docs[d])) expected[d] = n;
  }
  // Checks the test data itself: of the five documents, the fourth has b before a each time and no
  // "a b".
  ASSERT_EQ(expected.size(), 4u);
  Index index = query_testing::build_index(plans);
  Searcher searcher = query_testing::searcher_of(index);
  const Field body = index.schema().get_field("body").value();
  PhraseQuery ab({Term::from_field_text(body, "a"), Term::from_field_text(body, "b")});
  PhraseQuery ba({Term::from_field_text(body, "b"), Term::from_field_text(body, "a")});
  for (const PhraseQuery* query : {&ab, &ba}) {
    SCOPED_TRACE(query->debug_string());
    auto weight = query->weight(EnableScoring::enabled_from_searcher(searcher));
    ASSERT_TRUE(weight.has_value());
    auto scorer =
        static_cast<PhraseWeight&>(**weight).phrase_scorer(searcher.segment_reader(0), 1.0f);
    ASSERT_TRUE(scorer.has_value() && *scorer);
    std::map<uint32_t, uint32_t> found;
    // A new scorer already stands on its first match, so the loop starts at doc(); calling
    // advance() first would lose that match.
    for (uint32_t d = (*scorer)->doc(); d != kTerminated; d = (*scorer)->advance())
      found[d] = (*scorer)->phrase_count();
    EXPECT_FALSE((*scorer)->damaged());
    std::map<uint32_t, uint32_t> reference;
    for (uint32_t d = 0; d < docs.size(); ++d) {
      std::vector<std::string> tokens = docs[d];
      // Counting "b a" is counting "a b" after swapping the two words: "b a f" becomes "a b f" and
      // gives one pair. Filler stays as it is.
      if (query == &ba)
        for (std::string& t : tokens) t = t == "a" ? "b" : t == "b" ? "a" : t;
      if (const uint32_t n = pairs_in(tokens)) reference[d] = n;
    }
    EXPECT_EQ(found, reference);
    auto count = query->count(searcher);
    ASSERT_TRUE(count.has_value()) << count.error().to_string();
    // The count runs without scores and must find as many documents as the scorer, however often
    // the phrase occurs in each.
    EXPECT_EQ(*count, reference.size());
  }
}

// A term missing from a segment is an ordinary empty result there, while a field without positions
// is an error for the whole query.
TEST(PhraseQuery, ASegmentLackingATermAddsNothingAndFieldsWithoutPositionsAreRefused) {
  std::vector<SegmentPlan> plans(2);
  plans[0].docs = {Doc{words("a b")}, Doc{words("b b")}};
  // This segment has a but no b, so the phrase cannot match here and must not make the search
  // fail.
  plans[1].docs = {Doc{words("a c")}, Doc{words("a a")}};
  Index index = query_testing::build_index(plans);
  Searcher searcher = query_testing::searcher_of(index);
  const Field body = index.schema().get_field("body").value();
  PhraseQuery ab({Term::from_field_text(body, "a"), Term::from_field_text(body, "b")});
  auto found = searcher.search(ab, TopDocs::with_limit(10));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_EQ(found->size(), 1u);
  // "b b" in the first segment lacks a, which leaves document 0 as the single hit.
  EXPECT_EQ(found->front().second, (DocAddress{0, 0}));
  EXPECT_EQ(ab.count(searcher).value_or(0), 1u);

  const Field relative = index.schema().get_field("relative").value();
  PhraseQuery raw({Term::from_field_text(relative, "a"), Term::from_field_text(relative, "b")});
  // The refusal comes when the weight is made, before a scorer for a segment is asked for.
  auto refused = raw.weight(EnableScoring::enabled_from_searcher(searcher));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().to_string().find(
          "Applied phrase query on field \"relative\", which does not have positions indexed") !=
          std::string::npos,
      true)
      << refused.error().to_string();
}

// Term a is in each of the three documents, c in the last one and zz in none, so the three queries
// cover the full, the partial and the empty case.
TEST(TermQuery, WeightsCountExplainAndRefuseWhatTheyCannotDo) {
  std::vector<SegmentPlan> plans(1);
  plans[0].docs = {Doc{words("a b")}, Doc{words("a")}, Doc{words("a c c")}};
  Index index = query_testing::build_index(plans);
  Searcher searcher = query_testing::searcher_of(index);
  const SegmentReader& reader = searcher.segment_reader(0);
  const Field body = index.schema().get_field("body").value();
  TermQuery every(Term::from_field_text(body, "a"), IndexRecordOption::WithFreqs);
  TermQuery some(Term::from_field_text(body, "c"), IndexRecordOption::WithFreqs);
  TermQuery absent(Term::from_field_text(body, "zz"), IndexRecordOption::WithFreqs);

  // Scoring off: a term in every document is the all-documents scorer.
  auto unscored = every.weight(EnableScoring::disabled_from_searcher(searcher));
  ASSERT_TRUE(unscored.has_value());
  auto all = (*unscored)->scorer(reader, 1.0f);
  ASSERT_TRUE(all.has_value());
  EXPECT_NE(dynamic_cast<AllScorer*>(all->get()), nullptr);
  // Pruning compares scores, so a weight made without scoring returns an error instead of running
  // the callback.
  auto pruned = (*unscored)->for_each_pruning(0.0f, reader, [](uint32_t, float s) { return s; });
  ASSERT_FALSE(pruned.has_value());
  EXPECT_EQ(
      pruned.error().to_string().find(
          "for each pruning should only be called if scoring is enabled") != std::string::npos,
      true);
  std::vector<uint32_t> blocks;
  ASSERT_TRUE((*unscored)
                  ->for_each_no_score(reader,
                                      [&](std::span<const uint32_t> docs) {
                                        blocks.push_back(static_cast<uint32_t>(docs.size()));
                                      })
                  .has_value());
  // The three matches arrive as one block.
  EXPECT_EQ(blocks, (std::vector<uint32_t>{3}));

  auto scored = every.weight(EnableScoring::enabled_from_searcher(searcher));
  ASSERT_TRUE(scored.has_value());
  auto term = (*scored)->scorer(reader, 1.0f);
  ASSERT_TRUE(term.has_value());
  // The same term with scoring on needs its frequencies, so the shortcut to the all-documents
  // scorer must not be taken.
  EXPECT_NE(dynamic_cast<TermScorer*>(term->get()), nullptr);

  // The fallback 99 is neither 1 nor 0, so a failed count cannot pass for a right answer here or
  // on the next line.
  EXPECT_EQ(some.count(searcher).value_or(99), 1u);
  EXPECT_EQ(absent.count(searcher).value_or(99), 0u);
  auto explained = some.explain(searcher, DocAddress{0, 2});
  ASSERT_TRUE(explained.has_value());
  ASSERT_TRUE(explained->context().has_value());
  EXPECT_EQ(explained->context()->front().rfind("Term=", 0), 0u);
  // Document 1 is just "a": explaining a term on a document without it is an InvalidArgument
  // error, not an explanation with score zero.
  auto missing = some.explain(searcher, DocAddress{0, 1});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TessivoError::Kind::InvalidArgument);
  EXPECT_FALSE(absent.explain(searcher, DocAddress{0, 0}).has_value());

  const Field excerpt = index.schema().get_field("excerpt").value();
  TermQuery stored_only(Term::from_field_text(excerpt, "a"), IndexRecordOption::WithFreqs);
  // The schema decides here: the weight is refused with SchemaError, where a term that is merely
  // absent gives an empty result.
  auto refused = stored_only.weight(EnableScoring::enabled_from_searcher(searcher));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TessivoError::Kind::SchemaError);

  std::vector<Term> visited;
  // The clauses are built in a lambda called on the spot, because unique_ptr cannot be copied out
  // of an initializer list.
  BooleanQuery::intersection([&] {
    std::vector<std::unique_ptr<Query>> v;
    v.push_back(every.box_clone());
    v.push_back(std::make_unique<PhraseQuery>(
        std::vector<Term>{Term::from_field_text(body, "a"), Term::from_field_text(body, "b")}));
    return v;
  }())
      .query_terms([&](const Term& t, bool positions) {
        visited.push_back(t);
        // The term is added before the check, so the size is 1 for the term query, which needs no
        // positions, and 2 and 3 for the words of the phrase, which do. This relies on the clauses
        // being visited in order.
        EXPECT_EQ(positions, visited.size() > 1);
      });
  // Term a is in both clauses and is reported twice; repeated terms are not merged.
  EXPECT_EQ(visited.size(), 3u);
}

// One segment of `docs` whose meta claims one document fewer than its
// postings hold: the last document's id lies past max_doc, as in a damaged
// index. The one field keeps no field norms, whose size the reader would
// check against max_doc.
Index index_with_a_document_past_max_doc(const std::vector<std::string>& docs) {
  SchemaBuilder builder = Schema::builder();
  builder.add_text_field("body", TextOptions().set_indexing_options(
                                     TextFieldIndexing()
                                         .set_index_option(IndexRecordOption::WithFreqsAndPositions)
                                         .set_fieldnorms(false)));
  Index index = Index::create_in_ram(builder.build());
  const Field body = index.schema().get_field("body").value();
  Segment segment = index.new_segment();
  auto writer = indexing::SegmentWriter::for_segment(20'000'000, segment);
  EXPECT_TRUE(writer.has_value());
  uint64_t opstamp = 1;
  for (const std::string& text : docs) {
    CompactDoc doc;
    doc.add_text(body, text);
    EXPECT_TRUE(writer->add_document({opstamp++, std::move(doc)}).has_value());
  }
  // Taken before finalize() uses up the writer.
  const uint32_t max_doc = writer->max_doc();
  EXPECT_TRUE(std::move(*writer).finalize().has_value());
  // The files keep their postings and just the committed count is lowered. `docs` must not be
  // empty, as 0 - 1 would wrap around.
  testing_support::commit(index, {segment.with_max_doc(max_doc - 1).meta()}, opstamp);
  return index;
}

// The documents have ids 0, 1 and 2 while max_doc is 2. Each query below matches document 2, so
// each search must end in DataCorruption and not return the hits before it.
TEST(DamagedPostings, ADocumentPastMaxDocEndsTheSearchWithDataCorruption) {
  Index index = index_with_a_document_past_max_doc({"a b", "a", "a b c"});
  Searcher searcher = query_testing::searcher_of(index);
  ASSERT_EQ(searcher.segment_reader(0).max_doc(), 2u);
  const Field body = index.schema().get_field("body").value();
  auto term = [&](const char* w) {
    return std::make_unique<TermQuery>(Term::from_field_text(body, w),
                                       IndexRecordOption::WithFreqs);
  };
  // A count that decodes nothing (a lone term without deletions reads the
  // dictionary's document frequency) cannot see the damage; "a"'s frequency
  // of 3 above max_doc 2 is seen there too.
  struct Case {
    std::unique_ptr<Query> query;
    std::optional<uint64_t> count;  // absent: DataCorruption
  };
  std::vector<Case> cases;
  cases.push_back({term("a"), std::nullopt});
  // c occurs in document 2 alone. Its document frequency of 1 is within max_doc, so the count
  // returns 1 although the search below fails.
  cases.push_back({term("c"), 1});
  cases.push_back({std::make_unique<PhraseQuery>(std::vector<Term>{
                       Term::from_field_text(body, "b"), Term::from_field_text(body, "c")}),
                   std::nullopt});
  // The pattern c|d can match just c, since no document holds d, so the regex phrase also leads to
  // document 2.
  cases.push_back({std::make_unique<RegexPhraseQuery>(body, std::vector<std::string>{"b", "c|d"}),
                   std::nullopt});
  cases.push_back({std::make_unique<BooleanQuery>(BooleanQuery::intersection([&] {
                     std::vector<std::unique_ptr<Query>> v;
                     v.push_back(term("a"));
                     v.push_back(term("b"));
                     return v;
                   }())),
                   std::nullopt});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query->debug_string());
    auto found = searcher.search(*c.query, TopDocs::with_limit(10));
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind(), TessivoError::Kind::DataCorruption);
    // The scored walk of every match stops at the damaged id too (or the
    // weight already refuses a frequency above the document count).
    auto weight = c.query->weight(EnableScoring::enabled_from_searcher(searcher));
    // Either outcome is accepted, a weight that refuses or a walk that fails, but both must report
    // DataCorruption.
    if (weight) {
      std::vector<uint32_t> walked;
      auto each = (*weight)->for_each(searcher.segment_reader(0),
                                      [&](uint32_t d, float) { walked.push_back(d); });
      ASSERT_FALSE(each.has_value());
      EXPECT_EQ(each.error().kind(), TessivoError::Kind::DataCorruption);
      // The ids reported before the error must lie below max_doc; the damaged id itself must never
      // reach the callback.
      for (uint32_t d : walked) EXPECT_LT(d, 2u);
    } else {
      EXPECT_EQ(weight.error().kind(), TessivoError::Kind::DataCorruption);
    }
    auto count = c.query->count(searcher);
    if (c.count) {
      EXPECT_EQ(count.value_or(0), *c.count);
    } else {
      ASSERT_FALSE(count.has_value());
      EXPECT_EQ(count.error().kind(), TessivoError::Kind::DataCorruption);
    }
  }
}

// The searcher's statistics through another provider: weights then take
// the general road instead of reading the dictionary entries once for both
// statistics and scorers.
class Forwarding final : public Bm25StatisticsProvider {
 public:
  // The searcher is held by reference, so it must outlive the provider.
  explicit Forwarding(const Searcher& s) : searcher(s) {}
  const Searcher& searcher;
  // The figures are passed on unchanged, so a difference in score can come only from the road
  // taken.
  Result<uint64_t> total_num_tokens(Field f) const override { return searcher.total_num_tokens(f); }
  Result<uint64_t> total_num_docs() const override { return searcher.total_num_docs(); }
  Result<uint64_t> doc_freq(const Term& t) const override { return searcher.doc_freq(t); }
};

// Runs each query once with the searcher's own statistics and once through the provider. The
// segments include one where a and b never form the phrase and one with a deletion, and "absent"
// is in none of them.
TEST(TermAndPhraseWeights, BothStatisticsRoadsScoreAlike) {
  std::vector<SegmentPlan> plans(3);
  plans[0].docs = {Doc{words("a b c")}, Doc{words("b a")}, Doc{words("a b a b")}};
  plans[1].docs = {Doc{words("c c")}, Doc{words("a x b")}};
  plans[2].docs = {Doc{words("a b")}, Doc{words("b")}, Doc{words("a b c a b")}};
  plans[2].deleted = {1};
  Index index = query_testing::build_index(plans);
  Searcher searcher = query_testing::searcher_of(index);
  const Field body = index.schema().get_field("body").value();
  auto term = [&](const char* w) {
    return std::make_unique<TermQuery>(Term::from_field_text(body, w),
                                       IndexRecordOption::WithFreqs);
  };
  std::vector<std::unique_ptr<Query>> queries;
  queries.push_back(term("a"));
  queries.push_back(term("c"));
  queries.push_back(term("absent"));
  queries.push_back(std::make_unique<PhraseQuery>(
      std::vector<Term>{Term::from_field_text(body, "a"), Term::from_field_text(body, "b")}));
  queries.push_back(std::make_unique<BooleanQuery>(BooleanQuery::intersection([&] {
    std::vector<std::unique_ptr<Query>> v;
    v.push_back(term("b"));
    v.push_back(std::make_unique<PhraseQuery>(
        std::vector<Term>{Term::from_field_text(body, "b"), Term::from_field_text(body, "c")}));
    return v;
  }())));
  Forwarding forwarding(searcher);
  for (const auto& query : queries) {
    SCOPED_TRACE(query->debug_string());
    auto own = searcher.search(*query, TopDocs::with_limit(20));
    auto general =
        searcher.search_with_statistics_provider(*query, TopDocs::with_limit(20), forwarding);
    ASSERT_TRUE(own.has_value() && general.has_value());
    // The sizes must agree before the loop reads both lists by the same index.
    ASSERT_EQ(own->size(), general->size());
    for (size_t k = 0; k < own->size(); ++k) {
      // Scores are compared by their bits: both roads must round alike, and a tolerance would hide
      // a different order of operations.
      EXPECT_EQ(std::bit_cast<uint32_t>((*own)[k].first),
                std::bit_cast<uint32_t>((*general)[k].first));
      EXPECT_EQ((*own)[k].second, (*general)[k].second);
    }
  }
  // The phrase scorer of a segment the weight's searcher did not hold still
  // looks its terms up.
  Index other = query_testing::build_index(plans);
  Searcher other_searcher = query_testing::searcher_of(other);
  // Index 3 is the phrase "a b", the fourth query pushed above; changing that order changes what
  // is tested here.
  auto weight = queries[3]->weight(EnableScoring::enabled_from_searcher(searcher));
  ASSERT_TRUE(weight.has_value());
  auto found = (*weight)->scorer(other_searcher.segment_reader(0), 1.0f);
  ASSERT_TRUE(found.has_value());
  // Document 0 of the other index is "a b c", so the scorer must stand on it at once.
  EXPECT_EQ((*found)->doc(), 0u);
}

// Statistics that make the field's average length 1,000.
class LongAverage final : public Bm25StatisticsProvider {
 public:
  explicit LongAverage(const Searcher& s) : searcher(s) {}
  const Searcher& searcher;
  Result<uint64_t> total_num_tokens(Field) const override {
    // Scales with the document count so that tokens divided by documents is 1,000 for an index of
    // any size: 142 documents give 142,000 tokens.
    return 1000 * searcher.total_num_docs().value();
  }
  Result<uint64_t> total_num_docs() const override { return searcher.total_num_docs(); }
  Result<uint64_t> doc_freq(const Term& t) const override { return searcher.doc_freq(t); }
};

// The statistics used for scoring differ from the segment's own, and a different document is best
// under each. A bound built on the segment's average alone would rank the wrong one first and
// could skip a block that holds a better document.
TEST(TermQuery, BlockMaxPruningLosesNoBetterDocument) {
  // One full block: A (tf 1, length 1) is the best document at the segment's
  // own average of about 10, B (tf 10, length 100) at an average of 1,000.
  std::vector<SegmentPlan> plans(1);
  plans[0].docs.push_back(Doc{{"t"}});
  std::vector<std::string> b(10, "t");
  // resize keeps the ten t's and fills up with f, which makes B 100 tokens long.
  b.resize(100, "f");
  plans[0].docs.push_back(Doc{b});
  // 140 documents of nine tokens with one t each. The segment then has 1 + 100 + 1,260 = 1,361
  // tokens in 142 documents, an average of about 9.6.
  for (int i = 0; i < 140; ++i) plans[0].docs.push_back(Doc{words("t f f f f f f f f")});

  for (bool norms : {true, false}) {
    SCOPED_TRACE(norms ? "with field norms" : "without field norms");
    SchemaBuilder builder = Schema::builder();
    builder.add_text_field("body",
                           TextOptions().set_indexing_options(
                               TextFieldIndexing()
                                   .set_index_option(IndexRecordOption::WithFreqsAndPositions)
                                   .set_fieldnorms(norms)));
    Index index = query_testing::build_index(plans, nullptr, builder.build());
    Searcher searcher = query_testing::searcher_of(index);
    const SegmentReader& reader = searcher.segment_reader(0);
    const Field body = index.schema().get_field("body").value();
    LongAverage stats(searcher);
    TermQuery query(Term::from_field_text(body, "t"), IndexRecordOption::WithFreqs);
    auto weight = query.weight(EnableScoring::enabled_from_statistics_provider(stats, searcher));
    ASSERT_TRUE(weight.has_value());

    // The walk without pruning gives the reference scores; each document holds t, so each must
    // appear.
    std::vector<std::pair<uint32_t, float>> all;
    ASSERT_TRUE((*weight)->for_each(reader, [&](uint32_t d, float s) { all.emplace_back(d, s); }));
    ASSERT_EQ(all.size(), plans[0].docs.size());
    // Confirms that the data do what the test needs: with the average at 1,000 B beats A. The
    // check is made only when lengths are stored.
    if (norms) ASSERT_LT(all[0].second, all[1].second);
    // Thresholds between every pair of distinct scores: pruning must report
    // exactly the documents above.
    std::set<float> distinct;
    // The set drops equal scores, so each distinct one serves once as threshold. The highest must
    // report nothing.
    for (const auto& [d, s] : all) distinct.insert(s);
    // Zero lies below the scores of matching documents, so this round expects each of them.
    distinct.insert(0.0f);
    for (float threshold : distinct) {
      std::set<uint32_t> expected, reported;
      for (const auto& [d, s] : all)
        if (s > threshold) expected.insert(d);
      ASSERT_TRUE((*weight)->for_each_pruning(threshold, reader, [&](uint32_t d, float) {
        reported.insert(d);
        // Returning the same threshold holds it still for the whole walk. If it rose with the
        // hits, the reported set would depend on their order.
        return threshold;
      }));
      EXPECT_EQ(reported, expected) << "threshold " << threshold;
    }
  }
}

}  // namespace
}  // namespace tessivo

namespace tessivo {
namespace {

// An intersection of one clause runs the clause's own loops; each must give
// what walking the intersection's scorer gives, with scoring on and off.
TEST(BooleanQuery, ALoneMustClauseLoopsAsItsScorerWalks) {
  // The first segment has a deleted match, the second has no deletions, and the third is long.
  std::vector<SegmentPlan> plans(2);
  plans[0].docs = {Doc{words("a b c")}, Doc{words("b a")}, Doc{words("a b a b")}, Doc{words("c c")},
                   Doc{words("a b")}};
  plans[0].deleted = {2};
  plans[1].docs = {Doc{words("a")}, Doc{words("x a b y")}};
  // Several full blocks of postings, then a tail, with deletions: the walks
  // cross block boundaries.
  SegmentPlan& long_plan = plans.emplace_back();
  for (size_t i = 0; i < 300; ++i) {
    std::vector<std::string> tokens(1 + i % 7, "x");
    // Document 1 becomes "x a". Document 3 has a multiple of 3 as its id and gets no a here.
    if (i % 3 != 0) tokens[i % tokens.size()] = "a";
    // Put in front of the tokens already set: document 5 becomes "a b a x x x x x a". So 60 of the
    // 300 documents hold the phrase, and 220 hold an a.
    if (i % 5 == 0) tokens.insert(tokens.begin(), {"a", "b", "a"});
    long_plan.docs.push_back(Doc{tokens});
  }
  // All three deleted documents hold an a, and 200 holds the phrase too, so a count that forgot
  // deletions would be too high.
  long_plan.deleted = {4, 128, 200};
  Index index = query_testing::build_index(plans);
  Searcher searcher = query_testing::searcher_of(index);
  const Field body = index.schema().get_field("body").value();
  using Match = std::pair<uint32_t, uint32_t>;  // doc, score bits

  struct Case {
    const char* name;
    // A factory and not a query, because each run moves its clause into the intersection and needs
    // a new one.
    std::function<std::unique_ptr<Query>()> clause;
  };
  const Case cases[] = {
      {"term a",
       [&] {
         return std::make_unique<TermQuery>(Term::from_field_text(body, "a"),
                                            IndexRecordOption::WithFreqs);
       }},
      {"missing term",
       [&] {
         return std::make_unique<TermQuery>(Term::from_field_text(body, "zz"),
                                            IndexRecordOption::WithFreqs);
       }},
      {"phrase a b",
       [&] {
         return std::make_unique<PhraseQuery>(
             std::vector<Term>{Term::from_field_text(body, "a"), Term::from_field_text(body, "b")});
       }},
  };
  size_t walked = 0;
  for (const Case& c : cases) {
    for (bool scoring : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (scoring ? ", scoring" : ", no scoring"));
      std::vector<std::unique_ptr<Query>> parts;
      parts.push_back(c.clause());
      const BooleanQuery query = BooleanQuery::intersection(std::move(parts));
      auto weight = query.weight(scoring ? EnableScoring::enabled_from_searcher(searcher)
                                         : EnableScoring::disabled_from_searcher(searcher));
      ASSERT_TRUE(weight.has_value()) << weight.error().to_string();
      for (const SegmentReader& reader : searcher.segment_readers()) {
        std::vector<Match> expected;
        std::vector<uint32_t> expected_docs;
        uint32_t live = 0;
        auto s = (*weight)->scorer(reader, 1.0f);
        ASSERT_TRUE(s.has_value()) << s.error().to_string();
        // For the missing term the scorer must exist and be at kTerminated from the start, so this
        // loop does nothing and the other roads must report nothing either.
        for (uint32_t d = (*s)->doc(); d != kTerminated; d = (*s)->advance()) {
          expected.emplace_back(d, std::bit_cast<uint32_t>((*s)->score()));
          expected_docs.push_back(d);
          // A segment without a bitset has no deletions and each match counts. A deleted document
          // that the scorer stops on stays in the expected list but is left out of `live`, which
          // is what count() must return.
          live += !reader.alive_bitset() || reader.alive_bitset()->is_alive(d);
        }
        walked += expected.size();

        std::vector<Match> each;
        ASSERT_TRUE((*weight)
                        ->for_each(reader,
                                   [&](uint32_t d, float score) {
                                     each.emplace_back(d, std::bit_cast<uint32_t>(score));
                                   })
                        .has_value());
        EXPECT_EQ(each, expected);
        std::vector<uint32_t> blocks;
        ASSERT_TRUE((*weight)
                        ->for_each_no_score(reader,
                                            [&](std::span<const uint32_t> docs) {
                                              blocks.insert(blocks.end(), docs.begin(), docs.end());
                                            })
                        .has_value());
        // The blocks are joined before comparing, so how the documents are divided into blocks is
        // left open, but their order is not.
        EXPECT_EQ(blocks, expected_docs);
        auto count = (*weight)->count(reader);
        ASSERT_TRUE(count.has_value()) << count.error().to_string();
        EXPECT_EQ(*count, live);
        // Pruning needs scores, so the runs without scoring end here.
        if (!scoring) continue;
        // A threshold below every score: nothing may be skipped.
        std::vector<Match> pruned;
        ASSERT_TRUE((*weight)
                        ->for_each_pruning(-1.0f, reader,
                                           [&](uint32_t d, float score) {
                                             pruned.emplace_back(d, std::bit_cast<uint32_t>(score));
                                             // Returning the starting threshold keeps it below
                                             // every score for the whole walk.
                                             return -1.0f;
                                           })
                        .has_value());
        EXPECT_EQ(pruned, expected);
      }
    }
  }
  // The comparisons above would also hold if nothing matched. Term a alone is in 220 documents of
  // the long segment and is walked twice, with and without scoring, which gives 440; the phrase
  // and the short segments supply the rest.
  EXPECT_GT(walked, 500u);  // the cases match something, over several blocks
}

}  // namespace
}  // namespace tessivo
