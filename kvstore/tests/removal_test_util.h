// Helpers shared by the tests of batched removal, mutable cursors, removal
// ranges and extract-if: page-list keys, trees built by bulk or by inserts,
// a structural check of a whole tree, and a freshly set-up writable tree.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "btree_test_util.h"
#include "system_types.h"
#include "tree_store/btree.h"
#include "tree_store/btree_mut_cursor.h"
#include "tree_store/btree_mutator.h"
#include "tree_store/leaf_removal.h"

namespace velk::testing {

using PageListKey = Codec<TransactionIdWithPagination>;
// Orders stored page-list keys as the tree does (transaction id, then
// pagination), not by their little-endian bytes.
struct KeyLess {
  bool operator()(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
    return PageListKey::compare(a, b) < 0;
  }
};
using Model = std::map<std::vector<uint8_t>, std::vector<uint8_t>, KeyLess>;

// The stored form of a page-list key (transaction id, pagination), as the
// codec writes it: two little-endian u64.
inline std::vector<uint8_t> pl_key(uint64_t txn, uint64_t page = 0) {
  std::vector<uint8_t> out;
  PageListKey::encode(TransactionIdWithPagination{txn, page}, out);
  return out;
}

// Page-list keys sort by transaction id, then pagination; keys made by
// pl_key(i) for ascending i are therefore ascending.
inline uint64_t key_txn(Bytes key) { return pw::load_le<uint64_t>(key.data()); }

// A value of `len` bytes whose content names its key, so that a pair that
// travels to the wrong key shows.
inline std::vector<uint8_t> value_for(uint64_t txn, size_t len) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = uint8_t(txn * 31 + i * 7);
  return v;
}

inline std::vector<uint8_t> to_vec(Bytes b) { return {b.begin(), b.end()}; }

// A writable page-list tree over an in-memory store, with the transaction's
// shared lists.
struct TreeFixture {
  explicit TreeFixture(uint32_t page_size)
      : store(page_size),
        tracker(PageTracker::new_disabled()),
        txn_freed(std::make_shared<pw::Mutex<std::vector<PageNumber>>>()),
        poison(std::make_shared<std::atomic<bool>>(false)) {}

  MemPageStore store;
  std::optional<BtreeHeader> root;
  std::vector<PageNumber> freed;
  std::shared_ptr<PageTracker> tracker;
  std::shared_ptr<pw::Mutex<std::vector<PageNumber>>> txn_freed;
  std::shared_ptr<std::atomic<bool>> poison;
  Model model;

  MutateHelper helper() { return MutateHelper(root, store, freed, tracker, kPageListTree); }
  CursorTree cursor_tree() { return CursorTree(root, store, tracker, txn_freed, poison); }

  // A tree of `model` built bottom-up (leaves of at most `leaf_pairs`
  // pairs), then "committed" so that every page is shared with readers.
  void bulk(Model m, size_t leaf_pairs, size_t fanout) {
    model = std::move(m);
    std::vector<Pair> pairs(model.begin(), model.end());
    root = bulk_build<PageListKey>(store, pairs, kPageListKeyWidth, kPageListValueWidth, leaf_pairs,
                                   fanout);
    store.commit();
  }

  // Inserts every pair of `m` through the mutation algorithm in the order
  // of `order` (indexes into m's pairs).
  void insert_all(const Model& m, const std::vector<size_t>& order) {
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> pairs(m.begin(), m.end());
    for (size_t i : order) {
      auto r = helper().insert(pairs[i].first, pairs[i].second);
      ASSERT_TRUE(r.has_value());
      model[pairs[i].first] = pairs[i].second;
    }
  }

  // What a commit does to the tree: real checksums everywhere, and every page
  // from then on shared with readers.
  void commit() {
    auto finalized = finalize_dirty_checksums(store, root, kPageListKeyWidth, kPageListValueWidth);
    PW_ASSERT(finalized.has_value());
    root = *finalized;
    store.commit();
  }

  std::vector<PageNumber> transaction_freed() { return *txn_freed->lock_or_fault(); }
};

// Random pairs: `n` distinct keys spread over [0, 4n), values of 0 ..
// `max_value` bytes (an occasional big one when `big` is set).
inline Model random_model(std::mt19937_64& rng, size_t n, size_t max_value, bool big = false,
                          size_t page_size = 4096) {
  Model m;
  while (m.size() < n) {
    uint64_t txn = rng() % (4 * n + 1);
    size_t len = rng() % (max_value + 1);
    if (big && rng() % 50 == 0) len = page_size + rng() % page_size;
    m[pl_key(txn, txn % 3)] = value_for(txn, len);
  }
  return m;
}

// Pairs with keys 1..n (pagination 0) and `value_len`-byte values.
inline Model uniform_model(size_t n, size_t value_len = 20) {
  Model m;
  for (size_t i = 1; i <= n; ++i) m[pl_key(i)] = value_for(i, value_len);
  return m;
}

