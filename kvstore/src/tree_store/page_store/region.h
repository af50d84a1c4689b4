// The allocator state of an open database: one buddy allocator per region and
// a region tracker that remembers, per page order, which regions may still
// hold a free block of that order.
//
// RegionTracker encoding (little-endian):
//   offset   width    content
//   0        4        number of order trackers N (always 21)
//   4        4 x N    byte length of each tracker's BtreeBitmap encoding,
//                     order 0 first (lengths, not end offsets)
//   4 + 4N   ...      the BtreeBitmap encodings, order 0 first, back to back
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree_store/page_store/bitmap.h"
#include "tree_store/page_store/buddy_allocator.h"
#include "tree_store/page_store/layout.h"

namespace velk {

inline constexpr uint32_t kMaxTrackedOrders = 21;  // orders 0..20

class RegionTracker {
 public:
  // `orders` trackers of `capacity` regions, every region full, tall enough
  // for 2^20 regions.
  RegionTracker(uint32_t capacity, uint32_t orders);

  // The lowest region that may have a free block of `order`.
  std::optional<uint32_t> find_free(uint8_t order) const;
  // Region `region` may have a free block of `order` (hence of every smaller
  // order).
  void mark_free(uint8_t order, uint32_t region);
  // Region `region` has no free block of `order` or larger. Requires order <
  // the number of trackers.
  void mark_full(uint8_t order, uint32_t region);
  // Regions each tracker holds.
  uint32_t len() const { return order_trackers_.front().len(); }
  uint32_t orders() const { return static_cast<uint32_t>(order_trackers_.size()); }
  // Grows every tracker to `regions` (new regions full).
  void grow(uint32_t regions);
  // Whether `region` is marked full at `order`.
  bool is_full(uint8_t order, uint32_t region) const;

  std::vector<uint8_t> to_vec() const;
  // Nothing for malformed input ("Malformed allocator state" to the loader).
  static std::optional<RegionTracker> from_bytes(std::span<const uint8_t> bytes);

  friend bool operator==(const RegionTracker&, const RegionTracker&) = default;

 private:
  RegionTracker() = default;
  std::vector<BtreeBitmap> order_trackers_;
};

// The allocators of every region plus the region tracker. Plain data: the
// transactional memory keeps it under its state mutex.
class Allocators {
 public:
  // Every data page of `layout` free; every region marked free up to its
  // allocator's maximum order.
  explicit Allocators(const DatabaseLayout& layout);
  // A saved state, checked against the layout: one allocator per region of
  // the right length, a tracker that covers them, and regions beyond the
  // layout marked full. Nothing when they disagree.
  static std::optional<Allocators> from_saved(RegionTracker tracker,
                                              std::vector<BuddyAllocator> regions,
                                              const DatabaseLayout& layout);

  // Fits the allocators to a grown or shrunk layout. Shrinking marks the
  // regions cut off full at every order and drops them; the pages cut off
  // must be free. Growing extends the last region and appends new ones, each
  // marked free up to its largest free order.
  void resize_to(const DatabaseLayout& new_layout);
  // XOR of every region allocator's hash; the tracker is not part of it.
  u128 xxh3_hash() const;

  RegionTracker& region_tracker() { return tracker_; }
  const RegionTracker& region_tracker() const { return tracker_; }
  BuddyAllocator& region(uint32_t r) { return regions_.at(r); }
  const BuddyAllocator& region(uint32_t r) const { return regions_.at(r); }
  uint32_t num_regions() const { return static_cast<uint32_t>(regions_.size()); }

 private:
  Allocators(RegionTracker tracker, std::vector<BuddyAllocator> regions)
      : tracker_(std::move(tracker)), regions_(std::move(regions)) {}
  // The highest order with a free block in region r, if any.
  std::optional<uint8_t> highest_free_order(uint32_t r) const;

  RegionTracker tracker_;
  std::vector<BuddyAllocator> regions_;
};

}  // namespace velk
