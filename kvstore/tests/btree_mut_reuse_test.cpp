// Edits that keep pages instead of re-encoding them. Branches the running
// transaction owns gain children inside their own page: the page number
// stays, nothing is allocated or released for it, and the tree keeps every
// pair. Branches of an earlier commit are still copied. A committed leaf that
// takes an insert or a replaced value without growing past its page is copied
// whole and edited; the copy must hold what a fresh build of the same pairs
// holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "btree_mut_fixture.h"

namespace velk {
namespace {

using testing::MutTree;
using testing::u64_key;
using testing::walk_shape;
using U64 = Codec<uint64_t>;
using Str = Codec<std::string_view>;
using testing::MemPageStore;
using testing::text;

enum class Order { Ascending, Descending, Shuffled };

struct Case {
  const char* name;
  Order order;
  uint32_t page_size;
  size_t value_len;
  uint64_t keys;
};

std::vector<uint64_t> keys_in(Order order, uint64_t n, uint64_t seed) {
  std::vector<uint64_t> keys(n);
  for (uint64_t i = 0; i < n; ++i) keys[i] = i * 3;
  if (order == Order::Descending) std::reverse(keys.begin(), keys.end());
  if (order == Order::Shuffled) std::shuffle(keys.begin(), keys.end(), std::mt19937_64(seed));
  return keys;
}

std::vector<uint8_t> value_for(uint64_t key, size_t len) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = uint8_t(key * 31 + i);
  return v;
}

// Inserting into one transaction: the tree holds exactly the model's pairs,
// every page the store holds is a page of the tree (no page leaked by a
// rebuild, none released twice), and finalization leaves no placeholder.
TEST(BtreeMutBranchReuse, OneTransactionKeepsEveryPairAndNoStrayPage) {
  const Case cases[] = {
      {"ascending, 4 KiB pages", Order::Ascending, 4096, 100, 20000},
      {"descending, 4 KiB pages", Order::Descending, 4096, 100, 20000},
      {"shuffled, 4 KiB pages", Order::Shuffled, 4096, 100, 20000},
      {"ascending, 512-byte pages, deep tree", Order::Ascending, 512, 20, 6000},
      {"shuffled, 512-byte pages, deep tree", Order::Shuffled, 512, 20, 6000},
  };
  const uint64_t seed = std::random_device{}();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << ", seed " << seed);
    MutTree<U64> t(c.page_size, std::nullopt);
    std::map<uint64_t, std::vector<uint8_t>> model;
    for (uint64_t k : keys_in(c.order, c.keys, seed)) {
      auto v = value_for(k, c.value_len);
      ASSERT_TRUE(t.tree.insert(u64_key(k), v).has_value());
      model[k] = v;
    }
    auto shape = walk_shape(*t.store, t.tree.get_root(), t.tree.descriptor());
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(shape.pairs.size(), model.size());
    size_t i = 0;
    for (const auto& [k, v] : model) {
      ASSERT_EQ(shape.pairs[i].first, u64_key(k)) << "pair " << i;
      ASSERT_EQ(shape.pairs[i].second, v) << "pair " << i;
      ++i;
    }
    EXPECT_GE(shape.leaf_depth, 3u) << "the case must reach branches below the root";
    EXPECT_EQ(t.store->page_count(), shape.pages.size()) << "pages outside the tree";
    EXPECT_TRUE(t.freed_pages().empty()) << "nothing committed was released";

    ASSERT_TRUE(t.tree.finalize_dirty_checksums().has_value());
    auto finalized = walk_shape(*t.store, t.tree.get_root(), t.tree.descriptor());
    EXPECT_EQ(finalized.placeholders, 0u);
    auto ok = t.tree.verify_checksum();
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok);
  }
}

