/*
 * Runs the n-gram, regex and facet tokenizers over fixed tables and random texts and compares the
 * tokens with expected lists. The run helper drains a stream into Tok values, so one comparison
 * covers text, byte offsets and position together. One n-gram test works out its expectation by
 * brute force instead of from a table, and the refusal cases check the kind and text of the error.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tessivo/tokenizer/facet_tokenizer.h"
#include "tessivo/tokenizer/ngram_tokenizer.h"
#include "tessivo/tokenizer/regex_tokenizer.h"
#include "tessivo/tokenizer/token_stream.h"
#include "tokenizer_test_support.h"

namespace tessivo {
namespace {

using testing::Tok;

template <typename T>
std::vector<Tok> run(T& tokenizer, std::string_view text) {
  // Tok holds its own string, so the collected tokens stay valid while the stream moves on and
  // after it is gone.
  std::vector<Tok> out;
  auto stream = tokenizer.token_stream(text);
  while (stream.advance()) {
    const Token& t = stream.token();
    out.push_back({t.text, t.offset_from, t.offset_to, t.position});
  }
  // An exhausted stream must stay exhausted. Two more calls are made because a stream could end
  // once and then start again.
  EXPECT_FALSE(stream.advance());
  EXPECT_FALSE(stream.advance());
  return out;
}

TEST(TokenizerNgram, DocumentedCases) {
  struct Case {
    size_t min, max;
    bool prefix;
    std::string text;
    std::vector<Tok> expected;
  };
  // The bounds count characters while offsets count bytes: in the 1..1 case with a two-byte
  // character, the second gram spans bytes 1 to 3. Grams come by start and then by length, and all
  // have position 0. A text shorter than min gives no token.
  const Case cases[] = {
      {1,
       2,
       false,
       "abc",
       {{"a", 0, 1, 0}, {"ab", 0, 2, 0}, {"b", 1, 2, 0}, {"bc", 1, 3, 0}, {"c", 2, 3, 0}}},
      {1, 2, true, "abc", {{"a", 0, 1, 0}, {"ab", 0, 2, 0}}},
      {2, 3, false, "a", {}},
      {2, 3, false, "", {}},
      {1, 1, false, "", {}},
      {1, 1, false, "h\xC3\xA9", {{"h", 0, 1, 0}, {"\xC3\xA9", 1, 3, 0}}},
      {2, 2, false, "a b", {{"a ", 0, 2, 0}, {" b", 1, 3, 0}}},
      {1, 3, false, "ab", {{"a", 0, 1, 0}, {"ab", 0, 2, 0}, {"b", 1, 2, 0}}},
  };
  for (const auto& c : cases) {
    auto tokenizer = NgramTokenizer::create(c.min, c.max, c.prefix);
    ASSERT_TRUE(tokenizer.has_value());
    EXPECT_EQ(run(*tokenizer, c.text), c.expected)
        << c.min << ".." << c.max << (c.prefix ? " prefix " : " all ") << c.text;
  }
}

TEST(TokenizerNgram, RefusesBadBounds) {
  struct Case {
    size_t min, max;
    bool prefix;
    std::string text;  // the invalid-argument text; empty: accepted
  };
  const Case cases[] = {
      {0, 3, false, "min_gram must be greater than 0"},
      {0, 0, false, "min_gram must be greater than 0"},
      {0, 0, true, "min_gram must be greater than 0"},  // the zero check comes first
      {4, 3, true, "min_gram must not be greater than max_gram"},
      {2, 1, false, "min_gram must not be greater than max_gram"},
      {3, 3, false, ""},
      {1, 100, true, ""},
  };
  for (const auto& c : cases) {
    auto t = c.prefix ? NgramTokenizer::prefix_only(c.min, c.max)
                      : NgramTokenizer::all_ngrams(c.min, c.max);
    // An accepted case has no error to read, so it must leave the loop before the checks below.
    if (c.text.empty()) {
      EXPECT_TRUE(t.has_value()) << c.min << ".." << c.max;
      continue;
    }
    ASSERT_FALSE(t.has_value()) << c.min << ".." << c.max;
    EXPECT_EQ(t.error().kind(), TessivoError::Kind::InvalidArgument);
    EXPECT_EQ(t.error().text(), c.text);
    EXPECT_EQ(t.error().to_string(), "An invalid argument was passed: '" + c.text + "'");
  }
}

// Against the brute-force definition: for every start character, the grams
// of min..max characters that fit, over random texts of mixed widths.
TEST(TokenizerNgram, MatchesBruteForce) {
  // The entries are 1, 2, 3 and 4 bytes long, so a tokenizer that confuses bytes with characters
  // gives wrong offsets.
  const std::vector<std::string> chars = {
      "a", "b", " ", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
  // The fixed seed repeats the same texts on each run; a failure prints the seed and round to find
  // the case again.
  const uint32_t seed = 99;
  std::mt19937 rng(seed);
  for (int round = 0; round < 400; ++round) {
    // min is 1 to 3 and max is min to min + 2, so the bounds are valid and the result of create
    // can be dereferenced without a check.
    const size_t min = 1 + rng() % 3;
    const size_t max = min + rng() % 3;
    const bool prefix = rng() % 2;
    // Entry i is the byte where character i starts, and the last entry is the text length, so n
    // characters give n + 1 entries. Characters of 1 and 2 bytes give {0, 1, 3}; with bounds 1..2
    // the grams are 0-1, 0-3 and 1-3.
    std::vector<size_t> frontiers = {0};
    std::string text;
    const size_t n = rng() % 8;
    for (size_t i = 0; i < n; ++i) {
      text += chars[rng() % chars.size()];
      frontiers.push_back(text.size());
    }
    std::vector<Tok> expected;
    for (size_t s = 0; s + 1 < frontiers.size(); ++s) {
      if (prefix && s > 0) break;
      // A gram that would run past the last frontier is dropped, not shortened.
      for (size_t len = min; len <= max && s + len < frontiers.size(); ++len)
        expected.push_back({text.substr(frontiers[s], frontiers[s + len] - frontiers[s]),
                            frontiers[s], frontiers[s + len], 0});
    }
    auto tokenizer = *NgramTokenizer::create(min, max, prefix);
    ASSERT_EQ(run(tokenizer, text), expected)
        << "seed " << seed << " round " << round << " " << min << ".." << max;
  }
}

TEST(TokenizerRegex, MatchesInTurn) {
  struct Case {
    std::string pattern;
    std::string text;
    std::vector<Tok> expected;
  };
  // Positions count matches. The search goes on from the end of the last match as if the text
  // began there, so "^[a-z]" matches three times in "abc". With "a|ab" the "a" wins, and the "b"
  // left over matches nothing.
  const Case cases[] = {
      {"[a-z]+", "ab12cd", {{"ab", 0, 2, 0}, {"cd", 4, 6, 1}}},
      {"[a-z]*", "12ab", {}},  // an empty match at the start ends the stream
      {"[a-z]*", "ab12cd", {{"ab", 0, 2, 0}}},
      {"^[a-z]", "abc", {{"a", 0, 1, 0}, {"b", 1, 2, 1}, {"c", 2, 3, 2}}},
      {"a|ab", "ab", {{"a", 0, 1, 0}}},  // leftmost-first
      {"\\pL+", "\xC3\xA9t\xC3\xA9 x", {{"\xC3\xA9t\xC3\xA9", 0, 5, 0}, {"x", 6, 7, 1}}},
      {"[0-9]+", "", {}},
  };
  for (const auto& c : cases) {
    auto tokenizer = RegexTokenizer::create(c.pattern);
    ASSERT_TRUE(tokenizer.has_value()) << c.pattern;
    EXPECT_EQ(run(*tokenizer, c.text), c.expected) << c.pattern << " on " << c.text;
    // A copy shares the compiled expression and runs on its own.
    RegexTokenizer copy = *tokenizer;
    EXPECT_EQ(run(copy, c.text), c.expected);
  }
  // The refusal carries the bad pattern itself as its text.
  for (std::string bad : {"(unclosed", "[z-a]", "a{2,1}", "\\"}) {
    auto refused = RegexTokenizer::create(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().kind(), TessivoError::Kind::InvalidArgument);
    EXPECT_EQ(refused.error().text(), bad);
  }
  TextAnalyzer boxed(*RegexTokenizer::create("[0-9]+"));
  auto stream = boxed.token_stream("a1b22");
  ASSERT_NE(stream.next(), nullptr);
  EXPECT_EQ(stream.token().text, "1");
}

TEST(TokenizerFacet, EmitsEveryAncestorRootFirst) {
  using namespace std::string_literals;
  struct Case {
    std::string encoded;
    std::vector<std::string> expected;
  };
  // The s suffix keeps the zero bytes, where a plain literal would be cut at the first one. Each
  // token is a prefix that ends before a separator or at the end of the text, so "a\0" gives the
  // root, "a" and the full two bytes.
  const Case cases[] = {
      {"", {""}},
      {"a", {"", "a"}},
      {"category\0books\0scifi"s, {"", "category", "category\0books"s, "category\0books\0scifi"s}},
      {"a\0"s, {"", "a", "a\0"s}},
  };
  FacetTokenizer tokenizer;
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    for (const auto& t : run(tokenizer, c.encoded)) {
      EXPECT_EQ(t.position, 0u);
      EXPECT_EQ(t.from, 0u);
      EXPECT_EQ(t.to, 0u);
      texts.push_back(t.text);
    }
    EXPECT_EQ(texts, c.expected);
  }
}

}  // namespace
}  // namespace tessivo
