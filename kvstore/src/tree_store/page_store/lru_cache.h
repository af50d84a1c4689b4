// A second-chance cache keyed by file offset: one stripe of the page cache's
// read cache or write buffer. Plain data; the owner guards it with a lock.
// Lookups may run under a shared lock: they only set the entry's atomic
// `accessed` flag.
//
// Entries live inline in one open-addressing table (linear probing, at most
// half full, backward-shift removal, so no tombstones): a hit touches one
// slot, usually one cache line, and never allocates. Slots move when the
// table grows or an entry is removed, so a pointer from `get` is valid only
// until the next insert, remove, pop or clear.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tree_store/page_store/fast_hash.h"

namespace velk {

template <typename V>
class LRUCache {
 public:
  LRUCache() = default;
  LRUCache(const LRUCache&) = delete;
  LRUCache& operator=(const LRUCache&) = delete;

  // Replaces the value of an existing offset (its `accessed` flag cleared,
  // its queue position kept) or adds a new entry at the back of the queue.
  // Returns the replaced value, if any.
  std::optional<V> insert(uint64_t offset, V value) {
    if (Slot* slot = find(offset)) {
      std::optional<V> old(std::move(slot->value));
      slot->value = std::move(value);
      slot->accessed.store(false, std::memory_order_relaxed);
      return old;
    }
    if (2 * (len_ + 1) > capacity_) grow();
    uint32_t generation = next_generation_++;
    size_t i = home(offset);
    while (slots_[i].occupied) i = (i + 1) & mask_;
    Slot& slot = slots_[i];
    slot.occupied = true;
    slot.key = offset;
    slot.generation = generation;
    slot.accessed.store(false, std::memory_order_relaxed);
    slot.value = std::move(value);
    ++len_;
    lru_queue_.emplace_back(offset, generation);
    return std::nullopt;
  }

  // The value at `offset`, marked accessed; null when absent. Safe under a
  // shared lock of the owner.
  const V* get(uint64_t offset) const {
    const Slot* slot = find(offset);
    if (slot == nullptr) return nullptr;
    // A plain load first keeps the cache line shared between readers that
    // hit the same hot page.
    if (!slot->accessed.load(std::memory_order_relaxed))
      slot->accessed.store(true, std::memory_order_relaxed);
    return &slot->value;
  }
  V* get_mut(uint64_t offset) {
    Slot* slot = find(offset);
    if (slot == nullptr) return nullptr;
    slot->accessed.store(true, std::memory_order_relaxed);
    return &slot->value;
  }

  // Removes the entry at `offset` and returns its value. Keeps the queue from
  // growing far beyond the map by recycling up to two front records.
  std::optional<V> remove(uint64_t offset) {
    Slot* slot = find(offset);
    if (slot == nullptr) return std::nullopt;
    std::optional<V> removed(std::move(slot->value));
    erase_slot(static_cast<size_t>(slot - slots_.get()));
    if (2 * len_ < lru_queue_.size()) {
      for (int i = 0; i < 2 && !lru_queue_.empty(); ++i) {
        auto record = lru_queue_.front();
        lru_queue_.pop_front();
        Slot* live = find(record.first);
        if (live != nullptr && live->generation == record.second) {
          live->accessed.store(false, std::memory_order_relaxed);
          lru_queue_.push_back(record);
        }
      }
    }
    return removed;
  }

  // The entry to evict: the oldest one not accessed since it was last given
  // a second chance. Accessed entries met on the way lose their flag and go
  // to the back.
  std::optional<std::pair<uint64_t, V>> pop_lowest_priority() {
    while (!lru_queue_.empty()) {
      if (len_ == 0) {
        lru_queue_.clear();
        return std::nullopt;
      }
      auto record = lru_queue_.front();
      lru_queue_.pop_front();
      Slot* slot = find(record.first);
      if (slot == nullptr || slot->generation != record.second) continue;
      if (slot->accessed.exchange(false, std::memory_order_relaxed)) {
        lru_queue_.push_back(record);
        continue;
      }
      std::pair<uint64_t, V> out(record.first, std::move(slot->value));
      erase_slot(static_cast<size_t>(slot - slots_.get()));
      return out;
    }
    return std::nullopt;
  }