// The page number of a root branch across inserts that give it new children
// without splitting it: kept while the transaction owns the branch, a new
// page (the old one listed for release) once it belongs to a commit.
TEST(BtreeMutBranchReuse, RootBranchKeepsItsPageOnlyWhileUncommitted) {
  MutTree<U64> t(4096, std::nullopt);
  std::vector<uint8_t> value(100, 'v');
  uint64_t next = 0;
  auto children_of_root = [&] {
    auto p = t.store->get_page(t.tree.get_root()->root);
    EXPECT_TRUE(p.has_value());
    EXPECT_EQ(p->memory()[0], kBranchType);
    return BranchAccessor(p->memory(), 8).count_children();
  };
  // Ascending inserts until the root is a branch.
  while (true) {
    ASSERT_TRUE(t.tree.insert(u64_key(next++), value).has_value());
    auto p = t.store->get_page(t.tree.get_root()->root);
    if (p->memory()[0] == kBranchType) break;
  }
  // Inserts in this transaction that add leaves under the root keep its page.
  const PageNumber root = t.tree.get_root()->root;
  const size_t before = children_of_root();
  while (children_of_root() < before + 3)
    ASSERT_TRUE(t.tree.insert(u64_key(next++), value).has_value());
  EXPECT_EQ(t.tree.get_root()->root, root) << "an uncommitted branch is rebuilt in place";
  EXPECT_TRUE(t.freed_pages().empty());

  ASSERT_TRUE(t.tree.finalize_dirty_checksums().has_value());
  t.store->commit();
  // After the commit the same kind of insert must not touch the stored root.
  const size_t committed_children = children_of_root();
  while (children_of_root() == committed_children)
    ASSERT_TRUE(t.tree.insert(u64_key(next++), value).has_value());
  EXPECT_NE(t.tree.get_root()->root, root) << "a committed branch is copied";
  auto freed = t.freed_pages();
  EXPECT_NE(std::find(freed.begin(), freed.end(), root), freed.end())
      << "the committed root is listed for release";
  auto old = t.store->get_page(root);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(BranchAccessor(old->memory(), 8).count_children(), committed_children)
      << "the committed root's bytes are unchanged";
}

// One edit of a committed one-pair-per-key leaf, in trees of fixed and of
// variable widths.
struct LeafEdit {
  const char* name;
  std::string key;
  std::string value;
  bool replaces;
};

// The used bytes of a leaf built afresh from `pairs` (sorted) with the
// builder, the reference a copied and edited leaf is held to.
std::vector<uint8_t> built_leaf(const std::map<std::string, std::string>& pairs, OptWidth fixed_key,
                                OptWidth fixed_value) {
  MemPageStore store(4096);
  auto tracker = PageTracker::new_tracking();
  LeafBuilder builder(store, tracker, pairs.size(), fixed_key, fixed_value);
  for (const auto& [k, v] : pairs) builder.push(pw::as_bytes(k), pw::as_bytes(v));
  auto page = builder.build();
  EXPECT_TRUE(page.has_value());
  LeafAccessor leaf(page->memory(), fixed_key, fixed_value);
  auto used = leaf.total_length();
  EXPECT_TRUE(used.has_value());
  Bytes b = page->memory().first(*used);
  return {b.begin(), b.end()};
}

// A committed leaf of twelve pairs "k00" .. "k11", the model of its pairs and
// its bytes before an edit, with the checks every edit of it must pass.
struct CommittedLeaf {
  MutTree<Str> t{4096, std::nullopt};
  std::map<std::string, std::string> model;
  PageNumber old_leaf;
  std::vector<uint8_t> old_bytes;

  // Stores the pairs with values `value_of(i)` and commits them.
  template <typename ValueOf>
  void fill(ValueOf value_of) {
    for (int i = 0; i < 12; ++i) {
      std::string k = fmt::format("k{:02}", i), v = value_of(i);
      ASSERT_TRUE(t.tree.insert(text(k), text(v)).has_value());
      model[k] = v;
    }
    ASSERT_TRUE(t.tree.finalize_dirty_checksums().has_value());
    t.store->commit();
    old_leaf = t.tree.get_root()->root;
    auto before = t.store->get_page(old_leaf);
    ASSERT_TRUE(before.has_value());
    old_bytes.assign(before->memory().begin(), before->memory().end());
  }

