// The bounded map of one parent bucket of a composite aggregation: at most
// `size` composite keys with their counters; when it is full a new key
// enters only by pushing out the greatest key held, so after the last
// document it holds the `size` smallest keys the segment produced, each
// with its complete count. Keys are encoded already (their raw order is the
// requested order); the map knows nothing of sources or types.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessivo/aggregation/sub_agg_cache.h"
#include "tessivo/common/error.h"

namespace tessivo::aggregation {

inline constexpr size_t kMaxCompositeSources = 16;

// One source's part of a key: 0 and 255 mark the missing value (before or
// after every present value), 1 to 254 a present value.
struct InternalValueRepr {
  uint8_t sort_key = 0;
  uint64_t encoded_value = 0;
  friend auto operator<=>(const InternalValueRepr&, const InternalValueRepr&) = default;
};

// A key of up to 16 parts, kept inline so that building one allocates
// nothing; parts past `size` are zero and never compared differently.
struct CompositeKeyParts {
  std::array<InternalValueRepr, kMaxCompositeSources> parts{};
  uint8_t size = 0;
  friend auto operator<=>(const CompositeKeyParts&, const CompositeKeyParts&) = default;
};

struct CompositeKeyPartsHash {
  size_t operator()(const CompositeKeyParts& key) const;
};

struct CompositeBucketCollector {
  uint32_t count = 0;
  uint32_t bucket_id = 0;
};

class CompositeHeapMap {
 public:
  // InvalidArgument for a dimension of 0 or above 16.
  static Result<CompositeHeapMap> try_new(size_t dimension);

  // Counts `doc` under `key` unless the map is full and the key lies at or
  // above the greatest key held; a counted document goes to the cache under
  // the bucket's id. A key entering takes a fresh id; the greatest key is
  // dropped to make room. A count or id that would pass 2^32 - 1 fails.
  Result<void> collect_bucket_with_limit(uint32_t doc, uint32_t size, const CompositeKeyParts& key,
                                         CachedSubAggs<HighCardSubAggCache>* cache,
                                         BucketIdProvider& ids);

  size_t dimension() const { return dimension_; }
  size_t size() const { return buckets_.size(); }
  // What the map's storage holds: hash entries and heap slots by capacity.
  uint64_t memory_consumption() const;
  // The keys with their counters, in no particular order; empties the map.
  std::vector<std::pair<CompositeKeyParts, CompositeBucketCollector>> drain();

 private:
  explicit CompositeHeapMap(size_t dimension) : dimension_(dimension) {}
  Result<CompositeBucketCollector*> insert(const CompositeKeyParts& key, BucketIdProvider& ids);

  size_t dimension_;
  std::unordered_map<CompositeKeyParts, CompositeBucketCollector, CompositeKeyPartsHash> buckets_;
  std::vector<CompositeKeyParts> heap_;  // max-heap: the greatest key on top
};

}  // namespace tessivo::aggregation
