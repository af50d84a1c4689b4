// Range bounds and their encoding, typed entries, key copies, dirty-leaf
// visits and page-number iteration.
#include "tree_store/btree_iters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/internal_fault.h"
#include "btree_test_util.h"

namespace velk {
namespace {

using testing::text;
using testing::u64_key;

// Checks the helpers for reading and visiting page trees, on in-memory trees with so few pairs per
// leaf that a handful of keys spans several pages. Bounds are tested for emptiness, encoded from
// typed ranges and put through a real cursor, whose entries are decoded by guards. Page numbers
// are listed in pre-order, also when a page lists itself or has a damaged type byte. The
// dirty-leaf walk edits leaves that the store still counts as uncommitted, after which the tree is
// finalized and read back.
TEST(RangeBounds, Emptiness) {
  auto inc = [](std::string_view s) { return Bound::included(text(s)); };
  auto exc = [](std::string_view s) { return Bound::excluded(text(s)); };
  struct Case {
    Bound start, end;
    bool empty;
  };
  // With a side left open the range is not empty. Equal keys leave one key only if both ends are
  // included, and reversed keys leave none.
  const Case text_cases[] = {
      {Bound::unbounded(), Bound::unbounded(), false},
      {inc("b"), inc("a"), true},
      {inc("a"), inc("a"), false},
      {inc("a"), exc("a"), true},
      {exc("a"), inc("a"), true},
      {inc("ab"), inc("abc"), false},
      {inc("z"), Bound::unbounded(), false},
  };
  for (const auto& c : text_cases)
    EXPECT_EQ(bounds_are_empty<Codec<std::string_view>>(c.start, c.end), c.empty)
        << std::string(c.start.key.begin(), c.start.key.end()) << " "
        << std::string(c.end.key.begin(), c.end.key.end());
  using U64 = Codec<uint64_t>;
  EXPECT_TRUE(bounds_are_empty<U64>(Bound::included(u64_key(2)), Bound::included(u64_key(1))));
  EXPECT_TRUE(bounds_are_empty<U64>(Bound::included(u64_key(1)), Bound::excluded(u64_key(1))));
  // 256 sorts after 1 as a number although its first byte is smaller.
  EXPECT_FALSE(bounds_are_empty<U64>(Bound::included(u64_key(1)), Bound::included(u64_key(256))));
}

TEST(AllPageNumbers, PreOrderLeftToRight) {
  auto store = std::make_shared<testing::MemPageStore>();
  std::vector<testing::Pair> pairs;
  for (uint64_t i = 0; i < 40; ++i) pairs.emplace_back(u64_key(i), text("v"));
  auto root = testing::bulk_build<Codec<uint64_t>>(*store, pairs, 8, std::nullopt, 3, 3);
  std::vector<PageNumber> expect;
  ASSERT_TRUE(visit_all_pages(*store, root, 8, [&](const PagePath& p) {
                expect.push_back(p.back());
                return std::expected<void, StorageError>();
              }).has_value());
  ASSERT_GT(expect.size(), 10u);
  AllPageNumbersBtreeIter it(root->root, store, 1000);
  std::vector<PageNumber> got;
  // There are two layers here: an empty optional ends the walk, while a page that cannot be given
  // is an error inside a present one.
  while (auto p = it.next()) {
    ASSERT_TRUE(p->has_value());
    got.push_back(**p);
  }
  EXPECT_EQ(got, expect);

  AllPageNumbersBtreeIter empty(std::nullopt, store, 1000);
  EXPECT_FALSE(empty.next().has_value());

  // A branch that lists itself is cut off by the budget.
  auto self = store->raw(root->root);
  // Child 0 of the root becomes the root itself, so going down on the left never reaches a leaf.
  // The write goes through the raw bytes into the stored page.
  BranchMutator(self).write_child_page(0, root->root, 0);
  AllPageNumbersBtreeIter looping(root->root, store, 50);
  size_t count = 0;
  bool cycle = false;
  while (auto p = looping.next()) {
    ++count;
    if (!p->has_value()) cycle = p->error().text() == "Cycle detected in Btree pages";
  }
  EXPECT_TRUE(cycle);
  // The budget of 50 lets 50 pages through, the error comes as item 51, and the walk then ends
  // instead of repeating it.
  EXPECT_EQ(count, 51u);
}

TEST(AllPageNumbers, DamagedPageYieldsItsErrorAndGoesOn) {
  auto store = std::make_shared<testing::MemPageStore>();
  std::vector<testing::Pair> pairs;
  for (uint64_t i = 0; i < 9; ++i) pairs.emplace_back(u64_key(i), text("v"));
  // Nine keys at three per leaf give a root over three leaves, four pages in all.
  auto root = testing::bulk_build<Codec<uint64_t>>(*store, pairs, 8, std::nullopt, 3, 3);
  auto first_leaf = BranchAccessor(store->raw(root->root), 8).child_page(0).value();
  store->raw(first_leaf)[0] = 7;
  AllPageNumbersBtreeIter it(root->root, store, 1000);
  std::vector<std::string> seen;
  while (auto p = it.next())
    seen.push_back(p->has_value() ? (*p)->debug_string() : p->error().text());
  ASSERT_EQ(seen.size(), 4u);
  // Pre-order puts the first leaf right after the root, so its error sits at index 1; the two
  // leaves behind it are still listed.
  EXPECT_EQ(seen[1], "Invalid page type byte 7 for page " + first_leaf.debug_string());
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

using testing::Pair;
using testing::text;
using testing::u64_key;
using U64 = Codec<uint64_t>;

// Each range form against the bounds the cursors need, and against a
// brute-force filter over the keys 0..9 through a real range.
TEST(EncodeBounds, EveryFormSelectsTheRightKeys) {
  using R = KeyRange<uint64_t>;
  struct Case {
    const char* name;
    R range;
    Bound::Kind start, end;
    std::function<bool(uint64_t)> in_range;
  };
  // The last two forms both select nothing. The exhausted one is marked so by its third argument,
  // while 7 through 3 keeps both ends included and is empty only by the order of its keys.
  const Case cases[] = {
      {"all", R::all(), Bound::Kind::Unbounded, Bound::Kind::Unbounded,
       [](uint64_t) { return true; }},
      {"from 4", R::from(4), Bound::Kind::Included, Bound::Kind::Unbounded,
       [](uint64_t k) { return k >= 4; }},
      {"before 4", R::before(4), Bound::Kind::Unbounded, Bound::Kind::Excluded,
       [](uint64_t k) { return k < 4; }},
      {"3 up to 7", R::half_open(3, 7), Bound::Kind::Included, Bound::Kind::Excluded,
       [](uint64_t k) { return k >= 3 && k < 7; }},
      {"3 through 7", R::inclusive(3, 7), Bound::Kind::Included, Bound::Kind::Included,
       [](uint64_t k) { return k >= 3 && k <= 7; }},
      {"3 through 7, exhausted", R::inclusive(3, 7, true), Bound::Kind::Included,
       Bound::Kind::Excluded, [](uint64_t) { return false; }},
      {"7 through 3", R::inclusive(7, 3), Bound::Kind::Included, Bound::Kind::Included,
       [](uint64_t) { return false; }},
  };
  auto store = std::make_shared<testing::MemPageStore>();
  std::vector<Pair> pairs;
  for (uint64_t i = 0; i < 10; ++i) pairs.emplace_back(u64_key(i), text("v"));
  auto root = testing::bulk_build<U64>(*store, pairs, 8, std::nullopt, 3, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [start, end] = encode_bounds(c.range);
    EXPECT_EQ(start.kind, c.start);
    EXPECT_EQ(end.kind, c.end);
    std::vector<uint64_t> expected;
    for (uint64_t k = 0; k < 10; ++k)
      if (c.in_range(k)) expected.push_back(k);
    // Emptiness is decided from the bounds without looking at the tree. It can be compared with
    // the filter because each case that admits a key admits one of 0 to 9.
    EXPECT_EQ(bounds_are_empty<U64>(start, end), expected.empty());
    std::vector<uint64_t> got;
    if (!bounds_are_empty<U64>(start, end)) {
      BtreeCursorRange<U64> range(root->root, store, std::nullopt, start, end);
      for (;;) {
        auto e = range.next();
        ASSERT_TRUE(e.has_value());
        if (!*e) break;
        got.push_back(*EntryGuard<uint64_t, Bytes>(**e).key());
      }
    }
    EXPECT_EQ(got, expected);
  }
  // Text keys are encoded as their bytes.
  auto [a, b] = encode_bounds(KeyRange<std::string_view>::half_open("ab", "abc"));
  EXPECT_EQ(a.key, text("ab"));
  EXPECT_EQ(b.key, text("abc"));
}

TEST(EntryGuard, DecodesOnDemandAndOutlivesTheCursor) {
  auto store = std::make_shared<testing::MemPageStore>();
  std::vector<Pair> pairs = {{text("a"), {1,    0,    0,    0,    0,    0,    0, 0, 0xfe, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 7, 0, 0,    0}},
                             {text("b\xff"), std::vector<uint8_t>(20, 0)}};
  // The values have a fixed width of 20 bytes, the sum of the tuple's 8, 8 and 4.
  auto root = testing::bulk_build<Codec<std::string_view>>(*store, pairs, std::nullopt, 20);
  using Guard = EntryGuard<std::string_view, std::tuple<uint64_t, int64_t, uint32_t>>;
  // Declared outside the block so that the guards are read after the range is gone, which means a
  // guard has to keep its page itself.
  std::vector<Guard> guards;
  {
    BtreeCursorRange<Codec<std::string_view>> range(root->root, store, 20);
    for (;;) {
      auto e = range.next();
      ASSERT_TRUE(e.has_value());
      if (!*e) break;
      guards.emplace_back(**e);
    }
  }
  ASSERT_EQ(guards.size(), 2u);
  EXPECT_EQ(*guards[0].key(), "a");
  // The fields are little-endian: 01 and seven zeros give 1, fe and seven ff give -2, 07 and three
  // zeros give 7.
  EXPECT_EQ(*guards[0].value(), std::make_tuple(uint64_t(1), int64_t(-2), uint32_t(7)));
  // A stored key that is not UTF-8 is Corrupted, not a fault; its bytes stay readable.
  auto bad = guards[1].key();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), StorageError::Kind::Corrupted);
  EXPECT_EQ(guards[1].key_bytes().size(), 2u);
  // Ranges outside the page are our own fault.
  EXPECT_THROW((Guard(guards[0].page(), {0, 1 << 20}, {0, 1})), pw::InternalFault);
  EXPECT_THROW((Guard(guards[0].page(), {5, 4}, {0, 1})), pw::InternalFault);
}

TEST(KeyData, CopiesTheKeyOrFaults) {
  testing::MemPageStore store;
  std::vector<Pair> pairs = {{text("k0"), text("v")}, {text("key1"), text("w")}};
  auto root =
      testing::bulk_build<Codec<std::string_view>>(store, pairs, std::nullopt, std::nullopt);
  auto page = store.get_page(root->root);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(key_data(*page, 1, std::nullopt, std::nullopt), text("key1"));
  EXPECT_THROW((void)key_data(*page, 2, std::nullopt, std::nullopt), pw::InternalFault);
}

// The dirty leaves of a tree whose right half was rewritten by this
// transaction: exactly the rewritten leaves, left to right, none of the
// committed ones, and edits through LeafPageMut land in the pages.
TEST(DirtyLeafVisitor, VisitsOnlyTheTransactionsLeaves) {
  testing::MemPageStore store(512);
  std::vector<Pair> pairs;
  for (uint64_t i = 0; i < 60; ++i) pairs.emplace_back(u64_key(i), u64_key(i * 10));
  auto committed = testing::bulk_build<U64>(store, pairs, 8, 8, 5, 3);
  // From here on the store no longer counts these pages as the transaction's, so the walk below
  // succeeds without calling the visitor.
  store.commit();
  size_t calls = 0;
  ASSERT_TRUE(dirty_leaf_visitor(store, committed, 8, 8, [&](LeafPageMut&) {
    ++calls;
    return std::expected<void, StorageError>();
  }));
  EXPECT_EQ(calls, 0u);
  ASSERT_TRUE(dirty_leaf_visitor(store, std::nullopt, 8, 8, [&](LeafPageMut&) {
    ++calls;
    return std::expected<void, StorageError>();
  }));
  EXPECT_EQ(calls, 0u);

  // A fresh tree over the same store is all dirty.
  auto fresh = testing::bulk_build<U64>(store, pairs, 8, 8, 5, 3, true);
  std::vector<uint64_t> first_keys;
  ASSERT_TRUE(dirty_leaf_visitor(store, fresh, 8, 8, [&](LeafPageMut& leaf) {
    EXPECT_TRUE(store.uncommitted(leaf.get_page_number()));
    LeafAccessor view = leaf.accessor();
    first_keys.push_back(pw::load_le<uint64_t>(view.key(0)->data()));
    // Double every value in place.
    for (size_t i = 0; i < view.num_pairs(); ++i) {
      uint64_t v = pw::load_le<uint64_t>(view.entry(i)->second.data());
      // The new value has 8 bytes like the old one, so the leaf's layout stays and the view taken
      // before the loop still reads the remaining entries.
      leaf.replace_value(i, u64_key(v * 2));
    }
    return std::expected<void, StorageError>();
  }));
  ASSERT_EQ(first_keys.size(), 12u);
  EXPECT_TRUE(std::is_sorted(first_keys.begin(), first_keys.end()));
  // The edits changed page contents, so the checksums are computed after them, and the tree is
  // read through the header answered here.
  auto finalized = finalize_dirty_checksums(store, fresh, 8, 8);
  ASSERT_TRUE(finalized.has_value());
  // The store lives on the stack, so the shared pointer gets a deleter that does nothing and must
  // not be used after the store is gone.
  Btree<U64> tree(*finalized, std::shared_ptr<PageReader>(&store, [](PageReader*) {}), 8);
  for (uint64_t i = 0; i < 60; ++i) {
    auto got = tree.get(u64_key(i));
    ASSERT_TRUE(got.has_value() && got->has_value());
    // Key 7 was stored with 70 and doubled to 140, which is 7 * 20. A leaf skipped or visited
    // twice would show as 70 or 280.
    EXPECT_EQ(pw::load_le<uint64_t>((*got)->bytes().data()), i * 20);
  }

  // The visitor's error ends the walk at once.
  calls = 0;
  // Finalizing did not commit, so this tree still has its 12 dirty leaves; a single call shows
  // that the error stopped the walk.
  auto failed = dirty_leaf_visitor(store, fresh, 8, 8,
                                   [&](LeafPageMut&) -> std::expected<void, StorageError> {
                                     ++calls;
                                     return std::unexpected(StorageError::corrupted("stop"));
                                   });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace velk
