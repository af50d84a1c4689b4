// The term dictionary section: golden empty section, opening errors with
// their exact texts, ordinals, term streams, the merger, and the property
// test over random key sets checked against std::set.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "fst_test_support.h"
#include "tessivo/common/file_slice.h"
#include "tessivo/common/writer.h"
#include "tessivo/fst/regex.h"
#include "tessivo/termdict/term_dictionary.h"
#include "tessivo/termdict/term_merger.h"
#include "tessivo/termdict/term_streamer.h"

namespace tessivo {
namespace {

using fst::testing::bytes;
using fst::testing::str;
using fst::testing::unhex;

// Contiguous TermInfos derived from the ordinal, so that any test can check
// what it reads back.
TermInfo info_of(uint64_t ord) {
  // Each ordinal gets a posting range of 10 and a positions range of 3 that start where the
  // previous ones end, and a document frequency from 1 to 7. Ordinal 8 gives frequency 2, postings
  // 80..90 and positions 24..27.
  return TermInfo{uint32_t(ord % 7 + 1), ord * 10, ord * 10 + 10, ord * 3, ord * 3 + 3};
}

// Terms must come in strictly ascending byte order, because the builder refuses anything else; the
// index in the vector is then the ordinal. The checks are EXPECT and not ASSERT because a function
// that returns a value cannot use ASSERT.
std::vector<uint8_t> section(const std::vector<std::string>& terms) {
  std::vector<uint8_t> out;
  VecWriter sink(out);
  TermDictionaryBuilder b(sink);
  for (size_t i = 0; i < terms.size(); ++i) {
    EXPECT_TRUE(b.add_key(bytes(terms[i])).has_value()) << terms[i];
    EXPECT_TRUE(b.add_term_info(info_of(i)).has_value());
  }
  EXPECT_TRUE(b.finish().has_value());
  return out;
}

TermDictionary open(const std::vector<std::string>& terms) {
  return TermDictionary::open(FileSlice(section(terms))).value();
}

// Takes the stream by value and drains it. The error is looked at after the loop, since a false
// advance alone does not tell a finished stream from a failed one.
std::vector<std::string> all_terms(TermStreamer<fst::AlwaysMatch> s) {
  std::vector<std::string> out;
  while (s.advance()) out.push_back(str(s.key()));
  EXPECT_FALSE(s.error().has_value());
  return out;
}

TEST(TermDictionary, EmptySectionGoldenVector) {
  // python3: struct.pack('<QQ', 2, 0) + bytes(3) + struct.pack('<QQ', 0, 18)
  //          + bytes(16) + struct.pack('<QII', 16, 1, 1)
  const auto golden = unhex(
      "02000000000000000000000000000000000000000000000000000012000000000000000000000000000000000000"
      "000000000010000000000000000100000001000000");
  EXPECT_EQ(section({}), golden);
  const auto& empty_file = TermDictionary::empty_term_dict_file();
  EXPECT_EQ(empty_file.len(), 63u);
  EXPECT_EQ(empty_file.read_bytes().value().as_slice().size(), 63u);
  // The section built from no terms and the built-in empty dictionary must behave alike. Calling
  // value() on each lookup also proves that a missing term is a successful answer holding nullopt,
  // not an error.
  for (const TermDictionary& d : {open({}), TermDictionary::empty()}) {
    EXPECT_EQ(d.num_terms(), 0u);
    EXPECT_EQ(d.get(bytes("")).value(), std::nullopt);
    EXPECT_EQ(d.get(bytes("a")).value(), std::nullopt);
    std::vector<uint8_t> term;
    EXPECT_FALSE(d.ord_to_term(0, term).value());
    // A stream that never produced a term still has readable accessors: an empty key, ordinal 0
    // and a default TermInfo.
    auto s = d.stream();
    EXPECT_FALSE(s.advance());
    EXPECT_TRUE(s.key().empty());
    EXPECT_EQ(s.term_ord(), 0u);
    EXPECT_EQ(s.value(), TermInfo{});
  }
}

// The last 16 bytes of a section are the store length (8 bytes), the FST-level version (4) and the
// dictionary type (4). Each helper patches one of these fields, or the version word at the very
// start, in a fresh copy of a good section, so a case has a single cause.
TEST(TermDictionary, OpeningErrors) {
  const auto good = section({"a", "b"});
  auto with_type = [&](uint32_t t) {
    auto b = good;
    pw::store_le<uint32_t>(b.data() + b.size() - 4, t);
    return b;
  };
  auto with_version = [&](uint32_t v) {
    auto b = good;
    pw::store_le<uint32_t>(b.data() + b.size() - 8, v);
    return b;
  };
  auto with_store_len = [&](uint64_t l) {
    auto b = good;
    pw::store_le<uint64_t>(b.data() + b.size() - 16, l);
    return b;
  };
  auto with_fst_version = [&](uint64_t v) {
    auto b = good;
    pw::store_le<uint64_t>(b.data(), v);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    IoErrorKind kind;
    std::string message;
  };
  // The cases also pin the order of the checks. Three bytes cannot hold even the type. The 11-byte
  // case ends in 1, 0, 0, 0, which reads as the accepted type 1, and fails only because the 7
  // bytes before it cannot hold the other 12 footer bytes. Type 2 has its own text, while 0 and 3
  // share the general one.
  const Case cases[] = {
      {"3 bytes", {1, 0, 0}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"type 2", with_type(2), IoErrorKind::Other,
       "Unsupported dictionary type, compiled tessivo with Fst, but got SSTable"},
      {"type 0", with_type(0), IoErrorKind::Other, "Unsupported dictionary type, found 0"},
      {"type 3", with_type(3), IoErrorKind::Other, "Unsupported dictionary type, found 3"},
      {"fst-level version 2", with_version(2), IoErrorKind::Other,
       "Unsupported fst version, expected 1, found 2"},
      {"no room for the footer",
       {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
       IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"store longer than the section", with_store_len(1000), IoErrorKind::InvalidData,
       fmt::format("Term info store length 1000 exceeds the {} bytes before the dictionary footer",
                   good.size() - 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = TermDictionary::open(FileSlice(c.bytes));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind, c.kind);
    EXPECT_EQ(d.error().message, c.message);
  }
  // The first word belongs to the FST itself, so this error comes from opening the FST and arrives
  // wrapped as InvalidData. Only the start of the message is compared.
  auto bad_fst = TermDictionary::open(FileSlice(with_fst_version(3)));
  ASSERT_FALSE(bad_fst.has_value());
  EXPECT_EQ(bad_fst.error().kind, IoErrorKind::InvalidData);
  EXPECT_TRUE(bad_fst.error().message.starts_with(
      "Fst data is corrupted: Fst(Error opening FST: expected API version 2, got API version 3."))
      << bad_fst.error().message;
}

TEST(TermDictionary, OrdinalsAndOrderErrors) {
  std::vector<uint8_t> out;
  VecWriter sink(out);
  TermDictionaryBuilder b(sink);
  for (const char* k : {"a", "ab", "b"}) {
    ASSERT_TRUE(b.add_key(bytes(k)));
    // The same info serves all three keys because this test reads back ordinals and terms, never
    // infos.
    ASSERT_TRUE(b.add_term_info(info_of(0)));
  }
  // A refused key must leave the builder usable and its last accepted key unchanged: after the
  // duplicate b, the next error still names b as the previous key.
  auto dup = b.add_key(bytes("b"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, IoErrorKind::Other);
  EXPECT_EQ(dup.error().message, "Error inserting duplicate key: b.");
  auto ooo = b.add_key(bytes("aa"));
  ASSERT_FALSE(ooo);
  EXPECT_EQ(ooo.error().message,
            "Error inserting out-of-order key: aa. (Previous key was b.) Keys must be\n"
            "inserted in lexicographic order.");
  ASSERT_TRUE(b.add_key(bytes("c")));  // the counter did not move: c gets 3
  ASSERT_TRUE(b.add_term_info(info_of(3)));
  ASSERT_TRUE(b.finish());
  // The accepted keys are a, ab, b and c with ordinals 0 to 3, which makes 4 the first ordinal
  // without a term.
  const auto d = TermDictionary::open(FileSlice(out)).value();
  EXPECT_EQ(d.term_ord(bytes("ab")), 1u);
  EXPECT_EQ(d.term_ord(bytes("c")), 3u);
  std::vector<uint8_t> term;
  EXPECT_TRUE(d.ord_to_term(1, term).value());
  EXPECT_EQ(str(term), "ab");
  EXPECT_FALSE(d.ord_to_term(4, term).value());

  // The empty key is a legal term and sorts before all others, so it takes ordinal 0. The true
  // result is what distinguishes it from a missing ordinal, since the term buffer is empty.
  const auto with_empty = open({"", "x"});
  EXPECT_TRUE(with_empty.ord_to_term(0, term).value());
  EXPECT_TRUE(term.empty());
  EXPECT_EQ(with_empty.get(bytes("")).value(), info_of(0));
}

TEST(TermDictionary, ThreeHundredTermsUseTwoStoreBlocks) {
  std::vector<std::string> terms;
  // Zero padding makes byte order equal to numeric order; without it term10 would sort before
  // term2 and the builder would refuse it.
  for (int i = 0; i < 300; ++i) terms.push_back(fmt::format("term{:04d}", i));
  const auto bytes_ = section(terms);
  const auto d = TermDictionary::open(FileSlice(bytes_)).value();
  EXPECT_EQ(d.num_terms(), 300u);
  // The store begins after the FST; its first word is the block-meta length.
  const uint64_t store_len = pw::load_le<uint64_t>(bytes_.data() + bytes_.size() - 16);
  // The store ends where the 16-byte footer begins, so its start is found by counting back from
  // the end, with no need to know the length of the FST.
  const uint8_t* store = bytes_.data() + bytes_.size() - 16 - store_len;
  // A block holds 256 terms and has 39 bytes of metadata. 300 terms fill one block and put 44 in a
  // second, giving 78 bytes.
  EXPECT_EQ(pw::load_le<uint64_t>(store), 2u * 39u);
  // Ordinal 256 is the first entry of the second block, where a wrong block or offset calculation
  // would show.
  EXPECT_EQ(d.get(bytes(terms[256])).value(), info_of(256));
}

TEST(TermDictionary, StreamsWithBoundsAndAutomata) {
  const auto d = open({"a", "ab", "abc", "b", "bc"});
  // The bounds are checked on keys that are prefixes of one another: ab itself is in for ge and
  // out for gt, while abc follows ab in both.
  EXPECT_EQ(all_terms(d.range().ge("ab").into_stream()),
            (std::vector<std::string>{"ab", "abc", "b", "bc"}));
  EXPECT_EQ(all_terms(d.range().gt("ab").into_stream()),
            (std::vector<std::string>{"abc", "b", "bc"}));
  EXPECT_EQ(all_terms(d.range().lt("b").into_stream()),
            (std::vector<std::string>{"a", "ab", "abc"}));
  EXPECT_EQ(all_terms(d.range().le("b").into_stream()),
            (std::vector<std::string>{"a", "ab", "abc", "b"}));
  EXPECT_TRUE(all_terms(d.range().ge("c").into_stream()).empty());

  // The pattern has to match the whole term, so ab is left out although a longer match could start
  // with it. The ordinals are those of the dictionary, 2 and 4, and not a count of the matches.
  auto s = d.search(fst::Regex::create("a.*c|b.").value()).into_stream();
  std::vector<std::pair<std::string, uint64_t>> got;
  while (s.advance()) {
    got.emplace_back(str(s.key()), s.term_ord());
    EXPECT_EQ(s.value(), info_of(s.term_ord()));
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{{"abc", 2}, {"bc", 4}}));
  EXPECT_EQ(str(s.key()), "bc") << "the last term stays after the end";
  EXPECT_EQ(s.term_ord(), 4u);

  // At 300 bytes the key is longer than a single length byte could express, and it must come back
  // whole.
  std::string long_key(300, 'k');
  const auto l = open({long_key});
  auto ls = l.stream();
  ASSERT_TRUE(ls.advance());
  EXPECT_EQ(str(ls.key()), long_key);
}

TEST(TermMerger, JoinsSegmentsInOrder) {
  // The three dictionaries overlap in part: a and c occur in the first and the third, the other
  // terms in one dictionary each. The same term therefore has different ordinals, such as c with 2
  // in s0 and 1 in s2.
  const auto s0 = open({"", "a", "c"});
  const auto s1 = open({"b"});
  const auto s2 = open({"a", "c", "d"});
  std::vector<TermStreamer<fst::AlwaysMatch>> streams;
  for (const auto* d : {&s0, &s1, &s2}) streams.push_back(d->stream());
  TermMerger m(std::move(streams));
  std::vector<std::pair<std::string, std::vector<fst::IndexedValue>>> got;
  while (m.advance()) {
    // The ordinals are copied out at each step so that the whole merge can be compared after the
    // loop.
    got.emplace_back(str(m.key()), std::vector<fst::IndexedValue>(m.segment_ordinals().begin(),
                                                                  m.segment_ordinals().end()));
  }
  EXPECT_FALSE(m.error().has_value());
  // Each pair is the index of the input stream and the ordinal of the term there. A term shared by
  // several inputs appears once, with its pairs in ascending stream order.
  const std::vector<std::pair<std::string, std::vector<fst::IndexedValue>>> want = {
      {"", {{0, 0}}},
      {"a", {{0, 1}, {2, 0}}},
      {"b", {{1, 0}}},
      {"c", {{0, 2}, {2, 1}}},
      {"d", {{2, 2}}}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(str(m.key()), "d");
  // The stream index in a pair also selects the dictionary: the pair {2, 2} of d leads to s2 and
  // to the info at its ordinal 2.
  EXPECT_EQ(m.dictionary(2).term_info_from_ord(2).value(), info_of(2));

  // With no inputs the merge ends at the first advance.
  TermMerger none({});
  EXPECT_FALSE(none.advance());
}

// A merge over a damaged dictionary must not look like a clean end.
TEST(TermMerger, ReportsDamagedInput) {
  std::vector<std::string> terms;
  for (int i = 0; i < 400; ++i) terms.push_back(fmt::format("w{:05d}", i * 37));
  const auto good = section(terms);
  size_t reported = 0;
  // Damage starts at byte 16, behind the first two 8-byte words of the FST. Flipping all bits with
  // 0xFF guarantees that the byte really changes.
  for (size_t at = 16; at < 200; ++at) {
    auto damaged = good;
    damaged[at] ^= 0xFF;
    auto d = TermDictionary::open(FileSlice(damaged));
    // Damage already noticed on opening is passed over, because the subject here is a failure in
    // the middle of a merge.
    if (!d) continue;
    std::vector<TermStreamer<fst::AlwaysMatch>> streams;
    streams.push_back(d->stream());
    TermMerger m(std::move(streams));
    size_t n = 0;
    while (m.advance()) ++n;
    // A changed byte may also yield other keys without any error, so a report is not demanded for
    // each position. Those that come must be InvalidData, and at least one must come.
    if (m.error()) {
      ++reported;
      EXPECT_EQ(m.error()->kind, IoErrorKind::InvalidData);
    }
  }
  EXPECT_GT(reported, 0u);
}

// Random sorted keys with the empty key, 0x00/0xFF bytes and long shared
// prefixes: lookups, ordinals, ord_to_term and bounded streams agree with
// std::set.
TEST(TermDictionary, PropertyAgainstASet) {
  const uint64_t seed = 0xd1c7;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 4; ++round) {
    const std::set<std::string> keys = fst::testing::random_keys(rng, 200 + round * 400);
    // std::string compares its bytes as unsigned, so the set's order is the dictionary's order
    // even for 0xFF, and the index in this vector is the expected ordinal.
    const std::vector<std::string> sorted(keys.begin(), keys.end());
    const auto d = open(sorted);
    ASSERT_EQ(d.num_terms(), sorted.size());
    std::vector<uint8_t> term;
    for (size_t i = 0; i < sorted.size(); ++i) {
      ASSERT_EQ(d.term_ord(bytes(sorted[i])), i);
      ASSERT_EQ(d.get(bytes(sorted[i])).value(), info_of(i));
      ASSERT_TRUE(d.ord_to_term(i, term).value());
      ASSERT_EQ(str(term), sorted[i]);
      // The extended key usually misses, but it can be a key by chance, so the set decides what to
      // expect.
      const std::string miss = sorted[i] + "\x01";
      ASSERT_EQ(d.term_ord(bytes(miss)).has_value(), keys.contains(miss));
    }
    ASSERT_FALSE(d.ord_to_term(sorted.size(), term).value());
    for (int q = 0; q < 100; ++q) {
      std::string lo = sorted[rng() % sorted.size()];
      std::string hi = sorted[rng() % sorted.size()];
      // Cutting the lower bound in half gives bounds that need not be keys themselves, possibly
      // the empty string, so the seek must also land between keys.
      if (rng() % 2) lo.resize(lo.size() / 2);
      // The two draws come in any order. If they are equal the range is empty, since the upper
      // bound is exclusive.
      if (hi < lo) std::swap(lo, hi);
      std::vector<std::string> want;
      for (auto it = keys.lower_bound(lo); it != keys.end() && *it < hi; ++it) want.push_back(*it);
      auto s = d.range().ge(lo).lt(hi).into_stream();
      std::vector<std::string> got;
      while (s.advance()) {
        got.push_back(str(s.key()));
        // The ordinal of a streamed term is its rank in the whole set, not its place within the
        // range.
        ASSERT_EQ(s.term_ord(), size_t(std::distance(keys.begin(), keys.find(got.back()))));
      }
      ASSERT_EQ(got, want) << "round " << round << " query " << q;
    }
  }
}

// get_in_each over sound dictionaries of different terms and copies whose
// term-info store is damaged: every key answers, dictionary by dictionary,
// what get answers, failures with the same text.
TEST(TermDictionary, LookupsInEachAgreeWithGetOnEach) {
  std::mt19937_64 rng(0x1ead);
  std::vector<TermDictionary> dicts;
  // These two probes sort before and after all the t terms and occur in no dictionary.
  std::vector<std::string> probes{"", "zz"};
  for (int set = 0; set < 6; ++set) {
    std::vector<std::string> terms;
    // Step sizes run from 2 to 7, so the dictionaries share some terms but not all. For example
    // t00006 is in those with steps 2, 3 and 6 and missing from those with 4, 5 and 7.
    for (int i = 0; i < 300; ++i) terms.push_back(fmt::format("t{:05d}", i * (set + 2)));
    const auto good = section(terms);
    dicts.push_back(TermDictionary::open(FileSlice(good)).value());
    // Copies with a byte of the store (which sits just before the section's
    // last 16 bytes) damaged so that some lookup fails.
    const uint64_t store_len = pw::load_le<uint64_t>(good.data() + good.size() - 16);
    const size_t store = good.size() - 16 - store_len;
    size_t kept = 0;
    for (size_t at = store; at < good.size() - 16 && kept < 3; at += 1 + rng() % 3) {
      auto damaged = good;
      damaged[at] = 0xFF;
      auto d = TermDictionary::open(FileSlice(damaged));
      if (!d) continue;
      // A copy in which all lookups still succeed is dropped, for instance when the byte was 0xFF
      // already. Each copy kept therefore has at least one failing term.
      if (std::all_of(terms.begin(), terms.end(),
                      [&](const std::string& t) { return d->get(bytes(t)).has_value(); }))
        continue;
      dicts.push_back(std::move(*d));
      ++kept;
    }
    // About a quarter of the terms become probes; around half of those get an x appended, which
    // makes them miss everywhere.
    for (const auto& t : terms)
      if (rng() % 4 == 0) probes.push_back(rng() % 2 ? t : t + "x");
  }
  // Pointers are taken only once dicts is complete, because a push_back that reallocates would
  // leave earlier ones dangling.
  std::vector<const TermDictionary*> all;
  for (const auto& d : dicts) all.push_back(&d);
  // Six sound dictionaries and at most three damaged copies of each give up to 24; more than 16
  // means that at least 11 damaged ones take part.
  ASSERT_GT(all.size(), 16u);
  // One result slot per dictionary, reused for all probes, so an answer left over from the
  // previous key would be caught by the comparison with get.
  std::vector<IoResult<std::optional<TermInfo>>> got(all.size());
  size_t failures = 0;
  for (const auto& key : probes) {
    SCOPED_TRACE(key);
    TermDictionary::get_in_each(all, bytes(key), got);
    for (size_t i = 0; i < all.size(); ++i) {
      const auto want = all[i]->get(bytes(key));
      ASSERT_EQ(got[i].has_value(), want.has_value()) << "dictionary " << i;
      if (want) {
        ASSERT_EQ(*got[i], *want) << "dictionary " << i;
      } else {
        ++failures;
        ASSERT_EQ(got[i].error().kind, want.error().kind);
        ASSERT_EQ(got[i].error().message, want.error().message);
      }
    }
  }
  // Without this the test could pass with no failing lookup among the probes, and the comparison
  // of error texts would never have run.
  EXPECT_GT(failures, 0u) << "no damaged store was read";
}

}  // namespace
}  // namespace tessivo
