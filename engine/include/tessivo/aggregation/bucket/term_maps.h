// The tables in which a terms collector counts one parent bucket's terms
// and hands out the bucket ids under which their documents reach the
// sub-aggregations. Four kinds with one compile-time interface:
//   new(num_term_ids, ids), term_entry(term_id, ids) -> bucket id,
//   into_vec() -> (term id, bucket) pairs, memory_consumption().
// `VecTermBuckets` (dense, ids up front) and `VecTermBucketsNoAgg` (dense,
// counts only) serve small vocabularies, `PagedTermMap` (pages of 1,024
// entries made on first use) mid-sized ones, `HashMapTermBuckets` large or
// nested ones. Term ids handed to the list-based maps are below the
// num_term_ids they were made for (the collector sizes them from the
// column's largest code); an id beyond is a broken invariant.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/internal_fault.h"
#include "tessivo/aggregation/sub_agg_cache.h"

namespace tessivo::aggregation {

struct TermBucket {
  uint32_t count = 0;
  uint32_t bucket_id = 0;
  friend bool operator==(const TermBucket&, const TermBucket&) = default;
};

using TermBucketList = std::vector<std::pair<uint64_t, TermBucket>>;

class PagedTermMap {
 public:
  static constexpr uint64_t kPageSize = 1024;
  // What a page counts as: its 1,024 entries of 8 bytes and its 128-byte
  // presence set.
  static constexpr uint64_t kPageBytes = kPageSize * 8 + 128;

  PagedTermMap() = default;
  PagedTermMap(uint64_t num_term_ids, BucketIdProvider&)
      : pages_(static_cast<size_t>(num_term_ids / kPageSize + 1)), mem_usage_(8 * pages_.size()) {}

  uint32_t term_entry(uint64_t term_id, BucketIdProvider& ids) {
    const uint64_t slot = term_id / kPageSize;
    if (slot >= pages_.size()) pw::internal_fault("term id {} past the paged map", term_id);
    std::unique_ptr<Page>& page = pages_[static_cast<size_t>(slot)];
    if (!page) {
      page = std::make_unique<Page>();
      mem_usage_ += kPageBytes;
    }
    const size_t e = static_cast<size_t>(term_id % kPageSize);
    uint64_t& word = page->presence[e / 64];
    const uint64_t bit = uint64_t{1} << (e % 64);
    TermBucket& b = page->data[e];
    if (word & bit) {
      ++b.count;
    } else {
      word |= bit;
      b = TermBucket{1, ids.next_bucket_id()};
    }
    return b.bucket_id;
  }

  // Ascending term ids; pages are released as they are read.
  TermBucketList into_vec() && {
    TermBucketList out;
    for (size_t slot = 0; slot < pages_.size(); ++slot) {
      std::unique_ptr<Page> page = std::move(pages_[slot]);
      if (!page) continue;
      for (size_t w = 0; w < page->presence.size(); ++w)
        for (uint64_t bits = page->presence[w]; bits != 0; bits &= bits - 1) {
          const size_t e = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
          out.emplace_back(slot * kPageSize + e, page->data[e]);
        }
    }
    pages_.clear();
    return out;
  }
  uint64_t memory_consumption() const { return mem_usage_; }
  size_t num_slots() const { return pages_.size(); }

 private:
  struct Page {
    std::array<uint64_t, 16> presence{};
    std::array<TermBucket, kPageSize> data{};
  };
  std::vector<std::unique_ptr<Page>> pages_;
  uint64_t mem_usage_ = 0;
};

class VecTermBuckets {
 public:
  VecTermBuckets() = default;
  // Every term id gets its bucket id now, in term-id order.
  VecTermBuckets(uint64_t num_term_ids, BucketIdProvider& ids)
      : buckets_(static_cast<size_t>(num_term_ids)) {
    for (TermBucket& b : buckets_) b.bucket_id = ids.next_bucket_id();
  }
  uint32_t term_entry(uint64_t term_id, BucketIdProvider&) {
    if (term_id >= buckets_.size()) pw::internal_fault("term id {} past the dense map", term_id);
    TermBucket& b = buckets_[static_cast<size_t>(term_id)];
    ++b.count;
    return b.bucket_id;
  }
  TermBucketList into_vec() && {
    TermBucketList out;
    for (size_t t = 0; t < buckets_.size(); ++t)
      if (buckets_[t].count > 0) out.emplace_back(t, buckets_[t]);
    buckets_.clear();
    return out;
  }
  uint64_t memory_consumption() const { return buckets_.capacity() * 8; }

 private:
  std::vector<TermBucket> buckets_;
};

class VecTermBucketsNoAgg {
 public:
  VecTermBucketsNoAgg() = default;
  VecTermBucketsNoAgg(uint64_t num_term_ids, BucketIdProvider&)
      : counts_(static_cast<size_t>(num_term_ids)) {}
  uint32_t term_entry(uint64_t term_id, BucketIdProvider&) {
    if (term_id >= counts_.size()) pw::internal_fault("term id {} past the dense map", term_id);
    ++counts_[static_cast<size_t>(term_id)];
    return 0;
  }
  TermBucketList into_vec() && {
    TermBucketList out;
    for (size_t t = 0; t < counts_.size(); ++t)
      if (counts_[t] > 0) out.emplace_back(t, TermBucket{counts_[t], 0});
    counts_.clear();
    return out;
  }
  uint64_t memory_consumption() const { return counts_.capacity() * 4; }

 private:
  std::vector<uint32_t> counts_;
};

class HashMapTermBuckets {
 public:
  HashMapTermBuckets() = default;
  HashMapTermBuckets(uint64_t, BucketIdProvider&) {}
  uint32_t term_entry(uint64_t term_id, BucketIdProvider& ids) {
    auto [it, inserted] = map_.try_emplace(term_id);
    if (inserted) it->second.bucket_id = ids.next_bucket_id();
    ++it->second.count;
    return it->second.bucket_id;
  }
  // In the table's own order.
  TermBucketList into_vec() && {
    TermBucketList out(map_.begin(), map_.end());
    map_.clear();
    return out;
  }
  // 17 bytes for every entry the table holds or can hold before it grows.
  uint64_t memory_consumption() const {
    if (map_.empty() && map_.bucket_count() <= 1) return 0;  // nothing allocated yet
    const auto room = static_cast<uint64_t>(static_cast<double>(map_.bucket_count()) *
                                            static_cast<double>(map_.max_load_factor()));
    return std::max<uint64_t>(room, map_.size()) * 17;
  }

 private:
  std::unordered_map<uint64_t, TermBucket> map_;
};

}  // namespace tessivo::aggregation
