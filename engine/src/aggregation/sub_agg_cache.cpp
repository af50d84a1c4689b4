/*
 * Buffers pairs of bucket and document, then replays them into a sub-aggregation collector in
 * batches. One cache keeps a document list per bucket, the other spreads the pairs over
 * partitions. Both prepare the highest bucket id before collecting, and empty their buffers only
 * after each collect call has succeeded.
 */
#include "tessivo/aggregation/sub_agg_cache.h"

#include <algorithm>

namespace tessivo::aggregation {

void LowCardSubAggCache::push(uint32_t bucket_id, uint32_t doc) {
  if (per_bucket_docs_.size() <= bucket_id) per_bucket_docs_.resize(size_t{bucket_id} + 1);
  per_bucket_docs_[bucket_id].push_back(doc);
}

Result<void> LowCardSubAggCache::flush_into(SegmentAggregationCollector& sub,
                                            AggregationsSegmentCtx& ctx) {
  const uint32_t max_bucket =
      per_bucket_docs_.empty() ? 0 : static_cast<uint32_t>(per_bucket_docs_.size() - 1);
  if (auto ready = sub.prepare_max_bucket(max_bucket, ctx); !ready) return ready;
  for (size_t id = 0; id < per_bucket_docs_.size(); ++id)
    if (auto done = sub.collect(static_cast<uint32_t>(id), per_bucket_docs_[id], ctx); !done)
      return done;
  // Only the inner lists are emptied, so later flushes still visit each bucket, with an empty span
  // if it got no documents.
  for (auto& docs : per_bucket_docs_) docs.clear();
  return {};
}

void HighCardSubAggCache::push(uint32_t bucket_id, uint32_t doc) {
  // A bucket id always lands in the same partition, and both vectors grow together so positions
  // match.
  Partition& p = partitions_[bucket_id % partitions_.size()];
  p.bucket_ids.push_back(bucket_id);
  p.docs.push_back(doc);
}

Result<void> HighCardSubAggCache::flush_into(SegmentAggregationCollector& sub,
                                             AggregationsSegmentCtx& ctx) {
  uint32_t max_bucket = 0;
  for (const Partition& p : partitions_)
    for (uint32_t id : p.bucket_ids) max_bucket = std::max(max_bucket, id);
  if (auto ready = sub.prepare_max_bucket(max_bucket, ctx); !ready) return ready;
  for (const Partition& p : partitions_) {
    if (p.bucket_ids.empty()) continue;
    if (auto done = sub.collect_multiple(p.bucket_ids, p.docs, ctx); !done) return done;
  }
  for (Partition& p : partitions_) {
    p.bucket_ids.clear();
    p.docs.clear();
  }
  return {};
}

}  // namespace tessivo::aggregation
