// Extract-if over page-list trees: the entries of a range that a predicate
// accepts leave the tree and are handed out, with removals batched per leaf.
#include "tree_store/btree_extract_if.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "removal_test_util.h"
#include "tree_store/btree_mut.h"

namespace velk::testing {
namespace {

// Drives BtreeExtractIf over small trees and compares what it hands out with a model of the pairs.
// Entries are pulled with next() until it answers an empty value, and the length in the root is
// then checked. Removals are batched, so the root keeps its old length while the cursor stays in
// its first leaf; the end of the walk, close() or destruction applies what is pending. A flush
// that fails poisons the tree and stays reported.
template <typename F>
BtreeExtractIf<F> extract(TreeFixture& t, Bound start, Bound end, F predicate) {
  return BtreeExtractIf<F>(RangeMut(t.cursor_tree(), std::move(start), std::move(end)),
                           std::move(predicate));
}

// Drains `e`, answering the transaction ids it handed out.
template <typename F>
std::vector<uint64_t> drain(BtreeExtractIf<F>& e, TreeFixture& t) {
  std::vector<uint64_t> out;
  for (;;) {
    auto next = e.next();
    EXPECT_TRUE(next.has_value());
    if (!next || !*next) break;
    auto key = to_vec((*next)->key.bytes());
    // A key handed out twice, or one the model never held, makes at() throw, because each key is
    // erased from the model as it arrives.
    EXPECT_EQ(to_vec((*next)->value.bytes()), t.model.at(key));
    t.model.erase(key);
    out.push_back(key_txn(key));
  }
  return out;
}

TEST(BtreeExtractIf, ThreeEmptiedNeighboursMakeOneSplice) {
  // Five leaves of 60 pairs under one root; the range covers exactly the
  // second, third and fourth leaf.
  TreeFixture t(4096);
  t.bulk(uniform_model(300), 60, 1000);
  ASSERT_EQ(check_tree(t.store, t.root).leaves, 5u);
  uint64_t calls = replace_leaf_children_calls();
  // The leaves hold the ids 1 to 60, 61 to 120 and so on, so 61 to 240 fills leaves two to four
  // and touches no neighbour in part.
  auto e = extract(t, Bound::included(pl_key(61)), Bound::included(pl_key(240)),
                   [](TransactionIdWithPagination, PageList) { return true; });
  std::vector<uint64_t> got = drain(e, t);
  std::vector<uint64_t> want(180);
  std::iota(want.begin(), want.end(), 61);
  EXPECT_EQ(got, want);
  // Read before close(), so the single splice has to come from the walk itself once it finds the
  // end of the range.
  EXPECT_EQ(replace_leaf_children_calls() - calls, 1u);
  ASSERT_TRUE(e.close().has_value());
  EXPECT_EQ(t.root->length, 120u);
  EXPECT_EQ(check_tree(t.store, t.root).leaves, 2u);
  expect_tree_matches(t, "three neighbours");
}

TEST(BtreeExtractIf, RandomRangesAndPredicatesMatchTheModel) {
  std::mt19937_64 seeds(99);
  for (int round = 0; round < 40; ++round) {
    uint64_t seed = seeds();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    auto tree = random_tree(rng, 1500);
    TreeFixture& t = *tree;
    // The added 1 keeps the modulus above zero for an empty model. b is never below a; when they
    // are equal and both bounds are set, the range is empty.
    uint64_t span = 4 * t.model.size() + 1;
    uint64_t a = rng() % span, b = a + rng() % span;
    Bound start = rng() % 4 ? Bound::included(pl_key(a)) : Bound::unbounded();
    Bound end = rng() % 4 ? Bound::excluded(pl_key(b)) : Bound::unbounded();
    uint64_t salt = rng();
    unsigned keep_one_in = 1 + rng() % 4;  // 1: take everything
    // The answer depends only on the key and this round's constants, so the wanted list and the
    // later walk agree. With keep_one_in at 4 about one entry in four is refused and stays. The
    // value 1 is handled apart because a remainder by 1 is 0 and would refuse everything.
    auto accepts = [&](uint64_t txn, uint64_t pagination) {
      return keep_one_in == 1 || ((txn * 0x9E3779B97F4A7C15ull) ^ salt ^ pagination) % keep_one_in;
    };
    std::vector<uint64_t> want, calls;
    for (const auto& [k, v] : t.model) {
      bool in = (start.kind == Bound::Kind::Unbounded || key_txn(k) >= a) &&
                (end.kind == Bound::Kind::Unbounded || key_txn(k) < b);
      if (in && accepts(key_txn(k), pw::load_le<uint64_t>(k.data() + 8)))
        want.push_back(key_txn(k));
    }
    // An empty tree has no root, which counts as length 0 here and after the walk.
    uint64_t length = t.root ? t.root->length : 0;
    auto e = extract(t, start, end, [&](TransactionIdWithPagination key, PageList) {
      calls.push_back(key.transaction_id);
      return accepts(key.transaction_id, key.pagination_id);
    });
    std::vector<uint64_t> got = drain(e, t);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
    auto again = e.next();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
    ASSERT_TRUE(e.close().has_value());
    ASSERT_TRUE(e.close().has_value());
    EXPECT_EQ(t.root ? t.root->length : 0, length - got.size());
    expect_tree_matches(t, "random extract-if");
  }
}

TEST(BtreeExtractIf, DestructionAppliesPendingRemovals) {
  TreeFixture t(4096);
  t.bulk(uniform_model(200), 60, 1000);
  {
    // Only odd ids are accepted, so the three calls hand out 1, 3 and 5, all from the first leaf
    // of 60.
    auto e = extract(t, Bound::unbounded(), Bound::unbounded(),
                     [](TransactionIdWithPagination k, PageList) { return k.transaction_id % 2; });
    for (int i = 0; i < 3; ++i) {
      auto next = e.next();
      ASSERT_TRUE(next.has_value() && next->has_value());
      t.model.erase(to_vec((*next)->key.bytes()));
    }
    // Nothing is applied while the cursor stays in its first leaf.
    EXPECT_EQ(t.root->length, 200u);
  }
  // The end of the scope destroyed the walk without close(). The three entries handed out are
  // gone, while the later odd ids, never asked for, remain.
  EXPECT_EQ(t.root->length, 197u);
  expect_tree_matches(t, "destruction");
}

TEST(BtreeExtractIf, FailedFlushLatches) {
  struct Case {
    const char* name;
    bool close_first;  // fail in close rather than at the end of the walk
  };
  for (const Case c :
       {Case{"failure at the end of the range", false}, Case{"failure in close", true}}) {
    SCOPED_TRACE(c.name);
    TreeFixture t(4096);
    t.bulk(uniform_model(100), 50, 1000);
    // Two entries of the first (committed) leaf: applying them needs a page.
    auto e = extract(t, Bound::unbounded(), Bound::included(pl_key(2)),
                     [](TransactionIdWithPagination, PageList) { return true; });
    for (int i = 0; i < 2; ++i) {
      auto next = e.next();
      ASSERT_TRUE(next.has_value() && next->has_value());
    }
    // Set only now, when both entries are out and their removal is still pending, so that applying
    // it is what fails.
    t.store.fail_allocations = true;
    if (c.close_first) {
      auto closed = e.close();
      ASSERT_FALSE(closed.has_value());
      EXPECT_EQ(closed.error().kind(), StorageError::Kind::Io);
    } else {
      // The third call reaches the end of the range and has to apply the two removals first, so it
      // reports the failure instead of an empty value.
      auto next = e.next();
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error().kind(), StorageError::Kind::Io);
      auto after = e.next();
      ASSERT_FALSE(after.has_value());
      EXPECT_EQ(after.error().kind(), StorageError::Kind::PreviousIo);
    }
    // This is the first close in one case and a repeat in the other. The failure itself was
    // already reported, so both answer PreviousIo.
    auto closed = e.close();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind(), StorageError::Kind::PreviousIo);
    EXPECT_TRUE(t.poison->load());
    EXPECT_EQ(t.root->length, 100u);
  }
}

