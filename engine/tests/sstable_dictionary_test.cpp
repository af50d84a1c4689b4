// Opening and reading sorted string tables: footer errors, ordinal and key
// lookups, ranges and automaton streams checked against std::set, and damaged
// blocks reported through the stream's error.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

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

// The footer's index-length word (the FST length) sits 28 bytes from the end.
// A many-block table whose word was cleared must not open as a one-block table
// that answers wrongly past its first block.
TEST(SSTableDictionary, ClearedIndexLengthIsCorruption) {
  std::vector<std::string> many_keys;
  for (int i = 0; i < 90000; ++i) many_keys.push_back(fmt::format("term{:07d}", i));
  const std::vector<std::string> few_keys = {"ant", "bee", "cat"};
  const auto many = table_of(many_keys);
  const auto few = table_of(few_keys);
  ASSERT_NE(pw::load_le<uint64_t>(many.data() + many.size() - 28), 0u);
  ASSERT_EQ(pw::load_le<uint64_t>(few.data() + few.size() - 28), 0u);

  const std::pair<const std::vector<std::string>*, const std::vector<uint8_t>*> intact[] = {
      {&many_keys, &many}, {&few_keys, &few}};
  for (const auto& [keys, table] : intact) {
    const auto d = VoidDictionary::from_bytes(*table).value();
    ASSERT_EQ(d.num_terms(), keys->size());
    // Every key is found; a key just above one reports the next ordinal.
    for (size_t ord = 0; ord < keys->size(); ++ord) {
      ASSERT_EQ(d.term_ord(bytes((*keys)[ord])).value(), std::optional<uint64_t>(ord)) << ord;
      if (ord % 5 == 0 && ord + 1 < keys->size())
        ASSERT_EQ(d.term_ord_or_next(bytes((*keys)[ord] + "!")).value(),
                  (TermOrdHit{false, ord + 1}));
    }
  }

  auto cleared = many;
  pw::store_le<uint64_t>(cleared.data() + cleared.size() - 28, 0);
  // The same with the index bytes gone too, footer rewritten: only blocks remain.
  const size_t index_offset = size_t(pw::load_le<uint64_t>(many.data() + many.size() - 20));
  std::vector<uint8_t> blocks_only(many.begin(), many.begin() + index_offset);
  blocks_only.resize(index_offset + 8, 0);
  blocks_only.insert(blocks_only.end(), many.end() - 20, many.end());
  for (const std::vector<uint8_t>* damaged : {&cleared, &blocks_only}) {
    auto d = VoidDictionary::from_bytes(*damaged);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, "SSTable corruption");
  }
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

// Checks a table of the given keys (sorted, distinct) against the key list:
// ordinals both ways, key lookups with their "next" answers, bounded streams,
// and automaton streams whose ordinals must be the table's own although
// they skip blocks.
void expect_agrees(const VoidDictionary& d, const std::vector<std::string>& keys,
                   std::mt19937_64& rng) {
  const std::set<std::string> set(keys.begin(), keys.end());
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
      // Past the last block's key the index answers the all-ones ordinal.
      if (hit.ord != ~uint64_t{0}) {
        ASSERT_EQ(hit.ord, next) << probe;
      } else {
        ASSERT_EQ(next, keys.size()) << probe;
      }
    }
  }
  ASSERT_FALSE(d.ord_to_term(keys.size(), term).value());
  const fst::Regex regexes[] = {fst::Regex::create(".*a.?").value(),
                                fst::Regex::create("(/usr/share/)?b[^b]*").value(),
                                fst::Regex::create("x+a").value()};
  for (int q = 0; q < 40; ++q) {
    std::string lo = keys[rng() % keys.size()], hi = keys[rng() % keys.size()];
    if (hi < lo) std::swap(lo, hi);
    const bool lo_incl = rng() % 2, hi_incl = rng() % 2;
    const bool lo_open = rng() % 5 == 0, hi_open = rng() % 5 == 0;
    const auto& regex = regexes[q % 3];
    std::vector<std::pair<std::string, uint64_t>> want, want_re;
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto& k = keys[i];
      if (!lo_open && (lo_incl ? k < lo : k <= lo)) continue;
      if (!hi_open && (hi_incl ? k > hi : k >= hi)) continue;
      want.emplace_back(k, i);
      if (regex.matches(k)) want_re.emplace_back(k, i);
    }
    const auto lower = lo_open   ? fst::Bound::unbounded()
                       : lo_incl ? fst::Bound::included(bytes(lo))
                                 : fst::Bound::excluded(bytes(lo));
    const auto upper = hi_open   ? fst::Bound::unbounded()
                       : hi_incl ? fst::Bound::included(bytes(hi))
                                 : fst::Bound::excluded(bytes(hi));
    ASSERT_EQ(drain(d.stream(lower, upper).value()), want) << "query " << q;
    ASSERT_EQ(drain(d.stream(lower, upper, regex).value()), want_re)
        << "query " << q << " " << regex.pattern();
  }
}