// A writable tree for model tests: 512- or 4096-byte pages, 50 to
// 50 + `spread` random pairs, built bottom-up and committed, or inserted in a
// random order and then committed or left as the transaction's own pages.
inline std::unique_ptr<TreeFixture> random_tree(std::mt19937_64& rng, size_t spread) {
  uint32_t page = rng() % 2 ? 512 : 4096;
  auto t = std::make_unique<TreeFixture>(page);
  Model m = random_model(rng, 50 + rng() % spread, page == 512 ? 40 : 300, true, page);
  int how = rng() % 3;
  if (how == 0) {
    t->bulk(m, 1 + rng() % 100, 2 + rng() % 30);
    return t;
  }
  std::vector<size_t> order(m.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  t->insert_all(m, order);
  if (how == 1) t->commit();
  return t;
}

// What a structural walk of a whole tree found.
struct TreeShape {
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> pairs;
  size_t leaves = 0;
  size_t branches = 0;
  size_t height = 0;
  // Leaves below a third of a page that are not the root.
  size_t underfull_leaves = 0;
};

// Walks the tree under `root`, checking as it goes (GoogleTest failures):
// every leaf at one depth, keys ascending inside and across leaves, every key
// under child i at or before separator i and after separator i - 1, leaves
// non-empty, branches with at least two children, the header's length equal
// to the pairs found.
inline TreeShape check_tree(MemPageStore& store, const std::optional<BtreeHeader>& root) {
  TreeShape shape;
  if (!root) return shape;
  std::optional<size_t> leaf_depth;
  size_t page_size = store.get_page_size();
  std::function<void(PageNumber, size_t, const std::optional<std::vector<uint8_t>>&,
                     const std::optional<std::vector<uint8_t>>&)>
      walk = [&](PageNumber number, size_t depth, const std::optional<std::vector<uint8_t>>& low,
                 const std::optional<std::vector<uint8_t>>& high) {
        auto page = store.get_page(number);
        ASSERT_TRUE(page.has_value());
        Bytes bytes = page->memory();
        if (bytes[0] == kLeafType) {
          ++shape.leaves;
          if (!leaf_depth) leaf_depth = depth;
          EXPECT_EQ(*leaf_depth, depth) << "leaf " << number.debug_string() << " at another depth";
          LeafAccessor leaf(bytes, kPageListKeyWidth, kPageListValueWidth);
          EXPECT_GT(leaf.num_pairs(), 0u);
          auto used = leaf.length_of_pairs(0, leaf.num_pairs());
          ASSERT_TRUE(used.has_value());
          if (depth > 0 && leaf_fill_of(leaf.num_pairs(), *used, page_size).underfull)
            ++shape.underfull_leaves;
          for (size_t i = 0; i < leaf.num_pairs(); ++i) {
            auto e = leaf.entry(i);
            ASSERT_TRUE(e.has_value());
            if (!shape.pairs.empty()) {
              EXPECT_TRUE(PageListKey::compare(shape.pairs.back().first, e->first) < 0);
            }
            if (low) {
              EXPECT_TRUE(PageListKey::compare(e->first, *low) > 0);
            }
            if (high) {
              EXPECT_TRUE(PageListKey::compare(e->first, *high) <= 0);
            }
            shape.pairs.emplace_back(to_vec(e->first), to_vec(e->second));
          }
          return;
        }
        ASSERT_EQ(bytes[0], kBranchType);
        ++shape.branches;
        BranchAccessor branch(bytes, kPageListKeyWidth);
        EXPECT_GE(branch.count_children(), 2u);
        for (size_t i = 0; i < branch.count_children(); ++i) {
          auto lo = i == 0 ? low : std::optional(to_vec(*branch.key(i - 1)));
          auto hi = i == branch.num_keys() ? high : std::optional(to_vec(*branch.key(i)));
          walk(*branch.child_page(i), depth + 1, lo, hi);
        }
      };
  walk(root->root, 0, std::nullopt, std::nullopt);
  shape.height = leaf_depth.value_or(0) + 1;
  EXPECT_EQ(root->length, shape.pairs.size());
  return shape;
}

// The saved path from the root to the leaf that holds (or would hold) `key`,
// and that leaf.
inline std::pair<SavedPath, PageImpl> path_to(MemPageStore& store, const BtreeHeader& root,
                                              Bytes key) {
  SavedPath path;
  PageNumber number = root.root;
  for (;;) {
    auto page = store.get_page(number);
    PW_ASSERT(page.has_value());
    if (page->memory()[0] == kLeafType) return {std::move(path), std::move(*page)};
    BranchAccessor branch(page->memory(), kPageListKeyWidth);
    auto child = branch.child_for_key<PageListKey>(key);
    PW_ASSERT(child.has_value());
    path.push_back(Branch{std::move(*page), child->first});
    number = child->second;
  }
}

// Runs `f` and expects the internal fault with exactly `message`.
template <typename F>
void expect_fault(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "expected the internal fault \"" << message << "\"";
  } catch (const pw::InternalFault& e) {
    EXPECT_EQ(e.message(), message);
  }
}

// Checks that the tree holds exactly `model`, then finalizes its checksums
// (as a commit does) and verifies them.
inline void expect_tree_matches(TreeFixture& t, const std::string& context) {
  SCOPED_TRACE(context);
  TreeShape shape = check_tree(t.store, t.root);
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> want(t.model.begin(),
                                                                          t.model.end());
  EXPECT_EQ(shape.pairs, want);
  auto finalized =
      finalize_dirty_checksums(t.store, t.root, kPageListKeyWidth, kPageListValueWidth);
  ASSERT_TRUE(finalized.has_value());
  t.root = *finalized;
  auto verified =
      verify_checksum(t.store, t.root, kPageListKeyWidth, kPageListValueWidth, 1u << 20);
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(*verified);
  if (t.root) {
    EXPECT_NE(t.root->checksum, kPlaceholderChecksum);
  }
}

}  // namespace velk::testing