  // After one edit: the root is a new leaf holding what a fresh build of the
  // model holds, the committed leaf is listed for release with its bytes
  // unchanged, and the tree finalizes and verifies.
  void expect_copied() {
    const PageNumber new_leaf = t.tree.get_root()->root;
    EXPECT_NE(new_leaf, old_leaf) << "a committed leaf is never edited where it lies";
    EXPECT_EQ(t.freed_pages(), std::vector<PageNumber>{old_leaf});
    auto after_old = t.store->get_page(old_leaf);
    ASSERT_TRUE(after_old.has_value());
    EXPECT_TRUE(std::equal(old_bytes.begin(), old_bytes.end(), after_old->memory().begin()))
        << "the committed leaf's bytes are unchanged";
    auto page = t.store->get_page(new_leaf);
    ASSERT_TRUE(page.has_value());
    auto used = LeafAccessor(page->memory(), std::nullopt, std::nullopt).total_length();
    ASSERT_TRUE(used.has_value());
    std::vector<uint8_t> got(page->memory().begin(), page->memory().begin() + *used);
    EXPECT_EQ(got, built_leaf(model, std::nullopt, std::nullopt));
    ASSERT_TRUE(t.tree.finalize_dirty_checksums().has_value());
    auto ok = t.tree.verify_checksum();
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok);
  }
};

TEST(BtreeMutLeafCopy, CommittedLeafEditsMatchAFreshBuild) {
  const LeafEdit edits[] = {
      {"new key before every stored key", "a", "front", false},
      {"new key among the stored keys", "k05x", "middle", false},
      {"new key after every stored key", "z", "back", false},
      {"empty value for a new key", "k03x", "", false},
      {"shorter value for a stored key", "k04", "s", true},
      {"longer value for a stored key", "k07", "a much longer value than before", true},
      {"value of the same length", "k02", "VALUE-02", true},
  };
  for (const LeafEdit& e : edits) {
    SCOPED_TRACE(e.name);
    CommittedLeaf c;
    c.fill([](int i) { return fmt::format("value-{:02}", i); });
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto previous = c.t.tree.insert(text(e.key), text(e.value));
    ASSERT_TRUE(previous.has_value());
    EXPECT_EQ(previous->has_value(), e.replaces);
    if (e.replaces) {
      EXPECT_EQ(std::string(pw::as_chars((**previous).bytes())), c.model[e.key]);
    }
    previous->reset();
    c.model[e.key] = e.value;
    c.expect_copied();
  }
}

// Removing one pair from a committed leaf that stays full enough: a copy
// without the pair, equal to a fresh build of the other pairs.
TEST(BtreeMutLeafCopy, CommittedLeafRemovalMatchesAFreshBuild) {
  const char* const removed[] = {"k00", "k05", "k11"};
  for (const char* key : removed) {
    SCOPED_TRACE(key);
    CommittedLeaf c;
    // Long values keep the leaf above a third of a page after the removal.
    c.fill([](int i) { return std::string(200, char('a' + i)); });
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto gone = c.t.tree.remove(text(key));
    ASSERT_TRUE(gone.has_value());
    ASSERT_TRUE(gone->has_value());
    EXPECT_EQ(std::string(pw::as_chars((**gone).bytes())), c.model[key]);
    gone->reset();
    c.model.erase(key);
    c.expect_copied();
  }
}

// Random inserts, removals, overwrites of other lengths and commits against a
// model: committed leaves are edited through copies, and the tree stays sound.
TEST(BtreeMutLeafCopy, RandomEditsAcrossCommitsFollowTheModel) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  MutTree<U64> t(1024, std::nullopt);
  std::map<uint64_t, std::vector<uint8_t>> model;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 50; ++i) {
      uint64_t k = rng() % 2000;
      if (rng() % 3 == 0) {
        auto gone = t.tree.remove(u64_key(k));
        ASSERT_TRUE(gone.has_value());
        ASSERT_EQ(gone->has_value(), model.contains(k)) << "round " << round;
        gone->reset();
        model.erase(k);
        continue;
      }
      auto v = value_for(rng(), rng() % 40);
      ASSERT_TRUE(t.tree.insert(u64_key(k), v).has_value());
      model[k] = v;
    }
    auto shape = walk_shape(*t.store, t.tree.get_root(), t.tree.descriptor());
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(shape.pairs.size(), model.size()) << "round " << round;
    size_t i = 0;
    for (const auto& [k, v] : model) {
      ASSERT_EQ(shape.pairs[i].first, u64_key(k)) << "round " << round;
      ASSERT_EQ(shape.pairs[i].second, v) << "round " << round;
      ++i;
    }
    ASSERT_TRUE(t.tree.finalize_dirty_checksums().has_value());
    auto ok = t.tree.verify_checksum();
    ASSERT_TRUE(ok.has_value());
    ASSERT_TRUE(*ok) << "round " << round;
    t.store->commit();
  }
}

}  // namespace
}  // namespace velk