// Tables of several blocks against std::set.
TEST(SSTableDictionary, AgreesWithASet) {
  const uint64_t seed = 1113;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 3; ++round) {
    const auto set = fst::testing::random_keys(rng, 800 + 1500 * round);
    const std::vector<std::string> keys(set.begin(), set.end());
    expect_agrees(VoidDictionary::from_bytes(table_of(keys)).value(), keys, rng);
  }
}

// A keys-only table with a version-2 index, built by hand with python3 from
// the block layout (tools: struct; blocks "apple apricot banana", "blue
// cherry", "date fig fig\xff"; index keys "bl", "ci", "fig\xff" split over
// two index blocks with the index value kind, then an end marker, then the
// footer with version 2).
const char kVersionTwoTable[] =
    "1400000000506170706c65527269636f746062616e616e610d0000000040626c7565606368657272790c0000"
    "000040646174653066696713ff000000000d0000000002001800110320626c2063690a00000000012910054066"
    "6967ff000000003d00000000000000080000000000000002000000";

TEST(SSTableDictionary, ReadsVersionTwoTables) {
  const auto table = fst::testing::unhex(kVersionTwoTable);
  const std::vector<std::string> keys = {"apple",  "apricot", "banana", "blue",
                                         "cherry", "date",    "fig",    "fig\xff"};
  const uint64_t seed = 77;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  const auto d = VoidDictionary::from_bytes(table).value();
  expect_agrees(d, keys, rng);
  // Between a block's last key and its shortened index key.
  EXPECT_EQ(d.term_ord_or_next(bytes("bk")).value(), (TermOrdHit{false, 3}));
  EXPECT_EQ(d.term_ord_or_next(bytes("zz")).value(), (TermOrdHit{false, ~uint64_t{0}}));
  EXPECT_EQ(drain(d.prefix_range(bytes("fig")).value()),
            (std::vector<std::pair<std::string, uint64_t>>{{"fig", 6}, {"fig\xff", 7}}));

  // Damaged indexes: the first index block starts at the index offset 61.
  struct Case {
    const char* name;
    size_t at;
    uint8_t byte;
  };
  const Case cases[] = {
      {"index keys out of order", 76, 'a'},
      {"index block longer than the index", 61, 0xF0},
      {"first ordinals decrease", 71, 0x7F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto damaged = table;
    damaged[c.at] = c.byte;
    auto opened = VoidDictionary::from_bytes(damaged);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message, "SSTable corruption");
  }
}

TEST(SSTableDictionary, InMemoryTables) {
  const auto empty = RangeDictionary::empty();
  EXPECT_EQ(empty.num_terms(), 0u);
  EXPECT_EQ(empty.num_bytes(), 32u);
  auto s = empty.stream({}, {}).value();
  EXPECT_FALSE(s.advance());
  EXPECT_FALSE((Streamer<VoidValueReader, fst::AlwaysMatch>::empty().advance()));

  std::vector<std::vector<uint8_t>> keys;
  for (const char* k : {"b", "", "a\xff", "a"}) keys.emplace_back(bytes(k).begin(), bytes(k).end());
  const auto d = VoidDictionary::from_keys(keys);
  EXPECT_EQ(drain(d.stream({}, {}).value()), (std::vector<std::pair<std::string, uint64_t>>{
                                                 {"", 0}, {"a", 1}, {"a\xff", 2}, {"b", 3}}));
}

// A limit narrows the bytes read: the stream yields a prefix of the range
// holding at least the first limit keys.
TEST(SSTableDictionary, LimitedStreamsYieldAtLeastTheLimit) {
  std::vector<std::string> keys;
  for (int i = 0; i < 8000; ++i) keys.push_back(fmt::format("limit/{:06d}", i * 7));
  const auto d = VoidDictionary::from_bytes(table_of(keys)).value();
  const uint64_t seed = 2718;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  size_t shortened = 0;
  for (int q = 0; q < 60; ++q) {
    const std::string lo = keys[rng() % keys.size()];
    const bool open_lower = q % 4 == 0, open_upper = q % 3 == 0;
    const std::string hi = keys[rng() % keys.size()];
    const auto lower = open_lower ? fst::Bound::unbounded() : fst::Bound::included(bytes(lo));
    const auto upper = open_upper ? fst::Bound::unbounded() : fst::Bound::excluded(bytes(hi));
    const uint64_t limit = rng() % 3000;
    const auto full = drain(d.stream(lower, upper).value());
    const auto part = drain(d.stream(lower, upper, fst::AlwaysMatch{}, limit).value());
    ASSERT_LE(part.size(), full.size()) << "query " << q;
    ASSERT_TRUE(std::equal(part.begin(), part.end(), full.begin())) << "query " << q;
    ASSERT_GE(part.size(), std::min<size_t>(limit, full.size())) << "query " << q;
    shortened += part.size() < full.size();
  }
  // The limit must actually save reading.
  EXPECT_GT(shortened, 10u);
}

