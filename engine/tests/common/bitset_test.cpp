/*
 * Exercises the bit set in three ways: hand-worked words, a fixed byte layout, and a std::set
 * model driven by random operations. A mutable BitSet is filled first, then turned into a
 * ReadOnlyBitSet either directly or by serializing and reopening the bytes. The read-only form is
 * where membership, listing and intersection results are compared.
 */
#include "tessivo/common/bitset.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace tessivo {
namespace {

TEST(BitSet, FullSetsMaskTheLastWord) {
  struct Case {
    uint32_t max_value;
    size_t words;
    uint64_t last_word;
  };
  // A word holds 64 bits, so 65 needs a second word with just its lowest bit set (1), and 130 = 2
  // * 64 + 2 leaves two bits in the third word (3). Zero has no words at all, hence the guard
  // before reading the last one.
  const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {64, 1, ~uint64_t{0}}, {65, 2, 1}, {130, 3, 3}};
  for (const Case& c : cases) {
    BitSet s = BitSet::with_max_value_and_full(c.max_value);
    EXPECT_EQ(s.len(), c.max_value);
    ASSERT_EQ(s.num_buckets(), c.words);
    if (c.words > 0) {
      EXPECT_EQ(s.word(c.words - 1), c.last_word);
    }
    EXPECT_EQ(ReadOnlyBitSet::from(s).len(), c.max_value);
  }
}

// Golden bytes computed with python3: struct.pack('<IQ', 10, (1<<1)|(1<<3)).
TEST(BitSet, SerializesToTheDeleteFileLayout) {
  BitSet s = BitSet::with_max_value(10);
  s.insert(1);
  s.insert(3);
  std::vector<uint8_t> out;
  VecWriter w(out);
  ASSERT_TRUE(s.serialize(w));
  // The two 0x0A bytes mean different things: the first is max_value 10 in four little-endian
  // bytes, the second is the word with bits 1 and 3 set (2 + 8).
  EXPECT_EQ(out, (std::vector<uint8_t>{0x0A, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0, 0}));
  auto ro = ReadOnlyBitSet::open(OwnedBytes(out));
  ASSERT_TRUE(ro.has_value());
  EXPECT_TRUE(ro->contains(3));
  EXPECT_FALSE(ro->contains(2));
  EXPECT_EQ(ro->values(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(s.debug_string(), "BitSet { len: 2, max_value: 10 }");
  EXPECT_EQ(TinySet{(1ull << 0) | (1ull << 5) | (1ull << 63)}.debug_string(), "[0, 5, 63]");
}

TEST(BitSet, IterationStopsAtMaxValue) {
  // max_value 3 but bits 0 and 5 set in the word.
  std::vector<uint8_t> bytes = {3, 0, 0, 0, 0x21, 0, 0, 0, 0, 0, 0, 0};
  auto ro = ReadOnlyBitSet::open(OwnedBytes(bytes));
  ASSERT_TRUE(ro.has_value());
  // The stray bit 5 does not make open fail; it lies at or above max_value 3, so listing has to
  // leave it out.
  EXPECT_EQ(ro->values(), (std::vector<uint32_t>{0}));
}

TEST(BitSet, DamagedBytesAreCorruptionNotCrashes) {
  for (size_t n : {0, 1, 3, 5, 11}) {
    // Lengths 0, 1 and 3 cannot hold the four-byte max_value; 5 and 11 leave 1 and 7 bytes after
    // it, which is no whole eight-byte word.
    auto ro = ReadOnlyBitSet::open(OwnedBytes(std::vector<uint8_t>(n, 0xFF)));
    EXPECT_FALSE(ro.has_value()) << n;
  }
  // Four zero bytes are a complete empty set: max_value 0 and no words.
  EXPECT_TRUE(ReadOnlyBitSet::open(OwnedBytes(std::vector<uint8_t>(4, 0))).has_value());
}

TEST(BitSet, BehavesLikeAStdSet) {
  const uint32_t seed = 97;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const uint32_t max_value = 1000;
  BitSet s = BitSet::with_max_value(max_value);
  std::set<uint32_t> model;
  for (int i = 0; i < 5000; ++i) {
    uint32_t x = rng() % max_value;
    // About one step in three removes. Values repeat often, so len() must stay right when an
    // insert finds its value present or a remove finds it absent.
    if (rng() % 3 == 0) {
      s.remove(x);
      model.erase(x);
    } else {
      s.insert(x);
      model.insert(x);
    }
    ASSERT_EQ(s.len(), model.size());
  }
  ReadOnlyBitSet ro = ReadOnlyBitSet::from(s);
  EXPECT_EQ(ro.values(), std::vector<uint32_t>(model.begin(), model.end()));
  for (uint32_t x = 0; x < max_value; ++x) ASSERT_EQ(ro.contains(x), model.count(x) == 1) << x;
  // first_non_empty_bucket against a scan of the model.
  for (uint32_t b = 0; b <= s.num_buckets(); ++b) {
    // Bucket b starts at value b * 64. The loop also tries b == num_buckets(), which is past every
    // value, so the answer there must be empty.
    auto it = model.lower_bound(b * 64);
    std::optional<uint32_t> expected;
    if (it != model.end()) expected = *it / 64;
    EXPECT_EQ(s.first_non_empty_bucket(b), expected) << b;
  }
  // Intersection with a second random set.
  BitSet other = BitSet::with_max_value(max_value);
  std::set<uint32_t> other_model;
  for (int i = 0; i < 400; ++i) {
    uint32_t x = rng() % max_value;
    other.insert(x);
    other_model.insert(x);
  }
  std::vector<uint32_t> both;
  for (uint32_t x : model)
    if (other_model.count(x)) both.push_back(x);
  ReadOnlyBitSet inter = intersect_bitsets(ro, ReadOnlyBitSet::from(other));
  EXPECT_EQ(inter.values(), both);
  s.intersect_update(ReadOnlyBitSet::from(other));
  EXPECT_EQ(s.len(), both.size());
}

}  // namespace
}  // namespace tessivo
