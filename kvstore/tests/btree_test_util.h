// B-tree test helpers: an in-memory page store and a bulk builder that turns
// sorted pairs into leaves and branches, so that the read side can be tested
// and measured on its own. Shared by the tests and the B-tree benchmark.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tree_store/btree_base.h"
#include "tree_store/btree_header.h"
#include "tree_store/page_source.h"

namespace velk::testing {

// Pages in memory, one region per page order. Fresh pages are filled with
// 0xAB so that a builder that leaves a byte unwritten shows in the bytes.
class MemPageStore : public PageWriter {
 public:
  explicit MemPageStore(uint32_t page_size = 4096)
      : page_size_(page_size), pages_(std::make_shared<Pages>()) {}

  std::expected<PageImpl, StorageError> get_page(PageNumber page) override {
    ++reads;
    if (fail_reads)
      return std::unexpected(
          StorageError::io(IoError::with_message(IoErrorKind::Other, "injected read failure")));
    auto it = pages_->map.find(page);
    if (it == pages_->map.end()) return std::unexpected(StorageError::corrupted("missing page"));
    return PageImpl(page, it->second);
  }

  std::expected<PageMut, StorageError> allocate(size_t bytes, PageTracker& tracker) override {
    if (fail_allocations)
      return std::unexpected(StorageError::io(
          IoError::with_message(IoErrorKind::Other, "injected allocation failure")));
    uint8_t order = 0;
    while ((size_t(page_size_) << order) < bytes) ++order;
    PageNumber number(order, next_index_[order]++, order);
    auto buffer = PageBytes::zeroed(size_t(page_size_) << order);
    std::memset(buffer.mutable_bytes_unchecked().data(), 0xAB, buffer.size());
    tracker.insert(number);
    uncommitted_.insert(number);
    return PageMut(number, std::move(buffer), pages_, number.to_le_bytes());
  }

  std::expected<PageMut, StorageError> get_page_mut(PageNumber page) override {
    auto it = pages_->map.find(page);
    PW_ASSERT(it != pages_->map.end());
    PageBytes bytes = std::move(it->second);
    pages_->map.erase(it);
    return PageMut(page, std::move(bytes), pages_, page.to_le_bytes());
  }

  bool free_if_uncommitted(PageNumber page, PageTracker& tracker) override {
    if (!uncommitted_.erase(page)) return false;
    tracker.remove(page);
    pages_->map.erase(page);
    return true;
  }

  bool uncommitted(PageNumber page) const override { return uncommitted_.contains(page); }
  uint32_t get_page_size() const override { return page_size_; }

  // Forgets which pages were written since the last "commit".
  void commit() { uncommitted_.clear(); }
  size_t page_count() const { return pages_->map.size(); }
  // Direct access to a stored page's bytes, for damaging it.
  std::span<uint8_t> raw(PageNumber page) { return pages_->map.at(page).mutable_bytes_unchecked(); }
  // Stores `bytes` as page `page`, replacing what was there.
  void put(PageNumber page, std::vector<uint8_t> bytes) {
    pages_->map[page] = PageBytes::copy_of(bytes);
  }

  bool fail_reads = false;
  bool fail_allocations = false;
  size_t reads = 0;

 private:
  struct Pages : PageReturn {
    void return_page(uint64_t key, PageBytes bytes) noexcept override {
      map[PageNumber::from_le_bytes(key)] = std::move(bytes);
    }
    std::unordered_map<PageNumber, PageBytes, PageNumberHash> map;
  };

