// Document caches in front of a sub-aggregation collector: a bucket
// aggregation pushes (bucket id, document) pairs as it assigns documents,
// and the cache hands them down in batches. `LowCardSubAggCache` keeps a
// list per bucket id (few buckets); `HighCardSubAggCache` keeps 16
// partitions by bucket id modulo 16 (many buckets).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "tessivo/aggregation/segment_collector.h"

namespace tessivo::aggregation {

class LowCardSubAggCache {
 public:
  void push(uint32_t bucket_id, uint32_t doc);
  // Announces the highest bucket id held (0 without lists), then collects
  // every bucket id upward with its list (empty ones too), then empties the
  // lists.
  Result<void> flush_into(SegmentAggregationCollector& sub, AggregationsSegmentCtx& ctx);

 private:
  std::vector<std::vector<uint32_t>> per_bucket_docs_;
};

class HighCardSubAggCache {
 public:
  void push(uint32_t bucket_id, uint32_t doc);
  // Announces the highest bucket id held (0 when empty), then hands every
  // non-empty partition in partition order to `collect_multiple`, then
  // empties them.
  Result<void> flush_into(SegmentAggregationCollector& sub, AggregationsSegmentCtx& ctx);

 private:
  struct Partition {
    std::vector<uint32_t> bucket_ids;
    std::vector<uint32_t> docs;
  };
  std::array<Partition, 16> partitions_;
};

// A sub-aggregation collector behind a cache of one of the kinds above.
template <typename Cache>
class CachedSubAggs {
 public:
  // Documents held before `check_flush_local` hands them down.
  static constexpr uint32_t kFlushThreshold = 2048;

  explicit CachedSubAggs(std::unique_ptr<SegmentAggregationCollector> sub) : sub_(std::move(sub)) {}

  void push(uint32_t bucket_id, uint32_t doc) {
    cache_.push(bucket_id, doc);
    ++num_docs_;
  }
  // Hands the cache down once it holds kFlushThreshold documents or more.
  Result<void> check_flush_local(AggregationsSegmentCtx& ctx) {
    if (num_docs_ < kFlushThreshold) return {};
    num_docs_ = 0;
    return cache_.flush_into(*sub_, ctx);
  }
  // Hands down whatever is cached, then flushes the sub-aggregation.
  Result<void> flush(AggregationsSegmentCtx& ctx) {
    if (num_docs_ > 0) {
      num_docs_ = 0;
      if (auto done = cache_.flush_into(*sub_, ctx); !done) return done;
    }
    return sub_->flush(ctx);
  }
  bool has_buffered_docs() const { return num_docs_ > 0; }
  SegmentAggregationCollector& sub_agg_collector() { return *sub_; }
  const SegmentAggregationCollector& sub_agg_collector() const { return *sub_; }

 private:
  Cache cache_;
  std::unique_ptr<SegmentAggregationCollector> sub_;
  uint32_t num_docs_ = 0;
};

// Bucket ids handed out in order from 0. `issued` counts every id taken,
// so that a collector can fail its run once more than 2^32 were needed
// instead of reusing ids.
class BucketIdProvider {
 public:
  uint32_t next_bucket_id() { return static_cast<uint32_t>(next_++); }
  uint64_t issued() const { return next_; }

 private:
  uint64_t next_ = 0;
};

}  // namespace tessivo::aggregation
