// Removal ranges: entries of a key range removed one by one from the front,
// bounded by the back, with ends that park their pending removals.
#include "tree_store/removal_range.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "removal_test_util.h"

namespace velk::testing {
namespace {

Bound make_bound(int kind, uint64_t txn) {
  switch (kind) {
    case 0:
      return Bound::included(pl_key(txn));
    case 1:
      return Bound::excluded(pl_key(txn));
    default:
      return Bound::unbounded();
  }
}

bool after_start(const std::vector<uint8_t>& key, const Bound& b) {
  if (b.kind == Bound::Kind::Unbounded) return true;
  auto c = PageListKey::compare(key, b.key);
  return b.kind == Bound::Kind::Included ? c >= 0 : c > 0;
}
bool before_end(const std::vector<uint8_t>& key, const Bound& b) {
  if (b.kind == Bound::Kind::Unbounded) return true;
  auto c = PageListKey::compare(key, b.key);
  return b.kind == Bound::Kind::Included ? c <= 0 : c < 0;
}

TEST(RemovalRange, RandomRangesMatchTheModel) {
  std::mt19937_64 seeds(41);
  for (int round = 0; round < 40; ++round) {
    uint64_t seed = seeds();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    auto tree = random_tree(rng, 1200);
    TreeFixture& t = *tree;
    uint64_t span = 4 * t.model.size() + 1;
    uint64_t a = rng() % span, b = rng() % span;
    if (a > b) std::swap(a, b);
    Bound start = make_bound(rng() % 3, a), end = make_bound(rng() % 3, b);
    Model expected_out;
    for (const auto& [k, v] : t.model)
      if (after_start(k, start) && before_end(k, end)) expected_out.insert({k, v});
    uint64_t length = t.root ? t.root->length : 0;

    RangeMut range(t.cursor_tree(), start, end);
    std::vector<RemovedEntry> handed;
    Model removed, kept;
    unsigned skip_percent = rng() % 3 == 0 ? 0 : rng() % 60;
    for (;;) {
      if (rng() % 4 == 0) {
        auto peeked = range.peek_next();
        ASSERT_TRUE(peeked.has_value());
        if (!*peeked) break;
      }
      if (rng() % 100 < skip_percent) {
        auto peeked = range.peek_next();
        ASSERT_TRUE(peeked.has_value());
        if (!*peeked) break;
        kept[to_vec((*peeked)->key())] = to_vec((*peeked)->value());
        auto skipped = range.skip_next();
        ASSERT_TRUE(skipped.has_value());
        ASSERT_TRUE(*skipped);
        continue;
      }
      auto next = range.remove_next();
      ASSERT_TRUE(next.has_value());
      if (!*next) break;
      removed[to_vec((*next)->key.bytes())] = to_vec((*next)->value.bytes());
      handed.push_back(std::move(**next));
    }
    // Once exhausted the range stays so.
    auto again = range.remove_next();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
    ASSERT_TRUE(range.close().has_value());

    Model seen = removed;
    seen.insert(kept.begin(), kept.end());
    EXPECT_EQ(seen, expected_out);
    for (const auto& [k, v] : removed) t.model.erase(k);
    EXPECT_EQ(t.root ? t.root->length : 0, length - removed.size());
    // The handed-out entries outlive their leaves and the range.
    for (const auto& e : handed) {
      auto k = to_vec(e.key.bytes());
      EXPECT_EQ(to_vec(e.value.bytes()), removed.at(k));
    }
    EXPECT_FALSE(range.failed());
    EXPECT_FALSE(t.poison->load());
    expect_tree_matches(t, "random range");
  }
}

TEST(RemovalRange, EmptyAndExhaustedRanges) {
  struct Case {
    const char* name;
    size_t pairs;
    Bound start, end;
  };
  const Case cases[] = {
      {"empty tree", 0, Bound::unbounded(), Bound::unbounded()},
      {"first key beyond the back bound", 100, Bound::included(pl_key(50)),
       Bound::excluded(pl_key(50))},
      {"start after the last key", 100, Bound::excluded(pl_key(100)), Bound::unbounded()},
      {"end before the first key", 100, Bound::unbounded(), Bound::excluded(pl_key(1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFixture t(4096);
    t.bulk(uniform_model(c.pairs), 30, 1000);
    auto before = t.root;
    RangeMut range(t.cursor_tree(), c.start, c.end);
    for (int i = 0; i < 2; ++i) {
      auto next = range.remove_next();
      ASSERT_TRUE(next.has_value());
      EXPECT_FALSE(next->has_value());
    }
    ASSERT_TRUE(range.close().has_value());
    EXPECT_EQ(t.root, before);
    EXPECT_TRUE(t.freed.empty());
  }
}

// Removes `count` entries at the front of `range`, mirroring them in the
// model.
void remove_some(RangeMut& range, TreeFixture& t, size_t count, std::vector<RemovedEntry>& handed) {
  for (size_t i = 0; i < count; ++i) {
    auto next = range.remove_next();
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(next->has_value());
    t.model.erase(to_vec((*next)->key.bytes()));
    handed.push_back(std::move(**next));
  }
}

TEST(RemovalRange, ParkedBatchIsReusedWhileItsLeafIsUnchanged) {
  TreeFixture t(4096);
  t.bulk(uniform_model(300), 60, 1000);
  RangeMut range(t.cursor_tree(), Bound::unbounded(), Bound::unbounded());
  std::vector<RemovedEntry> handed;
  remove_some(range, t, 5, handed);
  // Working the back parks the front with its five pending removals.
  ASSERT_TRUE(range.activate(RangeEnd::Back).has_value());
  BtreeHeader unchanged = *t.root;
  ASSERT_TRUE(range.activate(RangeEnd::Front).has_value());
  EXPECT_EQ(*t.root, unchanged);  // nothing applied key by key
  remove_some(range, t, 100, handed);
  ASSERT_TRUE(range.close().has_value());
  EXPECT_EQ(t.root->length, 195u);
  expect_tree_matches(t, "parked and reused");
}

TEST(RemovalRange, ParkedBatchIsAppliedKeyByKeyWhenItsLeafChanged) {
  TreeFixture t(4096);
  t.bulk(uniform_model(300, 20), 60, 1000);
  // Keys are 1..300 (pagination 0); transaction 3 with pagination 1 sorts
  // between 3 and 4, in the first leaf.
  RangeMut range(t.cursor_tree(), Bound::unbounded(), Bound::included(pl_key(200)));
  std::vector<RemovedEntry> handed;
  remove_some(range, t, 3, handed);
  ASSERT_TRUE(range.park(RangeEnd::Front).has_value());
  {
    MutateHelper helper = t.helper();
    auto extra = pl_key(3, 1);
    ASSERT_TRUE(helper.insert(extra, value_for(3, 7)).has_value());
    t.model[extra] = value_for(3, 7);
  }
  ASSERT_TRUE(range.activate(RangeEnd::Front).has_value());
  // The leaf changed, so the three parked removals were applied by key.
  EXPECT_EQ(t.root->length, 298u);
  // The front goes on where it was parked, at key 4; the new key sorts
  // before that place and stays.
  std::vector<uint64_t> rest;
  for (;;) {
    auto n = range.remove_next();
    ASSERT_TRUE(n.has_value());
    if (!*n) break;
    t.model.erase(to_vec((*n)->key.bytes()));
    rest.push_back(key_txn((*n)->key.bytes()));
  }
  std::vector<uint64_t> want(197);
  std::iota(want.begin(), want.end(), 4);
  EXPECT_EQ(rest, want);
  ASSERT_TRUE(range.close().has_value());
  expect_tree_matches(t, "parked and applied");
}

TEST(RemovalRange, AFailedTreeChangeLatches) {
  TreeFixture t(4096);
  t.bulk(uniform_model(300), 60, 1000);
  RangeMut range(t.cursor_tree(), Bound::unbounded(), Bound::unbounded());
  std::vector<RemovedEntry> handed;
  remove_some(range, t, 10, handed);
  // Passing over the rest of the first leaf and leaving it rewrites it
  // without the ten, which needs a page.
  t.store.fail_allocations = true;
  std::optional<StorageError> failure;
  for (int i = 0; i < 100 && !failure; ++i) {
    auto next = range.skip_next();
    if (!next) failure = next.error();
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), StorageError::Kind::Io);
  EXPECT_TRUE(range.failed());
  EXPECT_TRUE(t.poison->load());
  t.store.fail_allocations = false;
  auto next = range.remove_next();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().kind(), StorageError::Kind::PreviousIo);
  auto peeked = range.peek_next();
  ASSERT_FALSE(peeked.has_value());
  EXPECT_EQ(peeked.error().kind(), StorageError::Kind::PreviousIo);
  auto flushed = range.flush_end(RangeEnd::Front);
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().kind(), StorageError::Kind::PreviousIo);
  // The handed-out entries stay readable.
  for (const auto& e : handed) EXPECT_EQ(e.value.bytes().size(), 20u);
}

TEST(RemovalRange, AFlushedEndResumesWhereItStood) {
  // Flushing applies the pending removals (the tree changes under the
  // cursor); the front then goes on at the next entry of the range, not at
  // the start of the tree.
  for (size_t taken : {10, 60, 75}) {
    SCOPED_TRACE(taken);
    TreeFixture t(4096);
    t.bulk(uniform_model(300), 60, 1000);
    RangeMut range(t.cursor_tree(), Bound::included(pl_key(50)), Bound::unbounded());
    std::vector<RemovedEntry> handed;
    remove_some(range, t, taken, handed);
    ASSERT_TRUE(range.flush_end(RangeEnd::Front).has_value());
    EXPECT_EQ(t.root->length, 300 - taken);
    auto next = range.remove_next();
    ASSERT_TRUE(next.has_value() && next->has_value());
    EXPECT_EQ(key_txn((*next)->key.bytes()), 50 + taken);
    t.model.erase(to_vec((*next)->key.bytes()));
    ASSERT_TRUE(range.close().has_value());
    expect_tree_matches(t, "flushed and resumed");
  }
}

}  // namespace
}  // namespace velk::testing
