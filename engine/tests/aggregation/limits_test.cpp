#include "tessivo/aggregation/limits.h"

#include <gtest/gtest.h>

#include <optional>

namespace tessivo::aggregation {
namespace {

TEST(AggregationLimits, MemoryIsChargedToTheRunAndReturnedOnRelease) {
  AggregationLimitsGuard guard(100, std::nullopt);
  EXPECT_TRUE(guard.add_memory(60).has_value());
  EXPECT_TRUE(guard.add_memory(40).has_value());  // 100 is not above the limit
  auto over = guard.add_memory(1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, AggregationError::Kind::MemoryExceeded);
  EXPECT_EQ(over.error().to_string(),
            "Aborting aggregation because memory limit was exceeded. Limit: 100 B, Current: 101 B");
  EXPECT_EQ(over.error().debug_string(), "MemoryExceeded { limit: 100 B, current: 101 B }");
  EXPECT_EQ(TessivoError(over.error()).to_string(), over.error().to_string());
  EXPECT_EQ(guard.used_memory(), 101u);
  EXPECT_FALSE(guard.add_memory(0).has_value());  // the run stays over its budget

  // Copies share the counter; each returns only its own share.
  AggregationLimitsGuard run(100, std::nullopt);
  {
    AggregationLimitsGuard a(run);
    AggregationLimitsGuard b(run);
    EXPECT_TRUE(a.add_memory(60).has_value());
    auto second = b.add_memory(60);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().current, 120u);
    {
      AggregationLimitsGuard moved(std::move(b));
      EXPECT_EQ(run.used_memory(), 120u);
    }
    EXPECT_EQ(run.used_memory(), 60u);
  }
  EXPECT_EQ(run.used_memory(), 0u);

  AggregationLimitsGuard defaults;
  EXPECT_EQ(defaults.memory_limit(), kDefaultMemoryLimit);
  EXPECT_EQ(defaults.bucket_limit(), kDefaultBucketLimit);
  auto big = defaults.add_memory(600'000'000);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().to_string(),
            "Aborting aggregation because memory limit was exceeded. Limit: 500.00 MB, Current: "
            "600.00 MB");
}

TEST(AggregationLimits, BucketCountComparesTheWholeCount) {
  AggregationLimitsGuard guard;
  struct Case {
    uint64_t count;
    bool passes;
  };
  const Case cases[] = {
      {0, true}, {65'000, true}, {65'001, false}, {4'294'967'297, false}, {4'294'967'296, false}};
  for (const Case& c : cases) {
    auto r = guard.check_bucket_count(c.count);
    EXPECT_EQ(r.has_value(), c.passes) << c.count;
    if (!r) {
      EXPECT_EQ(r.error().current, c.count);
    }
  }
  EXPECT_EQ(guard.check_bucket_count(65'001).error().to_string(),
            "Aborting aggregation because bucket limit was exceeded. Limit: 65000, Current: 65001");
  EXPECT_EQ(guard.check_bucket_count(4'294'967'297).error().to_string(),
            "Aborting aggregation because bucket limit was exceeded. Limit: 65000, Current: "
            "4294967297");
}

}  // namespace
}  // namespace tessivo::aggregation