// A dictionary is read-only after opening: lookups and streams from several
// threads at once give each thread the answers of a lone reader.
TEST(SSTableDictionary, ConcurrentReadersAgree) {
  std::vector<std::string> keys;
  for (int i = 0; i < 6000; ++i) keys.push_back(fmt::format("conc/{:06d}", i * 5));
  const auto d = VoidDictionary::from_bytes(table_of(keys)).value();
  const auto re = fst::Regex::create("conc/0[0-9]1.*").value();
  std::vector<std::pair<std::string, uint64_t>> want_re;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (re.matches(keys[i])) want_re.emplace_back(keys[i], i);
  }
  std::atomic<size_t> mismatches = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> term;
      for (size_t i = size_t(t); i < keys.size(); i += 37) {
        if (!d.ord_to_term(i, term).value() || str(term) != keys[i]) ++mismatches;
        if (d.term_ord(bytes(keys[i])).value() != i) ++mismatches;
      }
      if (drain(d.stream({}, {}, re).value()) != want_re) ++mismatches;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0u);
}

// Runs every kind of read over a table that may be damaged; answers how many
// of them reported an error. Memory safety is the sanitizers' part.
size_t errors_reading(const std::vector<uint8_t>& table) {
  auto d = VoidDictionary::from_bytes(table);
  if (!d) return 1;
  size_t errors = 0;
  const auto re = fst::Regex::create("key-0[0-3]1.*").value();
  auto drain_counting = [&](auto stream) {
    if (!stream) return ++errors, void();
    for (int n = 0; n < 100000 && stream->advance(); ++n) {
    }
    if (stream->error()) ++errors;
  };
  drain_counting(d->stream({}, {}));
  drain_counting(d->stream({}, {}, re));
  drain_counting(d->stream(fst::Bound::included(bytes("key-000500")), {}, re));
  std::vector<uint8_t> term;
  for (uint64_t ord : {0, 700, 2999}) {
    if (!d->ord_to_term(ord, term)) ++errors;
  }
  for (const char* k : {"key-000000", "key-004501", "zzz"}) {
    if (!d->term_ord_or_next(bytes(k))) ++errors;
  }
  return errors;
}

// Damaged index bytes of both versions: reads report errors or answer, and
// never leave the table's bytes.
TEST(SSTableDictionary, DamagedIndexesAreSafe) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back(fmt::format("key-{:06d}", i * 3));
  const auto v3 = table_of(keys);
  const size_t index_offset = size_t(pw::load_le<uint64_t>(v3.data() + v3.size() - 20));
  ASSERT_GT(v3.size() - 20 - index_offset, 8u) << "the table needs a version-3 index";
  const auto v2 = fst::testing::unhex(kVersionTwoTable);
  size_t errors = 0;
  for (const auto* good : {&v3, &v2}) {
    const size_t from = good == &v3 ? index_offset : 0;
    for (size_t at = from; at + 20 < good->size(); ++at) {
      for (uint8_t b : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0xFF}}) {
        auto damaged = *good;
        if (damaged[at] == b) continue;
        damaged[at] = b;
        errors += errors_reading(damaged);
      }
    }
  }
  EXPECT_GT(errors, 0u);
}

// Automaton streams read only the blocks that may match: a block damaged
// outside the automaton's reach fails the plain stream but not them, and the
// keys after skipped blocks carry their table ordinals.
TEST(SSTableDictionary, AutomatonStreamsSkipBlocks) {
  std::vector<std::string> keys;
  for (int i = 0; i < 20000; ++i) keys.push_back(fmt::format("key-{:06d}", i * 3));
  auto table = table_of(keys);
  // Walk the blocks (u32 length, then that many bytes) and damage the length
  // of one whose first key (10 bytes after the flag and the delta byte) lies
  // in the middle of the key space.
  size_t at = 0, damaged_blocks = 0;
  while (pw::load_le<uint32_t>(table.data() + at) >= 2) {
    const uint32_t len = pw::load_le<uint32_t>(table.data() + at);
    const std::string first(reinterpret_cast<const char*>(table.data() + at + 6), 10);
    if (damaged_blocks == 0 && first > "key-030000" && first < "key-040000") {
      pw::store_le<uint32_t>(table.data() + at, 0x7FFFFFFF);
      ++damaged_blocks;
    }
    at += 4 + len;
  }
  ASSERT_EQ(damaged_blocks, 1u);
  const auto d = VoidDictionary::from_bytes(table).value();
  auto plain = d.stream({}, {}).value();
  while (plain.advance()) {
  }
  ASSERT_TRUE(plain.error().has_value());
  EXPECT_EQ(plain.error()->message, "failed to read block content");

  for (const char* pattern : {"key-00(1|7).*[05]", "key-0[05]9.*", "key-05999[0-9]"}) {
    const auto re = fst::Regex::create(pattern).value();
    std::vector<std::pair<std::string, uint64_t>> want;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (re.matches(keys[i])) want.emplace_back(keys[i], i);
    }
    ASSERT_FALSE(want.empty()) << pattern;
    EXPECT_EQ(drain(d.stream({}, {}, re).value()), want) << pattern;
    // A lower bound inside a skipped stretch.
    const auto lower = fst::Bound::included(bytes("key-001500"));
    std::erase_if(want, [](const auto& kv) { return kv.first < "key-001500"; });
    EXPECT_EQ(drain(d.stream(lower, {}, re).value()), want) << pattern;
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
