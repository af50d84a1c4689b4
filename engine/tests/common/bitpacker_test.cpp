/*
 * Checks the packing of integers at a fixed bit width, and the readers of the packed bytes. Values
 * lie end to end, low bit first, with no padding between them, so value i starts at bit i * width.
 * pack feeds a BitPacker and closes it; the tests then compare BitUnpacker, the 32-value decoders
 * and the range search with the source values or a slow loop. BlockedBitpacker is tested apart, as
 * its callers add values without giving a width.
 */
#include "tessivo/common/bitpacker.h"

#include <gtest/gtest.h>

#include <random>

#include "base/internal_fault.h"

namespace tessivo {
namespace {

std::vector<uint8_t> pack(const std::vector<uint64_t>& values, uint8_t width) {
  std::vector<uint8_t> out;
  VecWriter w(out);
  BitPacker p;
  for (uint64_t v : values) EXPECT_TRUE(p.write(v, width, w));
  // close writes out the bits the packer still holds; without it the tail of the stream would be
  // missing.
  EXPECT_TRUE(p.close(w));
  return out;
}

// Reference reader: the bit stream read bit by bit.
uint64_t reference_get(const std::vector<uint8_t>& bytes, size_t i, uint8_t width) {
  uint64_t v = 0;
  for (uint8_t b = 0; b < width; ++b) {
    size_t bit = i * width + b;
    if ((bytes[bit / 8] >> (bit % 8)) & 1) v |= uint64_t{1} << b;
  }
  return v;
}

// Golden streams computed with python3 (sum of v << (i * width), little-endian).
TEST(BitPacker, GoldenStreams) {
  struct Case {
    std::vector<uint64_t> values;
    uint8_t width;
    std::vector<uint8_t> bytes;
  };
  // 1 + (2 << 3) + (3 << 6) + (4 << 9) = 0x08D1, stored low byte first. Width 0 packs to no bytes,
  // whatever the values.
  const Case cases[] = {
      {{1, 2, 3, 4}, 3, {0xD1, 0x08}},
      {{31, 0, 17, 5, 9, 30, 1, 2}, 5, {0x1F, 0xC4, 0x92, 0x7C, 0x10}},
      {{5, 6}, 0, {}},
      {{0x0102030405060708ull}, 64, {8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(pack(c.values, c.width), c.bytes);
}

TEST(BitPacker, EveryWidthRoundTripsThroughFastAndSlowReads) {
  const uint32_t seed = 4242;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> widths;
  // 57 to 63 are skipped: BitUnpacker refuses 57, and compute_num_bits goes from 56 straight to
  // 64.
  for (uint8_t w = 0; w <= 56; ++w) widths.push_back(w);
  widths.push_back(64);
  for (uint8_t width : widths) {
    // Shifting a 64-bit value by 64 is undefined in C++, so the full width gets its own mask.
    uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    std::vector<uint64_t> values(77);
    for (uint64_t& v : values) v = rng() & mask;
    std::vector<uint8_t> bytes = pack(values, width);
    // No slack follows the last value: 77 values of 3 bits are 231 bits, 29 bytes. Reads near the
    // end have no whole 8-byte word left to load.
    ASSERT_EQ(bytes.size(), (values.size() * width + 7) / 8) << int(width);
    BitUnpacker u(width);
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(u.get(static_cast<uint32_t>(i), bytes), values[i]) << int(width) << " " << i;
      if (width > 0) {
        ASSERT_EQ(reference_get(bytes, i, width), values[i]);
      }
    }
  }
}

TEST(BitPacker, WidthsAreChecked) {
  EXPECT_THROW(BitUnpacker(57), pw::InternalFault);
  BitUnpacker zero(0);
  EXPECT_EQ(zero.get(1000000, {}), 0u);
  struct Case {
    uint64_t n;
    uint8_t bits;
  };
  const Case cases[] = {{0, 0},          {1, 1}, {255, 8}, {256, 9}, {(1ull << 56) - 1, 56},
                        {1ull << 56, 64}};
  for (const Case& c : cases) EXPECT_EQ(compute_num_bits(c.n), c.bits) << c.n;
  EXPECT_FALSE(minmax({}).has_value());
  const uint64_t vals[] = {5, 2, 9};
  EXPECT_EQ(minmax(vals), (std::pair<uint64_t, uint64_t>{2, 9}));
}

// The vector decoder and the portable one must agree on every width 0..32.
TEST(BitPacker, Unpack32PathsAgreeOnEveryWidth) {
  const uint32_t seed = 777;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (uint8_t width = 0; width <= 32; ++width) {
    uint64_t mask = (uint64_t{1} << width) - 1;
    for (int round = 0; round < 20; ++round) {
      std::vector<uint64_t> values(32);
      for (uint64_t& v : values) v = round == 0 ? mask : (rng() & mask);
      std::vector<uint8_t> bytes = pack(values, width);
      // Exactly the group's bytes (the padded path), then with slack (direct loads).
      for (size_t slack : {0, 8}) {
        std::vector<uint8_t> input = bytes;
        // The filler is not zero, so bits taken from beyond the group would change a value.
        input.resize(bytes.size() + slack, 0xAA);
        uint32_t scalar[32], vector[32];
        unpack32_scalar(input.data(), input.size(), width, scalar);
        // False means the vector path gave no result; the array must then not be compared.
        bool has_vector = unpack32_avx2(input.data(), input.size(), width, vector);
        for (size_t i = 0; i < 32; ++i) {
          ASSERT_EQ(scalar[i], values[i]) << int(width) << " " << i;
          if (has_vector) {
            ASSERT_EQ(vector[i], values[i]) << int(width) << " " << i;
          }
        }
      }
    }
  }
}

TEST(BitPacker, ValueRangeMatchesBruteForce) {
  const uint32_t seed = 31337;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (uint8_t width : {0, 1, 3, 7, 8, 13, 20, 31, 32, 33, 40, 56, 64}) {
    uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    std::vector<uint64_t> values(300);
    for (uint64_t& v : values) v = (rng() % 8) & mask;  // few distinct values: many hits
    std::vector<uint8_t> bytes = pack(values, width);
    BitUnpacker u(width);
    for (int round = 0; round < 30; ++round) {
      uint32_t from = static_cast<uint32_t>(rng() % 300);
      // With modulus 301 - from the end lies between from and 300, so empty ranges and ranges
      // reaching the last value can both occur.
      uint32_t to = from + static_cast<uint32_t>(rng() % (301 - from));
      uint64_t lo = rng() % 8, hi = lo + rng() % 4;
      // A bound too large for the width must not be cut down to it: all ones as hi means no upper
      // limit.
      if (round == 0) hi = ~uint64_t{0};
      std::vector<uint32_t> got, expected;
      u.get_ids_for_value_range(lo, hi, from, to, bytes, got);
      for (uint32_t i = from; i < to; ++i)
        if (values[i] >= lo && values[i] <= hi) expected.push_back(i);
      ASSERT_EQ(got, expected) << int(width) << " [" << from << "," << to << ") [" << lo << ","
                               << hi << "]";
    }
  }
}

TEST(BitPacker, ValueRangeEdgeCases) {
  std::vector<uint64_t> values(13, 0);
  values[10] = 5;
  values[11] = 6;
  values[12] = 5;
  std::vector<uint8_t> bytes = pack(values, 3);
  BitUnpacker u(3);
  std::vector<uint32_t> out;
  // Index 10 starts at bit 30, inside a byte. The results are indexes into the whole stream, 10
  // and 12, not offsets from the start of the range.
  u.get_ids_for_value_range(5, 5, 10, 13, bytes, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{10, 12}));
  std::vector<uint8_t> small = pack({5, 6, 5}, 3);
  // out still holds 10 and 12 here; the call replaces them.
  u.get_ids_for_value_range(5, 5, 0, 3, small, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 2}));
  // 40 values of 3 bits need 15 bytes, and small has 2.
  EXPECT_THROW(u.get_ids_for_value_range(5, 5, 0, 40, small, out), pw::InternalFault);
}

TEST(BlockedBitpacker, KeepsInsertionOrderAcrossBlocks) {
  const uint32_t seed = 5;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (size_t n : {0, 1, 127, 128, 130, 1000}) {
    BlockedBitpacker p;
    std::vector<uint64_t> model;
    for (size_t i = 0; i < n; ++i) {
      // One value in three is a full 64-bit draw among values from 1000 to 1099, so wide and
      // narrow ones sit side by side.
      uint64_t v = (i % 3 == 0) ? rng() : 1000 + rng() % 100;
      p.add(v);
      model.push_back(v);
    }
    ASSERT_EQ(p.size(), n);
    EXPECT_EQ(p.iter(), model);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(p.get(i), model[i]);
  }
}

}  // namespace
}  // namespace tessivo
