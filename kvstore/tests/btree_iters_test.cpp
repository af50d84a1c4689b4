// Range bounds and page-number iteration.
#include "tree_store/btree_iters.h"

#include <gtest/gtest.h>

#include "btree_test_util.h"

namespace velk {
namespace {

using testing::text;
using testing::u64_key;

TEST(RangeBounds, Emptiness) {
  auto inc = [](std::string_view s) { return Bound::included(text(s)); };
  auto exc = [](std::string_view s) { return Bound::excluded(text(s)); };
  struct Case {
    Bound start, end;
    bool empty;
  };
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
  while (auto p = it.next()) {
    ASSERT_TRUE(p->has_value());
    got.push_back(**p);
  }
  EXPECT_EQ(got, expect);

  AllPageNumbersBtreeIter empty(std::nullopt, store, 1000);
  EXPECT_FALSE(empty.next().has_value());

  // A branch that lists itself is cut off by the budget.
  auto self = store->raw(root->root);
  BranchMutator(self).write_child_page(0, root->root, 0);
  AllPageNumbersBtreeIter looping(root->root, store, 50);
  size_t count = 0;
  bool cycle = false;
  while (auto p = looping.next()) {
    ++count;
    if (!p->has_value()) cycle = p->error().text() == "Cycle detected in Btree pages";
  }
  EXPECT_TRUE(cycle);
  EXPECT_EQ(count, 51u);
}

TEST(AllPageNumbers, DamagedPageYieldsItsErrorAndGoesOn) {
  auto store = std::make_shared<testing::MemPageStore>();
  std::vector<testing::Pair> pairs;
  for (uint64_t i = 0; i < 9; ++i) pairs.emplace_back(u64_key(i), text("v"));
  auto root = testing::bulk_build<Codec<uint64_t>>(*store, pairs, 8, std::nullopt, 3, 3);
  auto first_leaf = BranchAccessor(store->raw(root->root), 8).child_page(0).value();
  store->raw(first_leaf)[0] = 7;
  AllPageNumbersBtreeIter it(root->root, store, 1000);
  std::vector<std::string> seen;
  while (auto p = it.next())
    seen.push_back(p->has_value() ? (*p)->debug_string() : p->error().text());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1], "Invalid page type byte 7 for page " + first_leaf.debug_string());
}

}  // namespace
}  // namespace velk
