/*
 * Runs the text analyzers over short texts and compares the tokens they deliver with literal lists
 * or with a small reference model. A token is compared by its text, its byte offsets in the input
 * and its position. Tests that want a whole token list go through run or run_named, which drain a
 * stream with process; the others step a stream by hand to pin what happens between tokens and
 * after the last one. The registry of named analyzers is tested for sharing between copies and for
 * use from several threads.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tessivo/tokenizer/char_run_tokenizer.h"
#include "tessivo/tokenizer/lower_caser.h"
#include "tessivo/tokenizer/raw_tokenizer.h"
#include "tessivo/tokenizer/remove_long_filter.h"
#include "tessivo/tokenizer/token_stream.h"
#include "tessivo/tokenizer/tokenizer_manager.h"
#include "tokenizer_test_support.h"

namespace tessivo {
namespace {

using testing::Tok;

// The analyzer is taken by value, so the caller's own one is not touched. Each token is copied
// into a Tok inside the callback because the stream refills one token object for all of them.
std::vector<Tok> run(TextAnalyzer analyzer, std::string_view text) {
  std::vector<Tok> out;
  auto stream = analyzer.token_stream(text);
  stream.process([&](const Token& t) {
    EXPECT_EQ(t.position_length, 1u);
    out.push_back({t.text, t.offset_from, t.offset_to, t.position});
  });
  return out;
}

// A new manager per call means that registrations made by another test cannot change the result.
std::vector<Tok> run_named(std::string_view name, std::string_view text) {
  auto analyzer = TokenizerManager().get(name);
  EXPECT_TRUE(analyzer.has_value()) << name;
  return run(std::move(*analyzer), text);
}

// The three default analyzers over texts that show their cutting rules.
TEST(TokenizerAnalyzers, DefaultRegistrationsCutAsDocumented) {
  // These two lengths lie on either side of the limit: a token of 39 bytes is kept, one of 40 is
  // dropped.
  const std::string w39(39, 'x');
  const std::string w40(40, 'y');
  struct Case {
    std::string name;
    std::string text;
    std::vector<Tok> expected;
  };
  // Offsets count bytes of the original text, even if lower-casing changes the length: the last
  // Istanbul case spans 0 to 9 although its token has 10 bytes. A dropped long token leaves no gap
  // in the positions, so b after w40 has position 1. The raw analyzer gives one token even for an
  // empty text. Literals are split after some escapes because a following b, c, d or e would be
  // read as another hex digit.
  const Case cases[] = {
      {"raw", "", {{"", 0, 0, 0}}},
      {"raw", "Hello World", {{"Hello World", 0, 11, 0}}},
      {"raw", " ,;! ", {{" ,;! ", 0, 5, 0}}},
      {"default", "Hello, World!", {{"hello", 0, 5, 0}, {"world", 7, 12, 1}}},
      {"default",
       "l'\xC3\xA9t\xC3\xA9 2024",
       {{"l", 0, 1, 0}, {"\xC3\xA9t\xC3\xA9", 2, 7, 1}, {"2024", 8, 12, 2}}},
      {"default", "foo_bar-baz", {{"foo", 0, 3, 0}, {"bar", 4, 7, 1}, {"baz", 8, 11, 2}}},
      {"default", "a " + w39 + " b", {{"a", 0, 1, 0}, {w39, 2, 41, 1}, {"b", 42, 43, 2}}},
      {"default", "a " + w40 + " b", {{"a", 0, 1, 0}, {"b", 43, 44, 2}}},
      // Greek capitals ending in a capital sigma: no final-sigma rule.
      {"default",
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       {{"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", 0, 8, 0}}},
      // Han and kana are letters; an emoji and an ideographic space separate.
      {"default",
       "\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80\xE3\x81\x8B\xE3\x80\x80x",
       {{"\xE4\xB8\xAD\xE6\x96\x87", 0, 6, 0}, {"\xE3\x81\x8B", 10, 13, 1}, {"x", 16, 17, 2}}},
      // Digits of other scripts (Arabic-Indic) and a superscript two (No).
      {"default",
       "\xD9\xA1\xD9\xA2 x\xC2\xB2",
       {{"\xD9\xA1\xD9\xA2", 0, 4, 0}, {"x\xC2\xB2", 5, 8, 1}}},
      // U+0130 lower-cases to i and a combining dot above.
      {"default", "\xC4\xB0STANBUL", {{"i\xCC\x87stanbul", 0, 9, 0}}},
      {"default", " ,;!-_ ", {}},
      {"whitespace",
       "a\xC2\xA0"
       "b c",
       {{"a\xC2\xA0"
         "b",
         0, 4, 0},
        {"c", 5, 6, 1}}},
      {"whitespace",
       "Ab,\tc\x0B"
       "d\r\n\x0C"
       "e",
       {{"Ab,", 0, 3, 0},
        {"c\x0B"
         "d",
         4, 7, 1},
        {"e", 10, 11, 2}}},
      {"whitespace", " \t\r\n\x0C ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_named(c.name, c.text), c.expected) << c.name << " on \"" << c.text << "\"";
  }
}

// The length filter stands before the lower-caser, so the limit applies to the bytes of the input.
// Each U+0130 has 2 bytes there and 3 after lower-casing.
TEST(TokenizerAnalyzers, LongTokenLimitIsMeasuredBeforeLowerCasing) {
  // 20 x U+0130 are 40 bytes: dropped, although they would lower-case to 60.
  std::string dotted;
  for (int i = 0; i < 20; ++i) dotted += "\xC4\xB0";
  EXPECT_TRUE(run_named("default", dotted).empty());
  // 19 of them (38 bytes) are kept and grow to 57 bytes.
  auto kept = run_named("default", dotted.substr(2));
  ASSERT_EQ(kept.size(), 1u);
  // 19 characters of 3 bytes each make 57, well above the limit, and the token still survives.
  EXPECT_EQ(kept[0].text.size(), 57u);
}

TEST(TokenizerAnalyzers, InvalidUtf8NeitherCrashesNorLeavesCharacterBoundaries) {
  const std::string text = "ab\xFF\xC3x\xE4\xB8 cd\xC3";
  auto tokens = run_named("default", text);
  // For the default analyzer malformed bytes act as separators. The bytes at 2 and 3 end ab, so x
  // starts at 4, and the stray byte at 10 is not part of cd.
  std::vector<Tok> expected = {{"ab", 0, 2, 0}, {"x", 4, 5, 1}, {"cd", 8, 10, 2}};
  EXPECT_EQ(tokens, expected);
  auto ws = run_named("whitespace", text);
  // The whitespace analyzer cuts only at the space, so the malformed bytes stay inside its two
  // tokens.
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[1].text, "cd\xC3");
}

TEST(TokenizerAnalyzers, ExhaustedStreamsStayExhausted) {
  for (const char* name : {"raw", "default", "whitespace"}) {
    auto analyzer = *TokenizerManager().get(name);
    auto stream = analyzer.token_stream("one two");
    while (stream.advance()) {
    }
    // The end must be stable: further calls, through advance and next alike, neither restart the
    // text nor return the last token again.
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(stream.advance()) << name;
      EXPECT_EQ(stream.next(), nullptr) << name;
    }
  }
  // A default-constructed analyzer delivers no tokens whatever the text, and process never calls
  // back.
  TextAnalyzer empty;
  auto stream = empty.token_stream("anything at all");
  EXPECT_EQ(stream.next(), nullptr);
  int calls = 0;
  stream.process([&](const Token&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(TokenizerAnalyzers, ProcessDeliversOnlyTheRemainingTokensAndTokensShareStorage) {
  auto analyzer = default_text_analyzer();
  auto stream = analyzer.token_stream("a b c d");
  ASSERT_TRUE(stream.advance());
  // The address is kept on purpose, to show that the next advance overwrites the same object. Code
  // that needs a token for longer has to copy it.
  const Token* first = &stream.token();
  EXPECT_EQ(first->text, "a");
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(first->text, "b");  // the same token, refilled
  std::vector<std::string> rest;
  // The a and b already consumed by advance are not delivered again; process carries on from where
  // the stream stands.
  stream.process([&](const Token& t) { rest.push_back(t.text); });
  EXPECT_EQ(rest, (std::vector<std::string>{"c", "d"}));
}

TEST(TokenizerAnalyzers, TokenMutChangesWhatLaterStagesSee) {
  SimpleTokenizer simple;
  auto stream = simple.token_stream("abc def");
  ASSERT_TRUE(stream.advance());
  // The edit is visible through token() at once, as a filter would make it, but lasts just until
  // the next advance, which fills in the new text and position.
  stream.token_mut().text = "changed";
  EXPECT_EQ(stream.token().text, "changed");
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token().text, "def");
  EXPECT_EQ(stream.token().position, 1u);
}

TEST(TokenizerAnalyzers, CopiesAreIndependent) {
  TextAnalyzer original = default_text_analyzer();
  TextAnalyzer copy = original;
  auto a = original.token_stream("Alpha Beta Gamma");
  ASSERT_TRUE(a.advance());
  // Running the copy in the middle of the original's stream leaves it alone.
  EXPECT_EQ(run(copy, "Alpha Beta Gamma"),
            (std::vector<Tok>{{"alpha", 0, 5, 0}, {"beta", 6, 10, 1}, {"gamma", 11, 16, 2}}));
  // The copy has run over the whole text by now. Had the two shared any tokenizer state, this
  // stream would not continue with its second token.
  ASSERT_TRUE(a.advance());
  EXPECT_EQ(a.token().text, "beta");
  EXPECT_EQ(a.token().position, 1u);
}

TEST(TokenizerAnalyzers, FiltersCanWrapABoxedChain) {
  // A lower-caser around an already type-erased whitespace analyzer.
  TextAnalyzer inner{WhitespaceTokenizer{}};
  // The limit of 4 drops CDEF, which is exactly 4 bytes, so a token must be shorter than the limit
  // to stay. The position of gh is 1, closing the gap.
  TextAnalyzer chain{LowerCaserFilter(RemoveLongFilterWrapper(inner, 4))};
  EXPECT_EQ(run(chain, "AB CDEF GH"), (std::vector<Tok>{{"ab", 0, 2, 0}, {"gh", 8, 10, 2}}));
}

TEST(TokenizerAnalyzers, ManagerLooksUpByExactNameAndSharesRegistrations) {
  TokenizerManager manager;
  // A copied manager refers to the same registrations, so the replacement of default made through
  // manager below is seen through copy.
  TokenizerManager copy = manager;
  EXPECT_FALSE(manager.get("Default").has_value());
  EXPECT_FALSE(manager.get("en_stem").has_value());
  EXPECT_FALSE(TokenizerManager::empty().get("raw").has_value());
  manager.register_analyzer("default", TextAnalyzer(RawTokenizer{}));
  EXPECT_EQ(run(*copy.get("default"), "Hello World"),
            (std::vector<Tok>{{"Hello World", 0, 11, 0}}));
  // Lookups from several threads while one registers.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run. Only thread 0 registers new names; all four look up and run an analyzer meanwhile.
    threads.emplace_back([&manager, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) manager.register_analyzer("x" + std::to_string(i), default_text_analyzer());
        auto a = manager.get("whitespace");
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(run(std::move(*a), "p q").size(), 2u);
      }
    });
  }
  // All threads must be joined before the final lookup, which relies on thread 0 having registered
  // its last name, x199.
  for (auto& th : threads) th.join();
  EXPECT_TRUE(copy.get("x199").has_value());
}

// Model check of the simple tokenizer against a reference that classifies
// characters one by one, over random texts mixing ASCII, accented letters,
// CJK, digits, punctuation and symbols.
TEST(TokenizerAnalyzers, SimpleTokenizerMatchesACharacterByCharacterModel) {
  // Each entry is one character with a flag that tells whether it belongs to a word; the
  // tokenizer's own classification has to agree.
  const std::vector<std::pair<std::string, bool>> alphabet = {
      {"a", true},
      {"Z", true},
      {"7", true},
      {" ", false},
      {"-", false},
      {"_", false},
      {"'", false},
      {"\xC3\xA9", true},           // é
      {"\xE4\xB8\xAD", true},       // 中
      {"\xE2\x82\xAC", false},      // €
      {"\xE3\x80\x80", false},      // ideographic space
      {"\xCE\xA3", true},           // Σ
      {"\xF0\x9F\x98\x80", false},  // emoji
      {"\xE2\x85\xA0", true},       // Ⅰ (Nl)
  };
  const uint32_t seed = 20261217;
  std::mt19937 rng(seed);
  // Texts have 0 to 19 characters, so the empty text occurs as well. The tokenizer runs without
  // filters, which is why the expected tokens keep their case.
  for (int round = 0; round < 300; ++round) {
    std::string text;
    std::vector<Tok> expected;
    std::string cur;
    size_t start = 0;
    const int n = static_cast<int>(rng() % 20);
    for (int i = 0; i < n; ++i) {
      const auto& [s, word] = alphabet[rng() % alphabet.size()];
      if (word) {
        // The text does not contain s yet, so its size is the byte offset at which the new word
        // begins.
        if (cur.empty()) start = text.size();
        cur += s;
      } else if (!cur.empty()) {
        // A separator closes the word, and the text size is still the word's end. For a, é and
        // then a hyphen this gives start 0 and end 3. The number of words so far is the position.
        expected.push_back({cur, start, text.size(), expected.size()});
        cur.clear();
      }
      text += s;
    }
    // A word that reaches the end of the text has no separator to close it.
    if (!cur.empty()) expected.push_back({cur, start, text.size(), expected.size()});
    EXPECT_EQ(run(TextAnalyzer(SimpleTokenizer{}), text), expected)
        << "seed " << seed << " round " << round << " text \"" << text << "\"";
  }
}

}  // namespace
}  // namespace tessivo