TEST(BtreeExtractIf, ThroughTheWritableTree) {
  // A committed tree of five leaves; half of the range [61, 240] leaves it.
  // The replaced committed pages end in the transaction's freed-page list.
  auto store = std::make_shared<MemPageStore>(4096);
  Model model = uniform_model(300);
  std::vector<Pair> pairs(model.begin(), model.end());
  auto root = bulk_build<PageListKey>(*store, pairs, kPageListKeyWidth, kPageListValueWidth, 60);
  // Makes the pages committed, so the extraction has to replace them rather than write into them.
  store->commit();
  auto txn_freed = std::make_shared<pw::Mutex<std::vector<PageNumber>>>();
  auto poison = std::make_shared<std::atomic<bool>>(false);
  BtreeMut<PageListKey> tree(root, store, kPageListValueWidth, PageTracker::new_disabled(),
                             txn_freed, poison);
  std::vector<uint64_t> got;
  {
    auto e = tree.extract_from_if(
        Bound::included(pl_key(61)), Bound::included(pl_key(240)),
        [](TransactionIdWithPagination k, PageList) { return k.transaction_id % 2 == 0; });
    for (;;) {
      auto next = e.next();
      ASSERT_TRUE(next.has_value());
      if (!*next) break;
      got.push_back(key_txn((*next)->key.bytes()));
      model.erase(to_vec((*next)->key.bytes()));
    }
    ASSERT_TRUE(e.close().has_value());
  }
  std::vector<uint64_t> want;
  for (uint64_t k = 62; k <= 240; k += 2) want.push_back(k);
  EXPECT_EQ(got, want);
  // The even ids from 62 to 240 are 90 entries, and 300 - 90 = 210.
  EXPECT_EQ(tree.len(), 210u);
  EXPECT_FALSE(tree.poisoned());
  // The old root and the three rewritten leaves were committed pages.
  EXPECT_GE(txn_freed->lock_or_fault()->size(), 4u);
  auto verified = tree.finalize_dirty_checksums();
  ASSERT_TRUE(verified.has_value());
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> left;
  auto range = tree.range();
  for (;;) {
    auto next = range.next();
    ASSERT_TRUE(next.has_value());
    if (!*next) break;
    left.emplace_back(to_vec((*next)->key()), to_vec((*next)->value()));
  }
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> expect(model.begin(),
                                                                            model.end());
  EXPECT_EQ(left, expect);
}

}  // namespace
}  // namespace velk::testing
