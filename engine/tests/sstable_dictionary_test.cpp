// Opening and reading sorted string tables: footer errors, ordinal and key
// lookups, ranges and automaton streams checked against std::set, and damaged
// blocks reported through the stream's error.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "fst_test_support.h"
#include "sstable_test_support.h"
#include "tessivo/common/writer.h"
#include "tessivo/fst/regex.h"
#include "tessivo/sstable/dictionary.h"
#include "tessivo/sstable/writer.h"

namespace tessivo::sstable {
namespace {

using fst::testing::bytes;
using fst::testing::str;

const auto& table_of = testing::void_table;

template <fst::Automaton A>
std::vector<std::pair<std::string, uint64_t>> drain(Streamer<VoidValueReader, A> s) {
  std::vector<std::pair<std::string, uint64_t>> out;
  while (s.advance()) out.emplace_back(str(s.key()), s.term_ord());
  EXPECT_FALSE(s.error().has_value()) << s.error()->message;
  return out;
}

TEST(SSTableDictionary, OpeningErrors) {
  auto with_version = [](uint32_t v) {
    auto t = table_of({"a"});
    pw::store_le<uint32_t>(t.data() + t.size() - 4, v);
    return t;
  };
  auto with_offset = [](uint64_t o) {
    auto t = table_of({"a"});
    pw::store_le<uint64_t>(t.data() + t.size() - 20, o);
    return t;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  const Case cases[] = {
      {"version 4", with_version(4),
       "Unsupported sstable version, expected one of [2, 3], found 4"},
      {"19 bytes", std::vector<uint8_t>(19, 0), "failed to fill whole buffer"},
      {"index offset past the footer", with_offset(1000), "SSTable corruption"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = VoidDictionary::from_bytes(c.bytes);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, c.message);
  }
}

TEST(SSTableDictionary, EmptyAndOneBlockTables) {
  const auto empty = VoidDictionary::from_bytes(table_of({})).value();
  EXPECT_EQ(empty.num_terms(), 0u);
  std::vector<uint8_t> term;
  EXPECT_FALSE(empty.ord_to_term(0, term).value());
  EXPECT_TRUE(drain(empty.stream({}, {}).value()).empty());

  const auto small = VoidDictionary::from_bytes(table_of({"a", "b", "c", "e"})).value();
  EXPECT_EQ(small.term_ord_or_next(bytes("z")).value(), (TermOrdHit{false, 4}));
  EXPECT_EQ(small.term_ord_or_next(bytes("d")).value(), (TermOrdHit{false, 3}));
  EXPECT_EQ(small.term_ord_or_next(bytes("c")).value(), (TermOrdHit{true, 2}));
  EXPECT_EQ(small.term_ord_or_next(bytes("")).value(), (TermOrdHit{false, 0}));
  const auto pre = VoidDictionary::from_bytes(table_of({"ab", "abc"})).value();
  EXPECT_EQ(pre.term_ord_or_next(bytes("a")).value(), (TermOrdHit{false, 0}));
}

TEST(SSTableDictionary, PrefixRanges) {
  const std::vector<std::string> keys = {
      "a", "ab", "abz", "ac", "a\xff\xff", "a\xff\xff\x01", "b", "\xff\xff", "\xff\xff\x02"};
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end(), [](const std::string& x, const std::string& y) {
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                        [](char p, char q) { return uint8_t(p) < uint8_t(q); });
  });
  const auto d = VoidDictionary::from_bytes(table_of(sorted)).value();
  for (std::string prefix :
       {std::string("ab"), std::string("a\xff\xff"), std::string("\xff\xff"), std::string("")}) {
    std::vector<std::pair<std::string, uint64_t>> want;
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (sorted[i].starts_with(prefix)) want.emplace_back(sorted[i], i);
    }
    EXPECT_EQ(drain(d.prefix_range(bytes(prefix)).value()), want) << prefix;
  }
}

