// Regex-phrase queries: matches and BM25 scores over generated segments
// against a brute-force scan of the token lists, the expansion limit, and
// what the weight refuses.
#include "tessivo/query/regex_phrase_query.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "base/internal_fault.h"
#include "query/query_test_support.h"
#include "tessivo/fieldnorm/fieldnorm_code.h"
#include "tessivo/fst/regex.h"

namespace tessivo {
namespace {

using query_testing::Doc;
using query_testing::SegmentPlan;
using Pattern = std::pair<uint32_t, std::string>;

// Segments of skewed draws from the vocabulary, so that a pattern matches
// terms in most documents (streamed) as well as rare ones (loaded).
std::vector<SegmentPlan> generated_plans() {
  // A fixed seed, so the plans and the checks that rest on them repeat from run to run.
  std::mt19937 rng(30);
  const std::vector<std::string> words = query_testing::vocabulary();
  std::vector<double> weights;
  for (size_t i = 0; i < words.size(); ++i) weights.push_back(1.0 / double(1 + i));
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  std::vector<SegmentPlan> plans(3);
  const int sizes[] = {300, 180, 40};
  for (size_t s = 0; s < plans.size(); ++s) {
    for (int d = 0; d < sizes[s]; ++d) {
      std::vector<std::string> tokens;
      const int n = 1 + static_cast<int>(rng() % 14);
      for (int k = 0; k < n; ++k) tokens.push_back(words[pick(rng)]);
      plans[s].docs.push_back({tokens});
      // About one document in seven is deleted. The scorer still visits it, while counting leaves
      // it out.
      if (rng() % 7 == 0) plans[s].deleted.insert(static_cast<uint32_t>(d));
    }
  }
  return plans;
}

// The number of places where every pattern matches the token at its offset.
uint32_t exact_count(const std::vector<std::string>& tokens, const std::vector<std::regex>& res,
                     const std::vector<Pattern>& patterns) {
  // The patterns must be sorted by offset, so that the last one reaches furthest. Adding that
  // offset to p keeps each lookup within the tokens, and a document shorter than the phrase gives
  // zero.
  const uint32_t last = patterns.back().first;
  uint32_t n = 0;
  for (size_t p = 0; p + last < tokens.size(); ++p) {
    bool all = true;
    for (size_t i = 0; i < patterns.size() && all; ++i)
      all = std::regex_match(tokens[p + patterns[i].first], res[i]);
    n += all;
  }
  return n;
}

// Two patterns at offsets 0 and 1: whether some pair of matching tokens
// stands within the slop of its place.
bool within_slop(const std::vector<std::string>& tokens, const std::vector<std::regex>& res,
                 uint32_t slop) {
  // The second token belongs one place after the first. With the first at 4 and a slop of 2, any
  // place from 3 to 7 will do, so the order may even be reversed. The casts to signed values let
  // the difference go below zero.
  for (size_t a = 0; a < tokens.size(); ++a) {
    if (!std::regex_match(tokens[a], res[0])) continue;
    for (size_t b = 0; b < tokens.size(); ++b)
      if (std::regex_match(tokens[b], res[1]) &&
          std::abs(static_cast<int64_t>(a) + 1 - static_cast<int64_t>(b)) <= int64_t{slop})
        return true;
  }
  return false;
}

// N and n both count deleted documents, so n never exceeds N and the unsigned difference cannot
// wrap.
float idf_of(uint64_t n, uint64_t N) {
  return std::log(1.0f + (static_cast<float>(N - n) + 0.5f) / (static_cast<float>(n) + 0.5f));
}

// A slop of zero means that scores are compared too; any other slop checks only which documents
// match.
struct Case {
  std::vector<Pattern> patterns;
  uint32_t slop;
  bool matches = true;  // whether any document matches
};

TEST(RegexPhraseQuery, MatchesAndScoresEqualABruteForceScanOfTheTokenLists) {
  const std::vector<SegmentPlan> plans = generated_plans();
  std::vector<SegmentId> ids;
  const Index index = query_testing::build_index(plans, &ids);
  const Searcher searcher = query_testing::searcher_of(index);
  const Field body = index.schema().get_field("body").value();
  uint64_t num_docs = 0, num_tokens = 0;
  for (const SegmentPlan& p : plans) {
    num_docs += p.docs.size();
    for (const Doc& d : p.docs) num_tokens += d[0].size();
  }
  const float average = static_cast<float>(num_tokens) / static_cast<float>(num_docs);
  // Looks the pattern's text up as a literal word. An expression such as "ba.*" equals no token,
  // so its frequency is 0 and its idf over the 520 documents is ln(1 + 520.5 / 0.5), about 6.95.
  // Only "baba" has a frequency of its own.
  const auto doc_freq = [&](const std::string& text) {
    uint64_t n = 0;
    for (const SegmentPlan& p : plans)
      for (const Doc& d : p.docs) n += std::count(d[0].begin(), d[0].end(), text) > 0;
    return n;
  };

  const std::vector<Case> cases = {
      {{{0, "ba.*"}, {1, "ce.*"}}, 0},
      {{{0, "baba"}, {1, "bace|bad."}}, 0},     // a literal word: its own statistics
      {{{0, "(di|fo)(ba|ce)"}, {2, ".*"}}, 0},  // a gap of one place
      {{{0, "[bc][ae]ba"}, {1, ".*"}, {2, "..ce"}}, 0},
      {{{1, "..ba"}, {0, "ba.."}}, 0},         // given out of order
      {{{0, "ba.*"}, {1, "zz.*"}}, 0, false},  // no term: no hit, no error
      {{{0, "ba.*"}, {1, "ce.*"}}, 2},
      {{{0, "ko.*"}, {1, "ba.*"}}, 1},
  };
  bool loaded = false, streamed = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.patterns[0].second << " " << c.patterns[1].second << " slop " << c.slop);
    // The query gets the patterns in the given order and must sort them by offset itself. The copy
    // sorted below is what the brute-force scan relies on.
    const RegexPhraseQuery query(body, c.patterns, c.slop);
    std::vector<Pattern> sorted = c.patterns;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Pattern& a, const Pattern& b) { return a.first < b.first; });
    EXPECT_EQ(query.patterns(), sorted);
    std::vector<std::regex> res;
    for (const auto& [offset, pattern] : sorted) res.emplace_back(pattern);
    float idf = 0.0f;
    for (const auto& [offset, pattern] : sorted) idf += idf_of(doc_freq(pattern), num_docs);
    const float weight = idf * 2.2f;

    // Phrases with a slop run without scoring, and each match must then score exactly 1.0.
    const bool scoring = c.slop == 0;
    const EnableScoring mode = scoring ? EnableScoring::enabled_from_searcher(searcher)
                                       : EnableScoring::disabled_from_schema(index.schema());
    auto w = query.weight(mode);
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    uint64_t live = 0, matched = 0;
    for (uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
      const SegmentReader& reader = searcher.segment_reader(ord);
      // Finds the plan by segment id, because the readers need not follow the order of the plans.
      const SegmentPlan& plan =
          plans[std::find(ids.begin(), ids.end(), reader.segment_id()) - ids.begin()];
      // Holds deleted documents as well, since the scorer walks through all matches of the
      // segment. The live ones are counted apart, for the comparison with query.count().
      std::vector<std::pair<uint32_t, uint32_t>> expected;  // doc, score bits
      for (uint32_t d = 0; d < plan.docs.size(); ++d) {
        const auto& tokens = plan.docs[d][0];
        float score = 1.0f;
        if (scoring) {
          const uint32_t count = exact_count(tokens, res, sorted);
          if (count == 0) continue;
          // The length is taken through its field norm id and back, because that rounded length is
          // what enters the score.
          const uint32_t length =
              count_of_fieldnorm_id(fieldnorm_id_of_count(static_cast<uint32_t>(tokens.size())));
          const float factor = ((static_cast<float>(length) * 0.75f) / average + 0.25f) * 1.2f;
          const float tf = static_cast<float>(count);
          score = weight * (tf / (factor + tf));
        } else if (!within_slop(tokens, res, c.slop)) {
          continue;
        }
        expected.emplace_back(d, std::bit_cast<uint32_t>(score));
        live += plan.deleted.count(d) == 0;
      }
      // Whether the segment's matching terms were read into memory or left
      // streamed (below 100 documents or not).
      if (!expected.empty()) {
        // Collecting each document's tokens in a set first makes a repeated word count once per
        // document. Only terms of the first pattern are looked at, which is enough to show that
        // both ways were taken.
        std::map<std::string, uint64_t> df;
        for (const Doc& o : plan.docs)
          for (const std::string& t : std::set<std::string>(o[0].begin(), o[0].end())) ++df[t];
        for (const auto& [t, n] : df)
          if (std::regex_match(t, res[0])) (n < 100 ? loaded : streamed) = true;
      }
      // The scorer must agree in documents, their order and the bits of each score. For a pattern
      // without terms it must come back empty, not as an error.
      auto s = (*w)->scorer(reader, 1.0f);
      ASSERT_TRUE(s.has_value()) << s.error().to_string();
      std::vector<std::pair<uint32_t, uint32_t>> got;
      for (uint32_t d = (*s)->doc(); d != kTerminated; d = (*s)->advance())
        got.emplace_back(d, std::bit_cast<uint32_t>((*s)->score()));
      EXPECT_EQ(got, expected) << "segment " << ord;
      matched += expected.size();
    }
    EXPECT_EQ(matched > 0, c.matches) << matched;
    // An error from count() becomes the largest number, which no live count can equal, so it fails
    // the comparison.
    EXPECT_EQ(query.count(searcher).value_or(UINT64_MAX), live);
  }
  // Without these two checks a change in the generated plans could leave one way of reading terms
  // untested while the test still passed.
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(streamed);
}

