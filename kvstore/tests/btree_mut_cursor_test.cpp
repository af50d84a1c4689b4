// Mutable cursors: removals recorded per leaf and applied when the cursor
// leaves the leaf, as a plain rewrite of one leaf or as a run of neighbouring
// leaves spliced in one step.
#include "tree_store/btree_mut_cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>

#include "removal_test_util.h"

namespace velk::testing {
namespace {

struct SweepResult {
  size_t removed = 0;
  uint64_t splices = 0;        // replace_leaf_children calls
  std::vector<uint64_t> seen;  // transaction ids in visiting order
};

// Walks the whole tree with one mutable cursor, recording as removed every
// entry whose transaction id `take` accepts, then applies what is pending
// as a removal range does when it is flushed.
SweepResult sweep(TreeFixture& t, const std::function<bool(uint64_t)>& take,
                  bool hand_out = false) {
  SweepResult out;
  uint64_t calls = replace_leaf_children_calls();
  CursorTree tree = t.cursor_tree();
  CursorState state;
  CursorMut cursor(tree, state);
  EXPECT_TRUE(cursor.seek_to(SeekTarget::start()).has_value());
  for (;;) {
    auto has = cursor.ensure_has_entry();
    EXPECT_TRUE(has.has_value());
    if (!has || !*has) break;
    CursorPosition& p = *state.position;
    Bytes key = p.accessor().key_unchecked(p.index);
    out.seen.push_back(key_txn(key));
    if (take(key_txn(key))) {
      state.removed_indexes.push_back(p.index);
      state.handed_out = state.handed_out || hand_out;
      t.model.erase(to_vec(key));
      ++out.removed;
    }
    ++p.index;
    tree.drain_freed();
  }
  if (state.position && !state.removed_indexes.empty()) {
    EXPECT_TRUE(cursor.close_current_leaf(Direction::Forward).has_value());
  }
  EXPECT_TRUE(cursor.splice_open_run().has_value());
  tree.drain_freed();
  out.splices = replace_leaf_children_calls() - calls;
  return out;
}

TEST(BtreeMutCursor, RemovalPatterns) {
  // 4096-byte pages; leaves of 60 pairs of 36 bytes (2404 bytes each).
  struct Case {
    const char* name;
    size_t pairs, leaf_pairs;
    std::function<bool(uint64_t)> take;
    uint64_t expect_splices;
  };
  const Case cases[] = {
      // A root leaf: plain rewrite, no run.
      {"every entry of a one-leaf tree", 60, 60, [](uint64_t) { return true; }, 0},
      // Three neighbours under one parent join one run.
      {"every entry of three neighbouring leaves", 180, 60, [](uint64_t) { return true; }, 1},
      {"one entry of a full leaf", 180, 60, [](uint64_t k) { return k == 70; }, 0},
      // Leaves 1 and 2 emptied, leaf 3 untouched: its arrival splices the run.
      {"a run ended by a leaf without removals", 240, 60,
       [](uint64_t k) { return k > 60 && k <= 180; }, 1},
      // Two separate runs.
      {"two runs", 300, 60, [](uint64_t k) { return k <= 60 || (k > 180 && k <= 240); }, 2},
      // Every leaf left underfull: all five join one run.
      {"every other entry", 300, 60, [](uint64_t k) { return k % 2 == 0; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFixture t(4096);
    t.bulk(uniform_model(c.pairs), c.leaf_pairs, 1000);
    uint64_t before = t.root->length;
    SweepResult r = sweep(t, c.take);
    EXPECT_EQ(r.splices, c.expect_splices);
    // Every entry visited once, in order, whatever the tree changes.
    std::vector<uint64_t> all(c.pairs);
    std::iota(all.begin(), all.end(), 1);
    EXPECT_EQ(r.seen, all);
    EXPECT_EQ(before - r.removed, t.root ? t.root->length : 0);
    EXPECT_EQ(check_tree(t.store, t.root).underfull_leaves, 0u);
    expect_tree_matches(t, c.name);
    CursorTree tree = t.cursor_tree();
    CursorState state;
    CursorMut cursor(tree, state);
    ASSERT_TRUE(cursor.seek_to(SeekTarget::start()).has_value());
    auto has = cursor.ensure_has_entry();
    ASSERT_TRUE(has.has_value());
    EXPECT_EQ(*has, !t.model.empty());
  }
}

TEST(BtreeMutCursor, ThirdOfAPageBoundary) {
  // Two leaves of 60 pairs. Removing 26 pairs from the first leaves 34: with
  // one value one byte longer they need exactly 1365 bytes (a third of 4096)
  // and are rewritten alone; without it they need 1364 and join a run.
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    TreeFixture t(4096);
    Model m = uniform_model(120);
    m[pl_key(60)] = value_for(60, 20 + extra);
    t.bulk(m, 60, 1000);
    SweepResult r = sweep(t, [](uint64_t k) { return k <= 26; });
    EXPECT_EQ(r.splices, extra == 0 ? 1u : 0u);
    EXPECT_EQ(check_tree(t.store, t.root).leaves, extra == 0 ? 1u : 2u);
    expect_tree_matches(t, "boundary");
  }
}

TEST(BtreeMutCursor, InPlaceOnlyWhenNothingWasHandedOut) {
  // A leaf of this transaction that stays full enough is edited in place
  // unless its entries were handed out as views of the page.
  for (bool hand_out : {false, true}) {
    SCOPED_TRACE(hand_out);
    TreeFixture t(4096);
    t.model = uniform_model(100);
    std::vector<Pair> pairs(t.model.begin(), t.model.end());
    t.root = bulk_build<PageListKey>(t.store, pairs, kPageListKeyWidth, kPageListValueWidth);
    PageNumber leaf = t.root->root;
    SweepResult r = sweep(
        t, [](uint64_t k) { return k % 10 == 0; }, hand_out);
    EXPECT_EQ(r.removed, 10u);
    EXPECT_EQ(t.root->root == leaf, !hand_out);
    expect_tree_matches(t, "in place");
  }
}

TEST(BtreeMutCursor, OversizedSurvivorsCloseTheRun) {
  // Root branch over: a leaf of 60 small pairs, a leaf of three 2500-byte
  // values (an order-1 page), a leaf of 60 small pairs. Emptying the first
  // opens a run; removing one big value from the second leaves survivors
  // that need more than a page, so the run closes there.
  TreeFixture t(4096);
  auto tracker = PageTracker::new_disabled();
  struct Built {
    PageNumber page;
    u128 checksum;
    std::vector<uint8_t> last_key;
  };
  std::vector<Built> leaves;
  uint64_t id = 1;
  for (int leaf = 0; leaf < 3; ++leaf) {
    LeafBuilder builder(t.store, tracker, 60, kPageListKeyWidth, kPageListValueWidth);
    size_t count = leaf == 1 ? 3 : 60;
    for (size_t i = 0; i < count; ++i, ++id) {
      auto it = t.model.emplace(pl_key(id), value_for(id, leaf == 1 ? 2500 : 20)).first;
      builder.push(it->first, it->second);
    }
    auto page = builder.build();
    ASSERT_TRUE(page.has_value());
    auto sum = leaf_checksum(page->memory(), page->get_page_number(), kPageListKeyWidth,
                             kPageListValueWidth);
    ASSERT_TRUE(sum.has_value());
    leaves.push_back({page->get_page_number(), *sum, pl_key(id - 1)});
  }
  ASSERT_EQ(leaves[1].page.page_order, 1);
  {
    BranchBuilder branch(t.store, tracker, 3, kPageListKeyWidth);
    for (size_t i = 0; i < 3; ++i) {
      branch.push_child(leaves[i].page, leaves[i].checksum);
      if (i < 2) branch.push_key(leaves[i].last_key);
    }
    auto root = branch.build();
    ASSERT_TRUE(root.has_value());
    t.root = BtreeHeader{root->get_page_number(), kPlaceholderChecksum, t.model.size()};
  }
  t.store.commit();
  SweepResult r = sweep(t, [](uint64_t k) { return k <= 60 || k == 62; });
  EXPECT_EQ(r.splices, 1u);
  TreeShape shape = check_tree(t.store, t.root);
  // The two surviving big values, each in a leaf of its own, and the
  // untouched last leaf.
  EXPECT_EQ(shape.leaves, 3u);
  expect_tree_matches(t, "oversized survivors");
}

TEST(BtreeMutCursor, RandomSweepsMatchTheModel) {
  std::mt19937_64 seeds(20261217);
  for (int round = 0; round < 24; ++round) {
    uint64_t seed = seeds();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    auto tree = random_tree(rng, 1500);
    TreeFixture& t = *tree;
    int mode = rng() % 4;
    uint64_t lo = rng() % 2000, hi = lo + rng() % 3000;
    uint64_t salt = rng();
    auto take = [&](uint64_t k) {
      switch (mode) {
        case 0:
          return (k ^ salt) % 3 != 0;
        case 1:
          return k >= lo && k < hi;
        case 2:
          return (k * 2654435761u ^ salt) % 17 == 0;
        default:
          return true;
      }
    };
    sweep(t, take, rng() % 2);
    expect_tree_matches(t, "random sweep");
  }
}

TEST(BtreeMutCursor, AFailedStepInsideARunPoisons) {
  // The first leaf is emptied and opens a run; reading its neighbour fails.
  TreeFixture t(4096);
  t.bulk(uniform_model(180), 60, 1000);
  CursorTree tree = t.cursor_tree();
  CursorState state;
  CursorMut cursor(tree, state);
  ASSERT_TRUE(cursor.seek_to(SeekTarget::start()).has_value());
  for (size_t i = 0; i < 60; ++i) state.removed_indexes.push_back(i);
  state.position->index = 60;
  t.store.fail_reads = true;
  auto has = cursor.ensure_has_entry();
  ASSERT_FALSE(has.has_value());
  EXPECT_EQ(has.error().kind(), StorageError::Kind::Io);
  EXPECT_TRUE(state.failed);
  EXPECT_FALSE(state.position.has_value());
  EXPECT_FALSE(state.leaf_run_rewrite.has_value());
  EXPECT_TRUE(t.poison->load());
  t.store.fail_reads = false;
  auto again = cursor.ensure_has_entry();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), StorageError::Kind::PreviousIo);
  EXPECT_EQ(t.root->length, 180u);  // nothing was applied
}

TEST(BtreeMutCursor, DamagedLeavesAreCorrupted) {
  // A leaf whose last value end points past the page: Corrupted, never a
  // fault, whether the cursor seeks into it or steps onto it.
  for (uint64_t first : {1, 61}) {
    SCOPED_TRACE(first);
    TreeFixture t(4096);
    t.bulk(uniform_model(120), 60, 1000);
    auto leaf = path_to(t.store, *t.root, pl_key(61)).second.get_page_number();
    auto raw = t.store.raw(leaf);
    // Value ends follow the 4-byte header; the last is at 4 + 4 * 59.
    pw::store_le<uint32_t>(raw.data() + 4 + 4 * 59, 60000);
    CursorTree tree = t.cursor_tree();
    CursorState state;
    CursorMut cursor(tree, state);
    auto r = cursor.seek_to(SeekTarget::before_key(pl_key(first)));
    std::optional<StorageError> error;
    if (!r) {
      error = r.error();
    } else {
      for (int i = 0; i < 200 && !error; ++i) {
        auto has = cursor.ensure_has_entry();
        if (!has)
          error = has.error();
        else if (!*has)
          break;
        else
          ++state.position->index;
      }
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), StorageError::Kind::Corrupted);
  }
}

}  // namespace
}  // namespace velk::testing