  uint32_t page_size_;
  std::shared_ptr<Pages> pages_;
  uint32_t next_index_[PageNumber::kMaxOrder + 1] = {};
  PageNumberSet uncommitted_;
};

using Pair = std::pair<std::vector<uint8_t>, std::vector<uint8_t>>;

inline std::vector<uint8_t> u64_key(uint64_t v) {
  std::vector<uint8_t> out(8);
  pw::store_le<uint64_t>(out.data(), v);
  return out;
}
inline std::vector<uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

// Builds a tree of `pairs` (sorted by KC, no duplicates) bottom-up: leaves of
// at most `leaf_pairs` pairs, branches of at most `fanout` children, each as
// full as the page allows, with pages from any page writer. Child checksums
// are the real ones unless `placeholder` is set. None for no pairs.
template <typename KC>
std::optional<BtreeHeader> bulk_build(PageWriter& store, const std::vector<Pair>& pairs,
                                      OptWidth fixed_key, OptWidth fixed_value,
                                      size_t leaf_pairs = 1000, size_t fanout = 1000,
                                      bool placeholder = false) {
  if (pairs.empty()) return std::nullopt;
  struct Child {
    PageNumber page;
    u128 checksum;
    std::vector<uint8_t> first_key, last_key;
  };
  auto tracker = PageTracker::new_disabled();
  std::vector<Child> level;
  size_t page_size = store.get_page_size();
  size_t i = 0;
  while (i < pairs.size()) {
    LeafBuilder builder(store, tracker, leaf_pairs, fixed_key, fixed_value);
    size_t bytes = 0;
    size_t start = i;
    while (i < pairs.size() && builder.num_pairs() < leaf_pairs) {
      size_t more = pairs[i].first.size() + pairs[i].second.size();
      if (builder.num_pairs() > 0 && leaf_split_required(builder.num_pairs() + 1, bytes + more,
                                                         fixed_key, fixed_value, page_size))
        break;
      builder.push(pairs[i].first, pairs[i].second);
      bytes += more;
      ++i;
    }
    auto page = builder.build();
    PW_ASSERT(page.has_value());
    auto sum = leaf_checksum(page->memory(), page->get_page_number(), fixed_key, fixed_value);
    PW_ASSERT(sum.has_value());
    level.push_back({page->get_page_number(), placeholder ? kPlaceholderChecksum : *sum,
                     pairs[start].first, pairs[i - 1].first});
  }
  while (level.size() > 1) {
    std::vector<Child> up;
    size_t j = 0;
    while (j < level.size()) {
      // Take children while the page holds them; never leave one alone.
      size_t end = j + 1;
      size_t key_bytes = 0;
      while (end < level.size() && end - j < fanout) {
        size_t sep = KC::separator(level[end - 1].last_key, level[end].first_key).size();
        if (branch_required_bytes(end - j, key_bytes + sep, fixed_key) > page_size) break;
        key_bytes += sep;
        ++end;
      }
      if (level.size() - end == 1) {
        if (end - j > 2)
          --end;
        else
          ++end;
      }
      BranchBuilder builder(store, tracker, end - j, fixed_key);
      for (size_t c = j; c < end; ++c) {
        builder.push_child(level[c].page, level[c].checksum);
        if (c + 1 < end) builder.push_key(KC::separator(level[c].last_key, level[c + 1].first_key));
      }
      auto page = builder.build();
      PW_ASSERT(page.has_value());
      auto sum = branch_checksum(page->memory(), page->get_page_number(), fixed_key);
      PW_ASSERT(sum.has_value());
      up.push_back({page->get_page_number(), placeholder ? kPlaceholderChecksum : *sum,
                    level[j].first_key, level[end - 1].last_key});
      j = end;
    }
    level = std::move(up);
  }
  return BtreeHeader{level[0].page, level[0].checksum, pairs.size()};
}

// A bulk-built tree of `count` distinct u64 keys drawn from [0, key_span)
// with the values `make_value(key)` gives, committed in its own page store,
// and the std::map it must match.
struct U64Tree {
  std::shared_ptr<MemPageStore> store;
  std::optional<BtreeHeader> root;
  std::map<uint64_t, std::vector<uint8_t>> model;
};
template <typename KeyCodec, typename MakeValue>
U64Tree random_u64_tree(uint32_t page_size, size_t count, uint64_t key_span, OptWidth fixed_value,
                        std::mt19937_64& rng, MakeValue make_value) {
  U64Tree t{std::make_shared<MemPageStore>(page_size), std::nullopt, {}};
  while (t.model.size() < count) {
    uint64_t k = rng() % key_span;
    t.model[k] = make_value(k);
  }
  std::vector<Pair> pairs;
  for (auto& [k, v] : t.model) pairs.emplace_back(u64_key(k), v);
  t.root = bulk_build<KeyCodec>(*t.store, pairs, 8, fixed_value);
  t.store->commit();
  return t;
}

}  // namespace velk::testing
