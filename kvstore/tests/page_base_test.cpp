/*
 * Checks the building blocks of the page store without opening a database. Page numbers are packed
 * into 64 bits, ordered by their place in the file and hashed; page handles share counted buffers,
 * and a writable handle gives its buffer back to an owner when it is destroyed. A tracker records
 * page numbers from insert until remove, reset or close, and after close it accepts no further
 * changes. Broken rules surface as pw::InternalFault, often with the exact message compared, while
 * closing a poisoned tracker returns an error value instead.
 */
#include "tree_store/page_store/base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "base/internal_fault.h"

namespace velk {
namespace {

TEST(PageNumber, StoredFormPacking) {
  struct Case {
    uint64_t stored;
    PageNumber expected;
  };
  // Hand-assembled from the bit layout: index 0-19, region 20-39, order 59-63.
  std::vector<Case> cases = {
      {(uint64_t(20) << 59) | 0xFFFFF, PageNumber(0, 0, 20)},  // order 20 keeps no index bits
      {0xFFFFF, PageNumber(0, 0xFFFFF, 0)},                    // order 0 keeps all 20
      {(uint64_t(2) << 59) | 0xFFFFF, PageNumber(0, 0x3FFFF, 2)},
      {(uint64_t(3) << 20) | 7, PageNumber(3, 7, 0)},
      {(uint64_t(0x7FFFF) << 40) | (uint64_t(1) << 20) | 5, PageNumber(1, 5, 0)},  // 40-58 ignored
      {(uint64_t(31) << 59), PageNumber(0, 0, 31)},
  };
  // The number of index bits kept shrinks with the order, to 20 minus the order: at order 2,
  // 0xFFFFF >> 2 leaves 0x3FFFF. Order 31 decodes without a fault, so range checks on the order
  // are left to whoever uses the number.
  for (const auto& c : cases) {
    PageNumber p = PageNumber::from_le_bytes(c.stored);
    EXPECT_EQ(p, c.expected) << std::hex << c.stored;
  }
  // Writing masks region and index to 20 bits and leaves bits 40-58 zero.
  EXPECT_EQ(PageNumber(0x1FFFFF, 0x1FFFFF, 1).to_le_bytes(),
            0xFFFFFull | (0xFFFFFull << 20) | (uint64_t(1) << 59));
  std::mt19937_64 rng(11);
  for (int i = 0; i < 1000; ++i) {
    // Orders run from 0 to 20, and the index is cut to the bits that decoding keeps for that
    // order, 0x1FFFF at order 3. A wider index would lose bits on the way back and the round trip
    // would not compare equal.
    PageNumber p(rng() & 0xFFFFF, 0, rng() % 21);
    p.page_index =
        static_cast<uint32_t>(rng()) & (p.page_order >= 20 ? 0 : 0xFFFFFu >> p.page_order);
    EXPECT_EQ(PageNumber::from_le_bytes(p.to_le_bytes()), p) << "seed 11 case " << i;
  }
}

TEST(PageNumber, DebugFormAndAddress) {
  EXPECT_EQ(PageNumber(0, 12, 1).debug_string(), "r0.12/1");
  EXPECT_EQ(PageNumber(3, 7, 0).debug_string(), "r3.7/0");
  EXPECT_EQ(fmt::format("{}", PageNumber(1, 2, 3)), "r1.2/3");
  // Header page, then one whole region of 16 KiB, no region header pages,
  // then index 3 of order 1 (8 KiB pages).
  EXPECT_EQ(PageNumber(1, 3, 1).address(4096, 16384, 0), 4096u + 16384 + 3 * 8192);
  // Each order doubles the size, so order 2 gives 4096 * 4 = 16384.
  EXPECT_EQ(PageNumber(0, 0, 2).page_size_bytes(4096), 16384u);
}

TEST(PageNumber, OrderingByRegionThenPosition) {
  EXPECT_LT(PageNumber(0, 1048575, 0), PageNumber(1, 0, 0));
  EXPECT_GT(PageNumber(0, 2, 0), PageNumber(0, 0, 1));  // position 2 vs 0
  EXPECT_LT(PageNumber(0, 2, 0), PageNumber(0, 2, 1));  // position 2 vs 4
  EXPECT_EQ(PageNumber(0, 2, 1) <=> PageNumber(0, 2, 1), std::strong_ordering::equal);
  // The position is the index shifted left by the order. r0.2/1 covers base pages 4 and 5, so
  // r0.4/0 lies inside it and neither comes first. Comparing such a pair faults, so an ordered set
  // must hold only pages that do not overlap.
  EXPECT_THROW((void)(PageNumber(0, 4, 0) <=> PageNumber(0, 2, 1)), pw::InternalFault);
  try {
    (void)(PageNumber(0, 4, 0) < PageNumber(0, 2, 1));
  } catch (const pw::InternalFault& f) {
    EXPECT_EQ(f.message(), "r0.4/0 overlaps r0.2/1, but is not equal");
  }
  // An ordered set lists pages by offset inside the region, whatever their size.
  std::set<PageNumber> pages = {PageNumber(1, 0, 0), PageNumber(0, 3, 0), PageNumber(0, 0, 1),
                                PageNumber(0, 1, 2)};
  std::vector<PageNumber> order(pages.begin(), pages.end());
  // Within region 0 the positions are 0 for r0.0/1, 3 for r0.3/0 and 1 << 2 = 4 for r0.1/2.
  // Sorting by index alone would put r0.1/2 before r0.3/0.
  std::vector<PageNumber> expected = {PageNumber(0, 0, 1), PageNumber(0, 3, 0), PageNumber(0, 1, 2),
                                      PageNumber(1, 0, 0)};
  EXPECT_EQ(order, expected);
}

TEST(FastHasher64, MultiplyAndRotate) {
  // (v * 0xF1357AEA2E62A9C5) mod 2^64 rotated left by 26, computed by hand
  // with Python: ((v * m) % 2**64) rotated.
  EXPECT_EQ(FastHasher64::hash(0), 0u);
  // With v = 1 the product is the multiplier itself, so this value pins down the rotation.
  EXPECT_EQ(FastHasher64::hash(1), 0xA8B98AA717C4D5EBull);
  FastHasher64 h;
  h.write_u64(1);
  EXPECT_EQ(h.finish(), FastHasher64::hash(1));
  // Region 0, index 1, order 0 packs to the stored value 1, so the page number must hash like that
  // integer.
  EXPECT_EQ(PageNumberHash{}(PageNumber(0, 1, 0)), FastHasher64::hash(1));
  std::vector<uint8_t> bytes(3);
  try {
    h.write(bytes);
    ADD_FAILURE() << "hashing bytes must fail";
  } catch (const pw::InternalFault& f) {
    EXPECT_EQ(f.message(), "Only hashing 8 bytes is supported");
  }
}

// Takes over each returned buffer by move, so its bytes can still be inspected after the writable
// page that held it is gone.
struct RecordingReturn final : PageReturn {
  void return_page(uint64_t key, PageBytes bytes) noexcept override {
    returned.emplace_back(key, std::move(bytes));
  }
  std::vector<std::pair<uint64_t, PageBytes>> returned;
};

TEST(PageHandles, ReadAndWritablePages) {
  PageBytes bytes = PageBytes::zeroed(4096);
  PageImpl page(PageNumber(0, 1, 0), bytes);
  EXPECT_EQ(page.debug_string(), "PageImpl: page_number=r0.1/0");
  EXPECT_EQ(page.memory().size(), 4096u);

  auto owner = std::make_shared<RecordingReturn>();
  {
    // The last argument is the key that comes back with the buffer, checked below as 8192.
    PageMut mut(PageNumber(0, 2, 0), PageBytes::zeroed(4096), owner, 8192);
    mut.memory_mut()[0] = 0x42;
    EXPECT_EQ(mut.memory()[0], 0x42);
    // Both handles are destroyed at the end of this block, but only the moved-to one may still
    // return the buffer. A source that kept its claim would show up as a second entry in returned.
    PageMut moved = std::move(mut);
    EXPECT_EQ(moved.get_page_number(), PageNumber(0, 2, 0));
  }
  // Dropped once, after the move: the buffer went back exactly once.
  ASSERT_EQ(owner->returned.size(), 1u);
  EXPECT_EQ(owner->returned[0].first, 8192u);
  EXPECT_EQ(owner->returned[0].second.bytes()[0], 0x42);
}

TEST(PageHandles, WritingASharedBufferIsAFault) {
  PageBytes bytes = PageBytes::zeroed(64);
  PageImpl reader(PageNumber(0, 0, 0), bytes);  // a reader holds a clone
  PageMut writer(PageNumber(0, 0, 0), bytes);
  // Drops the local reference, leaving reader and writer as the only two holders. Otherwise the
  // buffer would still be shared once the reader lets go, and the last write would fault too.
  bytes = PageBytes();
  EXPECT_THROW(writer.memory_mut(), pw::InternalFault);
  // Pointing the reader at another buffer makes the writer the sole holder. Sharing is therefore
  // judged at each memory_mut call, not once at construction, and the earlier fault does no
  // lasting harm.
  reader = PageImpl(PageNumber(0, 1, 0), PageBytes::zeroed(1));
  EXPECT_NO_THROW(writer.memory_mut()[0] = 1);
}

TEST(PageTracker, StatesAndTransitions) {
  auto tracker = PageTracker::new_tracking();
  EXPECT_TRUE(tracker->is_empty());
  tracker->insert(PageNumber(0, 1, 0));
  tracker->insert(PageNumber(0, 2, 0));
  EXPECT_FALSE(tracker->is_empty());
  tracker->remove(PageNumber(0, 2, 0));

  // reset hands over the pages recorded so far and leaves the tracker usable, whereas close hands
  // over the rest and ends it. Page 1 therefore appears only here and page 3 only in the closed
  // set.
  PageNumberSet reset = tracker->reset();
  EXPECT_EQ(reset, (PageNumberSet{PageNumber(0, 1, 0)}));
  EXPECT_TRUE(tracker->is_empty());
  tracker->insert(PageNumber(0, 3, 0));
  auto closed = tracker->close();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, (PageNumberSet{PageNumber(0, 3, 0)}));
}

// Broken invariants, each on a fresh tracker (a fault inside the critical
// section poisons the tracker for good).
TEST(PageTracker, MisuseIsAnInternalFault) {
  struct Case {
    const char* name;
    std::function<void(PageTracker&)> misuse;
    std::string message;
  };
  // The cases that need a closed tracker make their own here and ignore the one passed in. The
  // first close is checked, so the fault that follows belongs to the misuse alone.
  auto closed_tracker = [] {
    auto t = PageTracker::new_tracking();
    EXPECT_TRUE(t->close().has_value());
    return t;
  };
  std::vector<Case> cases = {
      {"insert twice",
       [](PageTracker& t) {
         t.insert(PageNumber(0, 1, 0));
         t.insert(PageNumber(0, 1, 0));
       },
       "page r0.1/0 is already tracked"},
      {"remove unknown", [](PageTracker& t) { t.remove(PageNumber(0, 9, 0)); },
       "page r0.9/0 is not tracked"},
      {"insert after close", [&](PageTracker&) { closed_tracker()->insert(PageNumber(0, 4, 0)); },
       "Page tracker is closed"},
      {"remove after close", [&](PageTracker&) { closed_tracker()->remove(PageNumber(0, 4, 0)); },
       "Page tracker is closed"},
      {"reset after close", [&](PageTracker&) { closed_tracker()->reset(); },
       "Page tracker is closed"},
      {"close twice", [&](PageTracker&) { (void)closed_tracker()->close(); },
       "Page tracker is closed"},
  };
  for (const auto& c : cases) {
    auto tracker = PageTracker::new_tracking();
    try {
      c.misuse(*tracker);
      ADD_FAILURE() << c.name << ": no fault";
    } catch (const pw::InternalFault& f) {
      EXPECT_EQ(f.message(), c.message) << c.name;
    }
  }
}

TEST(PageTracker, PoisonedTrackerReportsTheLocationOnClose) {
  auto tracker = PageTracker::new_tracking();
  tracker->insert(PageNumber(0, 1, 0));
  // A fault inside the critical section poisons the tracker.
  EXPECT_THROW(tracker->insert(PageNumber(0, 1, 0)), pw::InternalFault);
  // The location is captured once and passed in, so the expected text can be built from the same
  // value that the error reports.
  auto here = std::source_location::current();
  auto closed = tracker->close(here);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), StorageError::Kind::LockPoisoned);
  EXPECT_EQ(closed.error().to_string(), "Poisoned internal lock: " + pw::describe_location(here));
  // Every other operation treats the poisoned lock as an internal fault.
  EXPECT_THROW(tracker->is_empty(), pw::InternalFault);
  EXPECT_THROW(tracker->reset(), pw::InternalFault);
}

