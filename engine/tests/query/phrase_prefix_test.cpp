// Phrase-prefix queries: construction, the prefix alone as a limited term
// range, and the exact words followed by an expansion at the prefix's place.
#include "tessivo/query/phrase_prefix_query.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/internal_fault.h"
#include "query/query_test_support.h"
#include "tessivo/query/range_query.h"

namespace tessivo {
namespace {

// The tests share one layout of a single segment, and the fixture builds it afresh for each test.
// Document ids follow the order in which the plan lists the documents, and the tests name them by
// number, so a document added anywhere but at the end shifts the expected values.
class PhrasePrefixTest : public ::testing::Test {
 protected:
  PhrasePrefixTest() : index_(make_index()), searcher_(query_testing::searcher_of(index_)) {
    body_ = index_.schema().get_field("body").value();
  }
  static Index make_index() {
    query_testing::SegmentPlan plan;
    plan.docs = {{{"a", "b", "c1"}},                          // 0: a b c… in a row
                 {{"a", "b", "z", "c1"}},                     // 1: c… one place too far
                 {{"q", "q", "q", "t", "c2"}},                // 2: t then c…
                 {{"a", "b"}},                                // 3: the phrase alone
                 {{"x", "a", "b", "cat", "a", "b", "cow"}}};  // 4: twice
    for (int i = 0; i < 60; ++i) {
      char key[8];
      // Two digits make the byte order of the keys equal their numeric order: k02 sorts before
      // k10, where k2 would not. The fifty-term limit test relies on this.
      std::snprintf(key, sizeof key, "k%02d", i);
      plan.docs.push_back({{key}});  // 5 + i
    }
    return query_testing::build_index({plan});
  }
  Term t(const char* w) const { return Term::from_field_text(body_, w); }
  std::vector<uint32_t> docs(const Query& q) const {
    return query_testing::matching_docs(q, EnableScoring::enabled_from_searcher(searcher_),
                                        searcher_.segment_reader(0));
  }