// Tables of several blocks against std::set: ordinals both ways, key
// lookups with their "next" answers, bounded streams and regex streams whose
// ordinals must be the table's own.
TEST(SSTableDictionary, AgreesWithASet) {
  const uint64_t seed = 1113;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 3; ++round) {
    const auto set = fst::testing::random_keys(rng, 800 + 1500 * round);
    const std::vector<std::string> keys(set.begin(), set.end());
    const auto d = VoidDictionary::from_bytes(table_of(keys)).value();
    ASSERT_EQ(d.num_terms(), keys.size());
    std::vector<uint8_t> term;
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(d.ord_to_term(i, term).value());
      ASSERT_EQ(str(term), keys[i]);
      ASSERT_EQ(d.term_ord(bytes(keys[i])).value(), i);
      const std::string probe = keys[i] + "\x01";
      if (!set.contains(probe)) {
        const auto hit = d.term_ord_or_next(bytes(probe)).value();
        ASSERT_FALSE(hit.exact);
        const uint64_t next = std::distance(set.begin(), set.upper_bound(probe));
        if (hit.ord != ~uint64_t{0}) {
          ASSERT_EQ(hit.ord, next) << probe;
        }
      }
    }
    ASSERT_FALSE(d.ord_to_term(keys.size(), term).value());
    const auto regex = fst::Regex::create(".*a.?").value();
    for (int q = 0; q < 40; ++q) {
      std::string lo = keys[rng() % keys.size()], hi = keys[rng() % keys.size()];
      if (hi < lo) std::swap(lo, hi);
      const bool lo_incl = rng() % 2, hi_incl = rng() % 2;
      std::vector<std::pair<std::string, uint64_t>> want, want_re;
      for (size_t i = 0; i < keys.size(); ++i) {
        const auto& k = keys[i];
        if (lo_incl ? k < lo : k <= lo) continue;
        if (hi_incl ? k > hi : k >= hi) continue;
        want.emplace_back(k, i);
        if (regex.matches(k)) want_re.emplace_back(k, i);
      }
      const auto lower =
          lo_incl ? fst::Bound::included(bytes(lo)) : fst::Bound::excluded(bytes(lo));
      const auto upper =
          hi_incl ? fst::Bound::included(bytes(hi)) : fst::Bound::excluded(bytes(hi));
      ASSERT_EQ(drain(d.stream(lower, upper).value()), want) << "query " << q;
      ASSERT_EQ(drain(d.stream(lower, upper, regex).value()), want_re) << "query " << q;
    }
  }
}

TEST(SSTableDictionary, DamagedBlocksEndStreamsWithAnError) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back(fmt::format("key-{:06d}", i * 3));
  const auto good = table_of(keys);
  size_t errors = 0;
  for (size_t at = 0; at < 6000; at += 97) {
    auto damaged = good;
    damaged[at] = 0xEE;
    auto d = VoidDictionary::from_bytes(damaged);
    if (!d) continue;
    auto s = d->stream({}, {});
    if (!s) {
      ++errors;
      continue;
    }
    while (s->advance()) {
    }
    if (s->error()) ++errors;
  }
  EXPECT_GT(errors, 0u);
}

}  // namespace
}  // namespace tessivo::sstable

namespace tessivo::sstable {
namespace {

TEST(SSTableDictionary, OrdinalBoundsAndSortedWalks) {
  const auto d = VoidDictionary::from_bytes(testing::void_table({"a", "b", "c", "e"})).value();
  using K = fst::Bound::Kind;
  using B = VoidDictionary::OrdBound;
  struct Case {
    fst::Bound lower, upper;
    B lo, hi;
  };
  const Case cases[] = {
      {fst::Bound::included(bytes("b")),
       fst::Bound::included(bytes("d")),
       {K::Included, 1},
       {K::Excluded, 3}},
      {fst::Bound::excluded(bytes("b")),
       fst::Bound::excluded(bytes("e")),
       {K::Excluded, 1},
       {K::Excluded, 3}},
      {fst::Bound::excluded(bytes("bb")), fst::Bound::unbounded(), {K::Included, 2}, {}},
  };
  for (const auto& c : cases) {
    const auto got = d.term_bounds_to_ord(c.lower, c.upper).value();
    EXPECT_EQ(got.first, c.lo);
    EXPECT_EQ(got.second, c.hi);
  }

  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back(fmt::format("walk/{:07d}", i * 11));
  const auto big = VoidDictionary::from_bytes(testing::void_table(keys)).value();
  const std::vector<uint64_t> ords = {0, 3, 3, 700, 701, 2500, 4999};
  std::vector<std::string> seen;
  EXPECT_TRUE(
      big.sorted_ords_to_term_cb(ords, [&](std::span<const uint8_t> k) { seen.push_back(str(k)); })
          .value());
  std::vector<std::string> want;
  for (uint64_t o : ords) want.push_back(keys[o]);
  EXPECT_EQ(seen, want);
  const std::vector<uint64_t> past = {1, 5000};
  EXPECT_FALSE(big.sorted_ords_to_term_cb(past, [](std::span<const uint8_t>) {}).value());
  const std::vector<uint64_t> unsorted = {3, 2};
  try {
    (void)big.sorted_ords_to_term_cb(unsorted, [](std::span<const uint8_t>) {});
    ADD_FAILURE() << "unsorted ordinals were accepted";
  } catch (const pw::InternalFault& f) {
    EXPECT_EQ(f.message(), "Ordinals were not sorted: received 2 after 3");
  }
}

}  // namespace
}  // namespace tessivo::sstable
