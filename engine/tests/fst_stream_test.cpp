// FST range streams and automata: the documented edge cases as a table, and a
// model-based comparison with std::set over random bounds, both directions
// and filtering automata.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include <fmt/format.h>

#include "fst_test_support.h"
#include "tessivo/fst/stream.h"

namespace tessivo::fst {
namespace {

using testing::build;
using testing::bytes;
using testing::Pairs;
using testing::str;

// Besides collecting the items, this checks that the stream ended without an error, so it suits
// intact FSTs only.
template <Automaton A>
std::vector<std::pair<std::string, uint64_t>> drain(StreamWithState<A> s) {
  std::vector<std::pair<std::string, uint64_t>> out;
  while (auto item = s.next()) out.emplace_back(str(item->key), item->output);
  EXPECT_FALSE(s.next().has_value()) << "an ended stream must stay ended";
  EXPECT_FALSE(s.error().has_value());
  return out;
}

std::vector<std::string> keys_of(const std::vector<std::pair<std::string, uint64_t>>& items) {
  std::vector<std::string> out;
  for (const auto& [k, v] : items) out.push_back(k);
  return out;
}

// Accepts keys whose byte sum is divisible by 3.
struct SumMod3 {
  using State = uint8_t;
  State start() const { return 0; }
  bool is_match(State s) const { return s == 0; }
  // No state is dead: from any remainder some further byte leads back to 0, so nothing may be
  // pruned.
  bool can_match(State) const { return true; }
  // The sum is computed as int, at most 2 + 255 for a state below 3, so it can't wrap before the
  // remainder is taken.
  State accept(State s, uint8_t b) const { return uint8_t((s + b) % 3); }
  // The model's answer, worked out on the whole key without the state machine. Reading chars as
  // unsigned keeps bytes from 0x80 up from counting as negative.
  static bool matches(const std::string& k) {
    unsigned sum = 0;
    for (unsigned char c : k) sum += c;
    return sum % 3 == 0;
  }
};

// Accepts keys that start with a fixed prefix; prunes every other subtree.
struct StartsWith {
  std::string prefix;
  using State = int;  // bytes of the prefix matched, or -1 when dead
  State start() const { return 0; }
  // An empty prefix makes the start state a match, so the empty key is accepted too.
  bool is_match(State s) const { return s == int(prefix.size()); }
  bool can_match(State s) const { return s >= 0; }
  // With prefix "ab", the key "abc" takes the states 0, 1, 2, 2, while "b" goes straight to -1.
  State accept(State s, uint8_t b) const {
    if (s < 0) return -1;
    // A full match is kept whatever follows. This test also has to come before the next line,
    // which would otherwise index past the prefix.
    if (s == int(prefix.size())) return s;
    // The cast matters where char is signed: a prefix byte 0xFF would otherwise compare as -1 and
    // never equal b.
    return uint8_t(prefix[s]) == b ? s + 1 : -1;
  }
  bool matches(const std::string& k) const { return k.starts_with(prefix); }
};

// A bound left empty leaves that side of the range open.
struct Range {
  std::optional<std::pair<bool, std::string>> lo;  // (inclusive, key)
  std::optional<std::pair<bool, std::string>> hi;
  bool descending = false;
};

// The builder's methods are called on an rvalue, so each step moves the builder in and assigns the
// result back. The default argument can't deduce A, so calls that omit the automaton have to name
// its type.
template <Automaton A>
StreamWithState<A> open(const Fst& fst, const Range& r, A aut = A{}) {
  StreamBuilder<A> b(fst, std::move(aut));
  auto moved = std::move(b);
  if (r.lo)
    moved = r.lo->first ? std::move(moved).ge(r.lo->second) : std::move(moved).gt(r.lo->second);
  if (r.hi)
    moved = r.hi->first ? std::move(moved).le(r.hi->second) : std::move(moved).lt(r.hi->second);
  if (r.descending) moved = std::move(moved).descending();
  return std::move(moved).into_stream();
}

// The model's version of the bounds, written without the stream code. Keys compare as unsigned
// bytes, the order the streams are expected to follow.
bool in_range(const Range& r, const std::string& k) {
  auto less = [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return uint8_t(x) < uint8_t(y); });
  };
  // An inclusive bound rejects k < lo, an exclusive one k <= lo. For an exclusive "ab", the key
  // "ab" is rejected because "ab" is not less than itself, while "abd" passes.
  if (r.lo && (r.lo->first ? less(k, r.lo->second) : !less(r.lo->second, k))) return false;
  if (r.hi && (r.hi->first ? less(r.hi->second, k) : !less(k, r.hi->second))) return false;
  return true;
}

