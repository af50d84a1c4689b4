/*
 * Keeps the free-space state of the store's regions: bitmaps that say, per page order, which
 * regions to try, and the buddy allocators that hold the real answer. The two are separate, so
 * code here that adds, grows or drops a region has to update both. In the bitmaps a set bit means
 * full, and the first unset bit is the region to use. Saved state passes through from_bytes() for
 * its encoding and then from_saved() for its agreement with the layout.
 */
#include "tree_store/page_store/region.h"

#include <algorithm>
#include <limits>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "messages.h"
#include "tree_store/page_store/base.h"

namespace velk {

namespace {

// The region count each tracker bitmap is built to reach; from_bytes() refuses a bitmap that
// cannot hold as many.
constexpr uint32_t kTrackedRegions = uint32_t(1) << 20;
// A layout of 3 regions still gets trackers of 1000 entries; entries 3 to 999 stay full until
// resize_to() adds those regions.
constexpr uint32_t kMinTrackerCapacity = 1000;

// Data pages of region r of `layout`.
uint32_t region_pages(const DatabaseLayout& layout, uint32_t r) {
  return layout.region_layout(r).num_pages();
}

}  // namespace

// ---- RegionTracker

RegionTracker::RegionTracker(uint32_t capacity, uint32_t orders) {
  PW_ASSERT(orders > 0);
  for (uint32_t i = 0; i < orders; ++i)
    order_trackers_.push_back(BtreeBitmap::new_padded(capacity, capacity, kTrackedRegions));
}

std::optional<uint32_t> RegionTracker::find_free(uint8_t order) const {
  PW_ASSERT(order < order_trackers_.size());
  return order_trackers_[order].find_first_unset();
}

void RegionTracker::mark_free(uint8_t order, uint32_t region) {
  PW_ASSERT(order < order_trackers_.size());
  // A free block of one order can be split into smaller ones, so the bits below are cleared too:
  // mark_free(2, 5) clears region 5 at orders 0, 1 and 2.
  for (uint8_t k = 0; k <= order; ++k) order_trackers_[k].clear(region);
}

void RegionTracker::mark_full(uint8_t order, uint32_t region) {
  PW_ASSERT(order < order_trackers_.size());
  // The mirror of mark_free(): without a block of this order there is no larger one either. With
  // 21 trackers, mark_full(2, 5) sets region 5 at orders 2 to 20, and order 0 shuts the region out
  // entirely.
  for (size_t k = order; k < order_trackers_.size(); ++k) order_trackers_[k].set(region);
}

void RegionTracker::grow(uint32_t regions) {
  for (auto& t : order_trackers_) {
    PW_ASSERT(regions >= t.len());
    t.resize(regions);
  }
}

bool RegionTracker::is_full(uint8_t order, uint32_t region) const {
  return order_trackers_.at(order).get(region);
}

std::vector<uint8_t> RegionTracker::to_vec() const {
  std::vector<std::vector<uint8_t>> encoded;
  for (const auto& t : order_trackers_) {
    encoded.push_back(t.to_vec());
    PW_ASSERT(encoded.back().size() <= std::numeric_limits<uint32_t>::max());
  }
  std::vector<uint8_t> out;
  pw::ByteWriter w(out);
  w.le<uint32_t>(static_cast<uint32_t>(encoded.size()));
  // The lengths all come before the first bitmap, so a reader can find each start by adding them
  // up.
  for (const auto& e : encoded) w.le<uint32_t>(static_cast<uint32_t>(e.size()));
  for (const auto& e : encoded) w.bytes(e);
  return out;
}

std::optional<RegionTracker> RegionTracker::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  auto n = read_u32(bytes, 0);
  if (!n || *n != kMaxTrackedOrders) return std::nullopt;
  RegionTracker t;
  // With 21 trackers the first bitmap starts at 4 + 4 * 21 = 88.
  size_t start = 4 + 4 * size_t(*n);
  for (uint32_t i = 0; i < *n; ++i) {
    auto len = read_u32(bytes, 4 + 4 * size_t(i));
    // The test of start comes first, because bytes.size() - start would wrap around if start lay
    // past the end.
    if (!len || start > bytes.size() || *len > bytes.size() - start) return std::nullopt;
    auto bitmap = BtreeBitmap::from_bytes(bytes.subspan(start, *len));
    if (!bitmap) return std::nullopt;
    // Every tracker covers the same regions and can grow to all of them.
    if (!t.order_trackers_.empty() && bitmap->len() != t.order_trackers_.front().len())
      return std::nullopt;
    if (!bitmap->can_hold(kTrackedRegions)) return std::nullopt;
    t.order_trackers_.push_back(std::move(*bitmap));
    start += *len;
  }
  return t;
}

