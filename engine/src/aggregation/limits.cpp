/*
 * Tracks the memory charged by a group of guards against one limit, and checks bucket counts
 * against another. Copied guards share one atomic counter, but each remembers what it added itself
 * and gives that back when it is destroyed. The limit is thus tested against the group's total,
 * while releases stay with the guard that made the charge.
 */
#include "tessivo/aggregation/limits.h"

#include <cstdint>

namespace tessivo::aggregation {

AggregationLimitsGuard::AggregationLimitsGuard(std::optional<uint64_t> memory_limit,
                                               std::optional<uint32_t> bucket_limit)
    : used_memory_(std::make_shared<std::atomic<uint64_t>>(0)),
      memory_limit_(memory_limit.value_or(kDefaultMemoryLimit)),
      bucket_limit_(bucket_limit.value_or(kDefaultBucketLimit)) {}

// Shares the counter but not the source's charge. Copying added_by_this_guard_ too would make both
// destructors subtract the same bytes.
AggregationLimitsGuard::AggregationLimitsGuard(const AggregationLimitsGuard& other)
    : used_memory_(other.used_memory_),
      memory_limit_(other.memory_limit_),
      bucket_limit_(other.bucket_limit_) {}

// The charge moves along with the guard. The shared pointer is copied and not moved from, so the
// source keeps a valid counter.
AggregationLimitsGuard::AggregationLimitsGuard(AggregationLimitsGuard&& other) noexcept
    : used_memory_(other.used_memory_),
      memory_limit_(other.memory_limit_),
      added_by_this_guard_(other.added_by_this_guard_),
      bucket_limit_(other.bucket_limit_) {
  other.added_by_this_guard_ = 0;
}

AggregationLimitsGuard::~AggregationLimitsGuard() {
  if (added_by_this_guard_ != 0) used_memory_->fetch_sub(added_by_this_guard_);
}

std::expected<void, AggregationError> AggregationLimitsGuard::add_memory(uint64_t bytes) {
  // Saturating, so that a vast charge can never wrap the counter to a small
  // total; the guard records what it really added.
  uint64_t before = used_memory_->load(std::memory_order_relaxed);
  uint64_t total = 0;
  do {
    // With the counter 5 below the maximum, a charge of 10 stops at the maximum and only 5 is
    // recorded as added. A failed exchange reloads before, so the sum is redone from the fresh
    // value.
    total = before > UINT64_MAX - bytes ? UINT64_MAX : before + bytes;
  } while (!used_memory_->compare_exchange_weak(before, total, std::memory_order_relaxed));
  added_by_this_guard_ += total - before;
  // The charge stays on the counter even when this fails; it goes back through release_memory or
  // the destructor.
  if (total > memory_limit_)
    return std::unexpected(
        AggregationError{AggregationError::Kind::MemoryExceeded, "", memory_limit_, total});
  return {};
}

void AggregationLimitsGuard::release_memory(uint64_t bytes) {
  // Capped at this guard's own share, so that it cannot release bytes charged by others.
  const uint64_t given = bytes < added_by_this_guard_ ? bytes : added_by_this_guard_;
  if (given == 0) return;
  used_memory_->fetch_sub(given);
  added_by_this_guard_ -= given;
}

std::expected<void, AggregationError> AggregationLimitsGuard::check_bucket_count(
    uint64_t count) const {
  // A count equal to the limit still passes.
  if (count > bucket_limit_)
    return std::unexpected(
        AggregationError{AggregationError::Kind::BucketLimitExceeded, "", bucket_limit_, count});
  return {};
}

}  // namespace tessivo::aggregation
