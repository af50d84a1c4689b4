/*
 * Keeps the smallest composite keys of one parent bucket, up to a given size, with a document
 * count and a bucket id for each. A hash map finds the counter of a key, while a max-heap of the
 * same keys has the largest at its front, ready to be evicted. Both containers must hold the same
 * keys, so insertion, eviction and draining change them together.
 */
#include "tessivo/aggregation/bucket/composite_heap_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/internal_fault.h"

namespace tessivo::aggregation {

size_t CompositeKeyPartsHash::operator()(const CompositeKeyParts& key) const {
  // Multiplicative mixing of each part's two fields.
  uint64_t h = 0x9E3779B97F4A7C15u ^ key.size;
  for (size_t i = 0; i < key.size; ++i) {
    h = (h ^ key.parts[i].sort_key) * 0x100000001B3u;
    h = (h ^ key.parts[i].encoded_value) * 0xFF51AFD7ED558CCDu;
    // Multiplication carries differences only upwards, so the high half is folded back into the
    // low bits.
    h ^= h >> 32;
  }
  return static_cast<size_t>(h);
}

Result<CompositeHeapMap> CompositeHeapMap::try_new(size_t dimension) {
  if (dimension == 0)
    return std::unexpected(
        TessivoError::invalid_argument("DynArrayHeapMap dimension must be at least 1"));
  if (dimension > kMaxCompositeSources)
    return std::unexpected(TessivoError::invalid_argument(
        fmt::format("DynArrayHeapMap supports maximum {} dimensions, got {}", kMaxCompositeSources,
                    dimension)));
  return CompositeHeapMap(dimension);
}

// The key must not be in the map yet, or the heap would hold it twice. The returned pointer
// survives rehashing and stays valid until its bucket is erased.
Result<CompositeBucketCollector*> CompositeHeapMap::insert(const CompositeKeyParts& key,
                                                           BucketIdProvider& ids) {
  // The provider is shared by every parent bucket's map and hands out 32-bit
  // ids; one more than it can give would wrap onto a live bucket.
  if (ids.issued() > std::numeric_limits<uint32_t>::max())
    return std::unexpected(TessivoError::internal_error("composite bucket ids exhausted"));
  heap_.push_back(key);
  std::ranges::push_heap(heap_);
  auto [it, inserted] = buckets_.emplace(key, CompositeBucketCollector{0, ids.next_bucket_id()});
  return &it->second;
}

Result<void> CompositeHeapMap::collect_bucket_with_limit(uint32_t doc, uint32_t size,
                                                         const CompositeKeyParts& key,
                                                         CachedSubAggs<HighCardSubAggCache>* cache,
                                                         BucketIdProvider& ids) {
  if (key.size != dimension_)
    pw::internal_fault("composite key of {} parts in a map of dimension {}", key.size, dimension_);
  CompositeBucketCollector* counter = nullptr;
  if (auto it = buckets_.find(key); it != buckets_.end()) {
    counter = &it->second;
  } else if (buckets_.size() < size) {
    auto made = insert(key, ids);
    if (!made) return std::unexpected(std::move(made.error()));
    counter = *made;
  } else {
    // A full map drops any key not below its largest. Evicted keys cannot come back with a partial
    // count: with size 2 and keys 3 and 8, a 5 evicts 8, and a later 8 is not below 5.
    if (heap_.empty() || !(key < heap_.front())) return {};
    std::ranges::pop_heap(heap_);
    buckets_.erase(heap_.back());
    heap_.pop_back();
    // The newcomer draws a new id, because documents already pushed under the evicted bucket's id
    // must not count towards it.
    auto made = insert(key, ids);
    if (!made) return std::unexpected(std::move(made.error()));
    counter = *made;
  }
  if (counter->count == std::numeric_limits<uint32_t>::max())
    return std::unexpected(
        TessivoError::internal_error("composite bucket count exceeds 4294967295"));
  ++counter->count;
  if (cache != nullptr) cache->push(counter->bucket_id, doc);
  return {};
}

uint64_t CompositeHeapMap::memory_consumption() const {
  // Capacity of the hash map: the entries it takes before it grows.
  const uint64_t entries = static_cast<uint64_t>(static_cast<double>(buckets_.bucket_count()) *
                                                 buckets_.max_load_factor());
  return entries * (sizeof(CompositeKeyParts) + sizeof(CompositeBucketCollector)) +
         heap_.capacity() * sizeof(CompositeKeyParts);
}

std::vector<std::pair<CompositeKeyParts, CompositeBucketCollector>> CompositeHeapMap::drain() {
  // The pairs come out in hash order; callers have to sort them.
  std::vector<std::pair<CompositeKeyParts, CompositeBucketCollector>> out(buckets_.begin(),
                                                                          buckets_.end());
  buckets_.clear();
  heap_.clear();
  return out;
}

}  // namespace tessivo::aggregation