TEST(RegexPhraseQuery, TwoPositionsOfTenThousandTermsEachExceedTheExpansionLimit) {
  // One document: a0000 … a9999, then b0000 … b9999.
  std::vector<std::string> tokens;
  for (const char* lead : {"a", "b"})
    for (int i = 0; i < 10'000; ++i) {
      // The letter, four digits and the closing zero take six of the eight bytes.
      char word[8];
      std::snprintf(word, sizeof word, "%s%04d", lead, i);
      tokens.push_back(word);
    }
  SegmentPlan plan;
  plan.docs = {Doc{tokens}, Doc{std::vector<std::string>{"a0001", "b0001"}}};
  const Index index = query_testing::build_index({plan});
  const Searcher searcher = query_testing::searcher_of(index);
  const Field body = index.schema().get_field("body").value();
  // Patterns given as plain strings stand at offsets 0, 1 and so on.
  RegexPhraseQuery query(body, std::vector<std::string>{"a[0-9]+", "b[0-9]+"});
  EXPECT_EQ(query.max_expansions(), 16'384u);
  // Building the weight succeeds; the limit shows only when the scorer expands the patterns over
  // the terms of a segment.
  auto w = query.weight(EnableScoring::enabled_from_searcher(searcher));
  ASSERT_TRUE(w.has_value()) << w.error().to_string();
  auto refused = (*w)->scorer(searcher.segment_reader(0), 1.0f);
  ASSERT_FALSE(refused.has_value());
  // The message names the 20,000 terms the phrase needed, not the limit of 16,384 it went past.
  EXPECT_EQ(
      refused.error().to_string(),
      TessivoError::invalid_argument("Phrase query exceeded max expansions 20000").to_string());

  // Allowed that many, the first document matches where a9999 meets b0000
  // and the second as a0001 b0001.
  query.set_max_expansions(20'000);
  EXPECT_EQ(query_testing::matching_docs(query, EnableScoring::disabled_from_schema(index.schema()),
                                         searcher.segment_reader(0)),
            (std::vector<uint32_t>{0, 1}));
}

TEST(RegexPhraseQuery, MoreThan512FrequentTermsFillSeveralGroups) {
  // 120 documents of t000 … t599 then z: 600 terms in every document (one
  // frequency class, so two groups of 512 and 88), and one rare word.
  std::vector<std::string> tokens;
  for (int i = 0; i < 600; ++i) {
    char word[8];
    std::snprintf(word, sizeof word, "t%03d", i);
    tokens.push_back(word);
  }
  tokens.push_back("z");
  SegmentPlan plan;
  // The 120 documents are equal, so all 600 terms share one document count.
  for (int d = 0; d < 120; ++d) plan.docs.push_back(Doc{tokens});
  plan.docs.push_back(Doc{std::vector<std::string>{"z", "t007"}});
  const Index index = query_testing::build_index({plan});
  const Searcher searcher = query_testing::searcher_of(index);
  const Field body = index.schema().get_field("body").value();
  const SegmentReader& reader = searcher.segment_reader(0);
  struct Expected {
    std::vector<std::string> patterns;
    uint32_t per_doc;  // phrase count in each of the 120 documents
  };
  // In t000 … t599 z only t599 stands before z, which gives 1, and 600 terms in a row form 599
  // neighbouring pairs. No t follows z in these documents, which gives 0.
  const Expected cases[] = {
      {{"t[0-9]+", "z"}, 1}, {{"t[0-9]+", "t[0-9]+"}, 599}, {{"z", "t.*"}, 0}};
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.patterns[0] + " " + c.patterns[1]);
    auto w =
        RegexPhraseQuery(body, c.patterns).weight(EnableScoring::enabled_from_searcher(searcher));
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    // The phrase count is read from the concrete weight's own scorer, which can also be null when
    // the segment holds no match. The cast to a reference throws if the weight has another type.
    auto s = dynamic_cast<const RegexPhraseWeight&>(**w).phrase_scorer(reader, 1.0f);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    ASSERT_NE(*s, nullptr);
    std::vector<uint32_t> docs, counts;
    for (uint32_t d = (*s)->doc(); d != kTerminated; d = (*s)->advance()) {
      docs.push_back(d);
      // The count adds up over all terms of a pattern, so it shows whether terms in the second
      // group were left out or counted twice, which the documents alone would not.
      counts.push_back((*s)->phrase_count());
    }
    std::vector<uint32_t> want_docs, want_counts;
    if (c.per_doc > 0) {
      for (uint32_t d = 0; d < 120; ++d) want_docs.push_back(d);
      want_counts.assign(120, c.per_doc);
    } else {
      // The short document was added last, after the 120 long ones, and so has id 120.
      want_docs = {120};  // only the short document has z before a t
      want_counts = {1};
    }
    EXPECT_EQ(docs, want_docs);
    EXPECT_EQ(counts, want_counts);
  }
}

