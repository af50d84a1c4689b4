/*
 * Checks that f64_from_fastfield_u64 turns a column's u64 code back into the number it was made
 * from for the numeric, date and bool types, and returns an error for the types that hold no
 * number.
 */
#include "tessivo/aggregation/value_code.h"

#include <gtest/gtest.h>

#include <limits>

#include "tessivo/columnar/monotonic_mapping.h"

namespace tessivo::aggregation {

using columnar::column_type_debug;
using columnar::U64Code;
namespace {

TEST(AggregationValueCode, CodesBackToNumbers) {
  struct Case {
    uint64_t code;
    ColumnType type;
    double number;
  };
  // The smallest int64_t, -2^63, is a power of two, so a double holds it exactly and the plain
  // equality below is fair. The other numbers listed are exact in a double too.
  const Case cases[] = {
      {U64Code<int64_t>::to_u64(-5), ColumnType::I64, -5},
      {U64Code<int64_t>::to_u64(std::numeric_limits<int64_t>::min()), ColumnType::I64,
       -9223372036854775808.0},
      {U64Code<int64_t>::to_u64(1'500'000'000), ColumnType::DateTime, 1'500'000'000},
      {7, ColumnType::U64, 7},
      {1, ColumnType::Bool, 1},
      {U64Code<double>::to_u64(-2.5), ColumnType::F64, -2.5},
      {U64Code<double>::to_u64(0.125), ColumnType::F64, 0.125},
      // A hand-made code: sign bit set means a non-negative double (1.0 here).
      {0xBFF0000000000000ull, ColumnType::F64, 1.0},
  };
  for (const Case& c : cases) {
    auto v = f64_from_fastfield_u64(c.code, c.type);
    // ASSERT, not EXPECT: *v on the next line may be read only when a value is present.
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.number) << c.code;
  }
  // The code is 0 for all three, so the refusal has to come from the type alone.
  for (ColumnType t : {ColumnType::Str, ColumnType::Bytes, ColumnType::IpAddr}) {
    auto v = f64_from_fastfield_u64(0, t);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().to_string(), "InternalError: \"unexpected type " +
                                         std::string(column_type_debug(t)) +
                                         ". This should not happen\"");
  }
}

}  // namespace
}  // namespace tessivo::aggregation
