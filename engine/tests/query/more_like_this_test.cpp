// More-like-this: the word filter, the bounded selection, the order of the
// chosen terms with their boosts, and whole queries over a small index.
#include "tessivo/query/more_like_this.h"

#include <gtest/gtest.h>

#include "query/query_test_support.h"
#include "tessivo/collector/top_docs.h"
#include "tessivo/query/term_query.h"

namespace tessivo {
namespace {

const Field kBody{1};

ScoreTerm scored(const char* word, float score) {
  return {Term::from_field_text(kBody, word), score};
}

std::vector<float> scores(const std::vector<ScoreTerm>& terms) {
  std::vector<float> out;
  for (const auto& t : terms) out.push_back(t.score);
  return out;
}

TEST(MoreLikeThis, WithMaxTermsTwoTheThreeBestRemain) {
  MoreLikeThis mlt;
  mlt.max_terms = 2;
  auto kept = mlt.select({scored("a", 1.0f), scored("b", 5.0f), scored("c", 3.0f),
                          scored("d", 4.0f), scored("e", 2.0f)});
  order_by_score(kept);
  EXPECT_EQ(scores(kept), (std::vector<float>{5.0f, 4.0f, 3.0f}));
  // Without a limit every candidate stays; a tie at the cut keeps the first.
  EXPECT_EQ(MoreLikeThis{}.select({scored("a", 1.0f), scored("b", 2.0f)}).size(), 2u);
  mlt.max_terms = 0;
  auto tie = mlt.select({scored("first", 1.0f), scored("second", 1.0f)});
  ASSERT_EQ(tie.size(), 1u);
  EXPECT_EQ(tie[0].term, Term::from_field_text(kBody, "first"));
}

TEST(MoreLikeThis, TermsLeaveBestFirstKeepingTheOrderOfEqualScores) {
  std::vector<ScoreTerm> terms = {scored("w", 0.5f), scored("x", 2.0f), scored("y", 2.0f),
                                  scored("z", 1.0f)};
  order_by_score(terms);
  EXPECT_EQ(scores(terms), (std::vector<float>{2.0f, 2.0f, 1.0f, 0.5f}));
  EXPECT_EQ(*terms[0].term.as_str(), "x");
  EXPECT_EQ(*terms[1].term.as_str(), "y");
}

TEST(MoreLikeThis, TheBestTermIsBoostedByTheFactorAndTheOthersProportionally) {
  MoreLikeThis mlt;
  mlt.term_boost = 2.0f;
  const BooleanQuery q = mlt.create_query({scored("low", 1.0f), scored("high", 4.0f)});
  ASSERT_EQ(q.clauses().size(), 2u);
  EXPECT_EQ(q.minimum_should_match(), 1u);
  EXPECT_EQ(
      q.clauses()[0].second->debug_string(),
      "Boost(query=" +
          TermQuery(Term::from_field_text(kBody, "high"), IndexRecordOption::Basic).debug_string() +
          ", boost=2)");
  EXPECT_EQ(
      q.clauses()[1].second->debug_string(),
      "Boost(query=" +
          TermQuery(Term::from_field_text(kBody, "low"), IndexRecordOption::Basic).debug_string() +
          ", boost=0.5)");
  EXPECT_TRUE(mlt.create_query({}).clauses().empty());
}

TEST(MoreLikeThis, TheWordFilterComparesBytes) {
  MoreLikeThis mlt;
  mlt.stop_words = {"the"};
  mlt.max_word_bytes = 5;
  mlt.min_word_bytes = 2;
  struct Case {
    const char* word;
    bool passes;
  };
  for (const Case c : {Case{"the", false}, Case{"then", true}, Case{"ééé", false}, Case{"éé", true},
                       Case{"a", false}, Case{"", false}})
    EXPECT_EQ(mlt.passes(c.word), c.passes) << c.word;
}

class MoreLikeThisQueryTest : public ::testing::Test {
 protected:
  MoreLikeThisQueryTest() : index_(make_index()), searcher_(query_testing::searcher_of(index_)) {}
  static Index make_index() {
    SchemaBuilder b = Schema::builder();
    const Field body = b.add_text_field("body", TOKENIZED_TEXT | STORED_FLAG);
    const Field size = b.add_field(FieldEntry::new_u64("size", NumericOptions{.indexed = true}));
    std::vector<query_testing::DocSegment> segments(1);
    for (auto [text, n] : {std::pair{"apple pie", 1},
                           {"banana split", 2},
                           {"cherry tart", 3},
                           {"apple banana", 4}}) {
      CompactDoc d;
      d.add_text(body, text);
      d.add_u64(size, static_cast<uint64_t>(n));
      segments[0].docs.push_back(std::move(d));
    }
    return query_testing::index_of_docs(b.build(), std::move(segments));
  }
  Field field(const char* name) const { return index_.schema().get_field(name).value(); }

  Index index_;
  Searcher searcher_;
};

TEST_F(MoreLikeThisQueryTest, FindsTheDocumentsSharingTheSourcesTerms) {
  const MoreLikeThisQuery q(
      MoreLikeThis{},
      MoreLikeThisQuery::FieldValues{{field("body"), {OwnedValue::str("Apple banana smoothie")}}});
  auto hits = searcher_.search(q, TopDocs::with_limit(10));
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ(hits->front().second, (DocAddress{0, 3}));  // both terms
  // The stored document 2 finds itself.
  auto self = searcher_.search(MoreLikeThisQuery(MoreLikeThis{}, DocAddress{0, 2}),
                               TopDocs::with_limit(10));
  ASSERT_TRUE(self.has_value()) << self.error().to_string();
  ASSERT_EQ(self->size(), 1u);
  EXPECT_EQ(self->front().second, (DocAddress{0, 2}));
}

TEST_F(MoreLikeThisQueryTest, RefusesWhatItCannotUse) {
  struct Case {
    MoreLikeThisQuery::FieldValues values;
    const char* error;
  };
  const Case cases[] = {
      {{},
       "Cannot create more like this query on empty field values. The document may not have "
       "stored fields"},
      {{{field("size"), {OwnedValue::str("4")}}}, "invalid value"},
  };
  for (const Case& c : cases) {
    auto w = MoreLikeThisQuery(MoreLikeThis{}, c.values)
                 .weight(EnableScoring::enabled_from_searcher(searcher_));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text(), c.error);
  }
  auto unscored = MoreLikeThisQuery(MoreLikeThis{}, DocAddress{0, 0})
                      .weight(EnableScoring::disabled_from_searcher(searcher_));
  ASSERT_FALSE(unscored.has_value());
  EXPECT_EQ(unscored.error().text(), "MoreLikeThisQuery requires to enable scoring.");
}

}  // namespace
}  // namespace tessivo