TEST(RegexPhraseQuery, TheWeightRefusesOtherFieldsAndExpressionsThatDoNotCompile) {
  SchemaBuilder b = Schema::builder();
  const Field body = b.add_text_field("body", TOKENIZED_TEXT);
  const Field raw = b.add_text_field("raw", RAW_TEXT);
  const Field size = b.add_field(FieldEntry::new_u64("size", NumericOptions{.indexed = true}));
  std::vector<query_testing::DocSegment> segments(1);
  CompactDoc doc;
  doc.add_text(body, "ab cd");
  segments[0].docs.push_back(std::move(doc));
  const Index index = query_testing::index_of_docs(b.build(), std::move(segments));
  const Searcher searcher = query_testing::searcher_of(index);
  const EnableScoring mode = EnableScoring::enabled_from_searcher(searcher);

  // Both are refused when the weight is made, before a segment is read: "size" is not a text
  // field, and "raw" is one but has no positions, without which a phrase cannot be checked.
  const std::pair<Field, const char*> refused[] = {
      {size, "RegexPhraseQuery can only be used with a field of type text currently, but got U64"},
      {raw, "Applied phrase query on field \"raw\", which does not have positions indexed"}};
  for (const auto& [field, message] : refused) {
    auto w = RegexPhraseQuery(field, std::vector<std::string>{"a.*", "c.*"}).weight(mode);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().to_string(), TessivoError::schema_error(message).to_string());
  }

  // The open parenthesis does not fail at the weight. Expressions are compiled only when a scorer
  // is made for a segment, so that is where the error must come out.
  auto w = RegexPhraseQuery(body, std::vector<std::string>{"a.*", "(c"}).weight(mode);
  ASSERT_TRUE(w.has_value());
  auto bad = (*w)->scorer(searcher.segment_reader(0), 1.0f);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().to_string().find("Invalid regex: "), std::string::npos)
      << bad.error().to_string();

  auto good = RegexPhraseQuery(body, std::vector<std::string>{"a.", "c."}).weight(mode);
  ASSERT_TRUE(good.has_value());
  auto explained = (*good)->explain(searcher.segment_reader(0), 0);
  ASSERT_TRUE(explained.has_value()) << explained.error().to_string();
  EXPECT_EQ(explained->description(), "Phrase Scorer");
  // The segment has one document, so 7 lies past its end. This must give the same error as a
  // document that does not match.
  auto missing = (*good)->explain(searcher.segment_reader(0), 7);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), does_not_match(7).to_string());

  try {
    RegexPhraseQuery one(body, std::vector<std::string>{"a.*"});
    // Reached only if a single pattern was accepted; the constructor must throw before any weight
    // exists.
    ADD_FAILURE() << "no fault";
  } catch (const pw::InternalFault& e) {
    EXPECT_STREQ(e.what(), "A phrase query is required to have strictly more than one term.");
  }
}

// A star becomes ".*", and characters with a meaning in expressions are escaped, so that they
// stand for themselves. A word without either stays as it is.
TEST(RegexPhraseQuery, WildcardWordsBecomeExpressions) {
  const std::pair<const char*, const char*> cases[] = {
      {"ab*c", "ab.*c"}, {"a.b", "a\\.b"}, {"*", ".*"}, {"(x)+", "\\(x\\)\\+"}, {"plain", "plain"}};
  for (const auto& [word, expression] : cases)
    EXPECT_EQ(wildcard_query_to_regex_str(word), expression) << word;
  // The escaped dot matches only a dot.
  auto re = fst::Regex::create(wildcard_query_to_regex_str("a.b*"));
  ASSERT_TRUE(re.has_value());
  // The trailing star takes up "xyz", as the expression has to match the whole word.
  EXPECT_TRUE(re->matches("a.bxyz"));
  EXPECT_FALSE(re->matches("axb"));
}

}  // namespace
}  // namespace tessivo
