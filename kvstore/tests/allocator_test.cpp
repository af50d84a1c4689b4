// Golden blobs in this file were assembled with Python's struct module from
// the byte tables of the bitmap, buddy allocator and region tracker formats;
// the hash was computed with `xxhsum -H2` over each level's canonical bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/internal_fault.h"
#include "test_util.h"
#include "tree_store/page_store/bitmap.h"
#include "tree_store/page_store/buddy_allocator.h"
#include "tree_store/page_store/region.h"

namespace velk {
namespace {

using testing::from_hex;
using testing::to_hex;

// BuddyAllocator(10 pages, capacity 16): maximum order 4; free blocks order 3
// at page 0 and order 1 at page 8.
constexpr char kBuddy10of16[] =
    "040000000a0000003000000044000000580000006c0000007800000001000000140000000a000000ffffffffffff"
    "ffff010000001400000005000000efffffffffffffff010000001400000002000000ffffffffffffffff0100000014"
    "00000001000000feffffffffffffff010000000c00000000000000";
// The two halves of the 128-bit hash are kept apart because C++ has no integer literal that wide.
constexpr uint64_t kBuddy10of16HashHigh = 0xa2b2f4d9028be442ull;
constexpr uint64_t kBuddy10of16HashLow = 0x221d5d9e731ca3adull;

// One region tracker bitmap of 2 regions, height 4 (root first), with region
// 0 free, and the same with both regions full.
constexpr char kTrackerRegion0Free[] =
    "04000000200000002c000000380000004400000001000000feffffffffffffff01000000feffffffffffffff010000"
    "00"
    "feffffffffffffff02000000feffffffffffffff";
// A set bit means full, and a clear bit in an upper level says that something below it is free. So
// freeing region 0 clears bit 0 in all four levels (fe), while here every word is ff, padding bits
// included.
constexpr char kTrackerFull[] =
    "04000000200000002c000000380000004400000001000000ffffffffffffffff01000000ffffffffffffffff010000"
    "00"
    "ffffffffffffffff02000000ffffffffffffffff";

// Lists free blocks as (order, first page), largest order first and by page within an order, so a
// whole free list can be compared at once. The bound len >> k leaves out a block that would run
// past the end: 10 pages at order 3 give one candidate, not two.
std::vector<std::pair<uint8_t, uint32_t>> free_blocks(const BuddyAllocator& a) {
  std::vector<std::pair<uint8_t, uint32_t>> out;
  // k is a signed int so that the loop can end below 0; a uint8_t would wrap around to 255.
  for (int k = a.get_max_order(); k >= 0; --k)
    for (uint32_t i = 0; i < (a.len() >> k); ++i)
      if (a.is_free(static_cast<uint8_t>(k), i)) out.emplace_back(k, i << k);
  return out;
}

TEST(BuddyAllocator, GoldenBlobAndHash) {
  BuddyAllocator a(10, 16);
  // The order follows the capacity (16 = 2^4) and not the 10 pages in use. No whole order 4 block
  // fits in 10 pages, so the last bitmap of the blob has zero bits.
  EXPECT_EQ(a.get_max_order(), 4);
  EXPECT_EQ(to_hex(a.to_vec()), kBuddy10of16);
  u128 h = a.xxh3_hash();
  EXPECT_EQ(uint64_t(h >> 64), kBuddy10of16HashHigh);
  EXPECT_EQ(uint64_t(h), kBuddy10of16HashLow);
  auto back = BuddyAllocator::from_bytes(from_hex(kBuddy10of16));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, a);
}

TEST(BuddyAllocator, FreshAllocatorOf1000Pages) {
  BuddyAllocator a(1000, 1024);
  EXPECT_EQ(a.get_max_order(), 10);
  // One block for each set bit of the length: 1000 = 512 + 256 + 128 + 64 + 32 + 8. Each block
  // starts where the larger ones before it end, hence 992 for the last.
  std::vector<std::pair<uint8_t, uint32_t>> expected = {{9, 0},   {8, 512}, {7, 768},
                                                        {6, 896}, {5, 960}, {3, 992}};
  EXPECT_EQ(free_blocks(a), expected);
  EXPECT_EQ(a.count_free_pages(), 1000u);
  EXPECT_EQ(a.trailing_free_pages(), 1000u);

  // The smallest order with a free block is 3: split three times.
  EXPECT_EQ(a.alloc(0), 992u);
  // Splitting pages 992 to 999 gives out the lowest page and leaves the upper half of each split
  // free: 996 at order 2, 994 at order 1 and 993 at order 0.
  expected = {{9, 0}, {8, 512}, {7, 768}, {6, 896}, {5, 960}, {2, 996}, {1, 994}, {0, 993}};
  EXPECT_EQ(free_blocks(a), expected);
  EXPECT_EQ(a.alloc(0), 993u);
  // Page 993 is now the last one in use, which leaves 994 to 999.
  EXPECT_EQ(a.trailing_free_pages(), 6u);
  // Freeing merges back up to order 3, and no further (its buddy at 1000
  // lies beyond the region).
  EXPECT_EQ(a.free(992, 0), 0);
  // The result is the order of the block that the freed page ended up in. The call before returned
  // 0 because the buddy, 993, was still in use; now the pair joins 994 and then 996.
  EXPECT_EQ(a.free(993, 0), 3);
  // Equality with a new allocator shows that splitting and merging leave nothing behind in the
  // bitmaps.
  EXPECT_EQ(a, BuddyAllocator(1000, 1024));
}

TEST(BuddyAllocator, LowestAndRecordedAllocations) {
  BuddyAllocator a(1000, 1024);
  // The lowest position wins here even though it breaks up the order 9 block; alloc(0) on the same
  // state takes 992 from the smallest block that fits.
  EXPECT_EQ(a.alloc_lowest(0), 0u);
  EXPECT_EQ(a.count_free_pages(), 999u);
  EXPECT_EQ(a.count_allocated_pages(), 1u);
  EXPECT_FALSE(a.is_free(0, 0));

  BuddyAllocator b(1000, 1024);
  EXPECT_TRUE(b.record_alloc(5, 0));  // inside the free order-9 block
  EXPECT_FALSE(b.record_alloc(5, 0));
  // The index counts blocks of the given order, so index 2 at order 1 is pages 4 and 5.
  EXPECT_FALSE(b.record_alloc(2, 1));     // overlaps page 5
  EXPECT_FALSE(b.record_alloc(0, 11));    // above the maximum order
  EXPECT_FALSE(b.record_alloc(1000, 0));  // outside
  // Only the first call took a page; a refused one must leave the count as it was.
  EXPECT_EQ(b.count_free_pages(), 999u);
}

TEST(BuddyAllocator, ResizeGrowsAndShrinks) {
  BuddyAllocator a(1000, 1024);
  // The 24 new pages complete the order 3 block at 992, and the merge then runs through every
  // order up to one block of 1024.
  a.resize(1024);
  std::vector<std::pair<uint8_t, uint32_t>> whole = {{10, 0}};
  EXPECT_EQ(free_blocks(a), whole);
  a.resize(512);
  EXPECT_EQ(a.count_free_pages(), 512u);
  EXPECT_EQ(a.len(), 512u);

  BuddyAllocator b(1000, 1024);
  EXPECT_TRUE(b.record_alloc(600, 0));
  // Page 600 would be cut off while allocated, so shrinking throws instead of losing it.
  EXPECT_THROW(b.resize(512), pw::InternalFault);

  // Trailing region growing from 100 to 400 pages.
  BuddyAllocator c(100, 1024);
  c.resize(400);
  // 400 = 256 + 128 + 16, the very blocks a new allocator of 400 pages would have. The old blocks
  // of 64, 32 and 4 pages must therefore have merged with the new space.
  std::vector<std::pair<uint8_t, uint32_t>> grown = {{8, 0}, {7, 256}, {4, 384}};
  EXPECT_EQ(free_blocks(c), grown);
}

TEST(BtreeBitmap, HashIgnoresPadding) {
  // One level of 10 bits, all clear: stored with its padding bits set, hashed
  // over u32 10 and the word with padding cleared. `xxhsum -H2` of
  // struct.pack('<IQ', 10, 0) is 8cf81d4cf2818b12 4e87d7265b372471, and of
  // struct.pack('<IQ', 10, 5) is 899c8220e8c55650 96ecb5be89e9e6a9.
  BtreeBitmap a = BtreeBitmap::new_padded(10, 10, 10);
  // A new bitmap starts with all its bits set, so each one has to be cleared to count as unset.
  for (uint32_t i = 0; i < 10; ++i) a.clear(i);
  // In the stored word 00 fc ff ..., the low 10 bits are clear and the other 54, which stand for
  // nothing, are set.
  EXPECT_EQ(to_hex(a.to_vec()),
            "01000000140000000a000000"
            "00fcffffffffffff");
  EXPECT_EQ(a.count_unset(), 10u);
  EXPECT_EQ(a.xxh3_hash(), (u128(0x8cf81d4cf2818b12ull) << 64) | 0x4e87d7265b372471ull);
  a.set(0);
  a.set(2);
  // Bits 0 and 2 make the word 5, the second hash input named above.
  EXPECT_EQ(a.xxh3_hash(), (u128(0x899c8220e8c55650ull) << 64) | 0x96ecb5be89e9e6a9ull);
  // A stored level whose padding bits are clear would make pages look free.
  auto bytes = a.to_vec();
  // The word starts at byte 12, so byte 13 holds bits 8 to 15. Bits 8 and 9 are clear already; the
  // change touches only the padding bits 10 to 15.
  bytes[13] = 0x00;
  EXPECT_FALSE(BtreeBitmap::from_bytes(bytes).has_value());
}

TEST(BtreeBitmap, HeightAndSearch) {
  BtreeBitmap b = BtreeBitmap::new_padded(5000, 5000, 1 << 20);
  // The height follows the capacity: 64^3 = 262144 is less than 1 << 20, so a fourth level is
  // needed, while 5000 bits alone would fit in three.
  EXPECT_EQ(b.height(), 4u);
  EXPECT_FALSE(b.find_first_unset().has_value());
  // Bits are cleared in descending order, so that finding 70 first shows a search by position and
  // not by time of clearing. Bit 4097 also lies beyond the first 64 * 64 bits, which sends the
  // search down another branch of the upper levels.
  b.clear(4097);
  b.clear(70);
  EXPECT_EQ(b.find_first_unset(), 70u);
  // alloc() sets the bit it returns; without that the next call would find 70 again.
  EXPECT_EQ(b.alloc(), 70u);
  EXPECT_EQ(b.alloc(), 4097u);
  EXPECT_FALSE(b.alloc().has_value());
  try {
    // Valid indexes end at 4999. The limit is the length, although the capacity is far larger.
    b.clear(5000);
    ADD_FAILURE();
  } catch (const pw::InternalFault& f) {
    EXPECT_EQ(f.message(), "5000 must be less than 5000");
  }
  auto back = BtreeBitmap::from_bytes(b.to_vec());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, b);
}