// ---- Allocators

Allocators::Allocators(const DatabaseLayout& layout)
    : tracker_(std::max(layout.num_regions(), kMinTrackerCapacity), kMaxTrackedOrders) {
  uint32_t full_pages = layout.full_region_layout().num_pages();
  for (uint32_t r = 0; r < layout.num_regions(); ++r) {
    regions_.emplace_back(region_pages(layout, r), full_pages);
    // The bit is only a hint: a short last region may be marked at an order it has no block for.
    tracker_.mark_free(regions_.back().get_max_order(), r);
  }
}

std::optional<Allocators> Allocators::from_saved(RegionTracker tracker,
                                                 std::vector<BuddyAllocator> regions,
                                                 const DatabaseLayout& layout) {
  if (regions.size() != layout.num_regions()) return std::nullopt;
  if (tracker.len() < regions.size()) return std::nullopt;
  uint32_t full_pages = layout.full_region_layout().num_pages();
  for (uint32_t r = 0; r < regions.size(); ++r) {
    const BuddyAllocator& a = regions[r];
    if (a.len() != region_pages(layout, r)) return std::nullopt;
    // A one-page allocator is built just to read the maximum order that goes with this capacity,
    // which a short last region must share with the full ones.
    if (a.get_max_order() != BuddyAllocator(1, full_pages).get_max_order()) return std::nullopt;
    if (!a.can_grow_to(full_pages)) return std::nullopt;
  }
  // A region beyond the layout must never be offered.
  for (uint32_t r = static_cast<uint32_t>(regions.size()); r < tracker.len(); ++r)
    for (uint8_t k = 0; k < tracker.orders(); ++k)
      if (!tracker.is_full(k, r)) return std::nullopt;
  return Allocators(std::move(tracker), std::move(regions));
}

std::optional<uint8_t> Allocators::highest_free_order(uint32_t r) const {
  const BuddyAllocator& a = regions_[r];
  for (int k = a.get_max_order(); k >= 0; --k)
    if (a.has_free_block(static_cast<uint8_t>(k))) return static_cast<uint8_t>(k);
  return std::nullopt;
}

void Allocators::resize_to(const DatabaseLayout& new_layout) {
  uint32_t new_count = new_layout.num_regions();
  uint32_t new_last = region_pages(new_layout, new_count - 1);
  uint32_t old_count = num_regions();
  PW_ASSERT(old_count > 0);
  uint32_t old_last = regions_.back().len();
  // Region count and last region's length together describe the change, as regions before the last
  // are expected to be full size.
  if (new_count == old_count && new_last == old_last) return;

  if (new_count < old_count || (new_count == old_count && new_last < old_last)) {
    // The tracker keeps its length when regions go, so the bits must be set here; otherwise
    // find_free() could return a region with no allocator.
    for (uint32_t r = new_count; r < old_count; ++r) tracker_.mark_full(0, r);
    regions_.erase(regions_.begin() + new_count, regions_.end());
    // After the erase, back() is the new last region. Going from 3 regions to 2, it may have been
    // full size and now has to be cut as well.
    if (new_last < regions_.back().len()) regions_.back().resize(new_last);
    return;
  }

  uint32_t full_pages = new_layout.full_region_layout().num_pages();
  // Going from 2 regions with a short last one to 3, region 0 is left alone, region 1 is extended
  // and region 2 is appended.
  for (uint32_t r = 0; r < new_count; ++r) {
    uint32_t pages = region_pages(new_layout, r);
    if (r < old_count) {
      BuddyAllocator& a = regions_[r];
      PW_ASSERT_MSG(pages >= a.len(), msg::kRegionWouldShrink, r);
      if (pages == a.len()) continue;
      a.resize(pages);
    } else {
      regions_.emplace_back(pages, full_pages);
      if (tracker_.len() <= r) tracker_.grow(r + 1);
    }
    // Older pages may be in use, so the largest free block is looked up rather than assumed. The
    // pages just added are free, hence a block must exist.
    auto k = highest_free_order(r);
    PW_ASSERT(k.has_value());
    tracker_.mark_free(*k, r);
  }
}

u128 Allocators::xxh3_hash() const {
  u128 h = 0;
  // XOR makes the result independent of region order, and a state without regions hashes to 0.
  for (const auto& a : regions_) h ^= a.xxh3_hash();
  return h;
}

}  // namespace velk
