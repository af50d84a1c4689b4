// The compact-space codec: the documented blank choices, the written compact
// space, header errors, and round trips and range queries over random
// 128-bit values checked against a brute-force scan.
#include <gtest/gtest.h>

#include <random>

#include "fst_test_support.h"
#include "tessivo/columnar/compact_space.h"
#include "tessivo/common/writer.h"

namespace tessivo::columnar {
namespace {

using fst::testing::unhex;

// EXPECT does not stop a failed write: the test goes on with whatever bytes reached the vector.
std::vector<uint8_t> write(const std::vector<u128>& values) {
  std::vector<uint8_t> out;
  VecWriter sink(out);
  EXPECT_TRUE(serialize_column_values_u128(values, sink).has_value());
  return out;
}

// A RangeMapping reads as first value, last value, compact code of the first value. Codes start at
// 1 and run on across ranges: [10, 11] takes 1 and 2, so [20, 20] starts at 3. Whether a gap is
// cut out depends on the row count as well as on its width.
TEST(CompactSpace, BlankChoices) {
  struct Case {
    const char* name;
    std::vector<u128> distinct;
    uint32_t rows;
    std::vector<RangeMapping> ranges;
  };
  const Case cases[] = {
      {"no values", {}, 0, {{0, 0, 1}}},
      {"blank too costly for 3 rows", {10, 11, 20}, 3, {{10, 20, 1}}},
      {"blank pays off over 100 rows", {10, 11, 20}, 100, {{10, 11, 1}, {20, 20, 3}}},
      {"2-value gap is never a candidate", {5, 8}, 1000, {{5, 8, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto space = CompactSpace::build(c.distinct, c.rows);
    ASSERT_TRUE(space.has_value());
    EXPECT_EQ(space->ranges(), c.ranges);
  }
  const auto space = CompactSpace::build(std::vector<u128>{10, 11, 20}, 3).value();
  // Uncut, the range covers the gap too, so 20 maps to 1 + (20 - 10) = 11.
  EXPECT_EQ(space.u128_to_compact(20), 11u);
  const auto cut = CompactSpace::build(std::vector<u128>{10, 11, 20}, 100).value();
  EXPECT_EQ(cut.u128_to_compact(15), std::nullopt);
  // 15 lies in the blank between 11 and 20, so the lookup moves up to 20, whose code is 3. 21 is
  // past the last range and has nothing to move up to.
  EXPECT_EQ(cut.u128_to_next_compact(15), 3u);
  EXPECT_EQ(cut.u128_to_next_compact(21), std::nullopt);
  EXPECT_EQ(cut.compact_to_u128(3), u128{20});
}

TEST(CompactSpace, WrittenBody) {
  // Three distinct values over 100 rows: ranges [10, 11] and [20, 20]; the
  // compact space is 82 8A 81 89 80 and the footer length 17 (8 padding
  // bytes, VIntU128 10, 20, 100, the width byte 02, the 5 bytes of ranges).
  std::vector<u128> values;
  for (int i = 0; i < 100; ++i) values.push_back(i % 3 == 0 ? 10 : i % 3 == 1 ? 11 : 20);
  const auto body = write(values);
  const std::vector<uint8_t> tail(body.end() - 4 - 17, body.end());
  // In the ranges, 82 is the count 2 with the VInt stop bit 0x80. Then come the steps from bound
  // to bound: 10, 11 - 10 = 1, 20 - 11 = 9, 20 - 20 = 0.
  EXPECT_EQ(tail, unhex("0000000000000000"
                        "8a"
                        "94"
                        "e4"
                        "02"
                        "828a818980"
                        "11000000"));
  const auto col = open_u128(OwnedBytes(body)).value();
  ASSERT_EQ(col->num_vals(), 100u);
  for (uint32_t r = 0; r < 100; ++r) ASSERT_EQ(col->get_val(r), values[r]);
  const auto codes = open_u128_as_compact_u64(OwnedBytes(body)).value();
  // This view returns compact codes, not values: row 2 holds 20, which has code 3, and the minimum
  // is 1 because 10 has code 1.
  EXPECT_EQ(codes->get_val(2), 3u);
  EXPECT_EQ(codes->min_value(), 1u);
  EXPECT_EQ(codes->max_value(), 3u);
}

TEST(CompactSpace, HeaderAndFooterErrors) {
  const auto good = write({1, 2, 3});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  auto with_codec = [&](uint8_t c) {
    auto b = good;
    b[1] = c;
    return b;
  };
  // 83 is the count 3 in one byte, which puts the codec byte at index 1. 03 lacks the stop bit, so
  // the VInt runs off the end. FF FF 00 00 is a footer length of 65535 in a 6-byte file. An empty
  // message means that any error will do.
  const Case cases[] = {
      {"codec 2", with_codec(2), "Unknown code `2.`"},
      {"no codec byte", {0x83}, "failed to fill whole buffer"},
      {"cut header", {0x03}, "Reach end of buffer while reading VInt"},
      {"footer longer than the body", {0x83, 0x01, 0xFF, 0xFF, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_u128(OwnedBytes(c.bytes));
    ASSERT_FALSE(r.has_value());
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(CompactSpace, RoundTripsAndRangeQueries) {
  const uint64_t seed = 6128;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 20; ++round) {
    // A few clusters far apart in the 128-bit space, as addresses are.
    std::vector<u128> bases;
    for (int c = 0; c < 1 + round % 4; ++c) bases.push_back((u128(rng()) << 64) | rng());
    std::vector<u128> values(200 + rng() % 300);
    for (auto& v : values) v = bases[rng() % bases.size()] + rng() % 50;
    const auto col = open_u128(OwnedBytes(write(values))).value();
    for (uint32_t r = 0; r < values.size(); ++r) ASSERT_EQ(col->get_val(r), values[r]);
    for (int q = 0; q < 30; ++q) {
      // Bounds up to 4 away from a stored value often fall on values no row holds. The two picks
      // may come from different clusters in either order, hence the swap.
      u128 lo = values[rng() % values.size()] - rng() % 5;
      u128 hi = values[rng() % values.size()] + rng() % 5;
      if (hi < lo) std::swap(lo, hi);
      const uint32_t start = uint32_t(rng() % values.size());
      std::vector<uint32_t> want, got;
      for (uint32_t r = start; r < values.size(); ++r) {
        if (values[r] >= lo && values[r] <= hi) want.push_back(r);
      }
      // The end row is 10 past the last one and must be clamped to the column: the scan stops at
      // values.size(), and got must hold the same ids in the same ascending order.
      col->get_row_ids_for_value_range(lo, hi, start, uint32_t(values.size()) + 10, got);
      ASSERT_EQ(got, want) << "round " << round << " query " << q;
    }
  }
}

}  // namespace
}  // namespace tessivo::columnar