// ---- model-based test against a page-level brute force

struct Model {
  uint32_t len;
  uint8_t max_order;
  // One flag per page, true when allocated. The model stores no free lists; it derives them from
  // these flags, so it can't share a merging mistake with the allocator.
  std::vector<bool> used;

  // A range that runs past the end counts as not free, which is what keeps partial blocks at the
  // end of the region from being listed.
  bool all_free(uint64_t start, uint64_t size) const {
    if (start + size > len) return false;
    for (uint64_t p = start; p < start + size; ++p)
      if (used[p]) return false;
    return true;
  }
  // Block (k, i) is on the free list when it is wholly free and its parent
  // is not (or k is the maximum order).
  bool listed(uint8_t k, uint64_t i) const {
    // With 10 free pages and maximum order 4, block (3, 0) is listed because its parent would need
    // 16 pages. Block (2, 0) is not, since its parent, pages 0 to 7, is wholly free.
    if (!all_free(i << k, uint64_t(1) << k)) return false;
    return k == max_order || !all_free((i >> 1) << (k + 1), uint64_t(1) << (k + 1));
  }
  // States the rule alloc() must follow: the smallest order that has a listed block, the lowest
  // such block, and its first piece. The result is an index in units of the requested order: block
  // 1 of order 3 serves an order 1 request as (1 << 3) >> 1 = 4. An order above the maximum skips
  // the loop and yields nothing.
  std::optional<uint32_t> expect_alloc(uint8_t order) const {
    for (uint8_t k = order; k <= max_order; ++k)
      for (uint64_t i = 0; (i + 1) << k <= len; ++i)
        if (listed(k, i)) return static_cast<uint32_t>((i << k) >> order);
    return std::nullopt;
  }
  // Unlike expect_alloc, this looks only at position: any free aligned run will do, even one
  // inside a larger free block.
  std::optional<uint32_t> expect_lowest(uint8_t order) const {
    if (order > max_order) return std::nullopt;
    for (uint64_t i = 0; (i + 1) << order <= len; ++i)
      if (all_free(i << order, uint64_t(1) << order)) return static_cast<uint32_t>(i);
    return std::nullopt;
  }
  uint32_t free_pages() const {
    return static_cast<uint32_t>(std::count(used.begin(), used.end(), false));
  }
  uint32_t trailing_free() const {
    uint32_t n = 0;
    // Decrementing inside the condition lets the unsigned p visit page 0 and stop without indexing
    // below it.
    for (uint32_t p = len; p-- > 0 && !used[p];) ++n;
    return n;
  }
  // Does not check the range, so callers pass only blocks that lie within len.
  void mark(uint64_t start, uint64_t size, bool value) {
    for (uint64_t p = start; p < start + size; ++p) used[p] = value;
  }
};

