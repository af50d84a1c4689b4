// The sub-aggregation caches: what they announce and hand down, in which
// order, and when the wrapper flushes.
#include "tessivo/aggregation/sub_agg_cache.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tessivo::aggregation {
namespace {

// Writes every call it receives into a shared log.
class Recorder final : public SegmentAggregationCollector {
 public:
  // The log is held by reference and must outlive the recorder. Tests can thus read it even when
  // the recorder has been handed over to a wrapper.
  explicit Recorder(std::vector<std::string>& log) : log_(log) {}
  std::string debug_string() const override { return "Recorder"; }
  // Leaves no trace in the log, so the expected logs hold only prepare, collect and flush calls.
  Result<void> add_intermediate_aggregation_result(const AggregationsSegmentCtx&,
                                                   IntermediateAggregationResults&,
                                                   uint32_t) override {
    return {};
  }
  Result<void> collect(uint32_t bucket, std::span<const uint32_t> docs,
                       AggregationsSegmentCtx&) override {
    log_.push_back(fmt::format("collect {} [{}]", bucket, fmt::join(docs, ",")));
    return {};
  }
  Result<void> prepare_max_bucket(uint32_t max_bucket, AggregationsSegmentCtx&) override {
    log_.push_back(fmt::format("prepare {}", max_bucket));
    return {};
  }
  Result<void> flush(AggregationsSegmentCtx&) override {
    log_.push_back("flush");
    return {};
  }

 private:
  std::vector<std::string>& log_;
};

using Log = std::vector<std::string>;

TEST(SubAggCache, LowCardinalityCollectsEveryBucketUpward) {
  Log log;
  Recorder sub(log);
  AggregationsSegmentCtx ctx{AggregationLimitsGuard()};
  LowCardSubAggCache cache;
  // A flush with nothing pushed still announces bucket 0, but hands down no documents.
  ASSERT_TRUE(cache.flush_into(sub, ctx).has_value());
  EXPECT_EQ(log, Log{"prepare 0"});
  log.clear();
  cache.push(2, 5);
  cache.push(0, 1);
  cache.push(2, 7);
  ASSERT_TRUE(cache.flush_into(sub, ctx).has_value());
  // The highest bucket is announced before any collect. Bucket 1 got no document and is still
  // handed down, with an empty list, and the documents of bucket 2 keep their push order 5, 7.
  EXPECT_EQ(log, (Log{"prepare 2", "collect 0 [1]", "collect 1 []", "collect 2 [5,7]"}));
  log.clear();
  // The lists stay, emptied.
  ASSERT_TRUE(cache.flush_into(sub, ctx).has_value());
  // As the lists stay, the highest bucket is still 2 and a second flush visits all three again.
  EXPECT_EQ(log, (Log{"prepare 2", "collect 0 []", "collect 1 []", "collect 2 []"}));
}

TEST(SubAggCache, HighCardinalityHandsDownPartitionsInOrder) {
  Log log;
  Recorder sub(log);
  AggregationsSegmentCtx ctx{AggregationLimitsGuard()};
  HighCardSubAggCache cache;
  // The ids are pushed out of order, with 17 before the two 1s that share its partition. This
  // shows that a partition keeps push order and isn't sorted by id.
  cache.push(17, 10);
  cache.push(3, 11);
  cache.push(1, 12);
  cache.push(1, 13);
  cache.push(32, 14);
  ASSERT_TRUE(cache.flush_into(sub, ctx).has_value());
  // Partition 0 (32), 1 (17, 1, 1), 3 (3); each partition's runs of equal
  // ids become one collect.
  EXPECT_EQ(log, (Log{"prepare 32", "collect 32 [14]", "collect 17 [10]", "collect 1 [12,13]",
                      "collect 3 [11]"}));
  log.clear();
  ASSERT_TRUE(cache.flush_into(sub, ctx).has_value());
  // Unlike the low cardinality cache, this one forgets its buckets after a flush, so neither old
  // ids nor empty collects come back.
  EXPECT_EQ(log, Log{"prepare 0"});
}

TEST(SubAggCache, WrapperFlushesAtTheThresholdAndOnFlush) {
  Log log;
  AggregationsSegmentCtx ctx{AggregationLimitsGuard()};
  CachedSubAggs<HighCardSubAggCache> cached(std::make_unique<Recorder>(log));
  ASSERT_TRUE(cached.flush(ctx).has_value());
  EXPECT_EQ(log, Log{"flush"});  // nothing cached: only the sub-aggregation flushes
  log.clear();
  // Pushes documents 0 to threshold - 2, one short of the threshold, so the check that follows
  // must leave them in the cache.
  for (uint32_t d = 0; d + 1 < CachedSubAggs<HighCardSubAggCache>::kFlushThreshold; ++d)
    cached.push(0, d);
  ASSERT_TRUE(cached.check_flush_local(ctx).has_value());
  EXPECT_TRUE(log.empty());
  // This document brings the cache to the threshold exactly. Its odd number makes it easy to
  // recognise at the end of the logged list.
  cached.push(0, 5000);
  ASSERT_TRUE(cached.check_flush_local(ctx).has_value());
  // The local flush empties the cache into the sub-aggregation but doesn't flush the
  // sub-aggregation itself, hence two entries and no "flush".
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "prepare 0");
  EXPECT_TRUE(log[1].starts_with("collect 0 [0,1,2,"));
  EXPECT_TRUE(log[1].ends_with(",2046,5000]"));
  EXPECT_FALSE(cached.has_buffered_docs());
  log.clear();
  cached.push(4, 1);
  EXPECT_TRUE(cached.has_buffered_docs());
  // A full flush hands down the buffered documents first and flushes the sub-aggregation last. In
  // the other order, document 1 would reach it after its flush.
  ASSERT_TRUE(cached.flush(ctx).has_value());
  EXPECT_EQ(log, (Log{"prepare 4", "collect 4 [1]", "flush"}));
}

TEST(SubAggCache, BucketIdsCountFromZero) {
  BucketIdProvider ids;
  // Ids are dense and given out in order, so they can serve as indexes into per-bucket lists.
  EXPECT_EQ(ids.next_bucket_id(), 0u);
  EXPECT_EQ(ids.next_bucket_id(), 1u);
  EXPECT_EQ(ids.next_bucket_id(), 2u);
}

}  // namespace
}  // namespace tessivo::aggregation
