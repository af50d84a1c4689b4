// The term weight's walk of every match (for_each) against its scorer's
// cursor walk, over randomised segments: terms of a few documents are
// decoded straight from the postings in memory, longer ones through the
// cursor, and both must give the same documents with the same scores, bit
// for bit, and the same errors on damaged postings.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "query/query_test_support.h"
#include "tessivo/query/term_query.h"

namespace tessivo {
namespace {

using query_testing::Doc;
using query_testing::SegmentPlan;

struct Walked {
  uint32_t doc;
  uint32_t score_bits;
  friend bool operator==(const Walked&, const Walked&) = default;
};

std::vector<Walked> walk_of_for_each(const Weight& weight, const SegmentReader& reader) {
  std::vector<Walked> out;
  auto done = weight.for_each(reader, [&](uint32_t d, float s) {
    out.push_back({d, std::bit_cast<uint32_t>(s)});
  });
  EXPECT_TRUE(done.has_value()) << done.error().to_string();
  return out;
}

std::vector<Walked> walk_of_scorer(const Weight& weight, const SegmentReader& reader) {
  std::vector<Walked> out;
  auto scorer = weight.scorer(reader, 1.0f);
  EXPECT_TRUE(scorer.has_value()) << scorer.error().to_string();
  if (!scorer) return out;
  for (uint32_t d = (*scorer)->doc(); d != kTerminated; d = (*scorer)->advance())
    out.push_back({d, std::bit_cast<uint32_t>((*scorer)->score())});
  EXPECT_FALSE((*scorer)->damaged());
  return out;
}

// Segments of random documents over a skewed vocabulary: word w is in
// about a fraction 1 / (w + 1) of them, 1 to 4 times, so that the terms of
// a segment hold from one document to several blocks of 128.
std::vector<SegmentPlan> random_plans(std::mt19937& rng, size_t words) {
  std::vector<SegmentPlan> plans(1 + rng() % 4);
  for (SegmentPlan& plan : plans) {
    const size_t docs = 1 + rng() % 400;
    for (size_t d = 0; d < docs; ++d) {
      std::vector<std::string> tokens;
      for (size_t w = 0; w < words; ++w) {
        if (rng() % (w + 1) != 0) continue;
        for (uint32_t k = 1 + rng() % 4; k > 0; --k) tokens.push_back("w" + std::to_string(w));
      }
      for (uint32_t k = rng() % 20; k > 0; --k) tokens.push_back("filler");
      if (tokens.empty()) tokens.push_back("filler");
      std::shuffle(tokens.begin(), tokens.end(), rng);
      plan.docs.push_back(Doc{tokens});
    }
    for (size_t d = 0; d < docs; ++d)
      if (rng() % 10 == 0) plan.deleted.insert(static_cast<uint32_t>(d));
  }
  return plans;
}

TEST(TermWeight, WalksEveryMatchAsItsScorerDoesOverRandomSegments) {
  constexpr size_t kWords = 400;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Frequencies with positions (the content schema), frequencies without
    // positions, and neither, with or without field norms.
    const IndexRecordOption recorded[] = {IndexRecordOption::WithFreqsAndPositions,
                                          IndexRecordOption::WithFreqs, IndexRecordOption::Basic};
    const IndexRecordOption field = recorded[seed % 3];
    SchemaBuilder builder = Schema::builder();
    builder.add_text_field(
        "body", TextOptions().set_indexing_options(
                    TextFieldIndexing().set_index_option(field).set_fieldnorms(seed % 4 != 0)));
    Index index = query_testing::build_index(random_plans(rng, kWords), nullptr, builder.build());
    Searcher searcher = query_testing::searcher_of(index);
    const Field body = index.schema().get_field("body").value();
    // Postings in memory: the terms of a few documents take the short walk.
    for (const SegmentReader& reader : searcher.segment_readers())
      ASSERT_TRUE(reader.inverted_index(body).value()->resident_postings().has_value());
    size_t short_terms = 0, long_terms = 0;
    for (size_t w = 0; w < kWords; w += 1 + rng() % 7) {
      for (IndexRecordOption asked : {IndexRecordOption::WithFreqs, IndexRecordOption::Basic,
                                      IndexRecordOption::WithFreqsAndPositions}) {
        TermQuery query(Term::from_field_text(body, "w" + std::to_string(w)), asked);
        SCOPED_TRACE(query.debug_string());
        for (bool scoring : {true, false}) {
          auto weight = query.weight(scoring ? EnableScoring::enabled_from_searcher(searcher)
                                             : EnableScoring::disabled_from_searcher(searcher));
          ASSERT_TRUE(weight.has_value()) << weight.error().to_string();
          for (const SegmentReader& reader : searcher.segment_readers()) {
            const auto walked = walk_of_for_each(**weight, reader);
            ASSERT_EQ(walked, walk_of_scorer(**weight, reader));
            // The top documents' walk (a top 3's threshold, raised as it
            // goes) hands on what the scorer's walk above a threshold does.
            if (scoring)
              ASSERT_EQ(query_testing::pruned_walk(**weight, reader, false),
                        query_testing::pruned_walk(**weight, reader, true));
            auto freq = reader.inverted_index(body).value()->doc_freq(query.term());
            (freq.value_or(0) < 128 ? short_terms : long_terms) += walked.empty() ? 0 : 1;
          }
        }
      }
    }
    EXPECT_GT(short_terms, 0u);
    if (seed % 4 == 1) EXPECT_GT(long_terms, 0u);
  }
}

// A term's postings whose bytes are cut, or whose range leaves the field's
// postings, fail alike on both walks.
TEST(TermWeight, DamagedShortPostingsFailAsTheScorerDoes) {
  std::vector<SegmentPlan> plans(1);
  for (int i = 0; i < 40; ++i) plans[0].docs.push_back(Doc{{"t", "t", i % 2 ? "u" : "v", "f"}});
  Index index = query_testing::build_index(plans);
  Searcher searcher = query_testing::searcher_of(index);
  const SegmentReader& reader = searcher.segment_reader(0);
  const Field body = index.schema().get_field("body").value();
  const Term term = Term::from_field_text(body, "t");
  auto inverted = reader.inverted_index(body).value();
  const TermInfo info = inverted->get_term_info(term).value().value();
  ASSERT_LT(info.doc_freq, 128u);
  ASSERT_TRUE(inverted->resident_postings().has_value());

  struct Case {
    const char* name;
    TermInfo info;
  };
  TermInfo cut_docs = info;
  cut_docs.postings_end = cut_docs.postings_start + 3;  // the documents' VInts end early
  TermInfo cut_freqs = info;
  cut_freqs.postings_end -= 1;  // the last frequency ends early
  TermInfo outside = info;
  outside.postings_end = inverted->postings_file_slice().len() + 1;
  TermInfo reversed = info;
  reversed.postings_start = reversed.postings_end + 1;
  const Case cases[] = {{"documents cut", cut_docs},
                        {"frequencies cut", cut_freqs},
                        {"range outside the postings", outside},
                        {"range reversed", reversed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TermQuery query(term, IndexRecordOption::WithFreqs);
    auto weight = query.specialized_weight(EnableScoring::enabled_from_searcher(searcher));
    ASSERT_TRUE(weight.has_value());
    // Walks from the damaged entry the weight gathered for the segment.
    (*weight)->set_known_term_infos({SegmentTermInfo{reader.segment_id(), c.info, inverted}});
    size_t calls = 0;
    auto each = (*weight)->for_each(reader, [&](uint32_t, float) { ++calls; });
    auto scorer = (*weight)->scorer(reader, 1.0f);
    ASSERT_FALSE(each.has_value());
    ASSERT_FALSE(scorer.has_value());
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(each.error().kind(), TessivoError::Kind::DataCorruption);
    EXPECT_EQ(each.error().to_string(), scorer.error().to_string());
  }
}

}  // namespace
}  // namespace tessivo