// Drives the allocator and the model through the same random operations and compares them after
// each one. The seeds are fixed, so a failure named by the trace can be repeated.
TEST(BuddyAllocator, MatchesPageModel) {
  for (uint64_t seed : {1ull, 2ull, 3ull, 4ull}) {
    std::mt19937_64 rng(seed);
    uint32_t capacity = 64 + rng() % 200;
    // Any length from 1 to the capacity, so most runs have a region whose end is not on a large
    // block boundary.
    uint32_t len = 1 + rng() % capacity;
    BuddyAllocator a(len, capacity);
    Model m{len, a.get_max_order(), std::vector<bool>(len, false)};
    std::vector<std::pair<uint32_t, uint8_t>> blocks;  // (index, order) allocated
    for (int step = 0; step < 3000; ++step) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step);
      int op = rng() % 10;
      // Goes one above the maximum order on purpose, to cover requests that must be refused.
      uint8_t order = static_cast<uint8_t>(rng() % (m.max_order + 2));
      if (op < 3) {
        auto want = m.expect_alloc(order);
        auto got = a.alloc(order);
        ASSERT_EQ(got, want);
        if (got) {
          m.mark(uint64_t(*got) << order, uint64_t(1) << order, true);
          blocks.emplace_back(*got, order);
        }
      } else if (op < 5) {
        auto want = m.expect_lowest(order);
        auto got = a.alloc_lowest(order);
        ASSERT_EQ(got, want);
        if (got) {
          m.mark(uint64_t(*got) << order, uint64_t(1) << order, true);
          blocks.emplace_back(*got, order);
        }
      } else if (op < 8 && !blocks.empty()) {
        size_t pick = rng() % blocks.size();
        // The pair is copied by value, so index and k stay valid after the erase on the next line.
        auto [index, k] = blocks[pick];
        blocks.erase(blocks.begin() + pick);
        m.mark(uint64_t(index) << k, uint64_t(1) << k, false);
        uint8_t merged = a.free(index, k);
        // The merged block must be free and its parent not, which shows that merging went neither
        // too far nor stopped early. Page 5 freed at order 0 and merged to order 3 is looked up as
        // block 5 >> 3 = 0.
        ASSERT_TRUE(m.listed(merged, (uint64_t(index) << k) >> merged));
      } else if (op == 8 && order <= m.max_order) {
        // Reaches up to one index beyond the first that no longer fits, so blocks outside the
        // region are tried as well.
        uint32_t index = static_cast<uint32_t>(rng() % ((len >> order) + 2));
        bool want = (uint64_t(index + 1) << order) <= len &&
                    m.all_free(uint64_t(index) << order, uint64_t(1) << order);
        ASSERT_EQ(a.record_alloc(index, order), want);
        if (want) {
          m.mark(uint64_t(index) << order, uint64_t(1) << order, true);
          blocks.emplace_back(index, order);
        }
      } else {
        // Besides op 9, this branch takes frees when nothing is allocated and recorded allocations
        // above the maximum order.
        auto back = BuddyAllocator::from_bytes(a.to_vec());
        ASSERT_TRUE(back.has_value());
        ASSERT_EQ(*back, a);
        ASSERT_EQ(back->xxh3_hash(), a.xxh3_hash());
      }
      ASSERT_EQ(a.count_free_pages(), m.free_pages());
      ASSERT_EQ(a.trailing_free_pages(), m.trailing_free());
    }
  }
}

