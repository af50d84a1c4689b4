// The regular-expression automaton: whole-key matching over a table of
// patterns, the refused constructs and limits with their exact texts, the
// UTF-8 range splitter against a brute-force encoder, and filtering of FST
// streams.
#include <gtest/gtest.h>

#include <random>

#include "fst/regex_syntax.h"
#include "fst_test_support.h"
#include "tessivo/fst/regex.h"
#include "tessivo/fst/stream.h"

namespace tessivo::fst {
namespace {

using testing::build;
using testing::Pairs;
using testing::str;

// Compiles patterns with Regex::create or with_size_limit and checks the result in three ways:
// against tables of keys and error texts, against a small backtracking matcher on random patterns,
// and as a filter over an FST's stream in both directions. The UTF-8 splitter that turns a range
// of scalar values into byte ranges is tested by itself, with a plain encoder as the reference.
// Random tests use fixed seeds and put them in the trace, so a failure can be repeated.
TEST(FstRegex, MatchesWholeKeys) {
  struct Case {
    const char* pattern;
    std::vector<std::string> yes;
    std::vector<std::string> no;
  };
  // Some keys are split into two literals because a hex escape takes in every hex digit that
  // follows: without the split, the c after \xa9 would become part of the escape. The dot stands
  // for one whole scalar value, not one byte, so a.c takes the two-byte \xc3\xa9 once but not
  // twice, and it takes a newline only under (?s).
  const Case cases[] = {
      {"ab", {"ab"}, {"abc", "xab", "a", ""}},
      {"a.c",
       {"abc",
        "a\xc3\xa9"
        "c",
        "a\xe4\xb8\xad"
        "c"},
       {"ac", "a\nc",
        "a\xc3\xa9\xc3\xa9"
        "c"}},
      {"(?s)a.c", {"a\nc"}, {"ac"}},
      {"a|bc|", {"a", "bc", ""}, {"b", "abc"}},
      {"(ab)+", {"ab", "abab"}, {"", "aba"}},
      {"x{2,3}", {"xx", "xxx"}, {"x", "xxxx"}},
      {"x{2}", {"xx"}, {"x", "xxx"}},
      {"x{2,}", {"xx", "xxxxxxx"}, {"x"}},
      {"colou?r", {"color", "colour"}, {"colouur"}},
      {"[a-c]+z", {"abcz", "az"}, {"z", "adz"}},
      {"[^a-c]", {"d", "\xe4\xb8\xad", "\n"}, {"a", "", "dd"}},
      {"\\d+", {"0123", "\xd9\xa3"}, {"a", ""}},
      {"\\w+", {"abc_9", "\xc3\xa9t\xc3\xa9"}, {"a b"}},
      {"\\s", {" ", "\t"}, {"a"}},
      {"\\p{Greek}+", {"\xce\xb1\xce\xb2"}, {"ab"}},
      {"\\PL", {"1", "-"}, {"a"}},
      {"[[:digit:]x]+", {"1x2"}, {"y"}},
      {"(?i)straße", {"STRAẞE", "Straße"}, {"STRASSE", "strasse"}},
      {"(?i)abc", {"AbC", "abc"}, {"abd"}},
      {"a(?i:b)c", {"aBc"}, {"ABc"}},
      {"\\x41\\u{1F600}", {"A\xf0\x9f\x98\x80"}, {"A"}},
      {"\\.\\*", {".*"}, {"ab"}},
      {"[\\x{10000}-\\x{10FFFF}]", {"\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf"}, {"\xef\xbf\xbf"}},
      {"(?x) a b # spaced\n c", {"abc"}, {"a b c"}},
      {"[^\\x00-\\x{10FFFF}]", {}, {"", "a", "\xe4\xb8\xad"}},
      {"a[^\\x00-\\x{10FFFF}]b", {}, {"ab"}},
      {"", {""}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = Regex::create(c.pattern);
    ASSERT_TRUE(re.has_value()) << re.error().to_string();
    for (const auto& k : c.yes) EXPECT_TRUE(re->matches(k)) << k;
    for (const auto& k : c.no) EXPECT_FALSE(re->matches(k)) << k;
  }
}

TEST(FstRegex, RefusesWhatItCannotCompile) {
  struct Case {
    const char* pattern;
    size_t size_limit;
    RegexError::Kind kind;
    std::string text;
  };
  // Two limits are told apart by kind. (a|b)*a(a|b){12} is short, but a DFA for it must remember
  // which of the last 13 letters were a, which needs 2^13 = 8192 states and so passes 1000. The
  // cases with 10 bytes and with \w{1000} run into the byte limit instead.
  const Case cases[] = {
      {"a+?", Regex::kDefaultSizeLimit, RegexError::Kind::LazyRepetition,
       "Lazy reptition operators such as '+?' are not allowed."},
      {"x{1,3}?", Regex::kDefaultSizeLimit, RegexError::Kind::LazyRepetition,
       "Lazy reptition operators such as '+?' are not allowed."},
      {"\\b", Regex::kDefaultSizeLimit, RegexError::Kind::EmptyMatch,
       "Empty match operators are not allowed (hopefully temporary)."},
      {"^a", Regex::kDefaultSizeLimit, RegexError::Kind::EmptyMatch,
       "Empty match operators are not allowed (hopefully temporary)."},
      {"a$", Regex::kDefaultSizeLimit, RegexError::Kind::EmptyMatch,
       "Empty match operators are not allowed (hopefully temporary)."},
      {"(?-u)[a]", Regex::kDefaultSizeLimit, RegexError::Kind::ByteClass,
       "Byte literals are not allowed."},
      {"(?-u:.)", Regex::kDefaultSizeLimit, RegexError::Kind::ByteClass,
       "Byte literals are not allowed."},
      {"(a|b)*a(a|b){12}", Regex::kDefaultSizeLimit, RegexError::Kind::SizeLimitStates,
       "Compiled regex exceeds size limit of 1000 states"},
      {"a", 10, RegexError::Kind::SizeLimitBytes, "Compiled regex exceeds size limit of 10 bytes"},
      {"\\w{1000}", Regex::kDefaultSizeLimit, RegexError::Kind::SizeLimitBytes,
       "Compiled regex exceeds size limit of 10485760 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = Regex::with_size_limit(c.size_limit, c.pattern);
    ASSERT_FALSE(re.has_value());
    EXPECT_EQ(re.error().kind, c.kind);
    EXPECT_EQ(re.error().to_string(), c.text);
  }
  // For syntax errors only the kind is fixed; the text may change as long as it isn't empty.
  for (const char* bad : {"(", "a)", "[a", "*a", "x{3,1}", "\\", "\\q", "\\p{NoSuchClass}"}) {
    auto re = Regex::create(bad);
    ASSERT_FALSE(re.has_value()) << bad;
    EXPECT_EQ(re.error().kind, RegexError::Kind::Parse) << bad;
    EXPECT_FALSE(re.error().to_string().empty());
  }
}

// Every scalar value must fall into exactly one sequence, and the sequence
// must accept exactly its UTF-8 bytes; checked against a direct encoder over
// random ranges and the edges of every length class.
TEST(FstRegex, Utf8SequencesCoverExactlyTheRange) {
  // Encodes by length class: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. It doesn't check
  // for surrogates or values above 0x10FFFF, so the caller has to skip those first.
  auto encode = [](uint32_t c) {
    std::string out;
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out += {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      out += {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
    } else {
      out += {char(0xF0 | (c >> 18)), char(0x80 | ((c >> 12) & 0x3F)),
              char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
    }
    return out;
  };
  auto matches = [](const regex_syntax::Utf8Sequence& seq, const std::string& bytes) {
    // Comparing lengths first also keeps the index below inside both sequences.
    if (seq.size() != bytes.size()) return false;
    for (size_t i = 0; i < seq.size(); ++i) {
      // Without the cast, a signed char would make bytes from 0x80 up negative, and they would
      // fall below every range.
      const uint8_t b = uint8_t(bytes[i]);
      if (b < seq[i].first || b > seq[i].second) return false;
    }
    return true;
  };
  const uint64_t seed = 4242;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  // The pairs straddle the steps from one to two, two to three and three to four bytes, and the
  // surrogate gap. 0xD800 to 0xDFFF holds nothing but surrogates, so no probe may hit a sequence
  // made for it.
  std::vector<std::pair<uint32_t, uint32_t>> ranges = {
      {0, 0x10FFFF},     {0x7F, 0x80},     {0x7FF, 0x800}, {0xD7FF, 0xE000},
      {0xFFFF, 0x10000}, {0xD800, 0xDFFF}, {0x61, 0x61}};
  for (int i = 0; i < 40; ++i) {
    uint32_t a = rng() % 0x110000, b = rng() % 0x110000;
    if (i % 2) b = a + rng() % 3000 > 0x10FFFF ? 0x10FFFF : a + rng() % 3000;
    // Even rounds draw both ends independently, so they may come in either order.
    ranges.emplace_back(std::min(a, b), std::max(a, b));
  }
  for (const auto& [lo, hi] : ranges) {
    SCOPED_TRACE(::testing::Message() << std::hex << lo << "-" << hi);
    const auto seqs = regex_syntax::utf8_sequences(lo, hi);
    // Probe every value near the ends and a sample inside.
    std::vector<uint32_t> probes;
    // A last byte has 64 values, so 300 steps each way cross several of its blocks. The guards
    // stop the unsigned subtraction from wrapping below zero; values too high are dropped in the
    // probe loop.
    for (uint32_t d = 0; d < 300; ++d) {
      if (lo >= d) probes.push_back(lo - d);
      probes.push_back(lo + d);
      if (hi >= d) probes.push_back(hi - d);
      probes.push_back(hi + d);
    }
    for (int k = 0; k < 300; ++k) probes.push_back(uint32_t(rng() % 0x110000));
    for (uint32_t c : probes) {
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) continue;
      const std::string bytes = encode(c);
      size_t hits = 0;
      // Counting hits, where a plain yes or no would do for coverage, also catches overlapping
      // sequences: a value taken by two of them gives 2 and fails.
      for (const auto& s : seqs) hits += matches(s, bytes);
      ASSERT_EQ(hits, (c >= lo && c <= hi) ? 1u : 0u) << std::hex << c;
    }
  }
}

TEST(FstRegex, FiltersFstStreams) {
  const Fst fst = build({{"", 0}, {"ab", 1}, {"abc", 2}, {"b", 3}, {"xab", 4}});
  // Drains the stream into a vector, so each comparison checks the order and the outputs along
  // with the keys.
  auto keys = [&](const char* pattern, bool descending) {
    auto re = Regex::create(pattern).value();
    StreamBuilder<Regex> b(fst, re);
    auto s = descending ? std::move(b).descending().into_stream() : std::move(b).into_stream();
    std::vector<std::pair<std::string, uint64_t>> out;
    while (auto item = s.next()) out.emplace_back(str(item->key), item->output);
    return out;
  };
  EXPECT_EQ(keys("ab", false), (Pairs{{"ab", 1}}));
  // The pattern also accepts a, but the FST doesn't hold it, so only three keys come out. In
  // descending order the empty key comes last.
  EXPECT_EQ(keys("a?b?", false), (Pairs{{"", 0}, {"ab", 1}, {"b", 3}}));
  EXPECT_EQ(keys("a?b?", true), (Pairs{{"b", 3}, {"ab", 1}, {"", 0}}));
  EXPECT_EQ(keys(".*b.*", false), (Pairs{{"ab", 1}, {"abc", 2}, {"b", 3}, {"xab", 4}}));
  EXPECT_EQ(keys("z.*", false), Pairs{});
}

// Random keys and patterns over a small alphabet: the DFA must agree with a
// brute-force backtracking matcher of the same tiny pattern language.
TEST(FstRegex, AgreesWithBacktrackingOnRandomPatterns) {
  // Patterns: sequences of atoms from {a, b, .} with an optional * or ?.
  struct Atom {
    char c;
    char q;  // 0, '*' or '?'
  };
  // The lambda gets itself as an argument in order to recurse; i is the next atom and j the next
  // byte of the key.
  auto match_here = [](auto&& self, const std::vector<Atom>& p, size_t i, const std::string& s,
                       size_t j) -> bool {
    // Success needs the key used up as well, which makes this a whole-key match like
    // Regex::matches.
    if (i == p.size()) return j == s.size();
    const Atom& a = p[i];
    auto ok = [&](size_t at) { return at < s.size() && (a.c == '.' || s[at] == a.c); };
    if (a.q == 0) return ok(j) && self(self, p, i + 1, s, j + 1);
    if (a.q == '?') return (ok(j) && self(self, p, i + 1, s, j + 1)) || self(self, p, i + 1, s, j);
    // Tries the rest of the pattern before taking another byte, so zero repeats count too. For a*b
    // on aab, the rest fails at k = 0 and 1 and matches at 2. The loop ends at the latest at the
    // end of the key, where ok is false.
    for (size_t k = j;; ++k) {
      if (self(self, p, i + 1, s, k)) return true;
      if (!ok(k)) return false;
    }
  };
  const uint64_t seed = 99;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 200; ++round) {
    std::vector<Atom> atoms(1 + rng() % 5);
    std::string pattern;
    for (auto& a : atoms) {
      a.c = "ab."[rng() % 3];
      // Index 0 picks the null character, meaning no operator. An atom gets at most one operator,
      // so a lazy form such as *? can't arise and create must accept every pattern.
      a.q = "\0*?"[rng() % 3];
      pattern += a.c;
      if (a.q) pattern += a.q;
    }
    auto re = Regex::create(pattern).value();
    for (int k = 0; k < 50; ++k) {
      std::string s;
      // Keys have 0 to 6 letters; c is in no pattern as a letter, so only the dot can match it.
      for (size_t n = rng() % 7; n > 0; --n) s += "abc"[rng() % 3];
      ASSERT_EQ(re.matches(s), match_here(match_here, atoms, 0, s, 0))
          << "pattern " << pattern << " key " << s;
    }
  }
}

TEST(FstRegex, DebugOutputListsInstructionsAndStates) {
  const auto re = Regex::create("ab").value();
  const std::string d = re.debug_string();
  EXPECT_TRUE(d.starts_with("Regex(\"ab\")\n")) << d;
  // Bytes are printed in hex: 61 is a in an instruction, and 62 below is b on a state's
  // transition.
  EXPECT_NE(d.find("RANGE 61-61"), std::string::npos) << d;
  EXPECT_NE(d.find("------------"), std::string::npos) << d;
  EXPECT_NE(d.find("62 => "), std::string::npos) << d;
}

}  // namespace
}  // namespace tessivo::fst
