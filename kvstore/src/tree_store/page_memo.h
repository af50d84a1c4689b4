// The branch pages one read handle keeps at hand, so that look-ups through
// the upper levels of a tree skip the page cache (its stripe lock, its probe
// and the reference count of the page's bytes). Only pages of a snapshot that
// cannot change while the handle lives belong here: the memo holds a
// reference to each page's bytes until it is destroyed.
//
// The pages sit in a set-associative table of 256 sets of four slots, one
// cache line per set; a slot holds the page's number and where its bytes
// are, so a look-up reads one line of the table and then the page. At most
// 512 pages are held (2 MiB of 4 KiB pages): every branch page of a tree
// of a million entries with 100-byte values (about 440), so that a point
// read of such a tree asks the page cache for its leaf only. The table is
// allocated when the first page is added.
//
// Any number of threads may look up and add at once: a slot is filled once,
// by whoever claims it first, and never replaced, so a reader that saw an
// entry may use it until the memo goes away.
//
// The memo also remembers, per depth, where the last look-up searched its
// page and how the entries of the last page there lay, so that the next
// descent can ask for those cache lines early.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "tree_store/page_store/base.h"
#include "velk/types.h"

namespace velk {

class PageMemo {
 public:
  static constexpr size_t kSets = 256;
  static constexpr size_t kWays = 4;
  // At most this many pages stay held.
  static constexpr size_t kMaxPages = 512;

  PageMemo() = default;
  PageMemo(const PageMemo&) = delete;
  PageMemo& operator=(const PageMemo&) = delete;
  ~PageMemo() { delete table_.load(std::memory_order_acquire); }

  // The bytes of the held page `number`; empty when it is not held. They
  // stay valid while the memo lives.
  Bytes find_bytes(PageNumber number) const {
    const Table* t = table_.load(std::memory_order_acquire);
    auto slot = slot_of(t, number);
    if (!slot) return {};
    return {t->slots[*slot].data, size_t(t->base_len) << number.page_order};
  }

  // The held page `number`, or null. The page stays valid while the memo
  // lives.
  const PageImpl* find(PageNumber number) const {
    const Table* t = table_.load(std::memory_order_acquire);
    auto slot = slot_of(t, number);
    return slot ? &*t->held[*slot] : nullptr;
  }

  // Whether adding `number` would keep it: its set has a free slot and the
  // memo holds fewer than kMaxPages pages.
  bool has_room_for(PageNumber number) const {
    const Table* t = table_.load(std::memory_order_acquire);
    if (t == nullptr) return true;
    if (t->count.load(std::memory_order_relaxed) >= kMaxPages) return false;
    const Slot* set = &t->slots[set_of(number) * kWays];
    for (size_t w = 0; w < kWays; ++w)
      if (set[w].key.load(std::memory_order_relaxed) == kEmpty) return true;
    return false;
  }

