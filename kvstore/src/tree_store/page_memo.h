// A small, fixed set of branch pages that one read handle keeps at hand, so
// that look-ups through the upper levels of a tree skip the page cache (its
// stripe lock, its probe and the reference count of the page's bytes). Only
// pages of a snapshot that cannot change while the handle lives belong here:
// the memo holds a reference to each page's bytes until it is destroyed.
//
// Any number of threads may look up and add at once: a slot is filled once,
// by whoever gets there first, and never replaced, so a reader that saw an
// entry may use it until the memo goes away.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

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

  std::array<std::atomic<const Entry*>, kSlots> slots_{};
};

}  // namespace velk
