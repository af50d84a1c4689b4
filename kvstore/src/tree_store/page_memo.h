// A small, fixed set of branch pages that one read handle keeps at hand, so
// that look-ups through the upper levels of a tree skip the page cache (its
// stripe lock, its probe and the reference count of the page's bytes). Only
// pages of a snapshot that cannot change while the handle lives belong here:
// the memo holds a reference to each page's bytes until it is destroyed.
//
// Any number of threads may look up and add at once: a slot is filled once,
// by whoever gets there first, and never replaced, so a reader that saw an
// entry may use it until the memo goes away.
//
// The memo also remembers, per depth, where the last look-up searched its
// page, so that the next descent can ask for those cache lines early.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "tree_store/page_store/base.h"

namespace velk {

class PageMemo {
 public:
  // Slots in the memo: at most this many pages stay held.
  static constexpr size_t kSlots = 64;

  PageMemo() = default;
  PageMemo(const PageMemo&) = delete;
  PageMemo& operator=(const PageMemo&) = delete;
  ~PageMemo() {
    for (auto& slot : slots_) delete slot.load(std::memory_order_relaxed);
  }

  // The held page `number`, or null. The page stays valid while the memo
  // lives.
  const PageImpl* find(PageNumber number) const {
    const Entry* e = slots_[slot_of(number)].load(std::memory_order_acquire);
    if (e != nullptr && e->number == number) return &e->page;
    return nullptr;
  }

  // Whether `number`'s slot is still free, so that adding the page would
  // keep it.
  bool has_room_for(PageNumber number) const {
    return slots_[slot_of(number)].load(std::memory_order_relaxed) == nullptr;
  }

  // Where look-ups at `depth` (1 for the root) found what they search in a
  // page: the byte range past the header that the next page at that depth
  // is likely to need too, empty when none is known. Lets a descent ask for
  // those cache lines together with the header's, before the header tells
  // where they are.
  std::pair<uint32_t, uint32_t> search_span(size_t depth) const {
    if (depth >= kDepths) return {0, 0};
    uint64_t v = spans_[depth].load(std::memory_order_relaxed);
    return {static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
  }
  // Records the span a look-up at `depth` searched, [start, start + len),
  // clamped to kMaxSpan bytes. Stores only when it changes, so that threads
  // sharing the memo seldom write. Answers whether search_span named
  // exactly this span already (so a descent that prefetched it need not
  // again).
  bool note_search_span(size_t depth, size_t start, size_t len) {
    if (depth >= kDepths) return false;
    bool whole = len <= kMaxSpan && start <= UINT32_MAX;
    len = std::min(len, kMaxSpan);
    uint64_t v = (uint64_t(std::min<size_t>(start, UINT32_MAX)) << 32) | len;
    if (spans_[depth].load(std::memory_order_relaxed) == v) return whole;
    spans_[depth].store(v, std::memory_order_relaxed);
    return false;
  }

  // Keeps `page` when its slot is free; otherwise leaves the memo as it is.
  // Answers the held page, or null when the slot was taken.
  const PageImpl* add(const PageImpl& page) {
    auto& slot = slots_[slot_of(page.get_page_number())];
    if (slot.load(std::memory_order_relaxed) != nullptr) return nullptr;
    auto* entry = new Entry{page.get_page_number(), page};
    const Entry* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, entry, std::memory_order_acq_rel)) {
      delete entry;
      return nullptr;
    }
    return &entry->page;
  }

 private:
  struct Entry {
    PageNumber number;
    PageImpl page;
  };

  static size_t slot_of(PageNumber number) { return PageNumberHash()(number) & (kSlots - 1); }

  // Depths with a recorded search span, and the most bytes one asks for.
  static constexpr size_t kDepths = 16;
  static constexpr size_t kMaxSpan = 1024;

  std::array<std::atomic<const Entry*>, kSlots> slots_{};
  // Per depth: start << 32 | length.
  std::array<std::atomic<uint64_t>, kDepths> spans_{};
};

}  // namespace velk