TEST(FstStream, EdgeCases) {
  const Fst abc = build({{"abc", 0}, {"ac", 1}});
  const Fst words = build({{"", 0}, {"a", 1}, {"ab", 2}, {"abd", 3}, {"b", 4}});
  const Fst empty_only = build({{"", 0}});
  const Fst none = build({});
  struct Case {
    const char* name;
    const Fst& fst;
    Range range;
    std::vector<std::string> want;
  };
  using B = std::pair<bool, std::string>;
  // The first cases use bounds that are not keys, so the seek has to land on the next greater key:
  // from "abz" that is "ac", in another branch. The bounds at the empty key matter because that
  // key sorts before all others.
  const Case cases[] = {
      {"ge abz walks past a failed last byte", abc, {B{true, "abz"}, {}}, {"ac"}},
      {"ge abb", abc, {B{true, "abb"}, {}}, {"abc", "ac"}},
      {"ge a prefix that is no key", abc, {B{true, "ab"}, {}}, {"abc", "ac"}},
      {"ge beyond every key", abc, {B{true, "b"}, {}}, {}},
      {"ge a key yields it", words, {B{true, "ab"}, {}}, {"ab", "abd", "b"}},
      {"gt a key skips it", words, {B{false, "ab"}, {}}, {"abd", "b"}},
      {"gt the empty key", words, {B{false, ""}, {}}, {"a", "ab", "abd", "b"}},
      {"lt the empty key", words, {{}, B{false, ""}}, {}},
      {"le the empty key", words, {{}, B{true, ""}}, {""}},
      {"le stops at the bound", words, {{}, B{true, "ab"}}, {"", "a", "ab"}},
      {"lt stops before", words, {{}, B{false, "ab"}}, {"", "a"}},
      {"lower above upper", words, {B{true, "b"}, B{true, "a"}}, {}},
      {"descending", words, {{}, {}, true}, {"b", "abd", "ab", "a", ""}},
      {"descending le", words, {{}, B{true, "ab"}, true}, {"ab", "a", ""}},
      {"descending lt", words, {{}, B{false, "ab"}, true}, {"a", ""}},
      {"descending gt", words, {B{false, "a"}, {}, true}, {"b", "abd", "ab"}},
      {"descending range", words, {B{true, "a"}, B{false, "b"}, true}, {"abd", "ab", "a"}},
      {"only the empty key", empty_only, {}, {""}},
      {"only the empty key, gt", empty_only, {B{false, ""}, {}}, {}},
      {"no keys", none, {}, {}},
      {"no keys descending", none, {{}, {}, true}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys_of(drain(open<AlwaysMatch>(c.fst, c.range))), c.want);
  }
}

TEST(FstStream, AutomatonPrunesAndGuardsTheEmptyKey) {
  const Fst fst = build({{"", 0}, {"ab", 1}, {"abc", 2}, {"b", 3}});
  // The empty key is in the FST but doesn't start with "ab", so the stream must ask the automaton
  // about it as well before yielding it.
  EXPECT_EQ(keys_of(drain(open(fst, {}, StartsWith{"ab"}))),
            (std::vector<std::string>{"ab", "abc"}));
  EXPECT_EQ(keys_of(drain(open(fst, {}, StartsWith{"zz"}))), std::vector<std::string>{});
  EXPECT_EQ(keys_of(drain(open(fst, {}, StartsWith{""}))),
            (std::vector<std::string>{"", "ab", "abc", "b"}));
}

