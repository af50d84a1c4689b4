// `AggregationLimitsGuard`, the memory and bucket budget of one aggregation
// run. Copies share the run's byte counter; each copy returns what it charged
// when it is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "tessivo/common/error.h"

namespace tessivo::aggregation {

inline constexpr uint64_t kDefaultMemoryLimit = 500'000'000;
inline constexpr uint32_t kDefaultBucketLimit = 65'000;

class AggregationLimitsGuard {
 public:
  // Absent limits take the defaults; the counter starts at 0.
  explicit AggregationLimitsGuard(std::optional<uint64_t> memory_limit = std::nullopt,
                                  std::optional<uint32_t> bucket_limit = std::nullopt);
  // A copy shares the counter and charges nothing of its own yet.
  AggregationLimitsGuard(const AggregationLimitsGuard& other);
  AggregationLimitsGuard& operator=(const AggregationLimitsGuard&) = delete;
  AggregationLimitsGuard(AggregationLimitsGuard&& other) noexcept;
  AggregationLimitsGuard& operator=(AggregationLimitsGuard&&) = delete;
  ~AggregationLimitsGuard();

  // Charges `bytes` to the run. A run total strictly above the memory limit
  // fails with MemoryExceeded; the bytes stay charged until release.
  std::expected<void, AggregationError> add_memory(uint64_t bytes);
  // Gives back up to `bytes` of what this guard charged, for memory freed
  // before the guard ends.
  void release_memory(uint64_t bytes);
  // Fails with BucketLimitExceeded when `count` is strictly above the bucket
  // limit; the whole count is compared (no truncation to 32 bits).
  std::expected<void, AggregationError> check_bucket_count(uint64_t count) const;

  uint64_t memory_limit() const { return memory_limit_; }
  uint32_t bucket_limit() const { return bucket_limit_; }
  // The run's current total.
  uint64_t used_memory() const { return used_memory_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> used_memory_;
  uint64_t memory_limit_;
  uint64_t added_by_this_guard_ = 0;  // touched only by the owning thread
  uint32_t bucket_limit_;
};

}  // namespace tessivo::aggregation