  // Drops every entry and queue record and gives back their storage.
  void clear() {
    slots_.reset();
    capacity_ = 0;
    mask_ = 0;
    len_ = 0;
    std::deque<std::pair<uint64_t, uint32_t>>().swap(lru_queue_);
  }

  size_t len() const { return len_; }
  size_t queue_len() const { return lru_queue_.size(); }
  // Slots of the table, used or not.
  size_t capacity() const { return capacity_; }

  // Visits every entry as (offset, value&) in table order.
  template <typename F>
  void for_each(F f) {
    for (size_t i = 0; i < capacity_; ++i)
      if (slots_[i].occupied) f(slots_[i].key, slots_[i].value);
  }
  // Removes every entry for which pred(offset, value&) holds; returns how
  // many. Their queue records become stale.
  template <typename P>
  size_t remove_if(P pred) {
    // Removal shifts later entries back, so decide first and remove after.
    std::vector<uint64_t> doomed;
    for (size_t i = 0; i < capacity_; ++i)
      if (slots_[i].occupied && pred(slots_[i].key, slots_[i].value))
        doomed.push_back(slots_[i].key);
    for (uint64_t key : doomed) erase_slot(static_cast<size_t>(find(key) - slots_.get()));
    return doomed.size();
  }

 private:
  struct Slot {
    uint64_t key = 0;
    uint32_t generation = 0;
    mutable std::atomic<bool> accessed{false};
    bool occupied = false;
    V value{};
  };

  size_t home(uint64_t offset) const { return FastHasher64::hash(offset) & mask_; }

  const Slot* find(uint64_t offset) const {
    if (len_ == 0) return nullptr;
    for (size_t i = home(offset);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (!slot.occupied) return nullptr;
      if (slot.key == offset) return &slot;
    }
  }
  Slot* find(uint64_t offset) {
    return const_cast<Slot*>(static_cast<const LRUCache*>(this)->find(offset));
  }

  // Moves the entry in `from` into the empty slot `to`.
  static void move_slot(Slot& to, Slot& from) {
    to.key = from.key;
    to.generation = from.generation;
    to.accessed.store(from.accessed.load(std::memory_order_relaxed), std::memory_order_relaxed);
    to.occupied = true;
    to.value = std::move(from.value);
    from.occupied = false;
    from.value = V{};
  }

  // Empties slot `i` and shifts the entries after it back so that every
  // entry stays reachable from its home slot without gaps.
  void erase_slot(size_t i) {
    slots_[i].occupied = false;
    slots_[i].value = V{};
    --len_;
    size_t hole = i;
    for (size_t j = (i + 1) & mask_; slots_[j].occupied; j = (j + 1) & mask_) {
      size_t want = home(slots_[j].key);
      // The entry may fill the hole when its home does not lie cyclically in
      // (hole, j].
      bool stays = hole <= j ? (want > hole && want <= j) : (want > hole || want <= j);
      if (stays) continue;
      move_slot(slots_[hole], slots_[j]);
      hole = j;
    }
  }

  void grow() {
    size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
    std::unique_ptr<Slot[]> old = std::move(slots_);
    size_t old_capacity = capacity_;
    slots_ = std::make_unique<Slot[]>(capacity);
    capacity_ = capacity;
    mask_ = capacity - 1;
    for (size_t k = 0; k < old_capacity; ++k) {
      if (!old[k].occupied) continue;
      size_t i = home(old[k].key);
      while (slots_[i].occupied) i = (i + 1) & mask_;
      move_slot(slots_[i], old[k]);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  size_t capacity_ = 0;  // a power of two, or 0 before the first insert
  size_t mask_ = 0;
  size_t len_ = 0;
  // Eviction order, oldest first, as (offset, generation); a record whose
  // generation differs from its entry's is stale and skipped.
  std::deque<std::pair<uint64_t, uint32_t>> lru_queue_;
  uint32_t next_generation_ = 0;
};

}  // namespace velk
