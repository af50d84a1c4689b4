#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "tessivo/fieldnorm/fieldnorm_code.h"

namespace tessivo {
namespace {

// Ids and counts from the documented table, written out by hand.
TEST(FieldnormCode, TableEntries) {
  struct Case {
    uint8_t id;
    uint32_t count;
  };
  const Case cases[] = {
      {0, 0},          {23, 23},          {39, 39},         {40, 40},     {41, 42},
      {42, 44},        {47, 54},          {48, 56},         {55, 84},     {56, 88},
      {63, 144},       {64, 152},         {100, 3096},      {127, 30744}, {128, 32792},
      {200, 16777240}, {254, 1879048216}, {255, 2013265944}};
  for (const auto& c : cases) EXPECT_EQ(count_of_fieldnorm_id(c.id), c.count) << int(c.id);
  for (int i = 1; i < 256; ++i) EXPECT_LT(kFieldnormTable[i - 1], kFieldnormTable[i]) << i;
}

TEST(FieldnormCode, CountsFallToTheEntryAtOrBelow) {
  struct Case {
    uint32_t count;
    uint8_t id;
  };
  const Case cases[] = {{0, 0},
                        {1, 1},
                        {39, 39},
                        {40, 40},
                        {41, 40},
                        {42, 41},
                        {43, 41},
                        {100, 57},
                        {1000, 87},
                        {10000, 113},
                        {1000000, 167},
                        {2013265943, 254},
                        {2013265944, 255},
                        {std::numeric_limits<uint32_t>::max(), 255}};
  for (const auto& c : cases) EXPECT_EQ(fieldnorm_id_of_count(c.count), c.id) << c.count;
  EXPECT_EQ(count_of_fieldnorm_id(57), 96u);
  EXPECT_EQ(count_of_fieldnorm_id(87), 984u);
  EXPECT_EQ(count_of_fieldnorm_id(113), 9240u);
  EXPECT_EQ(count_of_fieldnorm_id(167), 983064u);
}

// Against a linear scan, the reference definition of "largest entry not
// above the count", for random counts of every magnitude.
TEST(FieldnormCode, BisectionMatchesALinearScan) {
  const uint32_t seed = 4711;
  std::mt19937 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    const uint32_t count = static_cast<uint32_t>(rng()) >> (rng() % 32);
    int expected = 0;
    for (int id = 0; id < 256; ++id)
      if (kFieldnormTable[id] <= count) expected = id;
    ASSERT_EQ(fieldnorm_id_of_count(count), expected) << "seed " << seed << " count " << count;
    // Every id is a fixed point of count -> id -> count -> id.
    ASSERT_EQ(fieldnorm_id_of_count(count_of_fieldnorm_id(static_cast<uint8_t>(expected))),
              expected);
  }
}

}  // namespace
}  // namespace tessivo