TEST(BuddyAllocator, RefusedBlobs) {
  auto good = from_hex(kBuddy10of16);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  // In the golden blob the maximum order is at byte 0, the length at byte 4 and one end offset per
  // order from byte 8 on. Byte 8 + 4 * 4 is thus the low byte of the last end, and bytes 12 and 16
  // are those of the second and third.
  std::vector<Case> cases = {
      {"short", [](auto& b) { b.resize(7); }},
      {"order above 20", [](auto& b) { b[0] = 21; }},
      {"length 0", [](auto& b) { std::fill_n(b.begin() + 4, 4, 0); }},
      {"end offset past the blob", [](auto& b) { b[8 + 4 * 4] = 0xFF; }},
      {"end offsets out of order", [](auto& b) { std::swap(b[12], b[16]); }},
      {"length not matching the bitmaps", [](auto& b) { b[4] = 11; }},
      // Order 3 block at 0 and order 1 block at 0 both free: overlap.
      {"overlapping free blocks", [](auto& b) { b[0x48] = 0xEE; }},
  };
  for (const auto& c : cases) {
    // Each case starts from an undamaged copy, so one case can't cause the refusal of the next.
    auto bytes = good;
    c.damage(bytes);
    EXPECT_FALSE(BuddyAllocator::from_bytes(bytes).has_value()) << c.name;
  }
}