  // Has to stay declared before searcher_: members are initialised in declaration order, and
  // searcher_ is built from this one.
  Index index_;
  Searcher searcher_;
  Field body_;
};

TEST_F(PhrasePrefixTest, TheLastTermIsThePrefix) {
  // Plain terms take their places as offsets, 0, 1 and 2, so the prefix ends up at 2.
  const PhrasePrefixQuery q({t("big"), t("bad"), t("wo")});
  EXPECT_EQ(q.phrase_terms(), (std::vector<Term>{t("big"), t("bad")}));
  EXPECT_EQ(q.prefix().first, 2u);
  EXPECT_EQ(q.prefix().second, t("wo"));
  EXPECT_EQ(q.max_expansions(), 50u);
  // Sorted by offset, stably.
  const PhrasePrefixQuery shuffled(
      std::vector<std::pair<uint32_t, Term>>{{3, t("wo")}, {0, t("big")}, {1, t("bad")}});
  EXPECT_EQ(shuffled.phrase_terms(), q.phrase_terms());
  // The highest offset makes a term the prefix, not its place in the list, and the gap between 1
  // and 3 is kept.
  EXPECT_EQ(shuffled.prefix().first, 3u);
}

TEST_F(PhrasePrefixTest, WithoutTermsItIsACallerError) {
  try {
    // Naming the vector type selects the constructor for plain terms, as the class also takes
    // offset and term pairs.
    PhrasePrefixQuery q{std::vector<Term>{}};
    // Without this line a constructor that returned normally would let the test pass.
    ADD_FAILURE() << "no fault";
  } catch (const pw::InternalFault& e) {
    EXPECT_STREQ(e.what(), "A phrase prefix query is required to have at least one term.");
  }
}

TEST_F(PhrasePrefixTest, APrefixAloneIsATermRangeOfFiftyTerms) {
  auto w =
      PhrasePrefixQuery({t("ab")}).weight(EnableScoring::disabled_from_schema(index_.schema()));
  ASSERT_TRUE(w.has_value());
  // With no exact words before the prefix there is nothing to line up by position, so the weight
  // is a plain term range.
  const auto* range = dynamic_cast<const InvertedIndexRangeWeight*>(w->get());
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->lower(), KeyBound::included({'a', 'b'}));
  // Raising the last byte of the prefix gives the first key beyond it: "ab" up to but not
  // including "ac" holds each word that starts with "ab".
  EXPECT_EQ(range->upper(), KeyBound::excluded({'a', 'c'}));
  EXPECT_EQ(range->limit(), 50u);
  // Of the sixty terms starting with k only the first fifty take part.
  std::vector<uint32_t> first_fifty;
  // k00 is in document 5 and k49 in document 54; k50 to k59, in documents 55 to 64, fall outside
  // the limit.
  for (uint32_t d = 5; d < 55; ++d) first_fifty.push_back(d);
  EXPECT_EQ(docs(PhrasePrefixQuery({t("k")})), first_fifty);
}

TEST_F(PhrasePrefixTest, AnExpansionMustStandAtThePrefixsPlace) {
  struct Case {
    std::vector<Term> terms;
    std::vector<uint32_t> docs;
  };
  const Case cases[] = {
      {{t("a"), t("b"), t("c")}, {0, 4}}, {{t("a"), t("b"), t("co")}, {4}}, {{t("t"), t("c")}, {2}},
      {{t("a"), t("b"), t("y")}, {}},     // no expansion in the segment
      {{t("a"), t("nope"), t("c")}, {}},  // an exact word the segment lacks
  };
  // For a, b, c: document 0 has a, b, c1 at 0, 1, 2 and matches; document 1 has c1 at 3 where 2 is
  // needed. Narrowing the prefix to "co" drops c1 and cat, leaving only cow in document 4.
  for (const Case& c : cases) EXPECT_EQ(docs(PhrasePrefixQuery(c.terms)), c.docs);
}

TEST_F(PhrasePrefixTest, CountsOccurrencesFollowedByAnExpansion) {
  // The query is a temporary that ends with this statement, so the weight must not refer back to
  // it.
  auto w = PhrasePrefixQuery({t("a"), t("b"), t("c")})
               .weight(EnableScoring::enabled_from_searcher(searcher_));
  ASSERT_TRUE(w.has_value());
  auto s =
      dynamic_cast<const PhrasePrefixWeight&>(**w).phrase_scorer(searcher_.segment_reader(0), 1.0f);
  // Two separate conditions: the call gave no error, and the pointer it returned is not null.
  ASSERT_TRUE(s.has_value() && *s);
  EXPECT_EQ((*s)->seek(4), 4u);
  // Document 4 holds a, b, cat at 1 to 3 and a, b, cow at 4 to 6, so different expansions add to
  // one count.
  EXPECT_EQ((*s)->phrase_count(), 2u);  // cat and cow
  // A single exact word before the prefix is covered as well. Both query and weight are gone after
  // this statement, so the scorer has to live without them.
  auto single = dynamic_cast<const PhrasePrefixWeight&>(
                    **PhrasePrefixQuery({t("t"), t("c")})
                          .weight(EnableScoring::enabled_from_searcher(searcher_)))
                    .phrase_scorer(searcher_.segment_reader(0), 1.0f);
  ASSERT_TRUE(single.has_value() && *single);
  EXPECT_EQ((*single)->doc(), 2u);
  EXPECT_EQ((*single)->phrase_count(), 1u);
  EXPECT_EQ((*single)->score(), 1.0f);
}

TEST_F(PhrasePrefixTest, SeekDangerOnAPhraseWithoutExpansionIsNotFound) {
  auto w = PhrasePrefixQuery({t("a"), t("b"), t("c")})
               .weight(EnableScoring::enabled_from_searcher(searcher_));
  ASSERT_TRUE(w.has_value());
  auto s = (*w)->scorer(searcher_.segment_reader(0), 1.0f);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->doc(), 0u);
  // Document 3 has a and b but nothing after them. The miss reports 4 as the next document worth
  // trying, and the test then calls seek before relying on the scorer's position again.
  EXPECT_EQ((*s)->seek_danger(3), (SeekDanger{false, 4}));
  EXPECT_EQ((*s)->seek(4), 4u);
}

TEST_F(PhrasePrefixTest, ExplainsMatchesAndRefusesOthers) {
  auto w = PhrasePrefixQuery({t("a"), t("b"), t("c")})
               .weight(EnableScoring::enabled_from_searcher(searcher_));
  ASSERT_TRUE(w.has_value());
  auto e = (*w)->explain(searcher_.segment_reader(0), 0);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->description(), "Phrase Prefix Scorer");
  EXPECT_GT(e->value(), 0.0f);
  // Document 7 holds only the key k02, so none of the query's words occur in it.
  auto miss = (*w)->explain(searcher_.segment_reader(0), 7);
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error().to_string(), does_not_match(7).to_string());
}

TEST_F(PhrasePrefixTest, AFieldWithoutPositionsIsRefused) {
  const Field relative = index_.schema().get_field("relative").value();
  // Two terms are needed to reach the phrase path, since a lone prefix becomes a term range. The
  // schema alone is enough for the refusal; no segment is read.
  auto w = PhrasePrefixQuery(
               {Term::from_field_text(relative, "a"), Term::from_field_text(relative, "b")})
               .weight(EnableScoring::disabled_from_schema(index_.schema()));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(),
            "Applied phrase query on field \"relative\", which does not have positions indexed");
}

}  // namespace
}  // namespace tessivo
