// A charge too large for the run's counter saturates instead of wrapping, so
// it can never pass as a small total; the guard gives back what it really
// added.
#include <gtest/gtest.h>

#include <cstdint>

#include "tessivo/aggregation/limits.h"

namespace tessivo::aggregation {
namespace {

TEST(LimitsSaturation, VastChargesFailAndAreReturned) {
  AggregationLimitsGuard run(1'000);
  ASSERT_TRUE(run.add_memory(600).has_value());
  struct Case {
    uint64_t bytes;
  };
  for (const Case c : {Case{UINT64_MAX}, Case{UINT64_MAX - 599}, Case{uint64_t{1} << 63}}) {
    SCOPED_TRACE(c.bytes);
    {
      AggregationLimitsGuard segment(run);
      auto over = segment.add_memory(c.bytes);
      ASSERT_FALSE(over.has_value());
      EXPECT_EQ(over.error().kind, AggregationError::Kind::MemoryExceeded);
      EXPECT_GE(over.error().current, c.bytes > UINT64_MAX - 600 ? UINT64_MAX : 600 + c.bytes);
    }
    EXPECT_EQ(run.used_memory(), 600u);
  }
  ASSERT_TRUE(run.add_memory(400).has_value());
  EXPECT_EQ(run.used_memory(), 1'000u);
}

}  // namespace
}  // namespace tessivo::aggregation