TEST(RegionTracker, FindFreeAndMarks) {
  RegionTracker t(2, 21);
  // Marking order 1 free also marks order 0, since a region with a free block of two pages can
  // serve one page. That is why two bitmaps in the blob below show region 0 free and the other 19
  // are full.
  t.mark_free(1, 0);
  // 0x15 is the 21 orders, followed by the length of each bitmap, 0x44 = 68 bytes.
  std::string blob = "15000000";
  for (int i = 0; i < 21; ++i) blob += "44000000";
  for (int i = 0; i < 2; ++i) blob += kTrackerRegion0Free;
  for (int i = 2; i < 21; ++i) blob += kTrackerFull;
  EXPECT_EQ(to_hex(t.to_vec()), blob);
  auto back = RegionTracker::from_bytes(from_hex(blob));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);

  EXPECT_EQ(t.find_free(1), 0u);
  EXPECT_FALSE(t.find_free(2).has_value());
  t.mark_full(1, 0);
  EXPECT_FALSE(t.find_free(1).has_value());
  // Marking full does not reach down: a region without a free pair may still have a single page.
  EXPECT_EQ(t.find_free(0), 0u);
}

TEST(RegionTracker, RefusedBlobs) {
  auto good = RegionTracker(3, 21).to_vec();
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  // Byte 4 + 4 * 20 + 1 is the second byte of the last length, so 0x40 there claims at least 16384
  // bytes.
  std::vector<Case> cases = {
      {"short", [](auto& b) { b.resize(7); }},
      {"20 trackers", [](auto& b) { b[0] = 20; }},
      {"length past the end", [](auto& b) { b[4 + 4 * 20 + 1] = 0x40; }},
      {"truncated", [](auto& b) { b.resize(b.size() - 1); }},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    EXPECT_FALSE(RegionTracker::from_bytes(bytes).has_value()) << c.name;
  }
  auto extra = good;
  extra.push_back(0);
  EXPECT_TRUE(RegionTracker::from_bytes(extra).has_value());  // extra bytes ignored
}

