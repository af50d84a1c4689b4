// A second-chance cache keyed by file offset: one stripe of the page cache's
// read cache or write buffer. Plain data; the owner guards it with a lock.
// Lookups may run under a shared lock: they only set the entry's atomic
// `accessed` flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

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
    auto it = entries_.find(offset);
    if (it != entries_.end()) {
      std::optional<V> old(std::move(it->second.value));
      it->second.value = std::move(value);
      it->second.accessed.store(false, std::memory_order_relaxed);
      return old;
    }
    uint32_t generation = next_generation_++;
    entries_.try_emplace(offset, std::move(value), generation);
    lru_queue_.emplace_back(offset, generation);
    return std::nullopt;
  }

  // The value at `offset`, marked accessed; null when absent. Safe under a
  // shared lock of the owner.
  const V* get(uint64_t offset) const {
    auto it = entries_.find(offset);
    if (it == entries_.end()) return nullptr;
    it->second.accessed.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }
  V* get_mut(uint64_t offset) {
    auto it = entries_.find(offset);
    if (it == entries_.end()) return nullptr;
    it->second.accessed.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }

  // Removes the entry at `offset` and returns its value. Keeps the queue from
  // growing far beyond the map by recycling up to two front records.
  std::optional<V> remove(uint64_t offset) {
    auto it = entries_.find(offset);
    if (it == entries_.end()) return std::nullopt;
    std::optional<V> removed(std::move(it->second.value));
    entries_.erase(it);
    if (2 * entries_.size() < lru_queue_.size()) {
      for (int i = 0; i < 2 && !lru_queue_.empty(); ++i) {
        auto record = lru_queue_.front();
        lru_queue_.pop_front();
        auto live = entries_.find(record.first);
        if (live != entries_.end() && live->second.generation == record.second) {
          live->second.accessed.store(false, std::memory_order_relaxed);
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
      if (entries_.empty()) {
        lru_queue_.clear();
        return std::nullopt;
      }
      auto record = lru_queue_.front();
      lru_queue_.pop_front();
      auto it = entries_.find(record.first);
      if (it == entries_.end() || it->second.generation != record.second) continue;
      if (it->second.accessed.exchange(false, std::memory_order_relaxed)) {
        lru_queue_.push_back(record);
        continue;
      }
      std::pair<uint64_t, V> out(record.first, std::move(it->second.value));
      entries_.erase(it);
      return out;
    }
    return std::nullopt;
  }

  // Drops every entry and queue record and gives back their storage.
  void clear() {
    std::unordered_map<uint64_t, Entry, U64Hash>().swap(entries_);
    std::deque<std::pair<uint64_t, uint32_t>>().swap(lru_queue_);
  }

  size_t len() const { return entries_.size(); }
  size_t queue_len() const { return lru_queue_.size(); }

  // Visits every entry as (offset, value&) in the map's order.
  template <typename F>
  void for_each(F f) {
    for (auto& [offset, entry] : entries_) f(offset, entry.value);
  }
  // Removes every entry for which pred(offset, value&) holds; returns how
  // many. Their queue records become stale.
  template <typename P>
  size_t remove_if(P pred) {
    size_t n = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (pred(it->first, it->second.value)) {
        it = entries_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

 private:
  struct Entry {
    Entry(V v, uint32_t g) : value(std::move(v)), generation(g) {}
    V value;
    mutable std::atomic<bool> accessed{false};
    uint32_t generation;
  };
  std::unordered_map<uint64_t, Entry, U64Hash> entries_;
  // Eviction order, oldest first, as (offset, generation); a record whose
  // generation differs from its entry's is stale and skipped.
  std::deque<std::pair<uint64_t, uint32_t>> lru_queue_;
  uint32_t next_generation_ = 0;
};

}  // namespace velk
