// BM25 weights: idf, length factors, boosts and explanations.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>

#include "index/segment_fixture.h"
#include "query/doc_index_support.h"
#include "tessivo/fieldnorm/fieldnorm_code.h"
#include "tessivo/query/bm25.h"

namespace tessivo {
namespace {

// Fixed statistics: tokens and documents of the corpus, documents per term.
class FixedStatistics final : public Bm25StatisticsProvider {
 public:
  uint64_t tokens = 0;
  uint64_t docs = 0;
  std::map<std::string, uint64_t> freqs;
  Result<uint64_t> total_num_tokens(Field) const override { return tokens; }
  Result<uint64_t> total_num_docs() const override { return docs; }
  Result<uint64_t> doc_freq(const Term& term) const override {
    const auto bytes = term.serialized_value_bytes();
    auto it = freqs.find(std::string(bytes.begin(), bytes.end()));
    return it == freqs.end() ? 0 : it->second;
  }
};

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(Bm25, IdfMatchesItsFormulaInSinglePrecision) {
  EXPECT_EQ(bits(bm25_idf(0, 0)), bits(std::log(2.0f)));
  struct Case {
    uint64_t n, N;
  };
  for (const Case& c : {Case{1, 1}, Case{3, 10}, Case{10, 1000}, Case{999, 1000}}) {
    const float expected =
        std::log(1.0f + (static_cast<float>(c.N - c.n) + 0.5f) / (static_cast<float>(c.n) + 0.5f));
    EXPECT_EQ(bits(bm25_idf(c.n, c.N)), bits(expected)) << c.n << " of " << c.N;
  }
  EXPECT_EQ(bits(bm25_idf(7, 7)), bits(std::log(1.0f + 0.5f / 7.5f)));
}

TEST(Bm25, ScoresBoostsAndBounds) {
  const Bm25Weight w = Bm25Weight::for_one_term(10, 1000, 12.5f);
  const float idf = bm25_idf(10, 1000);
  EXPECT_EQ(bits(w.weight()), bits(idf * 2.2f));
  for (uint8_t id : {0, 1, 17, 80, 255}) {
    for (uint32_t tf : {1u, 2u, 9u, 300u}) {
      const float length = static_cast<float>(count_of_fieldnorm_id(id));
      const float factor = ((length * 0.75f) / 12.5f + 0.25f) * 1.2f;
      const float t = static_cast<float>(tf);
      EXPECT_EQ(bits(w.score(id, tf)), bits(w.weight() * (t / (factor + t))));
      EXPECT_LE(w.score(id, tf), w.max_score());
    }
    EXPECT_EQ(w.score(id, 0), 0.0f);
  }
  EXPECT_EQ(bits(w.boost_by(1.0f).weight()), bits(w.weight()));
  EXPECT_EQ(w.boost_by(2.0f).score(20, 3), 2.0f * w.score(20, 3));
  // A length equal to the average gives the factor 1.2.
  const Bm25Weight at_average = Bm25Weight::for_one_term(1, 10, 10.0f);
  EXPECT_FLOAT_EQ(at_average.score(fieldnorm_id_of_count(10), 1),
                  at_average.weight() * (1.0f / (1.2f + 1.0f)));
}

TEST(Bm25, ExplanationsNameTheirParts) {
  Index index = Index::create_in_ram(testing_support::content_schema());
  const Field body = index.schema().get_field("body").value();
  FixedStatistics stats;
  stats.tokens = 400;
  stats.docs = 100;
  stats.freqs = {{"a", 10}, {"b", 3}};
  const std::vector<Term> two = {Term::from_field_text(body, "a"),
                                 Term::from_field_text(body, "b")};
  auto phrase = Bm25Weight::for_terms(stats, two);
  ASSERT_TRUE(phrase.has_value());
  ASSERT_TRUE(phrase->idf_explain().has_value());
  EXPECT_EQ(phrase->idf_explain()->description(), "idf");
  EXPECT_FALSE(phrase->idf_explain()->details().has_value());
  EXPECT_EQ(bits(phrase->idf_explain()->value()),
            bits(0.0f + bm25_idf(10, 100) + bm25_idf(3, 100)));
  EXPECT_EQ(phrase->average_fieldnorm(), 4.0f);

  auto one = Bm25Weight::for_terms(stats, std::span(two.data(), 1));
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(one->idf_explain()->details().has_value());
  EXPECT_EQ(one->idf_explain()->details()->size(), 2u);
  EXPECT_EQ((*one->idf_explain()->details())[0].description(),
            "n, number of docs containing this term");

  const Explanation full = one->explain(5, 2);
  EXPECT_EQ(bits(full.value()), bits(one->score(5, 2)));
  EXPECT_EQ(full.details()->size(), 3u);
  const Explanation bare = Bm25Weight::for_one_term_without_explain(10, 100, 4.0f).explain(5, 2);
  ASSERT_EQ(bare.details()->size(), 2u);
  EXPECT_EQ((*bare.details())[0].description(), "(K1+1)");

  // Damaged statistics end the search instead of stopping the process.
  stats.freqs["a"] = 101;
  auto damaged = Bm25Weight::for_terms(stats, std::span(two.data(), 1));
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind(), TessivoError::Kind::DataCorruption);
}

// The weight of terms over a searcher's segments, looked up in all of them
// at once, is the weight of the searcher's own statistics, and each term's
// entries are each segment's own lookup, in segment order: for few segments
// and terms (kept on the stack) and for more (on the heap), with terms some
// segments lack and one none holds.
TEST(Bm25, WeightOverTheSearchersSegmentsEqualsItsStatistics) {
  const Schema schema = testing_support::content_schema();
  const Field body = schema.get_field("body").value();
  for (size_t segment_count : {size_t(3), size_t(21)}) {
    SCOPED_TRACE(segment_count);
    std::vector<query_testing::DocSegment> plan(segment_count);
    for (size_t s = 0; s < segment_count; ++s) {
      for (size_t d = 0; d < 2 + s % 4; ++d) {
        CompactDoc doc;
        std::string text = "common";
        if (s % 2 == 0) text += " even";
        if (s % 5 == d) text += " rare rare";
        doc.add_text(body, text);
        plan[s].docs.push_back(std::move(doc));
      }
    }
    const Index index = query_testing::index_of_docs(schema, std::move(plan));
    const Searcher searcher = index.reader().value().searcher();
    ASSERT_EQ(searcher.segment_readers().size(), segment_count);
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"rare"},
                                               {"common", "even", "rare", "absent"},
                                               {"even", "common", "rare", "rare", "even"}}) {
      std::vector<Term> terms;
      for (const auto& w : words) terms.push_back(Term::from_field_text(body, w));
      std::vector<SegmentTermInfos> infos;
      auto looked_up = Bm25Weight::for_terms_of_searcher(searcher, terms, infos);
      ASSERT_TRUE(looked_up.has_value()) << looked_up.error().to_string();
      auto direct = Bm25Weight::for_terms(searcher, terms);
      ASSERT_TRUE(direct.has_value());
      for (uint8_t norm : {uint8_t(0), uint8_t(7), uint8_t(200)})
        for (uint32_t tf : {1u, 3u})
          EXPECT_EQ(bits(looked_up->score(norm, tf)), bits(direct->score(norm, tf)));
      ASSERT_EQ(infos.size(), terms.size());
      for (size_t i = 0; i < terms.size(); ++i) {
        ASSERT_EQ(infos[i].size(), segment_count);
        for (size_t s = 0; s < segment_count; ++s) {
          const SegmentReader& reader = searcher.segment_readers()[s];
          EXPECT_EQ(infos[i][s].segment, reader.segment_id());
          const auto own = reader.inverted_index(body).value()->get_term_info(terms[i]).value();
          EXPECT_EQ(infos[i][s].info, own) << words[i] << " in segment " << s;
          EXPECT_NE(infos[i][s].inverted, nullptr);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessivo
