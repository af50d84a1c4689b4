// A writable tree over the in-memory page store, with the checks the
// mutation tests share: a full walk that proves the tree's shape (key order
// within and across pages, separators bounding their children, all leaves at
// one depth, no placeholder checksum after finalization) and the page
// accounting that catches leaked or doubly released pages.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "btree_test_util.h"
#include "tree_store/btree_mut.h"

namespace velk::testing {

template <typename KC>
struct MutTree {
  MutTree(uint32_t page_size, OptWidth fixed_value)
      : store(std::make_shared<MemPageStore>(page_size)),
        freed(std::make_shared<SharedFreedPages>()),
        tracker(PageTracker::new_tracking()),
        tree(std::nullopt, store, fixed_value, tracker, freed) {}

  // The transaction's list of released committed pages.
  std::vector<PageNumber> freed_pages() { return *freed->lock_or_fault(); }

  std::shared_ptr<MemPageStore> store;
  std::shared_ptr<SharedFreedPages> freed;
  std::shared_ptr<PageTracker> tracker;
  BtreeMut<KC> tree;
};

// What a walk over a whole tree found.
struct Shape {
  std::vector<PageNumber> pages;  // every page, pre-order
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> pairs;  // in key order
  size_t leaf_depth = 0;
  size_t placeholders = 0;  // child slots and root holding the placeholder checksum
};

// Walks the tree under `root`, failing the test on any broken shape rule.
inline Shape walk_shape(PageReader& pages, const std::optional<BtreeHeader>& root,
                        const TreeDescriptor& d) {
  Shape s;
  if (!root) return s;
  if (root->checksum == kPlaceholderChecksum) ++s.placeholders;
  struct Walker {
    PageReader& pages;
    const TreeDescriptor& d;
    Shape& s;
    // Keys under this page sort after `low` (when set) and at or before
    // `high` (when set).
    void walk(PageNumber number, size_t depth, std::optional<std::vector<uint8_t>> low,
              std::optional<std::vector<uint8_t>> high) {
      ASSERT_LT(depth, 64u);
      s.pages.push_back(number);
      auto page = pages.get_page(number);
      ASSERT_TRUE(page.has_value()) << number.debug_string();
      Bytes bytes = page->memory();
      if (bytes[0] == kLeafType) {
        if (s.leaf_depth == 0) s.leaf_depth = depth;
        ASSERT_EQ(s.leaf_depth, depth) << "leaves at different depths";
        LeafAccessor leaf(bytes, d.fixed_key, d.fixed_value);
        ASSERT_GT(leaf.num_pairs(), 0u);
        for (size_t i = 0; i < leaf.num_pairs(); ++i) {
          auto e = leaf.entry(i);
          ASSERT_TRUE(e.has_value());
          if (!s.pairs.empty()) {
            ASSERT_TRUE(d.compare(s.pairs.back().first, e->first) < 0) << "keys out of order";
          }
          if (low) {
            ASSERT_TRUE(d.compare(e->first, *low) > 0) << "key before its separator";
          }
          if (high) {
            ASSERT_TRUE(d.compare(e->first, *high) <= 0) << "key after its separator";
          }
          s.pairs.emplace_back(std::vector<uint8_t>(e->first.begin(), e->first.end()),
                               std::vector<uint8_t>(e->second.begin(), e->second.end()));
        }
        return;
      }
      ASSERT_EQ(bytes[0], kBranchType);
      BranchAccessor branch(bytes, d.fixed_key);
      ASSERT_GT(branch.num_keys(), 0u);
      for (size_t i = 0; i < branch.count_children(); ++i) {
        auto child = branch.child_page(i);
        auto sum = branch.child_checksum(i);
        ASSERT_TRUE(child && sum);
        if (*sum == kPlaceholderChecksum) ++s.placeholders;
        std::optional<std::vector<uint8_t>> lo = low, hi = high;
        if (i > 0) {
          auto k = branch.key(i - 1);
          lo.emplace(k->begin(), k->end());
        }
        if (i < branch.num_keys()) {
          auto k = branch.key(i);
          hi.emplace(k->begin(), k->end());
        }
        walk(*child, depth + 1, lo, hi);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  };
  Walker{pages, d, s}.walk(root->root, 1, std::nullopt, std::nullopt);
  return s;
}

}  // namespace velk::testing