TEST(PageTracker, DisabledIgnoresAndClosingReactivates) {
  auto tracker = PageTracker::new_disabled();
  // A repeated insert and the removal of an unknown page both fault on a tracking tracker; here
  // they must pass without leaving a record.
  tracker->insert(PageNumber(0, 1, 0));
  tracker->insert(PageNumber(0, 1, 0));
  tracker->remove(PageNumber(0, 7, 0));
  EXPECT_TRUE(tracker->is_empty());
  EXPECT_TRUE(tracker->reset().empty());
  auto closed = tracker->close();
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->empty());
  // Closing set `active` again, so a late insert meets the closed record.
  EXPECT_THROW(tracker->insert(PageNumber(0, 1, 0)), pw::InternalFault);

  auto tracking = PageTracker::new_tracking();
  tracking->insert(PageNumber(0, 1, 0));
  // The page inserted before is never removed, yet the tracker must report itself empty once
  // disabled.
  tracking->disable();
  EXPECT_TRUE(tracking->is_empty());
  tracking->remove(PageNumber(0, 1, 0));  // ignored
  EXPECT_THROW(PageTracker::new_closed()->reset(), pw::InternalFault);
}

TEST(PageTracker, ConcurrentInsertsAreAllRecorded) {
  auto tracker = PageTracker::new_tracking();
  std::vector<std::thread> threads;
  // Each thread inserts into its own region, so no page is inserted twice and no duplicate fault
  // can arise. The lambda copies t because the loop goes on changing it.
  for (uint32_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 500; ++i) tracker->insert(PageNumber(t, i, 0));
    });
  // All threads must finish before close, since an insert into a closed tracker faults. The
  // expected size is 4 * 500 = 2000, and a lost insert would make it smaller.
  for (auto& t : threads) t.join();
  EXPECT_EQ(tracker->close()->size(), 2000u);
}

}  // namespace
}  // namespace velk