  // Keeps `page` when it is not held yet and there is room for it (see
  // has_room_for) and its length is the page size of its order; otherwise
  // leaves the memo as it is. Answers the held page, or null.
  const PageImpl* add(const PageImpl& page) {
    PageNumber number = page.get_page_number();
    size_t len = page.memory().size();
    if (number.page_order > PageNumber::kMaxOrder || len == 0) return nullptr;
    Table* t = table_.load(std::memory_order_acquire);
    if (t == nullptr) {
      // The first page sets the length of an order-0 page.
      if (len % (size_t(1) << number.page_order) != 0) return nullptr;
      auto* fresh = new Table(static_cast<uint32_t>(len >> number.page_order));
      if (table_.compare_exchange_strong(t, fresh, std::memory_order_acq_rel)) {
        t = fresh;
      } else {
        delete fresh;  // `t` now holds the table another thread installed
      }
    }
    if (len != size_t(t->base_len) << number.page_order) return nullptr;
    uint64_t key = key_of(number);
    size_t first = set_of(number) * kWays;
    for (size_t w = 0; w < kWays; ++w) {
      Slot& slot = t->slots[first + w];
      uint64_t seen = slot.key.load(std::memory_order_acquire);
      if (seen == key) return nullptr;  // held already
      if (seen != kEmpty) continue;
      if (!slot.key.compare_exchange_strong(seen, kClaimed, std::memory_order_acq_rel)) {
        if (seen == key) return nullptr;
        continue;
      }
      if (t->count.fetch_add(1, std::memory_order_relaxed) >= kMaxPages) {
        // Full: the claimed slot stays unused for good, as a full memo
        // takes no more pages anyway.
        return nullptr;
      }
      t->held[first + w].emplace(page);
      slot.data = page.memory().data();
      slot.key.store(key, std::memory_order_release);
      return &*t->held[first + w];
    }
    return nullptr;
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

  // The last page met at `depth` and its block of per-entry fields (a
  // leaf's values, a branch page's child numbers): how many entries it held
  // and where the block [start, end) lay; all zero when none is known. Lets
  // a descent guess where the entry it looks for lies in the next page at
  // that depth before the page's bytes arrive.
  struct Entries {
    uint32_t count = 0;
    uint32_t start = 0;
    uint32_t end = 0;
  };
  Entries entries(size_t depth) const {
    if (depth >= kDepths) return {};
    uint64_t v = entries_[depth].load(std::memory_order_relaxed);
    return {static_cast<uint32_t>(v >> 48), static_cast<uint32_t>(v >> 24) & kMask24,
            static_cast<uint32_t>(v) & kMask24};
  }
  // Records the entry block of the page a look-up at `depth` searched.
  // Blocks reaching past 16 MiB are not recorded. Stores only when it
  // changes.
  void note_entries(size_t depth, size_t count, size_t start, size_t end) {
    if (depth >= kDepths || count > UINT16_MAX || end > kMask24 || start > end) return;
    uint64_t v = (uint64_t(count) << 48) | (uint64_t(start) << 24) | end;
    if (entries_[depth].load(std::memory_order_relaxed) != v)
      entries_[depth].store(v, std::memory_order_relaxed);
  }

 private:
  // A slot's key: the page's stored number plus one, so that no page
  // number reads as empty or claimed.
  static constexpr uint64_t kEmpty = 0;
  static constexpr uint64_t kClaimed = UINT64_MAX;
  static uint64_t key_of(PageNumber number) { return number.to_le_bytes() + 1; }
  static size_t set_of(PageNumber number) { return PageNumberHash()(number) & (kSets - 1); }

  // `data` is written before `key` is published (release) and read only
  // after `key` was seen (acquire).
  struct Slot {
    std::atomic<uint64_t> key{kEmpty};
    const uint8_t* data = nullptr;
  };
  static_assert(sizeof(Slot) * kWays == 64);

  struct Table {
    explicit Table(uint32_t base_len) : base_len(base_len) {}
    alignas(64) std::array<Slot, kSets * kWays> slots{};
    // The reference to each held page's bytes, by slot.
    std::array<std::optional<PageImpl>, kSets * kWays> held{};
    // The length of an order-0 page of the tree.
    const uint32_t base_len;
    // Slots claimed so far.
    std::atomic<size_t> count{0};
  };

  // The slot of `t` (which may be null) holding `number`, if one does.
  static std::optional<size_t> slot_of(const Table* t, PageNumber number) {
    if (t == nullptr) return std::nullopt;
    const uint64_t key = key_of(number);
    const size_t first = set_of(number) * kWays;
    for (size_t w = 0; w < kWays; ++w)
      if (t->slots[first + w].key.load(std::memory_order_acquire) == key) return first + w;
    return std::nullopt;
  }

  // Depths with a recorded search span, and the most bytes one asks for.
  static constexpr size_t kDepths = 16;
  static constexpr size_t kMaxSpan = 1024;
  static constexpr uint32_t kMask24 = (uint32_t(1) << 24) - 1;

  std::atomic<Table*> table_{nullptr};
  // Per depth: start << 32 | length.
  std::array<std::atomic<uint64_t>, kDepths> spans_{};
  // Per depth: count << 48 | start << 24 | end.
  std::array<std::atomic<uint64_t>, kDepths> entries_{};
};

}  // namespace velk
