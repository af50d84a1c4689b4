/*
 * Checks how the bitmap of live documents is opened from ".del" bytes, refused when damaged,
 * counted and intersected. The bytes are a 4-byte little-endian document count and then 64-bit
 * words with one bit per document, set while it is alive. del_file serializes a BitSet, and
 * AliveBitSet::open reads it back against the count the caller expects. The last test also builds
 * sets with AliveBitSet::from, which skips the bytes, and holds the results against plain vectors.
 */
#include "tessivo/common/alive_bitset.h"

#include <gtest/gtest.h>

#include <random>

namespace tessivo {
namespace {

OwnedBytes del_file(const BitSet& s) { return OwnedBytes(s.to_bytes()); }

// The ".del" bytes of s with one more bit set, past what a writer would set.
OwnedBytes with_bit(const BitSet& s, uint32_t bit) {
  std::vector<uint8_t> bytes = s.to_bytes();
  // The 4 skips the count at the head. Bit 10 falls in byte 4 + 1 with mask 1 << 2.
  bytes.at(4 + bit / 8) |= static_cast<uint8_t>(1u << (bit % 8));
  return OwnedBytes(std::move(bytes));
}

TEST(AliveBitSet, BitsPastTheLastDocumentAreCorruption) {
  // 100 documents, two words; a writer leaves bits 100..127 clear.
  std::vector<uint8_t> bytes = {100, 0, 0, 0};
  bytes.resize(4 + 16, 0xFF);
  for (int i = 4 + 12; i < 4 + 16; ++i) bytes[i] = 0;  // bits 96..127 clear
  bytes[4 + 12] = 0x0F;                                // bits 96..99 set
  auto intact = AliveBitSet::open(OwnedBytes(bytes), 100);
  ASSERT_TRUE(intact.has_value());
  EXPECT_EQ(intact->num_alive_docs(), 100u);

  // Just a spare bit differs from the intact file. Counted as a document, it would make 101 alive
  // out of 100.
  bytes[4 + 15] = 0x80;  // bit 127
  auto damaged = AliveBitSet::open(OwnedBytes(bytes), 100);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind(), TessivoError::Kind::DataCorruption);
}

TEST(AliveBitSet, CountsOnlyRealDocuments) {
  // 63 leaves one spare bit in the word, 64 none, and 65 needs a second word with 63 spare.
  for (uint32_t max_doc : {1u, 63u, 64u, 65u, 1000u}) {
    auto full = AliveBitSet::open(del_file(BitSet::with_max_value_and_full(max_doc)), max_doc);
    ASSERT_TRUE(full.has_value()) << max_doc;
    EXPECT_EQ(full->num_alive_docs(), max_doc);
  }
}

TEST(AliveBitSet, DeleteFileMustMatchTheSegment) {
  BitSet ten = BitSet::with_max_value_and_full(10);
  struct Case {
    OwnedBytes bytes;
    uint32_t max_doc;
  };
  // 10 and 11 documents both take one word, so in the first case the size agrees and the count at
  // the head has to give the mismatch away.
  const Case cases[] = {
      {del_file(ten), 11},                                  // other document count
      {del_file(ten), 100},                                 // words too few
      {OwnedBytes(std::vector<uint8_t>{10, 0, 0, 0}), 10},  // no words at all
      {OwnedBytes(std::vector<uint8_t>{10, 0}), 10},        // shorter than the head
      {OwnedBytes(std::vector<uint8_t>(4 + 9, 0)), 10},     // ragged word area
      {with_bit(ten, 10), 10},                              // first bit past the end
      {with_bit(ten, 63), 10},                              // last bit of the word
  };
  for (const Case& c : cases) {
    auto r = AliveBitSet::open(c.bytes, c.max_doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TessivoError::Kind::DataCorruption);
  }
}

TEST(AliveBitSet, MatchesAModelAndIntersects) {
  const uint32_t seed = 154;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const uint32_t max_doc = 777;
  BitSet a = BitSet::with_max_value_and_full(max_doc);
  BitSet b = BitSet::with_max_value_and_full(max_doc);
  std::vector<bool> alive_a(max_doc, true), alive_b(max_doc, true);
  // Draws may repeat, so the expected counts come from the vectors and not from 777 - 300.
  for (int i = 0; i < 300; ++i) {
    uint32_t x = rng() % max_doc, y = rng() % max_doc;
    a.remove(x);
    alive_a[x] = false;
    b.remove(y);
    alive_b[y] = false;
  }
  AliveBitSet sa = AliveBitSet::open(del_file(a), max_doc).value();
  AliveBitSet sb = AliveBitSet::from(b);
  uint64_t expected_a = 0, expected_both = 0;
  for (uint32_t d = 0; d < max_doc; ++d) {
    ASSERT_EQ(sa.is_alive(d), alive_a[d]) << d;
    ASSERT_EQ(sa.is_deleted(d), !alive_a[d]);
    expected_a += alive_a[d];
    expected_both += alive_a[d] && alive_b[d];
  }
  EXPECT_EQ(sa.num_alive_docs(), expected_a);
  std::vector<uint32_t> iterated;
  sa.for_each_alive([&](uint32_t d) { iterated.push_back(d); });
  EXPECT_EQ(iterated.size(), expected_a);
  auto both = intersect_alive_bitsets(sa, sb);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->num_alive_docs(), expected_both);
  EXPECT_EQ(intersect_alive_bitsets(sa, sa)->num_alive_docs(), sa.num_alive_docs());
  auto none = AliveBitSet::from(BitSet::with_max_value(max_doc));
  EXPECT_EQ(intersect_alive_bitsets(sa, none)->num_alive_docs(), 0u);
  // 777 and 778 documents both need 13 words, so the refusal has to rest on the document count,
  // not on the size.
  auto other = AliveBitSet::from(BitSet::with_max_value(max_doc + 1));
  EXPECT_FALSE(intersect_alive_bitsets(sa, other).has_value());
  // (777 + 63) / 64 = 13 words, 104 bytes; the head is not counted.
  EXPECT_EQ(sa.space_usage(), 8u * ((max_doc + 63) / 64));
}

}  // namespace
}  // namespace tessivo
