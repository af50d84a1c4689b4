// The page allocator of one region. Blocks of order k are 2^k pages, aligned
// to their size; a free block is split when a smaller one is needed and merged
// with its buddy when both are free. One `BtreeBitmap` per order: bit i of
// order k is clear when the order-k block at page i * 2^k is free as a whole.
//
// Encoding (little-endian):
//   offset           width              content
//   0                1                  maximum order m
//   1                3                  zero, ignored when read
//   4                4                  length in pages
//   8                4 x (m + 1)        end offset of each order's BtreeBitmap
//                                       encoding, from offset 0, order 0 first
//   12 + 4m          ...                the BtreeBitmap encodings, order 0 first
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree_store/page_store/bitmap.h"

namespace velk {

class BuddyAllocator {
 public:
  // `num_pages` pages, all free, in a region that may hold up to `capacity`
  // pages. Requires capacity > 0.
  BuddyAllocator(uint32_t num_pages, uint32_t capacity);

  uint32_t len() const { return len_; }
  uint8_t get_max_order() const { return max_order_; }

  // The lowest free block of the smallest order that has one, split down to
  // `order`; its index in units of `order`.
  std::optional<uint32_t> alloc(uint8_t order);
  // The lowest-positioned block any order's free list offers, split down.
  std::optional<uint32_t> alloc_lowest(uint8_t order);
  // The first page of the block `alloc(order)` would split from, without
  // allocating anything: the lowest free block of the smallest order at or
  // above `order` that has one.
  std::optional<uint32_t> peek_free_block(uint8_t order) const;
  // Frees a block, merging it with free buddies; answers the order of the
  // free block it ended up in. Requires the block to lie in the region.
  uint8_t free(uint32_t page_index, uint8_t order);
  // Marks a block allocated, splitting a free block that contains it. False
  // when some part of it is already allocated (or it lies outside).
  bool record_alloc(uint32_t page_index, uint8_t order);
  // Free pages at the end of the region, counted back over whole free blocks.
  uint32_t trailing_free_pages() const;
  uint32_t count_free_pages() const;
  uint32_t count_allocated_pages() const { return len_ - count_free_pages(); }
  // Whether the order-k block `index` is free as a whole.
  bool is_free(uint8_t order, uint32_t index) const;
  // Whether page `page_index` lies in a free block of some order.
  bool page_is_free(uint32_t page_index) const;
  // Whether some order-`order` block is free as a whole.
  bool has_free_block(uint8_t order) const {
    return order <= max_order_ && free_[order].has_unset();
  }
  // Grows (new pages free) or shrinks (the pages cut off must be free).
  // Requires a non-zero length to grow from, and bitmaps tall enough.
  void resize(uint32_t new_len);
  // True when the allocator can grow to `pages` without restructuring.
  bool can_grow_to(uint32_t pages) const;

  std::vector<uint8_t> to_vec() const;
  // Nothing for malformed input, including free blocks that overlap.
  static std::optional<BuddyAllocator> from_bytes(std::span<const uint8_t> bytes);
  // XOR of every order's bitmap hash.
  u128 xxh3_hash() const;

  friend bool operator==(const BuddyAllocator&, const BuddyAllocator&) = default;

 private:
  BuddyAllocator() = default;
  // Frees [p, end) as aligned blocks (the decomposition resize uses).
  template <typename Visit>
  void for_each_block(uint32_t p, uint32_t end, Visit visit) const;

  std::vector<BtreeBitmap> free_;  // one per order 0..max_order_
  uint32_t len_ = 0;
  uint8_t max_order_ = 0;
};

}  // namespace velk
