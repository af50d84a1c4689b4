/*
 * Hands out, takes back and accounts for the pages of one region, in blocks of power-of-two size.
 * A free page is covered by exactly one clear bit, at the order of the free block it lies in, and
 * splitting and merging keep it so. Resizing reuses the ordinary steps: growth frees the added
 * blocks, and shrinking records the cut ones as allocated. The length and the bitmap lengths, len_
 * >> k at order k, change together.
 */
#include "tree_store/page_store/buddy_allocator.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "messages.h"
#include "tree_store/page_store/base.h"

namespace velk {

namespace {

uint8_t max_order_for(uint32_t capacity) {
  PW_ASSERT(capacity > 0);
  // The largest order whose block fits: 100 pages give 6, since 64 fit and 128 do not, unless
  // kMaxOrder is lower.
  return static_cast<uint8_t>(
      std::min<uint32_t>(std::bit_width(capacity) - 1, PageNumber::kMaxOrder));
}

}  // namespace

BuddyAllocator::BuddyAllocator(uint32_t num_pages, uint32_t capacity)
    : len_(num_pages), max_order_(max_order_for(capacity)) {
  for (uint8_t k = 0; k <= max_order_; ++k)
    free_.push_back(BtreeBitmap::new_padded(num_pages >> k, num_pages >> k, capacity >> k));
  // Largest blocks first, so each start is aligned to its size: 7 pages with capacity 8 become
  // pages 0-3, 4-5 and 6.
  uint64_t p = 0;
  for (int k = max_order_; k >= 0; --k) {
    uint64_t size = uint64_t(1) << k;
    while (p + size <= num_pages) {
      free_[k].clear(static_cast<uint32_t>(p >> k));
      p += size;
    }
  }
  PW_ASSERT(p == num_pages);
}

std::optional<uint32_t> BuddyAllocator::alloc(uint8_t order) {
  if (order > max_order_) return std::nullopt;
  if (auto i = free_[order].alloc()) return i;
  // Splits a block from one order up, recursively. If pages 4-7 are the only free block, a request
  // for one page frees 6-7, then 5, and returns 4. A search that runs past max_order_ has changed
  // no bit.
  auto j = alloc(order + 1);
  if (!j) return std::nullopt;
  free_[order].clear(2 * *j + 1);
  return 2 * *j;
}

std::optional<uint32_t> BuddyAllocator::peek_free_block(uint8_t order) const {
  for (uint8_t k = order; k <= max_order_; ++k)
    if (auto i = free_[k].find_first_unset()) return *i << k;
  return std::nullopt;
}

std::optional<uint32_t> BuddyAllocator::alloc_lowest(uint8_t order) {
  // The smallest order need not hold the lowest block, so one is taken from each order in turn and
  // only the lowest kept. If this first call fails, the higher orders have been searched too.
  auto first = alloc(order);
  if (!first) return std::nullopt;
  uint32_t best_index = *first;
  uint8_t best_order = order;
  uint64_t best_position = *first;
  for (uint8_t k = order + 1; k <= max_order_; ++k) {
    auto j = alloc(k);
    if (!j) continue;
    uint64_t position = uint64_t(*j) << (k - order);
    if (position < best_position) {
      // Giving the loser back also merges whatever its alloc split.
      free(best_index, best_order);
      best_index = *j;
      best_order = k;
      best_position = position;
    } else {
      free(*j, k);
    }
  }
  uint32_t index = best_index;
  for (int o = best_order - 1; o >= order; --o) {
    index *= 2;
    free_[o].clear(index + 1);
  }
  PW_ASSERT(index == best_position);
  return index;
}

uint8_t BuddyAllocator::free(uint32_t page_index, uint8_t order) {
  for (;;) {
    PW_ASSERT(order <= max_order_);
    if (order == max_order_) {
      free_[order].clear(page_index);
      return order;
    }
    uint32_t buddy = page_index ^ 1;
    if (buddy >= free_[order].len() || free_[order].get(buddy)) {
      free_[order].clear(page_index);
      return order;
    }
    // The buddy leaves its own order before the merged block moves up, or its pages would be free
    // twice. Freeing page 4 beside free 5 and 6-7 ends as block 1 of order 2.
    free_[order].set(buddy);
    page_index /= 2;
    order += 1;
  }
}

bool BuddyAllocator::record_alloc(uint32_t page_index, uint8_t order) {
  if (order > max_order_ || page_index >= free_[order].len()) return false;
  if (!free_[order].get(page_index)) {
    free_[order].set(page_index);
    return true;
  }
  if (!record_alloc(page_index / 2, order + 1)) return false;
  // The half not asked for becomes free, and it can be either one: taking page 5 out of free pages
  // 4-7 frees 6-7, then 4.
  free_[order].clear(page_index ^ 1);
  return true;
}

uint32_t BuddyAllocator::trailing_free_pages() const {
  if (len_ == 0) return 0;
  uint32_t p = len_ - 1;
  uint32_t total = 0;
  for (;;) {
    std::optional<uint8_t> found;
    for (uint8_t k = 0; k <= max_order_; ++k) {
      uint32_t i = p >> k;
      if (i < free_[k].len() && !free_[k].get(i)) {
        found = k;
        break;
      }
    }
    if (!found) return total;
    uint32_t size = uint32_t(1) << *found;
    total += size;
    // p is the last page of its block, so here the block starts at page 0 and stepping back would
    // wrap.
    if (p < size) return total;
    p -= size;
  }
}

uint32_t BuddyAllocator::count_free_pages() const {
  uint64_t n = 0;
  for (uint8_t k = 0; k <= max_order_; ++k) n += uint64_t(free_[k].count_unset()) << k;
  return static_cast<uint32_t>(n);
}

bool BuddyAllocator::is_free(uint8_t order, uint32_t index) const {
  return order <= max_order_ && index < free_[order].len() && !free_[order].get(index);
}

bool BuddyAllocator::page_is_free(uint32_t page_index) const {
  for (uint8_t k = 0; k <= max_order_; ++k)
    if (is_free(k, page_index >> k)) return true;
  return false;
}

template <typename Visit>
void BuddyAllocator::for_each_block(uint32_t start, uint32_t end, Visit visit) const {
  // From 5 to 11 with max_order_ 3, the visits are page 5, pages 6-7, 8-9 and page 10.
  uint64_t p = start;
  // First blocks aligned by p's own alignment, then the largest that fit.
  while (p != 0 && std::countr_zero(p) < max_order_ &&
         p + (uint64_t(1) << std::countr_zero(p)) <= end) {
    uint8_t k = static_cast<uint8_t>(std::countr_zero(p));
    visit(static_cast<uint32_t>(p >> k), k);
    p += uint64_t(1) << k;
  }
  for (int k = max_order_; k >= 0; --k) {
    while (p + (uint64_t(1) << k) <= end) {
      visit(static_cast<uint32_t>(p >> k), static_cast<uint8_t>(k));
      p += uint64_t(1) << k;
    }
  }
  PW_ASSERT(p == end);
}

void BuddyAllocator::resize(uint32_t new_len) {
  if (new_len > len_) {
    PW_ASSERT_MSG(len_ > 0, msg::kGrowEmptyAllocator);
    // The new blocks have indexes past the old length, so the bitmaps must be longer before free
    // can clear them.
    for (uint8_t k = 0; k <= max_order_; ++k) free_[k].resize(new_len >> k);
    for_each_block(len_, new_len, [&](uint32_t index, uint8_t k) { free(index, k); });
  } else {
    // Recording comes before the cut because it splits a block that straddles the new end: 8 free
    // pages cut to 6 leave 0-3 and 4-5 free.
    for_each_block(new_len, len_, [&](uint32_t index, uint8_t k) {
      bool marked = record_alloc(index, k);
      PW_ASSERT_MSG(marked, msg::kShrinkOverAllocated, k, index);
    });
    for (uint8_t k = 0; k <= max_order_; ++k) free_[k].resize(new_len >> k);
  }
  len_ = new_len;
}

bool BuddyAllocator::can_grow_to(uint32_t pages) const {
  for (uint8_t k = 0; k <= max_order_; ++k)
    if (!free_[k].can_hold(pages >> k)) return false;
  return true;
}

std::vector<uint8_t> BuddyAllocator::to_vec() const {
  std::vector<std::vector<uint8_t>> bitmaps;
  bitmaps.reserve(free_.size());
  for (const auto& b : free_) bitmaps.push_back(b.to_vec());
  std::vector<uint8_t> out;
  pw::ByteWriter w(out);
  w.u8(max_order_);
  w.u8(0);
  w.u8(0);
  w.u8(0);
  w.le<uint32_t>(len_);
  // With max_order_ 3 the first bitmap starts at 8 + 16 = 24. The 64-bit sum lets the assertion
  // catch an end too large for its field.
  uint64_t end = 8 + 4 * uint64_t(free_.size());
  for (const auto& b : bitmaps) {
    end += b.size();
    PW_ASSERT(end <= std::numeric_limits<uint32_t>::max());
    w.le<uint32_t>(static_cast<uint32_t>(end));
  }
  for (const auto& b : bitmaps) w.bytes(b);
  return out;
}

std::optional<BuddyAllocator> BuddyAllocator::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  BuddyAllocator a;
  a.max_order_ = bytes[0];
  if (a.max_order_ > PageNumber::kMaxOrder) return std::nullopt;
  a.len_ = pw::load_le<uint32_t>(bytes.data() + 4);
  if (a.len_ == 0) return std::nullopt;
  size_t start = 8 + 4 * (size_t(a.max_order_) + 1);
  for (uint8_t k = 0; k <= a.max_order_; ++k) {
    auto end = read_u32(bytes, 8 + 4 * size_t(k));
    // Ends may not go backwards or past the input, which keeps the subspan below in bounds.
    if (!end || *end < start || *end > bytes.size()) return std::nullopt;
    auto bitmap = BtreeBitmap::from_bytes(bytes.subspan(start, *end - start));
    if (!bitmap || bitmap->len() != (a.len_ >> k)) return std::nullopt;
    // Tall enough to grow to the region's largest block count.
    if (!bitmap->can_hold(static_cast<uint32_t>((uint64_t(1) << a.max_order_) >> k)))
      return std::nullopt;
    a.free_.push_back(std::move(*bitmap));
    start = *end;
  }
  // No page may lie in two free blocks: a free block's ancestors are never
  // free. Overlapping blocks would hand one page out twice.
  for (uint8_t k = 0; k < a.max_order_; ++k) {
    const BtreeBitmap& b = a.free_[k];
    for (uint32_t i = 0; i < b.len(); ++i) {
      if (b.get(i)) continue;
      for (uint8_t up = k + 1; up <= a.max_order_; ++up) {
        // Page 5 has ancestors 2 at order 1 and 1 at order 2; one past the length does not exist.
        uint32_t ancestor = i >> (up - k);
        if (ancestor < a.free_[up].len() && !a.free_[up].get(ancestor)) return std::nullopt;
      }
    }
  }
  return a;
}

u128 BuddyAllocator::xxh3_hash() const {
  u128 h = 0;
  for (const auto& b : free_) h ^= b.xxh3_hash();
  return h;
}

}  // namespace velk