// Builds a layout of full regions of 1024 pages and, unless trailing is 0, a shorter last one.
// Zero means no trailing region at all, not an empty one.
DatabaseLayout layout(uint32_t full, uint32_t trailing) {
  return DatabaseLayout(RegionLayout(1024, 0, 4096), full,
                        trailing ? std::optional(RegionLayout(trailing, 0, 4096)) : std::nullopt);
}

TEST(Allocators, NewAndResize) {
  Allocators a(layout(3, 100));
  ASSERT_EQ(a.num_regions(), 4u);
  EXPECT_EQ(a.region(3).len(), 100u);
  // The trailing region gets the capacity of a full one, so it can grow later without changing its
  // maximum order.
  EXPECT_EQ(a.region(3).get_max_order(), 10);
  EXPECT_EQ(a.region_tracker().len(), 1000u);
  EXPECT_EQ(a.region_tracker().find_free(10), 0u);
  // Region 3 is marked free up to order 10, though its largest block is 6.
  EXPECT_FALSE(a.region_tracker().is_full(10, 3));
  EXPECT_TRUE(a.region_tracker().is_full(0, 4));
  a.region_tracker().mark_full(10, 0);
  EXPECT_EQ(a.region_tracker().find_free(10), 1u);
  // Region 0 was marked full at order 10 only and still serves order 9. The tracker's arguments
  // are the order first, then the region.
  EXPECT_EQ(a.region_tracker().find_free(9), 0u);

  u128 hash = a.xxh3_hash();
  a.region_tracker().mark_full(0, 1);
  EXPECT_EQ(a.xxh3_hash(), hash);  // the tracker is not hashed

  Allocators grown(layout(3, 100));
  grown.resize_to(layout(3, 400));
  std::vector<std::pair<uint8_t, uint32_t>> blocks = {{8, 0}, {7, 256}, {4, 384}};
  EXPECT_EQ(free_blocks(grown.region(3)), blocks);
  EXPECT_FALSE(grown.region_tracker().is_full(8, 3));

  Allocators more(layout(3, 100));
  more.resize_to(layout(4, 100));
  ASSERT_EQ(more.num_regions(), 5u);
  // The old trailing region has become a full one, and the new trailing region comes after it.
  EXPECT_EQ(more.region(3).len(), 1024u);
  EXPECT_EQ(more.region(4).len(), 100u);

  more.resize_to(layout(2, 0));
  EXPECT_EQ(more.num_regions(), 2u);
  // Dropped regions must read as full at every order, or find_free could offer a region that no
  // longer exists. The tracker itself keeps its length.
  for (uint32_t r = 2; r < 5; ++r)
    for (uint8_t k = 0; k <= 20; ++k) EXPECT_TRUE(more.region_tracker().is_full(k, r)) << r;
  EXPECT_EQ(more.region_tracker().len(), 1000u);

  // Growing past the tracker's capacity extends it one region at a time.
  Allocators wide(layout(999, 0));
  wide.resize_to(layout(1001, 0));
  EXPECT_EQ(wide.region_tracker().len(), 1001u);
  EXPECT_EQ(wide.num_regions(), 1001u);
}

TEST(Allocators, SavedStateIsCheckedAgainstTheLayout) {
  Allocators a(layout(1, 100));
  std::vector<BuddyAllocator> regions = {a.region(0), a.region(1)};
  EXPECT_TRUE(Allocators::from_saved(a.region_tracker(), regions, layout(1, 100)).has_value());
  // The saved last region has 100 pages and the layout says 101; on the next line the layout wants
  // three regions and only two are given.
  EXPECT_FALSE(Allocators::from_saved(a.region_tracker(), regions, layout(1, 101)).has_value());
  EXPECT_FALSE(Allocators::from_saved(a.region_tracker(), regions, layout(2, 100)).has_value());
  RegionTracker offers_missing = a.region_tracker();
  // Only regions 0 and 1 exist, so a tracker that offers region 5 must be refused.
  offers_missing.mark_free(0, 5);
  EXPECT_FALSE(Allocators::from_saved(offers_missing, regions, layout(1, 100)).has_value());
}

}  // namespace
}  // namespace velk