TEST(FstStream, DamagedNodeEndsWithAnError) {
  Pairs pairs;
  // Zero padding keeps the keys in byte order as the numbers grow, from k0000 to k2587.
  for (int i = 0; i < 200; ++i) pairs.emplace_back(fmt::format("k{:04d}", i * 13), i);
  auto good = testing::build_bytes(pairs);
  // Point every transition of some node far below the FST: flip the bytes
  // just above the header one at a time until a stream reports damage.
  bool saw_error = false;
  // Written as a sum because good.size() - 16 would wrap around for a buffer shorter than 16
  // bytes, such as the empty one build_bytes returns on failure.
  for (size_t at = 16; at + 16 < good.size() && !saw_error; ++at) {
    // Each try starts from the good bytes, so just one byte is overwritten at a time.
    auto damaged = good;
    damaged[at] = 0xFF;
    auto fst = Fst::from_vector(damaged);
    // Some changes may already be refused on opening; those say nothing about streams and are
    // passed over.
    if (!fst) continue;
    StreamWithState<AlwaysMatch> s = StreamBuilder<>(*fst).into_stream();
    // The items themselves are ignored, as a changed byte may alter keys or outputs without any
    // damage being noticed. Only the way the stream ends counts.
    while (s.next()) {
    }
    saw_error = s.error().has_value();
    if (saw_error) {
      EXPECT_EQ(s.error()->fst.kind, FstError::Kind::DamagedNode);
    }
  }
  EXPECT_TRUE(saw_error);
}

// Random key sets (empty key, 0x00/0xFF bytes, long shared prefixes) and
// random bounds: ascending and descending streams, with and without a
// filtering automaton, must yield exactly what std::set says, each with the
// same output as an exact lookup.
TEST(FstStream, AgreesWithASetOverRandomRanges) {
  const uint64_t seed = 20261217;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 6; ++round) {
    const auto keys = testing::random_keys(rng, 400 + round * 200);
    Pairs pairs;
    // The size is read before the pair is added, so each key's output is its rank: 0, 1, 2 and so
    // on. The expected lists below rely on this when they use i as the output.
    for (const auto& k : keys) pairs.emplace_back(k, pairs.size());
    const Fst fst = build(pairs);
    std::vector<std::string> sorted(keys.begin(), keys.end());
    // Picks evenly between no bound, an existing key, a shortened key and a lengthened key, so
    // bounds fall both on keys and between them.
    auto random_bound = [&]() -> std::optional<std::pair<bool, std::string>> {
      switch (rng() % 4) {
        case 0:
          return std::nullopt;
        case 1:
          return std::pair{bool(rng() % 2), sorted[rng() % sorted.size()]};
        case 2: {
          std::string k = sorted[rng() % sorted.size()];
          // Keeps half of the key, or one byte more: a key of 5 bytes is cut to 2 or 3. An empty
          // key may instead grow to a single zero byte.
          k.resize(k.size() / 2 + rng() % 2);
          return std::pair{bool(rng() % 2), k};
        }
        default: {
          std::string k = sorted[rng() % sorted.size()];
          // One added byte gives a bound that sorts after the chosen key and before any greater
          // key that doesn't begin with it.
          k.push_back(char(rng()));
          return std::pair{bool(rng() % 2), k};
        }
      }
    };
    for (int q = 0; q < 150; ++q) {
      // The bounds are drawn independently, so the lower one may lie above the upper one; both the
      // model and the stream must then yield nothing.
      Range r{random_bound(), random_bound(), bool(rng() % 2)};
      std::vector<std::pair<std::string, uint64_t>> want_all, want_mod, want_prefix;
      // The prefix comes from a real key, so it matches something in the set. If the empty key is
      // picked, the prefix is empty and accepts every key.
      const StartsWith prefix{sorted[rng() % sorted.size()].substr(0, 1 + rng() % 3)};
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (!in_range(r, sorted[i])) continue;
        want_all.emplace_back(sorted[i], i);
        if (SumMod3::matches(sorted[i])) want_mod.emplace_back(sorted[i], i);
        if (prefix.matches(sorted[i])) want_prefix.emplace_back(sorted[i], i);
      }
      // The lists are built in ascending order, so a descending query expects the same items
      // reversed.
      if (r.descending) {
        std::reverse(want_all.begin(), want_all.end());
        std::reverse(want_mod.begin(), want_mod.end());
        std::reverse(want_prefix.begin(), want_prefix.end());
      }
      // Comparing pairs checks the outputs along with the keys, so a right key with a wrong value
      // fails too.
      ASSERT_EQ(drain(open<AlwaysMatch>(fst, r)), want_all) << "round " << round << " query " << q;
      ASSERT_EQ(drain(open<SumMod3>(fst, r)), want_mod) << "round " << round << " query " << q;
      ASSERT_EQ(drain(open(fst, r, prefix)), want_prefix) << "round " << round << " query " << q;
    }
  }
}

}  // namespace
}  // namespace tessivo::fst
