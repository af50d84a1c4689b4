// Levenshtein automata against a direct edit-distance computation, and the
// regex, fuzzy and term-set queries over a small index.
#include "tessivo/query/automaton_query.h"

#include <gtest/gtest.h>

#include <random>

#include "base/internal_fault.h"
#include "query/query_test_support.h"

namespace tessivo {
namespace {

// Checks Levenshtein automata directly, then the queries that search an index with automata or
// term sets. For the automata, chars() turns UTF-8 into code points and distance() fills a full
// edit table over them, so within() gives an answer that owes nothing to the automata; fixed cases
// and random words are held against the automata's verdicts. For the queries, a fixture builds a
// small index for each test, docs() returns the matching ids and error_of() the message when no
// weight can be made. The last test builds its own index around a JSON field.
std::vector<std::u32string::value_type> chars(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    // The lead byte alone gives the sequence length, and continuation bytes are read unchecked, so
    // the input must be well-formed UTF-8. For "é", bytes C3 A9, the length is 2, the lead leaves
    // 3, and (3 << 6) | 0x29 gives 0xE9.
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

// The edit distance in code points; with transpositions, an adjacent swap
// counts one (the restricted form: no character is edited twice).
size_t distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b, bool swaps) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. The extra
  // row and column stand for the empty prefix, which is i deletions or j insertions away.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // An adjacent swap continues from the cell before both characters, so neither can be edited
      // again. For "ab" and "ba", d[2][2] is d[0][0] + 1 = 1 with swaps and 2 without. The guards
      // on i and j keep the indexes from going below zero.
      if (swaps && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

bool within(std::string_view text, std::string_view key, size_t d, bool swaps, bool prefix) {
  const auto t = chars(text), k = chars(key);
  if (!prefix) return distance(t, k, swaps) <= d;
  // In prefix mode one close enough beginning of the key suffices. With "abc", "abxdef" and d = 1,
  // n = 2 gives "ab", one deletion away. Since n starts at 0, a text of at most d characters
  // matches every key.
  for (size_t n = 0; n <= k.size(); ++n)
    if (distance(t, std::vector<char32_t>(k.begin(), k.begin() + n), swaps) <= d) return true;
  return false;
}

// Takes its arguments in the same order as within(), but asks the automaton. The builder depends
// only on distance and swaps; the text and the prefix choice enter when the automaton is built.
bool accepted(std::string_view text, std::string_view key, uint8_t d, bool swaps, bool prefix) {
  const LevenshteinBuilder& b = LevenshteinBuilder::shared(d, swaps);
  return (prefix ? b.build_prefix_dfa(text) : b.build_dfa(text)).accepts(key);
}

TEST(Levenshtein, AcceptsTheKeysWithinTheDistance) {
  struct Case {
    const char* text;
    const char* key;
    uint8_t distance;
    bool swaps;
    bool prefix;
    bool accepted;
  };
  // The accented and Japanese rows show that edits count code points: "été" to "ete" costs 2,
  // though each é takes two bytes. In prefix mode the key may run past the text but not stop short
  // of it for free, so "日" fails for "日本" at distance 0.
  const Case cases[] = {
      {"été", "ete", 2, false, false, true},     {"été", "ete", 1, false, false, false},
      {"ab", "ba", 1, true, false, true},        {"ab", "ba", 1, false, false, false},
      {"ab", "ba", 2, false, false, true},       {"abc", "abc", 0, false, false, true},
      {"abc", "abd", 0, false, false, false},    {"abc", "ab", 1, false, false, true},
      {"abc", "xabc", 1, false, false, true},    {"abc", "", 2, false, false, false},
      {"abc", "abcdef", 0, false, true, true},   {"abc", "abxdef", 0, false, true, false},
      {"abc", "abxdef", 1, false, true, true},   {"abc", "ab", 1, false, true, true},
      {"日本", "日本語", 1, false, false, true}, {"日本", "本日", 1, true, false, true},
      {"日本", "日x", 1, false, false, true},    {"日本", "日", 0, false, true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(accepted(c.text, c.key, c.distance, c.swaps, c.prefix), c.accepted)
        << c.text << " / " << c.key << " d" << int(c.distance) << (c.swaps ? " swaps" : "")
        << (c.prefix ? " prefix" : "");
}

TEST(Levenshtein, AgreesWithTheEditDistanceOnRandomKeys) {
  // The letters take one, two and three bytes in UTF-8, so automata must cross sequences of mixed
  // length. Few letters and at most five per word make near matches common, and length 0 brings in
  // empty texts and keys.
  const char* letters[] = {"a", "b", "c", "é", "日"};
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> letter(0, 4), length(0, 5);
  const auto word = [&] {
    std::string w;
    for (size_t n = length(rng); n > 0; --n) w += letters[letter(rng)];
    return w;
  };
  for (int round = 0; round < 150; ++round) {
    const std::string text = word();
    for (uint8_t d = 0; d <= 2; ++d)
      for (bool swaps : {false, true})
        for (bool prefix : {false, true}) {
          const LevenshteinBuilder& b = LevenshteinBuilder::shared(d, swaps);
          // One automaton serves all 20 keys of a combination, so accepts() must leave nothing
          // behind from one key to the next.
          const LevenshteinDfa dfa = prefix ? b.build_prefix_dfa(text) : b.build_dfa(text);
          for (int k = 0; k < 20; ++k) {
            const std::string key = word();
            ASSERT_EQ(dfa.accepts(key), within(text, key, d, swaps, prefix))
                << text << " / " << key << " d" << int(d) << swaps << prefix;
          }
        }
  }
}

TEST(Levenshtein, BytesThatAreNoUtf8AreDeadAndBuildersAreShared) {
  const LevenshteinDfa dfa = LevenshteinBuilder::shared(1, false).build_dfa("ab");
  // The byte FF occurs nowhere in UTF-8, so it cannot pass as one inserted character, although "a"
  // followed by a valid character would be within distance 1 of "ab".
  EXPECT_FALSE(dfa.accepts("a\xFF"));
  EXPECT_EQ(dfa.accept(dfa.start(), 0xFF), LevenshteinDfa::kDead);
  // Comparing addresses shows that equal settings return the same builder object, while the swaps
  // flag selects a different one.
  EXPECT_EQ(&LevenshteinBuilder::shared(2, false), &LevenshteinBuilder::shared(2, false));
  EXPECT_NE(&LevenshteinBuilder::shared(2, false), &LevenshteinBuilder::shared(2, true));
}

class AutomatonQueryTest : public ::testing::Test {
 protected:
  AutomatonQueryTest() : index_(make_index()), searcher_(query_testing::searcher_of(index_)) {}
  // Static because it runs in the constructor's initializer list, before index_ exists.
  static Index make_index() {
    SchemaBuilder b = Schema::builder();
    const Field body = b.add_text_field("body", TOKENIZED_TEXT);
    const Field title = b.add_text_field("title", TOKENIZED_TEXT);
    // This field is stored but not indexed, and the next is indexed but holds numbers. No document
    // fills either; they are there for the queries that must be refused.
    b.add_text_field("name", STORED_FLAG);
    b.add_field(FieldEntry::new_u64("size", NumericOptions{.indexed = true}));
    std::vector<query_testing::DocSegment> segments(1);
    // Ids follow this order, 0 to 3, within the single segment that docs() reads. The title "cat"
    // on document 2 would surface in a body search for "cat" if fields were mixed up.
    for (auto [t, u] : {std::pair{"cat hat", "x"}, {"cart", "y"}, {"dog", "cat"}, {"act", "z"}}) {
      CompactDoc d;
      d.add_text(body, t);
      d.add_text(title, u);
      segments[0].docs.push_back(std::move(d));
    }
    return query_testing::index_of_docs(b.build(), std::move(segments));
  }
  Field field(const char* name) const { return index_.schema().get_field(name).value(); }
  std::vector<uint32_t> docs(const Query& q) const {
    return query_testing::matching_docs(q, EnableScoring::disabled_from_schema(index_.schema()),
                                        searcher_.segment_reader(0));
  }
  // Refusals appear when the weight is made, not when the query is constructed. A query that is
  // accepted yields "no error", so a failed expectation still prints something readable.
  std::string error_of(const Query& q) const {
    auto w = q.weight(EnableScoring::disabled_from_schema(index_.schema()));
    return w ? "no error" : w.error().text();
  }

  // Must stay declared before searcher_, since members are initialized in declaration order and
  // the searcher is made from the index.
  Index index_;
  Searcher searcher_;
};

TEST_F(AutomatonQueryTest, FuzzyTermsWithinTheDistance) {
  const Term cat = Term::from_field_text(field("body"), "cat");
  struct Case {
    uint8_t distance;
    bool swaps;
    bool prefix;
    std::vector<uint32_t> docs;
  };
  // In the last row "cart" is missing because none of its beginnings equals "cat"; prefix mode
  // extends past the term, it does not skip letters.
  const Case cases[] = {
      {0, false, false, {0}},        // cat
      {1, false, false, {0, 1}},     // cat, hat, cart
      {1, true, false, {0, 1, 3}},   // and act
      {2, false, false, {0, 1, 3}},  // act by two edits; dog is three away
      {0, false, true, {0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(docs(FuzzyTermQuery(cat, c.distance, c.swaps, c.prefix)), c.docs)
        << int(c.distance) << c.swaps << c.prefix;
}

TEST_F(AutomatonQueryTest, FuzzyRefusesOtherTermsAndLargeDistances) {
  EXPECT_EQ(error_of(FuzzyTermQuery(Term::from_field_u64(field("size"), 3), 1, false)),
            "The fuzzy term query requires a string term.");
  EXPECT_EQ(error_of(FuzzyTermQuery(Term::from_field_text(field("body"), "cat"), 3, false)),
            "Levenshtein distance of 3 is not allowed. Choose a value less than 3");
}

TEST_F(AutomatonQueryTest, RegexMatchesWholeKeysAndSharesItsAutomaton) {
  auto q = RegexQuery::from_pattern("ca.*", field("body"));
  ASSERT_TRUE(q.has_value());
  // The pattern covers "cat" and "cart" but neither "hat" nor "act", which contain no "ca".
  EXPECT_EQ(docs(*q), (std::vector<uint32_t>{0, 1}));
  const auto copy = q->box_clone();
  // The cast to a reference throws if the clone is of another type, which also fails the test.
  EXPECT_EQ(dynamic_cast<const RegexQuery&>(*copy).regex(), q->regex());
  auto bad = RegexQuery::from_pattern("(ab", field("body"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("RegexQueryError: ")) << bad.error().text();
}

TEST_F(AutomatonQueryTest, TermSetsOverOneOrSeveralFields) {
  const Field body = field("body"), title = field("title");
  const auto t = [](Field f, const char* w) { return Term::from_field_text(f, w); };
  // The repeated "dog" is neither an error nor a second hit.
  EXPECT_EQ(docs(TermSetQuery({t(body, "dog"), t(body, "cart"), t(body, "dog")})),
            (std::vector<uint32_t>{1, 2}));
  // Each term is looked up in its own field: "act" in the body finds 3, while "x" and "cat" in the
  // title find 0 and 2.
  EXPECT_EQ(docs(TermSetQuery({t(body, "act"), t(title, "x"), t(title, "cat")})),
            (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(docs(TermSetQuery({t(body, "none")})), std::vector<uint32_t>{});
  // One term on an unindexed field refuses the whole set, even though the other term could be
  // searched.
  EXPECT_EQ(error_of(TermSetQuery({t(body, "dog"), t(field("name"), "x")})),
            "Field \"name\" is not indexed.");
  std::vector<std::string> seen;
  TermSetQuery({t(body, "dog"), t(body, "act")}).query_terms([&](const Term& term, bool pos) {
    EXPECT_FALSE(pos);
    seen.emplace_back(*term.as_str());
  });
  // Terms are visited in sorted order rather than the order given, and the flag passed with each
  // is false.
  EXPECT_EQ(seen, (std::vector<std::string>{"act", "dog"}));
}

TEST_F(AutomatonQueryTest, ARepeatedKeyCannotBuildASet) {
  auto set = build_key_set({{'a'}, {'a'}});
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind(), TessivoError::Kind::IoError);
}

TEST_F(AutomatonQueryTest, MatchesExplainAsAutomatonScorer) {
  auto w = FuzzyTermQuery(Term::from_field_text(field("body"), "dog"), 0, false)
               .weight(EnableScoring::disabled_from_schema(index_.schema()));
  ASSERT_TRUE(w.has_value());
  // Document 2 holds "dog". A match scores a flat 1, and explaining a document that does not match
  // returns an error rather than a zero score.
  auto e = (*w)->explain(searcher_.segment_reader(0), 2);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->description(), "AutomatonScorer");
  EXPECT_EQ(e->value(), 1.0f);
  auto miss = (*w)->explain(searcher_.segment_reader(0), 1);
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error().text(), "Document does not exist");
}

}  // namespace
}  // namespace tessivo

namespace tessivo {
namespace {

TEST(FuzzyJsonTerm, OnlyKeysUnderTheTermsOwnPathAreConsidered) {
  SchemaBuilder b = Schema::builder();
  const Field attrs = b.add_field(FieldEntry::new_json("attrs", JsonObjectOptions(TOKENIZED_TEXT)));
  std::vector<query_testing::DocSegment> segments(1);
  for (auto [key, word] : {std::pair{"a", "cat"}, {"a", "hat"}, {"b", "cat"}}) {
    CompactDoc d;
    d.add_object(attrs, {{key, OwnedValue::str(word)}});
    segments[0].docs.push_back(std::move(d));
  }
  const Index index = query_testing::index_of_docs(b.build(), std::move(segments));
  const Searcher searcher = query_testing::searcher_of(index);
  // The path comes first and the typed value is appended to it, so the term carries both the path
  // and the word to be matched.
  Term cat = Term::from_field_json_path(attrs, "a", false);
  cat.append_type_and_str("cat");
  // b:cat is one edit from a:cat as a key, but lies under another path.
  EXPECT_EQ(query_testing::matching_docs(FuzzyTermQuery(cat, 1, false),
                                         EnableScoring::disabled_from_schema(index.schema()),
                                         searcher.segment_reader(0)),
            (std::vector<uint32_t>{0, 1}));
  // Same path as before but with a numeric value, so the refusal comes from the value's type and
  // not from the field or the path.
  Term number = Term::from_field_json_path(attrs, "a", false);
  number.append_type_and_u64(3);
  auto refused =
      FuzzyTermQuery(number, 1, false).weight(EnableScoring::disabled_from_schema(index.schema()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "The fuzzy term query requires a string path type for a json term. Found U64");
}

}  // namespace
}  // namespace tessivo
