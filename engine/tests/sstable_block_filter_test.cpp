// The block filter of automaton streams: it must never reject a block whose
// key interval holds an accepted key (checked against every short key over
// a small alphabet), and it should reject the intervals that plainly hold
// none.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fst_test_support.h"
#include "tessivo/fst/regex.h"
#include "tessivo/sstable/block_filter.h"

namespace tessivo::sstable {
namespace {

using fst::testing::bytes;

bool below(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return uint8_t(x) < uint8_t(y); });
}

bool filter(const std::optional<std::string>& start, const std::string& end, const fst::Regex& re) {
  std::optional<std::span<const uint8_t>> s;
  if (start) s = bytes(*start);
  return can_block_match_automaton(s, bytes(end), re);
}

TEST(SSTableBlockFilter, NamedIntervals) {
  struct Case {
    const char* pattern;
    std::optional<std::string> start;
    std::string end;
    bool may_match;
  };
  const Case cases[] = {
      // The first block holds the empty key when the automaton accepts it.
      {"a*", std::nullopt, "", true},
      {"a+", std::nullopt, "", false},
      // start >= end: no key can lie between them.
      {"a.*", std::string("b"), "b", false},
      {"a.*", std::string("c"), "b", false},
      {"x.*", std::string("a"), "b", false},
      {"x.*", std::string("a"), "y", true},       // a byte strictly between
      {"abc", std::string("ab"), "abd", true},    // start is a prefix of end
      {"abc", std::string("abc"), "abd", false},  // only start itself matches
      {"abcd", std::string("abc"), "abd", true},  // extends start
      {"abd", std::string("abc"), "abd", true},   // end itself
      {"abe", std::string("abc"), "abd", false},  // above end
      {"ab", std::string("aa"), "ac", true},      // a prefix of end
      {"a", std::string(""), "b", true},
      {"b.*", std::string("a\xff\xff"), "b", true},
      {"c.*", std::string("a\xff\xff"), "b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.pattern << " (" << (c.start ? *c.start : "none") << ", " << c.end << "]");
    EXPECT_EQ(filter(c.start, c.end, fst::Regex::create(c.pattern).value()), c.may_match);
  }
}

// Every key of up to four bytes over {00, a, b, FF}: whenever one of them in
// (start, end] matches, the filter must say yes.
TEST(SSTableBlockFilter, NeverRejectsABlockWithAMatch) {
  const std::string alphabet = std::string("\x00", 1) + "ab\xff";
  std::vector<std::string> keys = {""};
  for (size_t from = 0, len = 1; len <= 4; ++len) {
    const size_t to = keys.size();
    for (size_t i = from; i < to; ++i) {
      for (char c : alphabet) keys.push_back(keys[i] + c);
    }
    from = to;
  }
  std::sort(keys.begin(), keys.end(), below);
  const char* patterns[] = {"a.*", "b", "ab?", ".*b", "(a|b)+", "", "[^a]*", "ba.a", "a*b*"};
  const uint64_t seed = 9041;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  size_t yes = 0, no = 0;
  for (const char* p : patterns) {
    const auto re = fst::Regex::create(p).value();
    for (int round = 0; round < 300; ++round) {
      size_t i = rng() % keys.size(), j = rng() % keys.size();
      if (i > j) std::swap(i, j);
      const bool first_block = rng() % 8 == 0;
      std::optional<std::string> start;
      if (!first_block) start = keys[i];
      bool any = false;
      for (size_t k = first_block ? 0 : i + 1; k <= j && !any; ++k) any = re.matches(keys[k]);
      const bool got = filter(start, keys[j], re);
      ASSERT_TRUE(got || !any) << "pattern " << p << " interval (" << (start ? *start : "none")
                               << ", " << keys[j] << "]";
      (got ? yes : no) += 1;
    }
  }
  // The filter must also prune: a filter that always says yes passes the
  // check above.
  EXPECT_GT(no, 300u);
  EXPECT_GT(yes, 300u);
}

}  // namespace
}  // namespace tessivo::sstable
